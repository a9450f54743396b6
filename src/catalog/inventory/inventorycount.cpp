// Counting: one product counted into a draft count by id or by code, and
// the count of a line cancelled. applyCount is the one writer of a line's
// counted quantity and its log row; the count route and the working-area
// commit both call it inside a transaction of theirs.
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/unsupported.h"
#include "catalog/inventory/invdoc.h"
#include "catalog/inventory/inventory.h"
#include "mysqldb/ids.h"

namespace catalog {

HttpError errQtyBig() {
  return HttpError(400, "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества");
}

// Converts the quantity argument with jsNumber and throws ErrUnsupported when that fails. NaN and
// infinities return nullopt, which invCount answers with "Укажите количество". Other values are
// truncated toward zero, so 3.9 gives 3 and -2.7 gives -2. A magnitude above 2147483647 throws
// errQtyBig; 2147483648 throws, while 2147483647 passes.
std::optional<std::int64_t> intArg(const json::Value& v) {
  auto n = jsNumber(v);
  if (!n) throw ErrUnsupported();
  if (std::isnan(*n) || std::isinf(*n)) return std::nullopt;
  const double t = std::trunc(*n);
  if (std::fabs(t) > 2147483647.0) throw errQtyBig();
  return static_cast<std::int64_t>(t);
}

// Writes one product's counted quantity into a draft count and appends one inventory_scans row.
// The row's delta is the re-read qty_fact minus the pre-update value, and its mode is "add" only
// for the exact string "add", otherwise "set". Returns the re-read line row. Example: a counted
// line at 4 with add 3 gives qty_fact 7, delta 3; with set 10 it gives 10, delta 6.
json::Value applyCount(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view invId,
                       std::string_view productId, std::int64_t qty, std::string_view mode, bool scanned,
                       std::string_view deviceId, std::string_view userId) {
  // The product's live stock row can be absent. Then the snapshot falls back to the line's
  // qtySystem, or to 0 for a new line.
  auto stock = tx.queryRow(ctx, "SELECT qty FROM products WHERE id = ?", productId);
  // When several lines exist for the product, only the one with the lowest id is read and updated.
  auto line = one(ctx, tx, "SELECT * FROM inventory_items WHERE inventory_id = ? AND product_id = ? ORDER BY id LIMIT 1",
                  invId, productId);
  std::int64_t previous = 0;
  std::string lineId;
  if (line) {
    lineId = textOf(*line, "id");
    const bool counted = truthy(member(*line, "counted"));
    const bool wasScanned = truthy(member(*line, "scanned"));
    // "add" only accumulates on an already counted line. On an uncounted line it falls to the
    // first-count branch below, which sets qty outright.
    if (mode == "add" && counted) {
      if (qty < 0) {
        // A negative add is applied only when it leaves qty_fact at zero or above. Otherwise the
        // line is clamped to 0. Example: qty_fact 3 and qty -5 fails 3 >= 5, so it is set to 0 and
        // delta is -3. This path leaves the scanned flag unchanged.
        if (tx.exec(ctx, "UPDATE inventory_items SET qty_fact = qty_fact + ? WHERE id = ? AND qty_fact >= ?", qty, lineId,
                    -qty)
                .rowsAffected == 0)
          tx.exec(ctx, "UPDATE inventory_items SET qty_fact = 0 WHERE id = ?", lineId);
      } else {
        tx.exec(ctx, "UPDATE inventory_items SET qty_fact = qty_fact + ?, scanned = ? WHERE id = ?", qty,
                scanned || wasScanned, lineId);
      }
      // previous comes from the row read before the update, so it holds the pre-update quantity.
      previous = asInt(member(*line, "qtyFact"));
    } else if (counted) {
      tx.exec(ctx, "UPDATE inventory_items SET qty_fact = ?, counted = 1, scanned = ? WHERE id = ?", qty,
              scanned || wasScanned, lineId);
      previous = asInt(member(*line, "qtyFact"));
    } else {
      // On the first count, qty_system is frozen from the product's stock at that moment. previous
      // stays 0, so the logged delta equals the quantity set.
      const std::int64_t snapshot = stock ? (*stock)[0].asInt() : asInt(member(*line, "qtySystem"));
      tx.exec(ctx,
              "UPDATE inventory_items SET qty_fact = ?, counted = 1, scanned = ?, count_started_at = "
              "UTC_TIMESTAMP(3), qty_system = ? WHERE id = ?",
              qty, scanned || wasScanned, snapshot, lineId);
    }
  } else {
    lineId = mysqldb::NewID();
    tx.exec(ctx,
            "INSERT INTO inventory_items (id, inventory_id, product_id, qty_system, qty_fact, counted, scanned, "
            "count_started_at) VALUES (?, ?, ?, ?, ?, 1, ?, UTC_TIMESTAMP(3))",
            lineId, invId, productId, stock ? (*stock)[0].asInt() : 0, qty, scanned);
  }
  std::optional<json::Value> after;
  try {
    // The line is re-read inside the same transaction so that clamped or added values are what
    // gets logged and returned. A read error is rethrown with the "позиция не перечитана" prefix.
    after = one(ctx, tx, "SELECT * FROM inventory_items WHERE id = ?", lineId);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("позиция не перечитана: ") + e.what());
  }
  if (!after) throw std::runtime_error("позиция не перечитана: sql: no rows in result set");
  const std::int64_t now = asInt(member(*after, "qtyFact"));
  tx.exec(ctx,
          "INSERT INTO inventory_scans (id, inventory_id, item_id, product_id, device_id, user_id, delta, mode, "
          "qty_after, scanned_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
          mysqldb::NewID(), invId, lineId, productId, deviceId, userId, now - previous, mode == "add" ? "add" : "set",
          now);
  return std::move(*after);
}

