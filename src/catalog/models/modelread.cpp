/*
 * Serves the read-only HTTP endpoints for product models of the user's branch: a paged list with
 * per-model variant aggregates, one model with its full variants and legacy codes, and a compact
 * variant matrix. OwnsModelRead decides which GET requests these handlers claim, and routeModels
 * binds the same paths behind the products.view permission. Handlers first load the model rows,
 * then fetch their variants and the category and supplier names in batched IN queries keyed by id.
 * Every variant list is sorted with sizeOrder, so all endpoints show variants in the same order.
 */
#include "catalog/models/modelread.h"

#include <algorithm>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/productread.h"
#include "catalog/core/registrars.h"
#include "catalog/product/modelform.h"
#include "catalog/product/productfilter.h"
#include "net/router.h"

namespace catalog {

// Mirrors the routes below. The list path is claimed only when its query string passes listQuery.
// An item path must hold a valid record id and nothing more, or exactly "/variants" after it, so
// "/api/product-models/{id}/variants/x" is not claimed.
bool OwnsModelRead(const net::Request& r) {
  if (r.method != "GET") return false;
  constexpr std::string_view head = "/api/product-models";
  std::string_view path = r.path;
  if (path == head || path == "/api/product-models/") return listQuery(r.rawQuery).has_value();
  if (!startsWith(path, std::string(head) + "/")) return false;
  std::string_view rest = path.substr(head.size() + 1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return recordID(rest);
  return recordID(rest.substr(0, slash)) && rest.substr(slash) == "/variants";
}

void routeModels(Products& p) {
  p.mux->handle("GET /api/product-models", auth(p, "products.view", modelList));
  p.mux->handle("GET /api/product-models/{$}", auth(p, "products.view", modelList));
  p.mux->handle("GET /api/product-models/{id}", auth(p, "products.view", modelOne));
  p.mux->handle("GET /api/product-models/{id}/variants", auth(p, "products.view", modelVariants));
}

const std::vector<std::string_view>& inheritedCols() {
  static const std::vector<std::string_view> cols = {
      "ntin",          "ntin_assigned_at", "xtin",           "xtin_assigned_at", "xtin_expires_at",
      "nkt_request_id", "nkt_status",      "nkt_comment",    "nkt_fields",       "nkt_category_code",
      "nkt_category_name", "nkt_category_path", "code_conflict", "code_checked_at", "category_id",
      "brand",         "season",           "catalog_key",    "audience",         "supplier_id",
      "product_type_key", "photo_url",     "photo_path"};
  return cols;
}

std::string sizeOrder(std::string_view t) {
  const std::string s(t);
  // For t = "p." this gives "(p.size GLOB '[0-9]*') DESC, CAST(p.size AS REAL), p.size". Sizes
  // "10", "9" and "M" then sort as 9, 10, M, because the numeric cast puts 9 before 10 where plain
  // text would not.
  return "(" + s + "size GLOB '[0-9]*') DESC, CAST(" + s + "size AS REAL), " + s + "size";
}

std::map<std::string, std::string> modelNames(Products& p, const platform::Context& ctx, const json::Array& rows) {
  std::set<std::string> cats, sups;
  for (const auto& r : rows) {
    // Only string ids are collected. The sets drop repeats, so each id is queried once.
    if (const json::Value* c = r.get("categoryId"); c && c->isString()) cats.insert(c->asString());
    if (const json::Value* s = r.get("supplierId"); s && s->isString()) sups.insert(s->asString());
  }
  std::map<std::string, std::string> out;
  auto fill = [&](const char* head, const std::set<std::string>& ids, const std::string& prefix) {
    // The query for a table is skipped when no row names such an id. The "c:" and "s:" prefixes
    // keep a category and a supplier that share an id apart in the one map.
    if (ids.empty()) return;
    Grouped g = groupIn(ctx, p.db(), head, std::vector<std::string>(ids.begin(), ids.end()), "", "id");
    for (const auto& [id, list] : g)
      for (const auto& row : list)
        if (const json::Value* n = row.get("name"); n && n->isString()) out[prefix + id] = n->asString();
  };
  fill("SELECT id, name FROM categories WHERE id IN ", cats, "c:");
  fill("SELECT id, name FROM distributors WHERE id IN ", sups, "s:");
  return out;
}

namespace {

// intOr: empty gives the default, else the decimal value (the query gate
// has already allowed only up to nine digits).
int64_t intOr(const std::string& v, int64_t def) { return v.empty() ? def : std::stoll(v); }

// An empty or non-string value becomes null, so a blank colour hex reaches the client as null.
json::Value orNullText(const json::Value& v) {
  return v.isString() && !v.asString().empty() ? v : json::Value();
}

}  // namespace

void modelList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = listQuery(r.rawQuery);
  // A query string that listQuery rejects is handed to toLegacy with an empty body instead of
  // being answered here.
  if (!q) return toLegacy(p, w, r, std::string());
  // A page below 1 becomes 1. A limit that is absent or 0 becomes 50, and any limit is then
  // clamped to 1–200. For example, limit=500 gives 200, and page=3 with limit 50 gives offset 100.
  int64_t page = std::max<int64_t>(intOr(qv(*q, "page"), 1), 1);
  int64_t limit = intOr(qv(*q, "limit"), 50);
  if (limit == 0) limit = 50;
  limit = std::clamp<int64_t>(limit, 1, 200);

  std::string where = "branch_id = ? AND is_active = ?";
  // Only the exact value "false" lists archived models; any other value, or none, lists active
  // ones.
  sqlitedb::Args args{u.BranchID, qv(*q, "active") != "false"};
  if (const std::string& cat = qv(*q, "categoryId"); !cat.empty()) {
    where += " AND category_id = ?";
    args.emplace_back(cat);
  }
  if (const std::string& search = qv(*q, "search"); !search.empty()) {
    where +=
        " AND (name LIKE ? OR brand LIKE ? OR barcode LIKE ? OR ntin LIKE ? OR xtin LIKE ?\n  OR EXISTS (SELECT 1 FROM "
        "products v WHERE v.model_id = product_models.id AND v.barcode LIKE ?))";
    // Six copies of the %search% pattern, one for each LIKE placeholder, including the variant
    // barcode match inside EXISTS.
    for (int i = 0; i < 6; ++i) args.emplace_back("%" + search + "%");
  }
  try {
    // The page arguments are a copy because the count below reuses args without LIMIT and OFFSET.
    // total therefore counts every match rather than just this page, and it is 0 when the count
    // returns no row.
    sqlitedb::Args pageArgs = args;
    pageArgs.emplace_back(limit);
    pageArgs.emplace_back((page - 1) * limit);
    json::Array rows = rowsAsMapsv(r.ctx, p.db(),
                                   "SELECT * FROM product_models WHERE " + where +
                                       " ORDER BY name ASC, id ASC LIMIT ? OFFSET ?",
                                   pageArgs);
    auto cnt = p.db().queryRowv(r.ctx, "SELECT COUNT(*) FROM product_models WHERE " + where, args);
    const int64_t total = cnt ? (*cnt)[0].asInt() : 0;
    json::Array items;
    if (!rows.empty()) {
      std::vector<std::string> ids;
      for (const auto& m : rows) ids.push_back(textOf(m, "id"));
      // Variants for all models on the page come from one IN query and are grouped by modelId.
      // Within a model they follow sizeOrder, then colour, then id.
      Grouped vars = groupIn(r.ctx, p.db(),
                             "SELECT id, name, qty, price_in, price_out, size, color, color_hex, barcode, ntin, "
                             "model_id FROM products WHERE is_active = 1 AND model_id IN ",
                             ids, " ORDER BY model_id, " + sizeOrder("") + ", color, id", "modelId");
      auto names = modelNames(p, r.ctx, rows);
      for (const auto& m : rows) {
        json::Array variants, sizes, colors;
        std::set<std::string> seenSizes, seenColors;
        // priceMin and priceMax consider only positive sale prices; when there are none, both stay
        // 0. Sale prices 0, 1200 and 900 give min 900 and max 1200.
        double totalQty = 0, priceMin = 0, priceMax = 0;
        bool anyPrice = false;
        auto it = vars.find(textOf(m, "id"));
        if (it != vars.end())
          for (const auto& v : it->second) {
            const double qty = num(member(v, "qty")), out = num(member(v, "priceOut"));
            variants.emplace_back(json::Map{{"id", member(v, "id")},
                                            {"name", member(v, "name")},
                                            {"size", member(v, "size")},
                                            {"color", member(v, "color")},
                                            {"colorHex", orNullText(member(v, "colorHex"))},
                                            {"barcode", member(v, "barcode")},
                                            {"ntin", member(v, "ntin")},
                                            {"qty", member(v, "qty")},
                                            {"priceIn", num(member(v, "priceIn"))},
                                            {"priceOut", out}});
            totalQty += qty;
            if (out > 0) {
              priceMin = anyPrice ? std::min(priceMin, out) : out;
              priceMax = anyPrice ? std::max(priceMax, out) : out;
              anyPrice = true;
            }
            // Each size and colour is listed once, in the order first met, which follows the
            // variant order. Blank values are left out.
            if (auto s = textOf(v, "size"); !s.empty() && seenSizes.insert(s).second) sizes.emplace_back(s);
            if (auto c = textOf(v, "color"); !c.empty() && seenColors.insert(c).second) colors.emplace_back(c);
          }
        const double count = double(variants.size());
        json::Map extra{{"variants", json::Value(std::move(variants))},
                        {"variantsCount", count},
                        {"totalQty", totalQty},
                        {"priceMin", priceMin},
                        {"priceMax", priceMax},
                        {"sizes", json::Value(std::move(sizes))},
                        {"colors", json::Value(std::move(colors))}};
        items.push_back(serializeModel(m, names, extra));
      }
    }
    ok(w, 200,
       json::Map{{"items", json::Value(std::move(items))},
                 {"total", double(total)},
                 {"page", double(page)},
                 {"limit", double(limit)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void modelOne(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    const std::string id = r.pathValue("id");
    // The branch condition makes a model from another branch answer 404, the same as a missing
    // one.
    auto m = one(r.ctx, p.db(), "SELECT * FROM product_models WHERE id = ? AND branch_id = ? LIMIT 1", id, u.BranchID);
    if (!m) return bad(w, 404, "Модель не найдена");
    json::Array variants;
    for (const auto& v : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT * FROM products WHERE model_id = ? AND is_active = 1 ORDER BY " +
                                        sizeOrder("") + ", color, id",
                                    id))
      variants.push_back(serializeVariant(v));
    json::Array legacy;
    // Legacy codes are the product_barcodes rows of type legacy on the model's active variants,
    // each labelled with its variant's size and colour.
    for (const auto& row : rowsAsMaps(r.ctx, p.db(),
                                      "SELECT pb.barcode, p.size, p.color FROM product_barcodes pb JOIN products p ON "
                                      "p.id = pb.product_id\n  WHERE pb.type = 'legacy' AND p.model_id = ? AND "
                                      "p.is_active = 1 ORDER BY pb.barcode, pb.id",
                                      id)) {
      std::string label;
      // The label joins the non-empty size and colour with one blank, giving "42 red", "red"
      // alone, or "" when both are blank.
      for (const char* k : {"size", "color"})
        if (auto s = textOf(row, k); !s.empty()) label += (label.empty() ? "" : " ") + s;
      legacy.emplace_back(json::Map{{"barcode", member(row, "barcode")}, {"variant", label}});
    }
    // modelNames takes a list, so the single model is wrapped in a one-element array.
    auto names = modelNames(p, r.ctx, json::Array{*m});
    ok(w, 200,
       serializeModel(*m, names,
                      json::Map{{"variants", json::Value(std::move(variants))},
                                {"legacyCodes", json::Value(std::move(legacy))}}));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void modelVariants(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    const std::string id = r.pathValue("id");
    auto m = one(r.ctx, p.db(), "SELECT id, name, axes FROM product_models WHERE id = ? AND branch_id = ? LIMIT 1", id,
                 u.BranchID);
    if (!m) return bad(w, 404, "Модель не найдена");
    // Unlike the full view, variants here are filtered by branch as well as by model, and carry
    // only the listed columns.
    json::Array variants = rowsAsMaps(r.ctx, p.db(),
                                      "SELECT id, name, size, color, color_hex, barcode, price_out, qty, "
                                      "discount_percent FROM products\n  WHERE model_id = ? AND branch_id = ? AND "
                                      "is_active = 1 ORDER BY " +
                                          sizeOrder("") + ", color, id",
                                      id, u.BranchID);
    ok(w, 200,
       json::Map{{"id", member(*m, "id")},
                 {"name", member(*m, "name")},
                 {"axes", axesOf(member(*m, "axes"))},
                 {"variants", json::Value(std::move(variants))}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
