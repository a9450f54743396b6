// The offline batch: the route, the import of a device's sales into the
// open shift, and the rights of the user a batch arrives for.
#include "catalog/auth/perms.h"
#include "catalog/core/answers.h"
#include "catalog/core/owns.h"
#include "catalog/core/registrars.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/rowmaps.h"
#include "catalog/fiscal/fiscaldoc.h"
#include "catalog/product/stockdoc.h"
#include "catalog/sales/saleoffline.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "fmt/format.h"
#include "mysqldb/ids.h"
#include "net/body.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Caps how many sales, and separately how many returns, one request may carry. Entries past the
// first 200 are dropped without an error, and the "N of M" message counts only the sales that were
// taken.
constexpr size_t kBatchMax = 200;

// The base answer for one sale. Callers add "message", "saleId", "receiptNo" and other keys to it.
json::Value result(const std::string& offlineId, const char* status) {
  return json::Map{{"offlineId", offlineId}, {"status", status}};
}

}  // namespace

// The owner role always passes. Otherwise the role's grants decide (full access, or the key marked
// allowed), and then each row of user_permissions for this user and key overrides that result. An
// unknown user, a user of another branch, or a failure to read the role grants gives false. A
// failure while reading the overrides keeps the role's result.
bool userHas(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view userId,
             std::string_view key) {
  try {
    auto user = p.db().queryRow(ctx, "SELECT role FROM users WHERE id = ? AND branch_id = ?", userId, branchId);
    if (!user) return false;
    // A null role compares as "", so it never matches "owner".
    const std::string role = (*user)[0].isNull() ? "" : (*user)[0].asText();
    if (role == "owner") return true;
    bool allowed = false;
    try {
      auto meta = perms(p, ctx);
      RoleGrants g = roleMap(p, ctx, std::string(branchId), role, *meta);
      auto it = g.allowed.find(std::string(key));
      allowed = g.fullAccess || (it != g.allowed.end() && it->second);
    } catch (const std::exception&) {
      return false;
    }
    try {
      // Rows come in id order and each one overwrites the result, so the override with the highest
      // id wins. A null is_allowed counts as denied.
      for (const auto& row : p.db().query(ctx,
                                          "SELECT is_allowed FROM user_permissions WHERE user_id = ? AND "
                                          "permission_key = ? ORDER BY id",
                                          userId, key))
        allowed = !row[0].isNull() && row[0].asInt() != 0;
    } catch (const std::exception&) {
    }
    return allowed;
  } catch (const std::exception&) {
    return false;
  }
}

