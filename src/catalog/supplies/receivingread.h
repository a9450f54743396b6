#pragma once
// The read side of receiving on a phone or at the till: product search,
// the user's own receivings, suppliers, linked phones (and disconnecting
// one), and one scanned code resolved into a local product, a model or a
// national-catalogue card.
#include <stdexcept>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// The national-catalogue bridge could not answer a lookup; the request
// then goes to the old cash server.
struct ErrBridge : std::runtime_error {
  ErrBridge() : std::runtime_error("мост кассы недоступен") {}
};

// A short label of a user agent: "iPhone · Chrome", "Android", … or
// "неизвестное устройство".
std::string deviceName(std::string_view userAgent);

// The answer of one code for a branch: {source "local", product},
// {source "model", model}, or the national catalogue's own object. Throws
// ErrBridge when the bridge fails; database errors propagate.
json::Value lookupCode(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& code);

void receivingSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void receivingMy(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void receivingSuppliers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void receivingPhones(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void receivingLookup(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void receivingPhoneRevoke(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
