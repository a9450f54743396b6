/*
 * Serves the product types of the user's branch: the list, create, update and remove handlers,
 * which share the product_types table through typesOf and findType. OwnsProductTypes names the
 * requests this side answers, and routeProductTypes binds the same paths with their permissions.
 * Create and update hand a request to the legacy side (toLegacy) when its body cannot be read,
 * when a value cannot be stored natively (HandOver) or when columnsFit rejects it. Each successful
 * write then runs in the same order: database change, invalidateTypes, audit where present, reply.
 * The list narrows the rows by the branch's effective industry profile unless all=true.
 */
#include "catalog/refdata/producttypes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/product/columnsfit.h"
#include "catalog/product/productlist.h"
#include "catalog/refdata/profiles.h"
#include "catalog/refdata/translit.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The 404 message shared by update and remove when findType finds no row.
constexpr std::string_view kNotFound = "Вид товара не найден";

// Thrown by the body readers below: the request goes to the legacy side.
struct HandOver {};

// group, code, oktruName, branch: falsy → NULL, a non-empty text as sent,
// any other truthy value cannot be stored natively.
json::Value optionalText(const json::Value& v) {
  if (!truthy(v)) return json::Value();
  if (!v.isString()) throw HandOver{};
  return v;
}

// Only a JSON array is stored, as its marshalled text. Anything else, a missing field included,
// stores an empty array. Update calls this for arrays only.
std::string keywordsText(const json::Value& v) { return v.isArray() ? json::marshal(v) : std::string("[]"); }

// Values reaching here are null, bools, integers or texts. Anything else is bound as its string
// form. Raw keyword JSON is wrapped as RawJson by productTypeUpdate instead of coming here.
sqlitedb::Arg argOf(const json::Value& v) {
  if (v.isNull()) return sqlitedb::Arg();
  if (v.isBool()) return sqlitedb::Arg(v.asBool());
  if (v.isInt()) return sqlitedb::Arg(v.asInt());
  return sqlitedb::Arg(v.asString());
}

// The fields update and remove need: id for the WHERE clause, key for the product count, name as
// the fallback when a blank name is sent.
struct TypeRow {
  std::string id, key, name;
};

// An exact key match inside the branch, or none when no row exists. Database errors propagate to
// the handler's catch.
std::optional<TypeRow> findType(Products& p, const platform::Context& ctx, const std::string& branch,
                                const std::string& key) {
  auto row = p.db().queryRow(ctx, "SELECT id, `key`, name FROM product_types WHERE branch_id = ? AND `key` = ? LIMIT 1",
                             branch, key);
  if (!row) return std::nullopt;
  return TypeRow{(*row)[0].asText(), (*row)[1].asText(), (*row)[2].asText()};
}

}  // namespace

