#pragma once
// Product models, the write side (module "model-edit"): create, update and
// deactivate, and the blocks the split and merge reuse. Request test
// OwnsModelWrite (core/owns.h), registrar routeModelWrite.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "sqlitedb/value.h"

namespace catalog {

// One column and its value (a null Arg is SQL NULL).
struct colVal {
  std::string col;
  sqlitedb::Arg val;
};
using Header = std::vector<colVal>;

// The model header of a source object; inBody tells whether a member came
// in the request body. ErrUnsupported for a value the native code does not
// take.
struct ModelHeader {
  std::string name;
  Header header;
};
ModelHeader modelHeader(Products& p, const json::Value& src, const std::function<bool(const std::string&)>& inBody);

std::string headerBarcode(const Header& h);
Header setBarcode(Header h, const std::string& code);

// One variant object read for writing.
struct variantData {
  Header set;
  std::string id;
  sqlitedb::Arg gtin;
  int64_t qty = 0;
};
// hint: the link hint when a link does not match its pattern (then data is
// not to be written). ErrUnsupported as the value rules say.
struct VariantRead {
  variantData data;
  std::string hint;
};
VariantRead variantFields(const json::Value& v, const std::string& modelName);

// The variant objects of a "variants" member; nullopt for a member that is
// not an object or has a truthy id that is not text. Not a list: empty.
std::optional<json::Array> variantList(const json::Value& variants);

// The link hosts of the variant link patterns: the built-in ones, or the
// override set by the configuration (tests).
struct LinkHosts {
  std::string instagram = "instagram.com";
  std::string varad = "varad.kz";
};
void setLinkHosts(const LinkHosts& h);

bool forced(const net::Request& r, const json::Value& body);

// An existing product row written as a variant of the model: the inherited
// columns and marking_required from the model, the variant's pairs, then
// the extra assignments ("p.<col> = …", their "?" bound to extraArgs in
// order), then updated_at.
void writeVariantRow(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& modelId,
                     const std::string& productId, const Header& set, const std::vector<std::string>& extra = {},
                     const sqlitedb::Args& extraArgs = {});

// An id for a new variant row of the model, inserted from the model row.
std::string insertVariant(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& modelId,
                          const std::string& branch, const variantData& v);

// The columns of a header, and their values as columnsFit reads them.
std::vector<std::string> headerCols(const Header& h);
std::vector<json::Value> headerValues(const Header& h);

// Answers the model read again with its active variants (in the variant
// order) with the status and message; a failed read answers fail.
void writeModel(Products& p, net::ResponseWriter& w, const platform::Context& ctx, const std::string& id, int status,
                const std::string& message);

void modelCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void modelUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void modelDeactivate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
