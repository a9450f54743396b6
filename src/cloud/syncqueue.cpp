// The outbound queue: sales and returns to the cloud in numbered batches.
#include <algorithm>
#include <map>
#include <set>

#include "catalog/cloud/ax.h"
#include "catalog/cloudsync/payloads.h"
#include "catalog/cloudsync/seqnum.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Sends unsent outbox rows of queue type 'cloud', such as sales and returns, to the cloud push
// endpoint, then marks the rows the cloud accepted as synced. processOutbox lets only one pass run
// at a time through the syncing flag. processOutboxInner takes up to 100 rows, fewest attempts
// first, holds back returns whose sale hasn't gone yet, trims the batch to the adaptive limit, and
// numbers it with seqAssign and seqBody. A 4xx reply halves the limit until a single row fails,
// and that row is charged a rejection; each success doubles the limit back toward 100.
// countRejection raises attempts and reports rows refused five times.
constexpr auto kPushTimeout = std::chrono::seconds(15);
const char* const kUnsentAll = "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND queue_type = 'cloud'";

// Builds "?, ?, ?" for n values; an IN list needs n of at least 1, and every caller here checks
// for an empty list first.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Parses the stored JSON text keeping key order; a NULL or unparsable payload becomes null.
json::Value parsePayload(const sqlitedb::Value& v) {
  if (v.isNull()) return json::Value();
  auto p = json::tryParse(v.asText(), {json::Numbers::IntOrDouble, json::Objects::Ordered});
  return p ? std::move(*p) : json::Value();
}

// True only when the payload is a truthy object or map whose items member is also truthy.
bool hasTruthyItems(const json::Value& payload) {
  if (!catalog::truthy(payload) || !payload.isAnyObject()) return false;
  const json::Value* items = payload.isObject() ? payload.asObject().get("items") : payload.asMap().get("items");
  return items && catalog::truthy(*items);
}

// Unsent cloud rows, limited to the branch when one is given; ordering by attempts first puts rows
// that were refused again and again behind fresh ones.
std::vector<OutRec> selectBatch(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  std::string sql =
      "SELECT id, branch_id, table_name, record_id, operation, payload, attempts, seq FROM sync_outbox "
      "WHERE synced_at IS NULL AND queue_type = 'cloud'";
  std::vector<sqlitedb::Arg> args;
  if (!branch.empty()) {
    sql += " AND branch_id = ?";
    args.emplace_back(branch);
  }
  sql += " ORDER BY attempts ASC, created_at ASC, id ASC LIMIT 100";
  std::vector<OutRec> out;
  for (const auto& r : a.products().db().queryv(ctx, sql, args)) {
    OutRec o;
    o.id = r[0].asText();
    o.branchID = r[1].asText();
    o.table = r[2].asText();
    o.recordID = r[3].asText();
    o.op = r[4].asText();
    o.payload = parsePayload(r[5]);
    o.attempts = r[6].isNull() ? 0 : r[6].asInt();
    // A NULL seq reads as 0.
    o.seq = r[7].isNull() ? 0 : catalog::toSeq(json::Value(r[7].asInt()));
    out.push_back(std::move(o));
  }
  return out;
}

// A return goes only after its sale's unsent row (or in the same batch,
// after it).
std::vector<OutRec> returnsAfterSales(CloudNative& a, const platform::Context& ctx, std::vector<OutRec> rows) {
  std::vector<std::string> retIds;
  for (const auto& r : rows)
    if (r.table == "return") retIds.push_back(r.recordID);
  if (retIds.empty()) return rows;
  const auto& db = a.products().db();
  std::map<std::string, std::string> saleOf;
  {
    std::vector<sqlitedb::Arg> args(retIds.begin(), retIds.end());
    for (const auto& r : db.queryv(ctx, "SELECT id, sale_id FROM returns WHERE id IN (" + placeholders(retIds.size()) + ")",
                                   args))
      saleOf[r[0].asText()] = r[1].isNull() ? "" : r[1].asText();
  }
  std::set<std::string> saleIds;
  for (const auto& [rid, sid] : saleOf)
    if (!sid.empty()) saleIds.insert(sid);
  std::set<std::string> unsentSales;
  if (!saleIds.empty()) {
    std::vector<sqlitedb::Arg> args(saleIds.begin(), saleIds.end());
    for (const auto& r :
         db.queryv(ctx,
                   "SELECT DISTINCT record_id FROM sync_outbox WHERE synced_at IS NULL AND table_name = 'sale' AND "
                   "record_id IN (" + placeholders(saleIds.size()) + ")",
                   args))
      unsentSales.insert(r[0].asText());
  }
  // first holds the lowest index of each (table, record) pair. A return at index 3 whose sale sits
  // at index 1 stays; a return at index 1 whose sale is at index 3, or outside the batch, waits.
  std::map<std::pair<std::string, std::string>, std::size_t> first;
  for (std::size_t i = 0; i < rows.size(); ++i) first.emplace(std::make_pair(rows[i].table, rows[i].recordID), i);
  std::vector<OutRec> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].table == "return") {
      auto s = saleOf.find(rows[i].recordID);
      // Returns with no sale_id, or missing from the returns table, are always kept.
      const std::string sid = s == saleOf.end() ? "" : s->second;
      if (!sid.empty() && unsentSales.count(sid)) {
        auto f = first.find({"sale", sid});
        if (f == first.end() || f->second > i) continue;
      }
    }
    kept.push_back(std::move(rows[i]));
  }
  return kept;
}

