#pragma once
// Settings of a branch: one JSON value per dotted key in the `settings`
// table, read and written through these functions; the built-in defaults of
// every key (the static table "default-settings", fetched once); and the
// branch to work on when no signed-in user gives one.
//
// Reads never invent a value: a missing row reads as none (or not present)
// and the caller applies the default. Writes accept only valid JSON.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class dbtx;

class Products;

// The stored JSON text, unchanged (untrimmed); none when there is no row or
// the stored value is JSON null. Database failures propagate.
std::optional<std::string> settingValue(Products& p, const platform::Context& ctx, std::string_view branch,
                                        std::string_view key);

// The stored JSON text exactly as stored, in one query: found when the
// branch has the row (a SQL NULL reads as the text "null"); nullopt when it
// has none. Database failures propagate.
std::optional<std::string> settingRaw(Products& p, const platform::Context& ctx, std::string_view branch,
                                      std::string_view key);

// Several keys in one query: key → stored JSON text, undecoded; keys
// without a row and rows holding SQL NULL are absent.
std::map<std::string, std::string> settingsRaw(Products& p, const platform::Context& ctx, std::string_view branch,
                                               const std::vector<std::string>& keys);

// The stored value decoded (numbers as doubles, objects as maps): nullopt
// when there is no row; a stored null, or a text that does not decode, is
// present with a null value.
std::optional<json::Value> settingAny(Products& p, const platform::Context& ctx, std::string_view branch,
                                      std::string_view key);

// Several keys in one query: key → value for the keys that have a row.
// settingJSONMap decodes the JSON column (a value that does not decode is
// null); settingsJSON also decodes a value that comes back as a text.
json::Map settingJSONMap(Products& p, const platform::Context& ctx, std::string_view branch,
                         const std::vector<std::string>& keys);
json::Map settingsJSON(Products& p, const platform::Context& ctx, std::string_view branch,
                       const std::vector<std::string>& keys);

// Inserts or replaces one value (a new id at the first write; updated_at
// now). raw must be one valid JSON value in valid UTF-8; anything else is
// refused with HttpError 400 "Значение настройки не является JSON" and
// nothing is written.
void upsertSettingJSON(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key,
                       std::string_view raw);
// The same through q (inside the caller's transaction when q is one).
void upsertSettingJSON(const platform::Context& ctx, const dbtx& q, std::string_view branch, std::string_view key,
                       std::string_view raw);

// Encodes the value with the answer writer (sorted map keys, "<" ">" "&"
// escaped, no line feed) and writes it with upsertSettingJSON. An encoding
// failure (json::EncodeError) is thrown before any write.
void saveSettingValue(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key,
                      const json::Value& value);

// The built-in defaults: key → raw JSON text, fetched once through the
// bridge operation "default-settings" and kept for the process. A failed
// fetch (bridge error, an answer that is not a JSON object) throws and is
// not kept, so the next call tries again.
std::map<std::string, std::string> defaults(Products& p, const platform::Context& ctx);

// The low-stock threshold of the branch: "products.low_stock_threshold" as
// ECMAScript Number() of the stored value (null 0, true 1, a text by
// Number(text), fractions kept, 0 allowed). No value, NaN, an infinity or a
// negative number gives 3; a list or an object throws ErrUnsupported. A
// database failure propagates (the caller's fallback is 3).
double lowStockThreshold(Products& p, const platform::Context& ctx, std::string_view branch);

// The first branch in id order; "" when there is none. Database failures
// propagate.
std::string firstBranch(Products& p, const platform::Context& ctx);

// BRANCH_ID of the environment when that branch exists, else the first
// branch; "" when there is none or the database fails.
std::string defaultBranch(Products& p, const platform::Context& ctx);

}  // namespace catalog

namespace catalog {

// A branch's setting as a parsed value with objects in ECMAScript key order:
// the stored value (a NULL value reads as null), else the built-in default;
// found is false when neither has the key. A failed read, or a stored or
// default text that does not parse, throws.
struct SettingJS {
  json::Value value;
  bool found = false;
};
SettingJS settingJS(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key);

}  // namespace catalog
