#pragma once
// The product reads: the list ("GET /api/products"), the card ("GET
// /api/products/{id}") and the code lookup ("GET /api/products/barcode/{code}").
// Their request test is OwnsProduct (owns.h).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/products.h"

namespace catalog {

// Registers the four read routes through the guard; called by NewProducts.
void routeProductRead(Products& p);

// The routes (in catalog/product/: productlist.cpp and productone.cpp).
void list(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void byBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void one(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The product list's query check: the raw query parses, has at most 100
// keys, each with exactly one value, no key with "[" or "]", keys and
// values valid UTF-8, "page" and "limit" (when not empty) at most 9 ASCII
// digits. Gives the values with "search", "q", "query" and "term"
// normalised (runs of ECMAScript white space become one space, ends
// trimmed); nullopt when refused. Defined with expressQuery in
// catalog/product/productlist.cpp.
std::optional<std::map<std::string, std::string>> listQuery(std::string_view rawQuery);

}  // namespace catalog
