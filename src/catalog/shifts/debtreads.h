#pragma once
// The layaway and debt reads of the back office and the till: open
// layaways, their history, open debts, the debt history and the debts by
// client.
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

// The rows of the branch's open debts (newest first, at most 300); search
// on receipt, phone and name, clientType "" for all. Failures throw.
json::Array debtListRows(const platform::Context& ctx, const sqlitedb::DB& db, const std::string& branch,
                         const std::string& search, const std::string& clientType);

// The sum of "amount" over payment rows (only the prepayments when asked).
double paidSum(const json::Array& payments, bool prepaidOnly);

void layawayList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void layawayHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void debtList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void debtHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void debtByClient(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
