// The "/api/sync/" routes: the sync screen's status, run, catalogue pull and
// reconciliation through the agent's "sync-call", the unsent queue, and the
// peer routes behind the cloud API key (the push acknowledgement and the
// product pull).
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include <openssl/crypto.h>

#include "catalog/cloud/cloudagent.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/product/productlist.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "re2/re2.h"

namespace catalog {

namespace {

// The length check comes first because CRYPTO_memcmp compares a fixed count of bytes; the
// comparison's time does not depend on where the first differing byte lies.
bool keyMatches(const std::string& want, const std::string& got) {
  return want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

// The peer gate: with CLOUD_API_KEY set exactly one "X-Api-Key" header of
// that value (compared in constant time), the handler then runs with an
// empty user; without it any signed-in user.
net::Handler apiKeyGate(Products& p, RouteFn fn) {
  // The signed-in handler is built once but used only when CLOUD_API_KEY is empty, so key or
  // sign-in is chosen per request from the environment, not at registration.
  net::Handler inner = signedIn(p, fn);
  return [&p, fn, inner](net::ResponseWriter& w, net::Request& r) {
    const std::string key = p.env("CLOUD_API_KEY");
    if (key.empty()) return inner(w, r);
    // Zero headers or two or more X-Api-Key headers all answer 401, even when one of them holds
    // the right key.
    auto got = r.headers.values("X-Api-Key");
    if (got.size() != 1 || !keyMatches(key, got[0]))
      return writeJSON(w, 401, json::Map{{"success", false}, {"message", "Неверный API-ключ"}});
    // A caller admitted by the key gets an empty User, so its BranchID is empty; syncPull then
    // takes the branch from the query.
    fn(p, w, r, User{});
  };
}

// Falsy members (missing, null, zero, empty) read "0" so messages never show a gap; e.g. {"sales":
// 3} with no "returns" gives "3" and "0".
std::string textOr0(const json::Value& r, const char* k) {
  const json::Value& v = r[k];
  return truthy(v) ? jsAnyString(v) : std::string("0");
}

// When bridgeAct gives nothing it has already answered, so only a returned value is wrapped in a
// 200 envelope.
void syncStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto res = bridgeAct(p, w, r, "sync-call", "/status", "status", {}, u);
  if (res) ok(w, 200, *res, "OK");
}

void syncRun(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // bodyOr only checks the body here; its value is unused, and on failure it has already answered.
  if (!bodyOr(p, w, r)) return;
  auto res = bridgeAct(p, w, r, "sync-call", "/run", "run", {}, u);
  if (res) ok(w, 200, *res, "Синхронизация выполнена");
}

void syncPullCatalog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!bodyOr(p, w, r)) return;
  auto res = bridgeAct(p, w, r, "sync-call", "/pull-catalog", "pull-catalog", {}, u);
  if (!res) return;
  const json::Value& rv = *res;
  // Only an object with a truthy "online" counts as success; e.g. {"online": true, "pulled": 12,
  // "skipped": 3} reads "Скачано товаров: 12 (существующих пропущено: 3)".
  if (rv.isAnyObject() && truthy(rv["online"])) {
    return ok(w, 200, rv,
              "Скачано товаров: " + jsTemplate(rv, "pulled") + " (существующих пропущено: " + textOr0(rv, "skipped") +
                  ")");
  }
  // Any other result, a non-object included, answers 502 with the agent's "error" text when
  // truthy, else the cloud-unavailable text.
  const json::Value err = rv.isAnyObject() ? rv["error"] : json::Value();
  writeJSON(w, 502,
            json::Map{{"success", false}, {"message", truthy(err) ? jsAnyString(err) : std::string("Облако недоступно")}});
}

void syncReconcile(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that is not ok goes to the fallback with the raw bytes that were read.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value* dv = b.obj.isMap() ? b.obj.asMap().get("days") : nullptr;
  // Absent, non-numeric and zero days become 30; values above 365 are capped, e.g. 1000 becomes
  // 365; negative infinity goes to the fallback.
  double days = jsNumOf(dv);
  if (std::isnan(days) || days == 0) days = 30;
  if (days == -std::numeric_limits<double>::infinity()) return toLegacy(p, w, r, b.raw);
  days = std::min(days, 365.0);
  auto res = bridgeAct(p, w, r, "sync-call", "/reconcile", "reconcile", json::Map{{"days", days}}, u);
  if (!res) return;
  const json::Value& rv = *res;
  // Members are read only from an object, so a non-object result counts as no skipped, no error
  // and no queued.
  auto member = [&](const char* k) { return rv.isAnyObject() ? rv[k] : json::Value(); };
  // The checks run in order: skipped answers 200 with its own text, then error answers 502, then
  // queued or the all-matching message.
  if (truthy(member("skipped"))) return ok(w, 200, rv, jsAnyString(member("skipped")));
  if (truthy(member("error")))
    return writeJSON(w, 502, json::Map{{"success", false},
                                       {"message", "Не удалось свериться с облаком: " + jsAnyString(member("error"))}});
  std::string msg = "Всё сходится: проверено записей " + jsTemplate(rv, "checked");
  if (truthy(member("queued")))
    msg = "В облаке не хватало " + textOr0(rv, "sales") + " чеков и " + textOr0(rv, "returns") +
          " возвратов — отправляем";
  ok(w, 200, rv, msg);
}

