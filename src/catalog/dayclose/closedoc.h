#pragma once
// What the daily close and the edit of a stored close share: the counted
// figures of a body, the row's money columns and the report document's
// figure members.
#include "catalog/dayclose/dailyclose.h"
#include "json/json.h"

namespace catalog {

struct CloseInput {
  double cashCounted = 0, coinsCounted = 0, incassation = 0;  // jsNum0 of the body
  double openingBalance = 0, openingCoins = 0;
  double notes = 0, coins = 0;  // the next opening float
};

// cashCounted, coinsCounted, incassation and the next float; false when one
// of the three is not usable.
bool readCloseInput(const json::Value& body, CloseInput& in);
// openingBalance and openingCoins; false when either is not usable.
bool readCloseFloats(const json::Value& body, CloseInput& in);
// Whether the body's transfers (perevody, else summary.perevody) are usable.
bool transfersUsable(const json::Value& body);

// The money columns of a daily_reports row.
struct CloseNumbers {
  double openingBalance = 0, openingCoins = 0, incassation = 0, cashCounted = 0, coinsCounted = 0;
  double cashSales = 0, cashRefunds = 0, totalSales = 0, nonCashSales = 0;
  double expected = 0, actual = 0, diff = 0, nextOpening = 0;
};
CloseNumbers closeNumbers(const CloseInput& in, const json::Value& summary, const CashReconciled& rec);

// The sixteen members of the report document taken from the summary, the
// reconciliation and the body (nonCashRefunds … methods).
json::Map closeFigures(const json::Value& summary, const CashReconciled& rec, const json::Value& body);

}  // namespace catalog
