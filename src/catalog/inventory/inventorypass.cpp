// Working areas: each counting device scans into an area of its own (the
// till's second-screen phone shares the till's), corrects it, and commits it
// into the count through applyCount.
#include <cmath>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/unsupported.h"
#include "catalog/inventory/invdoc.h"
#include "catalog/inventory/inventory.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// Shared 404 text, used when the draft is looked up at the start and again when a commit re-checks
// its status.
const char* const kNoDraft = "Открытая инвентаризация не найдена";

// Holds what each area handler needs: the draft count row, the requesting device row, and the id
// of the area the device works in.
struct PassCtx {
  json::Value inv;
  json::Value device;
  // The device's own id, or for a screen the id of the earliest live desk of the count, so a till
  // and its second screen fill one area.
  std::string groupID;
  // Only a boolean true makes the device blind; a missing or other value does not.
  bool blind() const { return device["blind"].isBool() && device["blind"].asBool(); }
};

// Resolves the count and the area for a request, writing the error answer itself and returning
// nullopt on any failure. The count must be a draft of the user's branch, or the answer is 404.
// Resolving the device can attach a new one. Errors from deviceFor go to failErr, not fail.
std::optional<PassCtx> passContext(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  PassCtx c;
  try {
    auto inv = one(r.ctx, p.db(), "SELECT * FROM inventories WHERE id = ? AND branch_id = ? AND status = 'draft' LIMIT 1",
                   r.pathValue("id"), u.BranchID);
    if (!inv) {
      bad(w, 404, kNoDraft);
      return std::nullopt;
    }
    c.inv = std::move(*inv);
  } catch (const std::exception& e) {
    fail(p, w, e);
    return std::nullopt;
  }
  const std::string invId = textOf(c.inv, "id");
  try {
    c.device = deviceFor(p, r.ctx, invId, r, u);
  } catch (const std::exception& e) {
    failErr(p, w, e);
    return std::nullopt;
  }
  c.groupID = textOf(c.device, "id");
  // A screen for which no live desk is found keeps its own id as its area.
  if (textOf(c.device, "role") == "screen") {
    try {
      auto desk = p.db().queryRow(r.ctx,
                                  "SELECT id FROM inventory_devices WHERE inventory_id = ? AND role = 'desk' AND "
                                  "revoked_at IS NULL ORDER BY created_at ASC, id ASC LIMIT 1",
                                  invId);
      if (desk) c.groupID = (*desk)[0].asText();
    } catch (const std::exception& e) {
      fail(p, w, e);
      return std::nullopt;
    }
  }
  return c;
}

// An empty string becomes null; every other value, non-strings included, passes unchanged.
json::Value orNull(const json::Value& v) { return v.isString() && v.asString().empty() ? json::Value() : v; }

