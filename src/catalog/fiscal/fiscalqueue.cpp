/*
 * Sends the fiscal documents waiting in sync_outbox to the active operator and records what
 * happened to each row. processQueue reads up to 50 unsent 'fiscal' rows, oldest first, and
 * runQueue passes each one to flushRecord, which picks flushSale, flushReturn or flushMoney by
 * table name. Each of these reloads the current document, closes rows that need no sending, and
 * uses settle so that an accepted or duplicate answer closes the row. queueRunning lets only one
 * drain run at a time, and offlineSeen (guarded by offlineMu) makes the offline and online audits
 * fire once per change across drains and branches. outboxFiscal and sendMoneyOperation are the
 * writing side.
 */
#include "catalog/fiscal/fiscalqueue.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/ecma.h"
#include "catalog/fiscal/fiscaldoc.h"
#include "catalog/ofd/ofdexchange.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/ofd/ofdjs.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/refdata/offlinecatalog.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Set by the compare_exchange in processQueue and cleared by its Clear destructor on every exit,
// so a concurrent second call gets the "skipped" answer instead of draining.
std::atomic<bool> queueRunning{false};
std::mutex offlineMu;
// True from the "ofd.offline" audit until a later success audits "ofd.online"; shared by all
// drains and branches.
bool offlineSeen = false;

// Only a JSON true counts here; a truthy string or number in "success" does not mark acceptance.
bool isTrue(const json::Value& v) { return v.isBool() && v.asBool(); }

// A row is closed by setting synced_at, which removes it from processQueue's selection; rows are
// never deleted.
void closeRow(Products& p, const platform::Context& ctx, const std::string& rowId) {
  p.db().exec(ctx, "UPDATE sync_outbox SET synced_at = UTC_TIMESTAMP(3) WHERE id = ?", rowId);
}

// Builds an outcome with exactly one flag set through a pointer to member:
// outcome(&FlushRes::skipped) gives skipped = true and every other flag false.
FlushRes outcome(bool FlushRes::*flag) {
  FlushRes r;
  r.*flag = true;
  return r;
}

// The gate of a loaded sale; stop true when it is not sent.
std::pair<FlushRes, bool> saleGate(const std::optional<FiscalSale>& s) {
  if (!s) return {outcome(&FlushRes::skipped), true};
  if (truthy(member(s->row, "isFiscalized"))) return {outcome(&FlushRes::alreadyDone), true};
  if (truthy(member(s->row, "fiscalSkipped"))) return {outcome(&FlushRes::skipped), true};
  // A sale is sent only when it has both lines and payments; if either list is empty it is logged
  // and treated as skipped, so its row is closed for good.
  if (!s->items.empty() && !s->pays.empty()) return {FlushRes{}, false};
  platform::logf("[WK QUEUE] чек {} без позиций/оплат — снят с очереди (фискализировать нечего)",
                 jsAnyString(member(s->row, "receiptNo")));
  return {outcome(&FlushRes::skipped), true};
}

// The offline flag is copied from the answer so that runQueue can stop the drain while the
// operator is unreachable.
FlushRes failedOf(const json::Value& res) {
  FlushRes r;
  r.failed = true;
  r.offline = truthy(res["offline"]);
  return r;
}

// The operator's answer to a document: accepted → stored and the row
// closed; a duplicate → the row closed; else failed (offline as told).
FlushRes settle(Products& p, const platform::Context& ctx, const std::string& rowId, const json::Value& res,
                const std::function<void()>& store) {
  // store runs before closeRow: if storing throws, the row stays open, runQueue counts it as
  // failed and the next drain sends it again.
  if (isTrue(res["success"])) {
    store();
    closeRow(p, ctx, rowId);
    return outcome(&FlushRes::success);
  }
  // A duplicate means the operator already holds the document, so the row is closed without
  // writing anything to the sale or return.
  if (truthy(res["duplicate"])) {
    closeRow(p, ctx, rowId);
    return outcome(&FlushRes::duplicate);
  }
  return failedOf(res);
}

