#include "catalog/refdata/attributes.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/refdata/categories.h"
#include "catalog/refdata/profiles.h"
#include "catalog/refdata/translit.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

constexpr std::string_view kNotFound = "Поле не найдено";
constexpr std::string_view kAttrColumns =
    "SELECT id, code, label, type, options, dictionary_key, show_on_create, required, sort_order, is_active "
    "FROM product_attributes ";

const std::set<std::string>& attrTypes() {
  static const std::set<std::string> t{"string", "number", "select", "boolean", "date", "supplier"};
  return t;
}
const std::set<std::string>& columnCodes() {
  static const std::set<std::string> c{"brand", "season", "size", "color"};
  return c;
}

struct SystemField {
  const char* code;
  const char* label;
  const char* typ;
  const char* dict;
  std::vector<std::string> options;  // empty: none
  const char* same;
  bool allProfiles;
};

const std::vector<SystemField>& systemFields() {
  static const std::vector<SystemField> f = {
      {"catalog", "Категория", "catalog", "", {}, "(?i)^(категория|вид по справочнику)$", true},
      {"season", "Сезон", "select", "seasons", {}, "(?i)^сезон$", false},
      {"audience",
       "Для кого",
       "select",
       "",
       {"Женщины", "Мужчины", "Унисекс (взрослые)", "Девочки", "Мальчики", "Унисекс (дети)", "Малыши", "Беременные"},
       "(?i)^(для кого|пол)$",
       false},
  };
  return f;
}

// The branches whose built-in fields are known to exist; the lock is also
// held while they are made, so that two first reads make them once.
struct SystemChecked {
  std::mutex mu;  // guards `done`
  std::set<std::string> done;
  std::mutex ensureMu;  // one native check at a time
};
SystemChecked& systemChecked() {
  static SystemChecked s;
  return s;
}
bool checked(const std::string& branch) {
  auto& s = systemChecked();
  std::lock_guard l(s.mu);
  return s.done.count(branch) > 0;
}
void markChecked(const std::string& branch) {
  auto& s = systemChecked();
  std::lock_guard l(s.mu);
  s.done.insert(branch);
}

// The stored options as answered: the compacted array, else [].
json::Value optionsOf(const sqlitedb::Value& v) {
  if (v.isNull()) return json::Array{};
  const std::string text = v.asText();
  const std::string t = jsTrim(text);
  if (t.empty() || t[0] != '[' || !json::valid(t)) return json::Array{};
  return json::Value::raw(t);
}

json::Value scanAttr(const sqlitedb::Row& row) {
  json::Object a;
  a.append("id", row[0].asText());
  a.append("code", row[1].asText());
  a.append("label", row[2].asText());
  a.append("type", row[3].asText());
  a.append("options", optionsOf(row[4]));
  a.append("dictionaryKey", row[5].isNull() ? std::string() : row[5].asText());
  a.append("showOnCreate", row[6].asInt() != 0);
  a.append("required", row[7].asInt() != 0);
  a.append("sortOrder", row[8].asInt());
  a.append("isActive", row[9].asInt() != 0);
  return a;
}

// A finite number within the signed 64-bit range, truncated toward zero.
std::optional<int64_t> wholeOf(const json::Value& v) {
  JsNumOk n = jsPlus(v);
  if (!n.ok) return std::nullopt;
  const double t = std::trunc(n.value);
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string kindOf(const json::Value& v, const std::string& otherwise) {
  const std::string k = jsString(v);
  return attrTypes().count(k) ? k : otherwise;
}

}  // namespace

void resetSystemChecked() {
  auto& s = systemChecked();
  std::lock_guard l(s.mu);
  s.done.clear();
}

void routeAttributes(Products& p) {
  auto& mux = *p.Handler->mux;
  mux.handle("GET /api/product-attributes", auth(p, "products.view", attrList, {"settings.view"}));
  mux.handle("POST /api/product-attributes", auth(p, "settings.edit", attrCreate));
  mux.handle("PUT /api/product-attributes/{id}", auth(p, "settings.edit", attrUpdate));
  mux.handle("DELETE /api/product-attributes/{id}", auth(p, "settings.edit", attrRemove));
}

