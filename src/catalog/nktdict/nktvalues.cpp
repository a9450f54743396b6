/*
 * Implements the shared helpers: texts of object members in the ECMAScript manner, a settings read
 * that falls back to an empty array, digit and segment utilities, and one mutex per branch for
 * changes to the selected lists.
 */
#include "catalog/nktdict/nktvalues.h"

#include <map>
#include <memory>

#include "catalog/core/settings.h"

namespace catalog {

std::optional<std::string> jsProp(const json::Value& x, std::string_view k) {
  if (!x.isAnyObject()) return std::string("undefined");
  const json::Value* v = x.get(k);
  if (!v) return std::string("undefined");
  return jsToString(*v);
}

std::optional<std::string> jsPropOr(const json::Value& x, std::string_view k) {
  if (!x.isAnyObject()) return std::string();
  const json::Value* v = x.get(k);
  if (!v || !truthy(*v)) return std::string();
  return jsToString(*v);
}

std::string need(std::optional<std::string> s) {
  if (!s) throw ErrUnsupported();
  return std::move(*s);
}

json::Array settingArray(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key) {
  auto v = settingAny(p, ctx, branch, key);
  if (!v || !v->isArray()) return {};
  return v->asArray();
}

std::string asciiDigits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Counts the dashes plus one, so "1--2" gives 3 and a trailing dash adds an empty part.
size_t segmentCount(std::string_view code) {
  size_t n = 1;
  for (char c : code)
    if (c == '-') ++n;
  return n;
}

// The table only grows, one entry per branch name, and entries are never erased, so the mutex
// pointer stays valid after tableMu is released. The branch mutex is then taken outside tableMu,
// so waiting on one branch never blocks lookups for other branches.
std::unique_lock<std::mutex> lockSelected(const std::string& branch) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::mutex* m;
  {
    std::lock_guard l(tableMu);
    auto& slot = table[branch];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace catalog
