#pragma once
// The hand-over of an open receipt from one till (register session) to
// another of the same shift: offers kept in process memory for five minutes.
#include <cstdint>
#include <functional>

#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

void transferCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void transferList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void transferAccept(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void transferReject(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void transferCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The clock of the offers' lifetime (Unix milliseconds); tests drive it.
// An empty function restores the system clock.
void setTransferClock(std::function<std::int64_t()> now);
// Drops every offer (tests).
void clearTransfers();

}  // namespace catalog
