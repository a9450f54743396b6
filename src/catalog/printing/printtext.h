#pragma once
// The text print routes ("print-text"): a sale's receipt on the receipt
// printer (POST /api/print/receipt/{saleId}), the printer test receipt
// (POST /api/print/test) and the code page probe (POST
// /api/print/charset-probe); the choice of the receipt printer.
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "catalog/printing/thermaljob.h"
#include "json/json.h"

namespace catalog {

// The receipt printer of "printer-config".
struct ReceiptCfg {
  bool Enabled = false;
  json::Value Type;
  json::Value Interface;
  std::string Charset;
};
// Bridge errors pass unchanged; an answer without a usable "receipt"
// member throws std::runtime_error("мост printer-config: нет конфига
// чекового принтера").
ReceiptCfg receiptConfig(Products& p, const platform::Context& ctx);

// The printer of "printers.list" assigned to the device: {enabled: true,
// type (or "epson"), interface}. ok is false when a null entry comes first.
struct DevicePrinter {
  std::optional<json::Value> override;
  bool ok = true;
};
DevicePrinter printerForDevice(const json::Value& list, const json::Value& deviceId, bool given);

// The override's printer when its interface is truthy, else the
// configuration's.
RcptPrinter resolveRcpt(const ReceiptCfg& cfg, const json::Value* override);

void printReceiptText(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void printTestReceipt(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void printCharsetProbe(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