// Without an open shift nothing is booked and every sale is answered "pending". With one, each
// sale is booked in its own transaction and gets exactly one entry in results, in input order.
// ErrUnsupported escapes when the fiscal provider cannot be learned.
OfflineImport importOfflineSales(Products& p, const platform::Context& ctx, std::string_view branchId,
                                 const std::vector<OffSale>& sales, const User& u, std::string_view source) {
  OfflineImport out;
  // If several shifts are open, the one with the lowest id takes the batch.
  auto shift = p.db().queryRow(ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                               branchId);
  if (!shift) {
    out.pending = true;
    for (const auto& s : sales) {
      json::Map r{{"status", "pending"}};
      // The raw offlineId is echoed whatever its JSON type. An absent or null id is left out of
      // the entry.
      if (const json::Value* id = s.raw.get("offlineId"); id && !id->isNull()) r.set("offlineId", *id);
      out.results.push_back(std::move(r));
    }
    return out;
  }
  const std::string shiftId = (*shift)[0].asText();
  std::string prefix;
  // A branch whose prefix is missing or not text books with an empty prefix.
  if (auto br = p.db().queryRow(ctx, "SELECT prefix FROM branches WHERE id = ?", branchId); br && (*br)[0].isText())
    prefix = (*br)[0].str();
  Provider prov = ofdProvider(p, ctx);
  if (!prov.ok) throw ErrUnsupported();
  // With provider "none" the no-fiscalize wish is never honoured, and no fiscal queue row is
  // written.
  const bool fiscalOff = prov.name == "none";
  // These rights are those of the user who sent the batch, taken from the session. The seller's
  // own rights are checked only for no-fiscalize, through the database.
  auto holds = [&](std::string_view key) {
    if (u.Role == "owner") return true;
    for (const auto& k : u.Permissions)
      if (k == key) return true;
    return false;
  };
  const bool canPrice = holds("pos.change_price"), canOver = holds("pos.discount_over_limit"),
             canCreate = holds("products.create");
  // The branch's maximum discount percent is read once and applies to every sale in the batch.
  const double limit = numOr0(retSetting(p, ctx, branchId, "limits.max_discount_percent")).first;

  for (const auto& s : sales) {
    if (s.offlineID.empty()) {
      json::Value r = result("", "error");
      r["message"] = "нет offlineId";
      out.results.push_back(std::move(r));
      continue;
    }
    // offline_id is looked up across all branches. A match in this branch is answered "done" with
    // the existing sale and duplicate true, so a resent batch is not booked twice.
    if (auto dup = p.db().queryRow(ctx, "SELECT id, receipt_no, branch_id FROM sales WHERE offline_id = ? LIMIT 1",
                                   s.offlineID)) {
      // Another branch's receipt is not this device's to know about.
      if ((*dup)[2].asText() != branchId) {
        json::Value r = result(s.offlineID, "error");
        r["message"] = "offlineId уже занят чеком другого филиала";
        out.results.push_back(std::move(r));
        continue;
      }
      json::Value r = result(s.offlineID, "done");
      r["saleId"] = (*dup)[0].asText();
      // A receipt number that is null stays null in the answer.
      r["receiptNo"] = (*dup)[1].isNull() ? json::Value() : json::Value((*dup)[1].asText());
      r["duplicate"] = true;
      out.results.push_back(std::move(r));
      continue;
    }
    if (s.items.empty()) {
      json::Value r = result(s.offlineID, "error");
      r["message"] = "пустой чек";
      out.results.push_back(std::move(r));
      continue;
    }
    // The device's sellerId is taken only when it names an active user of this branch. Otherwise
    // the sale is booked under the sending user without any error.
    std::string seller = u.ID;
    if (!s.sellerID.empty() && s.sellerID != u.ID &&
        p.db().queryRow(ctx, "SELECT id FROM users WHERE id = ? AND branch_id = ? AND is_active = 1", s.sellerID,
                        branchId))
      seller = s.sellerID;
    // All four conditions must hold: noFiscalize is literally true, the device did not fiscalise
    // the sale itself, fiscalisation is on, and the seller holds pos.no_fiscalize.
    const json::Value nf = s.raw["noFiscalize"];
    const bool wish = nf.isBool() && nf.asBool() && !s.fiscal && !fiscalOff &&
                      userHas(p, ctx, branchId, seller, "pos.no_fiscalize");
    const std::string saleId = mysqldb::NewID();
    BookIn in{std::string(branchId), prefix, saleId, shiftId, seller, s, canPrice, canOver, canCreate, limit,
              wish, fiscalOff, u, std::string(source), resolveOfflinePayments(p, ctx, branchId, s)};
    Booked b;
    try {
      // An OfflineErr becomes an error for this sale only, and the loop goes on. Any other
      // exception leaves the whole import, while sales booked before it stay committed; a resend
      // then reports them as duplicates.
      b = inTx(p, ctx, [&](sqlitedb::Tx& tx) { return bookOfflineSale(p, ctx, tx, in); });
    } catch (const OfflineErr& e) {
      json::Value r = result(s.offlineID, "error");
      r["message"] = e.what();
      out.results.push_back(std::move(r));
      continue;
    }
    // Products the booking created for unknown lines are put on record one by one.
    for (const auto& prod : b.created)
      audit(p, ctx, "product.create", "product", textOf(prod, "id"), u,
            json::Value(json::Map{{"name", member(prod, "name")},
                                  {"barcode", member(prod, "barcode")},
                                  {"offline", true},
                                  {"offlineId", s.offlineID}}));
    if (s.fiscal) {
      try {
        // Writes the device's fiscal fields onto the sale and clears fiscal_skipped. A failure
        // here is only logged, and the sale stays booked.
        SetList f = saleFiscalSets(*s.fiscal);
        // The sale id goes last because it fills the trailing "WHERE id = ?".
        f.args.emplace_back(saleId);
        p.db().execv(ctx, "UPDATE sales SET " + f.sql + ", fiscal_skipped = 0 WHERE id = ?", f.args);
        audit(p, ctx, "ofd.fiscalized_by_device", "sale", saleId, u,
              json::Value(json::Map{{"receiptNo", b.receiptNo},
                                    {"checkNumber", (*s.fiscal)["checkNumber"]},
                                    {"offlineId", s.offlineID}}));
      } catch (const std::exception& e) {
        platform::logf(
            "[OFFLINE] чек {}: номер ОФД с телефона не записан: {} — очередь ОФД пробьёт тем же ключом (offline_id)",
            b.receiptNo, e.what());
      }
      // The device's receipt is kept as sent; what it let through without
      // the catalogue's checks is put on record for the owner.
      if (!b.unchecked.empty())
        audit(p, ctx, "sale.offline_unchecked_lines", "sale", saleId, u,
              json::Value(json::Map{{"receiptNo", b.receiptNo},
                                    {"offlineId", s.offlineID},
                                    {"checkNumber", (*s.fiscal)["checkNumber"]},
                                    {"lines", std::move(b.unchecked)}}));
    }
    // Queued for fiscalisation only when fiscalisation is on, the booking did not skip it, and the
    // device did not fiscalise the sale. A queue failure is swallowed.
    if (!fiscalOff && !b.skip && !s.fiscal) {
      try {
        fiscalOutboxOnce(p, ctx, dbtx(p.db()), branchId, saleId, json::Map{{"receiptNo", b.receiptNo}});
      } catch (const std::exception&) {
      }
    }
    try {
      // A failure to write the cloud row is swallowed; the sale is still answered "done".
      cloudRow(ctx, dbtx(p.db()), branchId, saleId, b.receiptNo, "create");
    } catch (const std::exception&) {
    }
    audit(p, ctx, "sale.offline_synced", "sale", saleId, u,
          json::Value(json::Map{{"offlineId", s.offlineID},
                                {"receiptNo", b.receiptNo},
                                {"soldAt", mysqldb::JSTime(std::chrono::system_clock::time_point(s.soldAt))},
                                {"net", b.net},
                                {"source", std::string(source)}}));
    json::Value r = result(s.offlineID, "done");
    r["saleId"] = saleId;
    r["receiptNo"] = b.receiptNo;
    r["outOfStock"] = b.outOfStock;
    out.results.push_back(std::move(r));
  }
  // Emitted once per batch whenever a shift was open, even when every sale failed.
  emit(p, std::string(branchId), "sales:changed", json::Map{{"offline", true}});
  return out;
}

