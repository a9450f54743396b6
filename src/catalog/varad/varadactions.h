#pragma once
// The actions of the till on a marketplace order: accept, assembly
// progress, assemble, group assembly, the active assemblers, the waybill,
// decline and issue. Routed by routeVaradOrders / routeVaradOrdersRead
// (core/registrars.h); predicates in core/owns.h.
#include <memory>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace net {
class BodySpool;
}

namespace catalog {

// A read JSON body of an action: the object and what was read.
struct VaradBody {
  json::Value obj;
  std::shared_ptr<net::BodySpool> raw;
};

void varadAccept(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadAssemble(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadAssemblyProgress(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadAssembleAll(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadAssemblyActive(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadWaybill(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadWaybillPrinted(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadWaybillReprint(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadDecline(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadIssue(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadLink(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadCatalogLink(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadReturnArrived(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);

void varadOrdersList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadAttention(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadHealth(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

void varadNda(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadNdaAccept(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);
void varadKick(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadSalesReassign(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u);

void varadCatalog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadMapping(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The number of packages of an assemble body's "places": rounded half up,
// NaN and 0 as 1, within 1..50.
int assemblePlaces(const json::Value* places);
// The file name of a waybill in Content-Disposition: control characters
// dropped, '"' and '\' escaped.
std::string waybillFileName(const std::string& externalOrderId);

}  // namespace catalog
