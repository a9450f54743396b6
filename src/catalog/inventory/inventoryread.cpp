// Inventory reads: the list, the current draft, one count, its stock
// adjustments and the product edits made while it ran.
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/productread.h"
#include "catalog/inventory/invdoc.h"
#include "catalog/inventory/inventory.h"

namespace catalog {

namespace {

// Answers the read requests for inventory counts of the caller's branch: the list, the open draft
// (optionally paged), one count, its stock adjustments and the audit history of product edits made
// while it ran. Each handler first passes the query string through invQuery, which hands an
// unparseable query to the fallback, and then scopes every lookup by the user's branch, answering
// 404 when the count is absent. invEdits loads audit rows bounded by the count's created and
// confirmed times, collects the product ids they touch, fetches those products in one query and
// then builds one entry per kept row.
bool digits(const std::string& s) {
  // Accepts only 1 to 9 ASCII digits, so a later std::stoll of the value cannot overflow; "12"
  // passes, while "" and "1234567890" fail.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Turns anything other than a non-empty string into JSON null, so an empty name, barcode or id is
// reported as null.
json::Value nonEmpty(const json::Value& v) { return v.isString() && !v.asString().empty() ? v : json::Value(); }

// The audit actions an edit history lists, with their labels.
const std::vector<std::pair<std::string, std::string>>& editLabels() {
  // Built once on first call. The first members are bound into the SQL IN list of invEdits and the
  // second members become each entry's label; two lookup actions share one label.
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"product.update", "Название / цены"},
      {"product.barcode_change", "Штрихкод"},
      {"product.photo_add", "Фото"},
      {"nkt.submit_one", "Заявка в НКТ"},
      {"nkt.lookup_one", "Код НКТ найден"},
      {"nkt.lookup_found", "Код НКТ найден"},
      {"receiving.assign_nkt", "Код НКТ присвоен"},
      {"product_model.convert", "Разделён на размеры/цвета"},
      {"product.varad_link", "Varad магазин"},
  };
  return labels;
}

}  // namespace

// On an empty result the fallback has already answered, so every caller must return without
// writing.
std::optional<std::map<std::string, std::string>> invQuery(Products& p, net::ResponseWriter& w, net::Request& r) {
  auto q = listQuery(r.rawQuery);
  if (!q) p.fallback(w, r);
  return q;
}

// Checks that the {id} path value names a count of the user's branch and answers 404 or a failure
// itself. A returned id means the caller may go on and must write the response.
std::optional<std::string> invExists(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!invQuery(p, w, r)) return std::nullopt;
  const std::string id = r.pathValue("id");
  try {
    if (!p.db().queryRow(r.ctx, "SELECT id FROM inventories WHERE id = ? AND branch_id = ? LIMIT 1", id, u.BranchID)) {
      bad(w, 404, "Инвентаризация не найдена");
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    fail(p, w, e);
    return std::nullopt;
  }
  return id;
}

