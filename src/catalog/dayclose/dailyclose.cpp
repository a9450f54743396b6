/*
 * Handles the daily close of a branch, the readers its body shares with the edit of a stored
 * close, and the routes of the close, edit and delete. jsNum0 and ofdBlock turn body members into
 * numbers and the fiscal block, reconcileCash weighs the drawer against a day summary, and
 * closeFigures and closeNumbers shape those results into the report document and the row's money
 * columns. dailyClose first validates the body, then claims the branch in a process-wide set. It
 * closes the open shift through the fiscal bridge, then recomputes the summary and inserts the
 * report. routeDailyClose registers the three handlers behind their permissions.
 */
#include "catalog/dayclose/dailyclose.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "catalog/dayclose/closedoc.h"
#include "catalog/dayclose/daysummary.h"
#include "catalog/dayclose/sellerpay.h"
#include "catalog/dayclose/shiftclear.h"
#include "catalog/debts/debtlayaway.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/reports/reportrange.h"
#include "catalog/shifts/shiftwrite.h"
#include "catalog/staff/stafftime.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

// ---------------------------------------------------------------- readers

Num0 jsNum0(const json::Value& v) {
  auto n = jsNumber(v);  // null 0, booleans, numbers, texts; lists, objects and row values not
  if (!n) return {0, false};
  // NaN, for example from a text that is not a number, counts as a usable 0. An infinite result,
  // such as from a huge exponent, is refused.
  if (std::isnan(*n)) return {0, true};
  if (std::isinf(*n)) return {0, false};
  return {*n, true};
}

OfdBlock ofdBlock(const json::Value& v) {
  // A falsy value gives a null block that is still usable. A truthy non-object gives the all-zero
  // block with sent false.
  if (!truthy(v)) return {json::Value(), true};
  json::Map out{{"fiscalCash", 0.0}, {"fiscalNonCash", 0.0}, {"sumInCashbox", 0.0}, {"takeOut", 0.0}, {"sent", false}};
  if (!v.isAnyObject()) return {std::move(out), true};
  for (const char* k : {"fiscalCash", "fiscalNonCash", "sumInCashbox", "takeOut"}) {
    Num0 n = jsNum0(v[k]);
    // One unusable figure refuses the whole block rather than zeroing just that figure.
    if (!n.ok) return {json::Value(), false};
    out.set(k, n.value);
  }
  out.set("sent", truthy(v["sent"]));
  return {std::move(out), true};
}

namespace {

// The transfers of a body: perevody, or summary.perevody in its place.
Num0 transfersOf(const json::Value& body) {
  // A perevody member that is absent or null falls back to summary.perevody only when summary is
  // an object. Otherwise an absent member reads as null, which counts as 0.
  const json::Value* t = body.get("perevody");
  if ((!t || t->isNull()) && body["summary"].isAnyObject()) return jsNum0(body["summary"]["perevody"]);
  return jsNum0(t ? *t : json::Value());
}

}  // namespace

CashReconciled reconcileCash(const json::Value& body, const json::Value& s, double cashCounted, double coinsCounted,
                             double incassation) {
  // The floats and transfers are rounded to cents before use. The counted drawer and the
  // encashment go in as given, and only the sums are rounded.
  const Num0 ob = jsNum0(body["openingBalance"]), oc = jsNum0(body["openingCoins"]), tr = transfersOf(body);
  if (!ob.ok || !oc.ok || !tr.ok) return {};
  const double obr = round2(ob.value), ocr = round2(oc.value), trr = round2(tr.value);
  CashReconciled out;
  out.ok = true;
  // Example: floats 5000 and 200, cash sales 10000 less 500 refunds, layaway cash 1000, no debt
  // cash and 300 income give expected 16000. Encashment 8000, supplier cash 2000, expense 100,
  // drawer 5500 plus 300 coins and no transfers give actual 15900, so the difference is −100.
  out.expected = round2(obr + ocr + (num(s["cashSales"]) - num(s["cashRefunds"])) + num(s["layaway"]["cash"]) +
                        num(s["debtRepaid"]["cash"]) + num(s["cashOps"]["income"]));
  out.actual = round2(incassation + num(s["supplierPaid"]["total"]) + num(s["cashOps"]["expense"]) + cashCounted +
                      coinsCounted + trr);
  // A negative difference is a shortfall against expected; a positive one is a surplus.
  out.difference = round2(out.actual - out.expected);
  out.transfers = trr;
  return out;
}

