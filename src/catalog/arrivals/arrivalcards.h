#pragma once
// The product cards an arrival line creates inside the posting transaction:
// a full card from the line's card data, a simple card from a name; the code
// check they share; the national-catalogue fields of a card.
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

class Products;

// The national-catalogue code of a full card and whether the card still
// has to be registered there.
struct NktPair {
  std::optional<std::string> gtin;
  bool needsReg = false;
};

// The name of an active product of the branch that holds the code as its
// barcode, GTIN or extra barcode; "" when none (or the trimmed code is empty).
std::string codeTakenTx(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branchId,
                        std::string_view code);

// A full card: codes checked (400 "Код %s уже используется товаром «%s»",
// "Старый код %s …"), the row inserted with its barcode rows. Gives the new
// product row. ErrUnsupported from the reserved columns.
json::Value arrivalNewCard(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, const json::Value& card,
                           std::string_view supplierId, const json::Map& attrs, double batchCost, const User& u,
                           const NktPair& nkt);

// A simple card from a name (400 "Штрихкод %s уже используется товаром «%s»"),
// its type guessed from the name. Gives the new product row.
json::Value arrivalSimpleCard(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branchId,
                              const json::Value& line, const std::string& name, double batchCost,
                              std::string_view supplierId);

// At most 40 national-catalogue card fields of the object (anything else:
// none): known field codes only, texts trimmed and cut to 500 UTF-16 units
// (empty ones dropped), numbers and truth values as they are.
json::Map cleanNktFields(const json::Value& v);

// ECMAScript number above 0, else 0 (absent, "", NaN, 0, negative).
double posNum(const json::Value* v);

}  // namespace catalog
