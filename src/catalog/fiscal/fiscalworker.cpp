/*
 * Builds the fiscal minute worker's task set around one shared Products, runs its tick loop, and
 * holds the sweep that re-queues completed sales that never reached the fiscal queue. runOfdWorker
 * sleeps to each next whole minute of the clock, then hands each due task to spawn, so a slow task
 * does not delay the next tick; every task gets a fresh background context rather than done.
 * sweepLostFiscalization reads sales and the outbox, enqueues recent lost sales, reports older or
 * returned ones for the owner, and counts outbox rows that have stood too long. sweepTask wraps
 * the sweep and raises one error report when anything waits too long.
 */
#include "catalog/fiscal/fiscalworker.h"

#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/ecma.h"
#include "catalog/dayclose/shiftclear.h"
#include "catalog/fiscal/codecapture.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "catalog/fiscal/fiscalshift.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/ofd/ofdstate.h"
#include "platform/log.h"

namespace catalog {

namespace {

using std::chrono::system_clock;

// Reads a count from the sweep's result map; a key that is absent reads as 0.
int64_t intOf(const json::Map& m, const char* k) {
  const json::Value* v = m.get(k);
  return v ? v->asInt() : 0;
}

}  // namespace

// Both hour bounds are inclusive, so 08:07 is the first due minute of the day and 21:52 the last;
// 22:07 is not due.
bool kpAutoDue(const platform::LocalTime& t) {
  const int m = t.minute;
  return (m == 7 || m == 22 || m == 37 || m == 52) && t.hour >= 8 && t.hour <= 21;
}

// Every lambda captures the shared_ptr, so Products stays alive as long as any copied task does.
// Drain and capture catch and log their own errors under their own tags. autoClose and dropOrphans
// leave their errors to the wrapper in runOfdWorker, and sweepTask catches sweep failures itself.
OfdWorkerTasks ofdWorkerTasks(std::shared_ptr<Products> p) {
  OfdWorkerTasks t;
  t.drain = [p](const platform::Context& ctx, platform::Clock::time_point) {
    try {
      processQueue(*p, ctx, "", true);
    } catch (const std::exception& e) {
      platform::logf("[WK QUEUE] {}", e.what());
    }
  };
  t.autoClose = [p](const platform::Context& ctx, platform::Clock::time_point now) { webkassaAutoClose(*p, ctx, now); };
  t.dropOrphans = [p](const platform::Context& ctx, platform::Clock::time_point) { dropOrphanSales(*p, ctx); };
  t.sweep = [p](const platform::Context& ctx, platform::Clock::time_point now) { sweepTask(*p, ctx, now); };
  t.capture = [p](const platform::Context& ctx, platform::Clock::time_point) {
    try {
      captureCodesFromSales(*p, ctx);
    } catch (const std::exception& e) {
      platform::logf("[NKT PF] {}", e.what());
    }
  };
  return t;
}

void runOfdWorker(const platform::Context& done, platform::Clock& clock, const OfdWorkerTasks& tasks,
                  const std::function<void(std::function<void()>)>& spawn) {
  platform::logLine(
      "[INTEGRATIONS] воркер ОФД ядра запущен (очередь фискализации, sweep, авто-закрытие смены, коды НКТ из печатной "
      "формы)");
  // The task is copied and captured by value together with its time and its literal label, so the
  // spawned job does not refer to tasks or to this frame. An exception is logged with the label
  // and goes no further than the job.
  auto start = [&](const OfdWorkerTasks::Task& task, platform::Clock::time_point t, const char* label) {
    if (!task) return;
    OfdWorkerTasks::Task copy = task;
    spawn([copy, t, label] {
      try {
        copy(platform::Context::background(), t);
      } catch (const std::exception& e) {
        platform::logf("[INTEGRATIONS] {}: {}", label, e.what());
      }
    });
  };
  // Runs once before the first wait, using the start time, so orphan receipts are dropped without
  // waiting for the first ten-minute tick.
  start(tasks.dropOrphans, clock.now(), "чеки закрытых смен");
  for (;;) {
    const auto now = clock.now();
    // Example: at 10:14:37.250 the floor is 10:14:00 and next is 10:15:00. The wait of 22.75 s is
    // rounded up to whole milliseconds so it does not end before the boundary. wait returns true
    // once done is cancelled, and that ends the loop.
    const auto next = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
    if (clock.wait(done, std::chrono::ceil<std::chrono::milliseconds>(next - now))) return;
    // The time is read again after waking, and its local form decides which tasks are due on this
    // tick.
    const auto t = clock.now();
    const platform::LocalTime lt = platform::localTime(t);
    start(tasks.drain, t, "очередь ОФД");
    start(tasks.autoClose, t, "авто-закрытие смены");
    // parcelAccept starts only on kpAutoDue minutes. parcelPickup starts on every tick whenever it
    // is set.
    if (kpAutoDue(lt)) start(tasks.parcelAccept, t, "посылки");
    if (tasks.parcelPickup) start(tasks.parcelPickup, t, "посылки: напоминания");
    // On every tenth minute, drop and sweep run in one spawned job in that order. If drop throws,
    // the sweep is skipped for that tick and the error is logged under the sweep tag.
    if (lt.minute % 10 == 0) {
      const OfdWorkerTasks::Task drop = tasks.dropOrphans, sweep = tasks.sweep;
      if (drop || sweep)
        spawn([drop, sweep, t] {
          try {
            if (drop) drop(platform::Context::background(), t);
            if (sweep) sweep(platform::Context::background(), t);
          } catch (const std::exception& e) {
            platform::logf("[WK SWEEP] {}", e.what());
          }
        });
    }
    // Only minute 0 of hours 0, 6, 12 and 18 qualify.
    if (lt.minute == 0 && lt.hour % 6 == 0) start(tasks.capture, t, "коды НКТ");
  }
}

json::Map sweepLostFiscalization(Products& p, const platform::Context& ctx, const std::string& branch,
                                 system_clock::time_point now) {
  // For the provider "none" or a mock adapter the function returns zero counts before any sales
  // query runs.
  ofdEnsure(p, ctx);
  if (ofdProv(p, ctx) == "none")
    return json::Map{{"lost", 0}, {"healed", 0}, {"manual", 0}, {"stuckQueue", 0}, {"disabled", true}};
  if (ofdActive(p, ctx)->isMock()) return json::Map{{"lost", 0}, {"healed", 0}, {"manual", 0}, {"stuckQueue", 0}};
  std::string sql =
      "SELECT s.id, s.receipt_no, s.branch_id, s.completed_at, (SELECT COUNT(*) FROM sale_items i WHERE i.sale_id = "
      "s.id AND i.status <> 'active') AS returned_n, (SELECT COUNT(*) FROM sale_items i WHERE i.sale_id = s.id) AS "
      "items_n, (SELECT COUNT(*) FROM sale_payments sp WHERE sp.sale_id = s.id) AS pays_n FROM sales s WHERE s.status "
      "= 'completed' AND s.fiscal_skipped = 0 AND s.is_fiscalized = 0 AND s.completed_at >= ? AND s.completed_at <= ?";
  // The window runs from 14 days to 5 minutes before now, so sales completed in the last five
  // minutes are not looked at yet. An empty branch leaves the query across all branches.
  sqlitedb::Args args{now - std::chrono::hours(24 * 14), now - std::chrono::minutes(5)};
  if (!branch.empty()) {
    sql += " AND s.branch_id = ?";
    args.push_back(branch);
  }
  const json::Array cands = rowsAsMapsv(ctx, p.db(), sql, args);
  // pending holds the ids of candidates that already have an unsynced fiscal outbox row. It is
  // filled by one IN query with one placeholder per candidate, and that query is skipped when
  // there are no candidates.
  std::set<std::string> pending;
  if (!cands.empty()) {
    sqlitedb::Args ids;
    for (const auto& c : cands) ids.push_back(textOf(c, "id"));
    auto rows = p.db().queryv(ctx,
                              "SELECT record_id FROM sync_outbox WHERE table_name = 'webkassa_fiscalize' AND "
                              "queue_type = 'fiscal' AND synced_at IS NULL AND record_id IN (" +
                                  marks(ids.size()) + ")",
                              ids);
    for (const auto& r : rows) pending.insert(r[0].asText());
  }
  int lost = 0, healed = 0;
  std::vector<const json::Value*> manual;
  for (const auto& c : cands) {
    // Candidates that are pending, or that have no items or no payments, are not counted as lost.
    // A lost sale goes to manual when completedAt does not parse, when it is older than 24 hours,
    // or when any item is not active. Example: a sale completed 30 hours ago goes to manual, while
    // one completed 3 hours ago with all items active is healed.
    if (pending.count(textOf(c, "id")) || asInt(member(c, "itemsN")) < 1 || asInt(member(c, "paysN")) < 1) continue;
    lost++;
    auto at = jsTime(member(c, "completedAt"));
    if (!at || *at < std::chrono::time_point_cast<std::chrono::milliseconds>(now - std::chrono::hours(24)) ||
        asInt(member(c, "returnedN")) > 0) {
      manual.push_back(&c);
      continue;
    }
    const std::string br = textOf(c, "branchId"), id = textOf(c, "id");
    const json::Value receipt = member(c, "receiptNo");
    // Each healed sale gets its own outbox row through a dbtx on the database, marked with source
    // "sweep". It is then audited under a User that carries only the branch.
    outboxFiscal(p, ctx, dbtx(p.db()), br, "webkassa_fiscalize", id,
                 json::Map{{"receiptNo", receipt}, {"source", "sweep"}});
    User u;
    u.BranchID = br;
    audit(p, ctx, "fiscal.sweep_enqueue", "sale", id, u, json::Value(json::Map{{"receiptNo", receipt}}));
    platform::logf("[WK SWEEP] чек {} должен был фискализироваться, но не попал в очередь — дожат автоматически",
                   jsAnyString(receipt));
    healed++;
  }
  // One aggregate report is raised per run, not one per sale.
  if (healed > 0)
    errorReport(p, ctx,
                json::Map{{"code", "fiscal_lost_receipt"},
                          {"route", "sweep"},
                          {"message", "Фискализация не запустилась у " + std::to_string(healed) +
                                          " чека(ов) — дожаты автоматически"}});
  if (!manual.empty()) {
    std::string list;
    // Only the first ten receipt numbers are listed, but the count covers every manual sale. The
    // branchId is taken from the first manual sale, even when the sweep covers all branches.
    for (size_t i = 0; i < manual.size() && i < 10; i++) {
      if (i) list += ", ";
      list += jsAnyString(member(*manual[i], "receiptNo"));
    }
    errorReport(p, ctx,
                json::Map{{"code", "fiscal_lost_receipt_manual"},
                          {"route", "sweep"},
                          {"branchId", member(*manual[0], "branchId")},
                          {"message", std::to_string(manual.size()) +
                                          " чек(ов) без фискализации старше суток или с возвратом: " + list +
                                          " — решение владельца (кнопка «Провести» на сверке с ОФД)"}});
  }
  // Stuck rows are unsynced fiscalize and return rows created at least 2 hours before now. They
  // are counted independently of the candidate window above.
  std::string stuckSql =
      "SELECT COUNT(*) AS n FROM sync_outbox WHERE synced_at IS NULL AND table_name IN ('webkassa_fiscalize', "
      "'webkassa_return') AND created_at <= ?";
  sqlitedb::Args sargs{now - std::chrono::hours(2)};
  if (!branch.empty()) {
    stuckSql += " AND branch_id = ?";
    sargs.push_back(branch);
  }
  auto sr = p.db().queryRowv(ctx, stuckSql, sargs);
  const int64_t stuck = sr ? (*sr)[0].asInt() : 0;
  if (lost > 0 || stuck > 0)
    platform::logf("[WK SWEEP] потерянных {} (дожато {}, вручную {}), зависших в очереди {}", lost, healed,
                   manual.size(), stuck);
  return json::Map{{"lost", lost}, {"healed", healed}, {"manual", int64_t(manual.size())}, {"stuckQueue", stuck}};
}

// A failed sweep is logged and ends the task. Runs that only healed sales raise no queue_stuck
// report, since they have already reported fiscal_lost_receipt.
void sweepTask(Products& p, const platform::Context& ctx, system_clock::time_point now) {
  json::Map s;
  try {
    s = sweepLostFiscalization(p, ctx, "", now);
  } catch (const std::exception& e) {
    platform::logf("[WK SWEEP] {}", e.what());
    return;
  }
  const int64_t stuck = intOf(s, "stuckQueue"), manual = intOf(s, "manual"), lost = intOf(s, "lost");
  // Example: stuck 2 and manual 1 give a report counting 3 receipts; when both are 0, nothing is
  // reported.
  if (stuck + manual <= 0) return;
  errorReport(p, ctx,
              json::Map{{"code", "fiscal.queue_stuck"},
                        {"route", "fiscal"},
                        {"message", "Очередь ОФД стоит: " + std::to_string(stuck + manual) +
                                        " чек(ов) ждут фискализации дольше положенного"},
                        {"context", json::Map{{"lost", lost}, {"manual", manual}, {"stuckQueue", stuck}}}});
}

}  // namespace catalog
