#pragma once
// The product card's writes: which write requests on products the native
// service serves (OwnsProductEdit, declared in core/owns.h), their routes
// (routeEdit, core/registrars.h), and what the card's handlers share: the
// product row of the caller's branch, the check whether a code already
// belongs to another goods item, and the type of a barcode.
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "platform/context.h"

namespace sqlitedb {
class Tx;
}

namespace catalog {

// One product row as the card's handlers look it up.
struct ProdRow {
  std::string id;
  std::string name;
  std::optional<std::string> barcode;  // the main barcode
  std::optional<std::string> gtin;
  bool isActive = false;
  std::string branchID;
};

// The product of that id in that branch, or nullopt. Database failures throw.
std::optional<ProdRow> findOwn(Products& p, const platform::Context& ctx, const std::string& id,
                               const std::string& branch);

// The display name of the active goods item of the branch that holds the
// code (trimmed of white space; an empty code is free), or "" when none
// does: an active product by its own barcode or GTIN, then by an extra
// barcode, then an active product model, shown as "модель «name»". The
// product `exclude` (may be empty) is left out; models never are. Inactive
// products and models hold nothing. Database failures throw. The second
// form runs inside a write transaction, so that a check and the write that
// relies on it cannot be split by another till's write.
std::string codeInUse(Products& p, const platform::Context& ctx, const std::string& branch, std::string_view code,
                      const std::string& exclude);
std::string codeInUse(sqlitedb::Tx& tx, const platform::Context& ctx, const std::string& branch,
                      std::string_view code, const std::string& exclude);

// "ean13" (13 digits with a valid check digit, not starting with 2),
// "internal" (the same starting with 2), "legacy" (1 to 12 digits) or
// "custom" (anything else), for the code trimmed of white space.
std::string detectBarcodeType(std::string_view code);

}  // namespace catalog
