// The national catalogue's nine dictionaries in the store (nkt_dict_items):
// pulled from the cloud by cursor, downloaded again whole when the store's
// copy fell behind, and after each run the branch's category-to-TNVED
// pairs cleaned and exchanged with the cloud (nkt_oktru_tnved).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "catalog/cloud/ax.h"
#include "catalog/cloudsync/nktdictlist.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Rows per multi-row INSERT: 1201 items take three statements of 500, 500 and 201 rows.
constexpr std::size_t kDictBatch = 500;
constexpr auto kDictCall = std::chrono::seconds(120);
constexpr auto kTnvedCall = std::chrono::seconds(30);
// A full re-download of one dictionary happens at most once a week. It is tracked in state under
// "@full:" plus the dictionary name.
constexpr auto kFullAgain = std::chrono::hours(24 * 7);
// Cap on own pairs sent, applied after sorting, so it is always the first 5000 in sort order that
// go.
constexpr std::size_t kOwnPairsMax = 5000;

// Accepts both the map and the object kind. A missing key or any other kind yields one shared
// empty value.
const json::Value& member(const json::Value& v, std::string_view k) {
  static const json::Value none;
  if (v.isMap()) {
    const json::Value* x = v.asMap().get(k);
    return x ? *x : none;
  }
  if (v.isObject()) {
    const json::Value* x = v.asObject().get(k);
    return x ? *x : none;
  }
  return none;
}

// The request of one dictionary: (payload, items).
std::pair<json::Value, json::Array> dictRequest(const platform::Context& ctx, const CloudTarget& t,
                                                const std::string& dict, const std::string& cursor) {
  net::Headers h;
  h.set(t.hdr, t.key);
  catalog::AxParams params;
  // With no cursor, since is omitted and the whole dictionary is requested.
  if (!cursor.empty()) params.emplace_back("since", cursor);
  json::Value ans = catalog::ax(ctx, "GET", t.url + "/api/nkt-dict/" + dict, h, nullptr, params, kDictCall);
  // Uses the data envelope when it is truthy, otherwise the bare answer, so both reply forms are
  // read the same way.
  json::Value payload = catalog::truthy(member(ans, "data")) ? member(ans, "data") : ans;
  const json::Value& items = member(payload, "items");
  json::Array list = items.isArray() ? items.asArray() : json::Array{};
  return {std::move(payload), std::move(list)};
}

// A missing or non-numeric total becomes 0, which callers treat as unknown and leave out of their
// results.
double cloudTotal(const json::Value& payload) {
  const double n = catalog::jsNumOf(member(payload, "total"), true);
  return std::isnan(n) ? 0 : n;
}

// One dictionary; throws its failure.
json::Value pullDict(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, const std::string& dict,
                     const std::string& cursor, int64_t have, json::Map& state) {
  auto [payload, items] = dictRequest(ctx, t, dict, cursor);
  const double total = cloudTotal(payload);
  const TimePoint now = a.now();
  const std::string fullKey = "@full:" + dict;
  bool recent = false;
  if (const json::Value* f = state.get(fullKey))
    if (auto at = catalog::jsDate(*f)) recent = now - *at < kFullAgain;
  // Worked example: the store holds 900 rows, a cursor pull returns 50 and the cloud total is
  // 1000. Since 1000 > 950 and no full pull happened within the week, everything is fetched again
  // without a cursor. A first run (no cursor) or an unknown total never triggers this.
  if (!cursor.empty() && total != 0 && total > static_cast<double>(have) + static_cast<double>(items.size()) &&
      !recent) {
    platform::logf("[НКТ] {}: в магазине {} из {} — качаем заново", dict, have, catalog::jsNumStr(total));
    auto again = dictRequest(ctx, t, dict, "");
    // The stamp is set before the upsert. If the upsert throws, the stamp stays in state, which
    // DictSync still saves, so the refetch waits a week.
    state.set(fullKey, mysqldb::JSTime(now));
    payload = std::move(again.first);
    items = std::move(again.second);
  }
  // Receiving nothing leaves this dictionary's cursor in state unchanged.
  if (!items.empty()) {
    upsertDictItems(a, ctx, dict, items);
    const json::Value& synced = member(payload, "syncedAt");
    // The next cursor is the cloud's syncedAt, or local now when it is absent.
    state.set(dict, catalog::truthy(synced) ? synced : json::Value(mysqldb::JSTime(now)));
    platform::logf("[НКТ] справочник {}: получено {} записей из облака", dict, items.size());
    json::Map r{{"dict", dict}, {"updated", static_cast<int64_t>(items.size())}};
    const double pt = cloudTotal(payload);
    if (pt != 0) r.set("total", pt);
    return r;
  }
  // have is reported only when nothing was updated.
  json::Map r{{"dict", dict}, {"updated", 0}, {"have", have}};
  if (total != 0) r.set("total", total);
  return r;
}