// A truthy productId takes priority and must be a string. It is matched only by id and branch,
// with no active or kit filter. Otherwise a missing or falsy barcode yields nullopt. A present
// barcode is trimmed and matched against barcode, gtin, the branch-scoped xtin, or
// product_barcodes. The outer query keeps only active, non-kit products of the branch, and the
// lowest id wins.
std::optional<json::Value> resolveInvProduct(Products& p, const platform::Context& ctx, std::string_view branch,
                                             const json::Value& body) {
  if (const json::Value* id = body.get("productId"); id && truthy(*id)) {
    if (!id->isString()) throw ErrUnsupported();
    return one(ctx, p.db(), "SELECT * FROM products WHERE id = ? AND branch_id = ? ORDER BY id LIMIT 1", id->asString(),
               branch);
  }
  const json::Value* code = body.get("barcode");
  if (!code || !truthy(*code)) return std::nullopt;
  auto text = jsStr(*code);
  if (!text) throw ErrUnsupported();
  const std::string c = jsTrim(*text);
  // Each code field is looked up on its own index.
  return one(ctx, p.db(),
             "SELECT * FROM products WHERE branch_id = ? AND is_active = 1 AND is_kit = 0 AND id IN (SELECT id FROM "
             "products WHERE barcode = ? UNION SELECT id FROM products WHERE gtin = ? UNION SELECT id FROM products "
             "WHERE branch_id = ? AND xtin = ? UNION SELECT product_id FROM product_barcodes WHERE barcode = ?) ORDER "
             "BY id LIMIT 1",
             branch, c, c, branch, c, c);
}

