// Stock correction, quick supplier and short codes to digits.
#include "catalog/import/productstock.h"
#include "catalog/import/importutil.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "catalog/core/stockops.h"
#include "catalog/product/columnsfit.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

// Returns false for an empty string, so only a non-empty run of ASCII '0'–'9' counts as digital.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Replaces the codes of one table that are not all digits; the rows changed.
int64_t digitizeTable(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& table,
                      const std::string& extra) {
  // The table name and the extra condition are pasted into the SQL text, so extra must be empty or
  // begin with " AND". Rows come back ordered by id, which fixes the order in which codes are
  // replaced.
  auto rows = rowsAsMaps(ctx, p.db(),
                         "SELECT id, short_code FROM " + table + " WHERE branch_id = ?" + extra +
                             " AND short_code IS NOT NULL ORDER BY id",
                         branch);
  int64_t changed = 0;
  for (const auto& row : rows) {
    const std::string code = textOf(row, "shortCode");
    // Empty and already-digital codes are left alone and not counted.
    if (code.empty() || allDigits(code)) continue;
    // Each try asks shortCode() for a fresh value. A duplicate-code error is retried while attempt
    // is 0, 1 or 2, so at most four UPDATEs run. The fourth failure, or any other error,
    // propagates and stops the whole table.
    for (int attempt = 0;; ++attempt) {
      try {
        p.db().exec(ctx, "UPDATE " + table + " SET short_code = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                    shortCode(), textOf(row, "id"));
        break;
      } catch (const std::exception& e) {
        if (attempt < 3 && duplicateShortCode(e)) continue;
        throw;
      }
    }
    // Counts only rows whose UPDATE went through.
    ++changed;
  }
  return changed;
}

}  // namespace