// Keeps ASCII digits only, e.g. "8471.30-000" becomes "847130000".
std::string digitsOnly(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace

void upsertDictItems(CloudNative& a, const platform::Context& ctx, const std::string& dict, const json::Array& items) {
  const auto& db = a.products().db();
  // Each chunk is its own statement. On a key collision only the listed columns are overwritten,
  // so id, dict and code keep their stored values.
  for (std::size_t from = 0; from < items.size(); from += kDictBatch) {
    const std::size_t to = std::min(items.size(), from + kDictBatch);
    std::string sql =
        "INSERT INTO nkt_dict_items (id, dict, code, name, name_kk, parent_code, level, has_child, retired_at, "
        "updated_at) VALUES ";
    std::vector<sqlitedb::Arg> args;
    args.reserve((to - from) * 9);
    // JSON types are mapped to arguments: bools become 1 or 0, and arrays or objects are sent as
    // marshalled JSON text.
    auto asSent = [](const json::Value& v) -> sqlitedb::Arg {
      if (v.isNull()) return sqlitedb::Arg();
      if (v.isString()) return sqlitedb::Arg(v.asString());
      if (v.isInt()) return sqlitedb::Arg(v.asInt());
      if (v.isNumber()) return sqlitedb::Arg(v.asDouble());
      if (v.isBool()) return sqlitedb::Arg(v.asBool() ? int64_t{1} : int64_t{0});
      return sqlitedb::Arg(json::marshal(v));
    };
    // Falsy values such as an empty string or null are stored as NULL.
    auto textOrNull = [](const json::Value& v) {
      return catalog::truthy(v) ? sqlitedb::Arg(catalog::jsAnyString(v)) : sqlitedb::Arg();
    };
    for (std::size_t i = from; i < to; ++i) {
      const json::Value& it = items[i];
      // The first row has no leading comma. updated_at is set by SQL, so each row binds nine
      // arguments.
      sql += i > from ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))" : "(?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))";
      args.emplace_back(mysqldb::NewID());
      args.emplace_back(dict);
      args.push_back(asSent(member(it, "code")));
      args.push_back(asSent(member(it, "name")));
      args.push_back(textOrNull(member(it, "nameKk")));
      args.push_back(textOrNull(member(it, "parentCode")));
      args.push_back(asSent(member(it, "level")));
      args.emplace_back(catalog::truthy(member(it, "hasChild")) ? int64_t{1} : int64_t{0});
      // A retiredAt that does not parse as a date is stored as NULL.
      auto retired = catalog::jsDate(member(it, "retiredAt"));
      args.push_back(retired ? sqlitedb::Arg(*retired) : sqlitedb::Arg());
    }
    sql +=
        " ON DUPLICATE KEY UPDATE name = VALUES(name), name_kk = VALUES(name_kk), parent_code = VALUES(parent_code), "
        "level = VALUES(level), has_child = VALUES(has_child), retired_at = VALUES(retired_at), updated_at = "
        "UTC_TIMESTAMP(3)";
    db.execv(ctx, sql, args);
  }
}

