#pragma once
// The six spreadsheet downloads (module "xlsx-exports"): the product import
// template and product list, one inventory count, the offline-work act, the
// marketplace economics and the price-bot parameters. Their request test is
// OwnsXlsxExports (core/owns.h), the registrar routeXlsxExports.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/core/xlsxwrite.h"
#include "json/json.h"

namespace catalog {

struct ExportSources;

// One column of a product sheet.
struct xlCol {
  std::string key;    // system key, or "attr:" + the attribute's code
  std::string code;   // the attribute's code; empty for a system column
  std::string label;  // header text
  std::string typ;    // "number", the attribute's type, or empty
  bool required = false;
};

// Writes and styles row 1 of a product sheet: labels (" *" after a required
// one), widths, height 22, row 1 frozen, the auto-filter over the header.
void styleHeader(xlSheet& sh, const std::vector<xlCol>& cols);

// The 17 system columns and one per active custom attribute of the branch
// (reserved codes skipped), with the kept attribute rows. ErrUnsupported
// for an attribute whose code or label is not text.
struct ExcelColumns {
  std::vector<xlCol> cols;
  json::Array attrs;  // the kept rows: code, label, type, options, dictionaryKey, required
};
ExcelColumns excelColumns(Products& p, net::Request& r, const User& u);

// Code → option list of the kept select attributes (an attribute without a
// dictionary whose own options are not a list gets none).
std::map<std::string, json::Array> attrOptionsOf(Products& p, const platform::Context& ctx, const std::string& branch,
                                                 const json::Array& attrs);

// The routes.
void productsTemplate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productsExport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void inventoryExport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void offlineWorkAct(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadEconomicsXlsx(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void botParamsXlsx(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The sheets built from their data (the routes add only the reads).
xlBook inventoryBook(const json::Value& doc);
xlBook offlineActBook(const json::Value& branch, std::chrono::system_clock::time_point from,
                      std::chrono::system_clock::time_point to, const json::Value& data);
// orders: the kept economics rows; payouts: the payout days.
xlBook economicsBook(const json::Array& orders, const json::Array& payouts);
// links: the link rows with the product's name and prices; calcs: the bot
// figures of each link, in the same order.
xlBook botParamsBook(const json::Array& links, const std::vector<json::Value>& calcs);

// The sources of the downloads whose data other features own, one set per
// service (made on first use; the registrar fills what is built).
ExportSources& exportSources(Products& p);

}  // namespace catalog
