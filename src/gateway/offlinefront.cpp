// The offline front: without a legacy server every request passes here
// first. It puts the browser security headers on the answer, answers
// cross-origin checks and preflights, and limits anonymous API calls per
// address.
#include "gateway/offlinefront.h"

#include <fstream>
#include <sstream>

#include "authstate/authstate.h"
#include "catalog/auth/jwt.h"
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "platform/crypto.h"
#include "realtime/origin.h"

namespace gateway {

namespace {

// The outside services the web client loads from, by their HTTPS origins.
// These are settings of this build; their places in the policy are fixed.
constexpr const char* kFontStyles = "https://fonts.googleapis.com";
constexpr const char* kFontFiles = "https://fonts.gstatic.com";
constexpr const char* kMarketImages = "https://*.varadcdn.kz";
constexpr const char* kMarketSite = "https://*.varad.kz";
constexpr const char* kCardPictures = "https://*.wbbasket.ru";
constexpr const char* kVideoThumbs = "https://i.ytimg.com";
constexpr const char* kVideoPlayerNoCookie = "https://www.youtube-nocookie.com";
constexpr const char* kVideoPlayer = "https://www.youtube.com";
constexpr const char* kMusicPlayerKz = "https://music.yandex.kz";
constexpr const char* kMusicPlayerRu = "https://music.yandex.ru";
// The supplier API page loads its viewer (script and stylesheet) from here.
constexpr const char* kDocsViewer = "https://unpkg.com";
// The largest page whose inline scripts are hashed; a longer answer is
// passed on under the plain policy.
constexpr size_t kPolicyPageMax = 256 * 1024;

// A looked-up cloud origin is served for 60 seconds, and a single lookup gets 2 seconds before its
// context times out.
constexpr auto kCloudOriginLife = std::chrono::seconds(60);
constexpr auto kCloudLookupLimit = std::chrono::seconds(2);

// True when s begins with p; rfind starting at position 0 can only match there, so it never scans
// the rest of s.
bool hasPrefix(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The host of "host:port" or "[v6]:port"; the whole text when it does not
// split that way.
std::string remoteHost(const std::string& addr) {
  // A bracketed IPv6 form yields the text between the brackets only when the closing bracket is
  // followed by ':', e.g. "[::1]:8080" gives "::1"; anything else is returned whole.
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') return addr.substr(1, close - 1);
    return addr;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

// Sets the CORS headers; answers a preflight (true when it did).
bool cors(net::ResponseWriter& w, const net::Request& r, const realtime::OriginRule& allow) {
  // The allowed origin is echoed back exactly rather than as a wildcard, since credentials are
  // allowed; Vary: Origin goes on every answer so shared caches keep answers apart per origin.
  std::string origin = r.headers.get("Origin");
  auto& h = w.header();
  if (r.headers.has("Origin") && allow(origin)) h.set("Access-Control-Allow-Origin", origin);
  h.add("Vary", "Origin");
  h.set("Access-Control-Allow-Credentials", "true");
  // Only an OPTIONS request carrying Access-Control-Request-Method is a preflight; any other
  // request keeps the headers set above and goes on to the caller.
  if (r.method != "OPTIONS" || r.headers.get("Access-Control-Request-Method").empty()) return false;
  h.set("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
  std::string asked = r.headers.get("Access-Control-Request-Headers");
  // The asked headers are echoed back as allowed, so the answer also varies on them.
  if (!asked.empty()) {
    h.set("Access-Control-Allow-Headers", asked);
    h.add("Vary", "Access-Control-Request-Headers");
  }
  // The preflight ends here with an empty 204 answer; returning true tells offlineFront the
  // request is done.
  h.set("Content-Length", "0");
  w.writeHeader(204);
  return true;
}

}  // namespace

// Only connect-src, script-src and style-src take extra sources, so they are built first; an empty
// cloud or empty page source adds nothing.
std::string securityPolicy(const std::string& cloud, const PageSources& page) {
  std::string connect = "connect-src 'self' ws: wss:";
  if (!cloud.empty()) connect += " " + cloud;
  std::string script = "script-src 'self'";
  if (!page.script.empty()) script += " " + page.script;
  std::string style = std::string("style-src 'self' 'unsafe-inline' ") + kFontStyles;
  if (!page.style.empty()) style += " " + page.style;
  const std::string dirs[] = {
      "default-src 'self'",
      script,
      style,
      std::string("font-src 'self' ") + kFontFiles + " data:",
      std::string("img-src 'self' data: blob: ") + kMarketImages + " " + kMarketSite + " " + kCardPictures + " " +
          kVideoThumbs,
      connect,
      "media-src 'self' blob: data: https: http:",
      std::string("frame-src 'self' blob: ") + kVideoPlayerNoCookie + " " + kVideoPlayer + " " + kMusicPlayerKz + " " +
          kMusicPlayerRu,
      "object-src 'none'",
      "frame-ancestors 'self'",
      "base-uri 'self'",
      "form-action 'self'",
      "script-src-attr 'none'",
  };
  // Directives are joined with ';' and no space, giving "default-src 'self';script-src 'self';..."
  // in the fixed order of the array.
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += ';';
    out += d;
  }
  return out;
}

namespace {

// Lowers byte by byte, so the result has exactly the length of s and every offset in it points at
// the same byte in s; inlineScriptHashes relies on that.
std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Holds the answer back until it is complete, so that the policy can name
// its inline scripts; a longer answer than kPolicyPageMax is let through as
// it comes.
class PolicyPageWriter : public net::PassWriter {
 public:
  PolicyPageWriter(net::ResponseWriter& w, std::string cloud) : net::PassWriter(w), real_(w), cloud_(std::move(cloud)) {}
  // Only the first status is kept, and nothing reaches the real writer yet; the header is sent by
  // release().
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool write(std::string_view data) override {
    if (passing_) return real_.write(data);
    // A body written without a header first counts as status 200.
    if (status_ == 0) status_ = 200;
    // Example: with 200 000 bytes held, a 70 000-byte chunk would make 270 000, over the 262 144
    // limit, so the held part is sent without the page policy and this chunk and all later ones go
    // straight through.
    if (body_.size() + data.size() > kPolicyPageMax) {
      release(false);
      return real_.write(data);
    }
    body_.append(data);
    return true;
  }
  // Flushing would send part of the answer before the policy is known, so it does nothing and
  // canFlush reports false.
  void flush() override {}
  bool canFlush() const override { return false; }
  // Nothing below may write past the held-back answer.
  net::ResponseWriter* unwrap() override { return nullptr; }
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_; }
  // Must be called once serving is over; until then a short answer sits in body_ and nothing, not
  // even the status, has reached the real writer.
  void finish() {
    if (!passing_) release(true);
  }

 private:
  // Sets passing_ first, so every later write goes straight to the real writer.
  void release(bool whole) {
    passing_ = true;
    // The page policy is added only for a whole answer of status 200 whose lowercased Content-Type
    // starts with text/html (so "Text/HTML; charset=utf-8" matches); it replaces any earlier
    // Content-Security-Policy header.
    if (whole && status_ == 200 && lowerText(real_.header().get("Content-Type")).rfind("text/html", 0) == 0) {
      PageSources page;
      page.script = std::string(kDocsViewer);
      for (const auto& h : inlineScriptHashes(body_)) page.script += " " + h;
      page.style = kDocsViewer;
      real_.header().set("Content-Security-Policy", securityPolicy(cloud_, page));
    }
    // A writer that got neither a header nor a body still sends 200.
    real_.writeHeader(status_ == 0 ? 200 : status_);
    if (!body_.empty()) real_.write(body_);
    body_.clear();
  }

  net::ResponseWriter& real_;
  std::string cloud_;
  int status_ = 0;
  std::string body_;
  bool passing_ = false;
};

}  // namespace

// Searches the lowercased copy so "<SCRIPT" is found too, but hashes the original bytes at the
// same offsets, because the browser hashes the script as written.
std::vector<std::string> inlineScriptHashes(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = lowerText(html);
  size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    size_t close = low.find('>', at);
    // An unclosed tag, or a script with no closing tag, ends the search; hashes found so far are
    // kept.
    if (close == std::string::npos) break;
    std::string_view tag = std::string_view(low).substr(at, close - at);
    size_t end = low.find("</script", close + 1);
    if (end == std::string::npos) break;
    // A script with a source of its own is named by its origin instead.
    bool external = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                    tag.find("\nsrc=") != std::string_view::npos;
    // src= counts only after a space, tab or newline inside the tag; a tag without it is treated
    // as inline and hashed.
    if (!external) {
      std::string_view body = html.substr(close + 1, end - close - 1);
      // The hash covers exactly the text between '>' and "</script", encoded as Base64 and wrapped
      // in quotes as CSP source expressions are written.
      out.push_back("'sha256-" + platform::base64Encode(platform::sha256(body)) + "'");
    }
    // Skips the 8 characters of "</script" so the next search starts after this element.
    at = end + 8;
  }
  return out;
}

bool supplierDocsPage(const net::Request& r) {
  std::string_view path = r.path;
  // One trailing slash is dropped, so "/api/v1/b2b/docs/" matches as well.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return (r.method == "GET" || r.method == "HEAD") && path == "/api/v1/b2b/docs";
}

// The wrapper lives only on this stack frame, so serve must not keep the writer it is given after
// returning; finish() then writes whatever was held.
void withPagePolicy(net::ResponseWriter& w, const std::string& cloud,
                    const std::function<void(net::ResponseWriter&)>& serve) {
  PolicyPageWriter pw(w, cloud);
  serve(pw);
  pw.finish();
}

void helmet(net::Headers& h, const std::string& cloud) {
  h.set("Content-Security-Policy", securityPolicy(cloud));
  h.set("Cross-Origin-Opener-Policy", "same-origin");
  h.set("Cross-Origin-Resource-Policy", "same-site");
  h.set("Origin-Agent-Cluster", "?1");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-DNS-Prefetch-Control", "off");
  h.set("X-Download-Options", "noopen");
  h.set("X-Frame-Options", "SAMEORIGIN");
  h.set("X-Permitted-Cross-Domain-Policies", "none");
  h.set("X-XSS-Protection", "0");
}

std::string originOf(const std::string& address) {
  std::string host = realtime::urlHost(address);
  if (host.empty()) return "";
  size_t sep = address.find("://");
  std::string rest = address.substr(sep + 3);
  std::string auth = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  std::string scheme = address.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + auth;
}

CloudOriginCache::CloudOriginCache(Lookup lookup, Runner run, Clock now)
    : lookup_(std::move(lookup)), run_(std::move(run)), now_(std::move(now)) {}

// The lock is held only to read and mark the state; the lookup itself runs outside it.
std::string CloudOriginCache::get() {
  std::unique_lock l(mu_);
  auto now = now_();
  // A fresh value is served as is, and while a refresh runs every caller gets the current value,
  // so at most one lookup runs at a time. A lookup finished at t=0 is served until t=59 s; at t=60
  // s the age is no longer under 60 s and a refresh starts. Before any lookup finishes, known_ is
  // false and the value is empty.
  if ((known_ && now - at_ < kCloudOriginLife) || refreshing_) return value_;
  refreshing_ = true;
  std::string previous = value_;
  l.unlock();
  // The task captures this, so the cache must outlive any task run_ starts; at_ is taken when the
  // lookup ends, so the minute counts from its completion.
  auto refresh = [this] {
    std::string v;
    try {
      // The lookup gets a background context limited to two seconds, not a caller's context, so it
      // is tied to no request.
      v = originOf(lookup_(platform::Context::background().withTimeout(kCloudLookupLimit)));
    } catch (const std::exception&) {
      v.clear();  // a failed lookup leaves no cloud origin for a minute
    }
    std::lock_guard g(mu_);
    value_ = v;
    at_ = now_();
    known_ = true;
    refreshing_ = false;
  };
  // If the runner itself throws, the refresh mark is cleared so the next call tries again; value_
  // and at_ stay as they were.
  try {
    run_(refresh);
  } catch (const std::exception&) {
    std::lock_guard g(mu_);
    refreshing_ = false;
  }
  // The caller that started the refresh gets the value from before it, like every other caller.
  return previous;
}

// Reads the file anew on each call; a missing file, unparsable JSON, a non-object or a zone that
// is not a string all give an empty zone.
std::string Gateway::localZone() const {
  std::ifstream f(joinPath(joinPath(cfg_.DataDir, "certs"), "local-https.json"), std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  auto v = json::tryParse(ss.str());
  const json::Value* z = v && v->isAnyObject() ? v->get("zone") : nullptr;
  return z && z->isString() ? z->asString() : "";
}

// CLIENT_URL falls back to the development address; localZone is passed as a function rather than
// its value and captures this, so the rule must not outlive the gateway.
realtime::OriginRule Gateway::allowOrigin() const {
  std::string client = nodeEnv("CLIENT_URL");
  if (client.empty()) client = "http://localhost:5173";
  return realtime::LocalOrigin(client, [this] { return localZone(); });
}

std::string Gateway::cloudOrigin() { return cloudOrigin_ ? cloudOrigin_->get() : ""; }

// Returns true when it has written the whole answer (a preflight or a 429) and false when the
// request goes on. The order is security headers, then CORS, then the call limit.
bool Gateway::offlineFront(net::ResponseWriter& w, net::Request& r) {
  // GET or HEAD of /catalog or anything under /catalog/ gets no security headers; every other
  // request gets them before any answer is written, preflights included.
  bool publicCatalog = (r.method == "GET" || r.method == "HEAD") && (r.path == "/catalog" || hasPrefix(r.path, "/catalog/"));
  if (!publicCatalog) helmet(w.header(), cloudOrigin());
  if (cors(w, r, allowOrigin())) return true;
  // Non-API paths leave right after CORS and are never limited.
  if (!hasPrefix(r.path, "/api/")) return false;

  if (r.method == "GET" && (hasPrefix(r.path, "/api/auth/enroll/") || r.path == "/api/auth/restore-status" ||
                            r.path == "/api/update-progress" || r.path == "/api/health"))
    return false;
  if (nodeEnv("ZENK_SMOKE") == "1") return false;
  std::string auth = r.headers.get("Authorization");
  // A Bearer token with a non-empty value is verified against JWT_ACCESS_SECRET; a valid,
  // unrevoked token skips the limit. With no secret set or an invalid token, the request is not
  // refused here but falls through to the API key and the limiter.
  if (hasPrefix(auth, "Bearer ") && auth.size() > 7) {
    std::string secret = nodeEnv("JWT_ACCESS_SECRET");
    if (!secret.empty()) {
      auto v = catalog::jwtVerify(std::string_view(auth).substr(7), secret);
      // A signed-out token buys nothing: its id is on the revoked list.
      if (v.ok()) {
        const json::Value* jti = v.claims.get("jti");
        // A token whose jti is absent, not a string or empty cannot be looked up and counts as not
        // revoked.
        bool revoked = jti && jti->isString() && !jti->asString().empty() && revoked_->IsRevoked(jti->asString());
        if (!revoked) return false;
      }
    }
  }
  std::string key = r.headers.get("X-Api-Key");
  if (!key.empty()) {
    std::string cloudKey = nodeEnv("CLOUD_API_KEY");
    // A key equal to a non-empty CLOUD_API_KEY skips the limit; an empty setting never matches.
    if (!cloudKey.empty() && key == cloudKey) return false;
  }
  // Counted per host, not per host and port, so new client ports of one address share one budget.
  if (limiter_->Allow(remoteHost(r.remoteAddr))) return false;
  writeJSON(w, 429, json::Map{{"message", "Слишком много запросов, попробуйте позже"}, {"success", false}});
  return true;
}

}  // namespace gateway
