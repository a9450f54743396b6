#pragma once
// Supply creation and line edits: the one road by which a pending supply
// comes into being (createSupply), the cleaning of raw lines, and the write
// route table of supplies (create, line replacement, approve, reject,
// reopen).
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// No line survived cleaning.
struct ErrNoItems : std::runtime_error {
  ErrNoItems() : std::runtime_error("Нет корректных позиций (нужны название/код и количество > 0)") {}
};

// The header a caller hands to createSupply.
struct SupplyHead {
  std::string distributorID;  // empty: no supplier
  std::string number;         // empty: the next number
  std::string source = "manual";
  std::string mode = "full";
  std::optional<double> markup;
  json::Value comment, clientRef, payMethod, repName, repID;  // null: none
  std::string createdBy;
};

// One cleaned line.
struct SupplyItemIn {
  std::string name;
  std::optional<std::string> barcode, externalCode;
  std::int64_t qty = 0;
  double priceIn = 0;
  std::optional<double> priceOut, markup;
  std::optional<std::string> gtin, ntin, nktCategory, cardData, photoURL, productID;
};

// Cleans raw lines (creation: the header's markup, "price" and "sku"
// fallbacks). ErrUnsupported for values the native code does not read;
// HttpError 400 for a quantity too large.
std::vector<SupplyItemIn> cleanSupplyItems(Products& p, const json::Value& raw, std::optional<double> headMarkup,
                                           bool creation);
// The card data of a line kept to its known keys, as JSON text; none when
// nothing is left.
std::optional<std::string> sanitizeCardData(Products& p, const json::Value& v);
// Each line's named product must exist (HttpError 400 "Товар удалён —
// уберите позицию"); false when a value does not fit its column.
bool supplyItemsFit(Products& p, const platform::Context& ctx, const std::vector<SupplyItemIn>& items);
// Creates a pending supply with its lines in one transaction; its id.
std::string createSupply(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& raw,
                         const SupplyHead& head);

struct SupplyRead {
  json::Value row;
  json::Array lines;
};
// The supply row (with the supplier's name when asked) and its lines by id
// (with the joined product and the display matching when asked). Throws
// "поставка не перечитана: %v".
SupplyRead supplyWithItems(Products& p, const platform::Context& ctx, const std::string& id, bool withProducts,
                           bool withSupplier);

void supplyCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplyUpdateItems(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
