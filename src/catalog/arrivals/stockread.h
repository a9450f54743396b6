#pragma once
// The stock read API: the arrival list and detail, the next arrival number,
// expiring batches, a product's stock history, supplier debts and the
// supplier payment journal. OwnsStockRead is declared in core/owns.h and
// routeStockRead in core/registrars.h.
#include <string>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

void arrivalList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void arrivalGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void arrivalNextNumber(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void expiring(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplierDebts(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplierPayments(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The supplier pay-method table as one JSON object, keys in table order,
// each entry {cash, ofd, title}.
std::string payMethodsJSON();

// The branch's open batches of active products expiring within days whole
// days of today (at most 5000), in the 12-key expiring form.
json::Array expiringRows(const platform::Context& ctx, const dbtx& q, const std::string& branch, int days);

}  // namespace catalog
