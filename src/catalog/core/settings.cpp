#include "catalog/core/settings.h"

#include <cmath>
#include <mutex>

#include "catalog/core/dbtx.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "catalog/core/rowmaps.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

constexpr std::string_view kOneSQL = "SELECT value FROM settings WHERE branch_id = ? AND `key` = ? LIMIT 1";

// The stored text of a JSON column (a number the column's affinity kept as
// a number comes back in its text form).
std::string storedText(const sqlitedb::Value& v) {
  if (v.isText() || v.isBlob()) return v.str();
  return v.asText();
}

std::string_view trimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\n\v\f\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\n\v\f\r");
  return s.substr(b, e - b + 1);
}

// A decoded value as loosely typed settings are read: numbers as doubles,
// objects as maps.
std::optional<json::Value> decode(std::string_view text) {
  return json::tryParse(text, {json::Numbers::Double, json::Objects::Map, json::Utf8::Replace});
}

json::Array settingRows(Products& p, const platform::Context& ctx, std::string_view branch,
                        const std::vector<std::string>& keys) {
  std::string sql = "SELECT `key`, value FROM settings WHERE branch_id = ? AND `key` IN (";
  sql += marks(keys.size());
  sql += ")";
  sqlitedb::Args args;
  args.reserve(keys.size() + 1);
  args.emplace_back(branch);
  for (const auto& k : keys) args.emplace_back(k);
  return rowsAsMapsv(ctx, p.db(), sql, args);
}

// The defaults cache: empty until the first successful fetch.
struct DefaultsCache {
  std::mutex mu;
  bool filled = false;
  std::map<std::string, std::string> values;
};
DefaultsCache& defaultsCache() {
  static DefaultsCache c;
  return c;
}

}  // namespace

std::optional<std::string> settingValue(Products& p, const platform::Context& ctx, std::string_view branch,
                                        std::string_view key) {
  auto row = p.db().queryRow(ctx, kOneSQL, branch, key);
  if (!row || (*row)[0].isNull()) return std::nullopt;
  std::string text = storedText((*row)[0]);
  if (trimSpace(text) == "null") return std::nullopt;
  return text;
}

std::optional<std::string> settingRaw(Products& p, const platform::Context& ctx, std::string_view branch,
                                      std::string_view key) {
  auto row = p.db().queryRow(ctx, kOneSQL, branch, key);
  if (!row) return std::nullopt;
  if ((*row)[0].isNull()) return std::string("null");
  return storedText((*row)[0]);
}

std::map<std::string, std::string> settingsRaw(Products& p, const platform::Context& ctx, std::string_view branch,
                                               const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  if (keys.empty()) return out;
  std::string sql = "SELECT `key`, value FROM settings WHERE branch_id = ? AND `key` IN (";
  sql += marks(keys.size());
  sql += ")";
  sqlitedb::Args args;
  args.reserve(keys.size() + 1);
  args.emplace_back(branch);
  for (const auto& k : keys) args.emplace_back(k);
  for (const auto& row : p.db().queryv(ctx, sql, args)) {
    if (row[1].isNull()) continue;
    out.emplace(storedText(row[0]), storedText(row[1]));
  }
  return out;
}

std::optional<json::Value> settingAny(Products& p, const platform::Context& ctx, std::string_view branch,
                                      std::string_view key) {
  auto row = p.db().queryRow(ctx, kOneSQL, branch, key);
  if (!row) return std::nullopt;
  if ((*row)[0].isNull()) return json::Value();
  return decode(storedText((*row)[0])).value_or(json::Value());
}

json::Map settingJSONMap(Products& p, const platform::Context& ctx, std::string_view branch,
                         const std::vector<std::string>& keys) {
  json::Map out;
  for (const json::Value& row : settingRows(p, ctx, branch, keys))
    out.set(row["key"].asString(), jsonField(row["value"]));
  return out;
}

