// Supply numbers and the answer form of supplies.
#include "catalog/supplies/supplyrecords.h"

#include <fmt/format.h>

#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"

namespace catalog {

namespace {

// The number after the prefix when the text is the prefix and digits only.
std::optional<std::int64_t> numbered(const std::string& text, const std::string& prefix) {
  // The text must start with the prefix and be longer than it. "П-00042" gives 42, while "П-" and
  // "П-12a" give nothing.
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::int64_t n = 0;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Once n reaches the bound, further digits are dropped. The result stays below INT64_MAX, so
    // top + 1 cannot overflow.
    if (n < (INT64_MAX - 9) / 10) n = n * 10 + (c - '0');
  }
  return n;
}

json::Value numberOrNull(const json::Value& v) { return v.isNull() ? json::Value() : json::Value(num(v)); }

json::Value truthyOrNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// Unlike jsonTruthy, this also parses plain strings. Text that fails to parse gives null, and
// other values pass through unchanged.
json::Value decoded(const json::Value& v) {
  if (v.isRaw() || v.isString()) {
    auto d = json::tryParse(v.isRaw() ? v.text() : v.asString());
    return d ? *d : json::Value();
  }
  return v;
}

}  // namespace

std::string nextSupplyNumber(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                             const std::string& supplierId) {
  // The LIKE only narrows the rows. numbered still rejects any number not exactly of the
  // prefix-and-digits form.
  const std::string prefix = supplierId.empty() ? "ПР-" : "П-";
  sqlitedb::Result rows =
      supplierId.empty()
          ? q.query(ctx,
                    "SELECT number FROM supplies WHERE branch_id = ? AND distributor_id IS NULL AND status <> 'draft' "
                    "AND number LIKE 'ПР-%'",
                    branch)
          : q.query(ctx, "SELECT number FROM supplies WHERE distributor_id = ? AND status <> 'draft' AND number LIKE 'П-%'",
                    supplierId);
  std::int64_t top = 0;
  for (const auto& r : rows)
    if (auto n = numbered(r[0].asText(), prefix); n && *n > top) top = *n;
  // A top of 41 gives "П-00042". Five is only the minimum width, so 100000 prints in full.
  return fmt::format("{}{:05d}", prefix, top + 1);
}

bool jsonTruthy(const json::Value& v) {
  if (v.isRaw()) {
    auto d = json::tryParse(v.text());
    // Raw JSON that fails to parse counts as false.
    return d && truthy(*d);
  }
  return truthy(v);
}

json::Value supplyLine(const json::Value& l) {
  json::Map m;
  for (const char* k : {"id", "name", "barcode", "externalCode", "qty", "productId", "createdProductId"})
    m.set(k, member(l, k));
  m.set("priceIn", num(member(l, "priceIn")));
  m.set("priceOut", numberOrNull(member(l, "priceOut")));
  m.set("markupPercent", numberOrNull(member(l, "markupPercent")));
  for (const char* k : {"gtin", "ntin", "photoUrl"}) m.set(k, truthyOrNull(member(l, k)));
  // These two are always answered as raw JSON or null. A falsy stored value, such as raw null,
  // becomes null.
  for (const char* k : {"nktCategory", "cardData"}) {
    const json::Value v = member(l, k);
    m.set(k, jsonTruthy(v) ? (v.isRaw() ? v : json::Value::raw(json::marshal(v))) : json::Value());
  }
  json::Value name;
  // The category name is the nameRu of the last element of the stored path array.
  if (json::Value cat = decoded(member(l, "nktCategory")); cat.isArray() && !cat.asArray().empty()) {
    const json::Value& leaf = cat.asArray().back();
    if (leaf.isAnyObject() && truthy(member(leaf, "nameRu"))) name = member(leaf, "nameRu");
  }
  m.set("nktCategoryName", name);
  // The cur columns are present only when the read joined a product. A null curId makes all three
  // current fields null.
  const bool joined = !member(l, "curId").isNull();
  m.set("currentPriceOut", joined ? json::Value(num(member(l, "curPriceOut"))) : json::Value());
  m.set("currentPriceIn", joined ? json::Value(num(member(l, "curPriceIn"))) : json::Value());
  m.set("currentQty", joined ? member(l, "curQty") : json::Value());
  return m;
}

json::Value supplySerialize(const json::Value& row, const json::Array* lines, std::optional<std::int64_t> count) {
  json::Map m;
  for (const char* k : {"id", "number", "source", "status", "mode", "distributorId", "repName", "comment", "rejectReason"})
    m.set(k, member(row, k));
  m.set("markupPercent", numberOrNull(member(row, "markupPercent")));
  m.set("totalQty", asInt(member(row, "totalQty")));
  m.set("totalCost", num(member(row, "totalCost")));
  m.set("reviewedAt", member(row, "reviewedAt"));
  m.set("createdAt", member(row, "createdAt"));
  if (count) m.set("itemCount", *count);
  if (const json::Value* d = row.get("distributorName"); d && !d->isNull()) m.set("distributorName", *d);
  // Payment method and due date are answered only for debt supplies.
  if (member(row, "paymentMethod") == json::Value("debt")) {
    m.set("paymentMethod", "debt");
    m.set("debtDueDate", member(row, "debtDueDate"));
  }
  if (const json::Value p = member(row, "platformInvoiceId"); p.isString() && !p.asString().empty())
    m.set("platformInvoiceId", p);
  if (lines) {
    json::Array items;
    for (const auto& l : *lines) items.push_back(supplyLine(l));
    m.set("items", std::move(items));
  }
  return m;
}

}  // namespace catalog
