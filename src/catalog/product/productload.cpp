#include "catalog/product/productload.h"

#include <cmath>
#include <set>
#include <utility>

#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"

namespace catalog {

namespace {

// Appends v to list unless it is already there (first-seen order).
void addOnce(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& v) {
  if (seen.insert(v).second) list.push_back(v);
}

const json::Value* firstOf(const Grouped& g, const std::string& key) {
  auto it = g.find(key);
  if (it == g.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

json::Array rowsOf(const Grouped& g, const std::string& key) {
  auto it = g.find(key);
  return it == g.end() ? json::Array{} : it->second;
}

void priceText(json::Value& row, std::string_view key) {
  json::Value* v = row.get(key);
  if (v && v->isDouble()) *v = plainPrice(v->asDouble());
}

}  // namespace

std::string plainPrice(double x) { return json::plainNumber(x); }

json::Array loadProducts(Products& p, const platform::Context& ctx, bool card, std::string_view where,
                         std::span<const sqlitedb::Arg> args) {
  std::string sql = "SELECT * FROM products WHERE ";
  sql += where;
  json::Array list = rowsAsMapsv(ctx, p.db(), sql, args);
  fillProducts(p, ctx, list, card);
  return list;
}

void fillProducts(Products& p, const platform::Context& ctx, json::Array& list, bool card) {
  if (list.empty()) return;

  // 1: the ids to read by.
  std::vector<std::string> ids, categoryIds, supplierIds;
  std::set<std::string> seenIds, seenCategories, seenSuppliers;
  for (const auto& prod : list) {
    addOnce(ids, seenIds, str(prod["id"]));
    if (const auto* c = prod["categoryId"].ifString()) addOnce(categoryIds, seenCategories, *c);
    if (const auto* s = prod["supplierId"].ifString()) addOnce(supplierIds, seenSuppliers, *s);
  }

  // 2: related rows.
  const auto& db = p.db();
  Grouped categories = groupIn(ctx, db, "SELECT * FROM categories WHERE id IN ", categoryIds, "", "id");
  Grouped barcodes = groupIn(ctx, db, "SELECT * FROM product_barcodes WHERE product_id IN ", ids,
                             " ORDER BY product_id, barcode", "productId");
  Grouped suppliers =
      groupIn(ctx, db, "SELECT id, name, kind, country FROM distributors WHERE id IN ", supplierIds, "", "id");
  Grouped kitItems = groupIn(ctx, db, "SELECT * FROM product_kit_items WHERE kit_id IN ", ids,
                             " ORDER BY kit_id, product_id", "kitId");

  // 3: the kit components, prices as decimal texts.
  std::vector<std::string> componentIds;
  std::set<std::string> seenComponents;
  for (const auto& [kit, items] : kitItems)
    for (const auto& item : items) addOnce(componentIds, seenComponents, str(item["productId"]));
  Grouped components = groupIn(ctx, db,
                               "SELECT id, name, barcode, size, color, qty, price_out, price_wholesale, "
                               "discount_percent, is_active, marking_required, is_kit FROM products WHERE id IN ",
                               componentIds, "", "id");
  for (auto& [id, rows] : components) {
    for (auto& c : rows) {
      priceText(c, "priceOut");
      priceText(c, "priceWholesale");
      priceText(c, "discountPercent");
    }
  }

  // 4: the card's photos.
  Grouped photos;
  if (card)
    photos = groupIn(ctx, db, "SELECT * FROM product_photos WHERE product_id IN ", ids,
                     " ORDER BY product_id, sort ASC, id ASC", "productId");

  // 5: every product in list order.
  for (auto& prod : list) {
    const json::Value& row = prod;  // reads must not add members
    const std::string id = str(row["id"]);
    const json::Value* category = nullptr;
    if (const auto* c = row["categoryId"].ifString()) category = firstOf(categories, *c);
    prod["category"] = category ? *category : json::Value();

    json::Array rows = rowsOf(barcodes, id);
    json::Array texts, full;
    texts.reserve(rows.size());
    full.reserve(rows.size());
    for (const auto& b : rows) {
      texts.push_back(b["barcode"]);
      full.emplace_back(json::Map{{"id", b["id"]}, {"barcode", b["barcode"]}, {"type", b["type"]},
                                  {"isPrimary", b["isPrimary"]}});
    }
    prod["barcodes"] = std::move(rows);
    prod["barcodesList"] = std::move(texts);
    prod["barcodesFull"] = std::move(full);

    const json::Value* supplier = nullptr;
    if (const auto* s = row["supplierId"].ifString()) supplier = firstOf(suppliers, *s);
    prod["supplier"] = supplier ? *supplier : json::Value();

    json::Array items = rowsOf(kitItems, id);
    for (auto& item : items)
      if (const json::Value* c = firstOf(components, str(std::as_const(item)["productId"]))) item["component"] = *c;
    fillKit(prod, std::move(items));

    if (card) prod["photos"] = rowsOf(photos, id);
  }
}

void fillKit(json::Value& product, json::Array items) {
  const json::Value& row = product;  // reads must not add members
  if (!row["isKit"].asBool()) {
    product["kitItems"] = std::move(items);
    return;
  }
  double stock = -1, sum = 0;
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const double q = num(item["qty"]);
    const json::Value& c = item["component"];  // null when the component is missing
    double available = num(c["qty"]) / (q >= 1 ? q : 1);
    if (available < 0) available = 0;
    const double whole = std::trunc(available);
    if (stock < 0 || stock > whole) stock = whole;
    const double price = num(c["priceOut"]);
    out.emplace_back(json::Map{{"productId", item["productId"]},
                               {"qty", item["qty"]},
                               {"name", c["name"]},
                               {"barcode", c["barcode"]},
                               {"size", c["size"]},
                               {"color", c["color"]},
                               {"stock", c["qty"]},
                               {"priceOut", price},
                               {"isActive", c["isActive"]}});
    sum += q * price;
  }
  product["qty"] = static_cast<std::int64_t>(std::max(stock, 0.0));
  const json::Value& mode = row["kitPriceMode"];
  if (!(mode.isString() && mode.asString() == "fixed") && !items.empty()) product["priceOut"] = sum;
  product["kitItems"] = std::move(out);
}

}  // namespace catalog
