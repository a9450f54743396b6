#pragma once
// The built-in reference tables of the store core: one JSON document
// ("static.json") compiled into the program. It is parsed once, on first use,
// by whichever reader comes first; afterwards it is only read, from any thread.
// A document that does not parse stops the process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodestatic {

// The raw JSON text of the member `name` of the document, exactly as the
// document holds it; nullopt when the document has no such member. The text
// lives as long as the process.
std::optional<std::string_view> Get(std::string_view name);

// The supplier API document for the given base address and OpenAPI document
// address: the raw JSON of {"html": the documentation page, "spec": the
// OpenAPI document}. The base address stands in the document's server entry
// as the inside of a JSON string; the OpenAPI address stands in the page's
// script as the inside of a JavaScript string. Both are escaped for their
// place, so a plain address comes out unchanged and no address can break out.
std::string B2BDoc(std::string_view base, std::string_view openapiUrl);

// The inside of a JavaScript string literal in an HTML <script> element for
// the text: quotes, backslashes and line breaks escaped, "<" and ">" as \u
// escapes. A plain address comes out unchanged.
std::string JSStringBody(std::string_view s);

// The rules of one phone screen: API paths the screen may call with any
// method (prefixes, or whole paths when `exact`), prefixes open to every
// method, prefixes open to GET and HEAD only.
struct PhoneRules {
  std::vector<std::string> api;
  std::vector<std::string> any;
  std::vector<std::string> read;
  bool exact = false;
};

// The rules of a phone scope such as "/m/receiving"; a scope that is not in
// the table gets the rules of the empty scope with `exact` false.
PhoneRules MobileRules(std::string_view scope);

// How many idle days end a phone session (30 in the built-in document);
// 0 when the member is not an integer.
std::int64_t PhoneIdleDays();

// One default setting: its key and its default as raw JSON text.
struct DefaultSettingRow {
  std::string key;
  std::string value;
};

// Every store setting with its default, in the document's fixed order.
const std::vector<DefaultSettingRow>& DefaultSettings();

// The default of one setting as raw JSON text; nullopt for an unknown key.
std::optional<std::string_view> DefaultSetting(std::string_view key);

// The built-in allowances of one system role: permission key to allowed, in
// the document's order. A key the role's entry lacks is simply not listed.
struct RoleDefault {
  std::string role;
  std::vector<std::pair<std::string, bool>> allowed;
};

// The built-in allowances of the system roles, in the document's order.
const std::vector<RoleDefault>& RoleDefaults();

namespace detail {
// Parses `raw` as a document of reference tables; the error text, or the
// empty text when it parses and every table has its expected shape.
std::string CheckDocument(std::string_view raw);
// Loads `raw` like the built-in document is loaded and stops the process when
// it does not parse. Exposed for tests of that path.
void LoadOrStop(std::string_view raw);
}  // namespace detail

}  // namespace nodestatic
