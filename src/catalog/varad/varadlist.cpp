// The read side of the marketplace orders: the order list, the attention
// counters and the 30-day health summary.
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "catalog/cloud/cloudcall.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/product/productlist.h"
#include "catalog/varad/varadactions.h"
#include "catalog/varad/varadorders.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Wall time from varadNow minus days × 24 hours, formatted for the database. For example, 14 gives
// the instant two weeks before now.
std::string daysAgo(int days) {
  return mysqldb::DBTime(varadNow() - std::chrono::hours(24 * days));
}

std::vector<sqlitedb::Arg> argsOf(const std::vector<std::string>& ids) {
  std::vector<sqlitedb::Arg> a;
  for (const auto& id : ids) a.emplace_back(id);
  return a;
}

// One listed order: its row, its parsed payload and that payload's items, kept together between
// the two passes below.
struct Ord {
  json::Value row, payload;
  json::Array items;
};

}  // namespace

// Whenever the query or any stored shape is not what this code handles, the whole request is
// answered by toLegacy. With refresh=1 the cloud poll runs first and its figures are returned as
// "checked". Otherwise the legacy bridge is asked for a pending count, and a local pull runs when
// the count is above zero. The list is built after either step.
void varadOrdersList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  auto rf = q->find("refresh");
  const bool refresh = rf != q->end() && rf->second == "1";
  std::optional<json::Value> checked;
  if (refresh) {
    // Refresh needs the local puller running; without it, the legacy path answers.
    if (!varadPullRunning()) return toLegacy(p, w, r, std::string());
    json::Value poll;
    try {
      poll = json::tryParse(cloudCall(p, r.ctx, u.BranchID, "POST", "/api/store/varad/orders/poll-now", nullptr))
                 .value_or(json::Value());
    } catch (const std::exception& e) {
      return varadFail(p, w, r, nullptr, e, 502);
    }
    // A poll answer that is not an object counts as an empty one. checked then reads fresh 0,
    // pulled 0 and pending false.
    if (!poll.isAnyObject()) poll = json::Map{};
    json::Value pulled = varadPullNow(r.ctx, u.BranchID).value_or(json::Value());
    const double fresh = jsNumOf(poll.get("fresh"));
    const json::Value* pn = pulled.isAnyObject() ? pulled.get("pulled") : nullptr;
    const json::Value* pending = poll.get("pending");
    // fresh becomes 0 when not numeric, and pulled becomes 0 when not a number. pending is true
    // only for a boolean true.
    checked = json::Map{{"fresh", std::isnan(fresh) ? 0.0 : fresh},
                        {"pulled", pn && pn->isNumber() ? *pn : json::Value(0)},
                        {"pending", pending && pending->isBool() && pending->asBool()}};
  } else {
    json::Value data;
    try {
      data = json::tryParse(p.lg().BridgePost(r.ctx, "varad-pending", json::Map{})).value_or(json::Value());
    } catch (const std::exception&) {
      return toLegacy(p, w, r, std::string());
    }
    const json::Value* c = data.isAnyObject() ? data.get("count") : nullptr;
    // A bridge failure, or a count that is not a number, hands the request to legacy. A count of 0
    // skips the pull.
    if (!c || !c->isNumber()) return toLegacy(p, w, r, std::string());
    if (c->asDouble() > 0) {
      if (!varadPullRunning()) return toLegacy(p, w, r, std::string());
      // A failed pull is only logged, and the stored list is still served.
      try {
        varadPullNow(r.ctx, u.BranchID);
      } catch (const std::exception& e) {
        platform::logf("[VARAD-ORDERS] {}", e.what());
      }
    }
  }
  // Open orders of any age are listed, plus other orders updated in the last 14 days. They come
  // newest first, with at most 300 rows.
  const json::Array rows = rowsAsMaps(r.ctx, p.db(),
                                      "SELECT * FROM channel_orders WHERE branch_id = ? AND channel = 'varad'\n  AND "
                                      "(local_status IN ('received','reserved','accepted','assembled') OR updated_at >= "
                                      "?) ORDER BY created_at DESC, id ASC LIMIT 300",
                                      u.BranchID, daysAgo(14));
  std::vector<Ord> ords;
  std::vector<std::string> productIds;
  std::set<std::string> seen;
  // First pass: parses every order and collects distinct product ids in first-seen order. A
  // payload that is not an object, an items value that is not an array, a line that is not an
  // object, or a truthy productId that is not a string sends the whole list to legacy.
  for (const auto& row : rows) {
    Ord o;
    o.row = row;
    o.payload = jsonField(member(row, "payload"));
    if (!o.payload.isAnyObject()) return toLegacy(p, w, r, std::string());
    auto items = payloadItems(o.payload);
    if (!items) return toLegacy(p, w, r, std::string());
    for (const auto& l : *items) {
      if (!l.isAnyObject()) return toLegacy(p, w, r, std::string());
      const json::Value* pid = l.get("productId");
      if (!pid || !truthy(*pid)) continue;
      if (!pid->isString()) return toLegacy(p, w, r, std::string());
      if (seen.insert(pid->asString()).second) productIds.push_back(pid->asString());
    }
    o.items = std::move(*items);
    ords.push_back(std::move(o));
  }
  std::map<std::string, json::Value> products;
  std::map<std::string, std::vector<std::string>> extra;
  std::map<std::string, std::string> photos;
  // One query per table covers every product id. Products are limited to the branch; barcodes and
  // photos are matched by product id only.
  if (!productIds.empty()) {
    std::vector<sqlitedb::Arg> a{sqlitedb::Arg(u.BranchID)};
    for (const auto& id : productIds) a.emplace_back(id);
    for (auto& pr : rowsAsMapsv(r.ctx, p.db(),
                                "SELECT id, qty, size, color, price_out, barcode, gtin, ntin, xtin, short_code FROM "
                                "products WHERE branch_id = ? AND id IN (" +
                                    marks(productIds.size()) + ")",
                                a))
      products[textOf(pr, "id")] = pr;
    for (const auto& row : p.db().queryv(r.ctx,
                                         "SELECT product_id, barcode FROM product_barcodes WHERE product_id IN (" +
                                             marks(productIds.size()) + ") ORDER BY id",
                                         argsOf(productIds)))
      extra[row[0].asText()].push_back(row[1].isText() ? row[1].asText() : std::string());
    for (const auto& row : p.db().queryv(r.ctx,
                                         "SELECT product_id, url FROM product_photos WHERE product_id IN (" +
                                             marks(productIds.size()) + ") ORDER BY sort ASC, id ASC",
                                         argsOf(productIds)))
      photos.try_emplace(row[0].asText(), row[1].isNull() ? std::string() : row[1].asText());
  }
  std::vector<std::string> saleIds;
  for (const auto& o : ords)
    if (const json::Value s = member(o.row, "saleId"); truthy(s)) saleIds.push_back(jsAnyString(s));
  std::map<std::string, json::Value> sales;
  if (!saleIds.empty()) {
    // Returns are grouped by sale id, oldest first. A numeric totalReturn is reformatted through
    // decimalArg, and other values pass through as they are.
    std::map<std::string, json::Array> returns;
    for (const auto& rt : rowsAsMapsv(r.ctx, p.db(),
                                      "SELECT id, sale_id, total_return, is_fiscalized, webkassa_check_no, created_at "
                                      "FROM returns WHERE sale_id IN (" +
                                          marks(saleIds.size()) + ") ORDER BY created_at ASC, id ASC",
                                      argsOf(saleIds)))
      returns[textOf(rt, "saleId")].push_back(json::Map{
          {"id", member(rt, "id")},
          {"totalReturn", member(rt, "totalReturn").isNumber()
                              ? json::Value(decimalArg(member(rt, "totalReturn").asDouble()))
                              : member(rt, "totalReturn")},
          {"isFiscalized", member(rt, "isFiscalized")},
          {"webkassaCheckNo", member(rt, "webkassaCheckNo")},
          {"createdAt", member(rt, "createdAt")}});
    for (auto& s : rowsAsMapsv(r.ctx, p.db(),
                               "SELECT id, receipt_no, status, is_fiscalized, fiscal_skipped, webkassa_check_no FROM "
                               "sales WHERE id IN (" +
                                   marks(saleIds.size()) + ")",
                               argsOf(saleIds))) {
      const std::string id = textOf(s, "id");
      // Every sale found gets a returns array, which is empty when the sale has none.
      s["returns"] = returns.count(id) ? json::Value(returns[id]) : json::Value(json::Array{});
      sales[id] = std::move(s);
    }
  }
  json::Array list;
  for (auto& o : ords) {
    json::Value out = o.row;
    if (json::Value* t = out.get("totalPrice"); t && t->isNumber()) *t = json::Value(decimalArg(t->asDouble()));
    const std::string saleId = textOf(o.row, "saleId");
    // sale is null when the order has no saleId or the sale row was not found.
    out["sale"] = !saleId.empty() && sales.count(saleId) ? sales[saleId] : json::Value();
    json::Array items;
    for (const auto& l : o.items) {
      json::Value it = l;
      const json::Value* pid = l.get("productId");
      const json::Value* prod = nullptr;
      if (pid && pid->isString())
        if (auto f = products.find(pid->asString()); f != products.end()) prod = &f->second;
      auto truthyOr = [](const json::Value& v) { return truthy(v) ? v : json::Value(); };
      json::Array codes;
      // codes merges the product's barcode, gtin, ntin, xtin and shortCode with the extra
      // barcodes. Only non-empty strings are kept, duplicates are dropped, and the first-seen
      // order is preserved.
      if (prod) {
        std::set<std::string> have;
        auto add = [&](const json::Value& c) {
          if (c.isString() && !c.asString().empty() && have.insert(c.asString()).second) codes.push_back(c);
        };
        for (const char* k : {"barcode", "gtin", "ntin", "xtin", "shortCode"}) add(member(*prod, k));
        for (const auto& b : extra[pid->asString()]) add(json::Value(b));
        const double price = num(member(*prod, "priceOut"));
        const auto ph = photos.find(pid->asString());
        it = withKey(std::move(it), "stock", member(*prod, "qty"));
        // A priceOut of 0 is shown as null, and falsy size or color values also become null.
        it = withKey(std::move(it), "localPrice", price != 0 ? json::Value(price) : json::Value());
        it = withKey(std::move(it), "photo",
                     ph != photos.end() && !ph->second.empty() ? json::Value(ph->second) : json::Value());
        it = withKey(std::move(it), "size", truthyOr(member(*prod, "size")));
        it = withKey(std::move(it), "color", truthyOr(member(*prod, "color")));
      } else {
        // Lines without a known product still carry the same five keys, all null, plus an empty
        // codes array.
        for (const char* k : {"stock", "localPrice", "photo", "size", "color"}) it = withKey(std::move(it), k, json::Value());
      }
      it = withKey(std::move(it), "codes", std::move(codes));
      items.push_back(std::move(it));
    }
    out["payload"] = withKey(o.payload, "items", std::move(items));
    list.push_back(std::move(out));
  }
  // A refresh answer wraps the list as {orders, checked}; otherwise the bare array is sent.
  if (checked) return ok(w, 200, json::Map{{"orders", std::move(list)}, {"checked", *checked}}, "OK");
  ok(w, 200, std::move(list), "OK");
}