void invList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!invQuery(p, w, r)) return;
  try {
    // Newest first, with id as a tie-break so equal timestamps keep a stable order. positions
    // counts the count's items by a correlated subquery, and the LEFT JOINs keep counts whose user
    // or cycle row is gone. The columns are read back below under camelCase keys.
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT i.id, i.type, i.name, i.status, i.created_at, i.confirmed_at, i.cycle_id, u.name "
                           "user_name, c.name cycle_name, (SELECT COUNT(*) FROM inventory_items ii WHERE "
                           "ii.inventory_id = i.id) positions FROM inventories i LEFT JOIN users u ON u.id = i.user_id "
                           "LEFT JOIN inventory_cycles c ON c.id = i.cycle_id WHERE i.branch_id = ? ORDER BY "
                           "i.created_at DESC, i.id ASC",
                           u.BranchID);
    json::Array out;
    for (const auto& row : rows)
      out.push_back(json::Map{{"id", member(row, "id")},
                              {"type", member(row, "type")},
                              {"name", member(row, "name")},
                              {"status", member(row, "status")},
                              {"createdAt", member(row, "createdAt")},
                              {"confirmedAt", member(row, "confirmedAt")},
                              {"userName", member(row, "userName")},
                              {"positions", asInt(member(row, "positions"))},
                              {"cycleId", nonEmpty(member(row, "cycleId"))},
                              {"cycleName", nonEmpty(member(row, "cycleName"))}});
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void invCurrent(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = invQuery(p, w, r);
  if (!q) return;
  // A missing key reads as an empty string, so an absent offset or limit means no paging.
  auto at = [&](const char* k) {
    auto it = q->find(k);
    return it == q->end() ? std::string() : it->second;
  };
  const std::string offset = at("offset"), limit = at("limit");
  // A non-numeric offset sends the whole request to the fallback.
  if (!offset.empty() && !digits(offset)) return p.fallback(w, r);
  try {
    // Only the branch's draft is loaded; with none, the answer is 200 with a null body.
    auto inv = invLoad(p, r.ctx, "branch_id = ? AND status = 'draft'", {u.BranchID});
    if (!inv) return ok(w, 200, json::Value());
    json::Value doc = buildInventory(p, r.ctx, *inv, true);
    json::Array* items = doc["items"].ifArray();
    const std::int64_t total = items ? static_cast<std::int64_t>(items->size()) : 0;
    // itemsTotal is the item count before paging. For example, 250 items with offset 200 and limit
    // 100 give itemsTotal 250 and items 200 to 249.
    doc["itemsTotal"] = total;
    const std::int64_t lim = limit.empty() ? 0 : std::stoll(limit);
    // A limit of 0 or no limit returns every item.
    if (lim > 0 && items) {
      const std::int64_t off = offset.empty() ? 0 : std::stoll(offset);
      // Both bounds are clamped to total, so an offset past the end gives an empty page. For
      // example, total 250, offset 300 and limit 50 give from 250 and to 250.
      const std::int64_t from = std::min(total, off), to = std::min(total, off + lim);
      // Moves the kept slice out and then replaces the whole array with it.
      json::Array cut(std::make_move_iterator(items->begin() + from), std::make_move_iterator(items->begin() + to));
      *items = std::move(cut);
    }
    ok(w, 200, std::move(doc));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void invOne(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!invQuery(p, w, r)) return;
  try {
    // Scoped by both id and branch, so a count of another branch answers 404 just like a missing
    // one.
    auto inv = invLoad(p, r.ctx, "id = ? AND branch_id = ?", {r.pathValue("id"), u.BranchID});
    if (!inv) return bad(w, 404, "Инвентаризация не найдена");
    ok(w, 200, buildInventory(p, r.ctx, *inv, true));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void invAdjustments(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto id = invExists(p, w, r, u);
  if (!id) return;
  try {
    // Oldest adjustment first. The LEFT JOIN keeps adjustments whose product is gone, and p_has
    // tells those apart from a product whose quantity is null.
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT a.id, a.product_id, a.qty_before, a.qty_after, a.reverted_at, p.name p_name, "
                           "p.barcode p_barcode, p.qty p_qty, p.price_in p_price_in, (p.id IS NOT NULL) p_has FROM "
                           "inventory_adjustments a LEFT JOIN products p ON p.id = a.product_id WHERE a.inventory_id = ? "
                           "ORDER BY a.created_at ASC, a.id ASC",
                           *id);
    json::Array out;
    for (const auto& a : rows) {
      // A missing or nameless product is shown as a dash.
      const json::Value name = nonEmpty(member(a, "pName"));
      // qtyNow is the product's current stock only while the product row still exists, and null
      // otherwise.
      out.push_back(json::Map{{"id", member(a, "id")},
                              {"productId", member(a, "productId")},
                              {"name", name.isNull() ? json::Value("—") : name},
                              {"barcode", nonEmpty(member(a, "pBarcode"))},
                              {"qtyBefore", member(a, "qtyBefore")},
                              {"qtyAfter", member(a, "qtyAfter")},
                              {"qtyNow", asInt(member(a, "pHas")) ? member(a, "pQty") : json::Value()},
                              {"priceIn", num(member(a, "pPriceIn"))},
                              {"revertedAt", member(a, "revertedAt")}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void invEdits(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!invQuery(p, w, r)) return;
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  try {
    // Loads the count's own timestamps; confirmedAt decides whether the history window gets an
    // upper bound.
    auto inv = one(ctx, p.db(), "SELECT id, created_at, confirmed_at FROM inventories WHERE id = ? AND branch_id = ? LIMIT 1",
                   id, u.BranchID);
    if (!inv) return bad(w, 404, "Инвентаризация не найдена");
    const auto& labels = editLabels();
    // The placeholders come in a fixed order: the branch, every labelled action, the count id for
    // the lower bound and, optionally, the count id for the upper bound. The args below are pushed
    // in that same order.
    std::string sql =
        "SELECT a.id, a.action, a.entity_type, a.entity_id, a.details, a.created_at, u.name user_name FROM audit_logs "
        "a LEFT JOIN users u ON u.id = a.user_id WHERE a.branch_id = ? AND a.action IN (" +
        marks(labels.size()) + ") AND a.created_at >= (SELECT created_at FROM inventories WHERE id = ?)";
    sqlitedb::Args args{u.BranchID};
    for (const auto& l : labels) args.emplace_back(l.first);
    args.emplace_back(id);
    // A draft has no confirmed time, so its window has no upper bound.
    if (!member(*inv, "confirmedAt").isNull()) {
      sql += " AND a.created_at <= (SELECT confirmed_at FROM inventories WHERE id = ?)";
      args.emplace_back(id);
    }
    // Newest first, capped at 500 rows.
    sql += " ORDER BY a.created_at DESC, a.id ASC LIMIT 500";
    auto rows = rowsAsMapsv(ctx, p.db(), sql, args);
    // Kept points into rows, so rows must outlive kept; rows stays alive until the response is
    // built.
    struct Kept {
      const json::Value* row;
      json::Value details;  // the parsed details object, or null
      json::Value productId;
    };
    std::vector<Kept> kept;
    std::vector<std::string> ids;
    std::set<std::string> seenIds;
    for (const auto& row : rows) {
      json::Value parsed;
      const json::Value& d = row["details"];
      if (!d.isNull()) {
        // Details may arrive as raw text or as a string. Anything that fails to parse or is not an
        // object leaves parsed null.
        auto v = json::tryParse(d.isRaw() ? std::string(d.text()) : d.asString());
        if (v && v->isAnyObject()) parsed = std::move(*v);
      }
      const std::string action = textOf(row, "action");
      // A product.update is dropped unless its details carry a truthy changes member.
      if (action == "product.update" && !(parsed.isAnyObject() && truthy(parsed["changes"]))) continue;
      // The product id comes from entity_id when the audit entity is a product, otherwise from
      // details.fromProductId, and otherwise it is null. Falsy values also become null.
      json::Value pid = textOf(row, "entityType") == "product" ? member(row, "entityId")
                        : parsed.isAnyObject()                 ? parsed["fromProductId"]
                                                               : json::Value();
      if (!truthy(pid)) pid = json::Value();
      // seenIds keeps the ids unique, while ids keeps their first-seen order for the IN list.
      if (pid.isString() && seenIds.insert(pid.asString()).second) ids.push_back(pid.asString());
      kept.push_back(Kept{&row, std::move(parsed), std::move(pid)});
    }
    std::map<std::string, json::Value> products;
    if (!ids.empty()) {
      sqlitedb::Args pa(ids.begin(), ids.end());
      // A single query fetches all referenced products, keyed by id. Products that no longer exist
      // stay absent and give a null name and barcode.
      for (auto& pr : rowsAsMapsv(ctx, p.db(), "SELECT id, name, barcode FROM products WHERE id IN (" + marks(ids.size()) + ")", pa))
        products[textOf(pr, "id")] = std::move(pr);
    }
    json::Array out;
    for (const auto& k : kept) {
      const json::Value& row = *k.row;
      const std::string action = textOf(row, "action");
      std::string label;
      // A linear scan over labels; an action without a label would get an empty string.
      for (const auto& l : labels)
        if (l.first == action) label = l.second;
      json::Value productName, barcode;
      if (k.productId.isString()) {
        auto it = products.find(k.productId.asString());
        if (it != products.end()) {
          productName = nonEmpty(member(it->second, "name"));
          barcode = nonEmpty(member(it->second, "barcode"));
        }
      }
      // For a model conversion, the fromName recorded in the details replaces the current product
      // name.
      if (action == "product_model.convert" && k.details.isAnyObject() && truthy(k.details["fromName"]))
        productName = k.details["fromName"];
      json::Value details;
      const json::Value& d = row["details"];
      if (!d.isNull()) {
        // Details are parsed again here and kept whatever their JSON type, as long as the value is
        // truthy; a falsy value answers null.
        auto v = json::tryParse(d.isRaw() ? std::string(d.text()) : d.asString());
        if (v && truthy(*v)) details = std::move(*v);
      }
      out.push_back(json::Map{{"id", member(row, "id")},
                              {"action", member(row, "action")},
                              {"label", label},
                              {"at", member(row, "createdAt")},
                              {"userName", nonEmpty(member(row, "userName"))},
                              {"productId", k.productId},
                              {"productName", productName},
                              {"barcode", barcode},
                              {"details", details}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