// Mirrors routeProductTypes path by path. PUT and DELETE are accepted for exactly one non-empty
// segment after the prefix: "/api/products/types/shoes" is owned, while "/api/products/types/" and
// "/api/products/types/a/b" are not.
bool OwnsProductTypes(const net::Request& r) {
  if (r.method == "POST") return r.path == "/api/products/types";
  if (r.method == "GET")
    return oneOf(r.path, {"/api/products/product-types", "/api/products/xtin-expiring", "/api/products/industry-profiles"});
  if (r.method == "PUT" || r.method == "DELETE") {
    constexpr std::string_view prefix = "/api/products/types/";
    if (!startsWith(r.path, prefix)) return false;
    std::string_view rest = std::string_view(r.path).substr(prefix.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
  }
  return false;
}

// Viewing needs products.view, and every write needs products.edit. The paths must stay in step
// with OwnsProductTypes.
void routeProductTypes(Products& p) {
  p.mux->handle("GET /api/products/product-types", auth(p, "products.view", productTypesList));
  p.mux->handle("POST /api/products/types", auth(p, "products.edit", productTypeCreate));
  p.mux->handle("PUT /api/products/types/{key}", auth(p, "products.edit", productTypeUpdate));
  p.mux->handle("DELETE /api/products/types/{key}", auth(p, "products.edit", productTypeRemove));
  p.mux->handle("GET /api/products/industry-profiles", auth(p, "products.view", industryProfilesRead));
  p.mux->handle("GET /api/products/xtin-expiring", auth(p, "products.view", xtinExpiring));
}

// The SQL is built only from fixed fragments; the branch is the single bound argument. Inactive
// rows are excluded only when all is false.
json::Array typesOf(Products& p, const platform::Context& ctx, const std::string& branch, bool all) {
  std::string sql = "SELECT * FROM product_types WHERE branch_id = ?";
  if (!all) sql += " AND is_active = 1";
  sql += " ORDER BY sort_order ASC, name ASC";
  return rowsAsMaps(ctx, p.db(), sql, branch);
}

// Shapes a stored row for the API. Missing, non-text or empty optional texts become null, while a
// falsy group becomes "".
json::Map typePub(const json::Value& row) {
  auto textOrNull = [&row](const char* k) -> json::Value {
    const json::Value* v = row.get(k);
    if (v && v->isString() && !v->asString().empty()) return *v;
    return json::Value();
  };
  const json::Value* group = row.get("groupName");
  json::Value keywords = json::Array{};
  // keywords may come back already decoded or as stored text. Text is parsed a second time, and a
  // value that is not an array leaves the empty array in place.
  if (const json::Value* kw = row.get("keywords")) {
    json::Value decoded = jsonField(*kw);
    if (kw->isString()) decoded = json::tryParse(kw->asString()).value_or(json::Value());
    if (decoded.isArray()) keywords = std::move(decoded);
  }
  // Only a real boolean true gives true; a numeric 1 or a missing field gives false.
  const json::Value* active = row.get("isActive");
  return json::Map{{"key", member(row, "key")},
                   {"name", member(row, "name")},
                   {"group", group && truthy(*group) ? *group : json::Value("")},
                   {"code", textOrNull("oktruCode")},
                   {"oktruName", textOrNull("oktruName")},
                   {"branch", textOrNull("oktruBranch")},
                   {"keywords", std::move(keywords)},
                   {"sortOrder", member(row, "sortOrder")},
                   {"isActive", active && active->isBool() && active->asBool()}};
}

void invalidateTypes(Products& p, const std::string& branch) {
  try {
    p.lg().Bridge(platform::Context::background().withTimeout(std::chrono::seconds(3)), "product-types-invalidate",
                  json::Map{{"branchId", branch}});
  } catch (const std::exception& e) {
    platform::logf("[ВИДЫ] кэш кассы не сброшен: {}", e.what());
  }
}

// An unreadable query string goes to the fallback. all is on only for the exact text "true", and
// that case skips the profile filter.
void productTypesList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  const bool all = qv(*q, "all") == "true";
  json::Array rows;
  try {
    rows = typesOf(p, r.ctx, u.BranchID, all);
    if (!all) {
      industryProfile prof;
      // A niche name of an unsupported kind is answered by the fallback. Every other error reaches
      // fail through the outer catch.
      try {
        prof = effectiveProfile(p, r.ctx, u.BranchID);
      } catch (const ErrUnsupported&) {
        return p.fallback(w, r);
      }
      // With TypeKeys set, only rows whose key is listed are kept, in their sort order. A profile
      // listing only "other" leaves just that row; a profile without TypeKeys keeps every row.
      if (prof.TypeKeys) {
        json::Array kept;
        for (auto& row : rows)
          if (std::find(prof.TypeKeys->begin(), prof.TypeKeys->end(), textOf(row, "key")) != prof.TypeKeys->end())
            kept.push_back(std::move(row));
        rows = std::move(kept);
      }
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Array out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(typePub(row));
  ok(w, 200, std::move(out));
}

// Both name and key must be JSON strings, though key may be empty; otherwise the legacy side takes
// the request. A name that is blank after trimming gets a 400.
void productTypeCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto name = jsStringOr(b.obj["name"]);
  auto bodyKey = jsStringOr(b.obj["key"]);
  if (!name || !bodyKey) return toLegacy(p, w, r, b.raw);
  const std::string nm = jsTrim(*name);
  if (nm.empty()) return bad(w, 400, "Укажите название вида");
  try {
    // Inactive rows are read too, so a hidden type's key still counts as taken. The row count also
    // becomes the new sort_order, which puts the new type last: with 3 existing types it gets 3.
    json::Array rows = typesOf(p, r.ctx, u.BranchID, true);
    std::vector<std::string> taken;
    for (const auto& row : rows) taken.push_back(textOf(row, "key"));
    std::string key = jsTrim(*bodyKey);
    // slugKey never returns a taken key. The 409 below can therefore only come from a key sent in
    // the body.
    if (key.empty()) key = slugKey(nm, taken);
    if (std::find(taken.begin(), taken.end(), key) != taken.end()) return bad(w, 409, "Такой вид уже есть");
    std::vector<json::Value> opt;
    try {
      // opt keeps the order group, code, oktruName, branch. That order is what the columnsFit call
      // and the INSERT index by.
      for (const char* k : {"group", "code", "oktruName", "branch"}) opt.push_back(optionalText(b.obj[k]));
    } catch (const HandOver&) {
      return toLegacy(p, w, r, b.raw);
    }
    const std::string keywords = keywordsText(b.obj["keywords"]);
    if (!columnsFit(p, r.ctx, "product_types", {"key", "name", "group_name", "oktru_code", "oktru_name", "oktru_branch"},
                    {json::Value(key), json::Value(nm), opt[0], opt[1], opt[2], opt[3]}))
      return toLegacy(p, w, r, b.raw);
    const std::string id = mysqldb::NewID();
    p.db().exec(r.ctx,
                "INSERT INTO product_types (id, branch_id, `key`, name, group_name, oktru_code, oktru_name, "
                "oktru_branch, keywords, sort_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                id, u.BranchID, key, nm, argOf(opt[0]), argOf(opt[1]), argOf(opt[2]), argOf(opt[3]),
                sqlitedb::RawJson{keywords}, static_cast<int64_t>(rows.size()));
    // Invalidation and audit run only after the INSERT has succeeded. A failing INSERT skips both
    // and ends in fail.
    invalidateTypes(p, u.BranchID);
    audit(p, r.ctx, "product_type.create", "product_type", id, u, json::Map{{"key", key}, {"name", nm}});
    ok(w, 201, json::Map{{"key", key}, {"name", nm}}, "Вид товара добавлен");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Only the fields present in the body are changed. updated_at is always set, and the key itself is
// never changed here.
void productTypeUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    auto t = findType(p, r.ctx, u.BranchID, r.pathValue("key"));
    if (!t) return bad(w, 404, kNotFound);
    std::vector<std::string> sets{"updated_at = UTC_TIMESTAMP(3)"};
    std::vector<std::string> cols;
    std::vector<json::Value> vals;
    // sets starts with updated_at, which has no bound value. cols and vals stay parallel to the
    // remaining sets entries, so the bound arguments are vals in order, then the id.
    auto change = [&](const char* col, json::Value v) {
      sets.push_back(std::string(col) + " = ?");
      cols.push_back(col);
      vals.push_back(std::move(v));
    };
    const json::Value& body = b.obj;
    try {
      if (const json::Value* v = body.get("name")) {
        auto s = jsStr(*v);
        if (!s) throw HandOver{};
        std::string trimmed = jsTrim(*s);
        // A blank name rewrites the current name instead of clearing it. A name that is not a
        // string goes to the legacy side.
        change("name", trimmed.empty() ? json::Value(t->name) : json::Value(trimmed));
      }
      static constexpr std::pair<const char*, const char*> opt[] = {
          {"group", "group_name"}, {"code", "oktru_code"}, {"oktruName", "oktru_name"}, {"branch", "oktru_branch"}};
      for (const auto& [field, col] : opt)
        if (const json::Value* v = body.get(field)) change(col, optionalText(*v));
      // keywords that are not an array are ignored silently rather than handed over.
      if (const json::Value* v = body.get("keywords"); v && v->isArray()) change("keywords", json::Value::raw(keywordsText(*v)));
      // Any value is taken by its truthiness, so "" or 0 hides the type.
      if (const json::Value* v = body.get("isActive")) change("is_active", json::Value(truthy(*v)));
      // NaN becomes 0, while fractions and magnitudes beyond 2147483647 go to the legacy side. 7
      // is stored as 7; 3.5 is handed over.
      if (const json::Value* v = body.get("sortOrder")) {
        auto n = jsNumber(*v);
        if (!n) throw HandOver{};
        double x = std::isnan(*n) ? 0 : *n;
        if (x != std::trunc(x) || std::fabs(x) > 2147483647.0) throw HandOver{};
        change("sort_order", json::Value(static_cast<int64_t>(x)));
      }
    } catch (const HandOver&) {
      return toLegacy(p, w, r, b.raw);
    }
    // Only the changed columns are checked. When the body changes nothing, cols is empty and just
    // updated_at is written.
    if (!columnsFit(p, r.ctx, "product_types", cols, vals)) return toLegacy(p, w, r, b.raw);
    std::string sql = "UPDATE product_types SET ";
    sqlitedb::Args args;
    for (size_t i = 0; i < sets.size(); ++i) {
      if (i) sql += ", ";
      sql += sets[i];
    }
    // Keyword values marked raw are bound as RawJson so they are stored as JSON, not as a quoted
    // string.
    for (const auto& v : vals) args.push_back(v.isRaw() ? sqlitedb::Arg(sqlitedb::RawJson{std::string(v.text())}) : argOf(v));
    sql += " WHERE id = ?";
    args.emplace_back(t->id);
    p.db().execv(r.ctx, sql, args);
    std::optional<sqlitedb::Row> back;
    try {
      // The reply carries the stored key and name. If this re-read fails, the error is reported
      // even though the UPDATE has already been applied.
      back = p.db().queryRow(r.ctx, "SELECT `key`, name FROM product_types WHERE id = ?", t->id);
      if (!back) throw std::runtime_error("нет строки");
    } catch (const std::exception& e) {
      return fail(p, w, std::runtime_error(fmt::format("вид не перечитан: {}", e.what())));
    }
    const std::string key = (*back)[0].asText(), name = (*back)[1].asText();
    invalidateTypes(p, u.BranchID);
    audit(p, r.ctx, "product_type.update", "product_type", t->id, u, json::Map{{"key", key}});
    ok(w, 200, json::Map{{"key", key}, {"name", name}}, "Вид товара сохранён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void productTypeRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto t = findType(p, r.ctx, u.BranchID, r.pathValue("key"));
    if (!t) return bad(w, 404, kNotFound);
    // Counts the branch's products that use the type's key. Deletion happens only when none do.
    auto cnt = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM products WHERE branch_id = ? AND product_type_key = ?",
                               u.BranchID, t->key);
    // No count row is treated as 0.
    const int64_t n = cnt ? (*cnt)[0].asInt() : 0;
    if (n == 0) {
      p.db().exec(r.ctx, "DELETE FROM product_types WHERE id = ?", t->id);
      invalidateTypes(p, u.BranchID);
      audit(p, r.ctx, "product_type.delete", "product_type", t->id, u, json::Map{{"key", t->key}});
      return ok(w, 200, json::Map{{"deleted", true}}, "Вид товара удалён");
    }
    // In use: the type is only deactivated and the count is returned. With 4 products the reply is
    // hidden: true, products: 4.
    p.db().exec(r.ctx, "UPDATE product_types SET is_active = 0, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", t->id);
    invalidateTypes(p, u.BranchID);
    ok(w, 200, json::Map{{"hidden", true}, {"products", n}}, fmt::format("Вид скрыт: по нему заведено товаров — {}", n));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
