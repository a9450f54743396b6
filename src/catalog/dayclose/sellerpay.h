#pragma once
// Each seller's pay of a closed day: the rows the daily close answers as
// payToday, the WhatsApp text and its delivery in the background.
#include <string>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// One row per person paid for the local day "YYYY-MM-DD" of the branch
// (userId, name, phone, total, wageShifts, wagePercent, wageVarad,
// cashPenalty, totalSales, with), in payroll order; people with no working
// day, no sales and no salary are left out. Database failures of the pay
// rows and the crew throw; a failed phone lookup leaves the phone empty.
json::Array sellerPayDay(Products& p, const platform::Context& ctx, const std::string& branch,
                         const std::string& day);

// The message for one seller pay row.
std::string sellerPayText(const json::Value& row, const std::string& day, const std::string& store);

// Sends each row with a phone its message through the till's WhatsApp, in
// one background task limited to 2 minutes; returns at once. Failed sends
// are logged one line each.
void sellerPaySend(Products& p, json::Array rows, const std::string& branch, const std::string& day);

}  // namespace catalog
