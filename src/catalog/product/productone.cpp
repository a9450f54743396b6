#include "catalog/product/productone.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/productread.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/tables.h"
#include "catalog/product/productload.h"

namespace catalog {

namespace {

using Args = std::initializer_list<sqlitedb::Arg>;

json::Array load(Products& p, const platform::Context& ctx, std::string_view where, Args args) {
  return loadProducts(p, ctx, false, where, std::span<const sqlitedb::Arg>(args.begin(), args.size()));
}

std::optional<json::Value> model(Products& p, const platform::Context& ctx, std::string_view where, Args args) {
  return findModel(p, ctx, where, std::span<const sqlitedb::Arg>(args.begin(), args.size()));
}

// The one active product of the branch that the code names by one of its
// own codes or an extra barcode. When several do, the order is fixed: the
// own barcode or GTIN, then an extra barcode, then the temporary XTIN; the
// smaller id first within each.
//
// The unary "+" on branch_id and is_active keeps SQLite's planner (which has
// no statistics) off the (branch_id, is_active) index, which holds every
// product of the branch, and on the index of the code column; the XTIN is
// looked up on the (branch_id, xtin) index.
std::optional<json::Value> productByCode(Products& p, const platform::Context& ctx, const std::string& branch,
                                         const std::string& code) {
  auto rows = load(p, ctx, "+branch_id = ? AND +is_active = 1 AND (barcode = ? OR gtin = ?) ORDER BY id LIMIT 1",
                   {branch, code, code});
  if (rows.empty())
    rows = load(p, ctx,
                "id IN (SELECT product_id FROM product_barcodes WHERE barcode = ?) AND +branch_id = ? AND "
                "+is_active = 1 ORDER BY id LIMIT 1",
                {code, branch});
  if (rows.empty())
    rows = load(p, ctx, "branch_id = ? AND +is_active = 1 AND xtin = ? ORDER BY id LIMIT 1", {branch, code});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// The code lookup's answer, or false when nothing fits (404).
bool lookup(Products& p, net::ResponseWriter& w, const platform::Context& ctx, const std::string& branch,
            const std::string& code) {
  // 1: a product's own code or extra barcode.
  if (auto prod = productByCode(p, ctx, branch, code)) {
    ok(w, 200, std::move(*prod));
    return true;
  }
  // 2: a model's barcode or GTIN.
  if (auto m = model(p, ctx, "branch_id = ? AND is_active = 1 AND (barcode = ? OR gtin = ?)", {branch, code, code})) {
    modelPick(w, code, *m);
    return true;
  }
  // 3: a national code, possibly shared.
  json::Array national = load(p, ctx, "+branch_id = ? AND +is_active = 1 AND ntin = ? ORDER BY id LIMIT 20", {branch, code});
  if (national.size() == 1) {
    ok(w, 200, std::move(national.front()));
    return true;
  }
  if (national.size() >= 2) {
    const json::Value& first = std::as_const(national.front())["modelId"];
    bool common = !first.isNull();
    for (const auto& prod : national) common = common && prod["modelId"] == first;
    if (common) {
      if (auto m = model(p, ctx, "id = ?", {str(first)})) {
        modelPick(w, code, *m);
        return true;
      }
    }
    const size_t n = national.size();
    ambiguous(w, fmt::format("Код {} — национальный, он у {} товаров. Выберите нужный.", code, n),
              std::move(national));
    return true;
  }
  // 4: a short code of a product or of a model.
  if (!isShortCode(code)) return false;
  const std::string c = jsUpper(jsTrim(code));
  json::Array byShort = load(p, ctx, "branch_id = ? AND is_active = 1 AND short_code = ? LIMIT 1", {branch, c});
  if (!byShort.empty()) {
    ok(w, 200, std::move(byShort.front()));
    return true;
  }
  auto m = model(p, ctx, "branch_id = ? AND is_active = 1 AND short_code = ?", {branch, c});
  if (!m) return false;
  json::Array variants = load(p, ctx, "branch_id = ? AND is_active = 1 AND model_id = ? ORDER BY id LIMIT 50",
                              {branch, str(std::as_const(*m)["modelId"])});
  if (variants.size() == 1) {
    ok(w, 200, std::move(variants.front()));
    return true;
  }
  if (variants.size() >= 2) {
    ambiguous(w, fmt::format("Код {} — модель «{}». Выберите размер.", c, str(std::as_const(*m)["name"])), std::move(variants));
    return true;
  }
  return false;
}

}  // namespace

std::optional<json::Value> findModel(Products& p, const platform::Context& ctx, std::string_view where,
                                     std::span<const sqlitedb::Arg> args) {
  std::string sql = "SELECT id, name, barcode, axes FROM product_models WHERE ";
  sql += where;
  sql += " LIMIT 1";
  auto row = onev(ctx, p.db(), sql, args);
  if (!row) return std::nullopt;
  const json::Value& m = *row;
  json::Value barcode = m["barcode"];
  if (!barcode.isString() || barcode.asString().empty()) barcode = nullptr;
  json::Value axes = json::Array{"size"};
  if (m["axes"].isRaw()) {
    if (auto parsed = json::tryParse(m["axes"].text()); parsed && parsed->isArray() && parsed->size() > 0)
      axes = std::move(*parsed);
  }
  return json::Value(json::Map{{"modelId", m["id"]}, {"name", m["name"]}, {"barcode", std::move(barcode)},
                               {"axes", std::move(axes)}});
}

void modelPick(net::ResponseWriter& w, std::string_view code, const json::Value& model) {
  writeJSON(w, 409,
            json::Map{{"success", false},
                      {"message", fmt::format("Код {} — общий для модели «{}». Выберите размер и цвет.", code,
                                              str(model["name"]))},
                      {"errors", json::Map{{"code", "model"}, {"model", model}}}});
}

void ambiguous(net::ResponseWriter& w, std::string_view message, json::Array items) {
  writeJSON(w, 409,
            json::Map{{"success", false},
                      {"message", message},
                      {"errors", json::Map{{"code", "ambiguous"}, {"items", std::move(items)}}}});
}

bool isShortCode(std::string_view text) {
  const std::string c = jsUpper(jsTrim(text));
  if (RE2::FullMatch(c, shortDigits())) return true;
  if (c.size() != 4) return false;
  static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
  for (char ch : c)
    if (kAlphabet.find(ch) == std::string_view::npos) return false;
  return true;
}

void one(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Array rows;
  try {
    const std::string id = r.pathValue("id");
    const sqlitedb::Arg args[] = {id, u.BranchID};
    rows = loadProducts(p, r.ctx, true, "id = ? AND branch_id = ?", args);
  } catch (const std::exception& e) {
    fail(p, w, e);
    return;
  }
  if (rows.empty()) {
    bad(w, 404, "Товар не найден");
    return;
  }
  ok(w, 200, std::move(rows.front()));
}

void byBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    if (lookup(p, w, r.ctx, u.BranchID, r.pathValue("code"))) return;
  } catch (const std::exception& e) {
    fail(p, w, e);
    return;
  }
  bad(w, 404, "Товар с таким кодом не найден");
}

}  // namespace catalog
