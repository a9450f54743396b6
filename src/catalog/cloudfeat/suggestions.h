#pragma once
// Users' suggestions for the screens: stored first, then delivered to the
// cloud, which answers with their status, reply, release and votes.
#include <chrono>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// Delivers one stored suggestion under the default branch's store key.
// True only when it existed, was not delivered yet, the store is connected,
// the cloud answered 2xx and the row was marked delivered; false otherwise
// (at once when a delivery of the id is already running). Each exchange is
// bounded by ctx and by the per-exchange limit.
bool suggestionSend(Products& p, const platform::Context& ctx, const std::string& id);

// Delivers up to 20 unsent suggestions of the branch, oldest first,
// stopping at the first one the cloud did not answer:
// {"pending": ids read, "sent": delivered}.
json::Map suggestionsFlush(Products& p, const platform::Context& ctx, const std::string& branch);

// Removes the branch's released and rejected suggestions unchanged for 7
// days, copies the cloud's view of this store's suggestions into the table,
// and gives the other stores' suggestions as the cloud sent them ([] when
// there are none or the cloud cannot be asked).
json::Value suggestionsPull(Products& p, const platform::Context& ctx, const std::string& branch);

// The bound of one exchange with the cloud (delivery, pull, vote): 15 s;
// tests shorten it.
void setSuggestionExchangeLimit(std::chrono::milliseconds d);

void suggestionsList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void suggestionCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void suggestionsFlushRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void suggestionVote(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
