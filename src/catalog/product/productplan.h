#pragma once
// What the creation and update plans of a product card share: the link
// rules of the Instagram and Varad addresses, the column values as SQL
// arguments, whether the OKTRU code is already selected, and the lookup of
// a barcode in the national catalogue.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "sqlitedb/value.h"

namespace catalog {

// The two link keys of a card body, in the order they are checked.
inline constexpr const char* kLinkKeys[] = {"instagramUrl", "varadUrl"};

// Whether the address (already trimmed) has the form of its key; the
// refusal message of the key.
bool linkOK(std::string_view key, std::string_view url);
std::string linkHint(std::string_view key);

// The value of a link key: nothing to store (null) for an empty text, the
// text (trimmed, cut to 300 UTF-16 units) when it matches, or a refusal
// message in `refusal`. Throws ErrUnsupported for a value that is not simple.
json::Value linkValue(std::string_view key, const json::Value& v, std::string& refusal);

// The link keys present in the body with the values to store, in order; a
// refusal message in `refusal` stops at the first bad link.
std::vector<std::pair<const char*, json::Value>> linksOf(const json::Value& b, std::string& refusal);

// The refusal for the reserved category and supplier ids ("" when both are
// empty or found): the category must be the branch's or shared, the
// supplier may be of any branch. Database failures throw.
std::string referencesMsg(Products& p, const platform::Context& ctx, const std::string& branch,
                          const json::Value& categoryId, const json::Value& supplierId, std::string_view noSupplier);

// A decoded body or row value as an SQL argument: texts, truth values,
// integers and doubles as they are, null as NULL, anything else its JSON text.
sqlitedb::Arg argOf(const json::Value& v);
// The texts of the arguments (others null), for columnsFit.
std::vector<json::Value> fitValues(const sqlitedb::Args& args);

// Whether the branch's selected national-catalogue categories already hold
// the OKTRU code. Database failures throw.
bool oktruSelected(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& code);

// Asks the national catalogue, as the requesting user, whether the barcode
// is a known card; every failure reads as not found.
struct NktHit {
  bool found = false;
  std::string gtin;
};
NktHit nktLookup(Products& p, const platform::Context& ctx, const net::Request& r, const std::string& barcode);

// The message of the first quantity key whose value is not a whole number
// of magnitude at most 2147483647 ("" when all are); falsy values pass.
std::string qtyFieldsMsg(const json::Value& b, std::initializer_list<const char*> keys);

inline constexpr std::string_view kQtyTooBig =
    "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества";
inline constexpr std::string_view kQtyWhole = "Количество — целое число";

}  // namespace catalog
