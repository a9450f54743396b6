// The edit and the delete of a stored daily close.
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/dayclose/closedoc.h"
#include "catalog/dayclose/dailyclose.h"
#include "catalog/dayclose/daysummary.h"
#include "catalog/debts/debtlayaway.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog/reports/reportrange.h"
#include "mysqldb/ids.h"

namespace catalog {

// Reduces a stored or sent date value to its report day. A non-text value becomes an empty text
// before trimming. A text containing 'T' is first tried as an RFC 3339 date-time, and when it
// parses it gives the local calendar date of that instant. Otherwise, a text of at least ten
// characters with '-' at the fifth and eighth places is cut to its first ten characters. Anything
// else comes back trimmed but otherwise unchanged.
std::string closeDay(const json::Value& v) {
  const std::string s = jsTrim(v.isString() ? v.asString() : std::string());
  if (s.find('T') != std::string::npos)
    if (auto t = parseRFC3339(s)) return localYMD(*t);
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') return s.substr(0, 10);
  return s;
}

// Recomputes a stored close from the current day summary of its report day and the new counted
// figures in the body. It then overwrites the row's money columns, note and data document. Every
// refusal before the UPDATE hands the raw body to the legacy handler, so nothing is written unless
// the body, the day and the summary all check out. A row that does not exist in the user's branch
// answers 404.
void dailyCloseEdit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  auto handOver = [&] { toLegacy(p, w, r, b.raw); };
  try {
    auto row = one(r.ctx, p.db(), "SELECT * FROM daily_reports WHERE id = ? AND branch_id = ?", r.pathValue("id"),
                   u.BranchID);
    if (!row) return bad(w, 404, "Отчёт не найден");
    const json::Value& stored = *row;
    CloseInput in;
    // The opening floats are required up front because closeNumbers rewrites the row's opening
    // columns from them.
    if (!readCloseInput(body, in) || !readCloseFloats(body, in)) return handOver();
    const BodyText note = bodyText(body["note"], std::size_t{1} << 30);
    if (!note.ok) return handOver();
    const OfdBlock ofd = ofdBlock(body["ofd"]);
    if (!ofd.ok) return handOver();
    // The stored report day is kept unless the body carries a truthy date, which must then be a
    // text. Either way the result must name a valid local day.
    std::string day = closeDay(stored["reportDate"]);
    if (truthy(body["date"])) {
      if (!body["date"].isString()) return handOver();
      day = closeDay(body["date"]);
    }
    if (!localDay(day, 0, 0, 0, 0)) return handOver();

    // The document starts as an empty object. It is replaced only when the stored data column is
    // raw JSON that parses to a non-null value, and a parsed value that is not an object refuses
    // the edit.
    json::Value doc = json::Map{};
    const json::Value& data = stored["data"];
    if (data.isRaw() || (data.isString() && !data.asString().empty())) {
      auto d = data.isRaw() ? json::tryParse(data.text()) : std::nullopt;
      if (d && !d->isNull()) {
        if (!d->isAnyObject()) return handOver();
        doc = std::move(*d);
      }
    }

    DaySummary sum = computeDaySummary(p, r.ctx, u.BranchID, day);
    if (!sum.ok) return handOver();
    const CashReconciled rec = reconcileCash(body, sum.summary, in.cashCounted, in.coinsCounted, in.incassation);
    if (!rec.ok) return handOver();

    // These copies are taken before the figures are merged in, so the original closer's name and
    // fiscal block survive. The editor is recorded separately in editedBy.
    const json::Value editor = u.Name.empty() ? json::Value() : json::Value(u.Name);
    const json::Value storedName = doc["userName"];
    const json::Value storedOfd = doc["ofd"];
    for (auto& kv : closeFigures(sum.summary, rec, body)) doc[kv.K] = kv.V;
    doc["userName"] = truthy(storedName) ? storedName : editor;
    doc["ofd"] = truthy(body["ofd"]) ? ofd.block : truthy(storedOfd) ? storedOfd : json::Value();
    doc["editedBy"] = editor;
    doc["editedAt"] = mysqldb::JSTime(std::chrono::system_clock::now());

    const CloseNumbers n = closeNumbers(in, sum.summary, rec);
    const std::string id = textOf(stored, "id");
    p.db().exec(r.ctx,
                "UPDATE daily_reports SET opening_balance = ?, opening_coins = ?, incassation = ?, cash_counted = ?, "
                "coins_counted = ?, cash_sales = ?, cash_refunds = ?, total_sales = ?, non_cash_sales = ?, "
                "expected_cash = ?, actual_cash = ?, cash_diff = ?, next_opening = ?, note = ?, data = ? WHERE id = ?",
                n.openingBalance, n.openingCoins, n.incassation, n.cashCounted, n.coinsCounted, n.cashSales,
                n.cashRefunds, n.totalSales, n.nonCashSales, n.expected, n.actual, n.diff, n.nextOpening,
                nullable(note.text), sqlitedb::RawJson{json::marshal(doc)}, id);

    // The branch's next opening float is rewritten only when the edited report is the branch's
    // newest one (latest created_at, then highest id). Editing an older close leaves the current
    // float alone.
    auto latest = p.db().queryRow(r.ctx,
                                  "SELECT id FROM daily_reports WHERE branch_id = ? ORDER BY created_at DESC, id DESC "
                                  "LIMIT 1",
                                  u.BranchID);
    if (latest && (*latest)[0].asText() == id) {
      upsertSetting(p, r.ctx, u.BranchID, "cash.opening_balance", in.notes);
      upsertSetting(p, r.ctx, u.BranchID, "cash.opening_coins", in.coins);
    }
    audit(p, r.ctx, "daily.close_edit", "report", id, u,
          json::Value(json::Map{{"openingBalance", in.openingBalance},
                                {"incassation", in.incassation},
                                {"cashCounted", in.cashCounted},
                                {"coinsCounted", in.coinsCounted},
                                {"result", truthy(body["result"]) ? body["result"] : json::Value()},
                                {"note", truthy(body["note"]) ? body["note"] : json::Value()}}));
    ok(w, 200, json::Map{{"reportId", id}, {"nextOpening", in.notes}, {"nextCoins", in.coins}},
       "Закрытый отчёт изменён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Removes one stored close of the user's branch and audits its report day; shifts and settings are
// left as they are. The body is read only so that an unreadable one goes to the legacy handler.
void dailyCloseDelete(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    auto row = one(r.ctx, p.db(), "SELECT id, report_date FROM daily_reports WHERE id = ? AND branch_id = ?",
                   r.pathValue("id"), u.BranchID);
    if (!row) return bad(w, 404, "Отчёт не найден");
    const std::string id = textOf(*row, "id");
    p.db().exec(r.ctx, "DELETE FROM daily_reports WHERE id = ?", id);
    audit(p, r.ctx, "daily.delete", "report", id, u, json::Value(json::Map{{"reportDate", (*row)["reportDate"]}}));
    ok(w, 200, json::Map{{"deleted", id}}, "Отчёт удалён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