// With full set, state starts empty. Every cursor is then empty, so each dictionary is downloaded
// whole, and the saved state replaces the old one, including its "@full" stamps.
json::Value DictSync(CloudNative& a, const platform::Context& ctx, const std::string& branchIn, bool full) {
  const std::string branch = branchIn.empty() ? a.firstBranch(ctx) : branchIn;
  if (branch.empty()) return json::Map{{"skipped", "нет филиала"}};
  auto t = a.resolveCloud(ctx, branch);
  if (!t) return json::Map{{"skipped", "облако не подключено"}};
  json::Map state;
  if (!full) {
    json::Value s = a.settingAny(ctx, branch, "nkt.dict_synced_at");
    if (s.isMap()) state = s.asMap();
    else if (s.isObject())
      for (const auto& kv : s.asObject()) state.set(kv.K, kv.V);
  }
  std::map<std::string, int64_t> have;
  // If counting fails, have is empty, every n is 0, and every dictionary is downloaded whole.
  try {
    for (const auto& r : a.products().db().query(ctx, "SELECT dict, COUNT(*) AS n FROM nkt_dict_items GROUP BY dict"))
      have[r[0].asText()] = r[1].asInt();
  } catch (const std::exception&) {
    have.clear();
  }
  json::Array results;
  int64_t total = 0;
  for (const char* d : catalog::kNktDicts) {
    const std::string dict = d;
    const int64_t n = have.count(dict) ? have[dict] : 0;
    const json::Value* cur = state.get(dict);
    // A stored cursor is used only while the store has rows for that dictionary. With n = 0 the
    // dictionary is refetched whole.
    const std::string cursor = n > 0 && cur ? catalog::jsOrEmpty(*cur) : "";
    json::Value r;
    try {
      r = pullDict(a, ctx, *t, dict, cursor, n, state);
    } catch (const std::exception& e) {
      platform::logf("[НКТ] справочник {} не обновлён: {}", dict, e.what());
      r = json::Map{{"dict", dict}, {"error", std::string(e.what())}};
    }
    const json::Value& up = member(r, "updated");
    if (up.isNumber()) total += up.asInt();
    results.push_back(std::move(r));
  }
  // catchUpDictionaries reads this stamp to decide whether to run.
  state.set("@pulledAt", mysqldb::JSTime(a.now()));
  try {
    // A failed write is ignored, so the next run reuses the old cursors.
    a.writeKey(ctx, branch, "nkt.dict_synced_at", json::Value(state));
  } catch (const std::exception&) {
  }
  try {
    // Cleaning and sharing run after every pull, even when dictionaries failed. Their failures are
    // only logged.
    const int64_t dropped = dropRetiredTnved(a, ctx, branch);
    if (dropped > 0) platform::logf("[НКТ] убрано устаревших соответствий «категория → ТНВЭД»: {}", dropped);
  } catch (const std::exception& e) {
    platform::logf("[НКТ] чистка соответствий не выполнена: {}", e.what());
  }
  try {
    const TnvedShare s = shareTnved(a, ctx, branch, *t);
    if (s.sent > 0 || s.fresh > 0 || s.removed > 0)
      platform::logf("[НКТ] ТНВЭД с облаком: отправлено {}, общих {}, новых {}, убрано {}", s.sent, s.shared, s.fresh,
                     s.removed);
  } catch (const catalog::AxErr& e) {
    // An AxErr with a non-zero status is logged by status, otherwise by its message.
    if (e.status != 0)
      platform::logf("[НКТ] обмен ТНВЭД с облаком не выполнен: {}", e.status);
    else
      platform::logf("[НКТ] обмен ТНВЭД с облаком не выполнен: {}", e.what());
  } catch (const std::exception& e) {
    platform::logf("[НКТ] обмен ТНВЭД с облаком не выполнен: {}", e.what());
  }
  return json::Map{{"result", std::move(results)}, {"total", total}};
}