FlushRes flushSale(Products& p, const platform::Context& ctx, const std::string& rowId, const std::string& saleId) {
  // An empty branch loads the sale whatever its branch; the document below uses the sale's own
  // branchId, not the outbox row's branch.
  std::optional<FiscalSale> s = loadFiscalSale(p, ctx, saleId, "");
  auto [gate, stop] = saleGate(s);
  // Every stop of the gate closes the row, including missing and skipped sales, so these rows are
  // never retried.
  if (stop) {
    closeRow(p, ctx, rowId);
    return gate;
  }
  FiscalDoc d = saleDoc(p, ctx, *s, textOf(s->row, "branchId"));
  const json::Value res(ofdActive(p, ctx)->fiscalizeSale(ctx, d));
  return settle(p, ctx, rowId, res, [&] {
    storeSaleFiscal(p, ctx, textOf(s->row, "id"), res);
    noteOfdShift(p, ctx, member(s->row, "shiftId"), res);
  });
}

FlushRes flushReturn(Products& p, const platform::Context& ctx, const std::string& rowId,
                     const std::string& returnId) {
  // The full form gives each line its own products row and the whole sale line, which returnLine
  // needs.
  std::optional<FiscalReturn> r = loadReturn(p, ctx, returnId, true);
  if (!r) {
    closeRow(p, ctx, rowId);
    return outcome(&FlushRes::skipped);
  }
  if (truthy(member(r->row, "isFiscalized"))) {
    closeRow(p, ctx, rowId);
    return outcome(&FlushRes::alreadyDone);
  }
  auto sale = one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? LIMIT 1", textOf(r->row, "saleId"));
  // When the sale exists but has no receipt yet, the return waits. The failure carries no offline
  // flag, so the drain goes on with the next row and keeps this row open.
  if (sale && !truthy(member(*sale, "isFiscalized"))) {
    if (truthy(member(*sale, "fiscalSkipped"))) {
      closeRow(p, ctx, rowId);
      return outcome(&FlushRes::skipped);
    }
    // The sale's own receipt may sit behind this row (a row written later by
    // a re-fiscalisation): the return waits, the drain goes on.
    FlushRes w;
    w.failed = true;
    w.message = "ждёт отправки чека продажи";
    return w;
  }
  std::shared_ptr<OfdAdapter> client = ofdActive(p, ctx);
  std::vector<json::Value*> prods;
  // prods stays aligned with items, and non-object products become nullptr so ensureRekassaXtins
  // skips them. XTINs are written into these rows in place, so returnLine below sees them.
  for (auto& it : r->items) {
    json::Value* pr = it.get("product");
    prods.push_back(pr && pr->isAnyObject() ? pr : nullptr);
  }
  ensureRekassaXtins(p, ctx, prods);
  FiscalDoc d;
  d.Vat = ofdVat(p, ctx, textOf(r->row, "branchId"));
  d.ReturnID = member(r->row, "id");
  d.External = returnId;
  for (const auto& it : r->items) d.Items.push_back(returnLine(it, member(it, "product"), member(it, "saleItem")));
  d.Payments = fiscalPays(r->pays);
  // The reference to the original receipt is attached only when the sale has a check number. A
  // missing sale row sends the return without one.
  if (sale && truthy(member(*sale, "webkassaCheckNo")))
    d.Original = FiscalOrig{member(*sale, "webkassaCheckNo"), member(*sale, "webkassaDateTime"),
                            member(*sale, "webkassaRegNumber"), num(member(*sale, "totalNet")),
                            truthy(member(*sale, "webkassaOffline"))};
  const json::Value res(client->fiscalizeReturn(ctx, d));
  return settle(p, ctx, rowId, res, [&] {
    // returnSets gives the check number, ticket address and ticket id; the return id is appended
    // as the fourth argument to match kReturnFiscalUpdate.
    sqlitedb::Args a = returnSets(res);
    a.push_back(returnId);
    p.db().execv(ctx, kReturnFiscalUpdate, a);
  });
}

