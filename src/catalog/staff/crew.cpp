#include "catalog/staff/crew.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "catalog/auth/authsession.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/nativejobs.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "catalog/dayclose/daytexts.h"
#include "catalog/reports/reportrange.h"
#include "catalog/staff/crewmarks.h"
#include "catalog/staff/stafftime.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

using Clock = std::chrono::system_clock;

namespace {

Clock::time_point nowMs() { return std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now()); }

std::vector<std::string> crewIds(Products& p, const platform::Context& ctx, std::string_view branch) {
  std::vector<std::string> out;
  for (auto& m : crewActive(p, ctx, branch)) out.push_back(std::move(m.userId));
  return out;
}

// The mark on the person's timesheet row of the business day of t: the
// clause and its arguments from the row as it is (nullopt: leave it).
struct Mark {
  std::string clause;
  std::vector<sqlitedb::Arg> args;
};
using MarkFn = std::optional<Mark> (*)(const json::Value& row, Clock::time_point t);

void markTimesheet(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
                   Clock::time_point t, MarkFn mark) {
  auto marks = crewMarks();
  TsConfig cfg = marks->config(p, ctx, branch);
  if (!cfg.valid) cfg = TsConfig{};
  auto row = marks->ensureRow(p, ctx, branch, user, tsDayKey(t, cfg.dayStartHour));
  if (!row) return;
  auto m = mark(*row, t);
  if (!m) return;
  marks->save(p, ctx, textOf(*row, "id"), m->clause, cfg, m->args);
}

bool present(const json::Value& row, const char* key) {
  const json::Value* v = row.get(key);
  return v && !v->isNull();
}

std::optional<Mark> startMark(const json::Value& row, Clock::time_point t) {
  const bool started = present(row, "actualStart"), ended = present(row, "actualEnd");
  // Already marked at work.
  if (started && !ended) return std::nullopt;
  Mark m;
  if (!started) {
    m.clause = "actual_start = ?, start_source = 'crew', actual_end = NULL, end_source = NULL";
    m.args.emplace_back(t);
  } else {
    // The day resumes; the first start stays.
    m.clause = "actual_end = NULL, end_source = NULL";
  }
  const json::Value* kind = row.get("kind");
  if (!kind || !kind->isString() || kind->asString() != "work") m.clause += ", kind = 'work'";
  return m;
}

std::optional<Mark> endMark(const json::Value& row, Clock::time_point t) {
  Mark m;
  m.clause = "actual_end = ?, end_source = 'crew'";
  m.args.emplace_back(t);
  if (!present(row, "actualStart")) {
    // A day of zero length.
    m.clause += ", actual_start = ?, start_source = 'crew'";
    m.args.emplace_back(t);
  }
  return m;
}

// Failed identifications per target user and per address in the last 10
// minutes. The sign-in limiter counts every request and cannot tell a
// failure from a success, so the failures are kept here; the refusal is the
// sign-in's own (tooManyLogins).
constexpr auto kCrewWindow = std::chrono::minutes(10);
struct Failures {
  std::mutex mu;
  std::unordered_map<std::string, std::deque<authstate::Time>> at;
  authstate::Clock now = authstate::systemNow;
};
Failures& failures() {
  static Failures f;
  return f;
}

std::string userKey(const std::string& id) { return "user:" + id; }
std::string addrKey(const std::string& address) { return "addr:" + address; }

// Seconds until every key is under the limit again; 0 when it is now.
int64_t limited(const std::vector<std::string>& keys) {
  auto& f = failures();
  std::lock_guard l(f.mu);
  const auto now = f.now();
  int64_t wait = 0;
  for (const auto& k : keys) {
    auto it = f.at.find(k);
    if (it == f.at.end()) continue;
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= kCrewWindow) times.pop_front();
    if (times.size() < static_cast<size_t>(kCrewFailures)) continue;
    const auto left = std::chrono::ceil<std::chrono::seconds>(times.front() + kCrewWindow - now).count();
    wait = std::max<int64_t>(wait, left < 1 ? 1 : left);
  }
  return wait;
}

void failedTry(const std::vector<std::string>& keys, const std::string& what, const std::string& address) {
  {
    auto& f = failures();
    std::lock_guard l(f.mu);
    const auto now = f.now();
    if (f.at.size() > 5000)
      std::erase_if(f.at, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= kCrewWindow; });
    for (const auto& k : keys) {
      auto& times = f.at[k];
      times.push_back(now);
      while (times.size() > static_cast<size_t>(kCrewFailures)) times.pop_front();
    }
  }
  platform::logf("[СМЕНА] не узнан у кассы: {} (адрес {})", what, address);
}

}  // namespace

void resetCrewFailures(std::function<Clock::time_point()> now) {
  auto& f = failures();
  std::lock_guard l(f.mu);
  f.at.clear();
  f.now = now ? std::move(now) : authstate::Clock(authstate::systemNow);
}

