/*
 * Makes store-to-cloud HTTP calls for the back office and shapes their answers. cloudCall first
 * asks the cloud breaker, over the legacy bridge, whether calls are held back. It then loads the
 * branch's cloud settings and sends the request with the store key through the cloud client. It
 * reports each outcome back to the breaker: a missing answer or a 5xx is a failure, and any other
 * status is a success. envelope keeps the answer's "data" member as raw JSON text, so cloudOK can
 * pass it on unchanged. agentCloudCall makes one exchange with no breaker check and hands back
 * status, data and message for the caller to shape.
 */
#include "catalog/cloud/cloudcall.h"

#include <cctype>

#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/cloud/exchange.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "legacy/legacy.h"
#include "net/client.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The most bytes of an answer the exchange keeps: 20 × 1024 × 1024.
constexpr size_t kAnswerLimit = 20971520;  // 20 MiB
constexpr auto kCallLimit = std::chrono::seconds(15);
const char* const kUnreachable = "Облако недоступно";

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool requestable(const std::string& method, const std::string& url) {
  if (method.empty()) return false;
  for (char c : method)
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 33) return false;
  size_t p = url.find("://");
  if (p == std::string::npos) return false;
  std::string scheme = url.substr(0, p);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && p + 3 < url.size() && url[p + 3] != '/';
}

// The envelope of a cloud answer: "data" kept as raw JSON, "message" decoded.
struct Envelope {
  bool ok = false;  // the answer is a JSON object
  std::string data;
  json::Value message;
};

Envelope envelope(const std::string& body) {
  Envelope e;
  // Numbers are kept as their text and repeated keys are kept, so marshalling "data" again gives
  // the answer's own number text.
  json::ParseOptions keep;
  keep.numbers = json::Numbers::Text;
  keep.objects = json::Objects::Repeated;
  auto v = json::tryParse(body, keep);
  if (!v || !v->isObject()) return e;
  e.ok = true;
  if (const json::Value* d = v->asObject().get("data")) {
    try {
      e.data = json::marshal(*d);
    } catch (const std::exception&) {
      // A "data" member that fails to marshal leaves data empty, which cloudOK answers as null.
      e.data.clear();
    }
  }
  if (const json::Value* m = v->asObject().get("message")) {
    // "message" is parsed again with the default options to get a plain value for the text and
    // truthiness checks; a failed parse leaves it null.
    if (auto plain = json::tryParse(json::marshal(*m))) e.message = std::move(*plain);
  }
  return e;
}

// Drops the query, so the log line below shows only the path.
std::string pathOnly(const std::string& path) { return path.substr(0, path.find('?')); }

}  // namespace

BreakerState breaker(Products& p, const platform::Context& ctx, const std::string& op, const std::string& reason) {
  BreakerState s;
  try {
    std::string raw = p.lg().BridgePost(ctx, "cloud-breaker", json::Map{{"op", op}, {"reason", reason}});
    auto v = json::tryParse(raw);
    // A bridge failure, an answer that is not an object, or an "open" or "message" of the wrong
    // kind all give a default-constructed state.
    if (!v || !v->isAnyObject()) return {};
    const json::Value& open = (*v)["open"];
    const json::Value& msg = (*v)["message"];
    if (!(open.isNull() || open.isBool()) || !(msg.isNull() || msg.isString())) return {};
    s.Open = open.asBool();
    s.Message = msg.isString() ? msg.asString() : std::string();
  } catch (const std::exception&) {
    return {};
  }
  return s;
}