// Returns true after writing a 409 when a scanned code belongs to an active product model rather
// than a single product. Returns false when productId is present and either truthy or not a
// boolean, number or string. It also returns false when the trimmed code is empty or no model
// matches. invCount then answers 404.
bool modelRefusal(Products& p, const platform::Context& ctx, net::ResponseWriter& w, std::string_view branch,
                  const json::Value& body) {
  if (const json::Value* id = body.get("productId");
      id && (truthy(*id) || !(id->isBool() || id->isNumber() || id->isString())))
    return false;
  const json::Value* bc = body.get("barcode");
  auto text = jsStringOr(bc ? *bc : json::Value());
  if (!text) throw ErrUnsupported();
  const std::string code = jsTrim(*text);
  if (code.empty()) return false;
  auto model = one(ctx, p.db(),
                   "SELECT id, name, barcode, axes FROM product_models WHERE branch_id = ? AND is_active = 1 AND "
                   "(barcode = ? OR gtin = ?) ORDER BY id LIMIT 1",
                   branch, code, code);
  if (!model) return false;
  const json::Value& stored = (*model)["axes"];
  std::string axesText(stored.text());
  // Defaults to ["size"]. Stored axes are used only when their text starts with '[' and has a
  // non-space character between the first and last characters. So "[]" and "[ ]" keep the default,
  // while ["color"] is used.
  json::Value axes = json::Array{"size"};
  if (axesText.size() > 2 && axesText.front() == '[') {
    bool inner = false;
    for (size_t i = 1; i + 1 < axesText.size(); ++i)
      if (!std::isspace(static_cast<unsigned char>(axesText[i]))) inner = true;
    if (inner) axes = stored;
  }
  const json::Value& barcode = (*model)["barcode"];
  // The 409 body carries the model's axes, id, name and barcode so the client can ask for a
  // variant. A falsy barcode is sent as null.
  writeJSON(w, 409,
            json::Map{{"errors", json::Map{{"code", "model"},
                                           {"model", json::Map{{"axes", std::move(axes)},
                                                               {"barcode", truthy(barcode) ? barcode : json::Value()},
                                                               {"modelId", member(*model, "id")},
                                                               {"name", member(*model, "name")}}}}},
                      {"message", "Код общий для модели «" + textOf(*model, "name") + "» — выберите размер и цвет"},
                      {"success", false}});
  return true;
}

namespace {

// Inside a count's transaction: the count is still a draft.
void stillOpen(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& id, const char* closedText) {
  // Re-checked inside the transaction because the handlers' status check runs before it. A count
  // confirmed in between would otherwise still be written. Any status other than "confirmed"
  // passes.
  auto row = tx.queryRow(ctx, "SELECT status FROM inventories WHERE id = ?", id);
  if (!row) throw HttpError(404, "Инвентаризация не найдена");
  if ((*row)[0].asText() == "confirmed") throw HttpError(400, closedText);
}

json::Value nameOrNull(const User& u) { return u.Name.empty() ? json::Value() : json::Value(u.Name); }

}  // namespace

