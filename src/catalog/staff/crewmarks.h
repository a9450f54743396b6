#pragma once
// The timesheet operations the crew's joins and leaves mark work with: the
// branch's timesheet configuration, the user's row of a day (made when
// missing) and the save of a row with its minutes recomputed. The
// timesheet feature installs its own with setCrewMarks; until then a
// placeholder answers the built-in configuration (tolerance 10, break 0,
// day start 5), gives no row (so nothing is marked) and says so once in
// the log.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/nativejobs.h"
#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/value.h"

namespace catalog {

class Products;

class CrewMarks {
 public:
  virtual ~CrewMarks() = default;
  // The branch's configuration; not valid: all values 0. Database failures
  // propagate.
  virtual TsConfig config(Products& p, const platform::Context& ctx, const std::string& branch) = 0;
  // The user's timesheet row (a row map) of the day, inserted when missing;
  // nullopt when there is none to mark.
  virtual std::optional<json::Value> ensureRow(Products& p, const platform::Context& ctx, const std::string& branch,
                                               const std::string& user, const std::string& dayKey) = 0;
  // "UPDATE timesheets SET " + clause + ... WHERE id = rowId with args, the
  // row's minutes recomputed with cfg; the row as saved.
  virtual json::Value save(Products& p, const platform::Context& ctx, const std::string& rowId,
                           const std::string& clause, const TsConfig& cfg, const std::vector<sqlitedb::Arg>& args) = 0;
};

// The business-day key of a time: the local date of t less h hours,
// "YYYY-MM-DD" (millisecond precision).
std::string tsDayKey(std::chrono::system_clock::time_point t, int h);

// Installs the operations (null: the placeholder again).
void setCrewMarks(std::shared_ptr<CrewMarks> m);
std::shared_ptr<CrewMarks> crewMarks();

}  // namespace catalog