std::string cloudCall(Products& p, const platform::Context& ctx, const std::string& branch,
                      const std::string& method, const std::string& path, const json::Value* body) {
  BreakerState st = breaker(p, ctx, "state", "");
  // An open breaker fails at once with 503 and its message, before the settings or the network are
  // touched.
  if (st.Open) throw CloudErr(503, st.Message);
  CloudCfg c = cloudConfig(p, ctx, branch);
  if (c.url.empty() || c.storeKey.empty()) throw CloudErr(502, "Магазин не подключён к облаку (Настройки → Облако)");
  std::optional<std::string> enc;
  if (body) enc = json::marshal(*body);
  // The deadline is made once before the loop, so the retry shares the same 15 s with the first
  // attempt.
  const platform::Context dctx = ctx.withTimeout(kCallLimit);
  const std::string m = upper(method);
  const std::string url = whatwgURL(c.url + path);
  for (int attempt = 1;; ++attempt) {
    if (!requestable(m, url)) throw CloudErr(502, kUnreachable);
    net::ClientRequest req;
    req.method = m;
    req.url = url;
    req.ctx = dctx;
    req.headers.set("Accept", "application/json, text/plain, */*");
    // A body goes out as JSON. A bodiless POST, PUT or PATCH gets the form content type; other
    // bodiless methods send none.
    if (enc) {
      req.headers.set("Content-Type", "application/json");
      req.body = *enc;
    } else if (m == "POST" || m == "PUT" || m == "PATCH") {
      req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    }
    req.headers.set("X-Store-Key", c.storeKey);
    cloudnet::Exchanged x = cloudnet::exchange(cloudHttp(), req, kAnswerLimit);
    // No answer at all: the reason, in the axios form, is reported to the breaker as a failure,
    // and the caller gets 502.
    if (x.error && !x.answered) {
      std::string reason;
      try {
        std::rethrow_exception(x.error);
      } catch (const std::exception& e) {
        reason = axiosReason(e);
      } catch (...) {
        reason = "unknown error";
      }
      breaker(p, ctx, "failure", reason);
      throw CloudErr(502, kUnreachable);
    }
    // An answer arrived but its body broke off. Only a GET on its first attempt is tried once
    // more; otherwise the caller gets 502. The breaker is not told.
    if (x.error) {
      std::string why;
      try {
        std::rethrow_exception(x.error);
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
        why = "unknown error";
      }
      platform::logf("[CLOUD] ответ облака оборвался ({} {}, попытка {}, получено {} байт, длина {}): {}", method,
                     pathOnly(path), attempt, x.body.size(), x.declaredLength(), why);
      if (m == "GET" && attempt == 1) continue;
      throw CloudErr(502, "Ответ облака оборвался — попробуйте ещё раз");
    }
    Envelope env = envelope(x.body);
    if (x.status >= 200 && x.status <= 299) {
      breaker(p, ctx, "success", "");
      // A 2xx whose body is not a JSON object returns "", which cloudOK answers as data null.
      return env.ok ? env.data : std::string();
    }
    // A status below 500 (e.g. 404) counts as a success for the breaker because the cloud
    // answered; only 5xx is reported as a failure.
    if (x.status < 500) {
      breaker(p, ctx, "success", "");
    } else {
      breaker(p, ctx, "failure", "Request failed with status code " + std::to_string(x.status));
    }
    // A non-empty text message is used as is, and any other truthy message is stringified (42
    // becomes "42"). Otherwise, e.g. for {"message":""}, the unreachable text stays.
    std::string msg = kUnreachable;
    if (env.ok) {
      if (env.message.isString() && !env.message.asString().empty()) {
        msg = env.message.asString();
      } else if (truthy(env.message)) {
        msg = jsAnyString(env.message);
      }
    }
    throw CloudErr(x.status, msg);
  }
}

// rawData is put into the answer as raw JSON without parsing; empty gives null.
void cloudOK(net::ResponseWriter& w, const std::string& rawData, std::string_view message) {
  writeJSON(w, 200,
            json::Map{{"success", true},
                      {"message", std::string(message)},
                      {"data", rawData.empty() ? json::Value() : json::Value::raw(rawData)}});
}

void cloudFail(Products& p, net::ResponseWriter& w, net::Request&, const std::exception& e) {
  // A CloudErr answers with its own status and text. An ErrUnsupported anywhere in the chain is
  // thrown again for the caller. Anything else goes to fail.
  if (auto* ce = dynamic_cast<const CloudErr*>(&e)) return bad(w, ce->status, ce->msg);
  if (findError<ErrUnsupported>(e)) throw ErrUnsupported();
  fail(p, w, e);
}

// Unlike cloudCall, there is no breaker check, no retry, no upper-casing of the method and no
// deadline beyond ctx's. Missing settings or no answer set only the message.
AgentResp agentCloudCall(Products& p, const platform::Context& ctx, const std::string& branch,
                         const std::string& method, const std::string& path, const json::Value* body) {
  CloudCfg c = cloudConfig(p, ctx, branch);
  AgentResp out;
  if (c.url.empty() || c.storeKey.empty()) {
    out.msg = "Облако не настроено — подключите магазин в «Облако»";
    out.msgSet = true;
    return out;
  }
  const std::string url = whatwgURL(c.url + path);
  if (!requestable(method, url)) {
    out.msg = "Облако недоступно — попробуйте позже";
    out.msgSet = true;
    return out;
  }
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.ctx = ctx;
  if (body) req.body = json::marshal(*body);
  // The JSON content type is sent even when there is no body.
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Store-Key", c.storeKey);
  cloudnet::Exchanged x = cloudnet::exchange(cloudHttp(), req, kAnswerLimit);
  if (!x.answered) {
    out.msg = "Облако недоступно — попробуйте позже";
    out.msgSet = true;
    return out;
  }
  out.status = x.status;
  out.cloudURL = c.url;
  Envelope env = envelope(x.body);
  if (env.ok) {
    out.data = env.data;
    auto v = json::tryParse(x.body);
    // The message is taken only when the whole answer parses as a map with a "message" member,
    // even if that member is null.
    if (v && v->isMap() && v->asMap().get("message")) {
      out.msg = *v->asMap().get("message");
      out.msgSet = true;
    }
  }
  return out;
}

}  // namespace catalog
