/*
 * Holds the process-wide CrewMarks implementation behind a mutex, starting with PendingMarks, and
 * derives the business-day keys that timesheet rows are filed under.
 */
#include "catalog/staff/crewmarks.h"

#include <mutex>

#include "catalog/reports/reportrange.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Until the timesheet feature is here: its built-in configuration, and no
// row to mark.
class PendingMarks : public CrewMarks {
 public:
  TsConfig config(Products&, const platform::Context&, const std::string&) override {
    TsConfig c;
    c.lateToleranceMin = 10;
    c.breakMin = 0;
    c.dayStartHour = 5;
    c.valid = true;
    return c;
  }
  std::optional<json::Value> ensureRow(Products&, const platform::Context&, const std::string&, const std::string&,
                                       const std::string&) override {
    // call_once works per instance: each setCrewMarks(null) installs a fresh placeholder, which
    // may log once more.
    std::call_once(told_, [] { platform::logf("[СМЕНА] табель ещё не в ядре — отметки прихода и ухода не пишутся"); });
    return std::nullopt;
  }
  json::Value save(Products&, const platform::Context&, const std::string& rowId, const std::string&, const TsConfig&,
                   const std::vector<sqlitedb::Arg>&) override {
    throw std::runtime_error("строка табеля " + rowId + " пропала");
  }

 private:
  std::once_flag told_;
};

std::mutex marksMu;
std::shared_ptr<CrewMarks>& installed() {
  static std::shared_ptr<CrewMarks> m = std::make_shared<PendingMarks>();
  return m;
}

}  // namespace

std::string tsDayKey(std::chrono::system_clock::time_point t, int h) {
  // Shifting back h hours before taking the date puts early-morning times on the previous day:
  // with h = 5, a time of 03:00 gets the prior date's key.
  return localYMD(std::chrono::time_point_cast<std::chrono::milliseconds>(t) - std::chrono::hours(h));
}

void setCrewMarks(std::shared_ptr<CrewMarks> m) {
  std::lock_guard l(marksMu);
  installed() = m ? std::move(m) : std::make_shared<PendingMarks>();
}

// The returned copy keeps its implementation alive even if setCrewMarks replaces it in the
// meantime.
std::shared_ptr<CrewMarks> crewMarks() {
  std::lock_guard l(marksMu);
  return installed();
}

}  // namespace catalog