// Counts orders needing packing ("pack") and orders waiting for a courier ("ship"). The first
// query takes open orders and those closed within 14 days. The second takes up to 200 older closed
// orders flagged returnAwaiting; the two sets are disjoint by updated_at. If the second query
// fails it is ignored, and only recent rows count.
json::Value varadAttentionCount(Products& p, const platform::Context& ctx, const std::string& branch) {
  const std::string cut = daysAgo(14);
  auto rows = p.db().query(ctx,
                           "SELECT id, local_status, varad_state, payload FROM channel_orders WHERE branch_id = ? AND "
                           "channel = 'varad'\n  AND (local_status IN ('received','reserved','accepted','assembled') OR "
                           "(local_status IN ('completed','canceled') AND updated_at >= ?))",
                           branch, cut);
  sqlitedb::Result older;
  try {
    older = p.db().query(ctx,
                         "SELECT id, local_status, varad_state, payload FROM channel_orders WHERE id IN (SELECT id FROM "
                         "(SELECT id FROM channel_orders WHERE branch_id = ? AND channel = 'varad'\n  AND local_status IN "
                         "('completed', 'canceled') AND JSON_EXTRACT(payload, '$.returnAwaiting') = true AND updated_at < "
                         "? LIMIT 200) t)",
                         branch, cut);
  } catch (const std::exception&) {
  }
  int64_t pack = 0, ship = 0;
  // Closed orders count toward pack only with returnAwaiting true. Open orders other than
  // assembled always count toward pack. An assembled order counts toward ship only when
  // varad_state is VARAD_DELIVERY and courierTransmissionDate is missing, 0 or not a number. An
  // assembled order under another state counts nowhere.
  for (const auto* rs : {&rows, &older})
    for (const auto& row : *rs) {
      const std::string st = row[1].isText() ? row[1].asText() : std::string();
      const json::Value payload =
          row[3].isNull() ? json::Value() : json::tryParse(row[3].asText()).value_or(json::Value());
      if (st == "completed" || st == "canceled") {
        const json::Value* ra = payload.isAnyObject() ? payload.get("returnAwaiting") : nullptr;
        if (ra && ra->isBool() && ra->asBool()) ++pack;
      } else if (st != "assembled") {
        ++pack;
      } else if (row[2].isText() && row[2].asText() == "VARAD_DELIVERY") {
        const json::Value* a = payload.isAnyObject() ? payload.get("attributes") : nullptr;
        const json::Value* d = a && a->isAnyObject() ? a->get("varadDelivery") : nullptr;
        const json::Value* t = d && d->isAnyObject() ? d->get("courierTransmissionDate") : nullptr;
        const double n = t ? jsNumOf(*t) : NAN;
        if (n == 0 || std::isnan(n)) ++ship;
      }
    }
  // count is the sum. For example, 3 to pack and 2 to ship give {count: 5, pack: 3, ship: 2}.
  return json::Map{{"count", pack + ship}, {"pack", pack}, {"ship", ship}};
}

