/*
 * Decides which product write requests this service answers, registers their routes behind
 * permission checks, and supplies the lookups those handlers share. holderOf is one template over
 * the query object, so the same code-ownership search runs either on the database or inside an
 * open write transaction. findOwn reads a product row of the caller's branch, and
 * detectBarcodeType classifies a code by its digits and EAN-13 check digit.
 */
#include "catalog/product/productedit.h"

#include <vector>

#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/product/productarchive.h"
#include "catalog/product/productbarcodes.h"
#include "catalog/product/productcreate.h"
#include "catalog/product/productupdate.h"
#include "net/router.h"
#include "sqlitedb/db.h"

namespace catalog {

namespace {

// Q is the database or a transaction. The stages run in a fixed order and the first hit wins: own
// barcode or GTIN, then an extra barcode, then a model.
template <class Q>
std::string holderOf(Q& q, const platform::Context& ctx, const std::string& branch, std::string_view raw,
                     const std::string& exclude) {
  const std::string code = jsTrim(raw);
  // A code that is empty after trimming is never held, so no query runs.
  if (code.empty()) return "";
  std::optional<sqlitedb::Row> row;
  // One lookup per code column, led by that column's index: the unary plus
  // keeps the planner off (branch_id, is_active), by which it would walk the
  // whole branch when no product holds the code.
  for (const char* col : {"barcode", "gtin"}) {
    // The exclusion adds one placeholder, so the call below must pass exclude only when this
    // clause is present.
    const std::string sql = std::string("SELECT name FROM products WHERE ") + col +
                            " = ? AND +branch_id = ? AND +is_active = 1" + (exclude.empty() ? "" : " AND id <> ?") +
                            " LIMIT 1";
    row = exclude.empty() ? q.queryRow(ctx, sql, code, branch) : q.queryRow(ctx, sql, code, branch, exclude);
    if (row) break;
  }
  if (row) return (*row)[0].asText();
  // The extra barcode first (CROSS JOIN keeps that order): led by the
  // products of the branch the join visits every one of them.
  if (exclude.empty())
    row = q.queryRow(ctx,
                     "SELECT p.name FROM product_barcodes pb CROSS JOIN products p ON p.id = pb.product_id "
                     "WHERE pb.barcode = ? AND p.branch_id = ? AND p.is_active = 1 LIMIT 1",
                     code, branch);
  else
    row = q.queryRow(ctx,
                     "SELECT p.name FROM product_barcodes pb CROSS JOIN products p ON p.id = pb.product_id "
                     "WHERE pb.barcode = ? AND p.branch_id = ? AND p.is_active = 1 AND p.id <> ? LIMIT 1",
                     code, branch, exclude);
  if (row) return (*row)[0].asText();
  // Models ignore exclude, so a product's own model still counts as a holder of the code.
  for (const char* col : {"barcode", "gtin"}) {
    row = q.queryRow(ctx,
                     std::string("SELECT name FROM product_models WHERE ") + col +
                         " = ? AND +branch_id = ? AND +is_active = 1 LIMIT 1",
                     code, branch);
    // The model's name gets a prefix so the refusal can tell a model from a product.
    if (row) return "модель «" + (*row)[0].asText() + "»";
  }
  return "";
}

// A NULL column becomes nullopt, so a missing barcode or GTIN stays distinct from an empty text.
std::optional<std::string> textOrNull(const sqlitedb::Value& v) {
  if (v.isNull()) return std::nullopt;
  return v.asText();
}

}  // namespace

// With the copy and the bulk edits (catalog/import/productbulk.h).
bool OwnsProductEdit(const net::Request& r) {
  constexpr std::string_view prefix = "/api/products/";
  if (r.method == "POST" && (r.path == "/api/products" || r.path == "/api/products/")) return true;
  if (r.method == "PUT" &&
      oneOf(r.path, {"/api/products/bulk-category", "/api/products/bulk-shop-visible", "/api/products/bulk-attributes"}))
    return true;
  // Paths that do not start with the prefix are rejected here, before the first segment is checked
  // as a record id.
  if (r.path.size() <= 13 || r.path.compare(0, prefix.size(), prefix) != 0) return false;
  const auto seg = segments(std::string_view(r.path).substr(prefix.size()));
  if (!recordID(seg[0])) return false;
  if ((r.method == "DELETE" || r.method == "PUT") && seg.size() == 1) return true;
  if (r.method == "POST" && seg.size() == 2)
    return seg[1] == "restore" || seg[1] == "purge" || seg[1] == "barcodes" || seg[1] == "copy";
  // A barcode removal needs a non-empty barcode id as its third segment.
  if (r.method == "DELETE" && seg.size() == 3) return seg[1] == "barcodes" && !seg[2].empty();
  if (r.method == "PUT" && seg.size() == 4)
    return seg[1] == "barcodes" && !seg[2].empty() && seg[3] == "primary";
  return false;
}

void routeEdit(Products& p) {
  p.mux->handle("DELETE /api/products/{id}", auth(p, "products.delete", deactivate));
  p.mux->handle("PUT /api/products/{id}", auth(p, "products.edit", update));
  p.mux->handle("POST /api/products", auth(p, "products.create", create));
  // This second registration means the trailing-slash form accepted by OwnsProductEdit also
  // reaches create.
  p.mux->handle("POST /api/products/{$}", auth(p, "products.create", create));
  p.mux->handle("POST /api/products/{id}/restore", auth(p, "products.delete", restore));
  p.mux->handle("POST /api/products/{id}/purge", auth(p, "products.delete", purge));
  p.mux->handle("POST /api/products/{id}/barcodes", auth(p, "products.edit", addBarcode));
  p.mux->handle("DELETE /api/products/{id}/barcodes/{barcodeId}", auth(p, "products.edit", removeBarcode));
  p.mux->handle("PUT /api/products/{id}/barcodes/{barcodeId}/primary", auth(p, "products.edit", setPrimaryBarcode));
}

std::optional<ProdRow> findOwn(Products& p, const platform::Context& ctx, const std::string& id,
                               const std::string& branch) {
  auto row = p.db().queryRow(
      ctx, "SELECT id, name, barcode, gtin, is_active, branch_id FROM products WHERE id = ? AND branch_id = ? LIMIT 1",
      id, branch);
  if (!row) return std::nullopt;
  const auto& r = *row;
  // The fields are taken positionally, so their order must follow the SELECT column list.
  return ProdRow{r[0].asText(), r[1].asText(), textOrNull(r[2]), textOrNull(r[3]), r[4].asBool(), r[5].asText()};
}

std::string codeInUse(Products& p, const platform::Context& ctx, const std::string& branch, std::string_view code,
                      const std::string& exclude) {
  // Binding the database as a const reference makes holderOf's Q the const database type.
  const sqlitedb::DB& db = p.db();
  return holderOf(db, ctx, branch, code, exclude);
}

std::string codeInUse(sqlitedb::Tx& tx, const platform::Context& ctx, const std::string& branch,
                      std::string_view code, const std::string& exclude) {
  return holderOf(tx, ctx, branch, code, exclude);
}

std::string detectBarcodeType(std::string_view raw) {
  const std::string code = jsTrim(raw);
  bool digits = !code.empty();
  for (char c : code)
    if (c < '0' || c > '9') digits = false;
  if (digits && code.size() == 13) {
    int sum = 0;
    // The first twelve digits are weighted 1,3,1,3 and so on. For 4006381333931 the sum is 89, so
    // the expected check digit is (10 − 9) % 10 = 1, which matches the last digit, and the code is
    // "ean13".
    for (int i = 0; i < 12; ++i) sum += (code[i] - '0') * (i % 2 == 0 ? 1 : 3);
    if (code[12] - '0' == (10 - sum % 10) % 10) return code[0] == '2' ? "internal" : "ean13";
  }
  // Thirteen digits with a wrong check digit, fourteen or more digits, or an empty code all fall
  // through to "custom".
  if (digits && code.size() <= 12) return "legacy";
  return "custom";
}

}  // namespace catalog
