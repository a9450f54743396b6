#pragma once
// The staff-time operations the shift and the fiscal close call: crew marks,
// crew joins and leaves, and the timesheet mark. marksOn, crewJoin and
// crewCloseAll are the shift crew's own (crew.cpp); tsMark does nothing
// until the timesheet feature installs it. setStaffTime puts other
// operations in their place (tests record the calls with it).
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
StaffTime installedStaffTime();

// Whether the till asks for crew marks: "timesheet.pos_marks" on, else
// "payroll.split_equal" on (branch values only).
bool marksOn(Products& p, const platform::Context& ctx, const std::string& branch);
// Puts the user on the branch's crew at `at` unless already on it (one
// conditional insert), then marks the start of work on the user's timesheet
// row of that business day. Failures propagate; a failed mark leaves the
// membership.
void crewJoin(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
              const std::string& source, std::chrono::system_clock::time_point at);
// Ends every open membership of the branch ("shift_close", one instant);
// never fails (failures are logged).
void crewCloseAll(Products& p, const platform::Context& ctx, const std::string& branch);
// Does nothing while not installed.
void tsMark(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
            const std::string& source, bool start);

}  // namespace catalog
