/*
 * Serves the crew's HTTP routes: reading the open crew and the branch's staff, a month's join and
 * leave log, and the who, join and leave actions. routeCrew registers five routes, the same list
 * OwnsTimesheetWrite checks. The three POST actions share crewAction through crewAct, which
 * identifies the person with crewWho, then calls crewJoin or crewLeave and audits the change.
 * Every handler turns an exception into a fail response.
 */
#include "catalog/staff/crewroutes.h"

#include "catalog/auth/authsession.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/reports/reportrange.h"
#include "catalog/staff/crew.h"
#include "catalog/staff/stafftime.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

using Clock = std::chrono::system_clock;

namespace {

json::Value timeOrNull(const sqlitedb::Value& v) {
  auto t = v.time();
  // A NULL or unreadable time, such as left_at on a still-open entry, becomes JSON null.
  return t ? json::Value(mysqldb::GoTime(*t)) : json::Value();
}

// "YYYY-MM" with a month of 01 to 12.
std::optional<LocalDate> readYM(std::string_view s) {
  // The digits are checked before stoi runs, so it cannot throw here. A month outside 1 to 12,
  // such as 13, is rejected below.
  if (s.size() != 7 || s[4] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  LocalDate d;
  d.year = std::stoi(std::string(s.substr(0, 4)));
  d.month = std::stoi(std::string(s.substr(5, 2)));
  d.day = 1;
  if (d.month < 1 || d.month > 12) return std::nullopt;
  return d;
}

void crewAction(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const std::string& action) {
  Body b = readBody(r);
  if (!b.ok) return bad(w, 400, "Некорректный запрос");
  try {
    const std::string& branch = u.BranchID;
    CrewWho who = crewWho(p, r.ctx, branch, b.obj, clientIP(r));
    // A positive wait from crewWho is answered as rate limiting before the missing-row check runs.
    if (who.wait > 0) return tooManyLogins(w, who.wait);
    if (!who.row) return bad(w, 400, who.text);
    const std::string id = textOf(*who.row, "id"), name = textOf(*who.row, "name");
    auto open = p.db().queryRow(
        r.ctx, "SELECT COUNT(*) FROM shift_crew WHERE branch_id = ? AND user_id = ? AND left_at IS NULL", branch, id);
    // onShift is read before any join or leave runs, so the reply shows the state this request
    // started from.
    const bool onShift = open && (*open)[0].asInt() > 0;
    const auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
    std::string message;
    // For "who", nothing is written or audited and the message stays empty. For join and leave,
    // who.text is passed as the source and audited as "by".
    if (action == "join" || action == "leave") {
      if (action == "join") {
        crewJoin(p, r.ctx, branch, id, who.text, t);
        message = name + " на смене";
      } else {
        crewLeave(p, r.ctx, branch, id, who.text, t);
        message = name + " ушёл со смены";
      }
      audit(p, r.ctx, "crew." + action, "user", id, u, json::Value(json::Map{{"by", who.text}, {"name", name}}));
    }
    ok(w, 200, json::Map{{"name", name}, {"onShift", onShift}, {"userId", id}}, message);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

bool OwnsTimesheetWrite(const net::Request& r) {
  return requestIn(r, {"GET /api/crew", "GET /api/crew/log", "POST /api/crew/who", "POST /api/crew/join",
                       "POST /api/crew/leave"});
}

void routeTimesheetWrite(Products& p) {
  // The timesheet's own write routes join this table with their feature.
  routeCrew(p);
}

void routeCrew(Products& p) {
  auto& m = *p.mux;
  m.handle("GET /api/crew", signedIn(p, crewGet));
  m.handle("GET /api/crew/log", auth(p, "reports.payroll", crewLog));
  for (const char* action : {"who", "join", "leave"})
    m.handle(std::string("POST /api/crew/") + action, signedIn(p, crewAct(p, action)));
}

// The lambda holds a raw pointer, so p must outlive the route table.
handler crewAct(Products& p, std::string action) {
  Products* pp = &p;
  return [pp, action = std::move(action)](net::ResponseWriter& w, net::Request& r, const User& u) {
    crewAction(*pp, w, r, u, action);
  };
}

void crewGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    json::Array members;
    for (const auto& c : crewActive(p, r.ctx, u.BranchID))
      members.push_back(json::Map{{"joinedAt", mysqldb::GoTime(c.joinedAt)}, {"name", c.name}, {"userId", c.userId}});
    // Staff lists the branch's active users except owners and accountants.
    json::Array staff = rowsAsMaps(r.ctx, p.db(),
                                   "SELECT id, name, role FROM users WHERE branch_id = ? AND is_active = 1 AND role "
                                   "NOT IN ('owner', 'accountant') ORDER BY name, id",
                                   u.BranchID);
    const bool enabled = crewSettingOn(p, r.ctx, u.BranchID, "payroll.split_equal");
    const bool marks = marksOn(p, r.ctx, u.BranchID);
    ok(w, 200,
       json::Map{{"enabled", enabled}, {"marks", marks}, {"members", std::move(members)}, {"staff", std::move(staff)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void crewLog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::string ym;
  for (const auto& [k, v] : net::parseQuery(r.rawQuery))
    if (k == "ym") {
      ym = v;
      break;
    }
  auto month = readYM(ym);
  if (!month) return bad(w, 400, "Укажите месяц: ym=ГГГГ-ММ");
  // The range is half-open: entries joined from the month's first instant up to, but not
  // including, the next month's first instant.
  const auto from = localAt(month->year, month->month, 1), to = localAt(month->year, month->month + 1, 1);
  try {
    auto rows = p.db().query(r.ctx,
                             "SELECT sc.user_id, u.name, sc.joined_at, sc.left_at, COALESCE(sc.joined_source, ''), "
                             "COALESCE(sc.left_source, '') FROM shift_crew sc JOIN users u ON u.id = sc.user_id "
                             "WHERE sc.branch_id = ? AND sc.joined_at >= ? AND sc.joined_at < ? "
                             "ORDER BY sc.joined_at, sc.id",
                             u.BranchID, from, to);
    json::Array out;
    // COALESCE turns missing sources into empty strings, so joinedBy and leftBy are always
    // strings.
    for (const auto& row : rows)
      out.push_back(json::Map{{"joinedAt", timeOrNull(row[2])}, {"joinedBy", row[4].asText()},
                              {"leftAt", timeOrNull(row[3])}, {"leftBy", row[5].asText()},
                              {"name", row[1].asText()}, {"userId", row[0].asText()}});
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
