#include "catalog/product/productfilter.h"

#include <optional>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/productsearch.h"
#include "sqlitedb/searchindex.h"

namespace catalog {

namespace {

const std::string kEmpty;

SqlPart part(std::string text, sqlitedb::Args args = {}) { return SqlPart{std::move(text), std::move(args)}; }

// The id list of "ids": split at ",", pieces trimmed of ECMAScript white
// space, empty pieces dropped, at most the first 300 kept.
std::vector<std::string> idList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size() && out.size() < 300) {
    size_t comma = v.find(',', start);
    std::string piece = jsTrim(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos
                                                                                               : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

SqlPart idIn(const std::string& column, const std::vector<std::string>& ids) {
  if (ids.empty()) return part("1 = 0");
  SqlPart out{column + " IN (" + marks(ids.size()) + ")", {}};
  out.args.reserve(ids.size());
  for (const auto& id : ids) out.args.emplace_back(id);
  return out;
}

constexpr const char* kLowStock =
    "SELECT id FROM products WHERE branch_id = ? AND is_active = 1 AND qty > 0 AND qty <= (CASE WHEN qty_min > 0 "
    "THEN qty_min ELSE ? END)";

// The search condition on products (alias "" → the table's own name in the
// sub-query) or on p.
SqlPart searchCond(const std::string& text, bool onP) {
  const std::string t = jsTrim(text);
  const std::string a = onP ? "p." : "";
  const std::string owner = onP ? "p.id" : "products.id";
  if (allDigits(t)) {
    SqlPart out{"(" + a + "name LIKE ? OR " + a + "barcode LIKE ? OR " + a + "gtin LIKE ? OR " + a + "xtin LIKE ? OR " +
                    a + "ntin LIKE ?\n  OR EXISTS (SELECT 1 FROM product_barcodes pb WHERE pb.product_id = " + owner +
                    " AND pb.barcode LIKE ?) OR " + a + "short_code LIKE ?)",
                {}};
    out.args.emplace_back("%" + t + "%");
    for (int i = 0; i < 6; ++i) out.args.emplace_back(t + "%");
    return out;
  }
  const std::string shortText = jsUpper(t);
  SqlPart name = nameWords(t, a);
  SqlPart out{"((" + name.text + ") OR " + a + "barcode LIKE ? OR " + a + "gtin LIKE ? OR " + a + "xtin LIKE ? OR " + a +
                  "ntin LIKE ? OR " + a + "brand LIKE ?\n  OR EXISTS (SELECT 1 FROM product_barcodes pb WHERE " +
                  "pb.product_id = " + owner + " AND pb.barcode LIKE ?) OR " + a + "short_code = ?)",
              std::move(name.args)};
  for (int i = 0; i < 4; ++i) out.args.emplace_back(t + "%");
  out.args.emplace_back("%" + t + "%");
  out.args.emplace_back(t + "%");
  out.args.emplace_back(shortText);
  return out;
}

// The index's narrowing of a search (empty when the text gives it nothing
// to look up): the products whose texts can hold every literal run of one of
// the search's LIKE patterns, and the product whose short code equals the
// text (a comparison by the collation, not by LIKE).
SqlPart searchNarrowing(const std::string& text, const std::string& branch, bool onP) {
  const std::string t = jsTrim(text);
  std::vector<std::vector<std::string>> alternatives;
  // "%t%" and "t%" have the same literal runs; the name words are all in the
  // same document, so one alternative asks for every word.
  alternatives.push_back({"%" + t + "%"});
  if (!allDigits(t)) {
    const auto words = jsWords(t);
    if (words.size() >= 2) {
      std::vector<std::string> all;
      for (const auto& w : words) all.push_back("%" + w + "%");
      alternatives.push_back(std::move(all));
    }
  }
  std::vector<std::string> match;
  std::string cond = sqlitedb::productSearchCond("", alternatives, match);
  if (cond.empty()) return {};
  const std::string id = onP ? "p.id" : "id";
  SqlPart out;
  out.args.emplace_back(match[0]);
  if (allDigits(t)) {
    out.text = id + cond;
  } else {
    // The IN list of product ids ends with the short code's product.
    cond.pop_back();
    out.text = id + cond + " UNION ALL SELECT s.id FROM products s WHERE s.branch_id = ? AND s.short_code = ?)";
    out.args.emplace_back(branch);
    out.args.emplace_back(jsUpper(t));
  }
  return out;
}

}  // namespace

void Conds::set(const std::string& key, SqlPart p) {
  auto it = by.find(key);
  if (it == by.end()) {
    keys.push_back(key);
    by.emplace(key, std::move(p));
  } else {
    it->second = std::move(p);
  }
}

SqlPart Conds::build() const {
  SqlPart out;
  for (size_t i = 0; i < keys.size(); ++i) {
    const SqlPart& c = by.at(keys[i]);
    if (i) out.text += " AND ";
    out.text += c.text;
    out.args.insert(out.args.end(), c.args.begin(), c.args.end());
  }
  return out;
}

const std::string& qv(const QueryValues& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() ? kEmpty : it->second;
}

Filter buildFilter(const QueryValues& q, const std::string& branch, double threshold, bool searchIndex) {
  Conds where;
  std::vector<SqlPart> sum;
  std::optional<SqlPart> heldBack;

  // 1, 2: active products (unless asked otherwise) of the branch.
  const bool active = q.find("active") == q.end() || qv(q, "active") == "true";
  where.set("isActive", part("is_active = ?", {active}));
  sum.push_back(part("p.branch_id = ?", {branch}));
  sum.push_back(part("p.is_active = ?", {active}));
  where.set("branchId", part("branch_id = ?", {branch}));

  // 3, 4: category ("none": no catalogue key) and collection ("none": no category).
  const std::string& category = qv(q, "categoryId");
  if (category == "none") {
    where.set("catalogKey", part("catalog_key IS NULL"));
    sum.push_back(part("p.catalog_key IS NULL"));
  } else if (!category.empty()) {
    where.set("categoryId", part("category_id = ?", {category}));
    sum.push_back(part("p.category_id = ?", {category}));
  }
  if (qv(q, "collectionId") == "none") {
    where.set("categoryId", part("category_id IS NULL"));
    sum.push_back(part("p.category_id IS NULL"));
  }

  // 5, 6: product type and supplier.
  if (const std::string& v = qv(q, "productTypeKey"); !v.empty()) {
    where.set("productTypeKey", part("product_type_key = ?", {v}));
    sum.push_back(part("p.product_type_key = ?", {v}));
  }
  if (const std::string& v = qv(q, "supplierId"); !v.empty()) {
    where.set("supplierId", part("supplier_id = ?", {v}));
    sum.push_back(part("p.supplier_id = ?", {v}));
  }

  // 7: an explicit id list; on p it goes last.
  if (const std::string& v = qv(q, "ids"); !v.empty()) {
    const auto ids = idList(v);
    where.set("id", idIn("id", ids));
    heldBack = idIn("p.id", ids);
  }

  // 8 to 11: national catalogue states.
  if (qv(q, "needsNkt") == "true") {
    where.set("ntin", part("ntin IS NULL"));
    where.set("nktRequestId", part("nkt_request_id IS NULL"));
    sum.push_back(part("p.ntin IS NULL AND p.nkt_request_id IS NULL"));
  }
  if (qv(q, "withNkt") == "true") {
    where.set("ntin", part("ntin IS NOT NULL"));
    sum.push_back(part("p.ntin IS NOT NULL"));
  }
  if (qv(q, "xtin") == "true") {
    where.set("xtinExpiresAt", part("xtin_expires_at IS NOT NULL"));
    where.set("ntin", part("ntin IS NULL"));
    sum.push_back(part("p.xtin_expires_at IS NOT NULL AND p.ntin IS NULL"));
  }
  if (const std::string& v = qv(q, "nktSent"); v == "true") {
    where.set("nktRequestId", part("nkt_request_id IS NOT NULL"));
    sum.push_back(part("p.nkt_request_id IS NOT NULL"));
  } else if (v == "false") {
    where.set("nktRequestId", part("nkt_request_id IS NULL"));
    where.set("ntin", part("ntin IS NULL"));
    sum.push_back(part("p.nkt_request_id IS NULL AND p.ntin IS NULL"));
  }

  // 12: stock on hand.
  if (const std::string& v = qv(q, "inStock"); v == "true") {
    where.set("qty", part("qty > 0"));
    sum.push_back(part("p.qty > 0"));
  } else if (v == "false") {
    where.set("qty", part("qty <= 0"));
    sum.push_back(part("p.qty <= 0"));
  }

  // 13: low stock replaces an id list in both sets.
  if (qv(q, "lowStock") == "true") {
    where.set("id", part(std::string("id IN (") + kLowStock + ")", {branch, threshold}));
    heldBack = part(std::string("p.id IN (") + kLowStock + ")", {branch, threshold});
  }

  // 14: search.
  if (const std::string& v = qv(q, "search"); !v.empty()) {
    where.set("OR", searchCond(v, false));
    sum.push_back(searchCond(v, true));
    if (searchIndex) {
      if (SqlPart n = searchNarrowing(v, branch, false); !n.text.empty()) {
        // The candidates drive the read: the branch and activity tests stay
        // but no longer pick the index (a unary "+" changes no value).
        where.set("isActive", part("+is_active = ?", {active}));
        where.set("branchId", part("+branch_id = ?", {branch}));
        where.set("searchIndex", std::move(n));
      }
      if (SqlPart n = searchNarrowing(v, branch, true); !n.text.empty()) {
        sum[0].text = "+p.branch_id = ?";
        sum[1].text = "+p.is_active = ?";
        sum.push_back(std::move(n));
      }
    }
  }

  // 15: model variants only on request.
  if (qv(q, "variants") != "all") {
    where.set("modelId", part("model_id IS NULL"));
    sum.push_back(part("p.model_id IS NULL"));
  }

  // 16: the held-back id condition last.
  if (heldBack) sum.push_back(std::move(*heldBack));

  Filter f;
  f.where = where.build();
  for (size_t i = 0; i < sum.size(); ++i) {
    if (i) f.sum.text += " AND ";
    f.sum.text += sum[i].text;
    f.sum.args.insert(f.sum.args.end(), sum[i].args.begin(), sum[i].args.end());
  }
  return f;
}

}  // namespace catalog
