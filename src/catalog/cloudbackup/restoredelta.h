#pragma once
// The pure pieces of writing a restore's day delta into the live store: the
// kinds a restore writes and in which order, the columns of a row in a
// model's shape, the settings a restore never takes, the short error line
// of a note, and the shop's time zone for the final message.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "sqlitedb/value.h"

namespace catalog {

struct PmModel;

// The mirror kinds a restore writes, in writing order ("setting" has a
// rule of its own).
const std::vector<std::string>& restoreMirrorOrder();
// Kinds left out without a note.
bool mirrorViewOnly(std::string_view kind);
// "cloud.api_url", "cloud.store_key", "cloud.store_id" and every "sync." key.
bool restoreSettingSkip(std::string_view key);

// The model's fields that are members of the row, in the model's order:
// objects and lists only for JSON fields (as JSON text), null as NULL, a
// JSON field's value as its JSON text, anything else as it is. Columns in
// backquotes. Throws std::invalid_argument for an unknown model.
struct RestoreCols {
  const PmModel* model = nullptr;
  std::vector<std::string> cols;
  std::vector<sqlitedb::Arg> vals;
};
RestoreCols restoreCols(std::string_view model, const json::Value& row);

// ECMAScript String() of a value, integers of our own making included
// (jsAnyString reads decoded numbers, which are doubles).
std::string valueText(const json::Value& v);

// The text up to its first line break, at most 120 bytes.
std::string firstLine(std::string_view text);

// The UTC offset of "Asia/Almaty" at that moment, from the system's zone
// database; +5 hours when it cannot be read.
std::chrono::seconds almatyOffset(std::chrono::system_clock::time_point t);
// "DD.MM.YYYY, HH:MM" in that zone.
std::string almatyText(std::chrono::system_clock::time_point t);

}  // namespace catalog
