/*
 * Holds the shared checks and conversions the printing handlers use, and registers the raw print
 * routes. A client's printer address goes through bodyPrinter, then checkBodyPrinter.
 * checkBodyPrinter runs safeBodyInterface and either stores the accepted address or answers the
 * request itself, with a 400 or a hand-off to the older server on ErrUnsupported. jsTpl, tplOf,
 * latin1 and strictB64 reproduce ECMAScript text, byte and base64 behaviour for building printer
 * data. barcodeConfig reads the label printer from the bridge's printer-config answer, and
 * resolveLabelCfg lets a request's printer replace it.
 */
#include "catalog/printing/printraw.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "legacy/legacy.h"
#include "catalog/printing/labels.h"
#include "catalog/printing/labeltemplates.h"
#include "catalog/printing/printlogo.h"
#include "catalog/printing/printconfig.h"
#include "json/jsspace.h"
#include "json/utf8.h"
#include "jsobj/jsobj.h"
#include "net/router.h"
#include "printer/printer.h"

namespace catalog {

namespace {

const RE2& ipv4Re() {
  static const RE2 re(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)");
  return re;
}
const RE2& tcpRe() {
  static const RE2 re(R"((?i)^tcp://([^:/]+)(?::(\d+))?)");
  return re;
}
const RE2& namedRe() {
  static const RE2 re("(?i)^printer:");
  return re;
}
const RE2& b64Re() {
  // Only the base64 alphabet, with at most two "=" and only at the very end; the length rule is
  // checked after the padding is stripped.
  static const RE2 re("^[A-Za-z0-9+/]*={0,2}$");
  return re;
}

const std::set<long long>& printerPorts() {
  static const std::set<long long> s = {515, 631, 9100, 9101, 9102, 9103, 9104, 9105, 9106};
  return s;
}

// The account that runs the process, without a domain prefix.
std::string runningAs() {
  std::string name;
  // getpwuid_r writes the name strings into this caller storage; on any failure name stays empty.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name) name = res->pw_name;
  const std::size_t bs = name.rfind('\\');
  return bs == std::string::npos ? name : name.substr(bs + 1);
}

void printPrinters(Products&, net::ResponseWriter& w, net::Request&, const User&) {
  json::Array list;
  // The answer carries every discovered printer, a fixed platform text and the process account.
  for (const auto& pr : printer::Discover()) list.push_back(printer::toJson(pr));
  ok(w, 200, json::Map{{"platform", "win32"}, {"printers", std::move(list)}, {"runningAs", runningAs()}});
}

}  // namespace

bool isPrivateIPv4(std::string_view host) {
  std::string g[4];
  // FullMatch anchors the pattern and fills the four digit groups; a host name or any other form
  // is not private.
  if (!RE2::FullMatch(host, ipv4Re(), &g[0], &g[1], &g[2], &g[3])) return false;
  int o[4];
  for (int i = 0; i < 4; ++i) {
    o[i] = std::atoi(g[i].c_str());
    if (o[i] >= 256) return false;
  }
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

BodyInterface safeBodyInterface(const json::Value& v) {
  BodyInterface out;
  // Null, false, 0 and empty text give an empty result with no error, so the caller has no address
  // to use.
  if (!truthy(v)) return out;
  const std::optional<std::string> t = jsTpl(v);
  // A value with no template text goes to the older server instead of being refused.
  if (!t) throw ErrUnsupported();
  const std::string s(json::jsTrim(*t));
  if (s.empty()) return out;
  // Named printers are returned trimmed, without host or port checks.
  if (RE2::PartialMatch(s, namedRe())) {
    out.iface = s;
    return out;
  }
  std::string host, portText;
  // When neither form matches, the message is returned for a 400 answer rather than thrown.
  if (!RE2::PartialMatch(s, tcpRe(), &host, &portText)) {
    out.error = "Неверный адрес принтера: ожидается printer:Имя или tcp://IP:9100";
    return out;
  }
  long long port = 9100;
  if (!portText.empty()) {
    std::size_t i = portText.find_first_not_of('0');
    // Leading zeros are dropped before the size check, and an all-zero port becomes "0". So
    // "0009100" reads as 9100, and "000" reads as 0, which the port list then refuses.
    const std::string_view digits = i == std::string::npos ? std::string_view("0") : std::string_view(portText).substr(i);
    // Keeping to 16 digits, compared as text when exactly 16, stops stoll from overflowing; above
    // 10^15 the request goes to the older server.
    if (digits.size() > 16 || (digits.size() == 16 && digits > "1000000000000000")) throw ErrUnsupported();
    port = std::stoll(std::string(digits));
  }
  if (!isPrivateIPv4(host)) {
    out.error = "Сетевой принтер должен быть в локальной сети — укажите частный IP (например 192.168.0.50:9100)";
    return out;
  }
  if (!printerPorts().count(port)) {
    out.error = "Порт " + std::to_string(port) + " не похож на порт принтера (обычно 9100)";
    return out;
  }
  // The accepted address keeps its trimmed text, including anything after the port.
  out.iface = s;
  return out;
}

const json::Value* bodyPrinter(const json::Value& body) {
  const json::Value* pr = body.get("printer");
  const json::Value* given = pr && pr->isAnyObject() ? pr->get("interface") : nullptr;
  return given && truthy(*given) ? pr : nullptr;
}

bool checkBodyPrinter(Products& p, net::ResponseWriter& w, net::Request& r, const Body& b,
                      const json::Value& printer, std::optional<std::string>& iface) {
  BodyInterface checked;
  try {
    // bodyPrinter returns only printers that have an interface, so this member exists.
    checked = safeBodyInterface(*printer.get("interface"));
  } catch (const ErrUnsupported&) {
    // The response is written by the older server, so the caller just stops.
    toLegacy(p, w, r, b.raw);
    return false;
  }
  if (!checked.error.empty()) {
    bad(w, 400, checked.error);
    return false;
  }
  iface = checked.iface;
  return true;
}

std::optional<std::string> jsTpl(const json::Value& v) {
  if (v.isAnyObject()) return std::string("[object Object]");
  if (v.isArray()) {
    std::string out;
    bool first = true;
    // Null elements add nothing, so [1,null,"a"] gives "1,,a"; one element that cannot be
    // converted fails the whole list.
    for (const auto& e : v.asArray()) {
      if (!first) out += ',';
      first = false;
      if (e.isNull()) continue;
      auto t = jsTpl(e);
      if (!t) return std::nullopt;
      out += *t;
    }
    return out;
  }
  return jsStr(v);
}

std::optional<std::string> tplOf(const json::Value& obj, std::string_view key) {
  const json::Value* m = obj.get(key);
  // A missing member reads as "undefined", unlike a present null, which gives "null".
  if (!m) return std::string("undefined");
  return jsTpl(*m);
}

std::string latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // utf8Len gives 0 for a byte that starts no valid sequence; that byte alone becomes 0xFD, the
    // low byte of U+FFFD.
    const std::size_t len = json::detail::utf8Len(s, i);
    if (len == 0) {
      out += '\xFD';  // U+FFFD
      ++i;
      continue;
    }
    const char32_t c = json::utf8At(s, i, len);
    i += len;
    // A BMP code point keeps only its low byte, so U+0410 becomes 0x10.
    if (c < 0x10000) {
      out += static_cast<char>(c & 0xFF);
    } else {
      // Astral code points become a surrogate pair whose units each keep their low byte: U+1F600
      // gives units D83D and DE00, so the bytes 0x3D and 0x00.
      out += static_cast<char>((0xD800 + ((c - 0x10000) >> 10)) & 0xFF);
      out += static_cast<char>((0xDC00 + ((c - 0x10000) & 0x3FF)) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> strictB64(std::string_view s) {
  if (!RE2::FullMatch(s, b64Re())) return std::nullopt;
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // One leftover character holds only 6 bits, too few for a byte; two or three leftover characters
  // give one or two bytes.
  if (s.size() % 4 == 1) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // The pattern already admitted only alphabet characters, so anything reaching this line is
    // "/".
    return c == '+' ? 62 : 63;
  };
  std::string out;
  out.reserve(s.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    // Each character adds six bits, and a byte is emitted each time 8 have gathered; the bits left
    // over are dropped. "TWE" gives 18 bits, so "Ma" with 2 bits left.
    acc = (acc << 6) | static_cast<unsigned>(val(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

namespace {

// Folding covers ASCII letters only; other bytes must match exactly.
bool sameNameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const json::Value* memberFolded(const json::Value& obj, std::string_view name) {
  const json::Value *exact = nullptr, *folded = nullptr;
  // An exact name always wins; among case variants, and among repeated exact names, the last one
  // seen is kept.
  for (const auto& kv : obj.asObject()) {
    if (kv.K == name)
      exact = &kv.V;
    else if (sameNameFolded(kv.K, name))
      folded = &kv.V;
  }
  return exact ? exact : folded;
}


BarcodeCfg barcodeConfig(Products& p, const platform::Context& ctx) {
  const std::string answer = p.lg().BridgeGet(ctx, "printer-config");
  const std::runtime_error none("мост printer-config: нет конфига этикеток");
  std::optional<json::Value> doc =
      json::tryParse(answer, {json::Numbers::Double, json::Objects::Repeated, json::Utf8::Replace});
  if (!doc || !doc->isObject()) throw none;
  const json::Value* bc = memberFolded(*doc, "barcode");
  if (!bc || bc->isNull() || !bc->isObject()) throw none;
  BarcodeCfg c;
  // Each field keeps its default when missing or null, and throws when it has the wrong kind;
  // interface is copied whatever its kind.
  if (const json::Value* v = memberFolded(*bc, "enabled"); v && !v->isNull()) {
    if (!v->isBool()) throw none;
    c.Enabled = v->asBool();
  }
  if (const json::Value* v = memberFolded(*bc, "type"); v && !v->isNull()) {
    if (!v->isString()) throw none;
    c.Type = v->asString();
  }
  if (const json::Value* v = memberFolded(*bc, "width"); v && !v->isNull()) {
    if (!v->isNumber()) throw none;
    c.Width = v->asDouble();
  }
  if (const json::Value* v = memberFolded(*bc, "interface")) c.Interface = *v;
  return c;
}

LabelCfg resolveLabelCfg(const BarcodeCfg& cfg, const json::Value* override) {
  const json::Value* iface = override && override->isAnyObject() ? override->get("interface") : nullptr;
  if (!iface || !truthy(*iface)) return LabelCfg{cfg.Enabled, cfg.Type, cfg.Interface};
  LabelCfg out;
  const json::Value* type = override->get("type");
  out.typ = type && type->isString() && !type->asString().empty() ? type->asString() : cfg.Type;
  const json::Value* en = override->get("enabled");
  // Only an explicit false turns the request's printer off.
  out.enabled = !(en && en->isBool() && !en->asBool());
  out.iface = *iface;
  return out;
}

bool jsStrictEq(const json::Value& a, const json::Value& b) {
  // Different kinds never match, so the number 5 and the text "5" differ.
  if (a.isBool() && b.isBool()) return a.asBool() == b.asBool();
  if (a.isString() && b.isString()) return a.asString() == b.asString();
  if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
  return false;
}

// ---------------------------------------------------------------- routes

bool OwnsPrintRaw(const net::Request& r) {
  // With this variable set to exactly "1", none of these routes are claimed.
  const char* demo = std::getenv("ZENK_DEMO");
  if (demo && std::string_view(demo) == "1") return false;
  return requestIn(r, {"POST /api/print/drawer", "POST /api/print/labels", "POST /api/print/barcodes",
                       "POST /api/print/barcodes/test", "POST /api/print/receipt-raster", "GET /api/print/printers",
                       "GET /api/print/label-templates", "PUT /api/print/label-templates"});
}

void routePrintRaw(Products& p) {
  // Each handler runs behind auth with the named permission; the optional list passes further
  // permission names to auth.
  p.mux->handle("GET /api/print/printers", auth(p, "settings.view", printPrinters));
  p.mux->handle("POST /api/print/receipt-raster", auth(p, "pos.sell", printReceiptRaster, {"returns.create"}));
  p.mux->handle("POST /api/print/drawer", auth(p, "pos.sell", printDrawer, {"returns.create", "settings.view"}));
  p.mux->handle("POST /api/print/barcodes/test",
                auth(p, "settings.view", printBarcodesTest, {"products.print_barcodes"}));
  p.mux->handle("POST /api/print/barcodes", auth(p, "products.print_barcodes", printBarcodes));
  p.mux->handle("GET /api/print/label-templates",
                auth(p, "settings.view", labelTemplatesGet,
                     {"products.print_barcodes", "stock.arrival", "stock.quick_arrival"}));
  p.mux->handle("PUT /api/print/label-templates", auth(p, "settings.edit", labelTemplatesPut));
  p.mux->handle("POST /api/print/labels",
                auth(p, "products.print_barcodes", printLabels, {"stock.arrival", "stock.quick_arrival"}));
}

}  // namespace catalog