// A counting failure is logged and answered with 200 and zeros, so the counter never errors.
void varadAttention(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value counts;
  try {
    counts = varadAttentionCount(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    platform::logf("[VARAD-ORDERS] счётчики заказов: {}", e.what());
    counts = json::Map{{"count", 0}, {"pack", 0}, {"ship", 0}};
  }
  ok(w, 200, std::move(counts), "OK");
}

// Summarises orders created in the last 30 days by local status. Statuses other than declined,
// canceled and returned add to total only.
void varadHealth(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::map<std::string, int64_t> by;
  int64_t total = 0;
  for (const auto& row : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT local_status, COUNT(*) n FROM channel_orders WHERE branch_id = ? AND channel "
                                    "= 'varad' AND created_at >= ? GROUP BY local_status",
                                    u.BranchID, daysAgo(30))) {
    const int64_t n = asInt(member(row, "n"));
    by[textOf(row, "localStatus")] += n;
    total += n;
  }
  // Percent rounded half up to one decimal, with 0 when there are no orders. For example, 7 of 300
  // gives floor(23.33 + 0.5) / 10 = 2.3.
  auto pct = [&](const char* k) {
    if (total == 0) return 0.0;
    return std::floor(static_cast<double>(by[k]) / static_cast<double>(total) * 1000 + 0.5) / 10;
  };
  // The level follows the declined share only: 3 or more is red, 2 or more is amber, anything else
  // ok. The 2.3 above is amber.
  const double declinedPct = pct("declined");
  ok(w, 200,
     json::Map{{"days", 30},
               {"total", total},
               {"declined", by["declined"]},
               {"canceled", by["canceled"]},
               {"returned", by["returned"]},
               {"declinedPct", declinedPct},
               {"canceledPct", pct("canceled")},
               {"returnedPct", pct("returned")},
               {"level", declinedPct >= 3 ? "red" : declinedPct >= 2 ? "amber" : "ok"}},
     "OK");
}


