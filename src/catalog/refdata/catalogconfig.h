#pragma once
// The store dictionaries (brands, sizes, colours, seasons, suppliers,
// countries), the OKTRU presets, the national-catalogue card defaults and
// the product card layout: their stored form and the four write routes.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// "dict.brands" … "dict.countries", in order.
const std::vector<std::string>& dictStringKeys();
// "nkt.default_country" … "nkt.default_package_qty", in order.
const std::vector<std::string>& nktDefaultKeys();

// The text after "/api/products/dictionaries/" when the path begins with it
// and the rest holds no "/"; else "".
std::string dictKeyFromPath(std::string_view path);

// The current list of a text dictionary: the stored array, else the
// default-settings array, else []. Failures throw.
json::Array dictList(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& key);

void dictionariesSave(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void dictValueAdd(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void dictValueRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cardLayoutSave(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
