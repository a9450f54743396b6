#pragma once
// The shift crew and the sale crew: who is at work at a branch's till now
// (shift_crew memberships), and who sold a receipt when the staff share
// sales equally (sale_crew). The joins and leaves mark the person's
// timesheet through crewmarks.h; marksOn, crewJoin and crewCloseAll, which
// the shift and fiscal closes call, are declared in stafftime.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/dbtx.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// A branch setting that counts as on only when the branch's stored value is
// the JSON boolean true (no row, another value or a failed read: off).
bool crewSettingOn(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key);

struct CrewMember {
  std::string id;  // the membership
  std::string userId, name;
  std::chrono::system_clock::time_point joinedAt;
};
// The branch's open memberships whose user row exists, by joined_at, then
// membership id. Database failures propagate.
std::vector<CrewMember> crewActive(Products& p, const platform::Context& ctx, std::string_view branch);

// With "payroll.split_equal" true, a seller whose role is not "owner" and no
// marketplace order naming the receipt: the user ids of the branch's crew
// in joining order; else none.
std::vector<std::string> crewSnapshot(Products& p, const platform::Context& ctx, std::string_view branchId,
                                      std::string_view saleId, std::string_view sellerId);

// The user when the crew is empty or holds them, else the crew member who
// joined last.
std::string crewSeller(Products& p, const platform::Context& ctx, std::string_view branchId,
                       std::string_view userId);

// One sale_crew row per user id, in order; the first failure propagates.
void crewWrite(const platform::Context& ctx, const dbtx& q, std::string_view saleId,
               const std::vector<std::string>& userIds);

// Replaces the receipt's crew with these user ids inside the caller's
// transaction; the first failure propagates (the caller rolls back and the
// old crew stays).
void saleCrewSet(const platform::Context& ctx, const dbtx& q, std::string_view saleId,
                 const std::vector<std::string>& userIds);

// The crew (user ids, in insertion order) of each sale, read 500 sales at a
// time; a sale whose cashier is an owner has none. Failures propagate.
std::map<std::string, std::vector<std::string>> saleCrew(const platform::Context& ctx, const Products& p,
                                                         const std::vector<std::string>& saleIds);

// Ends the user's open membership of the branch at t (source "badge",
// "password" or "shift_close") and marks the end of work on the user's
// timesheet row of that business day (the start too when it has none),
// whether or not a membership was open. Failures propagate; a failed mark
// leaves the membership ended.
void crewLeave(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
               const std::string& source, std::chrono::system_clock::time_point t);

// Ends ("day_end", at now) every open membership of every branch that
// joined before the start of the branch's current business day. Failures
// are logged per branch.
void CrewDayEnd(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now);

// The person at the till, by badge ("code") or by "userId" and "password".
// Found: the users row map (id, name, role) and by "badge" or "password".
// Refused: no row and the message; limited (wait above 0): too many failed
// tries of the target user or from the address in the last 10 minutes.
// Database failures propagate.
struct CrewWho {
  std::optional<json::Value> row;
  std::string text;  // "badge" / "password", or the refusal
  int64_t wait = 0;  // seconds, when limited
};
CrewWho crewWho(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& body,
                const std::string& address);
// Failed identifications allowed per target user and per address in any
// 10 minutes.
inline constexpr int kCrewFailures = 20;
// Forgets the failures; tests pass their own clock (null: the wall clock).
void resetCrewFailures(std::function<std::chrono::system_clock::time_point()> now = nullptr);

// The short names of everyone who joined the branch's crew between from
// and to (both included), one per person, in order of each person's first
// join in that range (ties by name). Database failures propagate.
std::vector<std::string> crewNamesBetween(Products& p, const platform::Context& ctx, std::string_view branch,
                                          std::chrono::system_clock::time_point from,
                                          std::chrono::system_clock::time_point to);

}  // namespace catalog
