// The table mirror: the cloud's copy of 37 kinds of store records. Kinds
// with a time field go by a (time, id) cursor, 300 rows a pass; the others
// go whole when the hash of their canonical text changed, read at most
// once in ten minutes while their count (and latest change) stay put.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>

#include "catalog/admin/secrets.h"
#include "catalog/cloud/ax.h"
#include "catalog/cloudsync/mirrorreg.h"
#include "catalog/cloudsync/payloads.h"
#include "catalog/core/ecma.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/prismarows.h"
#include "json/writejs.h"
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Copies store records to the cloud mirror, kind by kind, in mirror registry order. mirrorKind
// hands each entry to hashKind when its strategy is "hash" and to timeKind otherwise; both filter
// rows with kindConditions and post through mirrorSend. timeKind sends up to kMirrorBatch rows
// past a stored (time, id) cursor and then moves the cursor forward. hashKind sends all matching
// rows as a full snapshot only when the SHA-256 of their canonical JSON differs from the stored
// hash, and an in-memory gate keyed by kind and branch skips even that read while the row count
// and latest updated_at stay unchanged for less than kHashGate.
constexpr int kMirrorBatch = 300;
constexpr std::size_t kMirrorCeiling = 5000;
constexpr auto kMirrorCall = std::chrono::seconds(30);
constexpr auto kHashGate = std::chrono::seconds(600);

// Returns the column of a model field, or "" when the model has no such field; callers read "" as
// absent.
std::string columnOf(const catalog::PmModel& m, const std::string& field) {
  for (const auto& f : m.fields)
    if (f.name == field) return f.col;
  return "";
}

// Missing or non-string ids become "", so such rows sort first and are sent with an empty id.
std::string textId(const json::Object& row) {
  const json::Value* id = row.get("id");
  return id && id->isString() ? id->asString() : std::string();
}

// The kind's conditions (branch, draft, extra), joined by " AND ".
void kindConditions(const catalog::MirrorEntry& e, const std::string& branch, std::string& where,
                    std::vector<sqlitedb::Arg>& args) {
  // add puts " AND " only between conditions; args gains a value only for the branch condition.
  auto add = [&](const std::string& c) { where += (where.empty() ? "" : " AND ") + c; };
  // The branch filter is left out when the entry is noBranch or branch is empty; selfBranch
  // compares the row's own id with the branch, and orNull also takes rows that have no branch.
  if (!e.noBranch && !branch.empty()) {
    if (e.selfBranch)
      add("id = ?");
    else if (e.orNull)
      add("(branch_id = ? OR branch_id IS NULL)");
    else
      add("branch_id = ?");
    args.emplace_back(branch);
  }
  if (e.skipDraft) add("status <> 'draft'");
  // The entry's extra condition is wrapped in parentheses so an OR inside it can't escape the AND
  // chain.
  if (!e.where.empty()) add("(" + e.where + ")");
}

// Sends the next kMirrorBatch rows after the cursor, ordered by time and then id, and returns the
// count the cloud accepted, or 0 when no row is newer. It throws when the time field has no
// column, and pushMirror logs that.
int64_t timeKind(CloudNative& a, const platform::Context& ctx, const std::string& branch, const CloudTarget& t,
                 const catalog::MirrorEntry& e, const catalog::PmModel& m) {
  const std::string col = columnOf(m, e.timeField);
  if (col.empty()) throw std::runtime_error("нет поля " + e.timeField);
  const bool hasId = !columnOf(m, "id").empty();
  std::string where;
  std::vector<sqlitedb::Arg> args;
  kindConditions(e, branch, where, args);
  const std::string atKey = "sync.mirror_" + e.kind + "_at", idKey = "sync.mirror_" + e.kind + "_id";
  // The cursor: the time of the last row sent and, among rows of that same
  // time, its id.
  if (auto at = catalog::jsDate(getSyncSetting(a, ctx, branch, atKey))) {
    const json::Value idv = getSyncSetting(a, ctx, branch, idKey);
    const std::string lastId = idv.isString() ? idv.asString() : "";
    where += where.empty() ? "" : " AND ";
    // With an id column the cursor compares the pair: for cursor (T, "b") it takes rows at time T
    // with id "c" but not "a", plus every row after T. Without an id, only strictly later times
    // qualify.
    if (hasId) {
      where += "(`" + col + "` > ? OR (`" + col + "` = ? AND id > ?))";
      args.emplace_back(*at);
      args.emplace_back(*at);
      args.emplace_back(lastId);
    } else {
      where += "`" + col + "` > ?";
      args.emplace_back(*at);
    }
  }
  // The ORDER BY matches the cursor comparison, so each pass resumes right after the last row
  // sent.
  auto rows = catalog::prismaFind(ctx, a.products().db(), e.model, where,
                                  "ORDER BY `" + col + "` ASC" + (hasId ? ", id ASC" : "") + " LIMIT " +
                                      std::to_string(kMirrorBatch),
                                  true, args, e.omit);
  if (rows.empty()) return 0;
  json::Array items;
  items.reserve(rows.size());
  for (const auto& r : rows) {
    json::Object data = r;
    // Entries with a child model carry the child rows that point at this row's id through childFK,
    // under "items".
    if (!e.childModel.empty()) {
      json::Array kids;
      for (auto& k : catalog::childRows(ctx, a.products(), e.childModel, e.childFK, false, textId(r)))
        kids.push_back(std::move(k));
      data.append("items", std::move(kids));
    }
    json::Object item{{"id", textId(r)}, {"data", std::move(data)}};
    const json::Value* tv = r.get(e.timeField);
    // updatedAt is sent only when the row's time field is set.
    if (tv && !tv->isNull()) item.append("updatedAt", *tv);
    items.push_back(std::move(item));
  }
  // mirrorSend throws on transport and HTTP errors, so the cursor below moves only after the cloud
  // has answered.
  const int64_t accepted = mirrorSend(a, ctx, t, e.kind, std::move(items), false);
  const json::Value* last = rows.back().get(e.timeField);
  // The cursor takes the last row's time and, when the model has an id, its id.
  if (last && !last->isNull()) {
    a.setSyncSetting(ctx, branch, atKey, *last);
    if (hasId) a.setSyncSetting(ctx, branch, idKey, textId(rows.back()));
  }
  return accepted;
}

