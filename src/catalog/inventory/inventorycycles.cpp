// Inventory cycles: a period over which a branch's counts are grouped to see
// which active products were counted at least once. A branch has at most
// one open cycle.
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/inventory/invdoc.h"
#include "catalog/inventory/inventory.h"
#include "catalog/refdata/catalogmisc.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// Shared cycle query with no WHERE, so each caller appends its own filter and order. The
// inventories column counts the inventories whose cycle_id points at the cycle. The LEFT JOIN
// keeps a cycle whose user row is gone, and user_name is then null.
const char* const kCycleRows =
    "SELECT c.id, c.name, c.status, c.created_at, c.closed_at, u.name user_name, (SELECT COUNT(*) FROM inventories i "
    "WHERE i.cycle_id = c.id) inventories FROM inventory_cycles c LEFT JOIN users u ON u.id = c.user_id";

// Turns a cycle row into the reply shape used by the list, the single read and the start answer.
// Rows arrive with camelCase keys, so user_name is read as userName. A null or empty user name
// becomes null, and the inventories count goes through asInt so it is sent as an integer.
json::Value cycleOut(const json::Value& row) {
  const json::Value& name = row["userName"];
  return json::Map{{"id", member(row, "id")},
                   {"name", member(row, "name")},
                   {"status", member(row, "status")},
                   {"createdAt", member(row, "createdAt")},
                   {"closedAt", member(row, "closedAt")},
                   {"userName", name.isString() && !name.asString().empty() ? name : json::Value()},
                   {"inventories", asInt(member(row, "inventories"))}};
}

// Re-reads one cycle by id alone, with no branch filter, so it only suits an id this request has
// just created. An absent row gives nullopt, and a query error propagates to the caller.
std::optional<json::Value> cycleRow(Products& p, const platform::Context& ctx, const std::string& id) {
  auto row = one(ctx, p.db(), std::string(kCycleRows) + " WHERE c.id = ?", id);
  if (!row) return std::nullopt;
  return cycleOut(*row);
}

}  // namespace

