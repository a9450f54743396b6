#pragma once
// The pass-through of the help screens (support chat, guide, assistant): the
// request goes to the cloud under the store's key, the cloud's answer comes
// back as the cloud wrote it.
#include <chrono>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// The three texts of one screen: not connected, the prefix of a transport
// failure, and the text for a cloud 404 ("" passes a 404 on).
struct CloudTexts {
  std::string notConf, down, not404;
};

// POST (post) with the request's JSON body, the members of extra (when not
// null) set over it, or GET without a body, to the branch's cloud address +
// path, bounded by wait over the whole exchange. Answers the cloud's status
// with its JSON re-serialised (or "{}"), no body for 204 and 304; 413 for a
// body over 10 MiB; 503 with the screen's texts when the store is not
// connected, the cloud cannot be reached, answers 404 (with not404) or
// sends more than 20 MiB. A body only the old server reads goes there.
void passToCloudWait(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const std::string& path,
                     bool post, const json::Map* extra, const CloudTexts& texts, std::chrono::milliseconds wait);
// The same with a 20 s bound.
void passToCloud(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const std::string& path, bool post,
                 const json::Map* extra, const CloudTexts& texts);

}  // namespace catalog
