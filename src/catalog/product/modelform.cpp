#include "catalog/product/modelform.h"

#include "catalog/core/rowmaps.h"

namespace catalog {

namespace {

json::Value field(const json::Value& row, std::string_view key) {
  const json::Value* v = row.get(key);
  return v ? *v : json::Value();
}

// A non-empty text, else null.
json::Value orNull(const json::Value& v) {
  return v.isString() && !v.asString().empty() ? v : json::Value();
}

// The stored JSON when its first byte is one of firsts.
bool rawStarts(const json::Value& v, std::string_view firsts) {
  std::string_view t = v.text();
  if (!v.isRaw() || t.empty()) return false;
  return firsts.find(t.front()) != std::string_view::npos;
}

json::Value nameOf(const std::map<std::string, std::string>& names, const std::string& prefix, const json::Value& id) {
  if (!id.isString()) return json::Value();
  auto it = names.find(prefix + id.asString());
  if (it == names.end() || it->second.empty()) return json::Value();
  return json::Value(it->second);
}

}  // namespace

json::Value serializeModel(const json::Value& row, const std::map<std::string, std::string>& names,
                           const json::Map& extra) {
  json::Map out;
  auto put = [&](const char* key, json::Value v) { out[key] = std::move(v); };
  put("id", field(row, "id"));
  put("name", field(row, "name"));
  put("categoryId", field(row, "categoryId"));
  put("categoryName", nameOf(names, "c:", field(row, "categoryId")));
  put("brand", field(row, "brand"));
  put("season", field(row, "season"));
  put("catalogKey", orNull(field(row, "catalogKey")));
  put("audience", orNull(field(row, "audience")));
  put("photoUrl", field(row, "photoUrl"));
  put("barcode", orNull(field(row, "barcode")));
  put("supplierId", field(row, "supplierId"));
  put("supplierName", nameOf(names, "s:", field(row, "supplierId")));
  put("productTypeKey", field(row, "productTypeKey"));
  put("markingRequired", field(row, "markingRequired"));
  for (const char* k : {"gtin", "ntin", "xtin", "xtinExpiresAt", "nktRequestId", "nktStatus", "nktComment",
                        "nktCategoryCode", "nktCategoryName", "nktCategoryPath"})
    put(k, field(row, k));
  json::Value nktFields = field(row, "nktFields");
  put("nktFields", rawStarts(nktFields, "{[") ? nktFields : json::Value(json::Map{}));
  put("shortCode", orNull(field(row, "shortCode")));
  put("codeConflict", field(row, "codeConflict"));
  put("axes", axesOf(field(row, "axes")));
  put("isActive", field(row, "isActive"));
  put("createdAt", field(row, "createdAt"));
  for (const auto& kv : extra) out[kv.K] = kv.V;
  return json::Value(std::move(out));
}

json::Value axesOf(const json::Value& stored) {
  return rawStarts(stored, "[") ? stored : json::Value(json::Array{json::Value("size")});
}

json::Value serializeVariant(const json::Value& row) {
  auto number = [&](const char* k) { return num(field(row, k)); };
  json::Map out;
  for (const char* k : {"id", "name", "size", "color", "barcode", "gtin", "qty", "isActive"}) out[k] = field(row, k);
  out["colorHex"] = orNull(field(row, "colorHex"));
  for (const char* k : {"priceIn", "priceOut", "marginPercent", "discountPercent"}) out[k] = number(k);
  const json::Value ws = field(row, "priceWholesale");
  out["priceWholesale"] = ws.isNull() ? json::Value() : json::Value(number("priceWholesale"));
  const json::Value qmin = field(row, "qtyMin");
  out["qtyMin"] = qmin.isNull() ? json::Value(int64_t(0)) : qmin;
  const json::Value hidden = field(row, "shopHidden");
  out["shopHidden"] = hidden.isBool() && hidden.asBool();
  for (const char* k : {"instagramUrl", "varadUrl", "shortCode", "photoUrl"}) out[k] = orNull(field(row, k));
  return json::Value(std::move(out));
}

}  // namespace catalog