bool crewSettingOn(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key) {
  try {
    auto v = settingAny(p, ctx, branch, key);
    return v && v->isBool() && v->asBool();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<CrewMember> crewActive(Products& p, const platform::Context& ctx, std::string_view branch) {
  std::vector<CrewMember> out;
  auto rows = p.db().query(ctx,
                           "SELECT sc.id, sc.user_id, u.name, sc.joined_at FROM shift_crew sc "
                           "JOIN users u ON u.id = sc.user_id "
                           "WHERE sc.branch_id = ? AND sc.left_at IS NULL ORDER BY sc.joined_at, sc.id",
                           branch);
  for (const auto& r : rows)
    out.push_back(CrewMember{r[0].asText(), r[1].asText(), r[2].asText(), r[3].time().value_or(Clock::time_point{})});
  return out;
}

std::vector<std::string> crewSnapshot(Products& p, const platform::Context& ctx, std::string_view branchId,
                                      std::string_view saleId, std::string_view sellerId) {
  if (!crewSettingOn(p, ctx, branchId, "payroll.split_equal")) return {};
  auto role = p.db().queryRow(ctx, "SELECT role FROM users WHERE id = ? LIMIT 1", sellerId);
  if (role && (*role)[0].asText() == "owner") return {};
  if (p.db().queryRow(ctx, "SELECT 1 FROM channel_orders WHERE sale_id = ? LIMIT 1", saleId)) return {};
  return crewIds(p, ctx, branchId);
}

std::string crewSeller(Products& p, const platform::Context& ctx, std::string_view branchId,
                       std::string_view userId) {
  auto crew = crewIds(p, ctx, branchId);
  if (crew.empty()) return std::string(userId);
  for (const auto& c : crew)
    if (c == userId) return std::string(userId);
  return crew.back();
}

void crewWrite(const platform::Context& ctx, const dbtx& q, std::string_view saleId,
               const std::vector<std::string>& userIds) {
  for (const auto& u : userIds)
    q.exec(ctx, "INSERT INTO sale_crew (id, sale_id, user_id, created_at) VALUES (?, ?, ?, UTC_TIMESTAMP(3))",
           mysqldb::NewID(), saleId, u);
}

void saleCrewSet(const platform::Context& ctx, const dbtx& q, std::string_view saleId,
                 const std::vector<std::string>& userIds) {
  q.exec(ctx, "DELETE FROM sale_crew WHERE sale_id = ?", saleId);
  crewWrite(ctx, q, saleId, userIds);
}

std::map<std::string, std::vector<std::string>> saleCrew(const platform::Context& ctx, const Products& p,
                                                         const std::vector<std::string>& saleIds) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::size_t at = 0; at < saleIds.size(); at += 500) {
    const std::size_t n = std::min<std::size_t>(500, saleIds.size() - at);
    std::string sql =
        "SELECT sc.sale_id, sc.user_id FROM sale_crew sc JOIN sales s ON s.id = sc.sale_id "
        "LEFT JOIN users u ON u.id = s.user_id WHERE (u.role IS NULL OR u.role <> 'owner') AND sc.sale_id IN (";
    std::vector<sqlitedb::Arg> args;
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ", ?" : "?";
      args.emplace_back(saleIds[at + i]);
    }
    sql += ") ORDER BY sc.created_at, sc.id";
    for (const auto& r : p.db().queryv(ctx, sql, args)) out[r[0].asText()].push_back(r[1].asText());
  }
  return out;
}

// ---- the seams of the shift and fiscal closes

bool marksOn(Products& p, const platform::Context& ctx, const std::string& branch) {
  if (auto s = installedStaffTime(); s.marksOn) return s.marksOn(p, ctx, branch);
  return crewSettingOn(p, ctx, branch, "timesheet.pos_marks") || crewSettingOn(p, ctx, branch, "payroll.split_equal");
}

void crewJoin(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
              const std::string& source, Clock::time_point at) {
  if (auto s = installedStaffTime(); s.crewJoin) return s.crewJoin(p, ctx, branch, user, source, at);
  const auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(at);
  // One statement, so two joins at once give one open membership.
  auto res = p.db().exec(ctx,
                         "INSERT INTO shift_crew (id, branch_id, user_id, joined_at, joined_source, created_at) "
                         "SELECT ?, ?, ?, ?, ?, UTC_TIMESTAMP(3) WHERE NOT EXISTS (SELECT 1 FROM shift_crew "
                         "WHERE branch_id = ? AND user_id = ? AND left_at IS NULL)",
                         mysqldb::NewID(), branch, user, t, source, branch, user);
  if (res.rowsAffected == 0) return;
  markTimesheet(p, ctx, branch, user, t, startMark);
}