std::string optionsJSON(const json::Array& options) {
  json::Array out;
  for (const auto& o : options) {
    std::string s = jsTrim(jsString(o));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return json::marshal(out);
}

void ensureSystemNative(Products& p, const platform::Context& ctx, const std::string& branch) {
  const industryProfile prof = effectiveProfile(p, ctx, branch);
  auto rows = p.db().query(ctx, "SELECT code, label FROM product_attributes WHERE branch_id = ?", branch);
  std::vector<std::pair<std::string, std::string>> have;
  for (const auto& row : rows) have.emplace_back(row[0].asText(), row[1].asText());
  int64_t next = static_cast<int64_t>(have.size());
  for (const auto& f : systemFields()) {
    if (!f.allProfiles && !prof.RequiresProductType) continue;
    const RE2 same(f.same);
    bool exists = false;
    for (const auto& [code, label] : have) {
      if (code == f.code) exists = true;
      if (code != "category" && code != "supplier" && RE2::FullMatch(jsTrim(label), same)) exists = true;
    }
    if (exists) continue;
    json::Array opts;
    for (const auto& o : f.options) opts.push_back(o);
    p.db().exec(ctx,
                "INSERT INTO product_attributes (id, branch_id, code, label, type, options, dictionary_key, "
                "show_on_create, required, sort_order, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
                "1, 0, ?, 1, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                mysqldb::NewID(), branch, f.code, f.label, f.typ,
                f.options.empty() ? sqlitedb::Arg() : sqlitedb::Arg(sqlitedb::RawJson{json::marshal(opts)}),
                nullable(f.dict), next);
    ++next;
  }
}

void ensureSystem(Products& p, net::Request& r, const User& u) {
  const std::string& branch = u.BranchID;
  if (checked(branch)) return;
  platform::Context ctx = r.ctx.withTimeout(std::chrono::seconds(10));
  if (p.lg().Off()) {
    // One check at a time: a second first read waits and then finds the
    // branch marked, instead of racing on the unique index.
    std::lock_guard l(systemChecked().ensureMu);
    if (checked(branch)) return;
    try {
      ensureSystemNative(p, ctx, branch);
      markChecked(branch);
    } catch (const std::exception& e) {
      platform::logf("[СПРАВОЧНИКИ] встроенные поля карточки не проверены: {}", e.what());
    }
    return;
  }
  int status = 0;
  try {
    legacy::ActResult res = p.lg().Act(ctx, r, "GET", "/api/product-attributes?all=true", std::nullopt, "");
    status = res.status;
    if (status < 300) {
      markChecked(branch);
      return;
    }
    platform::logf("[СПРАВОЧНИКИ] встроенные поля карточки не проверены ({}): {}", status,
                   fmt::format("статус {}", status));
  } catch (const std::exception& e) {
    platform::logf("[СПРАВОЧНИКИ] встроенные поля карточки не проверены ({}): {}", status, e.what());
  }
}

std::optional<json::Value> findAttr(Products& p, const platform::Context& ctx, const std::string& branch,
                                    const std::string& id) {
  auto row = p.db().queryRow(ctx, std::string(kAttrColumns) + "WHERE id = ? AND branch_id = ? LIMIT 1", id, branch);
  if (!row) return std::nullopt;
  return scanAttr(*row);
}

void attrList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ensureSystem(p, r, u);
  std::string sql = std::string(kAttrColumns) + "WHERE branch_id = ?";
  if (r.query("all") != "true") sql += " AND is_active = 1";
  sql += " ORDER BY sort_order ASC, created_at ASC";
  try {
    json::Array out;
    for (const auto& row : p.db().query(r.ctx, sql, u.BranchID)) out.push_back(scanAttr(row));
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void attrCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value b = smallBody(r);
  const std::string label = jsTrim(jsString(b["label"]));
  if (!truthy(b["label"]) || label.empty()) return bad(w, 400, "Укажите название поля");
  const std::string kind = kindOf(b["type"], "string");
  const std::string code = truthy(b["code"]) ? SlugifyCode(jsString(b["code"])) : SlugifyCode(label);
  try {
    auto same = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM product_attributes WHERE branch_id = ? AND code = ?",
                                u.BranchID, code);
    if (same && (*same)[0].asInt() >= 1) return bad(w, 409, fmt::format("Поле с кодом «{}» уже существует", code));
    auto n = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM product_attributes WHERE branch_id = ?", u.BranchID);
    int64_t sortOrder = n ? (*n)[0].asInt() : 0;
    if (const json::Value* so = b.get("sortOrder"))
      if (auto whole = wholeOf(*so)) sortOrder = *whole;
    sqlitedb::Arg options;
    if (kind == "select" && b["options"].isArray()) options = sqlitedb::RawJson{optionsJSON(b["options"].asArray())};
    sqlitedb::Arg dict;
    if (truthy(b["dictionaryKey"])) dict = jsTrim(jsString(b["dictionaryKey"]));
    const json::Value& show = b["showOnCreate"];
    const bool showOnCreate = !(show.isBool() && !show.asBool());
    const bool required = b["required"].isBool() && b["required"].asBool();
    const std::string id = mysqldb::NewID();
    p.db().exec(r.ctx,
                "INSERT INTO product_attributes (id, branch_id, code, label, type, options, dictionary_key, "
                "show_on_create, required, sort_order, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, 1, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                id, u.BranchID, code, label, kind, options, dict, showOnCreate, required, sortOrder);
    audit(p, r.ctx, "product_attr.create", "product_attribute", id, u, json::Map{{"code", code}, {"type", kind}});
    auto created = findAttr(p, r.ctx, u.BranchID, id);
    changed(p, u.BranchID);
    ok(w, 201, created ? std::move(*created) : json::Value(), "Поле создано");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void attrUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value b = smallBody(r);
  try {
    auto cur = findAttr(p, r.ctx, u.BranchID, r.pathValue("id"));
    if (!cur) return bad(w, 404, kNotFound);
    std::string sql = "UPDATE product_attributes SET ";
    sqlitedb::Args args;
    bool first = true;
    auto set = [&](const char* col, sqlitedb::Arg v) {
      if (!first) sql += ", ";
      first = false;
      sql += col;
      sql += " = ?";
      args.push_back(std::move(v));
    };
    if (const json::Value* v = b.get("label")) set("label", jsTrim(jsString(*v)));
    std::string kind = (*cur)["type"].asString();
    if (const json::Value* v = b.get("type")) {
      kind = kindOf(*v, kind);
      set("type", kind);
    }
    if (const json::Value* v = b.get("dictionaryKey"))
      set("dictionary_key", truthy(*v) ? sqlitedb::Arg(jsTrim(jsString(*v))) : sqlitedb::Arg());
    if (const json::Value* v = b.get("showOnCreate")) set("show_on_create", truthy(*v));
    if (const json::Value* v = b.get("required")) set("required", truthy(*v));
    if (const json::Value* v = b.get("sortOrder")) {
      // A list or an object counts 0; a value that is no finite number in
      // the 64-bit range leaves the order as it is.
      if (v->isArray() || v->isAnyObject()) {
        set("sort_order", int64_t{0});
      } else if (auto whole = wholeOf(*v)) {
        set("sort_order", *whole);
      }
    }
    if (const json::Value* v = b.get("isActive")) set("is_active", truthy(*v));
    const json::Value* options = b.get("options");
    if (options || b.get("type")) {
      if (kind == "select" && options && options->isArray()) {
        set("options", sqlitedb::RawJson{optionsJSON(options->asArray())});
      } else if (kind == "select") {
        set("options", sqlitedb::RawJson{json::marshal((*cur)["options"])});
      } else {
        set("options", sqlitedb::Arg());
      }
    }
    if (!first) sql += ", ";
    sql += "updated_at = UTC_TIMESTAMP(3) WHERE id = ?";
    const std::string id = (*cur)["id"].asString();
    args.emplace_back(id);
    p.db().execv(r.ctx, sql, args);
    audit(p, r.ctx, "product_attr.update", "product_attribute", id, u);
    auto back = findAttr(p, r.ctx, u.BranchID, id);
    changed(p, u.BranchID);
    ok(w, 200, back ? std::move(*back) : json::Value(), "Поле обновлено");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void attrRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto cur = findAttr(p, r.ctx, u.BranchID, r.pathValue("id"));
    if (!cur) return bad(w, 404, kNotFound);
    const std::string id = (*cur)["id"].asString();
    const std::string code = (*cur)["code"].asString();
    const bool wipe = r.query("wipe") == "true";
    if (wipe) {
      if (columnCodes().count(code)) {
        // The column name comes from the fixed list above, never from input.
        p.db().exec(r.ctx, "UPDATE products SET " + code + " = NULL, updated_at = UTC_TIMESTAMP(3) WHERE branch_id = ?",
                    u.BranchID);
      } else if (code != "category") {
        static const RE2 safeCode("^[a-z0-9_]{1,40}$");
        if (!RE2::FullMatch(code, safeCode))
          return bad(w, 400, "Код поля содержит недопустимые символы — обратитесь в поддержку");
        const std::string path = "$." + code;
        p.db().exec(r.ctx,
                    "UPDATE products SET attributes = JSON_REMOVE(attributes, ?) WHERE branch_id = ? AND "
                    "json_type(attributes, ?) IS NOT NULL",
                    path, u.BranchID, path);
      }
    }
    p.db().exec(r.ctx, "DELETE FROM product_attributes WHERE id = ?", id);
    audit(p, r.ctx, "product_attr.delete", "product_attribute", id, u, json::Map{{"code", code}, {"wipe", wipe}});
    changed(p, u.BranchID);
    ok(w, 200, nullptr, wipe ? "Поле удалено навсегда, значения стёрты" : "Поле удалено навсегда");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