// Returns "count|latestMillis", e.g. "42|5000", or "42|" when the model has no updated_at or the
// maximum is NULL. It returns "" on any error or unreadable date, and an empty signature disables
// the gate.
std::string signature(CloudNative& a, const platform::Context& ctx, const catalog::MirrorEntry& e,
                      const catalog::PmModel& m, const std::string& where, const std::vector<sqlitedb::Arg>& args) {
  try {
    std::string sql = std::string("SELECT COUNT(*), ") +
                      (catalog::hashHasUpdatedAt(e.model) ? "MAX(updated_at)" : "NULL") + " FROM `" + m.table + "`";
    if (!where.empty()) sql += " WHERE " + where;
    auto row = a.products().db().queryRowv(ctx, sql, args);
    if (!row) return "";
    std::string sig = std::to_string((*row)[0].asInt()) + "|";
    if (!(*row)[1].isNull()) {
      auto at = catalog::jsDate(catalog::prismaValue('t', (*row)[1], false));
      if (!at) return "";
      sig += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count());
    }
    return sig;
  } catch (const std::exception&) {
    return "";
  }
}

int64_t hashKind(CloudNative& a, const platform::Context& ctx, const std::string& branch, const CloudTarget& t,
                 const catalog::MirrorEntry& e, const catalog::PmModel& m) {
  std::string where;
  std::vector<sqlitedb::Arg> args;
  kindConditions(e, branch, where, args);
  const std::string sig = signature(a, ctx, e, m, where, args);
  const std::string gateKey = e.kind + "|" + branch;
  const TimePoint now = a.now();
  // The gate holds only when the last snapshot check for this kind and branch saw the same
  // signature less than kHashGate ago.
  const bool gated = !sig.empty() && a.withSync([&](CloudNative::SyncState& s) {
    auto it = s.mirrorGate.find(gateKey);
    return it != s.mirrorGate.end() && it->second.first == sig && now - it->second.second < kHashGate;
  });
  if (gated) return 0;
  auto rows = catalog::prismaFind(ctx, a.products().db(), e.model, where, "", true, args, e.omit);
  if (!e.skipKeys.empty()) {
    std::vector<std::regex> res;
    // skipKeys are regular expressions; a row whose key matches any of them anywhere is dropped,
    // and a row without a string key is tested as "".
    for (const auto& k : e.skipKeys) res.emplace_back(k);
    std::erase_if(rows, [&](const json::Object& r) {
      const json::Value* k = r.get("key");
      const std::string key = k && k->isString() ? k->asString() : "";
      return std::any_of(res.begin(), res.end(), [&](const std::regex& re) { return std::regex_search(key, re); });
    });
  }
  // Sorting by id, stable for equal ids, keeps the hash independent of the order the query
  // returned rows in.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const json::Object& x, const json::Object& y) { return textId(x) < textId(y); });
  json::Array canon;
  canon.reserve(rows.size());
  for (const auto& r : rows) canon.push_back(json::Object{{"id", textId(r)}, {"data", r}});
  std::string text;
  // The hash is taken over the rows as read, before protectSecrets rewrites any value.
  json::writeJSJSON(text, json::Value(canon));
  const std::string hash = catalog::sha256Hex(text);
  const std::string hashKey = "sync.mirror_" + e.kind + "_hash";
  auto setGate = [&] { a.withSync([&](CloudNative::SyncState& s) { s.mirrorGate[gateKey] = {sig, now}; }); };
  const json::Value stored = getSyncSetting(a, ctx, branch, hashKey);
  // When the hash matches, nothing is sent, but the gate is refreshed so the read is skipped for
  // the next kHashGate.
  if (stored.isString() && stored.asString() == hash) {
    setGate();
    return 0;
  }
  json::Array items;
  items.reserve(rows.size());
  for (const auto& r : rows) items.push_back(json::Object{{"id", textId(r)}, {"data", protectSecrets(a, r)}});
  // Snapshots larger than kMirrorCeiling rows are still sent whole; only a log line is written.
  if (items.size() > kMirrorCeiling)
    platform::logf("[ЗЕРКАЛО] {}: полный снимок {} строк — больше потолка облака (5000), хвост не доедет", e.kind,
                   items.size());
  const int64_t accepted = mirrorSend(a, ctx, t, e.kind, std::move(items), true);
  // The hash and gate are stored only after the send returns; a failed send throws first, so the
  // next pass tries the snapshot again.
  a.setSyncSetting(ctx, branch, hashKey, hash);
  setGate();
  return accepted;
}

}  // namespace

