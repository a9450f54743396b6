#pragma once
// Kept totals of the sales: the number of sales and the sum of their
// total_net per branch and per day of the sale's time (completed_at, or
// created_at while it is unset; the day is the first ten characters of that
// text, "YYYY-MM-DD"). Triggers written in plain SQL keep them current on
// every insert, delete and update of those columns, in the writer's own
// transaction, so that every writer of the file keeps them right; the sales
// list reads them instead of counting every sale of the branch.
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "sqlitedb/db.h"

namespace sqlitedb {

// Creates the totals table and its triggers when the store has sales and
// lacks them (filled from the sales in one transaction), and fills them
// again when their count of sales no longer matches the table (a writer
// that replaced rows without delete triggers); returns the step texts for
// the upgrade log.
std::vector<std::string> ensureSaleTotals(const platform::Context& ctx, const DB& db);

// Whether the store has the totals and their three triggers.
bool hasSaleTotals(const platform::Context& ctx, const DB& db);

// The count and total_net sum of the branch's sales whose time (as above)
// lies in [from, to], each bound optional and compared as the store compares
// its DATETIME texts (the bound's text against completed_at, or against
// created_at while completed_at is unset): the kept totals of the days
// wholly inside, plus exact counts of the two edge days over the sales'
// time indexes. Nothing when the store lacks the totals.
struct SaleSum {
  std::int64_t count = 0;
  double net = 0;
};
std::optional<SaleSum> saleTotals(const platform::Context& ctx, const DB& db, const std::string& branch,
                                  const std::optional<Time>& from, const std::optional<Time>& to);

}  // namespace sqlitedb