// A body that cannot be read, is not an object, or holds any sale that does not parse is handed
// whole to toLegacy. Sales are imported first, then returns. Both answers go out together in one
// 200 response.
void saleOfflineBatch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // Only an object is a batch.
  {
    // Looks at the first character that is not whitespace. An empty body passes this check.
    const std::string text = b.raw ? std::string(b.raw->text(r.ctx)) : std::string();
    const size_t at = text.find_first_not_of(" \t\r\n");
    if (at != std::string::npos && text[at] != '{') return toLegacy(p, w, r, b.raw);
  }
  const json::Value salesV = b.obj["sales"], returnsV = b.obj["returns"];
  json::Array taken;
  if (salesV.isArray())
    for (const auto& e : salesV.asArray()) {
      if (taken.size() >= kBatchMax) break;
      taken.push_back(e);
    }
  const bool anyReturns = returnsV.isArray() && !returnsV.asArray().empty();
  // A 400 is sent only when there are neither sales nor returns.
  if (taken.empty() && !anyReturns) return bad(w, 400, "Нет чеков для досылки");
  // One instant is used for the whole batch, so every future soldAt is clamped to the same "now".
  const auto now = std::chrono::system_clock::now();
  std::vector<OffSale> sales;
  for (const auto& e : taken) {
    auto s = parseOfflineSale(e, now);
    // Every sale is parsed before any is booked, so one malformed sale sends the entire batch to
    // the legacy path with nothing written.
    if (!s) return toLegacy(p, w, r, b.raw);
    sales.push_back(std::move(*s));
  }
  try {
    OfflineImport imp;
    try {
      imp = importOfflineSales(p, r.ctx, u.BranchID, sales, u, "device");
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, b.raw);
    }
    // With no open shift the returns are not imported at all; only the pending sales are answered.
    if (imp.pending)
      return writeJSON(w, 200,
                       json::Map{{"success", true},
                                 {"message", "Смена не открыта — чеки подождут"},
                                 {"data", json::Map{{"pending", "no_shift"}, {"results", std::move(imp.results)}}}});
    size_t done = 0;
    for (const auto& x : imp.results)
      if (textOf(x, "status") == "done") ++done;
    json::Map data{{"results", std::move(imp.results)}};
    // Returns run after the sales, so a return can reach a sale booked in this same batch through
    // its saleOfflineId.
    if (anyReturns) {
      json::Array recs;
      for (const auto& e : returnsV.asArray()) {
        if (recs.size() >= kBatchMax) break;
        recs.push_back(e);
      }
      data.set("returns", importOfflineReturns(p, r, recs, u));
    }
    writeJSON(w, 200,
              json::Map{{"success", true},
                        {"message", fmt::format("Дослано чеков: {} из {}", done, sales.size())},
                        {"data", std::move(data)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

bool OwnsSaleExtra(const net::Request& r) {
  // True only for POST to exactly these two paths.
  return r.method == "POST" && oneOf(r.path, {"/api/sales/compensate", "/api/sales/offline-batch"});
}

void routeSaleExtra(Products& p) {
  auto& m = *p.mux;
  m.handle("POST /api/sales/compensate", auth(p, "pos.sell", idem(p, "POST /api/sales/compensate", saleCompensate)));
  // No idem wrapper here; repeats are recognised per sale by offlineId.
  m.handle("POST /api/sales/offline-batch", auth(p, "pos.sell", saleOfflineBatch));
}

}  // namespace catalog
