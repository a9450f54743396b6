#include "catalog/core/treenorm.h"

#include <stdexcept>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"

namespace catalog {

std::string treeNorm(std::string_view s) { return jsLower(jsTrim(s)); }

namespace {

bool separator(char32_t c) { return c == U'›' || c == U'>' || c == U'/' || c == U'\\' || c == U'»'; }

}  // namespace

std::string pathNorm(std::string_view s) {
  const std::string n = treeNorm(s);
  // Decode once, then rebuild: separators (with their surrounding white
  // space) become " › ", other white-space runs one blank.
  std::vector<char32_t> cs;
  for (size_t i = 0; i < n.size();) {
    size_t len;
    cs.push_back(ecmautf8::decode(n, i, len));
    i += len;
  }
  std::string out;
  size_t i = 0;
  while (i < cs.size()) {
    if (isJSSpace(cs[i]) || separator(cs[i])) {
      size_t j = i;
      bool sep = false;
      // A run of white space that holds one separator, or none.
      while (j < cs.size() && isJSSpace(cs[j])) ++j;
      if (j < cs.size() && separator(cs[j])) {
        sep = true;
        ++j;
        while (j < cs.size() && isJSSpace(cs[j])) ++j;
      }
      out += sep ? " › " : " ";
      i = j;
      continue;
    }
    ecmautf8::append(out, cs[i]);
    ++i;
  }
  // Two separators in a row leave two blanks between them.
  std::string one;
  for (char c : out)
    if (!(c == ' ' && !one.empty() && one.back() == ' ')) one += c;
  return one;
}

std::optional<std::vector<std::pair<std::string, std::string>>> orderedObject(const json::Value& v) {
  if (v.isNull()) return std::nullopt;
  if (!v.isAnyObject()) throw std::runtime_error("справочник категорий: varad не объект");
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const std::string& k, const json::Value& val) {
    if (!val.isString())
      throw std::runtime_error("справочник категорий: значение varad «" + k + "» не текст");
    out.emplace_back(k, val.asString());
  };
  if (v.isObject())
    for (const auto& kv : v.asObject()) add(kv.K, kv.V);
  else
    for (const auto& kv : v.asMap()) add(kv.K, kv.V);
  return out;
}

}  // namespace catalog
