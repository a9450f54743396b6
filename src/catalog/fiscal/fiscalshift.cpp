/*
 * Runs the operator's shift steps on demand and the daily automatic Z report, which also closes
 * the store's own shift. webkassaAutoClose builds the local "HH:MM" and "YYYY-MM-DD" and calls
 * autoCloseBranch for each branch, with only one pass running at a time. autoCloseBranch checks
 * whether auto close is enabled, whether it is due and whether it already ran today, then closes
 * the operator shift and then the qualifying store shift. It records the day on success; on
 * failure it reports once per branch and day. The warned map, guarded by warnedMu, holds what has
 * been reported.
 */
#include "catalog/fiscal/fiscalshift.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/settings.h"
#include "catalog/dayclose/shiftclear.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/staff/stafftime.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/ofd/ofdstate.h"
#include "legacy/legacy.h"
#include "platform/log.h"
#include "platform/worker.h"

namespace catalog {

namespace {

std::mutex warnedMu;
std::map<std::string, bool> warned;
std::atomic<bool> autoCloseRunning{false};

// Pads to two digits: 7 gives "07" and 12 gives "12".
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

// Clears only the failures already reported; the running flag is not touched.
void resetAutoCloseState() {
  std::lock_guard l(warnedMu);
  warned.clear();
}

json::Value ofdShiftStep(Products& p, const platform::Context& ctx, const json::Value& args) {
  const json::Value step = args["step"];
  const std::string s = step.isString() ? step.asString() : std::string();
  // An unknown step is refused before the operator is contacted.
  if (s != "open-shift" && s != "close-shift" && s != "x-report") throw legacy::BridgeError(400, "Нет шага");
  const bool none = ofdProv(p, ctx) == "none";
  if (s == "open-shift") {
    if (none) return json::Map{{"disabled", true}};
    ofdActive(p, ctx)->openShift(ctx);
    return json::Map{{"opened", true}};
  }
  if (s == "close-shift") {
    if (none) return json::Map{{"success", false}, {"disabled", true}};
    return ofdActive(p, ctx)->closeShift(ctx);
  }
  // The x-report step gives a null shift number when the provider is "none".
  if (none) return json::Map{{"shiftNumber", nullptr}};
  const json::Value x(ofdActive(p, ctx)->getXReport(ctx));
  const json::Value* d = x.get("data");
  // The shift number is data.ShiftNumber of the X report, or null when data or that member is
  // missing.
  const json::Value* n = d && d->isAnyObject() ? d->get("ShiftNumber") : nullptr;
  return json::Map{{"shiftNumber", n ? *n : json::Value()}};
}

void autoCloseBranch(Products& p, const platform::Context& ctx, OfdAdapter& client, const std::string& branch,
                     const std::string& tod, const std::string& day) {
  if (!truthy(ofdSettingOr(p, ctx, branch, "webkassa.auto_close_enabled", json::Value(false), true))) return;
  const std::string at = jsAnyString(ofdSettingOr(p, ctx, branch, "webkassa.auto_close_time", "23:55", true));
  // Times are compared as "HH:MM" texts: with "23:55" due, "23:56" runs and "23:54" waits.
  if (tod < at) return;
  const json::Value last = ofdSettingOr(p, ctx, branch, "webkassa.last_auto_close", json::Value(), true);
  // The day of the last successful close is stored, so a branch closes at most once a day.
  if (last.isString() && last.asString() == day) return;

  // The store shift below is closed whatever this Z report answered.
  const json::Value z(client.closeShift(ctx));

  // Only a store shift opened before today's due time closes with it: one
  // opened after a failed Z report belongs to the next day.
  sqlitedb::Args args{branch};
  std::string sql = "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open'";
  // The opened-before-due filter is added only for a well-formed "HH:MM" time; otherwise any open
  // shift qualifies.
  if (at.size() == 5 && at[2] == ':' && isdigit((unsigned char)at[0]) && isdigit((unsigned char)at[1]) &&
      isdigit((unsigned char)at[3]) && isdigit((unsigned char)at[4])) {
    if (auto due = localDay(day, std::stoi(at.substr(0, 2)), std::stoi(at.substr(3, 2)), 0, 0)) {
      sql += " AND opened_at < ?";
      args.push_back(std::chrono::system_clock::time_point(*due));
    }
  }
  sql += " ORDER BY id LIMIT 1";
  bool closedLocal = false;
  if (auto shift = p.db().queryRowv(ctx, sql, args)) {
    const std::string id = (*shift)[0].asText();
    ShiftBusy busy = closeShiftSessions(p, ctx, id, true);
    // Sessions that still block keep the shift open; this is only logged.
    if (busy.blocking > 0) {
      platform::logf("[WEBKASSA autoclose] смена {} не закрыта: {}", id, busySalesMessage(busy.blocking, busy.receipts));
    } else {
      const double cash = shiftCash(ctx, p.db(), id);
      const json::Value zid = z["zReportId"];
      // The expected cash is written as both the system and the counted amount, with a difference
      // of 0. The status = 'open' guard leaves a shift closed meanwhile alone, and then crew and
      // sessions are not touched either.
      auto res = p.db().exec(ctx,
                             "UPDATE shifts SET status = 'closed', closed_at = UTC_TIMESTAMP(3), cash_end_system = ?, "
                             "cash_end_fact = ?, cash_diff = 0, webkassa_z_report_id = ? WHERE id = ? AND status = "
                             "'open'",
                             cash, cash, truthy(zid) ? sqlitedb::Arg(jsAnyString(zid)) : sqlitedb::Arg(), id);
      if (res.rowsAffected > 0) {
        crewCloseAll(p, ctx, branch);
        p.db().exec(ctx, "DELETE FROM pos_sessions WHERE shift_id = ?", id);
        closedLocal = true;
      }
    }
  }

  const bool ok = z["success"].isBool() && z["success"].asBool();
  // A skipped or disabled answer counts as done, so the day is recorded for it.
  if (!ok && !truthy(z["skipped"]) && !truthy(z["disabled"])) {
    bool first;
    {
      std::lock_guard l(warnedMu);
      const std::string k = branch + day;
      first = warned.find(k) == warned.end();
      // The map is emptied past 1000 entries to keep it bounded; after that a branch and day may
      // be reported again.
      if (warned.size() > 1000) warned.clear();
      warned[k] = true;
    }
    const json::Value* err = z.get("error");
    const std::string errText = err && !err->isNull() ? jsAnyString(*err) : "null";
    if (first)
      errorReport(p, ctx,
                  json::Map{{"message", "Авто-закрытие смены в ОФД не прошло: " + errText +
                                            ". Сдайте день вручную (Z-отчёт), иначе через 24 часа ОФД перестанет "
                                            "принимать чеки."},
                            {"route", "/ofd/auto-close"},
                            {"code", "ofd_auto_close_failed"}});
    platform::logf("[WEBKASSA] авто-закрытие смены {}: ОФД отказал — {} (повтор через минуту)", tod, errText);
    // Returning without recording the day means the next pass tries again.
    return;
  }
  upsertSettingJSON(p, ctx, branch, "webkassa.last_auto_close", json::marshal(json::Value(day)));
  const json::Value zid = z["zReportId"];
  const std::string result = ok ? "OK (Z №" + (truthy(zid) ? jsAnyString(zid) : std::string("null")) + ")"
                                : jsTemplate(z, "error");
  platform::logf("[WEBKASSA] авто-закрытие смены {}: {}{}", tod, result, closedLocal ? " + локальная смена закрыта" : "");
}

void webkassaAutoClose(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now) {
  bool expected = false;
  if (!autoCloseRunning.compare_exchange_strong(expected, true)) return;
  struct Clear {
    ~Clear() { autoCloseRunning.store(false); }
  } clear;
  ofdEnsure(p, ctx);
  if (ofdProv(p, ctx) == "none") return;
  std::shared_ptr<OfdAdapter> client = ofdActive(p, ctx);
  // A mock client never closes shifts automatically.
  if (client->isMock()) return;
  const platform::LocalTime lt = platform::localTime(now);
  const std::string tod = two(lt.hour) + ":" + two(lt.minute);
  const std::string day = std::to_string(lt.year) + "-" + two(lt.month) + "-" + two(lt.day);
  json::Array branches;
  try {
    // If the branches cannot be read the pass stops; a failure in one branch is logged and the
    // other branches still run.
    branches = rowsAsMaps(ctx, p.db(), "SELECT id FROM branches");
  } catch (const std::exception& e) {
    platform::logf("[WEBKASSA autoclose] {}", e.what());
    return;
  }
  for (const auto& b : branches) {
    try {
      autoCloseBranch(p, ctx, *client, textOf(b, "id"), tod, day);
    } catch (const std::exception& e) {
      platform::logf("[WEBKASSA autoclose] {}", e.what());
    }
  }
}

}  // namespace catalog
