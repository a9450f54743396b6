/*
 * Opens and closes the branch's shift. Opening checks that no shift is open, inserts the shift and
 * its float cash-book row in one transaction, then sets the timesheet mark, joins the crew and
 * calls the fiscal bridge. For providers other than webkassa it also records the operator's shift
 * number. Closing is serialised per shift by ShiftClosing. It checks the status and blocking
 * sales, counts system cash, asks for the Z report, and writes the close guarded by status =
 * 'open'. Then it ends the crew, clears the marks and drops the till sessions. Unreadable bodies
 * go to toLegacy, and OwnsShiftWrite names the requests these routes take.
 */
#include "catalog/shifts/shiftwrite.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/dayclose/shiftclear.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/sales/saleview.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/staff/stafftime.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

// Example: "abc" gives NaN from unary plus, which is not ok and not infinite, so it answers (0,
// ok). "1e400" overflows to infinity and answers (0, not ok), which shiftOpen sends to the legacy
// path.
JsNumOk jsNumOr0(const json::Value& v) {
  if (v.isArray() || v.isAnyObject()) return {0, true};
  JsNumOk n = jsPlus(v);
  if (n.ok) return n;
  if (std::isinf(n.value)) return {0, false};
  return {0, true};
}

namespace {

// One close of a shift at a time.
std::mutex closingMu;
// Woken on every release. closing holds the ids of shifts being closed right now.
std::condition_variable closingCv;
std::set<std::string> closing;

}  // namespace

// Blocks while another ShiftClosing holds the same id; different ids never wait on each other. The
// predicate is checked again after every wake.
ShiftClosing::ShiftClosing(std::string shift) : id(std::move(shift)) {
  std::unique_lock l(closingMu);
  closingCv.wait(l, [&] { return closing.count(id) == 0; });
  closing.insert(id);
}

// The id is erased under the lock and waiters are woken after it is released. notify_all is used
// because waiters for different ids share one condition variable.
ShiftClosing::~ShiftClosing() {
  {
    std::lock_guard l(closingMu);
    closing.erase(id);
  }
  closingCv.notify_all();
}

// A linear scan of a map or an object. tolower receives unsigned char values so bytes above 127 do
// not become negative arguments. "ShiftNumber" matches key "shiftNumber".
const json::Value* memberNoCase(const json::Value& obj, std::string_view key) {
  auto eq = [&](std::string_view k) {
    if (k.size() != key.size()) return false;
    for (size_t i = 0; i < k.size(); ++i)
      if (std::tolower((unsigned char)k[i]) != std::tolower((unsigned char)key[i])) return false;
    return true;
  };
  if (const auto* m = obj.ifMap()) {
    for (const auto& kv : *m)
      if (eq(kv.K)) return &kv.V;
  } else if (const auto* o = obj.ifObject()) {
    for (const auto& kv : *o)
      if (eq(kv.K)) return &kv.V;
  }
  return nullptr;
}

