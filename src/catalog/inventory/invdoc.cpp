// The computed inventory document (see invdoc.h) and the one statement of
// units sold and received since a line's count began.
#include "catalog/inventory/invdoc.h"

#include <cmath>
#include <set>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/settings.h"
#include "catalog/inventory/inventory.h"

namespace catalog {

// Builds one grouped (product id, sum) statement together with its bound arguments. Each argument
// is appended in the same order as its ? appears in the text. The sales-driven shape is used only
// for units sold in a given branch with no product list. Every other request joins from the
// count's lines, with the branch and upper-bound filters placed in the JOIN's ON clause, before
// the WHERE is added.
SinceQuery sinceQuery(Since kind, std::string_view invId, std::string_view branch, const json::Value& upper,
                      const std::vector<std::string>* products) {
  SinceQuery q;
  if (kind == Since::Sold && !branch.empty() && !products) {
    // The branch's sales since the earliest count start drive the read (few
    // while a count is under way), each sale line finding its count line by
    // (inventory, product); the per-line start still decides every pair.
    q.sql =
        "SELECT ii.product_id, COALESCE(SUM(si.qty), 0) FROM sales s CROSS JOIN sale_items si ON si.sale_id = s.id "
        "CROSS JOIN inventory_items ii ON ii.inventory_id = ? AND ii.product_id = si.product_id AND ii.counted = 1 AND "
        "ii.count_started_at IS NOT NULL AND s.completed_at >= ii.count_started_at WHERE s.branch_id = ? AND "
        "s.status IN ('completed', 'returned', 'partial_returned') AND s.completed_at >= (SELECT "
        "MIN(count_started_at) FROM inventory_items WHERE inventory_id = ? AND counted = 1)";
    // These three arguments fill the three placeholders in text order: the count in the line join,
    // the branch in the WHERE clause, and the count again in the MIN(count_started_at) subquery.
    q.args.emplace_back(invId);
    q.args.emplace_back(branch);
    q.args.emplace_back(invId);
    // The upper bound goes last, after the three fixed placeholders. A null upper value adds no
    // bound, so sales up to now are summed.
    if (!upper.isNull()) q.sql += " AND s.completed_at <= ?", q.args.emplace_back(upper.asString());
    q.sql += " GROUP BY 1";
    return q;
  }
  if (kind == Since::Sold) {
    q.sql =
        "SELECT ii.product_id, COALESCE(SUM(si.qty), 0) FROM inventory_items ii JOIN sale_items si ON "
        "si.product_id = ii.product_id JOIN sales s ON s.id = si.sale_id AND s.status IN ('completed', "
        "'returned', 'partial_returned') AND s.completed_at >= ii.count_started_at";
    // The branch filter is appended to the sales join's ON clause, before the WHERE is added
    // further down. This keeps the branch and upper-bound arguments ahead of the count id in the
    // argument list.
    if (!branch.empty()) q.sql += " AND s.branch_id = ?", q.args.emplace_back(branch);
    if (!upper.isNull()) q.sql += " AND s.completed_at <= ?", q.args.emplace_back(upper.asString());
  } else {
    // Received units come from batches with a received_at at or after the line's count start. They
    // are filtered on the batch's own branch.
    q.sql =
        "SELECT ii.product_id, COALESCE(SUM(b.qty_received), 0) FROM inventory_items ii JOIN product_batches b "
        "ON b.product_id = ii.product_id AND b.received_at >= ii.count_started_at";
    if (!branch.empty()) q.sql += " AND b.branch_id = ?", q.args.emplace_back(branch);
    if (!upper.isNull()) q.sql += " AND b.received_at <= ?", q.args.emplace_back(upper.asString());
  }
  // The WHERE clause is added only after every ON filter, so the arguments run: branch, upper,
  // count id, then products.
  q.sql += " WHERE ii.inventory_id = ? AND ii.counted = 1 AND ii.count_started_at IS NOT NULL";
  q.args.emplace_back(invId);
  if (products) {
    q.sql += " AND ii.product_id IN (" + marks(products->size()) + ")";
    for (const auto& id : *products) q.args.emplace_back(id);
  }
  // Grouping by the first column gives one sum per product.
  q.sql += " GROUP BY 1";
  return q;
}

// Reads the second column of each row as a number. Text is converted through num, and any other
// kind of value counts as 0. The first column's text becomes the key, and grouping by product
// keeps the keys unique.
std::map<std::string, double> sumMap(Products& p, const platform::Context& ctx, std::string_view sql,
                                     const sqlitedb::Args& args) {
  std::map<std::string, double> out;
  auto res = p.db().queryv(ctx, sql, args);
  for (const auto& row : res) {
    const auto& v = row[1];
    double n = 0;
    if (v.isNumber()) n = v.asDouble();
    else if (v.isText()) n = num(json::Value(v.asText()));
    out[row[0].asText()] = n;
  }
  return out;
}

namespace {

// A value that truthy rejects is reported as null. Any other value is kept unchanged.
json::Value truthyOrNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// The fresh-days setting: a positive number, else 30.
double freshDays(Products& p, const platform::Context& ctx, std::string_view branch) {
  // A branch with no stored setting uses 30 days.
  auto raw = settingValue(p, ctx, branch, "inventory.fresh_days");
  if (!raw) return 30;
  double n = 0;
  // A stored value that jsNumberJSON cannot read throws ErrUnsupported, which falls back to 30
  // through the check below. Any other exception propagates to the caller.
  try {
    n = jsNumberJSON(*raw);
  } catch (const ErrUnsupported&) {
    n = 0;
  }
  // Zero, negative and NaN values all fail n > 0, so they give 30. For example, a stored -5 gives
  // 30 and a stored 14 gives 14.
  return n > 0 ? n : 30;
}

// The LEFT JOINs keep lines whose product row is missing; those lines get null p_ columns. k_has
// tells whether a marketplace link row exists, whatever its enabled flag. Callers append their own
// conditions and ORDER BY to this text.
const char* const kItems =
    "SELECT ii.*, p.name p_name, p.barcode p_barcode, p.gtin p_gtin, p.size p_size, p.color p_color, "
    "p.price_in p_price_in, p.price_out p_price_out, p.model_id p_model_id, p.ntin p_ntin, k.enabled k_enabled, "
    "(k.product_id IS NOT NULL) k_has FROM inventory_items ii LEFT JOIN products p ON p.id = ii.product_id "
    "LEFT JOIN varad_product_links k ON k.product_id = ii.product_id WHERE ii.inventory_id = ?";

// Earlier confirmed counts of the branch's products (one product when given).
struct Earlier {
  // The number of counted lines this product has across the branch's confirmed counts.
  std::int64_t times = 0;
  // The latest count start among those lines. A line with no start time uses its count's
  // confirmation time instead.
  json::Value lastAt;
};
std::map<std::string, Earlier> earlierCounts(Products& p, const platform::Context& ctx, const std::string& branch,
                                             std::string_view product = {}) {
  std::string sql =
      "SELECT ii.product_id, COUNT(*) times, MAX(COALESCE(ii.count_started_at, i.confirmed_at)) last_at FROM "
      "inventory_items ii JOIN inventories i ON i.id = ii.inventory_id WHERE i.branch_id = ? AND i.status = "
      "'confirmed' AND ii.counted = 1";
  sqlitedb::Args args{branch};
  if (!product.empty()) sql += " AND ii.product_id = ?", args.emplace_back(product);
  std::map<std::string, Earlier> out;
  // The aliases product_id and last_at are read back as productId and lastAt, the camelCase keys
  // of the row maps.
  for (const auto& r : rowsAsMapsv(ctx, p.db(), sql + " GROUP BY ii.product_id", args))
    out[textOf(r, "productId")] = Earlier{asInt(member(r, "times")), member(r, "lastAt")};
  return out;
}

// The ten numbers of a document's summary.
struct Summary {
  std::int64_t totalPositions = 0, counted = 0, notCounted = 0, notCountedWithStock = 0, scanned = 0, matched = 0;
  double surplusQty = 0, surplusValue = 0, shortageQty = 0, shortageValue = 0;
  // A counted line adds to exactly one of matched, surplus or shortage, according to the sign of
  // diff. Money is valued at the purchase price: diff -3 at priceIn 100 adds 3 to shortageQty and
  // 300 to shortageValue. Scans are tallied only for counted lines. An uncounted line adds to
  // notCountedWithStock only when its system quantity is above zero.
  void add(bool isCounted, bool isScanned, double diff, double priceIn, double qtySystem) {
    ++totalPositions;
    if (isCounted) {
      ++counted;
      if (isScanned) ++scanned;
      if (diff == 0) ++matched;
      else if (diff > 0) surplusQty += diff, surplusValue += diff * priceIn;
      else shortageQty += -diff, shortageValue += -diff * priceIn;
    } else {
      ++notCounted;
      if (qtySystem > 0) ++notCountedWithStock;
    }
  }
  json::Value value() const {
    return json::Map{{"totalPositions", totalPositions}, {"counted", counted},
                     {"notCounted", notCounted},         {"notCountedWithStock", notCountedWithStock},
                     {"scanned", scanned},               {"matched", matched},
                     {"surplusQty", surplusQty},         {"surplusValue", surplusValue},
                     {"shortageQty", shortageQty},       {"shortageValue", shortageValue}};
  }
};

// The counted figure plus sales since the count began, minus receipts since then, gives the
// on-hand quantity as of the count start. That figure is compared with the system snapshot. For
// example, fact 8, sold 2, received 5 and system 4 give 8+2−5−4 = 1 surplus. An uncounted line
// always gives 0.
double lineDiff(bool isCounted, double fact, double sold, double received, double system) {
  return isCounted ? fact + sold - received - system : 0;
}

// The units since the count began of an open count (the stored ones of a
// confirmed count are read from each row).
struct Since2 {
  std::map<std::string, double> sold, received;
  // A product absent from the map counts as 0 units.
  double of(const std::map<std::string, double>& m, const std::string& k) const {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
};
// The count's confirmedAt is passed as the upper time bound; when it is null, sums run up to now.
// No product list is passed, so with a branch the sold sums take the sales-driven shape of
// sinceQuery.
Since2 sinceSums(Products& p, const platform::Context& ctx, const json::Value& inv) {
  Since2 out;
  const std::string id = textOf(inv, "id"), branch = textOf(inv, "branchId");
  const json::Value upper = member(inv, "confirmedAt");
  auto s = sinceQuery(Since::Sold, id, branch, upper, nullptr);
  out.sold = sumMap(p, ctx, s.sql, s.args);
  auto r = sinceQuery(Since::Received, id, branch, upper, nullptr);
  out.received = sumMap(p, ctx, r.sql, r.args);
  return out;
}

// One item line of the document.
json::Map itemLine(const json::Value& it, bool isCounted, double sold, double received, double diff) {
  // The varad flag is true only when kEnabled is a JSON boolean true. The pNtin, pModelId and
  // pGtin values pass through truthyOrNull.
  return json::Map{{"id", member(it, "id")},
                   {"productId", member(it, "productId")},
                   {"name", member(it, "pName")},
                   {"barcode", member(it, "pBarcode")},
                   {"size", member(it, "pSize")},
                   {"color", member(it, "pColor")},
                   {"priceIn", num(member(it, "pPriceIn"))},
                   {"priceOut", num(member(it, "pPriceOut"))},
                   {"ntin", truthyOrNull(member(it, "pNtin"))},
                   {"modelId", truthyOrNull(member(it, "pModelId"))},
                   {"gtin", truthyOrNull(member(it, "pGtin"))},
                   {"varad", member(it, "kEnabled").isBool() && member(it, "kEnabled").asBool()},
                   {"qtySystem", member(it, "qtySystem")},
                   {"qtyFact", member(it, "qtyFact")},
                   {"counted", isCounted},
                   {"scanned", member(it, "scanned")},
                   {"sold", sold},
                   {"received", received},
                   {"diff", diff},
                   {"countStartedAt", member(it, "countStartedAt")}};
}

// A product with no earlier confirmed count gets a null lastCountedAt and a countTimes of 0.
void history(json::Map& line, const std::map<std::string, Earlier>& earlier, const std::string& product) {
  auto e = earlier.find(product);
  line.set("lastCountedAt", e == earlier.end() ? json::Value() : e->second.lastAt);
  line.set("countTimes", e == earlier.end() ? std::int64_t{0} : e->second.times);
}

// Only a JSON boolean true passes this check; every other value, numbers included, counts as
// false.
bool isTrue(const json::Value& v) { return v.isBool() && v.asBool(); }

}  // namespace

// cond is pasted into the SQL text, and only args are bound as parameters. When the user row is
// missing, "user" is null. "cycle" stays null when cycleId is null or no cycle row matches.
std::optional<json::Value> invLoad(Products& p, const platform::Context& ctx, std::string_view cond,
                                   const sqlitedb::Args& args) {
  auto row = onev(ctx, p.db(), "SELECT * FROM inventories WHERE " + std::string(cond) + " LIMIT 1", args);
  if (!row) return std::nullopt;
  json::Value inv = std::move(*row);
  auto user = one(ctx, p.db(), "SELECT name FROM users WHERE id = ?", textOf(inv, "userId"));
  inv["user"] = user ? json::Value(json::Map{{"name", member(*user, "name")}}) : json::Value();
  json::Value cycle;
  if (!member(inv, "cycleId").isNull()) {
    auto c = one(ctx, p.db(), "SELECT id, name, created_at FROM inventory_cycles WHERE id = ?", member(inv, "cycleId").asString());
    if (c) cycle = std::move(*c);
  }
  inv["cycle"] = std::move(cycle);
  inv["items"] = rowsAsMaps(ctx, p.db(), std::string(kItems) + " ORDER BY ii.id", textOf(inv, "id"));
  return inv;
}

// A count is open unless its status is exactly "confirmed". For an open count, sold and received
// figures are recomputed live, and earlier counts and freshDays are read. A confirmed count uses
// the qtySold and qtyReceived stored on each line, so its history values are null or 0 and its
// freshDays is null.
json::Value buildInventory(Products& p, const platform::Context& ctx, const json::Value& inv, bool withDevices) {
  const std::string id = textOf(inv, "id");
  const std::string branch = textOf(inv, "branchId");
  const bool open = textOf(inv, "status") != "confirmed";
  Since2 since;
  if (open) since = sinceSums(p, ctx, inv);
  std::map<std::string, json::Array> devices;
  if (withDevices) devices = byDevice(p, ctx, id);
  std::map<std::string, Earlier> earlier;
  json::Value fresh;
  if (open) {
    earlier = earlierCounts(p, ctx, branch);
    fresh = freshDays(p, ctx, branch);
  }
  // The same extras are added to both the count's lines and the catalogue lines appended below. A
  // product no device counted gets an empty byDevice array.
  auto extras = [&](json::Map& line, const std::string& product) {
    history(line, earlier, product);
    if (withDevices) {
      auto d = devices.find(product);
      line.set("byDevice", d == devices.end() ? json::Array{} : d->second);
    }
  };

  Summary sum;
  json::Array lines;
  // Expects "items" to be the array that invLoad stores.
  const json::Array& items = inv["items"].asArray();
  lines.reserve(items.size());
  for (const auto& it : items) {
    const std::string product = textOf(it, "productId");
    const bool isCounted = isTrue(member(it, "counted"));
    const double s = open ? since.of(since.sold, product) : num(member(it, "qtySold"));
    const double rcv = open ? since.of(since.received, product) : num(member(it, "qtyReceived"));
    const double diff = lineDiff(isCounted, num(member(it, "qtyFact")), s, rcv, num(member(it, "qtySystem")));
    json::Map line = itemLine(it, isCounted, s, rcv, diff);
    extras(line, product);
    lines.push_back(std::move(line));
    // Only the count's own lines feed the summary. The catalogue lines added below leave it
    // unchanged.
    sum.add(isCounted, isTrue(member(it, "scanned")), diff, num(member(it, "pPriceIn")), num(member(it, "qtySystem")));
  }

  const json::Value& type = inv["type"];
  // The rest of the catalogue is added only to an open count whose type is not the string "full".
  // A missing or non-string type also counts as not full.
  if (open && !(type.isString() && type.asString() == "full")) {
    std::string sql =
        "SELECT p.id, p.name, p.barcode, p.gtin, p.size, p.color, p.price_in, p.price_out, p.model_id, p.ntin, "
        "p.qty, k.enabled k_enabled FROM products p LEFT JOIN varad_product_links k ON k.product_id = p.id WHERE "
        "p.branch_id = ? AND p.is_active = 1 AND p.is_kit = 0";
    sqlitedb::Args args{branch};
    // Products already on a line are excluded. With no lines at all, the NOT IN filter is left
    // off.
    if (!items.empty()) {
      sql += " AND p.id NOT IN (" + marks(items.size()) + ")";
      for (const auto& it : items) args.emplace_back(textOf(it, "productId"));
    }
    // Rows are ordered by name, with ties broken by id, and at most 3000 catalogue rows are
    // returned.
    sql += " ORDER BY p.name ASC, p.id ASC LIMIT 3000";
    for (const auto& c : rowsAsMapsv(ctx, p.db(), sql, args)) {
      const std::string product = textOf(c, "id");
      // A catalogue line has a null id, zero quantities and counted false. Its qtySystem is the
      // product's current stock, not a snapshot, and fromCatalog marks its origin.
      json::Map line{{"id", json::Value()},
                     {"productId", member(c, "id")},
                     {"name", member(c, "name")},
                     {"barcode", member(c, "barcode")},
                     {"size", member(c, "size")},
                     {"color", member(c, "color")},
                     {"priceIn", num(member(c, "priceIn"))},
                     {"priceOut", num(member(c, "priceOut"))},
                     {"ntin", truthyOrNull(member(c, "ntin"))},
                     {"modelId", truthyOrNull(member(c, "modelId"))},
                     {"gtin", truthyOrNull(member(c, "gtin"))},
                     {"varad", isTrue(member(c, "kEnabled"))},
                     {"qtySystem", member(c, "qty")},
                     {"qtyFact", 0},
                     {"counted", false},
                     {"scanned", false},
                     {"sold", 0},
                     {"received", 0},
                     {"diff", 0},
                     {"countStartedAt", json::Value()},
                     {"fromCatalog", true}};
      extras(line, product);
      lines.push_back(std::move(line));
    }
  }

  // The document keeps every key of the loaded row. Only "items" is replaced, and "summary" and
  // "freshDays" are added.
  json::Value doc = inv;
  doc["items"] = std::move(lines);
  doc["summary"] = sum.value();
  doc["freshDays"] = std::move(fresh);
  return doc;
}

// Computes the same summary as buildInventory over the count's lines, but reads only eight columns
// per row. It then builds the single line of the product. The answer has no byDevice split.
json::Value countView(Products& p, const platform::Context& ctx, const json::Value& inv, std::string_view productId) {
  const std::string id = textOf(inv, "id");
  const bool open = textOf(inv, "status") != "confirmed";
  Since2 since;
  if (open) since = sinceSums(p, ctx, inv);
  // The summary over every line, from the few columns it needs.
  Summary sum;
  for (const auto& r : p.db().query(ctx,
                                    "SELECT ii.product_id, ii.counted, ii.scanned, ii.qty_fact, ii.qty_system, "
                                    "ii.qty_sold, ii.qty_received, p.price_in FROM inventory_items ii LEFT JOIN "
                                    "products p ON p.id = ii.product_id WHERE ii.inventory_id = ?",
                                    id)) {
    // Column order: 0 product, 1 counted, 2 scanned, 3 qty_fact, 4 qty_system, 5 qty_sold, 6
    // qty_received, 7 price_in.
    const std::string product = r[0].asText();
    const bool isCounted = r[1].asInt() != 0;
    const double s = open ? since.of(since.sold, product) : r[5].asDouble();
    const double rcv = open ? since.of(since.received, product) : r[6].asDouble();
    const double diff = lineDiff(isCounted, r[3].asDouble(), s, rcv, r[4].asDouble());
    sum.add(isCounted, r[2].asInt() != 0, diff, r[7].asDouble(), r[4].asDouble());
  }
  json::Value item;
  // Takes the product's first line in id order; when the product has no line in this count, item
  // stays null.
  if (auto it = one(ctx, p.db(), std::string(kItems) + " AND ii.product_id = ? ORDER BY ii.id LIMIT 1", id, productId)) {
    const bool isCounted = isTrue(member(*it, "counted"));
    const double s = open ? since.of(since.sold, std::string(productId)) : num(member(*it, "qtySold"));
    const double rcv = open ? since.of(since.received, std::string(productId)) : num(member(*it, "qtyReceived"));
    json::Map line = itemLine(*it, isCounted, s, rcv,
                              lineDiff(isCounted, num(member(*it, "qtyFact")), s, rcv, num(member(*it, "qtySystem"))));
    // Earlier counts are read only for an open count and only for this one product. A confirmed
    // count gets an empty map, which gives the same null and 0 that buildInventory shows.
    history(line, open ? earlierCounts(p, ctx, textOf(inv, "branchId"), productId) : std::map<std::string, Earlier>{},
            std::string(productId));
    item = std::move(line);
  }
  return json::Map{{"item", std::move(item)}, {"summary", sum.value()}};
}

}  // namespace catalog