void adjustQty(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that is not a readable JSON object, a qty that is not a number or a reason that is not
  // a string is handed whole to toLegacy instead of being answered here.
  if (!b.ok || !b.obj.isAnyObject()) return toLegacy(p, w, r, b.raw);
  auto qn = jsNumber(member(b.obj, "qty"));
  auto reasonText = jsStringOr(member(b.obj, "reason"));
  if (!qn || !reasonText) return toLegacy(p, w, r, b.raw);
  // qty is truncated toward zero, so 3.9 becomes 3 and -0.5 becomes -0. -0 is not below 0, so it
  // passes as a target of 0.
  const double n = std::trunc(*qn);
  const std::string reason = jsSlice(jsTrim(*reasonText), 300);
  if (std::isnan(n) || std::isinf(n) || n < 0) return bad(w, 400, "Укажите новый остаток — целое число не меньше 0");
  // Values above the 32-bit signed maximum are left to toLegacy rather than rejected.
  if (n > 2147483647.0) return toLegacy(p, w, r, b.raw);
  const int64_t target = static_cast<int64_t>(n);
  const std::string id = r.pathValue("id");
  try {
    // Kits are refused before the setting is read or any transaction opens. A missing product
    // passes here and is caught inside the transaction.
    if (one(r.ctx, p.db(), "SELECT id FROM products WHERE id = ? AND branch_id = ? AND is_kit = 1 LIMIT 1", id,
            u.BranchID))
      return bad(w, 400, "У набора нет своего остатка — он считается по составляющим, исправляйте их");
    SettingJS need = settingJS(p, r.ctx, u.BranchID, "products.adjust_reason_required");
    // The reason becomes optional only when the setting is exactly boolean false. A missing or
    // non-boolean value keeps it required.
    const bool optional = need.value.isBool() && !need.value.asBool();
    if (reason.empty() && !optional) return bad(w, 400, "Укажите причину корректировки (пересорт, бой, ошибка приёмки…)");
    struct Out {
      bool found = false;
      int64_t before = 0;
      json::Value batches;
    };
    // The product row is locked FOR UPDATE, so before and the delta come from the same locked
    // quantity that setStock then overwrites.
    Out out = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      Out o;
      auto row = one(r.ctx, tx, "SELECT id, qty, price_in FROM products WHERE id = ? AND branch_id = ? FOR UPDATE", id,
                     u.BranchID);
      if (!row) return o;
      o.found = true;
      o.before = asInt(member(*row, "qty"));
      const int64_t d = target - o.before;
      // A raise adds one batch holding exactly the difference at the product's current priceIn.
      // For example, qty 4 with target 10 gives a batch of 6 received and 6 remaining.
      if (d > 0) {
        tx.exec(r.ctx,
                "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, "
                "received_at) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                mysqldb::NewID(), u.BranchID, id, d, d, decimalArg(num(member(*row, "priceIn"))));
        o.batches = json::Map{{"added", d}};
      } else if (d < 0) {
        // A drop consumes batches FIFO. f.left is what the batches could not cover: for 10 → 4
        // with only 5 left in batches, consumed is 5 and shortfall is 1.
        FifoResult f = consumeFifo(r.ctx, tx, id, -d);
        o.batches = json::Map{{"consumed", -d - f.left}, {"shortfall", f.left}};
      }
      // Runs even when d is 0. In that case batches stays null.
      setStock(r.ctx, tx, id, target, "adjust", "", u.ID);
      return o;
    });
    if (!out.found) return bad(w, 404, "Товар не найден");
    // The delta is recomputed because Out carries only the old quantity.
    const int64_t d = target - out.before;
    audit(p, r.ctx, "product.qty_adjust", "product", id, u,
          json::Value(json::Map{{"before", out.before},
                                {"after", target},
                                {"reason", reason.empty() ? json::Value() : json::Value(reason)},
                                {"batches", out.batches}}));
    std::string msg = d == 0 ? std::string("Остаток не изменился")
                             : fmt::format("Остаток исправлен: {} → {}", out.before, target) +
                                   (reason.empty() ? std::string() : " (" + reason + ")");
    ok(w, 200, json::Map{{"before", out.before}, {"after", target}, {"delta", d}, {"batchesInfo", out.batches}}, msg);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void supplierCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok || !b.obj.isAnyObject()) return toLegacy(p, w, r, b.raw);
  auto nameText = jsStringOr(member(b.obj, "name"));
  const json::Value c = member(b.obj, "country");
  json::Value country;
  // Any falsy country becomes null. A truthy non-string country goes to toLegacy, and this is
  // checked before the name.
  if (truthy(c)) {
    if (!c.isString()) return toLegacy(p, w, r, b.raw);
    country = c;
  }
  if (!nameText) return toLegacy(p, w, r, b.raw);
  const std::string name = jsTrim(*nameText);
  if (name.empty()) return bad(w, 400, "Укажите название поставщика");
  try {
    // An existing supplier with exactly the trimmed name is returned with 200. Nothing is inserted
    // and no audit entry is written, so repeated calls do not create duplicates.
    if (auto had = one(r.ctx, p.db(),
                       "SELECT id, name, kind, country FROM distributors WHERE branch_id = ? AND name = ? ORDER BY id "
                       "LIMIT 1",
                       u.BranchID, name))
      return ok(w, 200,
                json::Map{{"id", member(*had, "id")},
                          {"name", member(*had, "name")},
                          {"kind", member(*had, "kind")},
                          {"country", member(*had, "country")}},
                "Поставщик уже есть");
    // If the values do not fit the distributors columns, the request goes to toLegacy instead of
    // failing the INSERT.
    if (!columnsFit(p, r.ctx, "distributors", {"name", "country"}, {json::Value(name), country}))
      return toLegacy(p, w, r, b.raw);
    const std::string id = mysqldb::NewID();
    p.db().exec(r.ctx,
                "INSERT INTO distributors (id, branch_id, name, kind, country, created_at, updated_at) VALUES (?, ?, ?, "
                "'simple', ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                id, u.BranchID, name, country.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(country.asString()));
    audit(p, r.ctx, "supplier.create", "distributor", id, u, json::Value(json::Map{{"kind", "simple"}}));
    ok(w, 201, json::Map{{"id", id}, {"name", name}, {"kind", "simple"}, {"country", country}}, "Поставщик добавлен");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void digitizeShortCodes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Only products without a model_id are converted here, while every product_models row is
    // converted. The two tables are not in one transaction: if the second throws, the first
    // table's changes stay and no audit entry is written.
    const int64_t products = digitizeTable(p, r.ctx, u.BranchID, "products", " AND model_id IS NULL");
    const int64_t models = digitizeTable(p, r.ctx, u.BranchID, "product_models", "");
    audit(p, r.ctx, "products.short_codes_digitize", "", "", u,
          json::Value(json::Map{{"products", products}, {"models", models}}));
    ok(w, 200, json::Map{{"products", products}, {"models", models}},
       products + models == 0 ? std::string("Все короткие коды уже цифровые")
                              : fmt::format("Коды переведены на цифры: товаров {}, моделей {}", products, models));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

bool OwnsProductStock(const net::Request& r) {
  if (r.method != "POST") return false;
  // These two exact paths, plus the adjust-qty pattern below, are the paths that routeProductStock
  // registers.
  if (r.path == "/api/products/suppliers" || r.path == "/api/products/short-codes/digitize") return true;
  const std::string_view pre = "/api/products/";
  std::string_view path = r.path;
  if (!startsWith(path, pre)) return false;
  std::string_view rest = path.substr(pre.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  // The segment after /api/products/ must pass recordID and be followed by exactly "adjust-qty".
  // For example, "/api/products/X/adjust-qty/" is rejected because the rest is "adjust-qty/".
  return recordID(rest.substr(0, slash)) && rest.substr(slash + 1) == "adjust-qty";
}

void routeProductStock(Products& p) {
  p.mux->handle("POST /api/products/{id}/adjust-qty", auth(p, "stock.inventory", adjustQty, {"stock.arrival"}));
  p.mux->handle("POST /api/products/suppliers", auth(p, "products.edit", supplierCreate));
  p.mux->handle("POST /api/products/short-codes/digitize", auth(p, "settings.edit", digitizeShortCodes));
}

}  // namespace catalog