void upsertSetting(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key,
                   double value) {
  saveSettingValue(p, ctx, branch, key, json::Value(value));
}

// ---------------------------------------------------------------- the document

json::Map closeFigures(const json::Value& s, const CashReconciled& rec, const json::Value& body) {
  // Falsy summary parts become an empty object or list, so each member keeps its shape in the
  // document.
  auto truthyOr = [](const json::Value& v, json::Value dflt) { return truthy(v) ? v : dflt; };
  // methods is taken from the body's result only when result is an object; anything else gives an
  // empty list.
  const json::Value& result = body["result"];
  return json::Map{
      {"nonCashRefunds", num(s["nonCashRefunds"])},
      {"perevody", rec.transfers},
      {"prihod", rec.expected},
      {"supplierPaid", num(s["supplierPaid"]["total"])},
      {"supplierBySupplier", truthyOr(s["supplierPaid"]["bySupplier"], json::Map{})},
      {"layawayReceived", num(s["layaway"]["total"])},
      {"layawayCash", num(s["layaway"]["cash"])},
      {"debtRepaid", num(s["debtRepaid"]["total"])},
      {"debtCash", num(s["debtRepaid"]["cash"])},
      {"cashOpsExpense", num(s["cashOps"]["expense"])},
      {"cashOpsIncome", num(s["cashOps"]["income"])},
      {"cashOpsItems", truthyOr(s["cashOps"]["items"], json::Array{})},
      {"byMethod", truthyOr(s["byMethod"], json::Map{})},
      {"byTerminal", truthyOr(s["byTerminal"], json::Array{})},
      {"terminalActual", truthyOr(body["terminalActual"], json::Map{})},
      {"methods", result.isAnyObject() ? truthyOr(result["methods"], json::Array{}) : json::Value(json::Array{})},
  };
}

CloseNumbers closeNumbers(const CloseInput& in, const json::Value& s, const CashReconciled& rec) {
  CloseNumbers n;
  n.openingBalance = round2(in.openingBalance);
  n.openingCoins = round2(in.openingCoins);
  n.incassation = round2(in.incassation);
  n.cashCounted = round2(in.cashCounted);
  n.coinsCounted = round2(in.coinsCounted);
  n.cashSales = round2(num(s["cashSales"]));
  n.cashRefunds = round2(num(s["cashRefunds"]));
  n.totalSales = round2(num(s["totalSales"]));
  n.nonCashSales = round2(num(s["nonCashSales"]));
  n.expected = rec.expected;
  n.actual = rec.actual;
  n.diff = rec.difference;
  // The row's next opening is the rounded, clamped note count from readCloseInput, not a
  // reconciled figure.
  n.nextOpening = in.notes;
  return n;
}

bool readCloseInput(const json::Value& body, CloseInput& in) {
  const Num0 cc = jsNum0(body["cashCounted"]), co = jsNum0(body["coinsCounted"]), inc = jsNum0(body["incassation"]);
  if (!cc.ok || !co.ok || !inc.ok) return false;
  in.cashCounted = cc.value;
  in.coinsCounted = co.value;
  in.incassation = inc.value;
  // The next float is the counted notes rounded to cents, with a negative count clamped to 0 (−50
  // gives 0). Coins are rounded but not clamped.
  in.notes = round2(std::max(0.0, cc.value));
  in.coins = round2(co.value);
  return true;
}

// Fills only the opening floats and leaves the members set by readCloseInput untouched.
bool readCloseFloats(const json::Value& body, CloseInput& in) {
  const Num0 ob = jsNum0(body["openingBalance"]), oc = jsNum0(body["openingCoins"]);
  if (!ob.ok || !oc.ok) return false;
  in.openingBalance = ob.value;
  in.openingCoins = oc.value;
  return true;
}

bool transfersUsable(const json::Value& body) { return transfersOf(body).ok; }

// ---------------------------------------------------------------- the close

