/*
 * Serves the GET reads for money: cash-book entries and balance, shifts, encashments, and the
 * sale, layaway and debt lists. It also holds helpers shared with the other reads, such as batched
 * counts and the array-index test. OwnsMoneyRead claims the same paths routeMoneyRead registers,
 * so the two lists must change together. routeMoneyRead also fills the offline feed's debt-list
 * slot when it is empty.
 */
#include "catalog/shifts/moneyread.h"

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/product/productlist.h"
#include "catalog/sales/saleview.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/shifts/debtreads.h"
#include "catalog/shifts/salereads.h"
#include "catalog/refdata/offlinecatalog.h"
#include "net/router.h"

namespace catalog {

// Counts child rows per foreign key in batches of 1000 ids; 2500 ids run three queries of 1000,
// 1000 and 500. Ids with no rows are absent from the result, and no ids means no query.
std::map<std::string, int64_t> countBy(const platform::Context& ctx, const sqlitedb::DB& db, std::string_view table,
                                       std::string_view fk, const std::vector<std::string>& ids) {
  std::map<std::string, int64_t> out;
  constexpr size_t kChunk = 1000;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - at);
    std::string sql = "SELECT ";
    sql.append(fk).append(", COUNT(*) FROM ").append(table).append(" WHERE ").append(fk).append(" IN (");
    sql.append(marks(n)).append(") GROUP BY ").append(fk);
    sqlitedb::Args args(ids.begin() + at, ids.begin() + at + n);
    // The key is the foreign key read back as text, so it matches the string ids that were passed
    // in.
    for (const auto& row : db.queryv(ctx, sql, args)) out[row[0].asText()] = row[1].asInt();
  }
  return out;
}

