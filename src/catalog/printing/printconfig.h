#pragma once
// The printer configuration the print routes lean on ("printer-config":
// the receipt and label printers from the first branch's settings over the
// configuration variables and built-in defaults), the receipt printer of a
// request, and the cash drawer route.
#include <functional>
#include <memory>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace legacy {
class Client;
}

namespace catalog {

// The ten bytes of the drawer pulse: ESC p 0 25 250, ESC p 1 25 250 (pin 2,
// then pin 5; 50 ms on, 500 ms off each).
inline constexpr std::string_view drawerKick{"\x1b\x70\x00\x19\xfa\x1b\x70\x01\x19\xfa", 10};

// The merge of configuration variables (env) and the first branch's
// settings (key → decoded value, only keys that have a row):
// {"barcode": {enabled, interface, type, width}, "receipt": {charset,
// enabled, interface, type}}.
json::Map printerCfg(const std::function<std::string(const std::string&)>& env, const json::Map& settings);

// The "printer-config" answer for the store: printerCfg over the first
// branch's settings. Database failures throw legacy::BridgeError 500.
json::Map printerConfig(Products& p, const platform::Context& ctx);

// Serves "printer-config" in process through the legacy client.
void registerPrinterConfig(std::shared_ptr<Products> p, legacy::Client& lg);

// The receipt printer of a request: the till's entry of "printers.list"
// when the body's "deviceId" names an active one with an interface, else
// the branch's enabled receipt printer unless it is "usb"; "" for none.
std::string receiptInterface(Products& p, const platform::Context& ctx, const std::string& branch,
                             const json::Value& body);

// POST /api/print/drawer.
void printDrawer(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