// Sales with operation update, or whose stored payload has no truthy items, are rebuilt from
// current records; returns are rebuilt only in the second case. A build that finds nothing sends a
// null payload.
json::Value recordPayload(CloudNative& a, const platform::Context& ctx, const OutRec& r) {
  if (r.table == "sale") {
    if (r.op == "update" || !hasTruthyItems(r.payload)) {
      auto s = catalog::buildSalePayload(ctx, a.products(), r.recordID);
      return s ? json::Value(std::move(*s)) : json::Value();
    }
    return r.payload;
  }
  if (r.table == "return") {
    if (!hasTruthyItems(r.payload)) {
      auto s = catalog::buildReturnPayload(ctx, a.products(), r.recordID);
      return s ? json::Value(std::move(*s)) : json::Value();
    }
    return r.payload;
  }
  return r.payload;
}

}  // namespace

// Runs a one-value query and returns it as int64, parsing text results as a JSON number; any
// error, empty result or NULL gives 0.
int64_t count(CloudNative& a, const platform::Context& ctx, const std::string& sql, std::vector<sqlitedb::Arg> args) {
  try {
    auto row = a.products().db().queryRowv(ctx, sql, args);
    if (!row || row->size() == 0 || (*row)[0].isNull()) return 0;
    const auto& v = (*row)[0];
    if (v.isInt()) return v.asInt();
    json::Value n = json::Value::number(v.asText());
    return n.asInt(static_cast<int64_t>(n.asDouble()));
  } catch (const std::exception&) {
    return 0;
  }
}

json::Value getSyncSetting(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                           const std::string& key) {
  // The stored setting is kept only when truthy; any falsy value becomes null, which callers treat
  // as unset.
  json::Value v = a.settingAny(ctx, branch, key);
  return catalog::truthy(v) ? v : json::Value();
}

void countRejection(CloudNative& a, const platform::Context& ctx, const std::vector<OutRec>& rows, int status,
                    const std::string& message) {
  // The message is cut by jsSlice to 500 units, e.g. "HTTP 422: <message>"; an empty message uses
  // the default text.
  const std::string err =
      catalog::jsSlice("HTTP " + std::to_string(status) + ": " + (message.empty() ? "отказ облака" : message), 500);
  if (!rows.empty()) {
    std::vector<sqlitedb::Arg> args;
    args.emplace_back(err);
    for (const auto& r : rows) args.emplace_back(r.id);
    try {
      // Every row gets attempts + 1 and the error in one UPDATE; a database failure here is only
      // logged, so the caller's own error path carries on.
      a.products().db().execv(ctx,
                              "UPDATE sync_outbox SET attempts = attempts + 1, last_error = ? WHERE id IN (" +
                                  placeholders(rows.size()) + ")",
                              args);
    } catch (const std::exception& e) {
      platform::logf("[SYNC] не удалось отметить отказ: {}", e.what());
    }
  }
  std::vector<const OutRec*> stuck;
  // attempts holds the value read before this increment, so 4 means this is the fifth refusal, and
  // since the test is for equality each row is reported only once.
  for (const auto& r : rows)
    if (r.attempts == 4) stuck.push_back(&r);
  if (stuck.empty()) return;
  platform::logf("[SYNC] {} запись(ей) очереди облако отвергает {} раз — отставляю в конец: {}", stuck.size(), 5, err);
  std::string names;
  // At most ten rows are named, each as table:recordID.
  for (std::size_t i = 0; i < stuck.size() && i < 10; ++i)
    names += (i ? ", " : "") + stuck[i]->table + ":" + stuck[i]->recordID;
  ErrRecord rec;
  rec.source = "server";
  rec.route = "sync/push";
  rec.code = "sync_outbox_stuck";
  // The error record takes the branch of the first stuck row.
  rec.branchID = stuck.front()->branchID;
  rec.message = std::to_string(stuck.size()) + " запись(ей) очереди отправки в облако не принимаются 5 раз подряд (" +
                names + ") — " + err;
  a.recordError(ctx, rec);
}