void crewLeave(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
               const std::string& source, Clock::time_point at) {
  const auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(at);
  p.db().exec(ctx,
              "UPDATE shift_crew SET left_at = ?, left_source = ? WHERE branch_id = ? AND user_id = ? AND left_at IS "
              "NULL",
              t, source, branch, user);
  markTimesheet(p, ctx, branch, user, t, endMark);
}

void crewCloseAll(Products& p, const platform::Context& ctx, const std::string& branch) {
  if (auto s = installedStaffTime(); s.crewCloseAll) return s.crewCloseAll(p, ctx, branch);
  std::vector<CrewMember> crew;
  try {
    crew = crewActive(p, ctx, branch);
  } catch (const std::exception& e) {
    platform::logf("[СМЕНА] {}: {}", branch, e.what());
    return;
  }
  const auto t = nowMs();
  for (const auto& m : crew) {
    try {
      crewLeave(p, ctx, branch, m.userId, "shift_close", t);
    } catch (const std::exception& e) {
      platform::logf("[СМЕНА] {}: {}", branch, e.what());
    }
  }
}

void CrewDayEnd(Products& p, const platform::Context& ctx) { CrewDayEnd(p, ctx, Clock::now()); }

void CrewDayEnd(Products& p, const platform::Context& ctx, Clock::time_point now) {
  std::vector<std::string> ids;
  try {
    ids = branches(p, ctx);
  } catch (const std::exception& e) {
    platform::logf("[СМЕНА] конец дня: {}", e.what());
    return;
  }
  const auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  auto marks = crewMarks();
  for (const auto& branch : ids) {
    try {
      TsConfig cfg = marks->config(p, ctx, branch);
      if (!cfg.valid) cfg = TsConfig{};
      auto day = readYMD(tsDayKey(t, cfg.dayStartHour));
      if (!day) continue;
      const auto start = localAt(day->year, day->month, day->day) + std::chrono::hours(cfg.dayStartHour);
      p.db().exec(ctx,
                  "UPDATE shift_crew SET left_at = ?, left_source = 'day_end' WHERE branch_id = ? AND left_at IS NULL "
                  "AND joined_at < ?",
                  t, branch, start);
    } catch (const std::exception& e) {
      platform::logf("[СМЕНА] {}: {}", branch, e.what());
    }
  }
}

// ---- identification at the till

CrewWho crewWho(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& body,
                const std::string& address) {
  CrewWho out;
  const json::Value* codeV = body.get("code");
  const std::string code = codeV && codeV->isString() ? jsTrim(codeV->asString()) : std::string();
  if (!code.empty()) {
    if ((out.wait = limited({addrKey(address)}))) return out;
    auto row = one(ctx, p.db(),
                   "SELECT id, name, role FROM users WHERE branch_id = ? AND qr_code IN (?, ?) AND is_active = 1 "
                   "ORDER BY id LIMIT 1",
                   branch, code, fixScanLayout(code));
    if (row) {
      out.row = std::move(row);
      out.text = "badge";
      return out;
    }
    failedTry({addrKey(address)}, "бейдж", address);
    out.text = "Бейдж не узнан — отсканируйте ещё раз или выберите имя и введите пароль";
    return out;
  }
  const json::Value* idV = body.get("userId");
  const json::Value* pwV = body.get("password");
  const std::string id = idV && idV->isString() ? idV->asString() : std::string();
  const std::string password = pwV && pwV->isString() ? pwV->asString() : std::string();
  if (id.empty() || password.empty()) {
    out.text = "Отсканируйте бейдж или выберите имя и введите пароль";
    return out;
  }
  const std::vector<std::string> keys{userKey(id), addrKey(address)};
  if ((out.wait = limited(keys))) return out;
  auto row = one(ctx, p.db(),
                 "SELECT id, name, role, password_hash FROM users WHERE branch_id = ? AND id = ? AND is_active = 1 "
                 "LIMIT 1",
                 branch, id);
  if (row && passwordMatches(password, row->get("passwordHash"))) {
    if (auto* m = row->ifMap()) m->erase("passwordHash");
    out.row = std::move(row);
    out.text = "password";
    return out;
  }
  if (!row) passwordMatches(password, nullptr);
  failedTry(keys, "пароль сотрудника " + id, address);
  out.text = "Неверный пароль";
  return out;
}

std::vector<std::string> crewNamesBetween(Products& p, const platform::Context& ctx, std::string_view branch,
                                          Clock::time_point from, Clock::time_point to) {
  auto rows = p.db().query(ctx,
                           "SELECT u.name, MIN(sc.joined_at) AS first_join FROM shift_crew sc "
                           "JOIN users u ON u.id = sc.user_id "
                           "WHERE sc.branch_id = ? AND sc.joined_at >= ? AND sc.joined_at <= ? "
                           "GROUP BY sc.user_id, u.name ORDER BY first_join, u.name",
                           branch, from, to);
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(shortName(r[0].isNull() ? json::Value() : json::Value(r[0].asText())));
  return out;
}

}  // namespace catalog
