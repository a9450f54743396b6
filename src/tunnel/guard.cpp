/*
 * Decides whether a request from afar may reach the till and which body it carries on. Check
 * normalizes the path, then consults the tables in a fixed order: explicit allows, then denies
 * (with a GET/HEAD exception for readOK paths), then plain reads pass, then settings and product
 * writes have forbidden JSON keys stripped. CheckRaw runs Check with an empty body and also
 * refuses settings and product writes, whose raw bodies cannot be filtered. The tables are
 * compiled on first use and only read afterwards.
 */
#include "tunnel/guard.h"

#include <re2/re2.h>

#include <cctype>
#include <memory>
#include <vector>

#include "jsobj/jsobj.h"

namespace tunnel {

namespace {

using Table = std::vector<std::unique_ptr<RE2>>;

Table res(std::initializer_list<const char*> patterns) {
  Table t;
  for (const char* p : patterns) t.push_back(std::make_unique<RE2>(p));
  return t;
}

// PartialMatch searches anywhere in s, so each pattern carries its own "^" anchor; without it
// "/x/api/sales" would match too.
bool anyMatch(const Table& t, std::string_view s) {
  for (const auto& re : t)
    if (RE2::PartialMatch(s, *re)) return true;
  return false;
}

// Deny patterns are anchored only at the start, so "^/api/sales" also covers "/api/sales/12/void"
// and "/api/salesman".
struct Tables {
  Table deny = res({"^/api/pos/", "^/api/products/[^/]+/adjust-qty", "^/api/sales", "^/api/returns",
                    "^/api/payments", "^/api/print/(receipt|receipt-raster|test|charset-probe|printers|format)",
                    "^/api/shifts", "^/api/encashments", "^/api/cash-book", "^/api/inventory", "^/api/auth/pin",
                    "^/api/reports/daily-close", "^/api/settings/devices",
                    "^/api/integrations/webkassa/money-operation",
                    // The store copy and move: a copy carries every password
                    // hash and the key of the secret settings, an import
                    // replaces the store. No read exception.
                    "^/api/setup/"});
  Table readOK = res({"^/api/sales", "^/api/returns", "^/api/cash-book", "^/api/encashments", "^/api/shifts",
                      "^/api/inventory", "^/api/reports/daily-close"});
  // Checked before deny: a POST to "/api/sales/7/debt/pay" passes although "^/api/sales" denies
  // it, while "$" sends "/api/sales/7/debt/pay/x" on to the deny table.
  Table allow = res({"^/api/sales/[^/]+/layaway/pay$", "^/api/sales/[^/]+/debt/pay$", "^/api/reports/daily-close$"});
  // Matched against the top-level keys of a settings body: "terminals.main.ip" is removed, and so
  // is "webkassa.login", but "$" leaves "webkassa.login2".
  Table denySettingKeys = res({"^terminals\\.", "^printers\\.", "^devices\\.", "^receipt\\.printer_",
                               "^barcode\\.printer_", "^webkassa\\.(login|password|cashbox|url)$", "^cloud\\.",
                               "^sync\\."});
  // rawBad runs on the undecoded path and ignores case, so "%2E" is refused like "%2e"; decBad
  // runs again on the decoded, dot-resolved result.
  RE2 rawBad{"(?i)\\.\\.|//|\\\\|%2e|%2f|%5c"};
  RE2 decBad{"\\.\\.|//|\\\\"};
  RE2 settings{"^/api/settings$"};
  RE2 product{"^/api/products/[^/]+$"};
};

// A function-local static is initialized once even under concurrent first calls; every later call
// shares it.
const Tables& tables() {
  static const Tables t;
  return t;
}

const char* const kShopOnly = "Эта операция доступна только в магазине (касса, деньги, печать)";

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unsigned char cast keeps bytes above 0x7f from reaching toupper as negative values, which is
// undefined.
std::string upper(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

// The path is already normalized, so only the exact "/api/settings" counts; POST to it is not
// treated as a settings write.
bool settingsWrite(const std::string& m, const std::string& p) {
  return (m == "PUT" || m == "PATCH") && RE2::PartialMatch(p, tables().settings);
}
// "/api/products/42" with PUT matches, "/api/products/42/adjust-qty" does not; POST counts only on
// the collection.
bool productWrite(const std::string& m, const std::string& p) {
  return ((m == "PUT" || m == "PATCH") && RE2::PartialMatch(p, tables().product)) ||
         (m == "POST" && p == "/api/products");
}

// Empty, non-object or unparseable bodies give false, and the callers then forward the body
// untouched.
bool parseBody(std::string_view body, jsobj::Object& out) {
  if (body.empty()) return false;
  try {
    json::Value v = jsobj::Parse(body);
    if (!v.isObject()) return false;
    out = v.asObject();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The query is cut before rawBad, so ".." in a query is allowed; the fragment is cut after it, so
// ".." in a fragment refuses. Trace: "/API/Sales/./12/?x=1" gives "/API/Sales/./12/", then
// "/API/Sales/12/", then "/api/sales/12".
bool normalizePath(std::string_view raw, std::string& out) {
  std::string_view p = raw.substr(0, raw.find('?'));
  if (RE2::PartialMatch(p, tables().rawBad)) return false;
  p = p.substr(0, p.find('#'));
  // What a URL reference may not hold: control characters, a scheme (a
  // colon before the first slash), a bad escape.
  for (char c : p)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // "pos:1" is refused as a scheme; "/a:b" passes because the slash comes first.
  size_t colon = p.find(':'), slash = p.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return false;
  std::string dec;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%') {
      // An escape needs two more characters, so a trailing "%4" is refused.
      if (i + 2 >= p.size()) return false;
      int h = hexVal(p[i + 1]), l = hexVal(p[i + 2]);
      if (h < 0 || l < 0) return false;
      // "%41" gives 4*16+1 = 65, the byte 'A'.
      dec += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      dec += p[i];
    }
  }
  // Resolved against "http://x/": rooted, "." segments dropped.
  if (dec.empty() || dec[0] != '/') dec.insert(dec.begin(), '/');
  std::string res;
  size_t i = 0;
  // Walks one segment at a time and drops "." segments; a final "." keeps a trailing slash, so
  // "/a/." becomes "/a/" and then "/a".
  while (i < dec.size()) {
    size_t next = dec.find('/', i + 1);
    std::string_view seg(dec.data() + i + 1, (next == std::string::npos ? dec.size() : next) - i - 1);
    if (seg == ".") {
      if (next == std::string::npos) res += '/';
    } else {
      res += '/';
      res += seg;
    }
    if (next == std::string::npos) break;
    i = next;
  }
  if (RE2::PartialMatch(res, tables().decBad)) return false;
  // Lower-casing after all checks makes "/API/SALES" hit "^/api/sales".
  for (char& c : res) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!res.empty() && res.back() == '/') res.pop_back();
  if (res.empty()) res = "/";
  out = std::move(res);
  return true;
}

Verdict Check(std::string_view methodIn, std::string_view rawPath, std::string_view body) {
  const Tables& t = tables();
  std::string method = upper(methodIn);
  // An empty method is treated as GET, the same default forward uses.
  if (method.empty()) method = "GET";
  std::string path;
  if (!normalizePath(rawPath, path))
    return {false, "Путь запроса не распознан — удалённо такой запрос не выполняется", ""};
  const bool readOnly = method == "GET" || method == "HEAD";
  if (anyMatch(t.allow, path)) return {true, "", std::string(body)};
  if (anyMatch(t.deny, path)) {
    if (readOnly && anyMatch(t.readOK, path)) return {true, "", std::string(body)};
    return {false, kShopOnly, ""};
  }
  if (readOnly) return {true, "", std::string(body)};
  if (settingsWrite(method, path)) {
    jsobj::Object o;
    // A body that is not a JSON object passes unchanged.
    if (!parseBody(body, o)) return {true, "", std::string(body)};
    std::vector<std::string> blocked;
    for (const auto& kv : o)
      if (anyMatch(t.denySettingKeys, kv.K)) blocked.push_back(kv.K);
    if (blocked.empty()) return {true, "", std::string(body)};
    // Only forbidden keys go: {"terminals.ip":"1","shop.name":"A"} is forwarded as
    // {"shop.name":"A"}; if nothing would remain, the request is refused with the blocked keys
    // listed.
    for (const auto& k : blocked) o.erase(k);
    if (o.empty()) {
      std::string list;
      for (const auto& k : blocked) list += (list.empty() ? "" : ", ") + k;
      return {false, "Удалённо нельзя менять: " + list, ""};
    }
    return {true, "", jsobj::MarshalJSON(o)};
  }
  if (productWrite(method, path)) {
    jsobj::Object o;
    // Without a "qty" key the original bytes go on, not a re-marshaled copy.
    if (parseBody(body, o) && o.contains("qty")) {
      o.erase("qty");
      return {true, "", jsobj::MarshalJSON(o)};
    }
    return {true, "", std::string(body)};
  }
  return {true, "", std::string(body)};
}

Verdict CheckRaw(std::string_view methodIn, std::string_view rawPath) {
  // A settings write with an empty body passes Check because parseBody fails, so the test below is
  // what refuses it.
  Verdict v = Check(methodIn, rawPath, "");
  if (!v.allowed) return v;
  std::string method = upper(methodIn);
  if (method.empty()) method = "GET";
  std::string path;
  // The result is not checked, because Check already accepted the same rawPath.
  normalizePath(rawPath, path);
  if (settingsWrite(method, path) || productWrite(method, path))
    return {false, "Файлом удалённо нельзя менять настройки и карточку товара — отправьте форму", ""};
  return {true, "", ""};
}

bool cabinetAuth(std::string_view a, std::string_view prefix) {
  auto lowerEq = [](std::string_view x, std::string_view y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i])))
        return false;
    return true;
  };
  // "Bearer" must be followed by at least one white-space character; with prefix "ab.", "bearer
  // AB.xyz" gives i=8, ws=2 and matches.
  if (prefix.empty() || a.size() < 6 || !lowerEq(a.substr(0, 6), "bearer")) return false;
  size_t i = 6, ws = 0;
  while (i < a.size() && std::isspace(static_cast<unsigned char>(a[i]))) ++i, ++ws;
  if (ws == 0) return false;
  return a.size() - i >= prefix.size() && lowerEq(a.substr(i, prefix.size()), prefix);
}

}  // namespace tunnel
