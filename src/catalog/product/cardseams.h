#pragma once
// What the product card calls of features built elsewhere: the built-in card
// fields of a branch, and the national-catalogue code writer, OKTRU
// selection and OKTRU-to-catalogue-key map. The national-catalogue side is
// one interface the service holds (Products::nkt); while it is not set the
// card adds no catalogue key from an OKTRU code, selects no OKTRU code, and
// hands a card that carries an NTIN to the back end before writing anything,
// so an NTIN is never dropped.
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"

namespace sqlitedb {
class Tx;
}

namespace catalog {

// Makes sure the user's branch has its built-in card fields; never fails its
// caller. Defined with the card fields (catalog/refdata/attributes.h).
void ensureSystem(Products& p, net::Request& r, const User& u);

// How codes are written: the national-catalogue status and source, an
// optional comment, and the branch the product must belong to.
struct CodeOpts {
  json::Value status;
  std::string source;
  std::string comment;
  bool hasComment = false;
  std::string branchID;
};

class NktCodes {
 public:
  virtual ~NktCodes() = default;
  // Writes codes ({"ntin", "gtin"?, "xtin"?}) to one product; throws on failure.
  virtual void applyCodes(Products& p, const platform::Context& ctx, const std::string& productID,
                          const json::Map& codes, const CodeOpts& opts) = 0;
  // Adds an OKTRU code to the branch's selected categories; throws on failure.
  virtual void addSelectedOktruQuiet(Products& p, const platform::Context& ctx, const std::string& branch,
                                     const std::string& code) = 0;
  // The category-tree key an OKTRU code maps to; "" when none.
  virtual std::string catalogKeyForOktru(Products& p, const json::Value& code) = 0;
  // Sets the product's catalogue key from its OKTRU code when it has none;
  // every failure is silent.
  virtual void autoCatalogFromNkt(Products& p, const platform::Context& ctx, sqlitedb::Tx* tx,
                                  const std::string& productID, const json::Value& oktru) = 0;
};

}  // namespace catalog