namespace {

bool textIs(const json::Value& v, std::string_view s) { return v.isString() && v.asString() == s; }

// One daily close of a branch at a time in the process: a second close sent
// while the first runs is refused, so one day gets one Z report and one
// report.
std::mutex closingMu;
// Branch ids whose close is running, guarded by closingMu.
std::set<std::string> closingBranches;

// A scoped claim on a branch in closingBranches. held tells whether this instance inserted the id,
// and only a holder erases it on destruction, so a refused second close never frees the running
// close's claim.
struct BranchClosing {
  std::string branch;
  bool held = false;
  explicit BranchClosing(std::string b) : branch(std::move(b)) {
    std::lock_guard l(closingMu);
    held = closingBranches.insert(branch).second;
  }
  ~BranchClosing() {
    if (!held) return;
    std::lock_guard l(closingMu);
    closingBranches.erase(branch);
  }
};

// A base-10 integer text (optional sign, digits) above 0.
std::optional<int64_t> positiveInt(const std::string& s) {
  // An optional leading sign is skipped, and more than 18 digits is refused, which keeps
  // std::stoll within 64 bits. A '-' sign or a zero value gives nullopt; '+42' gives 42.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  const int64_t n = std::stoll(s.substr(i)) * (s[0] == '-' ? -1 : 1);
  return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
}

// Sums one direction of a shift's cash-book entries, leaving out owner_cash entries. No rows, or a
// null sum, give 0.
double cashSum(Products& p, const platform::Context& ctx, const std::string& shift, const char* direction) {
  auto row = p.db().queryRow(ctx,
                             "SELECT COALESCE(SUM(amount), 0) FROM cash_book WHERE shift_id = ? AND type <> "
                             "'owner_cash' AND direction = ?",
                             shift, direction);
  return row && !(*row)[0].isNull() ? (*row)[0].asDouble() : 0;
}

json::Value zArg(const json::Value& zid) {
  // A null Z id stays null. A text is kept as it is, and any other value takes its ECMAScript
  // string form for the shift row.
  return zid.isNull() ? json::Value() : json::Value(zid.isString() ? zid.asString() : jsAnyString(zid));
}

}  // namespace