// Runs DictSync without full only when the last run is unknown or at least 24 hours old.
json::Value catchUpDictionaries(CloudNative& a, const platform::Context& ctx, const std::string& branchIn) {
  const std::string branch = branchIn.empty() ? a.firstBranch(ctx) : branchIn;
  if (branch.empty()) return json::Map{{"skipped", true}, {"reason", "нет филиала"}};
  const json::Value s = a.settingAny(ctx, branch, "nkt.dict_synced_at");
  std::optional<TimePoint> last;
  if (s.isAnyObject()) {
    last = catalog::jsDate(member(s, "@pulledAt"));
    // Without @pulledAt, falls back to the latest per-dictionary date. This needs every dictionary
    // to have a parseable date; one missing date makes the age unknown, and the sync runs.
    if (!last) {
      for (const char* d : catalog::kNktDicts) {
        auto at = catalog::jsDate(member(s, d));
        if (!at) {
          last.reset();
          break;
        }
        if (!last || *at > *last) last = at;
      }
    }
  }
  const TimePoint now = a.now();
  // For example, a run 23 hours ago is skipped with ageMs 82800000.
  if (last && now - *last < std::chrono::hours(24))
    return json::Map{{"skipped", true},
                     {"ageMs", static_cast<int64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count())}};
  return DictSync(a, ctx, branch, false);
}

int64_t dropRetiredTnved(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  const auto& db = a.products().db();
  // With no live TNVED code in the store (a first download that failed),
  // every pair would read as dead: nothing is cleaned until it is loaded.
  auto live = db.queryRow(ctx, "SELECT COUNT(*) FROM nkt_dict_items WHERE dict = 'tnved' AND retired_at IS NULL");
  if (!live || (*live)[0].asInt() == 0) return 0;
  auto rows = db.query(ctx, "SELECT id, tnved FROM nkt_oktru_tnved WHERE branch_id = ?", branch);
  if (rows.size() == 0) return 0;
  std::vector<std::string> codes;
  std::set<std::string> seen;
  // Collects distinct codes in first-seen order. There is at least one, because rows is not empty.
  for (const auto& r : rows)
    if (seen.insert(r[1].asText()).second) codes.push_back(r[1].asText());
  std::string sql = "SELECT code FROM nkt_dict_items WHERE dict = 'tnved' AND retired_at IS NULL AND code IN (";
  std::vector<sqlitedb::Arg> args;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(codes[i]);
  }
  sql += ")";
  std::set<std::string> alive;
  for (const auto& r : db.queryv(ctx, sql, args)) alive.insert(r[0].asText());
  std::vector<sqlitedb::Arg> dead;
  std::string del = "DELETE FROM nkt_oktru_tnved WHERE id IN (";
  for (const auto& r : rows) {
    // Every pair whose code is not live is deleted, whatever its source.
    if (alive.count(r[1].asText())) continue;
    del += dead.empty() ? "?" : ",?";
    dead.emplace_back(r[0].asText());
  }
  if (dead.empty()) return 0;
  del += ")";
  db.execv(ctx, del, dead);
  return static_cast<int64_t>(dead.size());
}