// One IN list per statement over the area's products: at most nine
// statements, however many lines.
json::Array passLines(Products& p, const platform::Context& ctx, const std::string& invId, const std::string& group,
                      bool blind, const std::string& branch) {
  // Reads an area's lines, most recently changed first, and adds product data, the count's item,
  // movements and earlier counts to each. The user name comes from the device that created the
  // line, since later scans do not change device_id.
  auto lines = rowsAsMaps(
      ctx, p.db(),
      "SELECT l.id, l.product_id, l.device_id, l.qty, p.name, p.barcode, p.short_code, p.gtin, p.ntin, p.xtin, "
      "p.model_id, p.nkt_request_id, p.nkt_status, p.size, p.color, p.price_in, p.price_out, p.qty p_qty, "
      "(p.id IS NOT NULL) p_has, k.enabled k_enabled, u.name user_name, (SELECT COUNT(*) FROM product_photos ph WHERE "
      "ph.product_id = l.product_id) photos FROM inventory_pass_lines l LEFT JOIN products p ON p.id = l.product_id "
      "LEFT JOIN varad_product_links k ON k.product_id = l.product_id LEFT JOIN inventory_devices d ON d.id = "
      "l.device_id LEFT JOIN users u ON u.id = d.user_id WHERE l.inventory_id = ? AND l.group_id = ? ORDER BY "
      "l.updated_at DESC, l.id ASC",
      invId, group);
  // An empty area returns before any IN list is built, so no statement ever gets an empty list.
  if (lines.empty()) return {};
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Collects distinct product ids in first-seen order, one placeholder each.
  for (const auto& l : lines)
    if (seen.insert(textOf(l, "productId")).second) ids.push_back(textOf(l, "productId"));
  const std::string in = "(" + marks(ids.size()) + ")";
  // Appends the product ids after the given leading arguments, matching statements whose fixed
  // placeholders come before the IN list. For example, withIds({invId}) gives invId, id1, id2 and
  // so on.
  auto withIds = [&](sqlitedb::Args head) {
    head.insert(head.end(), ids.begin(), ids.end());
    return head;
  };
  std::map<std::string, json::Value> items;
  for (auto& it : rowsAsMapsv(ctx, p.db(),
                              "SELECT product_id, qty_fact, counted, qty_system, count_started_at FROM inventory_items "
                              "WHERE inventory_id = ? AND product_id IN " + in + " ORDER BY id",
                              withIds({invId})))
    items[textOf(it, "productId")] = std::move(it);
  // Selects products already counted in this count that have a count start time. Sales and
  // receipts since the count start are looked up only for these, and only when there is at least
  // one.
  std::vector<std::string> countedSet;
  for (const auto& [id, it] : items)
    if (truthy(member(it, "counted")) && !member(it, "countStartedAt").isNull()) countedSet.push_back(id);
  std::map<std::string, double> sold, received;
  if (!countedSet.empty()) {
    auto s = sinceQuery(Since::Sold, invId, "", json::Value(), &countedSet);
    sold = sumMap(p, ctx, s.sql, s.args);
    auto rq = sinceQuery(Since::Received, invId, "", json::Value(), &countedSet);
    received = sumMap(p, ctx, rq.sql, rq.args);
  }
  std::map<std::string, double> receivedTotal, soldTotal, returnedTotal;
  // Lifetime totals are best effort: a failing statement leaves its map empty, so the line shows 0
  // instead of failing the answer.
  auto ignoring = [&](std::map<std::string, double>& into, const std::string& sql) {
    try {
      into = sumMap(p, ctx, sql, withIds({}));
    } catch (const std::exception&) {
      into.clear();
    }
  };
  ignoring(receivedTotal, "SELECT product_id, COALESCE(SUM(qty_received), 0) FROM product_batches WHERE product_id IN " +
                              in + " GROUP BY product_id");
  ignoring(soldTotal, "SELECT product_id, COALESCE(SUM(qty), 0) FROM sale_items WHERE status = 'active' AND product_id IN " +
                          in + " GROUP BY product_id");
  ignoring(returnedTotal,
           "SELECT product_id, COALESCE(SUM(qty), 0) FROM return_items WHERE product_id IN " + in + " GROUP BY product_id");
  // Finds each product's latest earlier count among other confirmed counts of the branch, using
  // count_started_at or, when that is null, the confirmation time. A failure leaves every
  // lastCountedAt null.
  std::map<std::string, json::Value> lastCounted;
  try {
    for (const auto& row : rowsAsMapsv(ctx, p.db(),
                                       "SELECT ii.product_id, MAX(COALESCE(ii.count_started_at, i.confirmed_at)) last_at "
                                       "FROM inventory_items ii JOIN inventories i ON i.id = ii.inventory_id WHERE "
                                       "ii.counted = 1 AND i.branch_id = ? AND i.status = 'confirmed' AND i.id <> ? AND "
                                       "ii.product_id IN " + in + " GROUP BY ii.product_id",
                                       withIds({branch, invId})))
      lastCounted[textOf(row, "productId")] = member(row, "lastAt");
  } catch (const std::exception&) {
  }
  std::map<std::string, std::vector<std::string>> extra;
  for (const auto& row : rowsAsMapsv(ctx, p.db(),
                                     "SELECT product_id, barcode FROM product_barcodes WHERE product_id IN " + in +
                                         " ORDER BY id",
                                     withIds({})))
    extra[textOf(row, "productId")].push_back(textOf(row, "barcode"));

  // A product missing from a map counts as 0.
  auto get = [](const std::map<std::string, double>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  };
  json::Array out;
  for (const auto& l : lines) {
    const std::string product = textOf(l, "productId");
    const json::Value barcode = orNull(member(l, "barcode"));
    json::Array codes;
    std::set<std::string> taken;
    // Skips non-strings, empty strings, the main barcode and duplicates. With barcode 123, gtin
    // 123 and an extra barcode 456 listed twice, codes holds 456 once.
    auto addCode = [&](const json::Value& v) {
      if (!v.isString() || v.asString().empty()) return;
      if (barcode.isString() && barcode.asString() == v.asString()) return;
      if (taken.insert(v.asString()).second) codes.push_back(v);
    };
    for (const char* k : {"shortCode", "gtin", "ntin", "xtin"}) addCode(member(l, k));
    for (const auto& c : extra[product]) addCode(json::Value(c));
    auto item = items.find(product);
    const bool hasItem = item != items.end();
    // A product already counted in this count adds to its recorded fact: already is qtyFact, else
    // 0.
    const bool passed = hasItem && truthy(member(item->second, "counted"));
    const std::int64_t already = passed ? asInt(member(item->second, "qtyFact")) : 0;
    const std::int64_t qty = asInt(member(l, "qty"));
    const bool since = passed && !member(item->second, "countStartedAt").isNull();
    // Sales and receipts since the count start apply only when the item was counted and has a
    // start time; otherwise both are 0.
    const double s = since ? get(sold, product) : 0, rcv = since ? get(received, product) : 0;
    const bool hasProduct = asInt(member(l, "pHas")) != 0;
    const json::Value stock = hasProduct ? member(l, "pQty") : json::Value();
    // qtySystem is the count's snapshot when the product has an item, otherwise the product's
    // current stock. It is null when the product row is gone.
    const json::Value qtySystem = hasItem ? member(item->second, "qtySystem") : stock;
    // base differs from qtySystem for an item that exists but is not counted yet: base uses the
    // current stock.
    const json::Value base = passed ? member(item->second, "qtySystem") : stock;
    const json::Value diffAfter =
        base.isNull() ? json::Value() : json::Value(static_cast<double>(already + qty) + s - rcv - num(base));
    const json::Value name = member(l, "name");
    auto lc = lastCounted.find(product);
    // A blind device gets nulls for stock, system quantity, difference and lifetime totals. The
    // counted quantities and the movements since the start are still sent.
    out.push_back(json::Map{
        {"id", member(l, "id")},
        {"productId", member(l, "productId")},
        {"deviceId", member(l, "deviceId")},
        {"userName", orNull(member(l, "userName"))},
        {"qty", qty},
        {"name", name.isString() && !name.asString().empty() ? name : json::Value("—")},
        {"barcode", barcode},
        {"codes", std::move(codes)},
        {"shortCode", orNull(member(l, "shortCode"))},
        {"gtin", orNull(member(l, "gtin"))},
        {"ntin", orNull(member(l, "ntin"))},
        {"modelId", orNull(member(l, "modelId"))},
        {"nktRequestId", orNull(member(l, "nktRequestId"))},
        {"nktStatus", orNull(member(l, "nktStatus"))},
        {"size", orNull(member(l, "size"))},
        {"color", orNull(member(l, "color"))},
        {"priceIn", num(member(l, "priceIn"))},
        {"priceOut", num(member(l, "priceOut"))},
        {"varad", member(l, "kEnabled").isBool() && member(l, "kEnabled").asBool()},
        {"photos", asInt(member(l, "photos"))},
        {"passedBefore", passed},
        {"already", already},
        {"total", already + qty},
        {"countedAt", passed ? member(item->second, "countStartedAt") : json::Value()},
        {"lastCountedAt", lc == lastCounted.end() ? json::Value() : lc->second},
        {"sold", s},
        {"received", rcv},
        {"receivedTotal", blind ? json::Value() : json::Value(get(receivedTotal, product))},
        {"soldTotal", blind ? json::Value() : json::Value(get(soldTotal, product))},
        {"returnedTotal", blind ? json::Value() : json::Value(get(returnedTotal, product))},
        {"stock", blind ? json::Value() : stock},
        {"qtySystem", blind ? json::Value() : qtySystem},
        {"diffAfter", blind ? json::Value() : diffAfter}});
  }
  return out;
}

