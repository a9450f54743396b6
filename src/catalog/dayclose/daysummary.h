#pragma once
// The money summary of one local day of a branch: its completed receipts
// with their payments, the returns made that day, the shifts that touched
// it (each with a summary of its own), encashments, prepayments, cash paid
// to suppliers, other cash-book operations and the owner's cash. The
// journal, the daily close and its edit, and the shift close's sales digest
// read it; nothing here writes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

using DayTime = std::chrono::sys_time<std::chrono::milliseconds>;

// ------------------------------------------------------------ terminals

// A stored bank-terminal answer (a raw JSON row value) decoded, when it is
// an object; null for anything else.
json::Value terminal(const json::Value& v);
// The value that names the terminal of a decoded answer: its truthy
// terminalId, else its truthy terminalName, else null (any kind kept).
json::Value termKey(const json::Value& t);

// ------------------------------------------------------------ summaries

// One completed receipt: its row map and its payment row maps by id.
struct DaySale {
  json::Value m;
  json::Array pays;
};

// One return of the day with what the summary needs of its sale.
struct DayReturn {
  std::string id;
  std::string saleShift;  // "" when not a text
  std::string saleUser;   // likewise
  double total = 0;
  DayTime createdAt{};
  std::optional<DayTime> saleCompleted;
  json::Array pays;      // return_payments rows by id
  json::Array salePays;  // the returned sale's sale_payments rows by id
};

struct DayShift {
  std::string id;
  DayTime opened{};
  std::optional<DayTime> closed;
};

// The context of one summary run (one request). weird is set when a value
// cannot be turned into a text as the old server did; the owner then drops
// the result.
struct DayCtx {
  DayTime from{}, to{};
  std::vector<DayShift> shifts;  // by opening, then id
  DayTime now{};                  // the end of a shift still open
  bool weird = false;

  // The bank of a payment method: "Varad", "Halyk", else the name itself
  // ("Терминал" for an empty name).
  static std::string brandOf(const std::string& methodName);
  // The id of the first shift whose span holds the moment (both ends), "".
  std::string shiftAtTime(DayTime t) const;
  // The money summary of one scope's sales and returns.
  json::Map summarize(const std::vector<DaySale>& sales, const std::vector<DayReturn>& returns);
};

// ------------------------------------------------------------ the day

struct DaySummary {
  bool ok = false;  // false: not computable natively (the caller hands over)
  json::Value summary;
  json::Array shifts;  // the listed shift entries
  std::vector<DaySale> sales;  // the day's receipts, completion descending then id
};

// The summary of the branch's local day "YYYY-MM-DD". A day text that is not
// a calendar day, an unreadable supplier method list or a key the summary
// cannot write gives ok false; database failures throw.
DaySummary computeDaySummary(Products& p, const platform::Context& ctx, const std::string& branch,
                             const std::string& date);

// The supplier payment methods that count as cash, fetched once per process
// through the bridge ("supplier-cash-methods"); a failure is not kept and
// throws.
std::vector<std::string> supplierCashMethods(Products& p, const platform::Context& ctx);
// Forgets the fetched list (tests; a store switch).
void forgetSupplierCashMethods();

// Installs computeDaySummary as the day summary of the shift close's sales
// digest.
void bindDigestSummary();

}  // namespace catalog
