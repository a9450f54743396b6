#pragma once
// The till's own cash: the opening float, handovers between tills, the
// register close, and the drawer those work from (the routes of the
// cash-write group under /api/pos/cash, and the till cash reads).
#include <optional>
#include <string>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

class Products;

// Whether the request is one of the till cash write routes.
bool ownsTillCash(const net::Request& r);
// Registers them on the service's route table.
void routeTillCash(Products& p);

// What the till session's drawer should hold since its last register close
// (session: a pos_sessions row map with id, userId, createdAt,
// openingCash); none when the window start does not read.
std::optional<json::Value> computeDrawer(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                                         const json::Value& session);

// Sum of the first column of every row, each read by Number() (NULL and
// blank 0, other text that is no number NaN).
double sumColQ(const platform::Context& ctx, const dbtx& q, std::string_view sql, const sqlitedb::Args& args);

// The till read routes of the cash summary and the day's close reports.
void posCashSummary(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void posCashReports(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