// Sends the branch's own pairs when they changed, fetches the shared list, inserts pairs the store
// lacks, and brings cloud-sourced rows in line with it. Rows are read once up front, and all later
// steps work from that snapshot.
TnvedShare shareTnved(CloudNative& a, const platform::Context& ctx, const std::string& branch, const CloudTarget& t) {
  const auto& db = a.products().db();
  struct Row {
    std::string id, oktru, tnved, source;
    double hits;
  };
  std::vector<Row> rows;
  for (const auto& r :
       db.query(ctx, "SELECT id, oktru_code, tnved, source, hits FROM nkt_oktru_tnved WHERE branch_id = ? ORDER BY id",
                branch))
    rows.push_back({r[0].asText(), r[1].asText(), r[2].asText(), r[3].asText(), r[4].asDouble()});
  std::vector<const Row*> own;
  for (const auto& r : rows)
    if (r.source != "cloud") own.push_back(&r);
  // Sorting by the concatenated codes makes the digest independent of row ids. The stable sort
  // keeps id order on ties.
  std::stable_sort(own.begin(), own.end(),
                   [](const Row* x, const Row* y) { return x->oktru + x->tnved < y->oktru + y->tnved; });
  if (own.size() > kOwnPairsMax) own.resize(kOwnPairsMax);
  json::Array list;
  for (const Row* r : own) list.push_back(json::Object{{"oktru", r->oktru}, {"tnved", r->tnved}});
  const json::Value listV = list;
  const std::string digest = platform::sha1Hex(json::marshal(listV));
  TnvedShare out;
  net::Headers h;
  h.set(t.hdr, t.key);
  const json::Value stored = a.settingAny(ctx, branch, "nkt.tnved_shared_hash");
  // An unchanged list skips the POST. The hash is written only after the POST call returns.
  if (!(stored.isString() && stored.asString() == digest)) {
    const json::Value body = json::Map{{"pairs", listV}};
    catalog::ax(ctx, "POST", t.url + "/api/catalog/tnved-map", h, &body, {}, kTnvedCall);
    a.writeKey(ctx, branch, "nkt.tnved_shared_hash", digest);
    out.sent = static_cast<int64_t>(list.size());
  }
  const json::Value ans = catalog::ax(ctx, "GET", t.url + "/api/catalog/tnved-map", h, nullptr, {}, kTnvedCall);
  const json::Value& pairs = member(member(ans, "data"), "pairs");
  // A TNVED code must be 6 to 10 digits after non-digits are stripped. An OKTRU code is 3–4-digit
  // groups joined by hyphens, optionally ending in a hyphen and more digits, e.g. "1234-567".
  static const std::regex tnvedRe(R"(^\d{6,10}$)"), oktruRe(R"(^\d{3,4}(-\d{3,4})*(-\d+)?$)");
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::pair<std::string, std::string>, double>> shared;
  if (pairs.isArray()) {
    for (const json::Value& p : pairs.asArray()) {
      if (!p.isAnyObject()) continue;
      const std::string tn = digitsOnly(catalog::jsOrEmpty(member(p, "tnved")));
      const std::string ok = catalog::jsOrEmpty(member(p, "oktru"));
      if (!std::regex_match(tn, tnvedRe) || !std::regex_match(ok, oktruRe)) continue;
      double stores = catalog::jsNumOf(member(p, "stores"), true);
      // A zero or missing stores value becomes 2.
      if (stores == 0 || std::isnan(stores)) stores = 2;
      const std::string key = ok + "|" + tn;
      // For a repeated pair, the last stores value wins while the order keeps its first
      // appearance.
      if (!shared.count(key)) order.push_back(key);
      shared[key] = {{ok, tn}, stores};
    }
  }
  out.shared = static_cast<int64_t>(order.size());
  std::set<std::string> existing;
  // existing covers own and cloud rows alike, so a pair the store already has as its own is not
  // added again.
  for (const auto& r : rows) existing.insert(r.oktru + "|" + r.tnved);
  for (const auto& key : order) {
    if (existing.count(key)) continue;
    const auto& [codes, stores] = shared[key];
    auto res = db.exec(ctx,
                       "INSERT IGNORE INTO nkt_oktru_tnved (id, branch_id, oktru_code, tnved, source, hits, updated_at) "
                       "VALUES (?, ?, ?, ?, 'cloud', ?, UTC_TIMESTAMP(3))",
                       mysqldb::NewID(), branch, codes.first, codes.second, stores);
    // fresh counts only rows the INSERT IGNORE actually added.
    out.fresh += res.rowsAffected > 0 ? 1 : 0;
  }
  std::vector<sqlitedb::Arg> gone;
  std::string del = "DELETE FROM nkt_oktru_tnved WHERE id IN (";
  for (const auto& r : rows) {
    // Only cloud-sourced rows are deleted or have their hits updated; own pairs are never touched
    // here.
    if (r.source != "cloud") continue;
    auto it = shared.find(r.oktru + "|" + r.tnved);
    if (it == shared.end()) {
      del += gone.empty() ? "?" : ",?";
      gone.emplace_back(r.id);
    } else if (r.hits != it->second.second) {
      // hits follows the cloud's stores value. A failed update is ignored and retried on the next
      // run.
      try {
        db.exec(ctx, "UPDATE nkt_oktru_tnved SET hits = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                it->second.second, r.id);
      } catch (const std::exception&) {
      }
    }
  }
  if (!gone.empty()) {
    del += ")";
    db.execv(ctx, del, gone);
    out.removed = static_cast<int64_t>(gone.size());
  }
  return out;
}

}  // namespace cloud
