/*
 * Builds the product records sent to the cloud catalog. loadCatalogRel loads a batch's related
 * rows with one IN query per kind (barcodes, photos, wholesale marks, categories plus one level of
 * parents, suppliers, models) and counts the queries in rel.queries. catalogPayload then builds
 * each record from the product row and those maps; besides them it consults only the catalog tree.
 * Wholesale data is loaded and added only for branches whose "wholesale.catalog" setting has "on"
 * equal to true.
 */
#include "catalog/cloudsync/catalogpayload.h"

#include "catalog/cloudsync/sizecolor.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/producttree.h"

namespace catalog {

namespace {

// A missing key yields a reference to a static null, which stays valid for the whole program, so
// callers can compare or copy it without a check.
const json::Value& field(const json::Object& o, std::string_view k) {
  static const json::Value none;
  const json::Value* v = o.get(k);
  return v ? *v : none;
}

// A value that is neither a map nor an object yields null for every key.
const json::Value& field(const json::Value& o, std::string_view k) {
  static const json::Value none;
  if (o.isMap()) {
    const json::Value* v = o.asMap().get(k);
    return v ? *v : none;
  }
  if (o.isObject()) return field(o.asObject(), k);
  return none;
}

// Non-string values, numbers included, give "", which callers treat as absent.
std::string textField(const json::Object& o, std::string_view k) {
  const json::Value& v = field(o, k);
  return v.isString() ? v.asString() : std::string();
}

// Falsy values such as "" or 0 become null.
json::Value orNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// "(?,?,?)" and the ids as arguments.
std::string marks(std::size_t n) {
  // marks(3) gives "(?,?,?)". Every caller checks that its id list is non-empty first, so marks(0)
  // is never used.
  std::string s = "(";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s + ")";
}

json::Array queryIn(const platform::Context& ctx, const Products& p, const std::string& head,
                    const std::vector<std::string>& ids, const std::string& tail, int& queries) {
  // The ids become the arguments in order, matching the placeholders one for one.
  std::vector<sqlitedb::Arg> args(ids.begin(), ids.end());
  ++queries;
  return rowsAsMapsv(ctx, p.db(), head + marks(ids.size()) + tail, args);
}

}  // namespace

// Rows with a NULL value, JSON that does not parse, or "on" other than true are skipped. A
// database error returns an empty set, which turns wholesale off for the whole batch.
std::set<std::string> wsOnBranches(const platform::Context& ctx, const Products& p) {
  std::set<std::string> out;
  try {
    for (const auto& r : p.db().query(ctx, "SELECT branch_id, value FROM settings WHERE `key` = 'wholesale.catalog'")) {
      if (r[1].isNull()) continue;
      auto v = json::tryParse(r[1].asText());
      if (v && v->isMap() && (*v)["on"] == json::Value(true)) out.insert(r[0].asText());
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// "on" is set only for a boolean inCatalog, and "vis" only for a non-empty string. "groups" is set
// only when vis is "groups" and groupIds, given as an array or as JSON text, is a non-empty array.
// "price" is set only for a positive number. Example: inCatalog true, vis "groups", groupIds
// "[\"a\"]", price 0 give {on: true, vis: "groups", groups: ["a"]}.
json::Object wsPayload(const json::Value& mark, const json::Value& priceWholesale) {
  json::Object out;
  if (mark.isAnyObject()) {
    const json::Value& on = field(mark, "inCatalog");
    if (on.isBool()) out.append("on", on);
    const json::Value& vis = field(mark, "vis");
    if (vis.isString() && !vis.asString().empty()) {
      out.append("vis", vis);
      if (vis.asString() == "groups") {
        const json::Value& g = field(mark, "groupIds");
        json::Value ids = g.isString() ? json::tryParse(g.asString()).value_or(json::Value()) : g;
        if (ids.isArray() && !ids.asArray().empty()) out.append("groups", ids);
      }
    }
  }
  if (priceWholesale.isNumber() && priceWholesale.asDouble() > 0) out.append("price", priceWholesale);
  return out;
}

CatalogRel loadCatalogRel(const platform::Context& ctx, const Products& p, const std::vector<json::Object>& batch) {
  CatalogRel rel;
  rel.wsOn = wsOnBranches(ctx, p);
  std::vector<std::string> productIds, catIds, supplierIds, modelIds;
  for (const auto& row : batch) {
    // Every row adds its id even when it is empty, while empty related ids are skipped. Duplicates
    // are not removed, so an IN list may repeat an id.
    productIds.push_back(textField(row, "id"));
    const std::pair<const char*, std::vector<std::string>*> lists[] = {
        {"categoryId", &catIds}, {"supplierId", &supplierIds}, {"modelId", &modelIds}};
    for (const auto& [key, list] : lists)
      if (auto t = textField(row, key); !t.empty()) list->push_back(t);
  }
  if (!productIds.empty()) {
    for (auto& r : queryIn(ctx, p, "SELECT product_id, barcode, type, is_primary FROM product_barcodes WHERE product_id IN ",
                           productIds, " ORDER BY id", rel.queries))
      rel.barcodes[r["productId"].asString()].push_back(r);
    for (auto& r : queryIn(ctx, p, "SELECT product_id, url FROM product_photos WHERE product_id IN ", productIds,
                           " ORDER BY sort ASC, id ASC", rel.queries))
      rel.photos[r["productId"].asString()].push_back(r["url"]);
    // Wholesale marks are not queried at all when no branch has the catalog on.
    if (!rel.wsOn.empty())
      for (auto& r : queryIn(ctx, p,
                             "SELECT ref_id, in_catalog, vis, group_ids FROM wholesale_marks WHERE kind = 'product' "
                             "AND ref_id IN ",
                             productIds, "", rel.queries))
        rel.ws[r["refId"].asString()] = r;
  }
  if (!catIds.empty()) {
    std::vector<std::string> parents;
    // Parents are fetched one level up. The second query may overwrite entries already loaded, and
    // grandparents are never loaded.
    for (auto& r : queryIn(ctx, p, "SELECT id, name, parent_id FROM categories WHERE id IN ", catIds, "", rel.queries)) {
      const json::Value& pid = r["parentId"];
      if (pid.isString() && !pid.asString().empty()) parents.push_back(pid.asString());
      rel.cats[r["id"].asString()] = r;
    }
    if (!parents.empty())
      for (auto& r : queryIn(ctx, p, "SELECT id, name, parent_id FROM categories WHERE id IN ", parents, "", rel.queries))
        rel.cats[r["id"].asString()] = r;
  }
  if (!supplierIds.empty())
    for (auto& r : queryIn(ctx, p, "SELECT id, name, bin, kind FROM distributors WHERE id IN ", supplierIds, "",
                           rel.queries))
      rel.suppliers[r["id"].asString()] = r;
  if (!modelIds.empty())
    for (auto& r : queryIn(ctx, p, "SELECT id, name, short_code, photo_url FROM product_models WHERE id IN ", modelIds,
                           "", rel.queries))
      rel.models[r["id"].asString()] = r;
  return rel;
}

json::Object catalogPayload(Products& p, const json::Object& product, const CatalogRel& rel) {
  const std::string id = textField(product, "id"), catalogKey = textField(product, "catalogKey"),
                    modelId = textField(product, "modelId"), supplierId = textField(product, "supplierId"),
                    categoryId = textField(product, "categoryId"), branchId = textField(product, "branchId");
  json::Value label, path;
  if (!catalogKey.empty()) {
    try {
      // The label is set only for a non-empty path. The path takes the first three elements of the
      // item entry. Any exception from the tree resets both to null.
      auto t = tree(p);
      if (auto it = t->paths.find(catalogKey); it != t->paths.end() && !it->second.empty()) label = it->second;
      if (auto it = t->items.find(catalogKey); it != t->items.end())
        path = json::Array{it->second[0], it->second[1], it->second[2]};
    } catch (const std::exception&) {
      label = path = json::Value();
    }
  }
  json::Array photos;
  if (auto it = rel.photos.find(id); it != rel.photos.end())
    for (const auto& u : it->second) {
      // At most five photos are kept; falsy URLs are skipped and not counted.
      if (photos.size() == 5) break;
      if (truthy(u)) photos.push_back(u);
    }
  json::Value model;
  if (auto it = rel.models.find(modelId); it != rel.models.end())
    model = json::Object{{"name", field(it->second, "name")},
                         {"shortCode", field(it->second, "shortCode")},
                         {"photoUrl", field(it->second, "photoUrl")}};
  json::Value supplier;
  // A supplier appears only when its kind is "distributor"; other kinds give null.
  if (auto it = rel.suppliers.find(supplierId);
      it != rel.suppliers.end() && field(it->second, "kind") == json::Value("distributor"))
    supplier = json::Object{{"name", field(it->second, "name")},
                            {"bin", orNull(field(it->second, "bin"))},
                            {"kind", "distributor"}};
  json::Value categoryName, categoryParent;
  if (auto it = rel.cats.find(categoryId); it != rel.cats.end()) {
    categoryName = orNull(field(it->second, "name"));
    const json::Value& pid = field(it->second, "parentId");
    // The parent's name is filled only when that parent row was loaded into rel.cats.
    if (pid.isString())
      if (auto par = rel.cats.find(pid.asString()); par != rel.cats.end())
        categoryParent = orNull(field(par->second, "name"));
  }
  json::Array barcodes;
  if (auto it = rel.barcodes.find(id); it != rel.barcodes.end())
    for (const auto& b : it->second)
      barcodes.push_back(json::Object{
          {"barcode", field(b, "barcode")}, {"type", field(b, "type")}, {"isPrimary", field(b, "isPrimary")}});
  // Missing product fields are copied as null.
  auto as = [&](const char* k) { return field(product, k); };
  // shopHidden is true only for a boolean true. The orNull fields turn falsy values into null,
  // while fields read with as() are copied exactly as they are.
  json::Object rec{{"id", id},
                   {"name", as("name")},
                   {"barcode", as("barcode")},
                   {"gtin", as("gtin")},
                   {"ntin", as("ntin")},
                   {"productTypeKey", as("productTypeKey")},
                   {"markingRequired", as("markingRequired")},
                   {"brand", as("brand")},
                   {"season", as("season")},
                   {"size", as("size")},
                   {"color", as("color")},
                   {"catalogKey", orNull(as("catalogKey"))},
                   {"audience", orNull(as("audience"))},
                   {"catalogLabel", label},
                   {"catalogPath", path},
                   {"shortCode", orNull(as("shortCode"))},
                   {"shopHidden", as("shopHidden") == json::Value(true)},
                   {"instagramUrl", orNull(as("instagramUrl"))},
                   {"varadUrl", orNull(as("varadUrl"))},
                   {"photos", std::move(photos)},
                   {"modelId", orNull(as("modelId"))},
                   {"model", model},
                   {"sizeNorm", normalizeSize(as("size"))},
                   {"colorNorm", normalizeColor(as("color"))},
                   {"priceIn", as("priceIn")},
                   {"priceOut", as("priceOut")},
                   {"marginPercent", as("marginPercent")},
                   {"discountPercent", as("discountPercent")},
                   {"qty", as("qty")},
                   {"qtyMin", as("qtyMin")},
                   {"attributes", orNull(as("attributes"))},
                   {"isActive", as("isActive")},
                   {"categoryId", as("categoryId")},
                   {"supplierId", as("supplierId")},
                   {"photoUrl", as("photoUrl")},
                   {"supplier", supplier},
                   {"xtin", as("xtin")},
                   {"xtinExpiresAt", as("xtinExpiresAt")},
                   {"xtinAssignedAt", as("xtinAssignedAt")},
                   {"ntinAssignedAt", as("ntinAssignedAt")},
                   {"needsNktReg", as("needsNktReg")},
                   {"nktRequestId", as("nktRequestId")},
                   {"nktStatus", as("nktStatus")},
                   {"nktComment", as("nktComment")},
                   {"gtinSource", as("gtinSource")},
                   {"nktCategoryCode", as("nktCategoryCode")},
                   {"nktCategoryName", as("nktCategoryName")},
                   {"nktCategoryPath", as("nktCategoryPath")},
                   {"categoryName", categoryName},
                   {"categoryParent", categoryParent},
                   {"barcodes", std::move(barcodes)},
                   {"createdAt", as("createdAt")},
                   {"updatedAt", as("updatedAt")}};
  // Products of branches with the wholesale catalog on always get "ws"; without a mark it holds at
  // most the price.
  if (rel.wsOn.count(branchId)) {
    auto it = rel.ws.find(id);
    rec.append("ws", wsPayload(it == rel.ws.end() ? json::Value() : it->second, as("priceWholesale")));
  }
  return rec;
}

}  // namespace catalog