// Inserts rows 500 per statement, each with a new id, operation 'update', zero attempts and queue
// type cloud, with the payload passed as raw JSON text.
void insertOutbox(CloudNative& a, const platform::Context& ctx, const std::vector<OutRow>& rows) {
  for (std::size_t at = 0; at < rows.size(); at += 500) {
    const std::size_t n = std::min<std::size_t>(500, rows.size() - at);
    std::string sql =
        "INSERT INTO sync_outbox (id, branch_id, table_name, record_id, operation, payload, created_at, attempts, "
        "queue_type) VALUES ";
    std::vector<sqlitedb::Arg> args;
    for (std::size_t i = 0; i < n; ++i) {
      const OutRow& r = rows[at + i];
      sql += i ? ", " : "";
      sql += "(?, ?, ?, ?, 'update', ?, UTC_TIMESTAMP(3), 0, 'cloud')";
      args.emplace_back(mysqldb::NewID());
      args.emplace_back(r.branch);
      args.emplace_back(r.table);
      args.emplace_back(r.recordID);
      args.emplace_back(sqlitedb::RawJson{json::marshal(r.payload)});
    }
    a.products().db().execv(ctx, sql, args);
  }
}

json::Value processOutboxInner(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  // Returns are held back before the batch is trimmed, so trimming can only drop rows from the
  // end.
  std::vector<OutRec> rows = returnsAfterSales(a, ctx, selectBatch(a, ctx, branch));
  const int limit = a.withSync([](CloudNative::SyncState& s) { return s.batchLimit; });
  // batchLimit is clamped to 1..100; a limit of 0 still sends one row.
  const std::size_t cap = static_cast<std::size_t>(std::clamp(limit, 1, 100));
  if (rows.size() > cap) rows.resize(cap);

  auto target = a.resolveCloud(ctx, branch);
  if (!target) {
    a.withSync([](CloudNative::SyncState& s) { s.online = false; });
    // Without a cloud target the state goes offline, and pending is the size of this batch, at
    // most 100, not the full unsent count.
    return json::Map{{"sent", 0}, {"pending", rows.size()}, {"online", false}, {"reason", "облако не настроено"}};
  }
  // An empty batch still counts as a successful sync and reports the full unsent count for the
  // branch.
  if (rows.empty()) {
    const TimePoint now = a.now();
    a.withSync([now](CloudNative::SyncState& s) {
      s.online = true;
      s.lastSyncAt = now;
    });
    std::string sql = kUnsentAll;
    std::vector<sqlitedb::Arg> args;
    if (!branch.empty()) {
      sql += " AND branch_id = ?";
      args.emplace_back(branch);
    }
    return json::Map{{"sent", 0}, {"pending", count(a, ctx, sql, args)}, {"online", true}};
  }

  // seqAssign numbers the rows before the records are built, so each record carries its seq; known
  // is the highest seq in the batch, and seqBody's result goes to seqApply after the reply.
  seqAssign(a, ctx, rows);
  json::Array records;
  int64_t known = 0;
  for (const auto& r : rows) {
    json::Object rec{{"id", r.id},       {"tableName", r.table},
                     {"recordId", r.recordID}, {"operation", r.op},
                     {"payload", recordPayload(a, ctx, r)}, {"seq", r.seq}};
    records.push_back(std::move(rec));
    known = std::max(known, r.seq);
  }
  json::Object body;
  if (!branch.empty()) body.append("branchId", branch);
  body.append("records", std::move(records));
  const bool lostSent = seqBody(a, ctx, branch, known, body);

  net::Headers h;
  h.set(target->hdr, target->key);
  const json::Value send(std::move(body));
  json::Value ans;
  try {
    ans = catalog::ax(ctx, "POST", target->url + "/api/sync/push", h, &send, {}, kPushTimeout);
  } catch (const catalog::AxErr& e) {
    // A status of 1 to 499 means the cloud answered, so the breaker counts a success; other
    // failures, including 5xx, count against it, with a log line when it pauses.
    if (e.status >= 1 && e.status <= 499) {
      a.breakerSuccess();
    } else if (a.breakerFailure(e.what())) {
      platform::logf("[CLOUD] {} сбоя связи подряд — пауза до {}", a.breakerThreshold(),
                     catalog::jsAnyString(a.breakerState()["pausedUntil"]));
    }
    // Key refusals leave the rows and the batch limit unchanged.
    if (e.status == 401 || e.status == 403) {
      platform::logf("[SYNC] облако не принимает ключ магазина (HTTP {}) — очередь ждёт", e.status);
    } else if (e.status >= 400 && e.status <= 499) {
      // For other 4xx replies a batch of two or more is halved for the next pass, e.g. 37 rows
      // give 18; a single row is charged a rejection and the limit goes back to 100.
      if (rows.size() >= 2) {
        const int next = std::max<int>(1, static_cast<int>(rows.size() / 2));
        a.withSync([next](CloudNative::SyncState& s) { s.batchLimit = next; });
        platform::logf("[SYNC] облако отвергло пачку из {} (HTTP {}) — следующая попытка по {}", rows.size(),
                       e.status, next);
      } else {
        countRejection(a, ctx, rows, e.status, e.what());
        a.withSync([](CloudNative::SyncState& s) { s.batchLimit = 100; });
      }
    }
    // Every error is rethrown; processOutbox turns it into an offline result.
    throw;
  }

  const json::Value data = ans.isAnyObject() ? ans["data"] : json::Value();
  const json::Value accepted = data.isAnyObject() ? data["acceptedIds"] : json::Value();
  // A reply without acceptedIds charges a rejection to every row in the batch and fails the pass.
  if (!accepted.isArray()) {
    countRejection(a, ctx, rows, 200, "облако не прислало acceptedIds");
    throw std::runtime_error("облако не прислало список принятых записей (acceptedIds) — пачка не подтверждена");
  }
  std::set<std::string> ok;
  for (const auto& v : accepted.asArray())
    if (v.isString()) ok.insert(v.asString());
  std::vector<OutRec> refused;
  std::vector<sqlitedb::Arg> marks;
  // Rows whose id is in acceptedIds are marked synced; the others are charged a rejection and stay
  // unsent.
  for (const auto& r : rows) {
    if (ok.count(r.id))
      marks.emplace_back(r.id);
    else
      refused.push_back(r);
  }
  if (!refused.empty()) countRejection(a, ctx, refused, 200, "облако не подтвердило запись");
  if (!marks.empty())
    a.products().db().execv(
        ctx, "UPDATE sync_outbox SET synced_at = UTC_TIMESTAMP(3) WHERE id IN (" + placeholders(marks.size()) + ")",
        marks);
  const json::Value* seqMember = data.isAnyObject() ? (data.isObject() ? data.asObject().get("seq") : data.asMap().get("seq")) : nullptr;
  seqApply(a, ctx, branch, seqMember, lostSent);
  const TimePoint now = a.now();
  a.withSync([now](CloudNative::SyncState& s) {
    s.online = true;
    s.lastSyncAt = now;
    // Each success doubles the limit, capped at 100: 12 → 24 → 48 → 96 → 100.
    s.batchLimit = std::min(100, s.batchLimit * 2);
  });
  a.breakerSuccess();
  // This pending count covers every branch's unsent cloud rows, unlike the empty-batch path, which
  // filters by branch.
  const int64_t pending = count(a, ctx, kUnsentAll);
  // sent is the length of acceptedIds as the cloud returned it, not the number of rows marked.
  const std::size_t sent = accepted.asArray().size();
  platform::logf("[SYNC] отправлено {}, осталось {}", sent, pending);
  return json::Map{{"sent", sent}, {"pending", pending}, {"online", true}};
}

json::Value processOutbox(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  // The flag is tested and set in one withSync call, so a call made while a pass is running
  // returns skipped.
  const bool busy = a.withSync([](CloudNative::SyncState& s) {
    if (s.syncing) return true;
    s.syncing = true;
    return false;
  });
  if (busy) return json::Map{{"skipped", true}};
  // Clear's destructor resets syncing on every exit, including a return from the catch and an
  // exception not derived from std::exception.
  struct Clear {
    CloudNative& a;
    ~Clear() {
      a.withSync([](CloudNative::SyncState& s) { s.syncing = false; });
    }
  } clear{a};
  try {
    return processOutboxInner(a, ctx, branch);
  } catch (const std::exception& e) {
    a.withSync([](CloudNative::SyncState& s) { s.online = false; });
    platform::logf("[SYNC] ошибка: {}", e.what());
    return json::Map{{"sent", 0}, {"online", false}, {"error", e.what()}};
  }
}

}  // namespace cloud
