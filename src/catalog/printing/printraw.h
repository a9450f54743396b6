#pragma once
// The raw print routes ("print-raw": the drawer, the printer list, and the
// label and raster routes as they arrive) and the small routines every
// printing handler uses: the check of a printer address a client sends, and
// the ECMAScript conversions the printer texts are built with.
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "net/http.h"

namespace platform {
class Context;
}

namespace catalog {

class Products;

// Whether host is a dotted IPv4 address (each part at most three digits and
// below 256, leading zeros allowed) in 10/8, 172.16/12 or 192.168/16.
bool isPrivateIPv4(std::string_view host);

// The check of a printer address from a request body. A falsy value, or one
// whose text is white space only, gives no interface. "printer:…" (any case)
// is accepted as it is (trimmed); "tcp://host[:port]…" only with a private
// IPv4 host and a printer port (515, 631, 9100–9106), else `error` holds the
// user's message. A port above 10^15 throws ErrUnsupported (the request goes
// to the older server).
struct BodyInterface {
  std::optional<std::string> iface;
  std::string error;  // non-empty: refused
};
BodyInterface safeBodyInterface(const json::Value& v);

struct Body;

// The printer a request body names: its "printer" member when that is an
// object with a truthy "interface" (nullptr otherwise).
const json::Value* bodyPrinter(const json::Value& body);

// The checked address of a body printer (safeBodyInterface of its
// "interface"). A refused address is answered 400 with its message and a
// port beyond reach hands the request to the older server; both give
// false, and the caller stops.
bool checkBodyPrinter(Products& p, net::ResponseWriter& w, net::Request& r, const Body& b,
                      const json::Value& printer, std::optional<std::string>& iface);

// The text an ECMAScript template literal gives for a decoded JSON value:
// objects "[object Object]", lists their elements joined by "," (a null
// element ""), null "null", numbers by their ECMAScript text; not ok for a
// number that needs an exponent or a foreign value.
std::optional<std::string> jsTpl(const json::Value& v);

// jsTpl of a member; "undefined" when the object lacks it.
std::optional<std::string> tplOf(const json::Value& obj, std::string_view key);

// One byte per UTF-16 unit of the text, its low 8 bits.
std::string latin1(std::string_view text);

// Strict base64: the alphabet and up to two "=" at the end; a length that
// leaves 1 over 4 (after the "=" are dropped) is refused.
std::optional<std::string> strictB64(std::string_view text);

// A member as a struct decoder finds it: the exact name, else one that
// differs only in letter case (the last such member wins).
const json::Value* memberFolded(const json::Value& obj, std::string_view name);

// The label printer of the store: the "barcode" member of "printer-config".
struct BarcodeCfg {
  bool Enabled = false;
  std::string Type;
  double Width = 0;
  json::Value Interface;  // normally a text: "usb", "printer:…" or "tcp://…"
};
// A bridge error passes unchanged; an answer without a usable "barcode"
// member throws std::runtime_error("мост printer-config: нет конфига этикеток").
BarcodeCfg barcodeConfig(Products& p, const platform::Context& ctx);

// The printer of one label job: the configuration, or the override's
// printer when its "interface" is truthy (type: the override's non-empty
// text type, else the configured one; enabled unless the override's
// "enabled" is false).
struct LabelCfg {
  bool enabled = false;
  std::string typ;
  json::Value iface;
};
LabelCfg resolveLabelCfg(const BarcodeCfg& cfg, const json::Value* override);

// ECMAScript a === b for decoded JSON scalars: same kind (booleans, texts,
// numbers) and equal value; never for null, lists or objects.
bool jsStrictEq(const json::Value& a, const json::Value& b);

}  // namespace catalog