namespace {

// The matched product's id, name and qty, or null when mapSkus found nothing for the SKU.
json::Value productOf(const SkuMap& map, const std::string& sku) {
  auto it = map.products.find(sku);
  if (it == map.products.end()) return json::Value();
  return json::Map{{"id", it->second["id"]}, {"name", it->second["name"]}, {"qty", it->second["qty"]}};
}

}  // namespace

// Lists catalogue items by name. linked means the SKU is in a link row or an alias row. auto means
// mapSkus matched a product without either.
void varadCatalog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Array rows = rowsAsMaps(r.ctx, p.db(), "SELECT * FROM varad_catalog_items WHERE branch_id = ? ORDER BY name ASC, id ASC",
                                u.BranchID);
  std::vector<std::string> skus;
  for (const auto& row : rows) skus.push_back(textOf(row, "sku"));
  const SkuMap map = mapSkus(p, r.ctx, u.BranchID, skus);
  std::set<std::string> linked;
  if (!rows.empty()) {
    // The arguments follow the UNION: branch and SKUs for the links, then branch and SKUs again
    // for the aliases. An empty catalogue skips the query, because IN () needs at least one mark.
    std::vector<sqlitedb::Arg> args{sqlitedb::Arg(u.BranchID)};
    for (const auto& k : skus) args.emplace_back(k);
    args.emplace_back(u.BranchID);
    for (const auto& k : skus) args.emplace_back(k);
    for (const auto& row : p.db().queryv(r.ctx,
                                         "SELECT varad_sku FROM varad_product_links WHERE branch_id = ? AND varad_sku IN (" +
                                             marks(skus.size()) +
                                             ") UNION ALL SELECT sku FROM varad_sku_aliases WHERE branch_id = ? AND sku IN (" +
                                             marks(skus.size()) + ")",
                                         args))
      if (!row[0].isNull()) linked.insert(row[0].asText());
  }
  json::Array out;
  for (size_t i = 0; i < rows.size(); ++i) {
    json::Value e = rows[i];
    // A numeric price is reformatted through decimalArg.
    if (json::Value* pr = e.get("price"); pr && pr->isNumber()) *pr = json::Value(decimalArg(pr->asDouble()));
    const bool isLinked = linked.count(skus[i]) > 0;
    e["product"] = productOf(map, skus[i]);
    e["linked"] = isLinked;
    e["auto"] = map.products.count(skus[i]) > 0 && !isLinked;
    out.push_back(std::move(e));
  }
  ok(w, 200, std::move(out), "OK");
}

