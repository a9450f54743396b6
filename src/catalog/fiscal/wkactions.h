#pragma once
// Operator actions and receipt checks of the integrations API (verify a
// receipt, close the operator shift, cash in and out, connection test, the
// print form of a sale) and the operator's shift reports (X and last Z).
#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

void wkVerifyCheck(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkCloseShift(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkMoneyOperation(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkTestConnection(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkPrintFormat(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkXReport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkLastZReport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
