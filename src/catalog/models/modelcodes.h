#pragma once
// The barcode rules of product models: a typed general code must be free in
// the branch, a matrix's codes must be present, distinct, not the general
// code and free, and a model without a code gets a fresh internal EAN-13.
// Each runs through the query handle it is given, so that a writer can run
// the checks, the choice and its writes in one transaction.
#include <string>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// "" when free, else the message for the user. ErrUnsupported never (the
// code is already text); database errors throw.
std::string generalCodeInUse(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                             const std::string& code, const std::string& exceptModel,
                             const std::string& exceptProduct);

// The first broken rule's message, "" when the matrix is accepted.
// ErrUnsupported for a barcode value that is not simple (a fraction, a list,
// an object); database errors throw.
std::string checkBarcodes(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                          const json::Array& variants, const std::string& modelId, const std::string& exceptProduct,
                          const std::string& general);

// A free internal EAN-13 of the branch (inactive rows count as taken): at
// most 25 candidates; then std::runtime_error "Не удалось подобрать
// свободный штрихкод".
std::string freshInternalBarcode(Products& p, const platform::Context& ctx, const dbtx& q, const std::string& branch);

// The ECMAScript String of each truthy value joined by one blank (a truthy
// list or object counts as an empty text).
std::string joinTruthy(std::initializer_list<json::Value> values);

// A code member read as text and trimmed: jsStringOr, ErrUnsupported when
// the value is not simple.
std::string codeText(const json::Value& v);

}  // namespace catalog
