#pragma once
// The one writer of national-catalogue codes (GTIN, NTIN, temporary XTIN)
// for the whole system, with their history and the change journal; and
// what a found card adds to a product: brand and card fields, the catalogue
// category, the branch's OKTRU-to-TNVED memory.
#include <optional>
#include <string>

#include "catalog/product/cardseams.h"
#include "json/json.h"
#include "platform/context.h"

namespace sqlitedb {
class Tx;
}

namespace catalog {

class Products;

// A code of one kind ("gtin": 8 to 14 digits, "xtin" and "ntin": 13) from a
// loose value, trimmed: "" for a falsy value or one that does not fit (that
// one logged); nullopt for an object or a list.
std::optional<std::string> validCode(const std::string& kind, const json::Value& v);

// A journal entry of a code change that waits for the caller's commit.
struct CodeJournal {
  std::string productID, branchID;
  json::Value before, after;  // {gtin, ntin}
};
void logCodeJournal(Products& p, const platform::Context& ctx, const CodeJournal& j);

// Writes the codes ({"gtin"?, "xtin"?, "ntin"?}) that differ from the
// product's, one nkt_code_history row each, and the status and comment of
// the options, then gives the product re-read (decimals as texts) with
// "nktCodeHistory" (newest first); none when there is no such product (in
// opts.branchID when set). Every code and the XTIN lifetime are checked
// before anything is written (an object or list code, or a lifetime that is
// not a number, throws ErrUnsupported); history and update are one
// transaction: tx when given, else its own. The journal entry of a GTIN or
// NTIN change follows the commit: at once without tx, else into *later
// (dropped when later is null).
std::optional<json::Value> applyCodes(Products& p, const platform::Context& ctx, const std::string& productID,
                                      const json::Map& codes, const CodeOpts& opts, sqlitedb::Tx* tx = nullptr,
                                      std::optional<CodeJournal>* later = nullptr);

// The card's brand (when the product has none) and its fields into empty
// members of nkt_fields. Throws only when the product cannot be read.
void applyCardFields(Products& p, const platform::Context& ctx, const std::string& productID, const json::Value* card);
// The category columns from nktCategoryFields' result, then the catalogue
// key; silent.
void applyNktCategory(Products& p, const platform::Context& ctx, const std::string& productID,
                      const std::optional<json::Map>& fields);
// The card's TNVED for its leaf OKTRU category in the branch's memory.
void rememberFromCard(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& result);
// After a lookup found one card: codes (with status and source, in the
// branch), card fields, category and memory. Nothing without the product.
void applyFound(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& productID,
                const json::Value& result, const json::Map& codes, const std::string& status,
                const std::string& source);

}  // namespace catalog
