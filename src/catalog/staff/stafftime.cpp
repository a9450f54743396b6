/*
 * Keeps the installed staff-time operations behind one mutex. Each reader copies the whole set
 * under the lock and calls outside it, so setStaffTime can never swap a function in the middle of
 * a call.
 */
#include "catalog/staff/stafftime.h"

#include <mutex>

namespace catalog {

namespace {

std::mutex staffMu;
StaffTime& staff() {
  static StaffTime s;
  return s;
}
StaffTime current() {
  std::lock_guard l(staffMu);
  return staff();
}

}  // namespace

void setStaffTime(StaffTime s) {
  std::lock_guard l(staffMu);
  staff() = std::move(s);
}

StaffTime installedStaffTime() { return current(); }

void tsMark(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
            const std::string& source, bool start) {
  auto s = current();
  if (s.tsMark) s.tsMark(p, ctx, branch, user, source, start);
}

}  // namespace catalog
