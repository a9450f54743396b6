/*
 * Runs the public name search of the national catalogue and normalizes its cards into NktItem
 * records. Barcode-like queries try the store cloud first; otherwise the search endpoint is called
 * with the configured timeout. A process-wide outage record, guarded by one mutex, keeps the last
 * failure reason and a 30-second window. While that window is open, default-URL searches fail at
 * once without calling the portal. Only a transport failure against the default URL opens the
 * window, and resetNktOutage closes it and clears the reason. cloudGetParams is a separate GET
 * helper against the branch's cloud configuration.
 */
#include "catalog/nkt/nktsearch.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/cloud/exchange.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/nkt/nktvals.h"
#include "net/client.h"
#include "platform/log.h"
#include "platform/worker.h"

namespace catalog {

namespace {

using nktvals::at;
using nktvals::orNull;

// Length of the window that nktPublicFailed opens; it is also the delay the Russian outage message
// announces.
constexpr auto kWindow = std::chrono::seconds(30);

// One shared instance for the whole process; every reader and writer takes mu first. A null clock
// means the system clock is used.
struct Outage {
  std::mutex mu;
  std::chrono::system_clock::time_point until{};
  std::string lastFail;
  platform::Clock* clock = nullptr;
};
Outage& outage() {
  static Outage o;
  return o;
}
// Must be called with o.mu held, as every caller here does.
std::chrono::system_clock::time_point nowOf(Outage& o) {
  return o.clock ? o.clock->now() : platform::systemClock().now();
}

// Only 8 to 14 ASCII digits count as a barcode, e.g. "4870204001234" (13). A query with spaces
// does not count.
bool barcodeLike(const std::string& q) {
  if (q.size() < 8 || q.size() > 14) return false;
  return std::all_of(q.begin(), q.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Renders a timeout in seconds for the log, e.g. 3000 ms gives "3s" and 2500 ms gives "2.5s".
std::string secondsText(std::chrono::milliseconds t) { return jsNumStr(double(t.count()) / 1000.0) + "s"; }

}  // namespace

bool nktPublicDown() {
  Outage& o = outage();
  std::lock_guard lk(o.mu);
  return nowOf(o) < o.until;
}

// Each failure restarts the window from now, so repeated failures keep the search down 30 s past
// the latest one.
void nktPublicFailed() {
  Outage& o = outage();
  std::lock_guard lk(o.mu);
  o.until = nowOf(o) + kWindow;
}

void nktSetFail(const std::string& reason) {
  Outage& o = outage();
  std::lock_guard lk(o.mu);
  o.lastFail = reason;
}

std::string nktFailReason() {
  Outage& o = outage();
  std::lock_guard lk(o.mu);
  return o.lastFail;
}

void setNktOutageClock(platform::Clock* c) {
  Outage& o = outage();
  std::lock_guard lk(o.mu);
  o.clock = c;
}

void resetNktOutage() {
  Outage& o = outage();
  std::lock_guard lk(o.mu);
  o.until = {};
  o.lastFail.clear();
}

std::chrono::milliseconds nktSearchTimeout(Products& p, const platform::Context& ctx) {
  constexpr std::chrono::milliseconds kDefault(3000);
  try {
    auto raw = settingValue(p, ctx, firstBranchID(p, ctx), "nkt.search_timeout");
    if (!raw) return kDefault;
    double s = jsNumberJSON(*raw);
    // The setting is in seconds and must be within 1..30. NaN, out-of-range values and a missing
    // setting give 3000 ms, and so does any exception while reading it.
    if (std::isnan(s) || s < 1 || s > 30) return kDefault;
    // Rounded to whole milliseconds, e.g. 2.5 gives 2500 ms and 1.0004 gives 1000 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(s * 1000)));
  } catch (const std::exception&) {
    return kDefault;
  }
}

std::string nktSearchURL(Products& p) {
  std::string u = p.env("NKT_SEARCH_URL");
  if (u.empty()) u = nktHosts(p).search;
  // Only one trailing slash is removed.
  if (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

json::Map searchAttrs(const json::Value& attrs) {
  json::Map out;
  if (!attrs.isArray()) return out;
  for (const json::Value& a : attrs.asArray()) {
    // Unlike the portal lookup, falsy or non-object elements are skipped here instead of failing
    // the search.
    if (!truthy(a) || !a.isAnyObject()) continue;
    json::Value code = orNull(at(a, "code"), at(a, "id"));
    if (!truthy(code)) continue;
    const json::Value* v = a.get("value");
    // The value falls back from "value" to "valueRu" and then to the first element of "values".
    // Null and empty-text values leave the code out of the map.
    if (!v || v->isNull()) v = a.get("valueRu");
    if (!v || v->isNull()) {
      v = nullptr;
      const json::Value& list = at(a, "values");
      if (list.isArray() && list.size() > 0) v = &list[0];
    }
    if (!v || v->isNull() || (v->isString() && v->asString().empty())) continue;
    out.set(jsAnyString(code), *v);
  }
  return out;
}

NktItem normalizeSearchItem(const json::Value& it) {
  NktItem r;
  json::Map attrs = searchAttrs(at(it, "attributes"));
  auto attr = [&](const char* k) -> const json::Value& {
    static const json::Value none;
    const json::Value* v = attrs.get(k);
    return v ? *v : none;
  };
  r.card = json::Map{{"brand", orNull(attr("brand"))},
                     {"country", orNull(attr("country"))},
                     {"tnved", orNull(attr("tnved"))},
                     {"article", orNull(attr("article"))},
                     {"measure", orNull(attr("measure_unit"), attr("measure"))},
                     {"quantity", orNull(attr("quantity"))},
                     {"packageQty", orNull(attr("a0238c5b"))},
                     {"manufacturer", orNull(attr("098223e4"), attr("a4282e5d"))},
                     {"producerCountry", orNull(attr("producer_country"))},
                     {"xtin", orNull(attr("xtin"))}};
  // The category code prefers fullCategoryCode over level 4. The name prefers level 4, then level
  // 3, then "".
  r.category = json::Map{{"code", orNull(at(it, "fullCategoryCode"), at(it, "categoryCodeL4"))},
                         {"name", truthy(at(it, "categoryNameRuL4"))   ? at(it, "categoryNameRuL4")
                                  : truthy(at(it, "categoryNameRuL3")) ? at(it, "categoryNameRuL3")
                                                                       : json::Value("")}};
  json::Array ancestors;
  // Levels run from 1 to 4 in order, and a level without a truthy code is left out. A card coded
  // only at levels 1 and 3 gets two ancestors.
  for (int n = 1; n <= 4; ++n) {
    const std::string l = std::to_string(n);
    const json::Value& code = at(it, "categoryCodeL" + l);
    if (!truthy(code)) continue;
    const json::Value& ru = at(it, "categoryNameRuL" + l);
    const json::Value& kk = at(it, "categoryNameKkL" + l);
    ancestors.push_back(json::Map{{"code", jsAnyString(code)},
                                  {"nameRu", truthy(ru) ? ru : json::Value("")},
                                  {"nameKk", truthy(kk) ? kk : json::Value("")}});
  }
  // The item may arrive in either object form, and both are copied member by member into raw.
  if (it.isAnyObject()) {
    if (const json::Map* m = it.ifMap()) r.raw = *m;
    else
      for (const auto& kv : it.asObject()) r.raw.set(kv.K, kv.V);
  }
  // Set after the copy, so it replaces any member of that name from the portal.
  r.raw.set("categoryAncestors", std::move(ancestors));
  r.ntin = orNull(at(it, "ntin"));
  r.gtin = orNull(at(it, "gtin"));
  json::Value name = orNull(at(it, "nameRu"), at(it, "nameKk"));
  r.name = jsAnyString(name);
  // Same shape as the portal lookup's found answer, plus category, so search and portal cards can
  // serve as the same lookup answer.
  r.m = json::Map{{"found", true},
                  {"gtin", r.gtin},
                  {"ntin", r.ntin},
                  {"name", name},
                  {"nameKk", orNull(at(it, "nameKk"))},
                  {"shortName", orNull(at(it, "shortNameRu"))},
                  {"card", r.card},
                  {"attributes", std::move(attrs)},
                  {"category", r.category},
                  {"raw", r.raw}};
  if (const json::Value* id = it.isAnyObject() ? it.get("id") : nullptr) r.m.set("nktId", *id);
  return r;
}

std::optional<json::Value> nktFromCloud(Products& p, const platform::Context& ctx, const std::string& code,
                                        std::chrono::milliseconds timeout) {
  try {
    auto t = cloudTarget(p, ctx, "");
    if (!t) return std::nullopt;
    net::Headers h;
    h.set(t->hdr, t->key);
    json::Value a = ax(ctx, "GET", t->url + "/api/store/nkt/barcode", h, nullptr, {{"code", code}}, timeout);
    const json::Value& d = at(a, "data");
    // A reply marked failed, or one without an inner data value, counts as no answer. The caller
    // then falls back to the public search, and so does every exception here.
    if (!d.isAnyObject() || truthy(at(d, "failed"))) return std::nullopt;
    const json::Value* inner = d.get("data");
    if (!inner || inner->isNull()) return std::nullopt;
    return *inner;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

NktSearch nktSearchByName(Products& p, const platform::Context& ctx, const std::string& query,
                          const json::Value* page, const json::Value* size) {
  NktSearch out;
  const std::string q = jsTrim(query);
  // A query under 2 UTF-16 units after trimming gives an empty result that is not marked failed.
  if (jsLength(q) < 2) return out;
  double pg = jsNumOf(page), sz = jsNumOf(size);
  // A missing or zero page becomes 0 and a missing or zero size becomes 20. Both are clamped
  // below, e.g. size 500 is sent as 100 and size -3 as 1.
  if (std::isnan(pg) || pg == 0) pg = 0;
  if (std::isnan(sz) || sz == 0) sz = 20;
  // A custom search URL skips the cloud shortcut, ignores the outage window and never opens it.
  const bool custom = !p.env("NKT_SEARCH_URL").empty();
  const std::chrono::milliseconds timeout = nktSearchTimeout(p, ctx);

  std::optional<json::Value> answer;
  // The cloud gets at most 2 s, even when the search timeout is longer.
  if (!custom && barcodeLike(q)) answer = nktFromCloud(p, ctx, q, std::min(timeout, std::chrono::milliseconds(2000)));
  if (!answer) {
    // While the window is open, the reason is the outage notice followed by the previous reason,
    // and no request is made.
    if (!custom && nktPublicDown()) {
      nktSetFail("недавний сбой связи с Нацкаталогом, повтор через 30 с: " + nktFailReason());
      out.failed = true;
      return out;
    }
    const json::Value body = json::Map{{"attributes", json::Map{}},
                                       {"baseNtin", nullptr},
                                       {"page", std::max(0.0, pg)},
                                       {"query", q},
                                       {"size", std::min(100.0, std::max(1.0, sz))},
                                       {"sort", "relevance"},
                                       {"withAttributesFilter", false},
                                       {"withCategoriesFilter", true}};
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    NktReply r;
    std::string err;
    bool transport = false;
    try {
      r = nktDo(ctx, "POST", whatwgURL(nktSearchURL(p)), "", &body, timeout, true);
    } catch (const std::exception& e) {
      err = e.what();
      transport = true;
    }
    // A falsy body fails the same way as a bad status or a transport error.
    if (transport || r.status != 200 || !truthy(r.value)) {
      platform::logf("[NKT] публичный поиск «{}» не ответил за {} мс (лимит {}): статус {}, {}", q, since(),
                     secondsText(timeout), r.status, transport ? err : std::string("<nil>"));
      // A transport failure gives the error text plus the elapsed ms, e.g. "timeout (3001 мс)". A
      // bad status gives its number, e.g. "ответ 502".
      const std::string reason =
          transport ? err + " (" + std::to_string(since()) + " мс)" : "ответ " + std::to_string(r.status);
      nktSetFail(reason);
      errorReport(p, ctx,
                  json::Map{{"source", "server"},
                            {"code", "nkt.search_failed"},
                            {"route", "nkt/search"},
                            {"message", "НКТ не ответил: " + reason},
                            {"context", json::Map{{"query", q}, {"timeoutMs", int64_t(timeout.count())}}}});
      // Only a transport failure opens the window. A bad status is reported but does not stop the
      // next searches.
      if (!custom && transport) nktPublicFailed();
      out.failed = true;
      return out;
    }
    answer = std::move(r.value);
  }
  const json::Value& items = at(*answer, "items");
  // Non-object items are normalized as empty objects, so items keep their positions.
  if (items.isArray())
    for (const json::Value& it : items.asArray())
      out.items.push_back(normalizeSearchItem(it.isAnyObject() ? it : json::Value(json::Map{})));
  const json::Value& info = at(*answer, "pageInfo");
  const json::Value* total = info.isAnyObject() ? info.get("totalSize") : nullptr;
  // A missing or null totalSize reads as 0.
  out.total = total && !total->isNull() ? *total : json::Value(0.0);
  return out;
}

json::Value cloudGetParams(Products& p, const platform::Context& ctx, const std::string& branch,
                           const std::string& path, const NktParams& params) {
  CloudCfg c = cloudConfig(p, ctx, branch);
  if (!c.configured) throw std::runtime_error("облако не подключено");
  std::string u = c.url + path;
  // Parameters are appended only when there are any, so an empty set adds no "?".
  if (!params.empty()) u += "?" + axiosParams(params);
  net::ClientRequest req("GET", whatwgURL(u));
  req.ctx = ctx.withTimeout(std::chrono::seconds(8));
  req.headers.set("Accept", "application/json, text/plain, */*");
  req.headers.set("X-Store-Key", c.storeKey);
  // The reply body is capped at 20 MiB, i.e. 20971520 bytes.
  cloudnet::Exchanged x = cloudnet::exchange(cloudHttp(), req, size_t(20) << 20);
  // An error is rethrown only when no answer arrived. With an answer, the status check below
  // decides.
  if (x.error && !x.answered) std::rethrow_exception(x.error);
  if (x.status < 200 || x.status > 299) throw std::runtime_error("status " + std::to_string(x.status));
  // A body that is not JSON is returned as a plain text value instead of failing.
  if (auto v = json::tryParse(x.body)) return std::move(*v);
  return json::Value(x.body);
}

}  // namespace catalog