// Lists at most 200 unsent outbox rows of the user's branch, newest first, then joins receipt
// numbers from sales in a second query.
void syncQueue(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  sqlitedb::Result rows;
  try {
    rows = p.db().query(r.ctx,
                        "SELECT id, table_name, operation, record_id, payload, created_at FROM sync_outbox "
                        "WHERE synced_at IS NULL AND branch_id = ? ORDER BY created_at DESC, id ASC LIMIT 200",
                        u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // saleOf is indexed like rows so the second loop finds each row's sale id; ids keeps each
  // distinct sale id once, in first-seen order, for the IN list.
  std::vector<json::Value> saleOf(rows.size());
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string table = rows[i][1].asText();
    json::Value sid;
    // A sale row's sale is its record_id; a return row's sale is "saleId" in its JSON payload;
    // rows of other tables have none and are skipped here.
    if (table == "sale") {
      sid = rows[i][3].asText();
    } else if (table == "return") {
      auto pl = rows[i][4].isNull() ? std::nullopt : json::tryParse(rows[i][4].asText());
      if (pl && pl->isMap()) sid = (*pl)["saleId"];
    }
    if (!truthy(sid)) continue;
    // A truthy sale id that is not a string, such as a number in a payload, hands the request to
    // the fallback with an empty body.
    if (!sid.isString()) return toLegacy(p, w, r, std::string());
    saleOf[i] = sid;
    if (seen.insert(sid.asString()).second) ids.push_back(sid.asString());
  }
  std::map<std::string, json::Value> receipt;
  if (!ids.empty()) {
    // One placeholder per distinct id: three ids give "IN (?, ?, ?)".
    std::string sql = "SELECT id, receipt_no FROM sales WHERE id IN (?";
    for (std::size_t i = 1; i < ids.size(); ++i) sql += ", ?";
    sql += ")";
    std::vector<sqlitedb::Arg> args(ids.begin(), ids.end());
    try {
      for (const auto& row : p.db().queryv(r.ctx, sql, args))
        receipt[row[0].asText()] = row[1].isNull() ? json::Value() : json::Value(row[1].asText());
    } catch (const std::exception& e) {
      return fail(p, w, e);
    }
  }
  json::Array items;
  json::Map byType;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string table = rows[i][1].asText();
    json::Map item{{"id", rows[i][0].asText()},
                   {"tableName", table},
                   {"operation", rows[i][2].asText()},
                   {"recordId", rows[i][3].asText()},
                   {"createdAt", prismaValue('t', rows[i][5], false)}};
    // Sale and return rows get receiptNo only when their sale was found (a NULL receipt_no gives
    // null); rows of other tables always carry receiptNo null.
    if (table == "sale" || table == "return") {
      if (saleOf[i].isString())
        if (auto f = receipt.find(saleOf[i].asString()); f != receipt.end()) item.set("receiptNo", f->second);
    } else {
      item.set("receiptNo", json::Value());
    }
    items.push_back(std::move(item));
    // byType counts items per table name; the first row of a table creates its entry, so only
    // tables present in the list appear.
    json::Value& n = byType[table];
    n = n.asInt() + 1;
  }
  // total is the number of listed rows, capped at 200 by the LIMIT, not the number of all unsent
  // rows.
  const std::size_t total = items.size();
  ok(w, 200, json::Map{{"total", total}, {"byType", std::move(byType)}, {"items", std::move(items)}}, "OK");
}

// Acknowledges a pushed batch without storing anything: each record's "id", or null when missing
// or not an object, is echoed in order.
void syncPush(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto b = bodyOr(p, w, r);
  if (!b) return;
  const json::Value& recs = (*b)["records"];
  if (!recs.isArray()) return bad(w, 400, "records должен быть массивом");
  json::Array accepted;
  for (const auto& e : recs.asArray()) {
    // A null element ends the whole request with a 500 through nktExpressFail, so no part of the
    // batch is acknowledged.
    if (e.isNull())
      return nktExpressFail(p, w, r, u.BranchID, "/push",
                            NktAxiosErr(500, "Cannot read properties of null (reading 'id')"));
    const json::Value* id = e.isAnyObject() ? (e.isMap() ? e.asMap().get("id") : e.asObject().get("id")) : nullptr;
    accepted.push_back(id ? *id : json::Value());
  }
  const std::size_t n = accepted.size();
  ok(w, 200, json::Map{{"acceptedIds", std::move(accepted)}, {"count", n}}, "Данные приняты");
}