FlushRes flushMoney(Products& p, const platform::Context& ctx, const std::string& rowId, const json::Value& payload) {
  const json::Value type = payload["type"];
  // When the payload is not an object, ext and sumV are null pointers, so the operator gets null
  // as the external number and an empty type when "type" is not a string.
  const json::Value* ext = payload.isAnyObject() ? payload.get("externalCheckNumber") : nullptr;
  const json::Value* sumV = payload.isAnyObject() ? payload.get("sum") : nullptr;
  const double sum = jsNumOf(sumV);
  const json::Value res(ofdActive(p, ctx)->moneyOperation(ctx, type.isString() ? type.asString() : std::string(), sum,
                                                          ext ? *ext : json::Value()));
  if (isTrue(res["success"])) {
    closeRow(p, ctx, rowId);
    return outcome(&FlushRes::success);
  }
  // A failed money row never sets offline, so it neither stops the drain nor triggers the offline
  // audit.
  FlushRes f;
  f.failed = true;
  return f;
}

}  // namespace

// Clears only the offline memory; queueRunning is left as it is.
void resetQueueState() {
  std::lock_guard l(offlineMu);
  offlineSeen = false;
}

void outboxFiscal(Products&, const platform::Context& ctx, const dbtx& q, const std::string& branch,
                  const std::string& kind, const std::string& recordId, json::Value payload) {
  // The row starts with attempts 0 and a null synced_at, so processQueue picks it up. It is
  // written through the caller's q rather than p.db().
  jsonSafe(payload);
  q.exec(ctx,
         "INSERT INTO sync_outbox (id, branch_id, table_name, record_id, operation, payload, created_at, attempts, "
         "queue_type) VALUES (?, ?, ?, ?, 'create', ?, UTC_TIMESTAMP(3), 0, 'fiscal')",
         mysqldb::NewID(), branch, kind, recordId, sqlitedb::RawJson{json::marshal(payload)});
}

json::Map sendMoneyOperation(Products& p, const platform::Context& ctx, const std::string& branch,
                             const std::string& type, const json::Value& sumAsGiven, double sum,
                             const json::Value* external) {
  // With provider "none" nothing is sent or queued.
  if (ofdProv(p, ctx) == "none")
    return json::Map{{"success", false}, {"skipped", true}, {"disabled", true}, {"error", "ОФД выключен"}};
  json::Value ext = external ? *external : json::Value();
  // A missing or falsy external number is generated as "m" plus the current milliseconds plus the
  // first six characters of a new id: with 1000 ms and id "abc123xyz" it is "m1000abc123".
  if (!external || !truthy(*external))
    ext = "m" + std::to_string(ofdNowMs()) + mysqldb::NewID().substr(0, 6);
  json::Map res = ofdActive(p, ctx)->moneyOperation(ctx, type, sum, ext);
  const json::Value rv(res);
  // Only an unaccepted answer marked offline is queued; other refusals are just returned. The
  // queued row keeps sumAsGiven, which flushMoney later turns into a number with jsNumOf.
  if (!isTrue(rv["success"]) && truthy(rv["offline"])) {
    outboxFiscal(p, ctx, dbtx(p.db()), branch, "webkassa_money", jsAnyString(ext),
                 json::Map{{"externalCheckNumber", ext}, {"sum", sumAsGiven}, {"type", type}});
    platform::logf("[WK MONEY] {} {} → в очередь (Webkassa недоступна)", type, jsAnyString(sumAsGiven));
  }
  return res;
}

FlushRes flushRecord(Products& p, const platform::Context& ctx, const OutboxRec& rec) {
  // Any table name other than the money and return kinds is treated as a sale, whose id is the
  // record id.
  if (rec.table == "webkassa_money") return flushMoney(p, ctx, rec.id, rec.payload);
  if (rec.table == "webkassa_return")
    return flushReturn(p, ctx, rec.id, jsStrOr({rec.payload["returnId"], json::Value(rec.recordID)}));
  return flushSale(p, ctx, rec.id, rec.recordID);
}

