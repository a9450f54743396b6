#pragma once
// The route functions of the cloud-served screens and the small pieces
// their files share (internal to src/catalog/cloudfeat).
#include <string>
#include <string_view>

#include "catalog/cloud/cloudcall.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// Cabinet inbox and what's new (inbox.cpp).
void cloudInbox(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudInboxSeen(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudWhatsNew(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// Shop page, orders and statistics (shoppage.cpp).
void cloudBioGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudBioSave(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudOrders(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudOrderAck(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudShopStats(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// Parcel addresses, the parcel link and post offices (parcels.cpp).
void cloudPostAddresses(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudPostAddressCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudPostAddressSave(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudPostAddressRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudPostLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cloudPostPoints(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// Distributor links and the marketplace connection (varad.cpp).
void distributorInvite(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void distributorSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void distributorLinks(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void distributorLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void distributorUnlink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadConnect(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadDisconnect(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadCloudSettings(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadPanic(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadResume(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadFeedRotate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadLog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadCategories(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadAttributes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadAttributeValues(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// Forwards one request to the cloud for the user's branch (cloudCall) and
// answers through cloudOK with the message, or through cloudFail. body may
// be null (nothing is sent).
void cloudProxy(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& method,
                const std::string& path, const User& u, const json::Value* body, std::string_view message);

// The "data" of an agent answer decoded (objects as maps, numbers as
// doubles); null when absent.
json::Value agentData(const AgentResp& a);

// {"success": false, "message": the agent answer's message when present
// and truthy (as the JSON value it is), else def} with the status.
void agentFail(net::ResponseWriter& w, int status, const AgentResp& a, std::string_view def);

// The shop page's address: base + "/s/" + the slug as one encoded segment.
std::string pageAddress(const std::string& base, const json::Value& slug);

}  // namespace catalog