// Parses the text the way JavaScript's Number() does, and turns NaN and infinities into nullopt.
std::optional<double> jsNumQuery(std::string_view text) {
  const double d = jsNumberString(text);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// True only for a canonical decimal array index in the ECMAScript sense. "0" and "42" pass. "007",
// "" and "4294967295" (above 2^32−2) fail. The 10-digit cap keeps v from overflowing.
bool isArrayIndex(std::string_view key) {
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  return v <= 4294967294ull;
}

namespace {

// A joined user becomes {name[, id]} when its id column is present and non-null, otherwise null.
json::Value userOf(const json::Value& row, const char* id, const char* name, bool withId) {
  const json::Value* uid = row.get(id);
  if (!uid || uid->isNull()) return json::Value();
  json::Map u{{"name", row[name]}};
  if (withId) u.set("id", *uid);
  return u;
}

void cashBookList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  auto param = [&](const char* k) {
    auto it = q->find(k);
    return it == q->end() ? std::string() : it->second;
  };
  try {
    std::string where = "cb.branch_id = ?";
    sqlitedb::Args args{u.BranchID};
    if (auto s = param("shiftId"); !s.empty()) where += " AND cb.shift_id = ?", args.push_back(s);
    if (auto t = param("type"); !t.empty()) {
      // An unknown type goes to fallback instead of returning an empty list.
      if (!cashBookTypes().count(t)) return p.fallback(w, r);
      where += " AND cb.type = ?", args.push_back(t);
    }
    if (auto f = param("from"); !f.empty()) {
      // from starts at the start of its local day and to ends at 23:59:59.999. A date localDay
      // rejects goes to fallback.
      auto at = localDay(f, 0, 0, 0, 0);
      if (!at) return p.fallback(w, r);
      where += " AND cb.created_at >= ?", args.push_back(std::chrono::system_clock::time_point(*at));
    }
    if (auto t = param("to"); !t.empty()) {
      auto at = localDay(t, 23, 59, 59, 999);
      if (!at) return p.fallback(w, r);
      where += " AND cb.created_at <= ?", args.push_back(std::chrono::system_clock::time_point(*at));
    }
    // Users without cash.view_all, and any user who asks with onlyMine=true, see only the open
    // shift's entries plus unassigned entries made since it opened. With no open shift, the filter
    // matches shift id '__none__'.
    if (!u.Can({"cash.view_all"}) || param("onlyMine") == "true") {
      auto shift = openShiftAt(p, r.ctx, u.BranchID);
      if (shift) {
        if (shift->openedAt.empty()) return p.fallback(w, r);
        where += " AND (cb.shift_id = ? OR (cb.shift_id IS NULL AND cb.created_at >= ?))";
        args.push_back(shift->id);
        args.push_back(shift->openedAt);
      } else {
        where += " AND cb.shift_id = '__none__'";
      }
    }
    json::Array rows = rowsAsMapsv(r.ctx, p.db(),
                                   "SELECT cb.*, u.id AS uid, u.name AS uname FROM cash_book cb LEFT JOIN users u ON "
                                   "u.id = cb.user_id WHERE " +
                                       where + " ORDER BY cb.created_at DESC, cb.id DESC LIMIT 300",
                                   args);
    // Totals cover only the up to 300 rows returned. Any direction other than "in" counts as out.
    double in = 0, out = 0;
    for (auto& row : rows) {
      row["user"] = userOf(row, "uid", "uname", true);
      row.ifMap()->erase("uid");
      row.ifMap()->erase("uname");
      const double a = num(row["amount"]);
      (textOf(row, "direction") == "in" ? in : out) += a;
    }
    ok(w, 200, json::Map{{"entries", std::move(rows)}, {"totalIn", in}, {"totalOut", out}, {"balance", in - out}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void cashBalance(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto shift = openShiftAt(p, r.ctx, u.BranchID);
    // With no open shift the answer is a null shift and a zero balance. A shift with an empty
    // opening time goes to fallback.
    if (!shift) return ok(w, 200, json::Map{{"shift", nullptr}, {"balance", 0}});
    if (shift->openedAt.empty()) return p.fallback(w, r);
    ok(w, 200, json::Map{{"balance", openShiftCash(r.ctx, p.db(), u.BranchID, shift->id, shift->openedAt)},
                         {"shiftId", shift->id}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void shiftCurrent(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // When several shifts are open, the one with the lowest id is used.
    auto shifts = decMaps(
        p.db().query(r.ctx, "SELECT * FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                     u.BranchID),
        {});
    if (shifts.empty())
      return writeJSON(w, 200, json::Map{{"success", true}, {"message", "Нет открытой смены"}, {"data", nullptr}});
    json::Value shift = std::move(shifts.front());
    const std::string id = textOf(shift, "id");
    json::Array sessions = decMaps(p.db().query(r.ctx, "SELECT * FROM pos_sessions WHERE shift_id = ? ORDER BY id", id), {});
    std::vector<std::string> ids{textOf(shift, "userId")};
    for (const auto& s : sessions) ids.push_back(textOf(s, "userId"));
    auto users = byID(r.ctx, p.db(), "users", "id, name", ids);
    // A missing or unknown user id gives null, not an empty object.
    auto userFor = [&](const json::Value& row) -> json::Value {
      auto it = users.find(textOf(row, "userId"));
      if (it == users.end() || textOf(row, "userId").empty()) return json::Value();
      return json::Map{{"id", it->second["id"]}, {"name", it->second["name"]}};
    };
    shift["user"] = userFor(shift);
    for (auto& s : sessions) s["user"] = userFor(s);
    shift["posSessions"] = std::move(sessions);
    ok(w, 200, std::move(shift));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void shiftList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    json::Array rows = decMaps(p.db().query(r.ctx,
                                            "SELECT s.*, u.name AS uname, u.id AS uid FROM shifts s LEFT JOIN users u "
                                            "ON u.id = s.user_id WHERE s.branch_id = ? ORDER BY s.opened_at DESC, s.id "
                                            "DESC LIMIT 100",
                                            u.BranchID),
                               {});
    for (auto& row : rows) {
      row["user"] = userOf(row, "uid", "uname", false);
      row.ifMap()->erase("uid");
      row.ifMap()->erase("uname");
    }
    ok(w, 200, std::move(rows));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void encashmentList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    json::Array rows = rowsAsMaps(r.ctx, p.db(),
                                  "SELECT e.*, c.id AS cid, c.name AS cname, rc.id AS rid, rc.name AS rname FROM "
                                  "encashments e\n LEFT JOIN users c ON c.id = e.cashier_id LEFT JOIN users rc ON rc.id "
                                  "= e.receiver_id WHERE e.branch_id = ? ORDER BY e.created_at DESC, e.id DESC LIMIT 100",
                                  u.BranchID);
    for (auto& row : rows) {
      row["cashier"] = userOf(row, "cid", "cname", false);
      row["receiver"] = userOf(row, "rid", "rname", false);
      for (const char* k : {"cid", "cname", "rid", "rname"}) row.ifMap()->erase(k);
    }
    ok(w, 200, std::move(rows));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

bool OwnsMoneyRead(const net::Request& r) {
  // Only GET requests count. The list must match the routes in routeMoneyRead, plus
  // /api/sales/<id> for any tail that recordID accepts.
  if (r.method != "GET") return false;
  if (oneOf(r.path, {"/api/sales", "/api/sales/", "/api/shifts", "/api/shifts/", "/api/shifts/current",
                     "/api/cash-book", "/api/cash-book/", "/api/cash-book/balance", "/api/encashments",
                     "/api/encashments/", "/api/sales/layaway/list", "/api/sales/layaway/history",
                     "/api/sales/debt/list", "/api/sales/debt/history", "/api/sales/debt/by-client"}))
    return true;
  constexpr std::string_view head = "/api/sales/";
  return startsWith(r.path, head) && recordID(std::string_view(r.path).substr(head.size()));
}

void routeMoneyRead(Products& p) {
  // The list paths are registered with and without the trailing slash; {$} matches only the slash
  // form.
  p.mux->handle("GET /api/cash-book", auth(p, "cash.view_own_shift", cashBookList));
  p.mux->handle("GET /api/cash-book/{$}", auth(p, "cash.view_own_shift", cashBookList));
  p.mux->handle("GET /api/cash-book/balance", auth(p, "cash.view_own_shift", cashBalance));
  p.mux->handle("GET /api/shifts", auth(p, "cash.view_all", shiftList));
  p.mux->handle("GET /api/shifts/{$}", auth(p, "cash.view_all", shiftList));
  p.mux->handle("GET /api/shifts/current", signedIn(p, shiftCurrent));
  p.mux->handle("GET /api/encashments", auth(p, "cash.view_all", encashmentList));
  p.mux->handle("GET /api/encashments/{$}", auth(p, "cash.view_all", encashmentList));
  p.mux->handle("GET /api/sales", auth(p, "reports.own_sales", saleList, {"returns.create"}));
  p.mux->handle("GET /api/sales/{$}", auth(p, "reports.own_sales", saleList, {"returns.create"}));
  p.mux->handle("GET /api/sales/{id}", auth(p, "reports.own_sales", saleGet, {"pos.sell"}));
  p.mux->handle("GET /api/sales/layaway/list", auth(p, "pos.sell", layawayList));
  p.mux->handle("GET /api/sales/layaway/history", auth(p, "pos.sell", layawayHistory));
  p.mux->handle("GET /api/sales/debt/list", auth(p, "pos.sell", debtList));
  p.mux->handle("GET /api/sales/debt/by-client", auth(p, "pos.sell", debtByClient));
  p.mux->handle("GET /api/sales/debt/history", auth(p, "pos.sell", debtHistory));
  // The offline till feed hands the open debts to a device (a slot already
  // filled is kept).
  OfflineParts parts = offlineParts();
  // The early return is safe only because the offline slot is the last step of route setup.
  if (parts.debtListRows) return;
  // The lambda captures the database handle by value, so the feed does not hold a reference to p.
  parts.debtListRows = [db = p.db()](const platform::Context& ctx, const std::string& branch,
                                     const std::string& search, const std::string& type) {
    return debtListRows(ctx, db, branch, search, type);
  };
  setOfflineParts(std::move(parts));
}

}  // namespace catalog
