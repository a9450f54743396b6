#pragma once
// Supplier returns (module "supplier-returns", always native): creating a
// numbered return with its settlement, the list and one document, the
// supplier's balance and a product's last purchase price.
// OwnsSupplierReturns is declared in core/owns.h, routeSupplierReturns in
// core/registrars.h. supplierCredit lives in supplierpay.h.
#include <optional>
#include <string>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

void supplierReturnCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplierReturnList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplierReturnGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplierBalance(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void lastPurchasePrice(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// What the branch still owes the supplier over its arrivals (each at least 0).
double supplierDebt(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                    const std::string& supplierId);

// Sets sum against the supplier's unpaid arrivals, oldest first, one
// supplier payment (method, comment) per arrival reached; 409 when an
// arrival's paid amount changed meanwhile. Gives the amount applied.
double settleDebtFIFO(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branch,
                      const std::string& userId, const std::string& supplierId, double sum,
                      const std::string& method, const std::string& comment);

// The branch's return document, none when there is no such return.
std::optional<json::Value> supplierReturnDoc(const platform::Context& ctx, const sqlitedb::DB& db,
                                             const std::string& branch, const std::string& id);

}  // namespace catalog
