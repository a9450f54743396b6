/*
 * Serves a branch's task list over HTTP and builds its text digest. Tasks live in owner_tasks,
 * where archived_at hides removed rows. Current tasks are closed by setting done_at on the task
 * row. Evening tasks are closed by a row in owner_task_marks keyed by the local day text from
 * ownerTaskDay, so the list, the history and the digest all join marks on that same text.
 * ownerTaskFields checks kind and text for both create and update, and a created task is announced
 * to the work group from a background job once its row is stored.
 */
#include "catalog/admin/ownertasks.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include "catalog/admin/adminutil.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/settings.h"
#include "catalog/core/wasender.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"
#include "sqlitedb/rewrite.h"

namespace catalog {

namespace {

const char* const kBadBody = "Неверный запрос";
const char* const kNoTask = "Задача не найдена";

// Owners, managers and elevated users may create, edit and remove tasks and set the voice
// interval; any signed-in user may mark tasks and report them seen or printed.
bool manages(const User& u) { return u.Role == "owner" || u.Role == "manager" || u.Elevated; }

// The user's name when it has anything but white space, else the login; ""
// (stored as NULL) when both are empty.
std::string actorName(const User& u) { return jsTrim(u.Name).empty() ? u.Login : u.Name; }

// Uses the process's local time zone through localtime_r, so day boundaries follow the server's
// zone, not UTC; the 16-byte buffer holds the ten characters of YYYY-MM-DD and the terminator.
std::string localDate(JsTime t) {
  time_t s = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&s, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

JsTime now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

// A date-time of a row map as an instant: the ISO text of the row maps, or a
// stored time text; none when it does not read.
std::optional<JsTime> dbTime(const json::Value& v) {
  // The row-map form is tried first; a plain stored text then goes through the SQLite date-time
  // parser, cut to milliseconds.
  if (auto t = jsTime(v)) return t;
  if (!v.isString()) return std::nullopt;
  if (auto t = sqlitedb::parseDateTime(v.asString())) return std::chrono::time_point_cast<std::chrono::milliseconds>(*t);
  return std::nullopt;
}

// Always UTC, whole seconds and a Z suffix: 12:30:45.999 gives T12:30:45Z. The fixed width makes
// these strings sort in time order, which the history sort relies on.
std::string rfc3339(JsTime t) {
  auto s = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(s);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{s - day};
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", int(ymd.year()), unsigned(ymd.month()),
           unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
           long(hms.seconds().count()));
  return buf;
}

// An empty name is bound as SQL NULL, not as an empty string.
sqlitedb::Arg nameArg(const std::string& s) { return s.empty() ? sqlitedb::Arg() : sqlitedb::Arg(s); }

// Marks or unmarks one task for the user.
void ownerTaskMark(Products& p, const platform::Context& ctx, const std::string& id, const std::string& kind,
                   bool done, const User& u) {
  std::string actor = actorName(u);
  // Evening tasks keep their done state per local day in owner_task_marks; current tasks keep it
  // on the task row itself.
  if (kind == "evening") {
    std::string day = ownerTaskDay();
    if (done) {
      // Stays the empty Arg, bound as NULL as in nameArg, when the branch has no open shift or the
      // lookup throws; the error is swallowed so the mark is still written.
      sqlitedb::Arg shift;
      try {
        if (auto s = p.db().queryRow(ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' LIMIT 1",
                                     u.BranchID))
          shift = sqlitedb::Arg((*s)[0].asText());
      } catch (const std::exception&) {
      }
      // On a key clash the existing mark keeps its id, shift and time and only takes the new
      // user_name.
      p.db().exec(ctx,
                  "INSERT INTO owner_task_marks (id, task_id, day, shift_id, user_name, created_at) VALUES (?, ?, ?, ?, "
                  "?, UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE user_name = VALUES(user_name)",
                  mysqldb::NewID(), id, day, shift, nameArg(actor));
    } else {
      // Only today's mark is removed; marks of earlier days stay as history.
      p.db().exec(ctx, "DELETE FROM owner_task_marks WHERE task_id = ? AND day = ?", id, day);
    }
  } else if (done) {
    // The done_at IS NULL condition keeps the first completion's time and author when a done task
    // is marked done again.
    p.db().exec(ctx,
                "UPDATE owner_tasks SET done_at = UTC_TIMESTAMP(3), done_by = ?, updated_at = UTC_TIMESTAMP(3) "
                "WHERE id = ? AND done_at IS NULL",
                nameArg(actor), id);
  } else {
    // Reopening clears both fields whatever the current state.
    p.db().exec(ctx, "UPDATE owner_tasks SET done_at = NULL, done_by = NULL, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                id);
  }
}

// The body as an object (a blank body or another JSON value: empty); nullopt
// when it is refused.
std::optional<json::Value> bodyOf(net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return std::nullopt;
  return std::move(b.obj);
}

}  // namespace

// This day text is the key shared by marks, the list and the digest.
std::string ownerTaskDay() { return localDate(now()); }

TaskFields ownerTaskFields(const json::Value& kind, const json::Value& text) {
  TaskFields f;
  // A missing, non-string or empty kind becomes current: kind null with text " buy milk " gives
  // current and "buy milk".
  f.kind = kind.isString() ? kind.asString() : std::string();
  if (f.kind.empty()) f.kind = "current";
  if (f.kind != "current" && f.kind != "evening") {
    f.message = "Вид задачи: текущая или вечерняя";
    return f;
  }
  f.text = jsTrim(text.isString() ? text.asString() : std::string());
  if (f.text.empty()) {
    f.message = "Напишите задачу";
    return f;
  }
  // The length is counted in code points, not bytes, so two-byte UTF-8 letters still get the full
  // 500 characters.
  if (admin::codePoints(f.text) > 500) f.text = admin::firstCodePoints(f.text, 500);
  return f;
}

int64_t ownerTasksVoiceMinutes(Products& p, const platform::Context& ctx, const std::string& branch) {
  try {
    json::Map m = settingsJSON(p, ctx, branch, {"owner_tasks.voice_minutes"});
    const json::Value* v = m.get("owner_tasks.voice_minutes");
    // Both an unset or null setting and a throwing settings read give the default of 15.
    if (!v || v->isNull()) return 15;
    // Fractions are cut toward zero (12.9 gives 12); a non-finite number such as NaN gives 0.
    double n = std::trunc(num(*v));
    return std::isfinite(n) ? int64_t(n) : 0;
  } catch (const std::exception&) {
    return 15;
  }
}

void ownerTaskToGroup(Products& p, const std::string& branch, const std::string& kind, const std::string& text,
                      const std::string& actor) {
  // p.WA may be empty, and it may return no sender; either way nothing is sent.
  std::shared_ptr<WaSender> wa = p.WA ? p.WA() : nullptr;
  if (!wa) return;
  // The job builds its own background context rather than using a request's, bounded at 30 s for
  // both the settings read and the send.
  platform::Context ctx = platform::Context::background().withTimeout(std::chrono::seconds(30));
  std::string group;
  try {
    json::Map m = settingsJSON(p, ctx, branch, {"kazpost.wa_group"});
    const json::Value* g = m.get("kazpost.wa_group");
    if (!g || !g->isString() || g->asString().empty()) return;
    group = g->asString();
  } catch (const std::exception&) {
    return;
  }
  std::string head = kind == "evening" ? "🌙 Новая вечерняя задача — каждый день при закрытии смены"
                                       : "📋 Новая задача от владельца";
  // The author is appended in parentheses only when the name is non-empty.
  if (!actor.empty()) head += " (" + actor + ")";
  try {
    wa->SendToGroup(ctx, group, {head + ":\n" + text});
  } catch (const std::exception& e) {
    platform::logf("[ЗАДАЧИ] в рабочую группу: {}", e.what());
  }
}

std::string ownerTasksDigestText(const std::vector<DigestRow>& rows) {
  std::vector<std::string> done, open;
  for (const auto& r : rows) {
    // An evening task counts as done through today's mark and a current one through done; the
    // marker's or doer's name follows a dash when present.
    if (r.kind == "evening") {
      std::string line = "• 🌙 " + r.text;
      if (r.marked) {
        if (!r.markBy.empty()) line += " — " + r.markBy;
        done.push_back(line);
      } else {
        open.push_back(line);
      }
    } else if (!r.done) {
      open.push_back("• " + r.text);
    } else {
      done.push_back("• " + r.text + (r.doneBy.empty() ? "" : " — " + r.doneBy));
    }
  }
  // No lines at all gives "", which callers can take as no digest.
  if (done.empty() && open.empty()) return "";
  auto section = [](const char* title, const std::vector<std::string>& lines) {
    std::string s = std::string(title) + ": " + std::to_string(lines.size());
    // At most 15 lines per section, then a remainder count: 18 done lines show 15 and a line with
    // 3.
    for (size_t i = 0; i < lines.size() && i < 15; ++i) s += "\n" + lines[i];
    if (lines.size() > 15) s += "\n…и ещё " + std::to_string(lines.size() - 15);
    return s;
  };
  // The done section is always written, even with 0 lines; the not-done section appears only when
  // non-empty.
  std::string out = "Задачи за день:\n" + section("✅ Выполнено", done);
  if (!open.empty()) out += "\n" + section("❌ Не выполнено", open);
  return out;
}

std::string ownerTasksDigest(Products& p, const platform::Context& ctx, const std::string& branch, JsTime until) {
  std::string day = localDate(until);
  auto start = localDay(day, 0, 0, 0, 0);
  try {
    // Keeps evening tasks, open current tasks and current tasks done in [day start, until). When
    // the day start cannot be computed the range becomes [until, until), so no done current task
    // qualifies.
    auto rows = rowsAsMaps(ctx, p.db(),
                           "SELECT t.kind, t.text, t.done_at, t.done_by, m.user_name AS mark_by, m.id AS mark_id "
                           "FROM owner_tasks t LEFT JOIN owner_task_marks m ON m.task_id = t.id AND m.day = ? "
                           "WHERE t.branch_id = ? AND t.archived_at IS NULL AND (t.kind = 'evening' OR t.done_at IS "
                           "NULL OR (t.done_at >= ? AND t.done_at < ?)) ORDER BY t.created_at ASC",
                           day, branch, start ? *start : until, until);
    std::vector<DigestRow> list;
    // Row-map keys are read in camel case (doneBy, markId) for the snake_case columns.
    for (const auto& row : rows)
      list.push_back(DigestRow{textOf(row, "kind"), textOf(row, "text"), textOf(row, "doneBy"), textOf(row, "markBy"),
                               !member(row, "doneAt").isNull(), !member(row, "markId").isNull()});
    return ownerTasksDigestText(list);
  } catch (const std::exception& e) {
    platform::logf("[ЗАДАЧИ] сводка дня: {}", e.what());
    return "";
  }
}

bool OwnsOwnerTasks(const net::Request& r) { return pathUnder(r.path, "/api/owner-tasks"); }

void routeOwnerTasks(Products& p) {
  // No route checks roles itself; handlers that need it test manages.
  p.mux->handle("GET /api/owner-tasks", signedIn(p, ownerTasksList));
  p.mux->handle("GET /api/owner-tasks/history", signedIn(p, ownerTasksHistory));
  p.mux->handle("POST /api/owner-tasks", signedIn(p, ownerTaskCreate));
  p.mux->handle("POST /api/owner-tasks/check", signedIn(p, ownerTasksCheck));
  p.mux->handle("POST /api/owner-tasks/seen", signedIn(p, ownerTasksSeen));
  p.mux->handle("POST /api/owner-tasks/printed", signedIn(p, ownerTasksPrinted));
  p.mux->handle("PUT /api/owner-tasks/voice", signedIn(p, ownerTasksVoice));
  p.mux->handle("PUT /api/owner-tasks/{id}", signedIn(p, ownerTaskUpdate));
  p.mux->handle("DELETE /api/owner-tasks/{id}", signedIn(p, ownerTaskRemove));
}

void ownerTasksList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::string day = ownerTaskDay();
  auto dayStart = localDay(day, 0, 0, 0, 0);
  try {
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT t.id, t.kind, t.text, t.created_by, t.created_at, t.done_at, t.done_by, t.seen_at, "
                           "t.printed_at, m.user_name AS mark_by, m.created_at AS mark_at, m.id AS mark_id "
                           "FROM owner_tasks t LEFT JOIN owner_task_marks m ON m.task_id = t.id AND m.day = ? "
                           "WHERE t.branch_id = ? AND t.archived_at IS NULL ORDER BY t.created_at ASC, t.id ASC",
                           day, u.BranchID);
    json::Array current, evening;
    int64_t open = 0, unseen = 0;
    for (const auto& row : rows) {
      // printed is true only for a print made today; a print from an earlier day or an unreadable
      // day start gives false.
      auto printed = dbTime(member(row, "printedAt"));
      json::Map item{{"id", member(row, "id")},
                     {"text", member(row, "text")},
                     {"createdBy", member(row, "createdBy")},
                     {"createdAt", member(row, "createdAt")},
                     {"printed", printed && dayStart && *printed >= *dayStart}};
      // Evening items take done, doneBy and doneAt from today's mark, not from the task row.
      if (textOf(row, "kind") == "evening") {
        item.set("done", !member(row, "markId").isNull());
        item.set("doneBy", member(row, "markBy"));
        item.set("doneAt", member(row, "markAt"));
        evening.push_back(std::move(item));
        continue;
      }
      json::Value doneAt = member(row, "doneAt");
      if (!doneAt.isNull()) {
        auto t = dbTime(doneAt);
        // A done current task stays listed only on the day it was done; an unreadable done time
        // keeps the row.
        if (t && dayStart && *t < *dayStart) continue;  // done on an earlier day
      } else {
        // open and unseen count only current tasks not yet done; evening tasks never add to them.
        ++open;
        if (member(row, "seenAt").isNull()) ++unseen;
      }
      item.set("done", !doneAt.isNull());
      item.set("doneBy", member(row, "doneBy"));
      item.set("doneAt", doneAt);
      current.push_back(std::move(item));
    }
    ok(w, 200,
       json::Map{{"current", std::move(current)},
                 {"evening", std::move(evening)},
                 {"open", open},
                 {"unseen", unseen},
                 {"voiceMinutes", ownerTasksVoiceMinutes(p, r.ctx, u.BranchID)},
                 {"day", day},
                 {"canManage", manages(u)}},
       "");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void ownerTasksHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  int64_t days = 30;
  {
    // days is checked by hand so stoll cannot throw: an optional sign, then 1 to 9 digits, which
    // always fits int64. "+7" gives 7; "-5" parses but lies outside 1..365, and "7d" or "+" fail
    // the check, so both keep 30.
    std::string d = r.query("days");
    size_t i = !d.empty() && (d[0] == '+' || d[0] == '-') ? 1 : 0;
    bool digitsOnly = i < d.size() && d.size() - i <= 9;
    for (size_t k = i; k < d.size(); ++k) digitsOnly = digitsOnly && d[k] >= '0' && d[k] <= '9';
    if (digitsOnly) {
      int64_t n = std::stoll(d);
      if (n >= 1 && n <= 365) days = n;
    }
  }
  std::string today = ownerTaskDay();
  auto todayStart = localDay(today, 0, 0, 0, 0);
  std::string from = today;
  // The hour offset 12 - 24*(days-1) from today's start aims at noon of the first day: days = 30
  // gives -684 hours, 29 days back. Noon keeps an hour's clock shift on the same date; with days =
  // 1 it is today's noon, so from stays today.
  if (auto f = localDay(today, 12 - 24 * int(days - 1), 0, 0, 0)) from = localDate(*f);
  auto fromStart = localDay(from, 0, 0, 0, 0);
  try {
    // Current tasks done since the first day's start carry day '' and are grouped by their done
    // time; evening marks are kept by comparing the YYYY-MM-DD day text with from. If no start can
    // be computed the bound is today's start, else now.
    auto rows = rowsAsMaps(
        r.ctx, p.db(),
        "SELECT t.id, t.kind, t.text, t.done_by AS who, t.done_at AS at, '' AS day FROM owner_tasks t "
        "WHERE t.branch_id = ? AND t.kind <> 'evening' AND t.done_at IS NOT NULL AND t.done_at >= ? "
        "UNION ALL "
        "SELECT t.id, t.kind, t.text, m.user_name AS who, m.created_at AS at, m.day AS day FROM owner_task_marks m "
        "JOIN owner_tasks t ON t.id = m.task_id WHERE t.branch_id = ? AND m.day >= ?",
        u.BranchID, fromStart ? *fromStart : (todayStart ? *todayStart : now()), u.BranchID, from);
    // std::greater orders days newest first; an empty key, from no day and no readable time, sorts
    // last.
    std::map<std::string, std::vector<json::Map>, std::greater<>> byDay;
    for (const auto& row : rows) {
      auto at = dbTime(member(row, "at"));
      std::string day = textOf(row, "day");
      // Evening marks are grouped by their stored day (first ten characters), current tasks by the
      // local date of their done time.
      std::string key = day.size() >= 10 ? day.substr(0, 10) : at ? localDate(*at) : std::string();
      byDay[key].push_back(json::Map{{"id", member(row, "id")},
                                     {"kind", member(row, "kind")},
                                     {"text", member(row, "text")},
                                     {"by", member(row, "who")},
                                     {"at", at ? json::Value(rfc3339(*at)) : json::Value("")}});
    }
    json::Array list;
    for (auto& [day, items] : byDay) {
      // Descending comparison of the fixed-width UTC text puts the latest first, "" sorts after
      // every time, and stable_sort keeps query order for equal times.
      std::stable_sort(items.begin(), items.end(), [](const json::Map& a, const json::Map& b) {
        return a.get("at")->asString() > b.get("at")->asString();
      });
      json::Array arr(items.begin(), items.end());
      list.push_back(json::Map{{"day", day}, {"items", std::move(arr)}});
    }
    ok(w, 200, json::Map{{"days", std::move(list)}, {"today", today}}, "");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void ownerTaskCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The role check comes before the body is read, so a refused user gets 403 even with a bad body.
  if (!manages(u)) return bad(w, 403, "Задачи ставит владелец или управляющий");
  auto body = bodyOf(r);
  if (!body) return bad(w, 400, kBadBody);
  const json::Value& o = *body;
  TaskFields f = ownerTaskFields(o["kind"], o["text"]);
  if (!f.message.empty()) return bad(w, 400, f.message);
  std::string id = mysqldb::NewID(), actor = actorName(u);
  try {
    p.db().exec(r.ctx,
                "INSERT INTO owner_tasks (id, branch_id, kind, text, created_by, created_at, updated_at) VALUES (?, ?, "
                "?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                id, u.BranchID, f.kind, f.text, nameArg(actor));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // Audited only after the insert succeeds; the entry records the kind, not the text.
  audit(p, r.ctx, "owner_task.create", "owner_task", id, u, json::Value(json::Map{{"kind", f.kind}}));
  // The job copies branch, fields and actor because u and r end with the request; it keeps only a
  // pointer to p, so p must outlive the job.
  Products* pp = &p;
  std::string branch = u.BranchID;
  runInBackground(*p.Handler, [pp, branch, f, actor](const platform::Context&) {
    ownerTaskToGroup(*pp, branch, f.kind, f.text, actor);
  });
  ok(w, 201, json::Map{{"id", id}}, "Задача добавлена");
}

void ownerTaskUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  try {
    // Scoped to the caller's branch and to rows not archived, so another branch's id or a removed
    // task gives 404.
    auto task = one(r.ctx, p.db(),
                    "SELECT id, kind, text FROM owner_tasks WHERE id = ? AND branch_id = ? AND archived_at IS NULL "
                    "LIMIT 1",
                    id, u.BranchID);
    if (!task) return bad(w, 404, kNoTask);
    auto body = bodyOf(r);
    if (!body) return bad(w, 400, kBadBody);
    const json::Value* kind = body->get("kind");
    const json::Value* text = body->get("text");
    std::string storedKind = textOf(*task, "kind");
    // A body with only done needs no role. When kind or text is present, manages is required, and
    // a field left out falls back to the stored value, so sending only text keeps the kind.
    if (kind || text) {
      if (!manages(u)) return bad(w, 403, "Задачу меняет владелец или управляющий");
      TaskFields f = ownerTaskFields(kind ? *kind : member(*task, "kind"), text ? *text : member(*task, "text"));
      if (!f.message.empty()) return bad(w, 400, f.message);
      p.db().exec(r.ctx, "UPDATE owner_tasks SET kind = ?, text = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                  f.kind, f.text, id);
    }
    // done is read with truthy and applied after any edit.
    if (const json::Value* done = body->get("done")) ownerTaskMark(p, r.ctx, id, storedKind, truthy(*done), u);
    ok(w, 200, json::Map{{"id", id}}, "Сохранено");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void ownerTasksCheck(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto body = bodyOf(r);
  if (!body) return bad(w, 400, kBadBody);
  int64_t marked = 0;
  try {
    // The done list is handled before the undone list, so an id in both ends up unmarked.
    for (auto [key, done] : {std::pair{"done", true}, std::pair{"undone", false}}) {
      const json::Value& list = std::as_const(*body)[key];
      if (!list.isArray()) continue;
      for (const auto& e : list.asArray()) {
        // Non-string, empty, foreign-branch and archived ids are skipped and not counted in
        // marked.
        if (!e.isString() || e.asString().empty()) continue;
        auto task = one(r.ctx, p.db(),
                        "SELECT id, kind FROM owner_tasks WHERE id = ? AND branch_id = ? AND archived_at IS NULL LIMIT 1",
                        e.asString(), u.BranchID);
        if (!task) continue;
        ownerTaskMark(p, r.ctx, e.asString(), textOf(*task, "kind"), done, u);
        ++marked;
      }
    }
  } catch (const std::exception& e) {
    // No transaction wraps the loop, so marks written before a throw stay.
    return fail(p, w, e);
  }
  ok(w, 200, json::Map{{"marked", marked}}, "Отмечено");
}

void ownerTasksSeen(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Marks every open unseen task of the branch at once; seen reports how many rows changed.
    auto res = p.db().exec(r.ctx,
                           "UPDATE owner_tasks SET seen_at = UTC_TIMESTAMP(3) WHERE branch_id = ? AND seen_at IS NULL "
                           "AND archived_at IS NULL",
                           u.BranchID);
    ok(w, 200, json::Map{{"seen", res.rowsAffected}}, "");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void ownerTasksPrinted(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto body = bodyOf(r);
  const json::Value* ids = body ? body->get("ids") : nullptr;
  // Accepts 1 to 200 ids; the bound also caps the number of placeholders.
  if (!ids || !ids->isArray() || ids->asArray().empty() || ids->asArray().size() > 200)
    return bad(w, 400, "Нет задач для отметки");
  sqlitedb::Args args{sqlitedb::Arg(u.BranchID)};
  // Non-string ids are bound as '' so the argument count still matches marks(size).
  for (const auto& e : ids->asArray()) args.emplace_back(e.isString() ? e.asString() : std::string());
  try {
    // Printing also sets seen_at if it is still unset, through COALESCE.
    p.db().execv(r.ctx,
                 "UPDATE owner_tasks SET printed_at = UTC_TIMESTAMP(3), seen_at = COALESCE(seen_at, "
                 "UTC_TIMESTAMP(3)) WHERE branch_id = ? AND id IN (" +
                     marks(ids->asArray().size()) + ")",
                 args);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  ok(w, 200, json::Value(), "");
}

void ownerTasksVoice(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!manages(u)) return bad(w, 403, "Настраивает владелец или управляющий");
  auto body = bodyOf(r);
  // The value is cut toward zero before the check, so 15.7 is accepted as 15; 0 is also allowed.
  double m = body ? std::trunc(num(std::as_const(*body)["minutes"])) : 0;
  if (!body || !(m == 0 || m == 10 || m == 15 || m == 20 || m == 30))
    return bad(w, 400, "Интервал: выключено, 10, 15, 20 или 30 минут");
  int64_t minutes = int64_t(m);
  try {
    // Stored as decimal text, which ownerTasksVoiceMinutes reads back through num.
    upsertSettingJSON(p, r.ctx, u.BranchID, "owner_tasks.voice_minutes", std::to_string(minutes));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  ok(w, 200, json::Map{{"voiceMinutes", minutes}}, "Сохранено");
}

void ownerTaskRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!manages(u)) return bad(w, 403, "Задачу убирает владелец или управляющий");
  const std::string id = r.pathValue("id");
  try {
    // A soft delete: the row stays with archived_at set. A missing id, another branch's id or an
    // already removed task changes no row and gives 404.
    auto res = p.db().exec(r.ctx,
                           "UPDATE owner_tasks SET archived_at = UTC_TIMESTAMP(3), updated_at = UTC_TIMESTAMP(3) "
                           "WHERE id = ? AND branch_id = ? AND archived_at IS NULL",
                           id, u.BranchID);
    if (res.rowsAffected == 0) return bad(w, 404, kNoTask);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // Audited only after a row actually changed.
  audit(p, r.ctx, "owner_task.remove", "owner_task", id, u);
  ok(w, 200, json::Value(), "Задача убрана");
}

}  // namespace catalog
