#pragma once
// The checks of a product body's type key, custom attribute values,
// reserved attribute codes (which are really product columns) and
// national-catalogue category path. Nothing here writes.
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// The attribute codes that are product columns, not custom attributes:
// brand, season, size, color, category, supplier, catalog, audience.
bool reservedAttr(std::string_view code);

// Whether the key may name a product type of the branch: an active type
// with exactly that key, or any key when the branch has no types at all.
// A key that is not a text never matches. Database failures throw.
bool productTypeKnown(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& key);

// The cleaned attribute values (code → double, bool or text) and the field
// errors ({code, label, message}, in the order of the definitions).
struct AttrCheck {
  json::Map values;
  json::Array errors;
};

// The input (an object; anything else counts as empty) checked against the
// branch's active attribute definitions. partial: a required attribute
// without a value is no error (an update). Throws ErrUnsupported for a value
// that has no ECMAScript text, a number that reads as infinite, an option
// that is not a scalar, or a "catalog" value while the category tree cannot
// be read; database failures throw.
AttrCheck validateAttributes(Products& p, const platform::Context& ctx, const std::string& branch,
                             const json::Value& input, bool partial);
// The same against definitions already read (row maps with code, label,
// type, options, dictionaryKey, required).
AttrCheck validateDefs(Products& p, const json::Array& defs, const json::Value& src, bool partial);

// The values of the reserved columns that the body sets, under their body
// keys (categoryId, supplierId, brand, season, size, color, catalogKey,
// audience): a text or null each; with create every key is present. The
// members of body "attributes" take precedence over the body's own keys.
// Throws ErrUnsupported for a reserved member that is not a scalar, a
// category or supplier member that is not a text, or an unreadable tree
// while a catalogue key or audience is to be checked.
json::Map reservedColumns(Products& p, const json::Value& b, bool create);

// The national-catalogue category columns of a category path (a list whose
// last element is the leaf): {nktCategoryCode, nktCategoryName (at most 250
// UTF-16 units), nktCategoryPath (the list)}; nothing for a leaf without a
// code or one whose name says it has no OKTRU code. Throws ErrUnsupported
// for a leaf name or code of another kind.
std::optional<json::Map> nktCategoryFields(const json::Value& v);

// A JSON column of a row map (a raw JSON text) decoded as an object; nothing
// for any other value or JSON that is not an object.
std::optional<json::Value> jsonObject(const json::Value& v);

}  // namespace catalog
