#include "catalog/product/productjournal.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/product/productattrs.h"
#include "catalog/product/producttree.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

constexpr const char* kChangeFields[] = {
    "name",       "barcode",  "gtin",     "ntin",           "categoryId",      "supplierId", "brand",
    "season",     "size",     "color",    "colorHex",       "catalogKey",      "audience",   "productTypeKey",
    "discountPercent", "qtyMin", "markingRequired", "shopHidden", "isActive", "instagramUrl", "varadUrl"};

std::optional<std::string> textJournal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return jsSlice(s, 500);
}

std::string text(const json::Value& row, const char* k) { return textOf(row, k); }

struct Change {
  std::string field;
  std::optional<std::string> from, to;
};

}  // namespace

void logEvent(Products& p, const platform::Context& ctx, const User& u, const std::string& productID,
              const std::string& field, const std::string& oldValue, const std::string& newValue) {
  try {
    p.db().exec(ctx.detached(),
                "INSERT INTO product_changes (id, branch_id, product_id, user_id, field, old_value, new_value, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                mysqldb::NewID(), u.BranchID, productID, nullable(u.ID), field, nullable(oldValue),
                nullable(newValue));
  } catch (const std::exception& e) {
    platform::logf("[ТОВАРЫ] журнал правок не записан: {}", e.what());
  }
}

std::optional<std::string> changeStr(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return std::nullopt;
    case json::Kind::Int:
    case json::Kind::Uint:
      return v.isInt() ? std::to_string(v.asInt()) : std::to_string(v.asUint());
    case json::Kind::Bool:
      return v.asBool() ? "да" : "нет";
    case json::Kind::String:
      return textJournal(v.asString());
    case json::Kind::Array: {
      std::string joined;
      bool first = true;
      for (const auto& it : v.asArray()) {
        if (!first) joined += ", ";
        first = false;
        if (it.isNull() || it.isArray() || it.isAnyObject()) continue;
        if (it.isNumber()) {
          joined += jsNumToString(it.asDouble()).value_or("");
          continue;
        }
        joined += jsStr(it).value_or("");
      }
      return textJournal(joined);
    }
    default:
      if (v.isNumber()) return jsNumToString(v.asDouble()).value_or("");
      return "[object Object]";
  }
}

void attrsAsJSString(json::Value& body) {
  json::Value* attrs = body.get("attributes");
  if (!attrs || !attrs->isAnyObject()) return;
  auto fix = [](json::Value& v) {
    if (!v.isArray() && !v.isAnyObject()) return;
    if (auto s = jsStringAny(v)) v = *s;
  };
  if (auto* m = attrs->ifMap())
    for (auto& kv : *m) fix(kv.V);
  if (auto* o = attrs->ifObject())
    for (auto& kv : *o) fix(kv.V);
}

void logDiff(Products& p, const platform::Context& ctx, const User& u, const std::string& productID,
             const json::Value& before, const json::Value& after) {
  try {
    // Names for the category and supplier ids of both sides.
    std::map<std::string, std::string> names;
    for (const auto& [key, table] : {std::pair{"categoryId", "categories"}, std::pair{"supplierId", "distributors"}})
      for (const json::Value* row : {&before, &after}) {
        const std::string id = text(*row, key);
        if (id.empty() || names.count(id)) continue;
        try {
          auto r = p.db().queryRow(ctx, std::string("SELECT name FROM ") + table + " WHERE id = ?", id);
          if (r && !(*r)[0].isNull()) names[id] = (*r)[0].asText();
        } catch (const std::exception&) {
        }
      }
    std::shared_ptr<const CatTree> tr;
    bool treeTried = false;
    auto pathOf = [&](const std::string& key) -> std::string {
      if (!treeTried) {
        treeTried = true;
        try {
          tr = tree(p);
        } catch (const std::exception&) {
        }
      }
      if (tr)
        if (auto it = tr->paths.find(key); it != tr->paths.end() && !it->second.empty()) return it->second;
      return key;
    };

    std::vector<Change> rows;
    for (const char* f : kChangeFields) {
      const std::string_view field(f);
      if (field == "catalogKey" || field == "categoryId" || field == "supplierId") {
        const std::string a = text(before, f), b = text(after, f);
        if (a == b) continue;
        auto side = [&](const std::string& s) -> std::optional<std::string> {
          if (s.empty()) return std::nullopt;
          if (field == "catalogKey") return pathOf(s);
          auto it = names.find(s);
          return it != names.end() ? it->second : s;
        };
        rows.push_back({f, side(a), side(b)});
        continue;
      }
      auto a = changeStr(member(before, f)), b = changeStr(member(after, f));
      if (a != b) rows.push_back({f, a, b});
    }

    const auto attrsA = jsonObject(member(before, "attributes")), attrsB = jsonObject(member(after, "attributes"));
    std::set<std::string> codes;
    for (const auto* side : {&attrsA, &attrsB})
      if (*side) {
        if (const auto* m = (*side)->ifMap())
          for (const auto& kv : *m) codes.insert(kv.K);
        if (const auto* o = (*side)->ifObject())
          for (const auto& kv : *o) codes.insert(kv.K);
      }
    for (const auto& code : codes) {
      auto a = changeStr(attrsA ? member(*attrsA, code.c_str()) : json::Value());
      auto b = changeStr(attrsB ? member(*attrsB, code.c_str()) : json::Value());
      if (a != b) rows.push_back({"attr:" + code, a, b});
    }

    const std::string photoA = text(before, "photoUrl"), photoB = text(after, "photoUrl");
    if (photoA != photoB)
      rows.push_back({"photo", photoA.empty() ? std::nullopt : std::optional<std::string>("было"),
                      !photoA.empty() && !photoB.empty() ? "заменено" : (!photoB.empty() ? "добавлено" : "убрано")});

    if (rows.empty()) return;
    std::string sql =
        "INSERT INTO product_changes (id, branch_id, product_id, user_id, field, old_value, new_value, created_at) "
        "VALUES ";
    sqlitedb::Args args;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) sql += ", ";
      sql += "(?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))";
      args.insert(args.end(), {sqlitedb::Arg(mysqldb::NewID()), sqlitedb::Arg(u.BranchID), sqlitedb::Arg(productID),
                               nullable(u.ID), sqlitedb::Arg(rows[i].field), sqlitedb::Arg(rows[i].from),
                               sqlitedb::Arg(rows[i].to)});
    }
    p.db().execv(ctx.detached(), sql, args);
  } catch (const std::exception& e) {
    platform::logf("[журнал товара] не записан: {}", e.what());
  }
}

}  // namespace catalog
