#pragma once
// Products created by goods arrivals (and by devices that sold a product
// they made up offline): the insert of a new product with its short code
// and extra barcodes, and the product type guessed from its name.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/core/dbtx.h"
#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

class Products;

// One extra barcode of a new product; a type (and the primary flag) only
// when type is not empty.
struct ArrivalBarcode {
  std::string barcode;
  std::string type;
  bool primary = false;
};

// Inserts a products row of the branch (a new id, a random short code, tried
// again up to three more times when the code is taken, the timestamps) with
// the given columns (fixed column names of the caller), then its barcode
// rows. Gives the new row as a row map. Database failures propagate.
json::Value insertArrivalProduct(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
                                 const std::vector<std::pair<std::string, sqlitedb::Arg>>& cols,
                                 const std::vector<ArrivalBarcode>& barcodes);

// The product type key for a product name: the first active type of the
// branch (by sort order, then name) one of whose keywords occurs in the
// upper-cased name; else "footwear" for a size range such as 36-41 when
// that type exists; else "other" when it exists; else the first type; none
// when the branch has no types. ErrUnsupported when keywords do not read.
std::optional<std::string> classifyType(Products& p, const platform::Context& ctx, const dbtx& q,
                                        std::string_view branchId, std::string_view name);

}  // namespace catalog
