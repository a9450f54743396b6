#pragma once
// The staff-time operations the shift and the fiscal close call: crew marks,
// crew joins and leaves, and the timesheet mark. The staff-time feature
// installs its own with setStaffTime; until then every call does nothing
// (marksOn answers false).
#include <chrono>
#include <functional>
#include <string>

#include "platform/context.h"

namespace catalog {

class Products;

struct StaffTime {
  // Whether the till asks for crew marks in the branch.
  std::function<bool(Products&, const platform::Context&, const std::string& branch)> marksOn;
  // Puts the user on the branch's shift crew (with the source and time).
  std::function<void(Products&, const platform::Context&, const std::string& branch, const std::string& user,
                     const std::string& source, std::chrono::system_clock::time_point at)>
      crewJoin;
  // Ends every open crew membership of the branch ("shift_close").
  std::function<void(Products&, const platform::Context&, const std::string& branch)> crewCloseAll;
  // Marks the user's timesheet start (start true) or end for the current
  // business day; logs its own failures.
  std::function<void(Products&, const platform::Context&, const std::string& branch, const std::string& user,
                     const std::string& source, bool start)>
      tsMark;
};

void setStaffTime(StaffTime s);

// The calls; each does nothing while its operation is not installed.
bool marksOn(Products& p, const platform::Context& ctx, const std::string& branch);
void crewJoin(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
              const std::string& source, std::chrono::system_clock::time_point at);
void crewCloseAll(Products& p, const platform::Context& ctx, const std::string& branch);
void tsMark(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
            const std::string& source, bool start);

}  // namespace catalog
