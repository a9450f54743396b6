/*
 * Builds the offline-work report from the branch's fiscal outbox. offlineWorkData reads the
 * fiscalize and return queue rows of the period and matches each to its sale or return. Rows never
 * sent are counted as pending, and sent rows delayed at least kLateMs become late receipts,
 * chained into intervals while each queue time stays within kGapMs of the previous late one.
 * reportOfflineWork answers that data together with the period's network and OFD audit events, and
 * JournalOffline gives the same data to the downloads. routeTimesheetRead registers the route and
 * installs both export sources.
 */
#include "catalog/dayclose/offlinework.h"

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/exports/exportsources.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog/exports/xlsxexports.h"
#include "catalog/product/productlist.h"
#include "catalog/reports/reportrange.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

using std::chrono::system_clock;

namespace {

// A sent row is late when delivery came at least 15 minutes (900000 ms) after queueing; the
// answer's thresholdMin repeats this value as 15.
constexpr int64_t kLateMs = 15 * 60 * 1000;
// A late receipt queued more than an hour after the previous late receipt's queue time starts a
// new interval.
constexpr int64_t kGapMs = 60 * 60 * 1000;

// A time that is not a parseable RFC 3339 text becomes the default time point instead of failing.
system_clock::time_point at(const json::Value& v) {
  auto t = v.isString() ? parseRFC3339(v.asString()) : std::nullopt;
  return t ? *t : system_clock::time_point{};
}

// Falsy values, as judged by truthy, are answered as JSON null.
json::Value orNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

}  // namespace

OfflineData offlineWorkData(Products& p, const platform::Context& ctx, const std::string& branch,
                            system_clock::time_point from, system_clock::time_point to) {
  // Rows come in creation then id order, so the interval pass below sees them in queue order; both
  // period ends are included.
  const json::Array queue = rowsAsMaps(ctx, p.db(),
                                       "SELECT id, table_name, record_id, payload, synced_at, created_at FROM "
                                       "sync_outbox WHERE branch_id = ? AND table_name IN ('webkassa_fiscalize', "
                                       "'webkassa_return') AND created_at >= ? AND created_at <= ? ORDER BY "
                                       "created_at, id",
                                       branch, from, to);
  // docIds and isReturn run parallel to queue and are read by row position in the second pass.
  std::vector<std::string> docIds, saleIds, returnIds;
  std::vector<bool> isReturn;
  for (const auto& q : queue) {
    const bool ret = textOf(q, "tableName") == "webkassa_return";
    json::Value id = q["recordId"];
    // For a return, the document id is payload.returnId when the payload is raw JSON with a truthy
    // returnId; otherwise recordId is kept.
    if (ret) {
      const json::Value& raw = q["payload"];
      if (raw.isRaw())
        if (auto d = json::tryParse(raw.text()); d && d->isAnyObject() && truthy((*d)["returnId"])) id = (*d)["returnId"];
    }
    // A non-text document id sends the whole report to the fallback through ErrUnsupported.
    if (!id.isString()) throw ErrUnsupported();
    docIds.push_back(id.asString());
    isReturn.push_back(ret);
    (ret ? returnIds : saleIds).push_back(id.asString());
  }
  // The documents are fetched in two batched IN queries keyed by id, one for each kind.
  const Grouped sales = groupIn(ctx, p.db(),
                                "SELECT id, receipt_no, total_net, sold_at, webkassa_check_no FROM sales WHERE id IN ",
                                saleIds, "", "id");
  const Grouped returns = groupIn(ctx, p.db(),
                                  "SELECT r.id, r.total_return, r.created_at, r.webkassa_check_no, s.receipt_no FROM "
                                  "returns r JOIN sales s ON s.id = r.sale_id WHERE r.id IN ",
                                  returnIds, "", "id");
  OfflineData out;
  for (size_t i = 0; i < queue.size(); i++) {
    const json::Value& q = queue[i];
    const Grouped& g = isReturn[i] ? returns : sales;
    auto it = g.find(docIds[i]);
    // A queue row whose document is not found is skipped entirely and counts as neither pending
    // nor late.
    if (it == g.end() || it->second.empty()) continue;
    const json::Value& doc = it->second.front();
    const double amount = num(doc[isReturn[i] ? "totalReturn" : "totalNet"]);
    // A row never synced counts as pending, whatever its age.
    if (q["syncedAt"].isNull()) {
      out.pendingCount++;
      out.pendingTotal += amount;
      continue;
    }
    const auto queued = at(q["createdAt"]), sent = at(q["syncedAt"]);
    const int64_t delay = std::chrono::duration_cast<std::chrono::milliseconds>(sent - queued).count();
    if (delay < kLateMs) continue;
    // delayMin rounds half up to whole minutes, so a delay of 1350000 ms is 22.5 minutes and
    // becomes 23.
    json::Map late{{"id", docIds[i]},
                   {"kind", isReturn[i] ? "return" : "sale"},
                   {"fiscalizedAt", q["syncedAt"]},
                   {"delayMin", static_cast<int64_t>(std::floor(static_cast<double>(delay) / 60000.0 + 0.5))},
                   {"total", amount},
                   {"webkassaCheckNo", orNull(doc["webkassaCheckNo"])}};
    // A return's receiptNo is its sale's, or null when falsy, and its soldAt is the return's
    // creation time; for a sale, a null soldAt falls back to the queue time.
    if (isReturn[i]) {
      late.set("receiptNo", orNull(doc["receiptNo"]));
      late.set("soldAt", doc["createdAt"]);
    } else {
      late.set("receiptNo", doc["receiptNo"]);
      late.set("soldAt", doc["soldAt"].isNull() ? q["createdAt"] : doc["soldAt"]);
    }
    // Late receipts queued at 10:00, 10:50 and 12:00 give two intervals, because the gap is
    // measured from last and not from the interval start: 10:50 is 50 minutes after 10:00, but
    // 12:00 is 70 minutes after 10:50.
    if (out.ivs.empty() ||
        std::chrono::duration_cast<std::chrono::milliseconds>(queued - out.ivs.back().last).count() > kGapMs) {
      OfflineInterval iv;
      iv.from = iv.to = iv.last = queued;
      iv.fFrom = iv.fTo = sent;
      out.ivs.push_back(std::move(iv));
    } else {
      OfflineInterval& iv = out.ivs.back();
      iv.to = iv.last = queued;
      // fFrom and fTo track the earliest and latest delivery, which need not follow queue order.
      if (sent < iv.fFrom) iv.fFrom = sent;
      if (sent > iv.fTo) iv.fTo = sent;
    }
    OfflineInterval& iv = out.ivs.back();
    iv.count++;
    iv.total += amount;
    iv.receipts.push_back(std::move(late));
  }
  return out;
}