// Opens a cycle for the user's branch. A name that is missing or not truthy leaves the column
// NULL. A truthy name must convert through jsStr, or the request goes to toLegacy; it is then
// trimmed and cut to 255 by jsSlice, so " Spring " is stored as "Spring".
void cycleStart(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  std::optional<std::string> name;
  if (const json::Value* n = b.obj.get("name"); n && truthy(*n)) {
    auto s = jsStr(*n);
    if (!s) return toLegacy(p, w, r, b.raw);
    name = jsSlice(jsTrim(*s), 255);
  }
  const auto& ctx = r.ctx;
  // The id is made before the transaction, so the insert, the audit record and the re-read all
  // name the same row.
  const std::string id = mysqldb::NewID();
  try {
    // The one-open-cycle check holds until the insert: both under one lock.
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      if (tx.queryRow(ctx, "SELECT id FROM inventory_cycles WHERE branch_id = ? AND status = 'open' LIMIT 1", u.BranchID))
        throw HttpError(409, "Уже есть открытый цикл — закройте его сначала");
      tx.exec(ctx, "INSERT INTO inventory_cycles (id, branch_id, user_id, name, created_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3))",
              id, u.BranchID, u.ID, name);
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // Audited only after the transaction has returned. A name that was not given is recorded as
  // null.
  audit(p, ctx, "inventory.cycle_start", "inventory_cycle", id, u,
        json::Value(json::Map{{"name", name ? json::Value(*name) : json::Value()}}));
  std::optional<json::Value> row;
  try {
    // The row is read back through the shared query, so the answer carries the joined user name
    // and the inventories count, which is 0 for a new cycle. A failure here is reported even
    // though the cycle is already stored and audited.
    row = cycleRow(p, ctx, id);
  } catch (const std::exception& e) {
    return fail(p, w, std::runtime_error(std::string("цикл не перечитан: ") + e.what()));
  }
  if (!row) return fail(p, w, std::runtime_error("цикл не перечитан: <nil>"));
  ok(w, 201, std::move(*row), "Цикл инвентаризации начат");
}

// Closes an open cycle of the user's branch. The checks run in order: 404 when the id is not a
// cycle of this branch, 400 when its status is anything but open, and 409 while any inventory of
// the cycle is still a draft. Only then is closed_at set to now.
void cycleClose(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const std::string id = r.pathValue("id");
  try {
    auto c = p.db().queryRow(r.ctx, "SELECT status FROM inventory_cycles WHERE id = ? AND branch_id = ? LIMIT 1", id,
                             u.BranchID);
    if (!c) return bad(w, 404, "Цикл не найден");
    if ((*c)[0].asText() != "open") return bad(w, 400, "Цикл уже закрыт");
    if (p.db().queryRow(r.ctx, "SELECT id FROM inventories WHERE cycle_id = ? AND status = 'draft' LIMIT 1", id))
      return bad(w, 409, "В цикле есть незакрытая инвентаризация — закройте её сначала");
    // The update filters by id alone; the first query already checked the branch.
    p.db().exec(r.ctx, "UPDATE inventory_cycles SET status = 'closed', closed_at = UTC_TIMESTAMP(3) WHERE id = ?", id);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  audit(p, r.ctx, "inventory.cycle_close", "inventory_cycle", id, u);
  ok(w, 200, json::Map{{"id", id}}, "Цикл закрыт");
}

// Removes a cycle row of the user's branch, for the owner role only. The role is compared to the
// exact string owner, so any other role gets 403 before any lookup. Nothing here changes the
// cycle's inventories.
void cycleDelete(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // An unreadable body, or any non-empty X-Elevation header, sends the request to toLegacy before
  // the role check.
  if (!b.ok || !r.headers.get("X-Elevation").empty()) return toLegacy(p, w, r, b.raw);
  if (u.Role != "owner") return bad(w, 403, "Удалять циклы может только владелец");
  const std::string id = r.pathValue("id");
  try {
    if (!p.db().queryRow(r.ctx, "SELECT id FROM inventory_cycles WHERE id = ? AND branch_id = ? LIMIT 1", id, u.BranchID))
      return bad(w, 404, "Цикл не найден");
    p.db().exec(r.ctx, "DELETE FROM inventory_cycles WHERE id = ?", id);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  audit(p, r.ctx, "inventory.cycle_delete", "inventory_cycle", id, u);
  ok(w, 200, json::Value(), "Цикл удалён, инвентаризации остались в истории");
}

// Lists every cycle of the branch, newest created first with ties broken by id ascending, and with
// no limit. The handler stops when invQuery returns false.
void invCycles(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!invQuery(p, w, r)) return;
  try {
    json::Array out;
    for (const auto& row : rowsAsMaps(r.ctx, p.db(),
                                      std::string(kCycleRows) + " WHERE c.branch_id = ? ORDER BY c.created_at DESC, c.id ASC",
                                      u.BranchID))
      out.push_back(cycleOut(row));
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Builds one cycle's report: its inventories with their summaries and summed totals, the products
// counted at least once in any of them, and the active products not counted yet. The id comes from
// the sub path value, and a cycle outside the user's branch gives 404.
void invCycleGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!invQuery(p, w, r)) return;
  const auto& ctx = r.ctx;
  const std::string id = r.pathValue("sub");
  try {
    auto row = one(ctx, p.db(), std::string(kCycleRows) + " WHERE c.id = ? AND c.branch_id = ?", id, u.BranchID);
    if (!row) return bad(w, 404, "Цикл не найден");
    const json::Value cycle = cycleOut(*row);
    // The oldest-first order matters. covered[product] is overwritten by each later inventory that
    // counted the product, so the entry shows the newest count while times counts them all. A
    // product counted in A and then in B shows B's quantities with times 2.
    auto invIds = p.db().query(ctx, "SELECT id FROM inventories WHERE cycle_id = ? ORDER BY created_at ASC, id ASC", id);
    json::Array inventories;
    double counted = 0, surplusQty = 0, surplusValue = 0, shortageQty = 0, shortageValue = 0;
    std::vector<std::string> order;
    std::map<std::string, json::Map> covered;
    for (const auto& ir : invIds) {
      std::optional<json::Value> inv;
      try {
        // An inventory listed a moment ago that can no longer be loaded fails the whole report
        // instead of being skipped.
        inv = invLoad(p, ctx, "id = ?", {ir[0].asText()});
      } catch (const std::exception& e) {
        return fail(p, w, std::runtime_error(std::string(e.what()) + "; инвентаризация цикла пропала"));
      }
      if (!inv) return fail(p, w, std::runtime_error("инвентаризация цикла пропала"));
      json::Value doc = buildInventory(p, ctx, *inv, false);
      const json::Value& sum = doc["summary"];
      const json::Value& user = doc["user"];
      inventories.push_back(json::Map{{"id", doc["id"]},
                                      {"type", doc["type"]},
                                      {"name", doc["name"]},
                                      {"status", doc["status"]},
                                      {"createdAt", doc["createdAt"]},
                                      {"confirmedAt", doc["confirmedAt"]},
                                      {"userName", truthy(user["name"]) ? user["name"] : json::Value()},
                                      {"counted", sum["counted"]},
                                      {"shortageQty", sum["shortageQty"]},
                                      {"surplusQty", sum["surplusQty"]}});
      // The totals add up every inventory of the cycle, whatever its status. num turns each
      // summary value into a number.
      counted += num(sum["counted"]), surplusQty += num(sum["surplusQty"]), surplusValue += num(sum["surplusValue"]);
      shortageQty += num(sum["shortageQty"]), shortageValue += num(sum["shortageValue"]);
      for (const auto& it : doc["items"].asArray()) {
        // Only a boolean true counts as counted. Any other value, even a truthy number, does not
        // mark the product covered through this item.
        if (!(it["counted"].isBool() && it["counted"].asBool())) continue;
        const std::string product = it["productId"].asString();
        auto known = covered.find(product);
        std::int64_t times = 1;
        // A first sighting records the product in order, which fixes the list that is later sorted
        // by name; a repeat raises times by one.
        if (known == covered.end()) order.push_back(product);
        else times = known->second["times"].asInt() + 1;
        // Uses the item's count start time when set, else the inventory's confirmation time, else
        // its creation time.
        json::Value date = truthy(it["countStartedAt"]) ? it["countStartedAt"]
                           : truthy(doc["confirmedAt"]) ? doc["confirmedAt"]
                                                        : doc["createdAt"];
        covered[product] = json::Map{{"productId", it["productId"]},   {"name", it["name"]},
                                     {"barcode", it["barcode"]},       {"size", it["size"]},
                                     {"color", it["color"]},           {"qtySystem", it["qtySystem"]},
                                     {"qtyFact", it["qtyFact"]},       {"diff", it["diff"]},
                                     {"date", std::move(date)},        {"inventoryId", doc["id"]},
                                     {"inventoryStatus", doc["status"]}, {"times", times}};
      }
    }
    // Active products are counted as of now, not as of the cycle: active, non-kit products of the
    // branch. A missing row gives 0.
    auto active = p.db().queryRow(ctx, "SELECT COUNT(*) FROM products WHERE branch_id = ? AND is_active = 1 AND is_kit = 0",
                                  u.BranchID);
    const std::int64_t activeProducts = active ? (*active)[0].asInt() : 0;
    // With no covered products the NOT IN clause is dropped, since an empty IN list is not valid
    // SQL, and args then hold only the branch id. Otherwise args are the branch id followed by the
    // covered ids, in placeholder order.
    std::string notCovered = " AND p.id NOT IN (" + marks(order.size()) + ")";
    sqlitedb::Args args{u.BranchID};
    args.insert(args.end(), order.begin(), order.end());
    if (order.empty()) notCovered.clear();
    // Counts uncovered products that still have stock above zero, over the whole branch and
    // without the list's limit.
    auto withStock = p.db().queryRowv(
        ctx, "SELECT COUNT(*) FROM products p WHERE p.branch_id = ? AND p.is_active = 1 AND p.is_kit = 0 AND p.qty > 0" + notCovered,
        args);
    json::Array uncovered;
    // Lists at most 3000 uncovered products, largest stock first, so this list can be shorter than
    // the uncovered counts in the summary.
    for (const auto& pr : rowsAsMapsv(ctx, p.db(),
                                      "SELECT p.id, p.name, p.barcode, p.size, p.color, p.qty FROM products p WHERE "
                                      "p.branch_id = ? AND p.is_active = 1 AND p.is_kit = 0" + notCovered +
                                          " ORDER BY p.qty DESC, p.name ASC, p.id ASC LIMIT 3000",
                                      args))
      uncovered.push_back(json::Map{{"productId", member(pr, "id")}, {"name", member(pr, "name")},
                                    {"barcode", member(pr, "barcode")}, {"size", member(pr, "size")},
                                    {"color", member(pr, "color")},     {"qty", member(pr, "qty")}});
    // Names run parallel to order, with a non-string name as an empty string, because localeOrder
    // returns positions into this list.
    std::vector<std::string> names;
    for (const auto& id2 : order) {
      const json::Value& n = covered[id2]["name"];
      names.push_back(n.isString() ? n.asString() : std::string());
    }
    json::Array items;
    // Each covered entry is moved into items in the order localeOrder gives; covered is not read
    // after this.
    for (size_t i : localeOrder(p, ctx, names, "")) items.push_back(std::move(covered[order[i]]));
    // Covered can include products that are now inactive or kits, so the uncovered figure below is
    // floored at zero. For example, 100 active with 105 covered gives 0, not -5.
    const std::int64_t cov = static_cast<std::int64_t>(order.size());
    json::Map doc{{"id", cycle["id"]},
                  {"name", cycle["name"]},
                  {"status", cycle["status"]},
                  {"createdAt", cycle["createdAt"]},
                  {"closedAt", cycle["closedAt"]},
                  {"userName", cycle["userName"]},
                  {"inventories", std::move(inventories)},
                  {"summary", json::Map{{"activeProducts", activeProducts},
                                        {"covered", cov},
                                        {"uncovered", activeProducts - cov < 1 ? 0 : activeProducts - cov},
                                        {"uncoveredWithStock", withStock ? (*withStock)[0].asInt() : 0},
                                        {"counted", counted},
                                        {"surplusQty", surplusQty},
                                        {"surplusValue", surplusValue},
                                        {"shortageQty", shortageQty},
                                        {"shortageValue", shortageValue}}},
                  {"items", std::move(items)},
                  {"uncovered", std::move(uncovered)}};
    ok(w, 200, std::move(doc));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