json::Map settingsJSON(Products& p, const platform::Context& ctx, std::string_view branch,
                       const std::vector<std::string>& keys) {
  json::Map out;
  for (const json::Value& row : settingRows(p, ctx, branch, keys)) {
    const json::Value& v = row["value"];
    json::Value val;
    if (v.isRaw()) {
      val = jsonField(v);
    } else if (v.isString()) {
      val = decode(v.asString()).value_or(json::Value());
    }
    out.set(row["key"].asString(), std::move(val));
  }
  return out;
}

void upsertSettingJSON(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key,
                       std::string_view raw) {
  upsertSettingJSON(ctx, dbtx(p.db()), branch, key, raw);
}

void upsertSettingJSON(const platform::Context& ctx, const dbtx& q, std::string_view branch, std::string_view key,
                       std::string_view raw) {
  // A value that is not JSON would later read as none and be lost; refuse it
  // before anything is written.
  if (!json::tryParse(raw, {json::Numbers::Text, json::Objects::Repeated, json::Utf8::Reject}))
    throw HttpError(400, "Значение настройки не является JSON");
  q.exec(ctx,
              "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3)) "
              "ON DUPLICATE KEY UPDATE value = VALUES(value), updated_at = UTC_TIMESTAMP(3)",
              mysqldb::NewID(), branch, key, sqlitedb::RawJson{std::string(raw)});
}

void saveSettingValue(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key,
                      const json::Value& value) {
  upsertSettingJSON(p, ctx, branch, key, json::marshal(value));
}

std::map<std::string, std::string> defaults(Products& p, const platform::Context& ctx) {
  DefaultsCache& c = defaultsCache();
  std::lock_guard lock(c.mu);
  if (c.filled) return c.values;
  const std::string raw = p.lg().BridgeGet(ctx, "default-settings");
  // Objects as written, so that each value's text keeps its members' order
  // (the label templates are answered in it); a repeated key takes its
  // last value.
  json::Value doc = json::parse(raw, {json::Numbers::Text, json::Objects::Repeated, json::Utf8::Reject});
  const json::Object* m = doc.ifObject();
  if (!m) throw std::runtime_error("настройки по умолчанию: ответ не объект JSON");
  std::map<std::string, std::string> values;
  for (const auto& kv : *m) values[kv.K] = json::marshal(kv.V);
  c.values = std::move(values);
  c.filled = true;
  return c.values;
}

double lowStockThreshold(Products& p, const platform::Context& ctx, std::string_view branch) {
  auto raw = settingValue(p, ctx, branch, "products.low_stock_threshold");
  if (!raw) return 3;
  const double n = jsNumberJSON(*raw);
  if (std::isnan(n) || std::isinf(n) || n < 0) return 3;
  return n;
}

std::string firstBranch(Products& p, const platform::Context& ctx) {
  auto row = p.db().queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1");
  return row ? (*row)[0].asText() : std::string();
}

std::string defaultBranch(Products& p, const platform::Context& ctx) {
  const std::string env = p.env("BRANCH_ID");
  if (!env.empty()) {
    try {
      if (p.db().queryRow(ctx, "SELECT id FROM branches WHERE id = ? LIMIT 1", env)) return env;
    } catch (const std::exception&) {
      // falls back to the first branch
    }
  }
  try {
    return firstBranch(p, ctx);
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace catalog

namespace catalog {

SettingJS settingJS(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key) {
  static const json::ParseOptions ordered{json::Numbers::Double, json::Objects::Ordered, json::Utf8::Replace};
  auto row = p.db().queryRow(ctx, kOneSQL, branch, key);
  if (row) {
    if ((*row)[0].isNull()) return {json::Value(), true};
    return {json::parse(storedText((*row)[0]), ordered), true};
  }
  auto defs = defaults(p, ctx);
  auto it = defs.find(std::string(key));
  if (it == defs.end()) return {};
  return {json::parse(it->second, ordered), true};
}

}  // namespace catalog