void reportOfflineWork(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // reportQuery answers a bad range itself, so returning is all that is needed here.
  ReportQuery q = reportQuery(p, w, r);
  if (!q.ok) return;
  try {
    const OfflineData d = offlineWorkData(p, r.ctx, u.BranchID, q.from, q.to);
    // The audit events are listed for the whole period in creation order and are not tied to the
    // intervals.
    const json::Array rows = rowsAsMaps(r.ctx, p.db(),
                                        "SELECT created_at, action, details FROM audit_logs WHERE branch_id = ? AND "
                                        "action IN ('network.offline', 'network.online', 'ofd.offline', "
                                        "'ofd.online') AND created_at >= ? AND created_at <= ? ORDER BY created_at, id",
                                        u.BranchID, q.from, q.to);
    json::Array events;
    for (const auto& e : rows)
      events.push_back(json::Map{{"at", e["createdAt"]}, {"action", e["action"]}, {"details", e["details"]}});
    json::Array intervals;
    // The report rounds totals to two decimals, while JournalOffline passes them unrounded.
    for (const auto& iv : d.ivs)
      intervals.push_back(json::Map{{"from", mysqldb::JSTime(iv.from)},
                                    {"to", mysqldb::JSTime(iv.to)},
                                    {"fiscalizedFrom", mysqldb::JSTime(iv.fFrom)},
                                    {"fiscalizedTo", mysqldb::JSTime(iv.fTo)},
                                    {"count", iv.count},
                                    {"total", round2(iv.total)},
                                    {"receipts", iv.receipts}});
    ok(w, 200,
       json::Map{{"range", rangeOut(q.from, q.to)},
                 {"thresholdMin", int64_t{15}},
                 {"intervals", std::move(intervals)},
                 {"pending", json::Map{{"count", d.pendingCount}, {"total", round2(d.pendingTotal)}}},
                 {"events", std::move(events)}});
  } catch (const ErrUnsupported&) {
    // ErrUnsupported hands the request to the fallback; any other failure is answered by fail.
    p.fallback(w, r);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

namespace {

// The report period of a request's query, for the downloads.
class QueryPeriods : public ReportPeriods {
 public:
  // No period is returned when the raw query cannot be parsed or its range does not resolve
  // against the current time.
  std::optional<Period> period(Products&, const net::Request& r) override {
    auto q = expressQuery(r.rawQuery);
    if (!q) return std::nullopt;
    ReportRange range = resolveRange(*q, system_clock::now());
    if (!range.ok) return std::nullopt;
    return Period{range.from, range.to};
  }
};

// The offline-work data in the act's form (times as ISO texts).
class JournalOffline : public OfflineWork {
 public:
  // Gives the same data as the report, with shorter key names and unrounded totals.
  json::Value data(Products& p, const platform::Context& ctx, const std::string& branch,
                   const Period& period) override {
    const OfflineData d = offlineWorkData(p, ctx, branch, period.from, period.to);
    json::Array ivs;
    for (const auto& iv : d.ivs)
      ivs.push_back(json::Map{{"from", mysqldb::JSTime(iv.from)},
                              {"to", mysqldb::JSTime(iv.to)},
                              {"fFrom", mysqldb::JSTime(iv.fFrom)},
                              {"fTo", mysqldb::JSTime(iv.fTo)},
                              {"count", iv.count},
                              {"total", iv.total},
                              {"receipts", iv.receipts}});
    return json::Map{{"intervals", std::move(ivs)}, {"pendingCount", d.pendingCount}, {"pendingTotal", d.pendingTotal}};
  }
};

}  // namespace

// Matches only a GET on the exact path of the one route registered below.
bool OwnsTimesheetRead(const net::Request& r) { return r.method == "GET" && r.path == "/api/reports/offline-work"; }

void routeTimesheetRead(Products& p) {
  p.mux->handle("GET /api/reports/offline-work", auth(p, "reports.daily", reportOfflineWork));
  ExportSources& src = exportSources(p);
  // A periods source that is already installed is kept, while the offline source is always
  // replaced.
  if (!src.periods) src.periods = std::make_shared<QueryPeriods>();
  src.offline = std::make_shared<JournalOffline>();
}

}  // namespace catalog
