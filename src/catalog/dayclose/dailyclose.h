#pragma once
// The daily close of a branch ("POST /api/reports/daily-close") and the
// edit and delete of a stored close ("PUT|DELETE
// /api/reports/daily-closes/{id}"), with the small readers they share.
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// A numeric body member: absent or null 0, true 1, false 0, a number
// itself, a text by ECMAScript Number (NaN gives 0); an infinite result, an
// object or a list is not ok.
struct Num0 {
  double value = 0;
  bool ok = false;
};
Num0 jsNum0(const json::Value& v);

// The fiscal figures of a close: falsy gives null; an object its four
// numbers (jsNum0) and sent as a boolean; any other truthy value the zero
// block. ok false when one of the four numbers is not ok.
struct OfdBlock {
  json::Value block;
  bool ok = false;
};
OfdBlock ofdBlock(const json::Value& v);

// The cash count of a close against the day summary: expected (opening
// float, cash sales net of refunds, layaway and debt cash, cash-book income)
// and actual (encashment, supplier cash, cash-book expense, the drawer,
// transfers) and their difference (actual − expected). ok false when the
// body's perevody (or summary.perevody) or the floats are not usable.
struct CashReconciled {
  bool ok = false;
  double expected = 0, actual = 0, difference = 0, transfers = 0;
};
CashReconciled reconcileCash(const json::Value& body, const json::Value& summary, double cashCounted,
                             double coinsCounted, double incassation);

// Writes a branch setting to the number (insert or replace); failures throw.
void upsertSetting(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key,
                   double value);

// The report day "YYYY-MM-DD" of a stored or given date value (an ISO
// date-time gives its local date); other texts trimmed, as they are.
std::string closeDay(const json::Value& v);

void dailyClose(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void dailyCloseEdit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void dailyCloseDelete(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
