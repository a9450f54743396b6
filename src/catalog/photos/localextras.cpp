/*
 * Serves a shop's local extra endpoints: internal barcode generation, the supplier API's OpenAPI
 * document and its page, onboarding help built from bridge data and cloud content, instruction
 * PDFs, and the addresses devices can connect at. The bridge (p.lg().BridgePost) supplies the
 * barcode check, the API document, the onboarding structure and network info. The cloud supplies
 * onboarding content, cached per branch in the onboarding.cloud_content setting with an "at" stamp
 * that helpPointsGet also reads. The API document and the onboarding structure are cached
 * process-wide under their own mutexes until resetB2BDoc or resetOnboardingData. OwnsLocalExtras
 * says which requests these routes take, and routeLocalExtras registers them.
 */
#include "catalog/photos/localextras.h"

#include <mutex>

#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/jsjson.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "catalog/product/internalcode.h"
#include "catalog/product/productlist.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/client.h"
#include "net/router.h"
#include "nodestatic/nodestatic.h"
#include "sqlitedb/db.h"

namespace catalog {

namespace {

// Replaceable clock for the extras, guarded by clockMu; an empty function means the system clock.
std::mutex clockMu;
std::function<std::chrono::system_clock::time_point()>& clockSlot() {
  static std::function<std::chrono::system_clock::time_point()> f;
  return f;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const json::Value* ptrIn(const json::Value& v, std::string_view key) {
  return v.isAnyObject() ? v.get(key) : nullptr;
}

}  // namespace

// Installs the clock that extrasNow reads; passing an empty function restores the system clock.
void setExtrasClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard g(clockMu);
  clockSlot() = std::move(now);
}

std::chrono::system_clock::time_point extrasNow() {
  std::lock_guard g(clockMu);
  return clockSlot() ? clockSlot()() : std::chrono::system_clock::now();
}

// ---- internal barcodes

void generateBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The store number goes into every generated code; ErrUnsupported from storeNumber sends the
  // request to fallback.
  double store = 0;
  try {
    store = storeNumber(p, r.ctx, u.BranchID);
  } catch (const ErrUnsupported&) {
    return p.fallback(w, r);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  try {
    // Up to 25 codes are tried. A code is skipped when a product of this branch has it as barcode
    // or gtin, when it is an extra barcode of such a product, or when the national catalogue
    // reports it found.
    for (int attempt = 0; attempt < 25; attempt++) {
      const std::string code = internalBarcode(store);
      auto used = p.db().queryRow(r.ctx,
                                  "SELECT id FROM products WHERE branch_id = ? AND (barcode = ? OR gtin = ?) "
                                  "UNION ALL SELECT pb.id FROM product_barcodes pb JOIN products pr ON pr.id = pb.product_id "
                                  "WHERE pb.barcode = ? AND pr.branch_id = ? LIMIT 1",
                                  u.BranchID, code, code, code, u.BranchID);
      if (used) continue;
      bool checked = false;
      try {
        // nktChecked is true only when the bridge answered an object with neither threw nor failed
        // set. An answer that threw, is not an object or does not parse leaves the code unchecked,
        // but it is still returned.
        auto data = json::tryParse(p.lg().BridgePost(r.ctx, "nkt-lookup-any", json::Map{{"code", code}}));
        auto flag = [&](const char* k) {
          const json::Value* v = data ? ptrIn(*data, k) : nullptr;
          return v && v->asBool(false);
        };
        if (data && data->isAnyObject() && !flag("threw")) {
          if (flag("found")) continue;
          checked = !flag("failed");
        }
      } catch (const std::exception&) {
        // An unreachable national catalogue never blocks the code.
      }
      return ok(w, 200, json::Map{{"barcode", code}, {"storeNo", store}, {"nktChecked", checked}},
                "Штрихкод сгенерирован");
    }
    // Reached only when all 25 codes were taken.
    bad(w, 500, "Не удалось сгенерировать уникальный штрихкод, попробуйте ещё раз");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// ---- supplier API documents

namespace {

// Markers sent to the bridge and expected back: kB2BBase stands quoted in the OpenAPI text where
// b2bSpec puts the request's address, and kB2BSpec stands in the page where b2bDocs puts the
// document's URL.
constexpr std::string_view kB2BBase = "__ZENK_B2B_BASE__";
constexpr std::string_view kB2BSpec = "__ZENK_B2B_SPEC__";

// Process-wide cache of the (OpenAPI text, page) pair, filled once by b2bDoc and cleared by
// resetB2BDoc.
std::mutex b2bDocMu;
std::optional<std::pair<std::string, std::string>>& b2bDocVal() {
  static std::optional<std::pair<std::string, std::string>> v;
  return v;
}

// The bridge's member that carries the OpenAPI document (the back end's
// own name for it, in the request and in the answer).
constexpr const char* kOpenApiMember = "spec";

// The cached document (OpenAPI text, page); throws on a bridge error and
// ErrUnsupported for an answer without a document.
std::pair<std::string, std::string> b2bDoc(Products& p, const platform::Context& ctx) {
  // The lock is held across the bridge call, so concurrent first requests make one call and the
  // rest read the cache.
  std::lock_guard g(b2bDocMu);
  if (b2bDocVal()) return *b2bDocVal();
  std::string raw = p.lg().BridgePost(
      ctx, "b2b-doc", json::Map{{"base", std::string(kB2BBase)}, {kOpenApiMember, std::string(kB2BSpec)}});
  // Members and numbers as the document has them.
  auto v = json::tryParse(raw, {json::Numbers::Text, json::Objects::Repeated});
  const json::Value* openapi = v ? ptrIn(*v, kOpenApiMember) : nullptr;
  const json::Value* html = v ? ptrIn(*v, "html") : nullptr;
  if (!openapi || !html || !html->isString()) throw ErrUnsupported();
  // A document that is not a string is serialized, so an object form still yields text for the
  // marker replacement.
  std::string openapiText = openapi->isString() ? openapi->asString() : json::stringify(*openapi);
  // A page without the kB2BSpec marker is refused, as the document's URL could not be placed in
  // it.
  if (openapi->isNull() || openapiText.empty() || html->asString().find(kB2BSpec) == std::string::npos)
    throw ErrUnsupported();
  // Only a complete document is cached; a failure leaves the cache empty, so the next request asks
  // the bridge again.
  b2bDocVal() = std::make_pair(std::move(openapiText), html->asString());
  return *b2bDocVal();
}

// The address the client reached the shop under; no forwarding header.
std::string requestBase(const net::Request& r) { return std::string(r.tls ? "https://" : "http://") + r.host; }

}  // namespace

void resetB2BDoc() {
  std::lock_guard g(b2bDocMu);
  b2bDocVal().reset();
}

void b2bSpec(Products& p, net::ResponseWriter& w, net::Request& r) {
  std::pair<std::string, std::string> doc;
  try {
    doc = b2bDoc(p, r.ctx);
  } catch (const std::exception&) {
    return p.fallback(w, r);
  }
  std::string literal;
  // If writeJSString cannot encode the address, the request goes to fallback rather than answering
  // a broken document.
  if (!writeJSString(literal, requestBase(r))) return p.fallback(w, r);
  std::string openapi = doc.first;
  const std::string quoted = "\"" + std::string(kB2BBase) + "\"";
  // Only the first occurrence is replaced; a missing marker leaves the text as the bridge gave it.
  if (size_t at = openapi.find(quoted); at != std::string::npos) openapi.replace(at, quoted.size(), literal);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(openapi);
}

// Serves the page with every kB2BSpec marker replaced by the address of the OpenAPI document on
// this same host.
void b2bDocs(Products& p, net::ResponseWriter& w, net::Request& r) {
  std::pair<std::string, std::string> doc;
  try {
    doc = b2bDoc(p, r.ctx);
  } catch (const std::exception&) {
    return p.fallback(w, r);
  }
  // The address stands inside a script's string: escaped for that place, so
  // a Host header cannot end the string or the script.
  const std::string url = nodestatic::JSStringBody(requestBase(r) + "/api/v1/b2b/openapi.json");
  std::string html = doc.second;
  // The search resumes after the inserted URL, so text inside the URL is never scanned again as a
  // marker.
  for (size_t at = html.find(kB2BSpec); at != std::string::npos; at = html.find(kB2BSpec, at + url.size()))
    html.replace(at, kB2BSpec.size(), url);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(html);
}

// ---- onboarding

namespace {

// The onboarding structure from the bridge: each step names its topic by key, and each topic
// carries a default title and text lines used when the cloud has nothing better.
struct OnbStep {
  std::string key, topic, title;
};
struct OnbTopic {
  std::string key, title;
  std::vector<std::string> text;
};
struct OnbDoc {
  std::vector<OnbStep> steps;
  std::vector<OnbTopic> topics;
};

std::mutex onbMu;
std::optional<OnbDoc>& onbVal() {
  static std::optional<OnbDoc> v;
  return v;
}

// Copies a string member into out. A missing or null member leaves out unchanged and still
// succeeds; any other type fails.
bool textField(const json::Value& o, const char* k, std::string& out) {
  const json::Value* v = o.get(k);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

// Strict decode: any wrong type inside steps or topics rejects the whole document, while missing
// or null lists are taken as empty.
std::optional<OnbDoc> decodeOnb(const json::Value& v) {
  if (!v.isAnyObject()) return std::nullopt;
  OnbDoc d;
  const json::Value* steps = v.get("steps");
  const json::Value* topics = v.get("topics");
  if (steps && !steps->isNull()) {
    if (!steps->isArray()) return std::nullopt;
    for (const auto& s : steps->asArray()) {
      if (!s.isAnyObject()) return std::nullopt;
      OnbStep st;
      if (!textField(s, "key", st.key) || !textField(s, "topic", st.topic) || !textField(s, "title", st.title))
        return std::nullopt;
      d.steps.push_back(std::move(st));
    }
  }
  if (topics && !topics->isNull()) {
    if (!topics->isArray()) return std::nullopt;
    for (const auto& t : topics->asArray()) {
      if (!t.isAnyObject()) return std::nullopt;
      OnbTopic tp;
      if (!textField(t, "key", tp.key) || !textField(t, "title", tp.title)) return std::nullopt;
      if (const json::Value* lines = t.get("text"); lines && !lines->isNull()) {
        if (!lines->isArray()) return std::nullopt;
        for (const auto& l : lines->asArray()) {
          if (!l.isString()) return std::nullopt;
          tp.text.push_back(l.asString());
        }
      }
      d.topics.push_back(std::move(tp));
    }
  }
  return d;
}

// Cached onboarding structure. A bridge answer that does not parse, does not decode or has no
// topics throws ErrUnsupported and is not cached.
OnbDoc onboardingData(Products& p, const platform::Context& ctx) {
  std::lock_guard g(onbMu);
  if (onbVal()) return *onbVal();
  auto v = json::tryParse(p.lg().BridgePost(ctx, "onboarding-data", json::Map{}));
  auto d = v ? decodeOnb(*v) : std::nullopt;
  if (!d || d->topics.empty()) throw ErrUnsupported();
  onbVal() = std::move(d);
  return *onbVal();
}

// A member of the cloud content as a map: an object as it is, a list keyed
// by position, anything else empty.
json::Map asMapOrList(const json::Value* v) {
  json::Map out;
  if (!v) return out;
  if (v->isAnyObject()) {
    if (v->isMap()) return v->asMap();
    for (const auto& kv : v->asObject()) out[kv.K] = kv.V;
  } else if (v->isArray()) {
    const auto& a = v->asArray();
    // e.g. ["a","b"] becomes {"0":"a","1":"b"}.
    for (size_t i = 0; i < a.size(); i++) out[std::to_string(i)] = a[i];
  }
  return out;
}

// Each element is converted with jsAnyString; callers pass only arrays.
json::Array jsStrings(const json::Value& list) {
  json::Array out;
  for (const auto& e : list.asArray()) out.push_back(json::Value(jsAnyString(e)));
  return out;
}

json::Array strings(const std::vector<std::string>& v) {
  json::Array out;
  for (const auto& s : v) out.push_back(json::Value(s));
  return out;
}

bool httpsText(const json::Value* v) { return v && v->isString() && hasPrefix(v->asString(), "https://"); }

// Keeps tab objects that have a truthy title or video or a non-empty text list. A kept tab without
// a truthy title gets the default title, and missing video or text become empty.
json::Value tabsOf(const json::Value& tabs) {
  json::Array out;
  for (const auto& e : tabs.asArray()) {
    if (!e.isAnyObject()) continue;
    const json::Value* title = e.get("title");
    const json::Value* video = e.get("video");
    const json::Value* text = e.get("text");
    bool keep = (title && truthy(*title)) || (video && truthy(*video)) ||
                (text && text->isArray() && !text->asArray().empty());
    if (!keep) continue;
    out.push_back(json::Object{
        {"title", title && truthy(*title) ? jsAnyString(*title) : std::string("Ещё")},
        {"video", video && video->isString() ? video->asString() : std::string()},
        {"text", text && text->isArray() ? jsStrings(*text) : json::Array{}},
    });
  }
  return json::Value(std::move(out));
}

}  // namespace

void resetOnboardingData() {
  std::lock_guard g(onbMu);
  onbVal().reset();
}

// Asks the cloud for onboarding content. reached is set on any 2xx answer, even one with nothing
// usable, so callers then store a cache holding only the "at" stamp. content keeps only the steps,
// help, pdf and points members that are objects or arrays.
CloudContent fetchCloudContent(Products& p, const platform::Context& ctx, const std::string& branch) {
  CloudContent out;
  CloudCfg cfg;
  try {
    cfg = cloudConfig(p, ctx, branch);
  } catch (const std::exception&) {
    return out;
  }
  if (!cfg.configured) return out;
  FetchResult res;
  try {
    net::Headers h;
    h.set("x-store-key", cfg.storeKey);
    res = fetchJSON(ctx, "GET", cfg.url + "/api/agent/onboarding-content", h, nullptr, kContentTimeout);
  } catch (const std::exception&) {
    return out;
  }
  // An error status is no content: the cache the shop has stays.
  if (res.status < 200 || res.status > 299) return out;
  out.reached = true;
  const json::Value* data = ptrIn(res.obj, "data");
  if (!data || !data->isAnyObject()) return out;
  json::Map kept;
  for (const char* k : {"steps", "help", "pdf", "points"}) {
    const json::Value* v = data->get(k);
    if (v && (v->isAnyObject() || v->isArray())) kept[k] = *v;
  }
  if (!kept.empty()) out.content = std::move(kept);
  return out;
}

// The cache value: the kept content plus "at", the extrasNow time written with mysqldb::JSTime.
json::Map contentCache(const CloudContent& c) {
  json::Map cache;
  if (c.content) cache = *c.content;
  cache["at"] = json::Value(mysqldb::JSTime(extrasNow()));
  return cache;
}

// Builds each topic's help from the cloud cache: help[topic] if truthy, else steps[key] of the
// topic's first step if truthy, else the bridge's title and text; steps then copy video and text
// from their topic.
void onboardingContent(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  OnbDoc doc;
  try {
    doc = onboardingData(p, r.ctx);
  } catch (const std::exception&) {
    return p.fallback(w, r);
  }
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  auto it = q->find("refresh");
  // Unlike helpPointsGet, refresh=1 fetches again for any user this route admits, and an
  // unparsable query goes to fallback.
  const bool refresh = it != q->end() && it->second == "1";
  try {
    std::optional<json::Value> cloud;
    if (!refresh) cloud = settingAny(p, r.ctx, u.BranchID, "onboarding.cloud_content");
    // On refresh, or with no cache, the stored content is ignored. If the cloud is then not
    // reached, cloud stays empty and only the bridge defaults are answered.
    if (refresh || !cloud) {
      cloud.reset();
      CloudContent fetched = fetchCloudContent(p, r.ctx, u.BranchID);
      if (fetched.reached) {
        json::Map cache = contentCache(fetched);
        try {
          saveSettingValue(p, r.ctx, u.BranchID, "onboarding.cloud_content", json::Value(cache));
        } catch (const std::exception&) {
        }
        cloud = json::Value(std::move(cache));
      }
    }
    json::Map help, steps, pdf;
    if (cloud && cloud->isAnyObject()) {
      help = asMapOrList(cloud->get("help"));
      steps = asMapOrList(cloud->get("steps"));
      pdf = asMapOrList(cloud->get("pdf"));
    }
    json::Map out;
    for (const auto& t : doc.topics) {
      const json::Value* o = help.get(t.key);
      if (!o || !truthy(*o)) {
        o = nullptr;
        // Only the first step with this topic is looked at, and its content is used only when
        // truthy.
        for (const auto& s : doc.steps)
          if (s.topic == t.key) {
            const json::Value* so = steps.get(s.key);
            if (so && truthy(*so)) o = so;
            break;
          }
      }
      // Help that is truthy but not an object yields the bridge defaults for every field.
      const json::Value* obj = o && o->isAnyObject() ? o : nullptr;
      const json::Value* title = obj ? obj->get("title") : nullptr;
      const json::Value* video = obj ? obj->get("video") : nullptr;
      const json::Value* text = obj ? obj->get("text") : nullptr;
      const json::Value* tabs = obj ? obj->get("tabs") : nullptr;
      const json::Value* pdfURL = pdf.get(t.key);
      out[t.key] = json::Object{
          {"title", title && title->isString() && !title->asString().empty() ? title->asString() : t.title},
          {"video", video && video->isString() ? video->asString() : std::string()},
          {"text", text && text->isArray() && !text->asArray().empty() ? jsStrings(*text) : strings(t.text)},
          {"tabs", tabs && tabs->isArray() ? tabsOf(*tabs) : json::Value(json::Array{})},
          {"pdf", httpsText(pdfURL) ? pdfURL->asString() : std::string()},
      };
    }
    // PDF entries whose keys are not topics become help items carrying only the pdf address.
    for (const auto& kv : pdf) {
      if (out.get(kv.K) || !httpsText(&kv.V)) continue;
      out[kv.K] = json::Object{{"title", ""}, {"video", ""}, {"text", json::Array{}}, {"tabs", json::Array{}},
                               {"pdf", kv.V.asString()}};
    }
    json::Array stepList;
    // A step whose topic has no help item gets an empty video and an empty text list.
    for (const auto& s : doc.steps) {
      const json::Value* h = out.get(s.topic);
      const json::Value* video = h ? h->get("video") : nullptr;
      const json::Value* text = h ? h->get("text") : nullptr;
      stepList.push_back(json::Object{
          {"key", s.key},
          {"topic", s.topic},
          {"title", s.title},
          {"video", video && truthy(*video) ? *video : json::Value("")},
          {"text", text && !text->isNull() ? *text : json::Value(json::Array{})},
      });
    }
    ok(w, 200, json::Map{{"steps", std::move(stepList)}, {"help", std::move(out)}}, "OK");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

namespace {

// CA file and timeout for instruction downloads, set by setInstructionCA and read under caMu for
// each request.
std::mutex caMu;
std::string& caSlot() {
  static std::string s;
  return s;
}
std::chrono::milliseconds& instructionTimeout() {
  static std::chrono::milliseconds t{kInstructionTimeout};
  return t;
}

// "^[a-z0-9][a-z0-9_-]{0,39}$"
bool topicOK(std::string_view t) {
  // e.g. "cash-1" passes; "Cash", "_x" or a 41-character topic fails.
  if (t.empty() || t.size() > 40) return false;
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerDigit(t[0])) return false;
  for (char c : t.substr(1))
    if (!lowerDigit(c) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

void setInstructionCA(const std::string& caFile, std::chrono::milliseconds timeout) {
  std::lock_guard g(caMu);
  caSlot() = caFile;
  instructionTimeout() = timeout;
}

// Sends the topic's PDF from the https address in the cached cloud content's pdf map; with no
// cache or no address it answers 404 without contacting the cloud.
void onboardingInstruction(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string topic = r.pathValue("topic");
  if (!topicOK(topic)) return bad(w, 400, "Некорректная тема");
  std::string url;
  try {
    auto cache = settingAny(p, r.ctx, u.BranchID, "onboarding.cloud_content");
    const json::Value* pdf = cache ? ptrIn(*cache, "pdf") : nullptr;
    const json::Value* entry = pdf && pdf->isAnyObject() ? pdf->get(topic) : nullptr;
    if (httpsText(entry)) url = entry->asString();
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (url.empty()) return bad(w, 404, "Инструкции для этого экрана пока нет");
  constexpr const char* kOffline = "Нет связи с облаком — инструкция откроется, когда появится интернет";
  constexpr const char* kUnavailable = "Инструкция сейчас недоступна — попробуйте позже";
  net::ClientOptions o;
  // A new client for each request, with the configured CA file and the body capped at
  // kInstructionMax.
  o.reuseConnections = false;
  o.maxBody = kInstructionMax;
  {
    std::lock_guard g(caMu);
    o.caFile = caSlot();
    o.timeout = instructionTimeout();
  }
  net::ClientResponse res;
  try {
    net::HttpClient client(o);
    net::ClientRequest req("GET", url);
    req.ctx = r.ctx;
    res = client.send(req);
  } catch (const net::ClientError& e) {
    if (e.cause() == net::ClientError::Cause::badUrl) return fail(p, w, e);
    return bad(w, 502, kOffline);
  } catch (const std::exception&) {
    return bad(w, 502, kOffline);
  }
  // A non-2xx answer from the instruction host is reported as unavailable, not passed on.
  if (res.status < 200 || res.status > 299) return bad(w, 502, kUnavailable);
  // A body past the limit is not passed on half.
  if (res.truncated || res.body.compare(0, 5, "%PDF-") != 0) return bad(w, 502, kUnavailable);
  w.header().set("Content-Type", "application/pdf");
  w.header().set("Cache-Control", "private, max-age=300");
  w.writeHeader(200);
  w.write(res.body);
}

// ---- connect info

void connectInfo(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // Builds the addresses devices can use to reach this computer from the bridge's net-info; any
  // malformed member sends the request to fallback.
  std::optional<json::Value> info;
  try {
    info = json::tryParse(p.lg().BridgePost(r.ctx, "net-info", json::Map{}));
  } catch (const std::exception&) {
    return p.fallback(w, r);
  }
  if (!info || !info->isAnyObject()) return p.fallback(w, r);
  std::string hostname;
  if (!textField(*info, "hostname", hostname)) return p.fallback(w, r);
  const json::Value* portV = info->get("port");
  const json::Value port = portV ? *portV : json::Value();
  struct Iface {
    std::string name, address;
  };
  std::vector<Iface> ifaces;
  if (const json::Value* list = info->get("ifaces"); list && !list->isNull()) {
    if (!list->isArray()) return p.fallback(w, r);
    for (const auto& e : list->asArray()) {
      Iface f;
      if (!e.isAnyObject() || !textField(e, "name", f.name) || !textField(e, "address", f.address))
        return p.fallback(w, r);
      ifaces.push_back(std::move(f));
    }
  }
  const json::Value* https = info->get("https");
  if (https && !https->isNull() && !https->isAnyObject()) return p.fallback(w, r);
  const std::string P = jsAnyString(port);
  json::Array urls;
  // The .local name comes first and is marked preferred, then one http address for each interface,
  // all on the same port.
  urls.push_back(json::Map{{"url", "http://" + hostname + ".local:" + P}, {"iface", "имя компьютера"}, {"preferred", true}});
  for (const auto& f : ifaces) urls.push_back(json::Map{{"url", "http://" + f.address + ":" + P}, {"iface", f.name}});

  json::Value secure, phoneLocal;
  const json::Value* active = https ? https->get("active") : nullptr;
  const json::Value* zone = https ? https->get("zone") : nullptr;
  if (active && active->asBool(false) && zone && zone->isString() && !zone->asString().empty()) {
    const json::Value* hp = https->get("port");
    const std::string S = jsAnyString(hp ? *hp : json::Value());
    json::Array surls;
    for (const auto& f : ifaces) {
      std::string host = f.address;
      for (auto& c : host)
        if (c == '.') c = '-';
      surls.push_back(json::Map{{"url", "https://" + host + "." + zone->asString() + ":" + S}, {"iface", f.name}});
    }
    // The phone's local address is the first secure URL plus /m/home; with no secure URLs it stays
    // null.
    if (!surls.empty()) phoneLocal = json::Value(surls.front()["url"].asString() + "/m/home");
    const json::Value* notAfter = https->get("notAfter");
    secure = json::Map{{"zone", zone->asString()},
                       {"port", hp ? *hp : json::Value()},
                       {"notAfter", notAfter ? *notAfter : json::Value()},
                       {"urls", std::move(surls)}};
  }
  json::Value phoneCloud;
  try {
    CloudCfg cfg = cloudConfig(p, r.ctx, u.BranchID);
    // The cloud address needs a configured cloud, a non-empty URL and a truthy store id; otherwise
    // it stays null.
    if (cfg.configured && !cfg.url.empty() && truthy(cfg.storeID))
      phoneCloud = json::Value(cfg.url + "/store-app/" + jsAnyString(cfg.storeID) + "/m/home");
  } catch (const ErrUnsupported&) {
    return p.fallback(w, r);
  } catch (const std::exception&) {
    // No cloud address for the phone.
  }
  ok(w, 200,
     json::Map{{"urls", std::move(urls)},
               {"hostname", hostname},
               {"port", jsNumOf(port, portV != nullptr)},
               {"secure", std::move(secure)},
               {"phone", json::Map{{"local", std::move(phoneLocal)}, {"cloud", std::move(phoneCloud)}}}},
     "OK");
}

// ---- predicate and routes

bool OwnsLocalExtras(const net::Request& r) {
  // Matches the path after oneSlash. Help points take GET and POST, the other paths only GET, and
  // an instruction path needs exactly one non-empty segment after the prefix.
  std::string_view path = oneSlash(r.path);
  if (path == "/api/help-points") return r.method == "GET" || r.method == "POST";
  if (r.method != "GET") return false;
  if (oneOf(path, {"/api/products/generate-barcode", "/api/receiving/generate-barcode", "/api/v1/b2b/openapi.json",
                   "/api/v1/b2b/docs", "/api/onboarding/content", "/api/settings/connect-info", "/api/print/drivers"}))
    return true;
  constexpr std::string_view instr = "/api/onboarding/instruction/";
  if (!hasPrefix(path, instr)) return false;
  std::string_view topic = path.substr(instr.size());
  return !topic.empty() && topic.find('/') == std::string_view::npos;
}

void routeLocalExtras(Products& p) {
  // The two b2b routes are registered without auth and reach p through this pointer.
  Products* sp = &p;
  // Each pattern is registered twice, bare and with /{$}, so a trailing slash reaches the same
  // handler.
  auto both = [&](const std::string& pattern, net::Handler h) {
    p.mux->handle(pattern, h);
    p.mux->handle(pattern + "/{$}", h);
  };
  both("GET /api/products/generate-barcode", auth(p, "products.edit", generateBarcode));
  // The same generator serves receiving under its own permissions.
  both("GET /api/receiving/generate-barcode", auth(p, "stock.arrival", generateBarcode, {"stock.quick_arrival"}));
  both("GET /api/v1/b2b/openapi.json", [sp](net::ResponseWriter& w, net::Request& r) { b2bSpec(*sp, w, r); });
  both("GET /api/v1/b2b/docs", [sp](net::ResponseWriter& w, net::Request& r) { b2bDocs(*sp, w, r); });
  both("GET /api/onboarding/content", auth(p, "settings.view", onboardingContent));
  both("GET /api/onboarding/instruction/{topic}", auth(p, "settings.view", onboardingInstruction));
  both("GET /api/settings/connect-info",
       auth(p, "settings.view", connectInfo, {"stock.arrival", "stock.inventory", "products.edit", "pos.sell"}));
  both("GET /api/print/drivers", auth(p, "settings.view", printDrivers));
  // Help points need only a signed-in user; helpPointsPost checks for owner or elevated itself.
  both("GET /api/help-points", signedIn(p, helpPointsGet));
  both("POST /api/help-points", signedIn(p, helpPointsPost));
}

}  // namespace catalog