QueueCounts runQueue(const platform::Context&, const std::vector<OutboxRec>& rows,
                     const std::function<FlushRes(const OutboxRec&)>& flush,
                     const std::function<void(const std::string&, const std::string&, const json::Value*)>& audit) {
  QueueCounts c;
  for (const auto& rec : rows) {
    FlushRes r;
    try {
      r = flush(rec);
    } catch (const std::exception& e) {
      platform::logf("[WEBKASSA QUEUE] {}: {}", rec.id, e.what());
      c.failed++;
      continue;
    }
    // Skipped, already-done and duplicate rows count as sent because their rows were closed.
    if (r.success || r.alreadyDone || r.skipped || r.duplicate) c.sent++;
    else c.failed++;
    // fiscalized counts only accepted sale and return receipts, never cash operations.
    if (r.success && (rec.table == "webkassa_fiscalize" || rec.table == "webkassa_return")) c.fiscalized++;
    {
      std::lock_guard l(offlineMu);
      // Example: a row fails offline, so "ofd.offline" is audited and the drain stops; in a later
      // drain the first success audits "ofd.online". A success with no earlier offline audit
      // audits nothing.
      if (r.failed && r.offline && !offlineSeen) {
        offlineSeen = true;
        const json::Value d = json::Map{{"error", r.message.empty() ? json::Value() : json::Value(r.message)}};
        audit(rec.branchID, "ofd.offline", &d);
      } else if (r.success && offlineSeen) {
        offlineSeen = false;
        audit(rec.branchID, "ofd.online", nullptr);
      }
    }
    // The break comes after the audit; the rows left unread stay open for the next drain.
    if (r.failed && r.offline) break;
  }
  return c;
}

json::Map processQueue(Products& p, const platform::Context& ctx, const std::string& branch, bool emit) {
  ofdEnsure(p, ctx);
  if (ofdProv(p, ctx) == "none")
    return json::Map{{"processed", 0}, {"sent", 0}, {"failed", 0}, {"fiscalized", 0}, {"disabled", true}};
  bool expected = false;
  // Only the caller that flips false to true drains; the others return at once.
  if (!queueRunning.compare_exchange_strong(expected, true))
    return json::Map{{"processed", 0}, {"sent", 0}, {"failed", 0}, {"fiscalized", 0}, {"skipped", true}};
  // The destructor clears the running flag even when reading the queue or runQueue throws.
  struct Clear {
    ~Clear() { queueRunning.store(false); }
  } clear;
  std::string sql =
      "SELECT id, branch_id, table_name, record_id, payload FROM sync_outbox WHERE synced_at IS NULL AND queue_type = "
      "'fiscal'";
  sqlitedb::Args args;
  if (!branch.empty()) {
    sql += " AND branch_id = ?";
    args.push_back(branch);
  }
  // Oldest first, so a sale's receipt row normally comes before the row of its return.
  sql += " ORDER BY created_at ASC LIMIT 50";
  std::vector<OutboxRec> rows;
  for (const auto& row : rowsAsMapsv(ctx, p.db(), sql, args)) {
    OutboxRec r{textOf(row, "id"), textOf(row, "branchId"), textOf(row, "tableName"), textOf(row, "recordId"),
                json::Value()};
    const json::Value pl = member(row, "payload");
    r.payload = jsonField(pl);
    rows.push_back(std::move(r));
  }
  QueueCounts c = runQueue(
      ctx, rows, [&](const OutboxRec& rec) { return flushRecord(p, ctx, rec); },
      [&](const std::string& br, const std::string& action, const json::Value* details) {
        // Offline and online changes are audited as "system", with only the branch set on the
        // user.
        User u;
        u.BranchID = br;
        audit(p, ctx, action, "system", "", u, details ? std::optional<json::Value>(*details) : std::nullopt);
      });
  if (!rows.empty()) platform::logf("[WEBKASSA QUEUE] обработано {}, осталось {}", c.sent, c.failed);
  // The event goes to the room "branch:<id>", or to an empty target when all branches were
  // drained. An emit failure is only logged.
  if (c.fiscalized > 0 && emit) {
    try {
      p.lg().Emit(ctx, branch.empty() ? std::string() : "branch:" + branch, "webkassa:flushed",
                  json::Map{{"count", c.fiscalized}});
    } catch (const std::exception& e) {
      platform::logf("[СОБЫТИЯ] webkassa:flushed не ушло: {}", e.what());
    }
  }
  // processed is the number of rows read, which includes rows not reached after an offline stop.
  return json::Map{{"processed", int64_t(rows.size())},
                   {"sent", c.sent},
                   {"failed", c.failed},
                   {"fiscalized", c.fiscalized}};
}

}  // namespace catalog
