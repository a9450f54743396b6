#pragma once
// What the period reports share: the report period read from the query
// string, the request front that hands unreadable requests to the fallback,
// the "range" member of every answer, the length of a period in days, the
// fixed-expense share of a period and the sales summary of one channel.
//
// Periods are local calendar days of the process's time zone: from is
// 00:00:00.000 of the first day, to 23:59:59.999 of the last, both
// inclusive; they are bound to SQL as instants.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

using RTime = std::chrono::system_clock::time_point;
using ReportValues = std::map<std::string, std::string>;

// ---- local calendar

struct LocalDate {
  int year = 0, month = 0, day = 0;  // month 1–12
};
// The local calendar date and hour of an instant.
LocalDate localDate(RTime t);
int localHour(RTime t);
// "YYYY-MM-DD" of the local date of an instant.
std::string localYMD(RTime t);
// The instant of a local wall time; out-of-range parts carry over as
// calendar arithmetic does (day 0 is the last day of the month before).
RTime localAt(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0);
// A "YYYY-MM-DD" text that names a real calendar date.
std::optional<LocalDate> readYMD(std::string_view s);

// ---- period

struct ReportRange {
  RTime from{}, to{};
  bool ok = false;
};
// The period of the query values "from", "to" and "period" at now. When ok
// is false, from and to hold today's bounds.
ReportRange resolveRange(const ReportValues& q, RTime now);

struct ReportQuery {
  ReportValues q;
  RTime from{}, to{};
  bool ok = false;
};
// Parses the query string and the period; when either cannot be read the
// request has been handed, unchanged, to the fallback (ok false): the caller
// returns without writing.
ReportQuery reportQuery(Products& p, net::ResponseWriter& w, net::Request& r);

// {"from", "to"} as ISO UTC texts with milliseconds.
json::Map rangeOut(RTime from, RTime to);

// Whole days of the period, rounded up, at least 1.
int64_t periodDays(RTime from, RTime to);

// The first row of an aggregate statement; a statement without rows throws.
sqlitedb::Row scanRow(const platform::Context& ctx, const sqlitedb::DB& db, std::string_view sql,
                      std::span<const sqlitedb::Arg> args);

// ---- shared figures

struct FixedExpenses {
  json::Map summary;  // total, perDay, days
  double total = 0;
};
FixedExpenses fixedExpenses(Products& p, const platform::Context& ctx, const std::string& branch, RTime from, RTime to);

struct SalesSummary {
  json::Map summary;
  std::vector<std::string> paymentTypes;  // in ascending payment type
};
// The sales summary of the period for the channel: "hall" (no
// marketplace-shop payment), "varad" (with one) or anything else (all).
SalesSummary salesSummaryCh(Products& p, const platform::Context& ctx, const std::string& branch, RTime from,
                            RTime to, const std::string& channel);

// The SQL condition on the sale aliased s for a channel ("" for all).
std::string channelClause(const std::string& channel);

}  // namespace catalog