namespace {

// The shift row as answered: decimals as decimal texts.
json::Value shiftRow(Products& p, const platform::Context& ctx, const std::string& id) {
  // Null when no shift has that id.
  auto rows = decMaps(p.db().query(ctx, "SELECT * FROM shifts WHERE id = ? LIMIT 1", id), {});
  return rows.empty() ? json::Value() : std::move(rows.front());
}

// Sends the step name to the "ofd-shift" bridge and returns its reply text unparsed.
std::string ofdShiftCall(Products& p, const platform::Context& ctx, const char* step) {
  return p.lg().BridgePostLong(ctx, "ofd-shift", json::Map{{"step", step}});
}

void shiftOpen(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const JsNumOk cash = jsNumOr0(b.obj["cashStart"]), coins = jsNumOr0(b.obj["cashStartCoins"]);
  if (!cash.ok || !coins.ok) return toLegacy(p, w, r, b.raw);
  // The float is notes plus coins, e.g. 10000 + 350 gives one cash-book row of 10350.
  const double total = cash.value + coins.value;
  try {
    // The check, the shift and its float row commit together: two tills
    // cannot open two shifts, and no shift is left without its float.
    const std::string id = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> std::string {
      // An empty id tells the caller a shift is already open, and it answers 409.
      if (tx.queryRow(r.ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' LIMIT 1", u.BranchID))
        return "";
      std::string sid = mysqldb::NewID();
      tx.exec(r.ctx,
              "INSERT INTO shifts (id, branch_id, user_id, cash_start, cash_start_coins, status, opened_at) VALUES (?, "
              "?, ?, ?, ?, 'open', UTC_TIMESTAMP(3))",
              sid, u.BranchID, u.ID, cash.value, coins.value);
      // A zero float writes no cash-book row.
      if (total > 0)
        cashBook(p, r.ctx, dbtx(tx), u.BranchID, sid, total, u.ID, "shift_open", "in", "", "Остаток на начало смены");
      return sid;
    });
    if (id.empty()) return bad(w, 409, "Смена уже открыта");

    // Runs only after the commit. Failures from here on do not undo the opened shift.
    tsMark(p, r.ctx, u.BranchID, u.ID, "shift", true);
    // Owners and accountants are not added to the crew. A crew failure is only logged.
    if (u.Role != "owner" && u.Role != "accountant") {
      try {
        if (marksOn(p, r.ctx, u.BranchID))
          crewJoin(p, r.ctx, u.BranchID, u.ID, "shift_open",
                   std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
      } catch (const std::exception& e) {
        platform::logf("[СМЕНА] на смене при открытии: {}", e.what());
      }
    }
    try {
      ofdShiftCall(p, r.ctx, "open-shift");
    } catch (const std::exception& e) {
      platform::logf("[СМЕНА] открытие смены ОФД мостом: {}", e.what());
    }
    // The X report reply is searched for shiftNumber in any letter case, and the value is stored
    // truncated, e.g. 17.9 becomes 17. A failed call, an unparseable reply or a missing or
    // non-finite number leaves the column as it was.
    if (ofdProv(p, r.ctx) != "webkassa") {
      std::optional<json::Value> x;
      try {
        x = json::parse(ofdShiftCall(p, r.ctx, "x-report"));
      } catch (const std::exception& e) {
        platform::logf("[СМЕНА] номер смены ОФД мостом: {}", e.what());
      }
      if (x) {
        const json::Value* n = memberNoCase(*x, "shiftNumber");
        if (n && !n->isNull()) {
          auto num = jsNumber(*n);
          if (num && std::isfinite(*num))
            p.db().exec(r.ctx, "UPDATE shifts SET webkassa_shift_number = ? WHERE id = ?",
                        static_cast<int64_t>(std::trunc(*num)), id);
        }
      }
    }
    audit(p, r.ctx, "shift.open", "shift", id, u, json::Map{{"cash", total}});
    ok(w, 201, shiftRow(p, r.ctx, id), "Смена открыта");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// cashEndFact absent means the count equals the system cash, and "" means 0. Any other value must
// pass jsPlus, or the request goes to the legacy path.
void shiftClose(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value* fact = b.obj.get("cashEndFact");
  double counted = 0;
  if (fact) {
    if (fact->isString() && fact->asString().empty()) {
      counted = 0;
    } else {
      JsNumOk n = jsPlus(*fact);
      if (!n.ok) return toLegacy(p, w, r, b.raw);
      counted = n.value;
    }
  }
  const std::string id = r.pathValue("id");
  try {
    // Held until the handler returns, Z report included. A second close of the same shift waits
    // here and then finds the status closed.
    ShiftClosing lock(id);
    auto shift = p.db().queryRow(r.ctx, "SELECT status FROM shifts WHERE id = ? AND branch_id = ? LIMIT 1", id,
                                 u.BranchID);
    if (!shift) return bad(w, 404, "Смена не найдена");
    if ((*shift)[0].asText() == "closed") return bad(w, 400, "Смена уже закрыта");
    // The first call, with true, reports blocking sales. Any such sale stops the close with 409
    // and their receipt numbers.
    ShiftBusy busy = closeShiftSessions(p, r.ctx, id, true);
    if (busy.blocking > 0) return bad(w, 409, busySalesMessage(busy.blocking, busy.receipts));

    const double system = shiftCash(r.ctx, p.db(), id);
    // z stays {success:false} unless the bridge answers an object. A failed call adds the error
    // "Касса недоступна".
    json::Value z = json::Map{{"success", false}};
    try {
      json::Value got = json::parse(ofdShiftCall(p, r.ctx, "close-shift"));
      if (got.isAnyObject()) z = std::move(got);
    } catch (const std::exception& e) {
      platform::logf("[СМЕНА] Z-отчёт мостом: {}", e.what());
      z["error"] = "Касса недоступна";
    }
    const json::Value& zc = z;
    if (!fact) counted = system;
    // Example: system cash 50000 with no count gives diff 0; a count of 49500 gives diff -500.
    const double diff = counted - system;
    const json::Value zid = zc["zReportId"];
    // The status = 'open' guard keeps a shift closed by someone else since the first read from
    // being written again; no row changed answers 400. The Z report id is stored as text only when
    // truthy.
    auto res = p.db().exec(r.ctx,
                           "UPDATE shifts SET status = 'closed', closed_at = UTC_TIMESTAMP(3), cash_end_system = ?, "
                           "cash_end_fact = ?, cash_diff = ?, webkassa_z_report_id = ? WHERE id = ? AND status = 'open'",
                           system, counted, diff, truthy(zid) ? sqlitedb::Arg(jsAnyString(zid)) : sqlitedb::Arg(), id);
    if (res.rowsAffected == 0) return bad(w, 400, "Смена уже закрыта");

    crewCloseAll(p, r.ctx, u.BranchID);
    tsMark(p, r.ctx, u.BranchID, u.ID, "shift", false);
    try {
      // The second call runs after the close. Receipts still open are logged and their sessions
      // kept.
      ShiftBusy left = closeShiftSessions(p, r.ctx, id, false);
      if (left.blocking > 0) {
        std::string nums;
        for (const auto& n : left.receipts) nums += (nums.empty() ? "" : ", ") + n;
        platform::logf("[СМЕНА] при закрытии остались открытые чеки: {} — сессии не удалены", nums);
      }
    } catch (const std::exception& e) {
      platform::logf("[СМЕНА] кассы-сессии закрытой смены не убраны: {}", e.what());
    }
    json::Map details{{"cashDiff", diff}};
    // zOk and zError are audited unless the reply says the Z report is disabled.
    if (!truthy(zc["disabled"])) {
      const bool zOk = truthy(zc["success"]);
      details.set("zOk", zOk);
      if (!zOk) details.set("zError", truthy(zc["error"]) ? zc["error"] : json::Value());
    }
    audit(p, r.ctx, "shift.close", "shift", id, u, json::Value(std::move(details)));

    json::Value row = shiftRow(p, r.ctx, id);
    row["zReport"] = z;
    // Without cash.view_own_shift, the money fields are removed and the message leaves out the
    // difference.
    const bool money = u.Can({"cash.view_own_shift"});
    if (!money)
      if (auto* m = row.ifMap())
        for (const char* k : {"cashEndSystem", "cashDiff", "cashStart", "cashStartCoins"}) m->erase(k);
    std::string message = "Смена закрыта";
    if (diff != 0 && money) message = "Смена закрыта с расхождением " + json::jsNumberToString(diff) + " ₸";
    ok(w, 200, std::move(row), message);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

// Takes POST open with or without a trailing slash, and PUT /api/shifts/{id}/close when id passes
// recordID. Extra segments after close do not match, since the rest must equal "close".
bool OwnsShiftWrite(const net::Request& r) {
  if (r.method == "POST") return r.path == "/api/shifts/open" || r.path == "/api/shifts/open/";
  if (r.method != "PUT") return false;
  constexpr std::string_view head = "/api/shifts/";
  if (!startsWith(r.path, head)) return false;
  std::string_view rest = std::string_view(r.path).substr(head.size());
  size_t cut = rest.find('/');
  return cut != std::string_view::npos && recordID(rest.substr(0, cut)) && rest.substr(cut + 1) == "close";
}

void routeShiftWrite(Products& p) {
  p.mux->handle("POST /api/shifts/open", auth(p, "pos.open_shift", shiftOpen));
  p.mux->handle("POST /api/shifts/open/{$}", auth(p, "pos.open_shift", shiftOpen));
  p.mux->handle("PUT /api/shifts/{id}/close", auth(p, "pos.close_shift", shiftClose));
}

}  // namespace catalog
