// Products of supply lines.
#include "catalog/supplies/supplyproduct.h"

#include <cmath>

#include "catalog/arrivals/arrivalproduct.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/nktdict/oktrumap.h"
#include "catalog/product/columnsfit.h"
#include "catalog/product/productattrs.h"
#include "catalog/product/producttree.h"

namespace catalog {

namespace {

// Every product row returned in this file has these columns, whatever look-up found it.
const char* const kCols = "id, name, qty, price_in, price_out, supplier_id, nkt_category_code";

// Callers pass everything after WHERE, including any ORDER BY and LIMIT, with args bound in order.
std::optional<json::Value> productBy(const platform::Context& ctx, const dbtx& q, const std::string& sql,
                                     const sqlitedb::Args& args) {
  return onev(ctx, q, "SELECT " + std::string(kCols) + " FROM products WHERE " + sql, args);
}

// The first active product of the branch by id whose column equals one of
// the (column, value) pairs: one indexed look-up per pair, the smallest id
// kept (an OR across the columns would scan the branch's products). The
// branch and active terms carry "+" so the planner keeps to the code's index
// (without statistics it takes the two-term branch index and walks every
// product of the branch).
std::optional<json::Value> firstActive(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                                       const std::vector<std::pair<const char*, std::string>>& by) {
  // An empty pair list returns no product.
  std::optional<json::Value> best;
  for (const auto& [col, value] : by) {
    auto r = productBy(ctx, q, std::string(col) + " = ? AND +branch_id = ? AND +is_active = 1 ORDER BY +id LIMIT 1",
                       {value, branch});
    // Ids are compared as text. A barcode hit "p7" and a gtin hit "p3" keep "p3".
    if (r && (!best || textOf(*r, "id") < textOf(*best, "id"))) best = std::move(r);
  }
  return best;
}

// Only a raw JSON value is parsed. Any other value, or text that fails to parse, gives null.
json::Value decodedJSON(const json::Value& v) {
  if (v.isRaw()) {
    auto d = json::tryParse(v.text());
    return d ? *d : json::Value();
  }
  return json::Value();
}

// A number, object or other non-string value makes the native path give up with ErrUnsupported.
std::string textOrUnsupported(const json::Value& v) {
  if (!v.isString()) throw ErrUnsupported();
  return v.asString();
}

}  // namespace

// Tries, in order: the named product id, the barcode against barcode and gtin, the extra barcodes
// table, the line's ntin or gtin, then the supplier's article code. The first hit wins.
std::optional<json::Value> resolveSupplyProduct(Products&, const platform::Context& ctx, const dbtx& q,
                                                const std::string& branch, const json::Value& distributorId,
                                                const json::Value& line) {
  const json::Value pid = member(line, "productId");
  // The product id is looked up without the active term, so a named inactive product of the branch
  // still matches.
  if (truthy(pid))
    if (auto r = productBy(ctx, q, "id = ? AND branch_id = ?", {jsString(pid), branch})) return r;
  const json::Value bc = member(line, "barcode");
  if (truthy(bc)) {
    const std::string code = jsString(bc);
    if (auto r = firstActive(ctx, q, branch, {{"barcode", code}, {"gtin", code}})) return r;
    auto extra = q.queryRow(ctx,
                            "SELECT pb.product_id FROM product_barcodes pb JOIN products pr ON pr.id = pb.product_id "
                            "WHERE pb.barcode = ? AND +pr.is_active = 1 AND +pr.branch_id = ? ORDER BY +pb.id LIMIT 1",
                            code, branch);
    // The join already checked branch and activity, so the product is re-read by id alone.
    if (extra)
      if (auto r = productBy(ctx, q, "id = ?", {(*extra)[0].asText()})) return r;
  }
  const json::Value ntin = member(line, "ntin"), gtin = member(line, "gtin");
  if (truthy(ntin) || truthy(gtin)) {
    std::vector<std::pair<const char*, std::string>> by;
    if (truthy(ntin)) by.push_back({"ntin", jsString(ntin)});
    if (truthy(gtin)) by.push_back({"gtin", jsString(gtin)});
    if (auto r = firstActive(ctx, q, branch, by)) return r;
  }
  const json::Value ext = member(line, "externalCode");
  // An article code means nothing without a distributor, so either one missing ends the search.
  if (!truthy(ext) || !truthy(distributorId)) return std::nullopt;
  auto dp = q.queryRow(ctx,
                       "SELECT product_id FROM distributor_products WHERE distributor_id = ? AND external_code = ? "
                       "AND product_id IS NOT NULL ORDER BY +id LIMIT 1",
                       jsString(distributorId), jsString(ext));
  if (!dp) return std::nullopt;
  // The mapping may point at another branch's product. The branch term then yields no match.
  return productBy(ctx, q, "id = ? AND branch_id = ?", {(*dp)[0].asText(), branch});
}

// Returns nothing when the stored value is not decodable raw JSON or nktCategoryFields rejects it.
// A missing code or name becomes an empty string, and a missing path becomes "[]".
std::optional<SupplyNkt> supplyNktCategory(const json::Value& stored) {
  json::Value v = decodedJSON(stored);
  if (v.isNull()) return std::nullopt;
  auto f = nktCategoryFields(v);
  if (!f) return std::nullopt;
  const json::Map& m = *f;
  auto text = [&](const char* k) {
    const json::Value* x = m.get(k);
    return x && x->isString() ? x->asString() : std::string();
  };
  const json::Value* path = m.get("nktCategoryPath");
  return SupplyNkt{text("nktCategoryCode"), text("nktCategoryName"), path ? json::marshal(*path) : "[]"};
}

json::Value supplyNewProduct(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branch,
                             const json::Value& distributorId, const json::Value& line, double priceIn) {
  // Card data that is absent or not an object becomes an empty map, so the product is built from
  // the line's own fields.
  json::Value card = decodedJSON(member(line, "cardData"));
  if (!card.isMap()) card = json::Map{};
  json::Value catalogKey, audience, customAttrs;
  if (const json::Value* attrs = card.get("attributes"); attrs && attrs->isMap()) {
    AttrCheck check = validateAttributes(p, ctx, branch, *attrs, true);
    // Validated attributes fill brand, season, size and color only where the card has no value. A
    // value jsStr cannot render throws ErrUnsupported.
    for (const char* k : {"brand", "season", "size", "color"}) {
      const json::Value* v = check.values.get(k);
      if (v && truthy(*v) && !truthy(member(card, k))) {
        auto s = jsStr(*v);
        if (!s) throw ErrUnsupported();
        card.ifMap()->set(k, *s);
      }
    }
    auto t = tree(p);
    // A catalog key is kept only if it is a path of the product tree. An audience is kept only if
    // it is one of the tree's audiences.
    if (const json::Value* c = check.values.get("catalog"); c && c->isString() && t->paths.count(c->asString()))
      catalogKey = *c;
    if (const json::Value* a = check.values.get("audience"); a && a->isString())
      for (const auto& known : t->audiences)
        if (known == a->asString()) audience = *a;
    json::Map custom;
    // Attributes that are not reserved are stored together as JSON in the attributes column.
    for (const auto& kv : check.values)
      if (!reservedAttr(kv.K)) custom.set(kv.K, kv.V);
    if (!custom.empty()) customAttrs = json::marshal(custom);
  }
  json::Value typeKey;
  // The type key comes from the card if it has one, else from classifying the line's name, else it
  // stays null.
  if (truthy(member(card, "productTypeKey"))) {
    typeKey = textOrUnsupported(member(card, "productTypeKey"));
  } else if (auto t = classifyType(p, ctx, dbtx(tx), branch, textOf(line, "name"))) {
    typeKey = *t;
  }
  auto cardText = [&](const char* k) -> json::Value {
    const json::Value v = member(card, k);
    return truthy(v) ? json::Value(textOrUnsupported(v)) : json::Value();
  };
  json::Value brand = cardText("brand"), season = cardText("season"), size = cardText("size"),
              color = cardText("color"), categoryId = cardText("categoryId");
  std::int64_t qtyMin = 0;
  if (const json::Value q = member(card, "qtyMin"); !q.isNull()) {
    if (!q.isNumber()) throw ErrUnsupported();
    // Truncated toward zero: 3.9 gives 3, and -2.5 gives -2.
    qtyMin = static_cast<std::int64_t>(std::trunc(q.asDouble()));
  }
  auto nkt = supplyNktCategory(member(line, "nktCategory"));
  // A catalog key from the card's attributes wins. The national category's mapping is used only
  // when none was found.
  if (nkt && catalogKey.isNull() && !nkt->code.empty())
    if (std::string k = catalogKeyForOktru(p, json::Value(nkt->code)); !k.empty()) catalogKey = k;
  json::Value nktFields;
  {
    json::Value f = member(card, "nktFields");
    json::Value fields = f.isMap() ? f : json::Value();
    // The card's oktru is merged into nktFields. Fields left empty leave the nkt_fields column
    // unset.
    if (truthy(member(card, "oktru"))) {
      std::string o = textOrUnsupported(member(card, "oktru"));
      if (fields.isNull()) fields = json::Map{};
      fields.ifMap()->set("oktru", o);
    }
    if (fields.isMap() && !fields.asMap().empty()) nktFields = json::marshal(fields);
  }
  auto textArg = [](const json::Value& v) { return v.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(v.asString()); };
  const json::Value bc = member(line, "barcode");
  std::vector<std::pair<std::string, sqlitedb::Arg>> cols{
      {"name", textOf(line, "name")},
      {"barcode", truthy(bc) ? sqlitedb::Arg(jsString(bc)) : sqlitedb::Arg()},
      {"supplier_id", truthy(distributorId) ? sqlitedb::Arg(jsString(distributorId)) : sqlitedb::Arg()},
      {"product_type_key", textArg(typeKey)},
      {"brand", textArg(brand)},
      {"season", textArg(season)},
      {"size", textArg(size)},
      {"color", textArg(color)},
      {"catalog_key", textArg(catalogKey)},
      {"audience", textArg(audience)},
      {"category_id", textArg(categoryId)},
      {"qty_min", qtyMin},
      {"marking_required", truthy(member(card, "markingRequired"))},
      {"gtin", truthy(member(line, "gtin")) ? sqlitedb::Arg(jsString(member(line, "gtin"))) : sqlitedb::Arg()},
      {"ntin", truthy(member(line, "ntin")) ? sqlitedb::Arg(jsString(member(line, "ntin"))) : sqlitedb::Arg()},
  };
  if (nkt) {
    cols.push_back({"nkt_category_code", nkt->code});
    cols.push_back({"nkt_category_name", nkt->name});
    cols.push_back({"nkt_category_path", sqlitedb::RawJson{nkt->path}});
  }
  if (!nktFields.isNull()) cols.push_back({"nkt_fields", sqlitedb::RawJson{nktFields.asString()}});
  const json::Value photo = member(line, "photoUrl");
  cols.push_back({"photo_url", truthy(photo) ? sqlitedb::Arg(jsString(photo)) : sqlitedb::Arg()});
  cols.push_back({"attributes", customAttrs.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(sqlitedb::RawJson{customAttrs.asString()})});
  cols.push_back({"price_in", decimalArg(priceIn)});
  // The new card starts with sale price equal to purchase price, margin 0 and quantity 0.
  // approveSupply then moves stock and reprices it.
  cols.push_back({"price_out", decimalArg(priceIn)});
  cols.push_back({"margin_percent", "0"});
  cols.push_back({"qty", 0});
  std::vector<std::string> names;
  std::vector<json::Value> values;
  // columnsFit sees text and JSON values as text. Every other kind is passed as null.
  for (const auto& [n, a] : cols) {
    names.push_back(n);
    values.push_back(a.kind() == sqlitedb::Arg::Kind::Text || a.kind() == sqlitedb::Arg::Kind::Json
                         ? json::Value(a.textValue())
                         : json::Value());
  }
  // When columnsFit rejects the values, the native path refuses with ErrUnsupported instead of
  // attempting the insert.
  if (!columnsFit(p, ctx, "products", names, values)) throw ErrUnsupported();
  std::vector<ArrivalBarcode> barcodes;
  // The line's barcode is also recorded as one of the product's barcodes.
  if (truthy(bc)) barcodes.push_back(ArrivalBarcode{jsString(bc), "", false});
  json::Value created = insertArrivalProduct(ctx, tx, branch, cols, barcodes);
  // Re-read so the caller gets the same column set that resolveSupplyProduct returns.
  auto back = productBy(ctx, dbtx(tx), "id = ?", {textOf(created, "id")});
  if (!back) throw std::runtime_error("новый товар не перечитан");
  return *back;
}

}  // namespace catalog