// Merges catalogue items (source "price") with SKUs seen in the latest 100 orders (source
// "order"). When the catalogue has a SKU twice, the later row's fields win but the first position
// is kept.
void varadMapping(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::map<std::string, json::Value> entries;
  std::vector<std::string> order;
  for (const auto& row : rowsAsMaps(r.ctx, p.db(), "SELECT * FROM varad_catalog_items WHERE branch_id = ? ORDER BY id ASC",
                                    u.BranchID)) {
    const std::string sku = textOf(row, "sku");
    if (!entries.count(sku)) order.push_back(sku);
    entries[sku] = json::Map{{"sku", sku},
                             {"name", member(row, "name")},
                             {"brand", member(row, "brand")},
                             {"price", member(row, "price")},
                             {"active", member(row, "active")},
                             {"stock", member(row, "stockCount")},
                             {"source", "price"}};
  }
  for (const auto& row : p.db().query(r.ctx,
                                      "SELECT payload FROM channel_orders WHERE branch_id = ? AND channel = 'varad' ORDER BY "
                                      "created_at DESC, id ASC LIMIT 100",
                                      u.BranchID)) {
    const json::Value payload = row[0].isNull() ? json::Value() : json::tryParse(row[0].asText()).value_or(json::Value());
    // Payloads that are not objects are skipped, but an items value that is not an array, or a
    // truthy SKU that is not a string, sends the request to legacy.
    if (!payload.isAnyObject()) continue;
    auto items = payloadItems(payload);
    if (!items) return toLegacy(p, w, r, std::string());
    for (const auto& it : *items) {
      const json::Value* sku = it.isAnyObject() ? it.get("sku") : nullptr;
      if (!sku || !truthy(*sku)) continue;
      if (!sku->isString()) return toLegacy(p, w, r, std::string());
      json::Value name = jsOr({it.get("varadName"), it.get("name")});
      auto e = entries.find(sku->asString());
      // A SKU already known only gains a name when its own name is falsy; its other fields stay.
      if (e != entries.end()) {
        if (!truthy(e->second["name"])) e->second["name"] = name;
        continue;
      }
      // The order line's basePrice becomes the price only when non-zero and numeric; otherwise the
      // price is null.
      const double price = numProp(it, "basePrice");
      order.push_back(sku->asString());
      entries[sku->asString()] = json::Map{{"sku", *sku},
                                           {"name", name},
                                           {"price", price != 0 && !std::isnan(price) ? json::Value(price) : json::Value()},
                                           {"brand", nullptr},
                                           {"active", nullptr},
                                           {"stock", nullptr},
                                           {"source", "order"}};
    }
  }
  const SkuMap map = mapSkus(p, r.ctx, u.BranchID, order);
  json::Array out;
  // Output follows jsKeyOrder over the first-seen SKU order, each entry with its matched product
  // or null.
  for (const auto& sku : jsKeyOrder(order)) {
    json::Value e = entries[sku];
    e["product"] = productOf(map, sku);
    out.push_back(std::move(e));
  }
  ok(w, 200, std::move(out), "OK");
}

}  // namespace catalog