// Every check before the try hands the raw body to the legacy handler and writes nothing. Once the
// branch is claimed, settings, the fiscal shift and the shift row may change, so later failures
// are answered directly or through fail instead of being handed over.
void dailyClose(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  auto handOver = [&] { toLegacy(p, w, r, b.raw); };

  // Reading and checking: nothing is written before the shift is found.
  const bool cabinet = textIs(body["source"], "cabinet");
  CloseInput in;
  if (!readCloseInput(body, in)) return handOver();
  std::string date = localYMD(std::chrono::system_clock::now());
  if (truthy(body["date"])) {
    if (!body["date"].isString()) return handOver();
    date = body["date"].asString();
  }
  if (!localDay(date, 0, 0, 0, 0)) return handOver();
  std::string requested;
  // A text shiftId names the shift to close, and any other truthy value is refused. A falsy one
  // means the branch's first open shift is taken.
  if (const json::Value& sid = body["shiftId"]; sid.isString()) {
    requested = sid.asString();
  } else if (truthy(sid)) {
    return handOver();
  }
  const BodyText note = bodyText(body["note"], std::size_t{1} << 30);
  if (!note.ok) return handOver();
  const OfdBlock ofd = ofdBlock(body["ofd"]);
  if (!ofd.ok) return handOver();
  json::Value shiftNumber;
  if (const json::Value* sn = body.get("shiftNumber"); sn && !sn->isNull()) {
    const Num0 n = jsNum0(*sn);
    // jsNum0 turns a non-numeric text into a usable 0, so a text that reads as NaN is refused
    // explicitly here.
    if (!n.ok || (sn->isString() && std::isnan(jsNumberString(sn->asString())))) return handOver();
    shiftNumber = n.value;
  }
  json::Value userName;
  if (cabinet) {
    const json::Value& by = body["acceptedByName"];
    // A cabinet close is credited to acceptedByName, or to the default owner label when that is
    // falsy, limited to 120. A store close uses the signed-in user's name, or null when it has
    // none.
    const BodyText t = bodyText(truthy(by) ? by : json::Value("Владелец (кабинет)"), 120);
    if (!t.ok) return handOver();
    userName = t.text;
  } else if (!u.Name.empty()) {
    userName = u.Name;
  }
  // A transfers figure the reconciliation cannot use is refused here, before
  // the Z report and the shift close.
  if (!transfersUsable(body)) return handOver();

  try {
    {
      // This summary is computed and dropped only to refuse the close, before any claim or write,
      // when the day cannot be summarized.
      DaySummary first = computeDaySummary(p, r.ctx, u.BranchID, date);
      if (!first.ok) return handOver();
    }
    if (!readCloseFloats(body, in)) return handOver();

    // The claim lasts until the handler returns, covering the report insert too. A concurrent
    // close of the same branch in this process answers 409.
    BranchClosing branchLock(u.BranchID);
    if (!branchLock.held) return bad(w, 409, "Закрытие дня уже идёт — дождитесь его окончания");

    // The shift to close.
    std::string sid;
    {
      // Without a requested id, the lowest-id open shift of the branch is taken. No match leaves
      // sid empty, and the close then records a report without closing any shift.
      auto row = requested.empty()
                     ? p.db().queryRow(r.ctx,
                                       "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                                       u.BranchID)
                     : p.db().queryRow(r.ctx,
                                       "SELECT id FROM shifts WHERE id = ? AND branch_id = ? AND status = 'open' LIMIT 1",
                                       requested, u.BranchID);
      if (row) sid = (*row)[0].asText();
    }
    std::optional<ShiftClosing> shiftLock;
    if (!sid.empty()) {
      // The shift claim is taken before the status is read again, so a shift closed between the
      // lookup and the claim is treated as no shift.
      shiftLock.emplace(sid);
      // A shift close that ran meanwhile has closed it.
      if (!p.db().queryRow(r.ctx, "SELECT 1 FROM shifts WHERE id = ? AND status = 'open'", sid)) sid.clear();
    }
    if (!sid.empty()) {
      // Open register sessions are closed first. When that reports blocking sales, the close stops
      // with 409 before any write.
      ShiftBusy busy = closeShiftSessions(p, r.ctx, sid, true);
      if (busy.blocking > 0) return bad(w, 409, busySalesMessage(busy.blocking, busy.receipts));
    }

    // The next opening float is saved before the fiscal calls, so it is set even when no shift is
    // closed or a later step fails.
    upsertSetting(p, r.ctx, u.BranchID, "cash.opening_balance", in.notes);
    upsertSetting(p, r.ctx, u.BranchID, "cash.opening_coins", in.coins);

    // The bridge's X report is asked for the shift number only when the body gave none. Any
    // failure is just logged, and the number stays null.
    if (shiftNumber.isNull()) {
      try {
        auto x = json::tryParse(p.lg().BridgePostLong(r.ctx, "ofd-shift", json::Map{{"step", "x-report"}}));
        if (x && x->isAnyObject()) {
          const json::Value* n = memberNoCase(*x, "shiftNumber");
          shiftNumber = n ? *n : json::Value();
        }
      } catch (const std::exception& e) {
        platform::logf("[ОТЧЁТ] номер смены ОФД мостом: {}", e.what());
      }
    }

    json::Value shiftClosed;
    json::Value zReportId;
    if (!sid.empty()) {
      const double in_ = cashSum(p, r.ctx, sid, "in"), out_ = cashSum(p, r.ctx, sid, "out");
      // diff compares the counted drawer with the shift's cash-book balance. With 12000 in and
      // 3000 out the system figure is 9000, and 8800 notes plus 150 coins give −50.
      const double diff = round2((in.cashCounted + in.coinsCounted) - (in_ - out_));
      bool success = false, skipped = false, disabled = false;
      json::Value error;
      try {
        auto z = json::tryParse(p.lg().BridgePostLong(r.ctx, "ofd-shift", json::Map{{"step", "close-shift"}}));
        if (z && z->isAnyObject()) {
          // A flag counts only when the member, matched without regard to case, is the boolean
          // true.
          auto flag = [&](const char* k) {
            const json::Value* v = memberNoCase(*z, k);
            return v && v->isBool() && v->asBool();
          };
          success = flag("success");
          skipped = flag("skipped");
          disabled = flag("disabled");
          if (const json::Value* v = memberNoCase(*z, "zReportId")) zReportId = *v;
          if (const json::Value* v = memberNoCase(*z, "error")) error = *v;
        }
      } catch (const std::exception& e) {
        platform::logf("[ОТЧЁТ] Z-отчёт мостом: {}", e.what());
      }
      // A falsy Z id, such as 0 or an empty text, is kept as null.
      if (!truthy(zReportId)) zReportId = json::Value();
      if (success) {
        // On a successful Z report, a positive integer Z id becomes the shift number and is
        // written to the shift. A failed write is only logged.
        if (auto n = positiveInt(jsAnyString(zReportId))) {
          shiftNumber = static_cast<double>(*n);
          try {
            p.db().exec(r.ctx, "UPDATE shifts SET webkassa_shift_number = ? WHERE id = ?", *n, sid);
          } catch (const std::exception& e) {
            platform::logf("[ОТЧЁТ] номер смены ОФД в смену: {}", e.what());
          }
        }
      }
      const json::Value zText = zArg(zReportId);
      // The status = 'open' guard lets only one request close the shift. When another got there
      // first, rowsAffected is not 1, and this close goes on with a null shiftClosed.
      auto res = p.db().exec(r.ctx,
                             "UPDATE shifts SET status = 'closed', closed_at = UTC_TIMESTAMP(3), cash_end_system = ?, "
                             "cash_end_fact = ?, cash_diff = ?, webkassa_z_report_id = ? WHERE id = ? AND status = "
                             "'open'",
                             round2(in_ - out_), round2(in.cashCounted + in.coinsCounted), diff,
                             zText.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(zText.asString()), sid);
      if (res.rowsAffected != 1) {
        platform::logf("[ОТЧЁТ] смена {} уже закрыта другим запросом", sid);
        sid.clear();
      } else {
        crewCloseAll(p, r.ctx, u.BranchID);
        try {
          // A second session pass runs after the shift is closed. Sessions still blocking are only
          // logged and kept, and errors here do not undo the close.
          ShiftBusy left = closeShiftSessions(p, r.ctx, sid, false);
          if (left.blocking > 0) {
            std::string nums;
            for (const auto& n : left.receipts) nums += (nums.empty() ? "" : ", ") + n;
            platform::logf("[ОТЧЁТ] при закрытии смены остались открытые чеки: {} — сессии не удалены", nums);
          }
        } catch (const std::exception& e) {
          platform::logf("[ОТЧЁТ] кассы-сессии закрытой смены не убраны: {}", e.what());
        }
        json::Map res2{{"zReportId", zReportId}, {"cashDiff", diff}};
        // A missing Z report is flagged only when the bridge reported none of success, skipped or
        // disabled and a fiscal provider other than none is set. The bridge's error text, or a
        // default, goes into ofdZError.
        if (!success && !skipped && !disabled && ofdProv(p, r.ctx) != "none") {
          std::string t = error.isNull() ? std::string() : jsAnyString(error);
          res2.set("ofdZError", t.empty() ? "ОФД не ответил" : t);
        }
        shiftClosed = std::move(res2);
      }
    }
    // Releases the shift claim before the report is written; the branch claim stays held.
    shiftLock.reset();

    // Recording the report: once anything is written, a failure is answered.
    DaySummary day = computeDaySummary(p, r.ctx, u.BranchID, date);
    // The summary is recomputed after the shift close so the report reflects the day as it now
    // stands. A failure here throws and is answered through fail.
    if (!day.ok) throw std::runtime_error("сводка дня не посчиталась");
    const json::Value& s = day.summary;
    const CashReconciled rec = reconcileCash(body, s, in.cashCounted, in.coinsCounted, in.incassation);
    if (!rec.ok) return bad(w, 500, "База кассы не ответила: сверка наличных");

    json::Map doc = closeFigures(s, rec, body);
    doc.set("userName", userName);
    doc.set("source", cabinet ? "cabinet" : "store");
    doc.set("count", s["count"]);
    doc.set("returnsToday", num(s["returnsToday"]));
    doc.set("returnsPrior", num(s["returnsPrior"]));
    doc.set("ofd", ofd.block);
    doc.set("webkassaShiftNumber", shiftNumber);
    // shiftId records only the requested id; a close that found the open shift itself stores null
    // here.
    doc.set("shiftId", requested.empty() ? json::Value() : json::Value(requested));
    doc.set("shiftClosed", shiftClosed);

    const CloseNumbers n = closeNumbers(in, s, rec);
    const std::string id = mysqldb::NewID();
    // Every close is written with mode 'hard' and the server's UTC time as created_at, which the
    // edit handler orders by to find the newest report.
    p.db().exec(r.ctx,
                "INSERT INTO daily_reports (id, branch_id, user_id, report_date, opening_balance, opening_coins, "
                "incassation, cash_counted, coins_counted, cash_sales, cash_refunds, total_sales, non_cash_sales, "
                "expected_cash, actual_cash, cash_diff, next_opening, mode, note, data, created_at) VALUES (?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'hard', ?, ?, UTC_TIMESTAMP(3))",
                id, u.BranchID, u.ID, date, n.openingBalance, n.openingCoins, n.incassation, n.cashCounted,
                n.coinsCounted, n.cashSales, n.cashRefunds, n.totalSales, n.nonCashSales, n.expected, n.actual, n.diff,
                n.nextOpening, nullable(note.text), sqlitedb::RawJson{json::marshal(json::Value(doc))});

    json::Map details{{"mode", "hard"},
                      {"openingBalance", in.openingBalance},
                      {"incassation", in.incassation},
                      {"cashCounted", in.cashCounted},
                      {"coinsCounted", in.coinsCounted},
                      {"terminalActual", doc["terminalActual"]},
                      {"result", truthy(body["result"]) ? body["result"] : json::Value()},
                      {"note", truthy(body["note"]) ? body["note"] : json::Value()},
                      {"shiftClosed", shiftClosed},
                      {"cashDiff", rec.difference}};
    // The date member goes into the audit whenever it is present, even when null or falsy.
    if (const json::Value* d = body.get("date")) details.set("date", *d);
    audit(p, r.ctx, "daily.close", "report", id, u, json::Value(std::move(details)));

    json::Value cloudSync;
    try {
      // An unparsable reply records the cloud sync as pending, and a thrown error records its
      // message; neither stops the close.
      auto got = json::tryParse(p.lg().BridgePostLong(r.ctx, "cloud-reconcile", json::Map{{"branchId", u.BranchID}}));
      cloudSync = got ? std::move(*got) : json::Value(json::Map{{"pending", true}});
    } catch (const std::exception& e) {
      cloudSync = json::Map{{"error", e.what()}};
    }

    std::string message;
    if (shiftClosed.isNull()) {
      message = "Отчёт сдан. Открытой смены не было.";
    } else {
      message = "Отчёт сдан, смена закрыта";
      if (truthy(zReportId)) message += " (Z-отчёт № " + jsAnyString(zReportId) + ")";
      message += ". Для новых продаж откройте смену.";
      // ofdZError is only ever set as a text above.
      if (const json::Value* e = shiftClosed.get("ofdZError"))
        message += " ВНИМАНИЕ: Z-отчёт в ОФД не снят — " + e->asString() +
                   ". Снимите его ещё раз (Чеки и ОФД), иначе через 24 часа ОФД перестанет принимать чеки.";
    }

    json::Array payToday;
    if (!shiftClosed.isNull()) {
      try {
        // Seller pay is worked out only when a shift was closed. The answer gets copies without
        // phone, while the full rows go to sellerPaySend, and any failure is logged and empties
        // the answer's list.
        json::Array rows = sellerPayDay(p, r.ctx, u.BranchID, date);
        for (const auto& row : rows) {
          json::Value copy = row;
          if (auto* m = copy.ifMap()) m->erase("phone");
          payToday.push_back(std::move(copy));
        }
        sellerPaySend(p, std::move(rows), u.BranchID, date);
      } catch (const std::exception& e) {
        platform::logf("[ОТЧЁТ] зарплата за день: {}", e.what());
        payToday = json::Array{};
      }
    }

    ok(w, 200,
       json::Map{{"reportId", id},
                 {"nextOpening", in.notes},
                 {"nextCoins", in.coins},
                 {"mode", "hard"},
                 {"shiftClosed", shiftClosed},
                 {"webkassaShiftNumber", shiftNumber},
                 {"cloudSync", std::move(cloudSync)},
                 {"payToday", std::move(payToday)}},
       message);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// ---------------------------------------------------------------- routes

bool OwnsDailyClose(const net::Request& r) {
  // The close path is owned only for POST. The stored-close paths are owned only for PUT or DELETE
  // with a record id after the prefix.
  if (r.path == "/api/reports/daily-close") return r.method == "POST";
  constexpr std::string_view head = "/api/reports/daily-closes/";
  if (r.method != "PUT" && r.method != "DELETE") return false;
  return startsWith(r.path, head) && recordID(std::string_view(r.path).substr(head.size()));
}

void routeDailyClose(Products& p) {
  p.mux->handle("POST /api/reports/daily-close", auth(p, "pos.close_shift", dailyClose, {"reports.daily"}));
  p.mux->handle("PUT /api/reports/daily-closes/{id}", auth(p, "reports.edit_closed", dailyCloseEdit));
  p.mux->handle("DELETE /api/reports/daily-closes/{id}", auth(p, "reports.edit_closed", dailyCloseDelete));
  // Registers computeDaySummary as the digest's summary source.
  bindDigestSummary();
}

}  // namespace catalog
