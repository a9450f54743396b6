#pragma once
// The spreadsheet import of products (POST /api/products/import): the
// columns by their titles, the rows and their checks, the matching with the
// branch's products and categories, the preview and the apply in chunks.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "catalog/core/xlsxread.h"
#include "json/json.h"

namespace catalog {

// Every "*" removed, then ECMAScript white space trimmed.
std::string headerNorm(std::string_view s);

// One column of the header row: a product column (kind 's', key), a card
// attribute (kind 'a', def: its definition row map) or unrecognised (kind
// 0, label: the title as written, trimmed; empty for a blank title).
struct HeaderCol {
  char kind = 0;
  std::string key;
  json::Value def;
  std::string label;
};

struct ImportHeader {
  std::map<int64_t, HeaderCol> cols;  // by column number
  int64_t maxCol = 0;                 // the highest column number of the header row
};

// The header row (nullptr: none) against the branch's attribute
// definitions. Throws ErrUnsupported for a title or label without an
// ECMAScript text.
ImportHeader importHeader(const xrow* header, const json::Array& defs);

// The handler.
void importExcel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
