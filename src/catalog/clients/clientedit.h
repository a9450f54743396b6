#pragma once
// Writing one card of the client register: create a customer (or a
// partner), edit a card, hide a card. A card is never deleted.
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// The partner fields of a body: bin (12 digits or null), address (trimmed,
// at most 255 code points, or null); error is the refusal text.
struct PartnerArgs {
  json::Value bin;
  json::Value address;
  std::string error;
};
PartnerArgs partnerArgs(const json::Value& body);

void clientCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void partnerCreate(Products& p, net::ResponseWriter& w, net::Request& r, const json::Value& body, const User& u);
void clientUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void clientRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
