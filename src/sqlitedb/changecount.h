#pragma once
// Change counters kept by triggers written in plain SQL: a number that
// moves on every write that can change a figure, in the writer's own
// transaction, so that a reader may keep the figure while the number stays
// the same whichever writer of the file wrote. A counter starts at a random
// number, so that one emptied and started again does not meet a number a
// reader kept.
//   "products.active": every insert and delete of products and every change
//   of their is_active.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "sqlitedb/db.h"

namespace sqlitedb {

// Creates the counters table and the products triggers when the store has
// products and lacks them; returns the step texts for the upgrade log.
std::vector<std::string> ensureChangeCounters(const platform::Context& ctx, const DB& db);

// The counter's number; none when the store lacks it (a reader then counts
// every time).
std::optional<std::int64_t> changeCount(const platform::Context& ctx, const DB& db, const std::string& name);

}  // namespace sqlitedb