// Validation errors from the first block go to legacyIfUnsupported, device errors go to failErr,
// and transaction or re-read errors go to fail. The inventory:counted event is sent after commit,
// before the inventory is re-read. The reply is countView for the product plus "<name>: посчитано
// N".
void invCount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const auto& ctx = r.ctx;
  const std::string id = r.pathValue("id");
  const json::Value& body = b.obj;
  std::optional<json::Value> product;
  std::optional<std::int64_t> qty;
  try {
    auto inv = invRow(p, ctx, id, u.BranchID);
    if (!inv) return bad(w, 404, "Инвентаризация не найдена");
    if (textOf(*inv, "status") == "confirmed") return bad(w, 400, "Инвентаризация уже закрыта");
    const json::Value* q = body.get("qtyFact");
    if (q) qty = intArg(*q);
    // Only a missing or non-finite quantity is refused. Zero and negative values pass on to
    // applyCount.
    if (!qty) return bad(w, 400, "Укажите количество");
    product = resolveInvProduct(p, ctx, u.BranchID, body);
    if (!product) {
      if (modelRefusal(p, ctx, w, u.BranchID, body)) return;
      return bad(w, 404, "Товар не найден");
    }
  } catch (const std::exception& e) {
    return legacyIfUnsupported(p, w, r, b.raw, e);
  }
  const std::string productId = textOf(*product, "id");
  // A missing or non-string mode becomes "", which applyCount treats as set.
  const std::string mode = body["mode"].isString() ? body["mode"].asString() : "";
  json::Value device;
  try {
    device = deviceFor(p, ctx, id, r, u);
  } catch (const std::exception& e) {
    return failErr(p, w, e);
  }
  const bool scanned = truthy(body["scanned"]);
  json::Value line;
  try {
    line = inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      stillOpen(ctx, tx, id, "Инвентаризация уже закрыта");
      return applyCount(ctx, tx, id, productId, *qty, mode, scanned, textOf(device, "id"), u.ID);
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  emit(p, u.BranchID, "inventory:counted",
       json::Map{{"inventoryId", id},
                 {"productId", productId},
                 {"qtyFact", member(line, "qtyFact")},
                 {"deviceId", member(device, "id")},
                 {"deviceRole", member(device, "role")},
                 {"userName", nameOrNull(u)}});
  std::optional<json::Value> inv;
  try {
    inv = invRow(p, ctx, id, u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, std::runtime_error(std::string("инвентаризация не перечитана: ") + e.what()));
  }
  // A count that committed but whose inventory can no longer be read is still reported through
  // fail. The event has already been emitted by then.
  if (!inv) return fail(p, w, std::runtime_error("инвентаризация не перечитана: <nil>"));
  try {
    ok(w, 200, countView(p, ctx, *inv, productId),
       textOf(*product, "name") + ": посчитано " + std::to_string(asInt(member(line, "qtyFact"))));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// For a "full" inventory the line is reset to uncounted, and a set-to-0 scan with delta equal to
// minus the old qty_fact is logged. For example, 7 gives delta -7. Other types delete the line and
// log nothing. A device is resolved only for full inventories.
void invUncount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const auto& ctx = r.ctx;
  const std::string id = r.pathValue("id");
  const std::string productId = r.pathValue("productId");
  try {
    auto inv = invRow(p, ctx, id, u.BranchID);
    if (!inv) return bad(w, 404, "Инвентаризация не найдена");
    if (textOf(*inv, "status") == "confirmed") return bad(w, 400, "Инвентаризация закрыта");
    const char* const kLine = "SELECT * FROM inventory_items WHERE inventory_id = ? AND product_id = ? ORDER BY id LIMIT 1";
    if (!one(ctx, p.db(), kLine, id, productId)) return bad(w, 404, "Позиция не найдена");
    json::Value device;
    const bool full = textOf(*inv, "type") == "full";
    if (full) {
      try {
        device = deviceFor(p, ctx, id, r, u);
      } catch (const std::exception& e) {
        return failErr(p, w, e);
      }
    }
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      stillOpen(ctx, tx, id, "Инвентаризация закрыта");
      // The line is re-read in the transaction because the 404 pre-check above ran outside it and
      // it may be gone since.
      auto line = one(ctx, tx, kLine, id, productId);
      if (!line) throw HttpError(404, "Позиция не найдена");
      const std::string lineId = textOf(*line, "id");
      if (!full) {
        tx.exec(ctx, "DELETE FROM inventory_items WHERE id = ?", lineId);
        return;
      }
      tx.exec(ctx,
              "UPDATE inventory_items SET counted = 0, qty_fact = 0, scanned = 0, count_started_at = NULL WHERE id = ?",
              lineId);
      tx.exec(ctx,
              "INSERT INTO inventory_scans (id, inventory_id, item_id, product_id, device_id, user_id, delta, mode, "
              "qty_after, scanned_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'set', 0, UTC_TIMESTAMP(3))",
              mysqldb::NewID(), id, lineId, textOf(*line, "productId"), textOf(device, "id"), u.ID,
              -asInt(member(*line, "qtyFact")));
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // The event carries qtyFact 0 and, unlike a count, no device or user fields.
  emit(p, u.BranchID, "inventory:counted", json::Map{{"inventoryId", id}, {"productId", productId}, {"qtyFact", 0}});
  ok(w, 200, json::Value(), "Счёт позиции отменён");
}

}  // namespace catalog
