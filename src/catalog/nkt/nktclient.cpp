/*
 * Builds a branch's portal connection and runs each catalogue call. nktConfig resolves the base
 * address and key from the branch settings, then the environment, then the built-in hosts held on
 * the NktService. nktGet forms the address and calls nktDo, which runs nktDoRaw: it follows
 * redirects itself, hop by hop, so the key is sent only while the address keeps the first
 * address's origin. It then decodes the body and turns transport failures and, unless validateAll
 * is set, non-2xx statuses into NktCallErr.
 */
#include "catalog/nkt/nktclient.h"

#include <cctype>

#include "catalog/admin/secrets.h"
#include "catalog/cloud/ax.h"
#include "catalog/cloud/exchange.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "catalog/nkt/nktservice.h"
#include "net/client.h"

namespace catalog {

namespace {

// 50 × 1024 × 1024 bytes.
constexpr size_t kAnswerCap = 52428800;  // 50 MiB
constexpr int kMaxHops = 10;

// Every catalogue call: a new connection each time, no proxy, no time-out of
// its own, redirects followed here hop by hop.
const net::HttpClient& nktHTTP() {
  // Built once on first use and shared; automatic redirects are off because nktDoRaw decides per
  // hop whether the key goes along.
  static const net::HttpClient c([] {
    net::ClientOptions o;
    o.reuseConnections = false;
    o.envProxy = false;
    o.followRedirects = false;
    return o;
  }());
  return c;
}

// scheme://host:port of an address, lower-cased, the default port filled in;
// "" when it has none.
std::string origin(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return "";
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  for (char& c : auth) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t colon = auth.rfind(':');
  bool hasPort = colon != std::string::npos && auth.find(']', colon) == std::string::npos;
  std::string host = hasPort ? auth.substr(0, colon) : auth;
  std::string port = hasPort ? auth.substr(colon + 1) : "";
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

json::Value decoded(const std::string& body) {
  // A blank body becomes "", a JSON body its value, and any other text the text itself.
  if (jsTrim(body).empty()) return json::Value("");
  if (auto v = json::tryParse(body)) return std::move(*v);
  return json::Value(body);
}

std::string transportText(const std::exception& e, std::chrono::milliseconds timeout) {
  std::string text = axiosReason(e);
  // The timeout text is rewritten with this call's own limit, e.g. "timeout of 20000ms exceeded".
  if (text.rfind("timeout of ", 0) == 0) text = "timeout of " + std::to_string(timeout.count()) + "ms exceeded";
  return text;
}

bool redirected(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// An empty field keeps the service's current address.
void setNktHosts(Products& p, const NktHosts& h) {
  NktService& s = nktService(p);
  if (!h.portal.empty()) s.hosts.portal = h.portal;
  if (!h.search.empty()) s.hosts.search = h.search;
}

NktHosts nktHosts(const Products& p) {
  // A service that is not an NktService yields the built-in defaults.
  if (auto* s = dynamic_cast<const NktService*>(p.nkt.get())) return s->hosts;
  return NktHosts{};
}

NktConf nktConfig(Products& p, const platform::Context& ctx, const std::string& branch) {
  json::Map s = settingJSONMap(p, ctx, branch, {"nkt.api_url", "nkt.api_token"});
  // A missing or falsy setting counts as none; a truthy value that is not a string throws
  // ErrUnsupported.
  auto text = [&](const char* key) -> std::string {
    const json::Value* v = s.get(key);
    if (!v || !truthy(*v)) return "";
    if (!v->isString()) throw ErrUnsupported();
    return v->asString();
  };
  NktConf c;
  c.base = text("nkt.api_url");
  if (c.base.empty()) c.base = p.env("NKT_API_URL");
  if (c.base.empty()) c.base = nktHosts(p).portal;
  // Only one trailing slash is removed.
  if (!c.base.empty() && c.base.back() == '/') c.base.pop_back();
  std::string token = text("nkt.api_token");
  // A token that decryptSecret cannot open becomes "", so the NKT_API_TOKEN fallback applies; with
  // no key at all the connection is mock.
  if (!token.empty()) c.key = decryptSecret(p, token).value_or("");
  if (c.key.empty()) c.key = p.env("NKT_API_TOKEN");
  c.mock = c.key.empty();
  return c;
}

std::string firstBranchID(Products& p, const platform::Context& ctx) {
  try {
    return firstBranch(p, ctx);
  } catch (const std::exception&) {
    return "";
  }
}

// Pairs are joined in the given order, and duplicate names are kept.
std::string axiosParams(const NktParams& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += "&";
    out += axValue(k) + "=" + axValue(v);
  }
  return out;
}

NktReply nktDoRaw(const platform::Context& ctx, const std::string& method, const std::string& u,
                  const std::string& key, const json::Value* body, std::chrono::milliseconds timeout,
                  bool validateAll) {
  // One deadline covers every hop of the call.
  const platform::Context call = ctx.withTimeout(timeout);
  const std::string home = origin(u);
  std::string url = u, verb = method;
  // The body is serialized once and resent unchanged on hops that keep it.
  std::string payload = body ? json::marshal(*body) : std::string();
  bool withBody = body != nullptr;
  cloudnet::Exchanged x;
  for (int hop = 0;; ++hop) {
    net::ClientRequest req(verb, url);
    req.ctx = call;
    req.headers.set("Accept", "application/json, text/plain, */*");
    if (withBody) {
      req.headers.set("Content-Type", "application/json");
      req.body = payload;
    }
    // The key belongs to the first address's host: a redirect elsewhere
    // goes on without it.
    if (!key.empty() && origin(url) == home) req.headers.set("X-API-KEY", key);
    if (key.empty()) req.headers.set("Accept-Language", "ru");
    x = cloudnet::exchange(nktHTTP(), req, kAnswerCap);
    // Only a failure with no answer at all is thrown as a transport error with status 0.
    if (x.error && !x.answered) {
      try {
        std::rethrow_exception(x.error);
      } catch (const std::exception& e) {
        throw NktCallErr(0, transportText(e, timeout));
      }
    }
    std::string location = x.headers.get("Location");
    // A status outside the redirect set, or a redirect without a Location, ends the loop; that
    // answer, even a 3xx, is the result.
    if (!redirected(x.status) || location.empty()) break;
    // Hop 0 is the first request, so 10 redirects are followed and an eleventh throws.
    if (hop + 1 > kMaxHops) throw NktCallErr(0, "Maximum number of redirects exceeded");
    url = net::resolveUrl(url, location);
    // A 303 always, and a 301 or 302 after a POST, turn the method into GET (HEAD stays HEAD) and
    // drop the body; 307 and 308 keep both.
    if (x.status == 303 || ((x.status == 301 || x.status == 302) && verb == "POST")) {
      if (verb != "HEAD") verb = "GET";
      withBody = false;
      payload.clear();
    }
  }
  NktReply r{x.status, decoded(x.body), std::move(x.body)};
  // With validateAll set, any status is returned to the caller.
  if (!validateAll && (r.status < 200 || r.status > 299))
    throw NktCallErr(r.status, "Request failed with status code " + std::to_string(r.status), std::move(r.value),
                     std::move(r.raw));
  return r;
}

NktReply nktGet(const platform::Context& ctx, const NktConf& c, const std::string& path, const NktParams& params,
                bool validateAll) {
  std::string u = c.base + path;
  if (!params.empty()) u += "?" + axiosParams(params);
  // Every GET has the fixed 20 s limit and the connection's key, which may be empty.
  return nktDo(ctx, "GET", whatwgURL(u), c.key, nullptr, std::chrono::seconds(20), validateAll);
}

}  // namespace catalog
