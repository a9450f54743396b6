/*
 * Checks product-model barcodes against the products, extra codes and other models of one branch,
 * and draws free internal codes. Each check returns an empty string when it passes and a ready
 * user message at the first conflict, so a caller can stop and answer with it. The matrix check
 * runs in a fixed order: presence and uniqueness per variant, then the general code, then three
 * queries over model codes, product codes and extra codes. codeText and joinTruthy turn JSON
 * members into the text that these checks compare and report.
 */
#include "catalog/models/modelcodes.h"

#include <fmt/format.h>

#include <set>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/internalcode.h"

namespace catalog {

// jsStringOr decides which JSON values count as text. A value it rejects becomes ErrUnsupported.
// Trimming makes " 123 " and "123" compare equal.
std::string codeText(const json::Value& v) {
  auto s = jsStringOr(v);
  if (!s) throw ErrUnsupported();
  return jsTrim(*s);
}

std::string joinTruthy(std::initializer_list<json::Value> values) {
  std::string out;
  bool first = true;
  for (const auto& v : values) {
    // Falsy values are skipped entirely, so a blank goes only between included values: size "42"
    // with an empty colour gives "42", not "42 ".
    if (!truthy(v)) continue;
    std::string s;
    // A truthy array or object still counts as included but adds an empty piece, so an array
    // followed by "red" gives " red".
    if (!v.isArray() && !v.isAnyObject()) s = jsStr(v).value_or(std::string());
    if (!first) out += ' ';
    out += s;
    first = false;
  }
  return out;
}

std::string generalCodeInUse(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                             const std::string& code, const std::string& exceptModel,
                             const std::string& exceptProduct) {
  const std::string c = jsTrim(code);
  // A code that is blank after trimming is never in use, so both queries are skipped.
  if (c.empty()) return {};
  sqlitedb::Args args{branch};
  std::string sql = "SELECT p.name FROM products p WHERE p.branch_id = ? AND p.is_active = 1";
  if (!exceptProduct.empty()) {
    sql += " AND p.id <> ?";
    args.emplace_back(exceptProduct);
  }
  sql += " AND (p.barcode = ? OR p.gtin = ? OR EXISTS (SELECT 1 FROM product_barcodes pb WHERE pb.product_id = p.id "
         "AND pb.barcode = ?)) LIMIT 1";
  // One copy of the code for each of the barcode, gtin and extra-code placeholders. They are
  // appended after the optional exclusion id so the binding order matches the SQL. Products are
  // queried before models, so a code held by both is reported as a product's.
  for (int i = 0; i < 3; ++i) args.emplace_back(c);
  if (auto row = q.queryRowv(ctx, sql, args))
    return fmt::format("Штрихкод {} уже занят товаром «{}»", c, (*row)[0].asText());
  sqlitedb::Args margs{branch, c};
  std::string msql = "SELECT name FROM product_models WHERE branch_id = ? AND is_active = 1 AND barcode = ?";
  if (!exceptModel.empty()) {
    msql += " AND id <> ?";
    margs.emplace_back(exceptModel);
  }
  if (auto row = q.queryRowv(ctx, msql + " LIMIT 1", margs))
    return fmt::format("Штрихкод {} — генеральный код модели «{}»", c, (*row)[0].asText());
  return {};
}

std::string checkBarcodes(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                          const json::Array& variants, const std::string& modelId, const std::string& exceptProduct,
                          const std::string& general) {
  std::vector<std::string> codes;
  std::set<std::string> seen;
  for (const auto& v : variants) {
    const json::Value* b = v.get("barcode");
    const std::string code = codeText(b ? *b : json::Value());
    if (code.empty()) {
      std::string label = joinTruthy({member(v, "size"), member(v, "color")});
      return fmt::format("У варианта «{}» не заполнен штрихкод", label.empty() ? "—" : label);
    }
    // insert(...).second is false the second time a code is seen, so the first repeat in matrix
    // order is the one reported.
    if (!seen.insert(code).second) return fmt::format("Штрихкод {} повторяется в матрице дважды", code);
    codes.push_back(code);
  }
  // Reached only with an empty matrix, since every variant either adds a code or returns above.
  if (codes.empty()) return {};
  // The general code is compared after trimming, like the variant codes in seen.
  if (const std::string g = jsTrim(general); !g.empty() && seen.count(g))
    return fmt::format("Штрихкод {} — генеральный код модели, у варианта должен быть свой", general);

  // The IN list is bound by the codes in margs, after the branch.
  const std::string in = "(" + marks(codes.size()) + ")";
  sqlitedb::Args margs{branch};
  for (const auto& c : codes) margs.emplace_back(c);
  if (auto row = q.queryRowv(
          ctx, "SELECT barcode, name FROM product_models WHERE branch_id = ? AND is_active = 1 AND barcode IN " + in +
                   " LIMIT 1",
          margs))
    return fmt::format("Штрихкод {} — генеральный код модели «{}»", (*row)[0].asText(), (*row)[1].asText());

  // The exclusions of the product rows: the model's own variants and the
  // product being split.
  std::string except;
  sqlitedb::Args exceptArgs;
  if (!modelId.empty()) {
    // Variants already in this model are not conflicts. A product with no model needs the explicit
    // NULL test, because NULL <> ? is never true in SQL and would drop it.
    except += " AND (p.model_id IS NULL OR p.model_id <> ?)";
    exceptArgs.emplace_back(modelId);
  }
  if (!exceptProduct.empty()) {
    except += " AND p.id <> ?";
    exceptArgs.emplace_back(exceptProduct);
  }
  // pargs holds the branch, then the codes, then the exclusion values. This matches the order of
  // branch, IN list and exclusions in both queries below.
  sqlitedb::Args pargs = margs;
  pargs.insert(pargs.end(), exceptArgs.begin(), exceptArgs.end());
  if (auto row = q.queryRowv(ctx,
                             "SELECT p.barcode, p.name FROM products p WHERE p.branch_id = ? AND p.is_active = 1 AND "
                             "p.barcode IN " + in + except + " LIMIT 1",
                             pargs))
    return fmt::format("Штрихкод {} уже занят товаром «{}»", (*row)[0].asText(), (*row)[1].asText());
  if (auto row = q.queryRowv(ctx,
                             "SELECT pb.barcode FROM product_barcodes pb JOIN products p ON p.id = pb.product_id "
                             "WHERE p.branch_id = ? AND p.is_active = 1 AND pb.barcode IN " + in + except + " LIMIT 1",
                             pargs))
    return fmt::format("Штрихкод {} уже занят как дополнительный у другого товара", (*row)[0].asText());
  return {};
}

std::string freshInternalBarcode(Products& p, const platform::Context& ctx, const dbtx& q, const std::string& branch) {
  const double store = storeNumber(p, ctx, branch);
  // Each candidate is tested against product codes, GTINs, extra codes and model codes. The first
  // one found in none of them is returned.
  for (int i = 0; i < 25; ++i) {
    const std::string c = internalBarcode(store);
    auto row = q.queryRow(ctx,
                          "SELECT 1 FROM products WHERE branch_id = ? AND (barcode = ? OR gtin = ?)\n"
                          "UNION ALL SELECT 1 FROM product_barcodes pb JOIN products p ON p.id = pb.product_id "
                          "WHERE p.branch_id = ? AND pb.barcode = ?\n"
                          "UNION ALL SELECT 1 FROM product_models WHERE branch_id = ? AND barcode = ? LIMIT 1",
                          branch, c, c, branch, c, branch, c);
    if (!row) return c;
  }
  throw std::runtime_error("Не удалось подобрать свободный штрихкод");
}

}  // namespace catalog