// A `since` of the pull: a date, a UTC time with minutes, or a UTC time with
// seconds and up to three fraction digits, "Z" at the end of the times.
std::optional<std::chrono::system_clock::time_point> sinceTime(const std::string& s) {
  // Captures year, month and day, then optionally hour and minute, seconds, and 1 to 3 fraction
  // digits; any time part needs the trailing "Z".
  static const re2::RE2 re(R"((\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?Z)?)");
  std::string y, mo, d, h, mi, sec, frac;
  if (!re2::RE2::FullMatch(s, re, &y, &mo, &d, &h, &mi, &sec, &frac)) return std::nullopt;
  std::tm t{};
  t.tm_year = std::stoi(y) - 1900;
  t.tm_mon = std::stoi(mo) - 1;
  t.tm_mday = std::stoi(d);
  t.tm_hour = h.empty() ? 0 : std::stoi(h);
  t.tm_min = mi.empty() ? 0 : std::stoi(mi);
  t.tm_sec = sec.empty() ? 0 : std::stoi(sec);
  // Out-of-range fields are rejected before timegm; a day past the month's end gets through here
  // and is caught below.
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59) return std::nullopt;
  const std::tm want = t;
  // timegm normalises t in place, so a day that rolls over changes tm_mday or tm_mon; e.g.
  // 2024-02-30 becomes 2024-03-01 and differs from want.
  const time_t secs = timegm(&t);
  if (t.tm_mday != want.tm_mday || t.tm_mon != want.tm_mon) return std::nullopt;  // 2024-02-30
  int ms = 0;
  // Fraction digits are padded on the right to milliseconds: ".5" becomes 500 and ".05" becomes
  // 50.
  if (!frac.empty()) {
    while (frac.size() < 3) frac += '0';
    ms = std::stoi(frac);
  }
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

// Returns up to 500 products of one branch, ordered by id, and only those updated after since when
// it is given.
void syncPull(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  // A signed-in user's branch wins over the query's branchId; through the API key the user is
  // empty, so branchId must be sent.
  std::string branch = u.BranchID;
  if (branch.empty()) branch = qv(*q, "branchId");
  if (branch.empty()) return bad(w, 400, "Не указан филиал");
  std::string sql = "SELECT id, branch_id, name, price_in, price_out, is_active FROM products WHERE branch_id = ?";
  std::vector<sqlitedb::Arg> args{sqlitedb::Arg(branch)};
  if (const std::string since = qv(*q, "since"); !since.empty()) {
    auto t = sinceTime(since);
    // An unreadable since goes to the fallback instead of answering 400.
    if (!t) return toLegacy(p, w, r, std::string());
    sql += " AND updated_at > ?";
    args.emplace_back(*t);
  }
  sql += " ORDER BY id LIMIT 500";
  json::Array products;
  try {
    for (const auto& row : p.db().queryv(r.ctx, sql, args))
      products.push_back(json::Map{{"id", row[0].asText()},
                                   {"branchId", row[1].asText()},
                                   {"name", row[2].isNull() ? json::Value() : json::Value(row[2].asText())},
                                   {"priceIn", row[3].isNull() ? 0.0 : row[3].asDouble()},
                                   {"priceOut", row[4].isNull() ? 0.0 : row[4].asDouble()},
                                   {"isActive", !row[5].isNull() && row[5].asInt() != 0}});
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  ok(w, 200, json::Map{{"products", std::move(products)}}, "OK");
}

}  // namespace

// One trailing slash is dropped, then method and path must match one of the seven paths registered
// in routeCloudSync.
bool OwnsCloudSync(const net::Request& r) {
  std::string_view path = r.path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (r.method == "GET") return path == "/api/sync/status" || path == "/api/sync/queue" || path == "/api/sync/pull";
  if (r.method == "POST")
    return path == "/api/sync/run" || path == "/api/sync/pull-catalog" || path == "/api/sync/reconcile" ||
           path == "/api/sync/push";
  return false;
}

void routeCloudSync(Products& p) {
  // Each route is registered with and without a trailing slash; the "{$}" pattern matches only the
  // path ending exactly in "/".
  auto both = [&](const std::string& pattern, const net::Handler& h) {
    p.mux->handle(pattern, h);
    p.mux->handle(pattern + "/{$}", h);
  };
  // push and pull sit behind apiKeyGate; status and queue need only sign-in; run, pull-catalog and
  // reconcile need the named permission.
  both("POST /api/sync/push", apiKeyGate(p, syncPush));
  both("GET /api/sync/pull", apiKeyGate(p, syncPull));
  both("GET /api/sync/status", signedIn(p, syncStatus));
  both("GET /api/sync/queue", signedIn(p, syncQueue));
  both("POST /api/sync/run", auth(p, "settings.edit", syncRun));
  both("POST /api/sync/pull-catalog", auth(p, "settings.edit", syncPullCatalog));
  both("POST /api/sync/reconcile", auth(p, "reports.own_sales", syncReconcile));
}

}  // namespace catalog
