// Supply reads.
#include "catalog/supplies/suppliesread.h"

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/product/productlist.h"
#include "catalog/supplies/supplyproduct.h"
#include "catalog/supplies/supplyrecords.h"
#include "net/router.h"

namespace catalog {

namespace {

// Serves the read-only supply endpoints of a branch: a filtered list, a count of pending supplies,
// one supply with its lines, and its audit history. supplyRow limits every single-supply read to
// the caller's branch, so an id from another branch answers 404 like a missing one. supplyGet
// joins lines to their products and then, for a pending supply, shows on each unlinked line the
// product resolveSupplyProduct matches, without writing anything. OwnsSuppliesRead recognises the
// same GET paths that routeSuppliesRead registers behind the "stock.arrival" permission. kStatuses
// holds the only values the list's status filter accepts.
const char* const kStatuses[] = {"draft", "pending", "approved", "rejected"};

// Finds the label by linear search over the pairs. An unknown action comes back unchanged, so the
// label is empty only when the action itself is empty.
std::string labelOf(const std::string& action) {
  static const std::pair<const char*, const char*> labels[] = {
      {"receiving.session_open", "Приёмка открыта"}, {"receiving.session_submit", "Приёмка завершена"},
      {"supply.create", "Поставка создана"},         {"supply.edit", "Позиции изменены"},
      {"supply.approve", "Проведена"},               {"supply.reject", "Отклонена"},
      {"supply.reopen", "Возвращена в работу"}};
  for (const auto& [a, l] : labels)
    if (action == a) return l;
  return action;
}

}  // namespace

// Both the path id and the user's branch must match, so another branch's supply is treated as
// absent. The LEFT JOIN keeps supplies that have no distributor.
std::optional<json::Value> supplyRow(Products& p, const net::Request& r, const User& u) {
  return one(r.ctx, p.db(),
             "SELECT s.*, d.name AS distributor_name FROM supplies s LEFT JOIN distributors d ON d.id = s.distributor_id "
             "WHERE s.id = ? AND s.branch_id = ?",
             r.pathValue("id"), u.BranchID);
}

// The LEFT JOIN keeps lines with no product or a deleted product; their cur* columns are then
// empty, and matchPendingItems tests curId to find them. Ordering by si.id keeps the line order
// stable.
json::Array supplyLinesJoined(Products& p, const platform::Context& ctx, const std::string& supplyId) {
  return rowsAsMaps(ctx, p.db(),
                    "SELECT si.*, pr.id AS cur_id, pr.price_out AS cur_price_out, pr.price_in AS cur_price_in, "
                    "pr.qty AS cur_qty FROM supply_items si LEFT JOIN products pr ON pr.id = si.product_id "
                    "WHERE si.supply_id = ? ORDER BY si.id",
                    supplyId);
}

// Approved, rejected and draft supplies return their lines as stored. Lines that already joined a
// product are skipped. For the rest, the match is copied onto productId and the cur* fields of the
// in-memory array only; supply_items is never changed here.
void matchPendingItems(Products& p, const platform::Context& ctx, const json::Value& supply, json::Array& lines) {
  if (member(supply, "status") != json::Value("pending")) return;
  const std::string branch = textOf(supply, "branchId");
  const json::Value dist = member(supply, "distributorId");
  for (auto& l : lines) {
    if (!member(l, "curId").isNull()) continue;
    auto prod = resolveSupplyProduct(p, ctx, p.db(), branch, dist, l);
    if (!prod) continue;
    l["productId"] = member(*prod, "id");
    l["curId"] = member(*prod, "id");
    l["curPriceOut"] = member(*prod, "priceOut");
    l["curPriceIn"] = member(*prod, "priceIn");
    l["curQty"] = member(*prod, "qty");
  }
}

// A query string that expressQuery cannot parse, or a status outside kStatuses, is passed to
// p.fallback instead of getting an error answer.
void supplyList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  std::string status = q->count("status") ? q->at("status") : "";
  if (!status.empty() && !oneOf(status, {kStatuses[0], kStatuses[1], kStatuses[2], kStatuses[3]}))
    return p.fallback(w, r);
  std::string dist = q->count("distributorId") ? q->at("distributorId") : "";
  try {
    std::string sql =
        "SELECT s.*, d.name AS distributor_name, (SELECT COUNT(*) FROM supply_items si WHERE si.supply_id = s.id) "
        "AS item_count FROM supplies s LEFT JOIN distributors d ON d.id = s.distributor_id WHERE s.branch_id = ?";
    sqlitedb::Args args{u.BranchID};
    // With no status filter, drafts are left out, so status=draft is the only way to list them.
    if (status.empty()) {
      sql += " AND s.status <> 'draft'";
    } else {
      sql += " AND s.status = ?";
      args.push_back(status);
    }
    if (!dist.empty()) {
      sql += " AND s.distributor_id = ?";
      args.push_back(dist);
    }
    // The list is capped at 200 rows, newest first. s.id breaks ties between equal created_at
    // values, so the order is the same on every request.
    sql += " ORDER BY s.created_at DESC, s.id ASC LIMIT 200";
    json::Array out;
    for (const auto& row : rowsAsMapsv(r.ctx, p.db(), sql, args))
      out.push_back(supplySerialize(row, nullptr, asInt(member(row, "itemCount"))));
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void supplyPendingCount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto n = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM supplies WHERE branch_id = ? AND status = 'pending'", u.BranchID);
    // COUNT(*) returns a row even when nothing matches. The 0 fallback covers only a missing row.
    ok(w, 200, json::Map{{"count", n ? (*n)[0].asInt() : 0}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void supplyGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto row = supplyRow(p, r, u);
    if (!row) return bad(w, 404, "Поставка не найдена");
    json::Array lines = supplyLinesJoined(p, r.ctx, textOf(*row, "id"));
    // This must follow the join, because matching relies on curId being empty for unlinked lines.
    matchPendingItems(p, r.ctx, *row, lines);
    ok(w, 200, supplySerialize(*row, &lines, static_cast<std::int64_t>(lines.size())));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void supplyHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto row = supplyRow(p, r, u);
    if (!row) return bad(w, 404, "Поставка не найдена");
    json::Array out;
    // History runs oldest first, and a.id orders entries that share a timestamp.
    for (const auto& a : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT a.action, a.created_at, a.details, us.name AS user_name FROM audit_logs a "
                                    "LEFT JOIN users us ON us.id = a.user_id WHERE a.entity_type = 'supply' "
                                    "AND a.entity_id = ? ORDER BY a.created_at ASC, a.id ASC",
                                    textOf(*row, "id"))) {
      const std::string action = textOf(a, "action");
      const std::string label = labelOf(action);
      json::Value details = member(a, "details");
      json::Value decodedDetails;
      // details may arrive as raw JSON or as JSON text, and both are parsed. A parse failure
      // leaves decodedDetails null, so the entry still appears, without details or a reason.
      if (details.isRaw()) {
        if (auto d = json::tryParse(details.text())) decodedDetails = *d;
      } else if (details.isString()) {
        if (auto d = json::tryParse(details.asString())) decodedDetails = *d;
      }
      json::Value reason;
      if (decodedDetails.isAnyObject()) {
        // "reason" wins over "wasRejectedFor". A falsy value such as an empty string counts as
        // missing.
        if (truthy(member(decodedDetails, "reason"))) reason = member(decodedDetails, "reason");
        else if (truthy(member(decodedDetails, "wasRejectedFor"))) reason = member(decodedDetails, "wasRejectedFor");
      }
      const json::Value name = member(a, "userName");
      out.push_back(json::Map{{"action", member(a, "action")},
                              {"label", label.empty() ? json::Value() : json::Value(label)},
                              {"at", member(a, "createdAt")},
                              {"user", truthy(name) ? name : json::Value("—")},
                              {"reason", reason},
                              {"details", truthy(decodedDetails) ? decodedDetails : json::Value()}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// GET only. After oneSlash, it accepts the list and count paths, /api/supplies/{id}, and
// /api/supplies/{id}/history, where the id must pass recordID.
bool OwnsSuppliesRead(const net::Request& r) {
  if (r.method != "GET") return false;
  std::string_view path = oneSlash(r.path);
  if (path == "/api/supplies" || path == "/api/supplies/pending/count") return true;
  const std::string_view pre = "/api/supplies/";
  if (!startsWith(path, pre)) return false;
  auto seg = segments(path.substr(pre.size()));
  if (!recordID(seg[0])) return false;
  return seg.size() == 1 || (seg.size() == 2 && seg[1] == "history");
}

void routeSuppliesRead(Products& p) {
  // Each pattern is registered both bare and with "/{$}", so a trailing slash reaches the same
  // handler.
  for (std::string end : {"", "/{$}"}) {
    p.mux->handle("GET /api/supplies" + end, auth(p, "stock.arrival", supplyList));
    p.mux->handle("GET /api/supplies/pending/count" + end, auth(p, "stock.arrival", supplyPendingCount));
    p.mux->handle("GET /api/supplies/{id}" + end, auth(p, "stock.arrival", supplyGet));
    p.mux->handle("GET /api/supplies/{id}/history" + end, auth(p, "stock.arrival", supplyHistory));
  }
}

}  // namespace catalog