// The quantity of a scan or a change: nullopt for a value the native code
// does not take (an object or a list); a too large one throws errQtyBig.
// NaN comes back as NaN.
std::optional<double> passNumber(const json::Value& v) {
  auto n = jsNumber(v);
  if (!n) return std::nullopt;
  // The bound applies to the truncated value: 2147483647.9 passes as 2147483647, while -2147483648
  // and any infinity throw.
  if (std::isinf(*n) || (!std::isnan(*n) && std::fabs(std::trunc(*n)) > 2147483647.0)) throw errQtyBig();
  // Fractions go toward zero: 2.9 gives 2 and -3.7 gives -3.
  return std::isnan(*n) ? *n : std::trunc(*n);
}

// Announces the changed area and answers with its lines. The event goes out before the lines are
// read, so it is sent even when reading them fails.
void passReply(Products& p, net::ResponseWriter& w, net::Request& r, const PassCtx& c, const User& u) {
  const std::string invId = textOf(c.inv, "id");
  emit(p, u.BranchID, "inventory:pass", json::Map{{"inventoryId", invId}, {"groupId", c.groupID}});
  try {
    ok(w, 200, json::Map{{"lines", passLines(p, r.ctx, invId, c.groupID, c.blind(), u.BranchID)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Returns the path's lineId only when the line belongs to this count and to the caller's area, so
// one device cannot change another area's lines. Otherwise it writes 404 or the error itself.
std::optional<std::string> passLineOf(Products& p, net::ResponseWriter& w, net::Request& r, const PassCtx& c) {
  try {
    auto row = p.db().queryRow(r.ctx,
                               "SELECT id FROM inventory_pass_lines WHERE id = ? AND inventory_id = ? AND group_id = ? "
                               "LIMIT 1",
                               r.pathValue("lineId"), textOf(c.inv, "id"), c.groupID);
    if (!row) {
      bad(w, 404, "Строка не найдена");
      return std::nullopt;
    }
    return (*row)[0].asText();
  } catch (const std::exception& e) {
    fail(p, w, e);
    return std::nullopt;
  }
}

}  // namespace

// Answers with the caller's area: its id, the device role, the blind flag and the lines.
void passList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!invQuery(p, w, r)) return;
  auto c = passContext(p, w, r, u);
  if (!c) return;
  try {
    ok(w, 200,
       json::Map{{"groupId", c->groupID},
                 {"role", member(c->device, "role")},
                 {"blind", c->blind()},
                 {"lines", passLines(p, r.ctx, textOf(c->inv, "id"), c->groupID, c->blind(), u.BranchID)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Adds one scan to the caller's area. The quantity defaults to 1; a null, zero or NaN qty also
// gives 1, while a negative one is kept. The quantity is checked before passContext, so a bad
// quantity attaches no device. The product is resolved after passContext.
void passScan(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  std::int64_t qty = 1;
  try {
    const json::Value* q = b.obj.get("qty");
    if (q && !q->isNull()) {
      auto n = passNumber(*q);
      if (!n) return toLegacy(p, w, r, b.raw);
      qty = std::isnan(*n) || *n == 0 ? 1 : static_cast<std::int64_t>(*n);
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auto c = passContext(p, w, r, u);
  if (!c) return;
  const auto& ctx = r.ctx;
  const std::string invId = textOf(c->inv, "id");
  std::optional<json::Value> product;
  try {
    product = resolveInvProduct(p, ctx, u.BranchID, b.obj);
    if (!product) {
      // When no product matches, modelRefusal may answer instead; the 404 is sent only if it does
      // not.
      if (modelRefusal(p, ctx, w, u.BranchID, b.obj)) return;
      return bad(w, 404, "Товар не найден");
    }
  } catch (const std::exception& e) {
    return legacyIfUnsupported(p, w, r, b.raw, e);
  }
  const std::string productId = textOf(*product, "id");
  try {
    // Look-up and write under one lock, so a commit running meanwhile either
    // takes this scan or leaves it for the next commit.
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      auto line = tx.queryRow(ctx,
                              "SELECT id FROM inventory_pass_lines WHERE inventory_id = ? AND group_id = ? AND "
                              "product_id = ? LIMIT 1",
                              invId, c->groupID, productId);
      // This lookup keeps one line per product in an area. A rescan adds to that line and keeps
      // the device and user of the first scan. A new line takes the quantity only when it is at
      // least 1 and otherwise starts at 0, while an existing line adds it as given, so -2 lowers
      // it by two. A screen's scans land in the desk's area under the screen's own device id.
      if (line)
        tx.exec(ctx, "UPDATE inventory_pass_lines SET qty = qty + ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", qty,
                (*line)[0].asText());
      else
        tx.exec(ctx,
                "INSERT INTO inventory_pass_lines (id, inventory_id, group_id, product_id, device_id, user_id, qty, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                mysqldb::NewID(), invId, c->groupID, productId, textOf(c->device, "id"), u.ID, qty >= 1 ? qty : 0);
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  emit(p, u.BranchID, "inventory:pass", json::Map{{"inventoryId", invId}, {"groupId", c->groupID}});
  json::Array lines;
  try {
    lines = passLines(p, ctx, invId, c->groupID, c->blind(), u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Value mine;
  for (const auto& l : lines)
    if (l["productId"].isString() && l["productId"].asString() == productId) {
      mine = l;
      break;
    }
  const std::string name = textOf(*product, "name");
  std::string msg;
  // With no line for the product, the message shows the name and the requested quantity. A product
  // counted before shows the earlier fact, the line and the total, for example 5 + 2 = 7.
  if (mine.isNull()) msg = name + ": " + std::to_string(qty);
  else if (mine["passedBefore"].asBool())
    msg = name + ": ранее " + std::to_string(mine["already"].asInt()) + " + " + std::to_string(mine["qty"].asInt()) +
          " = " + std::to_string(mine["total"].asInt());
  else msg = name + ": " + std::to_string(mine["qty"].asInt());
  ok(w, 200, json::Map{{"line", std::move(mine)}, {"lines", std::move(lines)}}, msg);
}

// Changes one line of the area. A non-null delta adds to the line; otherwise qty replaces it, a
// missing or null qty sets 0, and NaN counts as 0. So delta -1 on a line of 4 leaves 3, and qty 4
// sets 4 whatever the line held. The line may end at 0 or below, and a commit skips lines at 0.
void passSet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  std::string set;
  std::int64_t value = 0;
  try {
    const json::Value* d = b.obj.get("delta");
    const bool delta = d && !d->isNull();
    const json::Value* q = delta ? d : b.obj.get("qty");
    if (q && !q->isNull()) {
      auto n = passNumber(*q);
      if (!n) return toLegacy(p, w, r, b.raw);
      value = std::isnan(*n) ? 0 : static_cast<std::int64_t>(*n);
    }
    // Only one of two fixed fragments enters the statement; the number always goes in as a
    // parameter.
    set = delta ? "qty = qty + ?" : "qty = ?";
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auto c = passContext(p, w, r, u);
  if (!c) return;
  auto line = passLineOf(p, w, r, *c);
  if (!line) return;
  try {
    p.db().exec(r.ctx, "UPDATE inventory_pass_lines SET " + set + ", updated_at = UTC_TIMESTAMP(3) WHERE id = ?", value,
                *line);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  passReply(p, w, r, *c, u);
}

// Deletes one line of the caller's area and answers with the lines that remain.
void passRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto c = passContext(p, w, r, u);
  if (!c) return;
  auto line = passLineOf(p, w, r, *c);
  if (!line) return;
  try {
    p.db().exec(r.ctx, "DELETE FROM inventory_pass_lines WHERE id = ?", *line);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  passReply(p, w, r, *c, u);
}

// Empties the caller's area without committing it. The reply reports how many lines were removed
// and picks its message by whether that was zero. The event goes out even when nothing was
// removed.
void passClear(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto c = passContext(p, w, r, u);
  if (!c) return;
  const std::string invId = textOf(c->inv, "id");
  std::int64_t removed = 0;
  try {
    removed = p.db()
                  .exec(r.ctx, "DELETE FROM inventory_pass_lines WHERE inventory_id = ? AND group_id = ?", invId, c->groupID)
                  .rowsAffected;
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  emit(p, u.BranchID, "inventory:pass", json::Map{{"inventoryId", invId}, {"groupId", c->groupID}});
  ok(w, 200, json::Map{{"removed", removed}}, removed ? "Рабочая область очищена" : "В рабочей области ничего не было");
}

// Commits the caller's area into the count and empties it in one inTx call. The count is
// re-checked to still be a draft, an empty area gives 400, and each non-zero line is added through
// applyCount. The totals count lines and net units: lines of 3, 0 and -1 give 2 positions and 2
// units.
void passCommit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto c = passContext(p, w, r, u);
  if (!c) return;
  const auto& ctx = r.ctx;
  const std::string invId = textOf(c->inv, "id");
  std::int64_t positions = 0, units = 0;
  try {
    // The area is read and the count re-checked under the write lock: a
    // scan either lands before (and is committed) or after (and stays).
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      auto st = tx.queryRow(ctx, "SELECT status FROM inventories WHERE id = ?", invId);
      if (!st || (*st)[0].asText() != "draft") throw HttpError(404, kNoDraft);
      auto lines = rowsAsMaps(ctx, tx, "SELECT * FROM inventory_pass_lines WHERE inventory_id = ? AND group_id = ? ORDER BY id",
                              invId, c->groupID);
      if (lines.empty()) throw HttpError(400, "В рабочей области пусто — сканируйте товар");
      for (const auto& l : lines) {
        const std::int64_t q = asInt(member(l, "qty"));
        // Zero lines are skipped here but are deleted with the rest below.
        if (q == 0) continue;
        // Scans are credited to the device that made the line while its row still exists. A line
        // whose device record was removed falls back to the committing device.
        std::string device = textOf(c->device, "id");
        if (tx.queryRow(ctx, "SELECT id FROM inventory_devices WHERE id = ?", textOf(l, "deviceId")))
          device = textOf(l, "deviceId");
        // Uses the line's user, or the committing user when the line has none.
        const std::string user = textOf(l, "userId").empty() ? u.ID : textOf(l, "userId");
        applyCount(ctx, tx, invId, textOf(l, "productId"), q, "add", true, device, user);
        ++positions;
        units += q;
      }
      // The whole area, zero lines included, is deleted after every line is applied, inside the
      // same inTx call.
      tx.exec(ctx, "DELETE FROM inventory_pass_lines WHERE inventory_id = ? AND group_id = ?", invId, c->groupID);
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // Both events go out only after the transaction has returned: one for the area and one for the
  // count's tallies.
  emit(p, u.BranchID, "inventory:pass", json::Map{{"inventoryId", invId}, {"groupId", c->groupID}});
  emit(p, u.BranchID, "inventory:counted", json::Map{{"inventoryId", invId}});
  ok(w, 200, json::Map{{"positions", positions}, {"units", units}},
     "Записано: " + std::to_string(positions) + " поз., " + std::to_string(units) + " шт");
}

}  // namespace catalog
