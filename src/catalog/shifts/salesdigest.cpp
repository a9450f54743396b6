/*
 * Builds the owner's daily sales digest text from a day summary and an optional parcels line, both
 * produced by callbacks that other code installs through setDigestSources or setDigestSummary. The
 * two callbacks are kept in file-level state guarded by sourcesMu. SalesDigest copies them under
 * the lock, then works without it. It resolves the default branch and the local day as
 * "YYYY-MM-DD", asks the summary callback, looks up the branch name, and renders with
 * salesDigestText. tenge and plural format the money and count texts used by the digest.
 */
#include "catalog/shifts/salesdigest.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "catalog/core/products.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/settings.h"

namespace catalog {

namespace {

// Guards daySummary and parcelLine. Both stay empty until a setter runs, so SalesDigest throws
// until a summary source is installed.
std::mutex sourcesMu;
DaySummaryFn daySummary;
ParcelLineFn parcelLine;

// Zero-pads to two digits, e.g. 7 becomes "07". It is meant for the non-negative day, month, hour
// and minute fields.
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// localtime_r writes into the caller's std::tm instead of shared static storage, so concurrent
// digests do not overwrite each other's fields.
std::tm local(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  localtime_r(&tt, &out);
  return out;
}

std::string textOr(const json::Value& v) { return v.isString() ? v.asString() : std::string(); }

}  // namespace

// Example: -1234567.5 rounds to -1234568, giving digits "1234568". A space goes before each digit
// whose remaining count is a multiple of three, giving "1 234 568". The result is "−1 234 568 ₸".
std::string tenge(double amount) {
  const double r = std::round(amount);  // half away from zero
  std::string digits = std::to_string(static_cast<long long>(std::fabs(r)));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return (r < 0 ? "\u2212" : "") + out + " \u20B8";
}

// Picks the form from the last one and two digits. For 21 (m10 1, m100 21) the form is one; for 3
// it is few; for 12 (m100 12) it is many. A negative k gives negative remainders, so it always
// takes many.
std::string plural(const std::string& one, const std::string& few, const std::string& many, double n) {
  const long long k = static_cast<long long>(std::trunc(n));
  const long long m10 = k % 10, m100 = k % 100;
  const std::string& form = (m10 == 1 && m100 != 11)                              ? one
                            : (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) ? few
                                                                                  : many;
  return std::to_string(k) + " " + form;
}

// The heading carries the day, month and time of now in local time. The sales line adds cashSales
// and nonCashSales. The returns and "total after returns" lines appear only when returns are above
// 0, and the Varad line only when its count is above 0. A crew of two or more names replaces the
// per-seller list. Trailing newlines are trimmed at the end.
std::string salesDigestText(const json::Value& s, const std::string& store, std::chrono::system_clock::time_point now) {
  const std::tm t = local(now);
  std::string out = "Продажи за " + two(t.tm_mday) + "." + two(t.tm_mon + 1);
  if (!store.empty()) out += " — " + store;
  out += ", на " + two(t.tm_hour) + ":" + two(t.tm_min) + "\n\n";
  const double cash = num(s["cashSales"]), nonCash = num(s["nonCashSales"]);
  out += "Продажи: " + tenge(cash + nonCash) + " (" + plural("чек", "чека", "чеков", num(s["count"])) + ")\n";
  out += "• наличными: " + tenge(cash) + "\n";
  out += "• безналом: " + tenge(nonCash) + "\n";
  const double returns = num(s["returnsToday"]) + num(s["returnsPrior"]);
  if (returns > 0) {
    out += "Возвраты: \u2212" + tenge(returns) + "\n";
    out += "Итого с вычетом возвратов: " + tenge(num(s["totalSales"])) + "\n";
  }
  const json::Value& varad = s["varadShop"];
  if (num(varad["count"]) > 0)
    out += "Varad магазин: " + tenge(num(varad["total"])) + " (" +
           plural("заказ", "заказа", "заказов", num(varad["count"])) + ")\n";
  const json::Value& crew = s["crewNames"];
  const json::Value& sellers = s["bySeller"];
  if (crew.isArray() && crew.size() >= 2) {
    std::string names;
    for (size_t i = 0; i < crew.size(); ++i) names += (i ? ", " : "") + textOr(crew[i]);
    out += "\nНа смене: " + names + " — продажи общие, проценты поровну\n";
  } else if (sellers.isArray() && sellers.size() > 0) {
    out += "\nПродавцы:\n";
    size_t shown = 0;
    for (const auto& row : sellers.asArray()) {
      // The post-increment compares before counting, so the loop breaks on the sixth row and at
      // most five sellers are listed.
      if (shown++ == 5) break;
      const double back = num(row["returns"]);
      out += "• " + textOr(row["name"]) + ": " + tenge(num(row["total"])) + " (" +
             plural("чек", "чека", "чеков", num(row["count"])) + (back > 0 ? ", возвраты " + tenge(back) : "") + ")\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Replaces both callbacks at once under the lock. An empty function disables that part again.
void setDigestSources(DaySummaryFn summary, ParcelLineFn parcels) {
  std::lock_guard l(sourcesMu);
  daySummary = std::move(summary);
  parcelLine = std::move(parcels);
}

void setDigestSummary(DaySummaryFn summary) {
  std::lock_guard l(sourcesMu);
  daySummary = std::move(summary);
}

// The callbacks are copied under the lock so a concurrent setter cannot swap them during the call.
// The summary is built for the default branch's local day. A missing callback and an empty answer
// both end in the same runtime_error.
std::string SalesDigest(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now) {
  DaySummaryFn summaryFn;
  ParcelLineFn parcelsFn;
  {
    std::lock_guard l(sourcesMu);
    summaryFn = daySummary;
    parcelsFn = parcelLine;
  }
  const std::string branch = defaultBranch(p, ctx);
  const std::tm t = local(now);
  const std::string day = std::to_string(t.tm_year + 1900) + "-" + two(t.tm_mon + 1) + "-" + two(t.tm_mday);
  std::optional<json::Value> summary;
  if (summaryFn) summary = summaryFn(p, ctx, branch, day);
  if (!summary) throw std::runtime_error("сводка дня не посчиталась");
  std::string store;
  // A failed branch-name read is swallowed, so the digest is still produced, only without the
  // store name in its heading.
  try {
    if (auto r = p.db().queryRow(ctx, "SELECT name FROM branches WHERE id = ?", branch); r && !(*r)[0].isNull())
      store = (*r)[0].asText();
  } catch (const std::exception&) {
  }
  std::string text = salesDigestText(*summary, store, now);
  // The parcels line is appended after a blank line, and only when the callback exists and returns
  // non-empty text.
  if (parcelsFn)
    if (std::string line = parcelsFn(now); !line.empty()) text += "\n\n" + line;
  return text;
}

}  // namespace catalog
