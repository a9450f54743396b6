#include "nodestatic/nodestatic.h"

#include <map>
#include <mutex>
#include <string>

#include "json/json.h"
#include "nodestatic/embedded.h"
#include "nodestatic/reader.h"
#include "platform/log.h"

namespace nodestatic {
namespace {

constexpr std::string_view kFatalPrefix = "nodestatic: static.json не разобран: ";

// The supplier API document, its four parts decoded.
struct B2BParts {
  std::string base;      // placeholder of the base address in the OpenAPI text
  std::string openapiMarker;  // placeholder of the OpenAPI address in html
  std::string_view openapiJson;
  std::string html;
};

// Everything read from the document, built once and then only read.
struct Tables {
  std::map<std::string, std::string_view, std::less<>> table;
  std::vector<DefaultSettingRow> settings;
  std::map<std::string, std::size_t, std::less<>> settingIndex;
  std::vector<RoleDefault> roles;
  std::map<std::string, PhoneRules, std::less<>> mobile;
  PhoneRules fallback;
  std::int64_t idleDays = 0;
  B2BParts b2b;
};

std::string_view member(const Tables& t, std::string_view name) {
  auto it = t.table.find(name);
  if (it == t.table.end()) throw reader::Error("нет таблицы \"" + std::string(name) + "\"");
  return it->second;
}

PhoneRules phoneRules(std::string_view raw) {
  PhoneRules r;
  for (auto& [k, v] : reader::Members(raw)) {
    if (k == "api") r.api = reader::Strings(v);
    else if (k == "any") r.any = reader::Strings(v);
    else if (k == "read") r.read = reader::Strings(v);
    else if (k == "exact") r.exact = reader::Bool(v);
  }
  return r;
}

// Parses a document and checks the shapes its readers rely on. Throws reader::Error.
Tables parse(std::string_view raw) {
  Tables t;
  std::string_view doc = reader::Value(raw);
  // A member that comes twice: the later text wins, as a map decoder does.
  for (auto& [k, v] : reader::Members(doc)) t.table.insert_or_assign(k, v);

  for (auto& [k, v] : reader::Members(member(t, "default-settings"))) {
    auto found = t.settingIndex.find(k);
    if (found != t.settingIndex.end()) {
      t.settings[found->second].value = std::string(v);
      continue;
    }
    t.settingIndex.emplace(k, t.settings.size());
    t.settings.push_back({k, std::string(v)});
  }

  for (auto& [k, v] : reader::Members(member(t, "permission-keys"))) {
    if (k != "roleDefaults") continue;
    t.roles.clear();
    for (auto& [role, perms] : reader::Members(v)) {
      RoleDefault rd{role, {}};
      for (auto& [key, allowed] : reader::Members(perms)) {
        rd.allowed.emplace_back(key, reader::Bool(allowed));
      }
      t.roles.push_back(std::move(rd));
    }
  }

  for (auto& [scope, rules] : reader::Members(member(t, "mobileRules"))) {
    t.mobile.insert_or_assign(scope, phoneRules(rules));
  }
  if (auto it = t.mobile.find(""); it != t.mobile.end()) {
    t.fallback = it->second;
    t.fallback.exact = false;
  }

  t.idleDays = reader::Integer(member(t, "phoneIdleDays")).value_or(0);

  for (auto& [k, v] : reader::Members(member(t, "b2b"))) {
    if (k == "base") t.b2b.base = reader::String(v);
    else if (k == "spec") t.b2b.openapiMarker = reader::String(v);
    else if (k == "specJson") t.b2b.openapiJson = v;
    else if (k == "html") t.b2b.html = reader::String(v);
  }
  if (t.b2b.openapiJson.empty() || t.b2b.openapiJson.front() != '{') {
    throw reader::Error("\"b2b\": нет документа OpenAPI");
  }
  return t;
}

Tables* loadOrStop(std::string_view raw) {
  try {
    return new Tables(parse(raw));
  } catch (const reader::Error& e) {
    platform::fatalLine(std::string(kFatalPrefix) + e.what());
  }
}

const Tables& tables() {
  static std::once_flag once;
  static const Tables* loaded = nullptr;
  std::call_once(once, [] {
    loaded = loadOrStop(std::string_view(reinterpret_cast<const char*>(detail::kStaticJson),
                                         detail::kStaticJsonSize));
  });
  return *loaded;
}

// One UTF-8 sequence at s[i]: its code point and length; an invalid byte
// gives U+FFFD and length 1.
std::pair<std::uint32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n = 0;
  std::uint32_t cp = 0, min = 0;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return {0xFFFD, 1};
  if (i + n > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return {0xFFFD, 1};
  return {cp, n};
}

constexpr const char* kHex = "0123456789abcdef";

void appendU(std::string& out, std::uint32_t v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// The inside of a JSON string as the answer writer writes it.
std::string jsonStringBody(std::string_view s) {
  std::string quoted;
  json::appendGoString(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

// The inside of a JavaScript string literal in a <script> element: quotes,
// backslashes and line breaks cannot end the string, and "<" and ">" cannot
// end the script. Plain addresses pass unchanged.
std::string jsStringBody(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\'' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>') {
        appendU(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto [cp, n] = decodeRune(s, i);
    if (cp == 0x2028 || cp == 0x2029) appendU(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(what, from)) != std::string_view::npos;) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::optional<std::string_view> Get(std::string_view name) {
  const Tables& t = tables();
  auto it = t.table.find(name);
  if (it == t.table.end()) return std::nullopt;
  return it->second;
}

std::string B2BDoc(std::string_view base, std::string_view openapiUrl) {
  const B2BParts& b = tables().b2b;
  std::string openapiText = replaceAll(b.openapiJson, b.base, jsonStringBody(base));
  std::string html = replaceAll(b.html, b.openapiMarker, jsStringBody(openapiUrl));
  // The edited document is embedded as JSON (compacted by the writer), not as a string.
  return json::marshal(json::Map{{"html", std::move(html)}, {"spec", json::Value::raw(std::move(openapiText))}});
}

std::string JSStringBody(std::string_view s) { return jsStringBody(s); }

PhoneRules MobileRules(std::string_view scope) {
  const Tables& t = tables();
  auto it = t.mobile.find(scope);
  if (it != t.mobile.end()) return it->second;
  return t.fallback;
}

std::int64_t PhoneIdleDays() { return tables().idleDays; }

const std::vector<DefaultSettingRow>& DefaultSettings() { return tables().settings; }

std::optional<std::string_view> DefaultSetting(std::string_view key) {
  const Tables& t = tables();
  auto it = t.settingIndex.find(key);
  if (it == t.settingIndex.end()) return std::nullopt;
  return t.settings[it->second].value;
}

const std::vector<RoleDefault>& RoleDefaults() { return tables().roles; }

namespace detail {

std::string CheckDocument(std::string_view raw) {
  try {
    parse(raw);
    return {};
  } catch (const reader::Error& e) {
    return e.what();
  }
}

void LoadOrStop(std::string_view raw) { delete loadOrStop(raw); }

}  // namespace detail

}  // namespace nodestatic