// Only rows whose key is a secret setting key are changed; null values, empty strings and values
// already starting with "enc:v1:" pass through. Other values are serialised to text if they aren't
// strings and then encrypted, and an encryption failure sends null instead of the plain value.
json::Object protectSecrets(CloudNative& a, const json::Object& row) {
  const json::Value* key = row.get("key");
  if (!key || !key->isString() || !catalog::secretSettingKey(key->asString())) return row;
  const json::Value* value = row.get("value");
  if (!value || value->isNull()) return row;
  if (value->isString() && (value->asString().empty() || value->asString().starts_with("enc:v1:"))) return row;
  const std::string plain = value->isString() ? value->asString() : json::marshal(*value);
  json::Object out = row;
  try {
    out.set("value", catalog::encryptSecret(a.products(), plain));
  } catch (const std::exception&) {
    out.set("value", json::Value());
  }
  return out;
}

// Posts one kind's items with the full flag and returns data.accepted from the reply, truncated
// toward zero; a non-finite count gives 0, and HTTP errors propagate from catalog::ax.
int64_t mirrorSend(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, const std::string& kind,
                   json::Array items, bool full) {
  (void)a;
  net::Headers h;
  h.set(t.hdr, t.key);
  const json::Value body = json::Object{{"kind", kind}, {"items", std::move(items)}, {"full", full}};
  const json::Value ans = catalog::ax(ctx, "POST", t.url + "/api/sync/mirror", h, &body, {}, kMirrorCall);
  const json::Value* data = ans.isAnyObject() ? (ans.isMap() ? ans.asMap().get("data") : ans.asObject().get("data"))
                                              : nullptr;
  const json::Value* acc = data && data->isAnyObject()
                               ? (data->isMap() ? data->asMap().get("accepted") : data->asObject().get("accepted"))
                               : nullptr;
  const double n = catalog::jsNumOf(acc);
  return std::isfinite(n) ? static_cast<int64_t>(n) : 0;
}

int64_t mirrorKind(CloudNative& a, const platform::Context& ctx, const std::string& branch, const CloudTarget& t,
                   const catalog::MirrorEntry& e) {
  const auto& models = catalog::prismaModels();
  auto it = models.find(e.model);
  // A registry entry whose model is unknown is skipped without a log line.
  if (it == models.end()) return 0;
  return e.strategy == "hash" ? hashKind(a, ctx, branch, t, e, it->second) : timeKind(a, ctx, branch, t, e, it->second);
}

json::Value pushMirror(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  auto t = a.resolveCloud(ctx, branch);
  if (!t) return json::Map{{"sent", 0}, {"online", false}};
  int64_t sent = 0;
  json::Object perKind;
  // One kind's failure is logged and the loop goes on; only kinds with a nonzero accepted count
  // appear in perKind and in sent.
  for (const auto& e : catalog::mirrorRegistry()) {
    try {
      const int64_t n = mirrorKind(a, ctx, branch, *t, e);
      if (n != 0) {
        perKind.append(e.kind, n);
        sent += n;
      }
    } catch (const std::exception& ex) {
      platform::logf("[MIRROR] {}: {}", e.kind, ex.what());
    }
  }
  if (sent != 0) {
    std::string text;
    json::writeJSJSON(text, json::Value(perKind));
    platform::logf("[MIRROR] отправлено {}: {}", json::jsNumberOut(static_cast<double>(sent)), text);
  }
  return json::Map{{"sent", sent}, {"perKind", std::move(perKind)}, {"online", true}};
}

}  // namespace cloud
