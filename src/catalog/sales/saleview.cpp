/*
 * Builds the JSON view of a receipt from its sales row, lines, products, legacy barcodes, payments
 * and client, and holds small readers of payments and branch settings. buildView is the one
 * assembler; fullSale, saleWithRelations and saleViewPlain only pick its options (branch filter,
 * line order, barcodes, checked marks) and the handle it reads through. The sales, line, product,
 * payment and client rows each pass through decMaps with their own keep list, so only the DECIMAL
 * columns outside that list become decimal values. settingVal and saleSettingOn try the stored
 * branch setting first and fall back to the built-in defaults.
 */
#include "catalog/sales/saleview.h"

#include <algorithm>
#include <cctype>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/settings.h"
#include "catalog/shifts/phonehelp.h"

namespace catalog {

json::Value prismaDec(double d) { return json::Value::decimal(d); }

namespace {

// A case-insensitive prefix test, so both "decimal(12,2)" and "DECIMAL" match; a declared type
// shorter than seven characters, including an empty one, never does.
bool isDecimalType(std::string_view t) {
  constexpr std::string_view kDec = "DECIMAL";
  if (t.size() < kDec.size()) return false;
  for (size_t i = 0; i < kDec.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(t[i])) != kDec[i]) return false;
  return true;
}

bool kept(const std::vector<std::string_view>& keep, std::string_view k) {
  return std::find(keep.begin(), keep.end(), k) != keep.end();
}

// The defaults give the plain view: any branch, newest lines first, no barcodes and no checked
// marks.
struct ViewOpts {
  bool byBranch = false;
  std::string_view branch;
  bool newestFirst = true;
  bool barcodes = false;
  bool checked = false;
};

std::optional<json::Value> buildView(Products&, const platform::Context& ctx, const dbtx& q, std::string_view id,
                                     const ViewOpts& o) {
  // With byBranch a receipt of another branch reads as missing, so the caller gets no view.
  sqlitedb::Result sres = o.byBranch ? q.query(ctx, "SELECT * FROM sales WHERE id = ? AND branch_id = ?", id, o.branch)
                                     : q.query(ctx, "SELECT * FROM sales WHERE id = ?", id);
  json::Array srows = decMaps(sres, saleNumFields());
  if (srows.empty()) return std::nullopt;
  json::Value sale = std::move(srows.front());
  const std::string saleId = textOf(sale, "id");

  // Newest first sorts by created_at descending with id as the tie-break; otherwise lines come in
  // id order only.
  json::Array items = decMaps(
      q.query(ctx,
              o.newestFirst ? "SELECT * FROM sale_items WHERE sale_id = ? ORDER BY created_at DESC, id ASC"
                            : "SELECT * FROM sale_items WHERE sale_id = ? ORDER BY id ASC",
              saleId),
      itemNumFields());
  // productIds runs parallel to items, so index i belongs to items[i]; empty ids stay here and
  // simply find no product below.
  std::vector<std::string> productIds;
  for (const auto& it : items) productIds.push_back(textOf(it, "productId"));
  // The products of the receipt in one read.
  std::map<std::string, json::Value> products;
  {
    // Sorting must come before unique, which only drops adjacent repeats; the empty id is then
    // removed so it never reaches the IN list.
    std::vector<std::string> uniq = productIds;
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    uniq.erase(std::remove(uniq.begin(), uniq.end(), std::string()), uniq.end());
    // Batches keep each IN list at 500 placeholders or fewer: 1203 distinct ids are read as 500,
    // 500 and 203.
    constexpr size_t kChunk = 500;
    for (size_t at = 0; at < uniq.size(); at += kChunk) {
      size_t n = std::min(kChunk, uniq.size() - at);
      std::vector<sqlitedb::Arg> args;
      for (size_t i = 0; i < n; ++i) args.emplace_back(uniq[at + i]);
      // The empty keep set turns every DECIMAL column of a product into a decimal value.
      auto rows = decMaps(q.queryv(ctx, "SELECT * FROM products WHERE id IN (" + marks(n) + ")", args), {});
      for (auto& r : rows) products[textOf(r, "id")] = std::move(r);
    }
  }
  if (o.barcodes) {
    // One query per distinct product: at most two legacy codes in id order, with a NULL barcode
    // kept as null.
    for (auto& [pid, prod] : products) {
      json::Array codes;
      auto rows = q.query(ctx,
                          "SELECT barcode FROM product_barcodes WHERE product_id = ? AND type = 'legacy' "
                          "ORDER BY id LIMIT 2",
                          pid);
      for (const auto& r : rows) codes.push_back(json::Map{{"barcode", r[0].isNull() ? json::Value() : json::Value(r[0].asText())}});
      prod["barcodes"] = std::move(codes);
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    auto it = products.find(productIds[i]);
    // A line whose product row is gone gets null; the product is copied because several lines can
    // share one.
    items[i]["product"] = it == products.end() ? json::Value() : it->second;
    // The key is only added for ticked lines; unticked lines have no `checked` at all.
    if (o.checked && itemChecked(saleId, textOf(items[i], "id"))) items[i]["checked"] = true;
  }
  sale["items"] = std::move(items);
  sale["payments"] =
      decMaps(q.query(ctx, "SELECT * FROM sale_payments WHERE sale_id = ? ORDER BY id", saleId), {"amount"});
  json::Value client;
  std::string clientId = textOf(sale, "clientId");
  // No client id means a null client without a query; an id with no row also leaves it null.
  if (!clientId.empty()) {
    auto rows = decMaps(q.query(ctx, "SELECT * FROM clients WHERE id = ?", clientId), {});
    if (!rows.empty()) client = std::move(rows.front());
  }
  sale["client"] = std::move(client);
  return sale;
}

}  // namespace

// Each DECIMAL column is looked up under camel(c.name), the key form the keep lists use; only
// number values are converted, so NULL and non-numeric values stay as they are.
json::Array decMaps(const sqlitedb::Result& res, const std::vector<std::string_view>& keep) {
  json::Array rows = mapsOf(res);
  const auto& cols = res.columns();
  std::vector<std::string> decKeys;
  for (const auto& c : cols) {
    if (!isDecimalType(c.declType)) continue;
    std::string k = camel(c.name);
    if (!kept(keep, k)) decKeys.push_back(std::move(k));
  }
  // With no DECIMAL column to convert the row maps are returned untouched.
  if (decKeys.empty()) return rows;
  for (auto& r : rows)
    for (const auto& k : decKeys) {
      json::Value* v = r.get(k);
      if (v && v->isNumber()) *v = prismaDec(v->asDouble());
    }
  return rows;
}

const std::vector<std::string_view>& saleNumFields() {
  static const std::vector<std::string_view> k = {"totalGross",      "totalDiscount", "totalNet",
                                                  "loyaltyDiscount", "cashGiven",     "discountPercent"};
  return k;
}

const std::vector<std::string_view>& itemNumFields() {
  static const std::vector<std::string_view> k = {"priceOutBase", "priceOutActual", "discountBase",
                                                  "discountActual", "total"};
  return k;
}

// Reads through the main handle, with the branch filter, barcodes and checked marks on, lines
// newest first.
std::optional<json::Value> fullSale(Products& p, const platform::Context& ctx, std::string_view id,
                                    std::string_view branchId) {
  ViewOpts o;
  o.byBranch = true;
  o.branch = branchId;
  o.barcodes = true;
  o.checked = true;
  return buildView(p, ctx, dbtx(p.db()), id, o);
}

// Reads through the caller's q, lines in id order, checked marks on and no branch filter.
std::optional<json::Value> saleWithRelations(Products& p, const platform::Context& ctx, const dbtx& q,
                                             std::string_view id) {
  ViewOpts o;
  o.newestFirst = false;
  o.checked = true;
  return buildView(p, ctx, q, id, o);
}

std::optional<json::Value> saleViewPlain(Products& p, const platform::Context& ctx, std::string_view id) {
  return buildView(p, ctx, dbtx(p.db()), id, ViewOpts{});
}

double paidAmount(Products& p, const platform::Context& ctx, std::string_view id) {
  auto row = p.db().queryRow(ctx, "SELECT SUM(amount) FROM sale_payments WHERE sale_id = ?", id);
  // SUM over no rows is NULL, which reads as 0, as does a missing row.
  if (!row || (*row)[0].isNull()) return 0;
  return (*row)[0].asDouble();
}

double prepaidSum(const json::Array& payments) {
  double s = 0;
  // Only payments whose isPrepayment is truthy count; each amount goes through num before it is
  // added.
  for (const auto& pm : payments)
    if (truthy(member(pm, "isPrepayment"))) s += num(member(pm, "amount"));
  return s;
}

SettingVal settingVal(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view key) {
  // A stored value that trims to "null" is treated as unset; any other text is parsed, and text
  // that does not parse still counts as found with a null value.
  if (auto raw = settingValue(p, ctx, branchId, key); raw && jsTrim(*raw) != "null") {
    auto v = json::tryParse(*raw);
    return SettingVal{v ? std::move(*v) : json::Value(), true};
  }
  p.db().queryRow(ctx, "SELECT 1");
  // A row whose value was absent or "null" still counts as found, with a null value, before the
  // defaults are consulted.
  auto n = p.db().queryRow(ctx, "SELECT COUNT(*) FROM settings WHERE branch_id = ? AND `key` = ?", branchId, key);
  if (n && (*n)[0].asInt() > 0) return SettingVal{json::Value(), true};
  std::map<std::string, std::string> defs;
  // A failure to load the defaults is not passed on: the answer is null with found false.
  try {
    defs = defaults(p, ctx);
  } catch (const std::exception&) {
    return SettingVal{json::Value(), false};
  }
  auto it = defs.find(std::string(key));
  // A key missing from the defaults is reported as found with a null value.
  if (it == defs.end()) return SettingVal{json::Value(), true};
  auto v = json::tryParse(it->second);
  return SettingVal{v ? std::move(*v) : json::Value(), true};
}

bool saleSettingOn(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view key) {
  // A value from settingAny decides alone, and only the JSON boolean true counts; defaults() is
  // not guarded here, so its failure propagates.
  if (auto v = settingAny(p, ctx, branchId, key)) return v->isBool() && v->asBool();
  auto defs = defaults(p, ctx);
  auto it = defs.find(std::string(key));
  if (it == defs.end()) return false;
  auto v = json::tryParse(it->second);
  return v && v->isBool() && v->asBool();
}

}  // namespace catalog
