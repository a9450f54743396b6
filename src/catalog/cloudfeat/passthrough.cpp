/*
 * Forwards a help-screen request to the branch's cloud address under the store's key and writes
 * the cloud's status and JSON back. forwardBody runs first and checks the body's size, whether it
 * is JSON and how extra merges into it. passToCloudWait then reads the cloud settings, builds the
 * request, checks its URL with buildable and exchanges it with a byte cap. Each failure along the
 * way becomes a 503 through unreachable with the screen's texts.
 */
#include "catalog/cloudfeat/passthrough.h"

#include <cctype>

#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcall.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/cloud/exchange.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/jsjson.h"
#include "net/body.h"
#include "net/client.h"

namespace catalog {

namespace {

// The exchange reads one byte more than this, so a longer answer can be recognised.
constexpr size_t kAnswerCap = 20971520;  // 20 MiB, as every cloud call
constexpr auto kDefaultWait = std::chrono::seconds(20);

bool blank(std::string_view s) { return jsTrim(s).empty(); }

bool buildable(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return false;
  std::string scheme = url.substr(0, p);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && p + 3 < url.size() && url[p + 3] != '/';
}

// The body to forward; nullopt when the request was answered (413).
// Throws ErrUnsupported for a body only the old server reads.
std::optional<std::string> forwardBody(net::ResponseWriter& w, net::Request& r, const json::Map* extra) {
  Body b = readBody(r);
  // The size limit is checked before the text is read.
  if (b.raw->size() > kBodyLimit) {
    bad(w, 413, "Слишком большой запрос");
    return std::nullopt;
  }
  std::string text;
  try {
    text = std::string(b.raw->text(r.ctx));
    b.raw->dropText();
  } catch (const std::exception&) {
    // A text that cannot be read is answered as too large as well.
    bad(w, 413, "Слишком большой запрос");
    return std::nullopt;
  }
  // A blank body is accepted before the b.ok check, so it never goes to the legacy server.
  if (blank(text)) return extra ? json::marshal(*extra) : std::string("{}");
  if (!b.ok) throw ErrUnsupported();
  auto v = json::tryParse(text);
  if (!v) throw ErrUnsupported();
  if (extra) {
    // A falsy non-object such as null or 0 counts as an empty object that extra is set over. A
    // truthy one such as 5 goes to the legacy server.
    if (!v->isMap() && truthy(*v)) throw ErrUnsupported();
    json::Map obj = v->isMap() ? v->asMap() : json::Map{};
    for (const auto& [k, val] : extra->members()) obj.set(k, val);
    return json::marshal(obj);
  }
  // Without extra, a falsy value is forwarded as "{}". Anything else is re-serialised by jsJSON.
  if (!truthy(*v)) return std::string("{}");
  auto again = jsJSON(text);
  if (!again) throw ErrUnsupported();
  return *again;
}

// Every failure of the pass-through is answered with 503.
void unreachable(net::ResponseWriter& w, const std::string& text) { bad(w, 503, text); }

}  // namespace

void passToCloudWait(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const std::string& path,
                     bool post, const json::Map* extra, const CloudTexts& texts, std::chrono::milliseconds wait) {
  std::optional<std::string> body;
  if (post) {
    body = forwardBody(w, r, extra);
    // forwardBody has already written the 413.
    if (!body) return;
  }
  CloudCfg c;
  try {
    c = cloudConfig(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  // Without both an address and a store key the store counts as not connected, and no request is
  // made.
  if (c.url.empty() || c.storeKey.empty()) return unreachable(w, texts.notConf);
  net::ClientRequest req;
  req.method = post ? "POST" : "GET";
  req.url = whatwgURL(c.url + path);
  req.ctx = r.ctx.withTimeout(wait);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Store-Key", c.storeKey);
  if (body) req.body = std::move(*body);
  if (!buildable(req.url)) return unreachable(w, texts.down + "fetch failed");
  // One byte past the cap tells an answer that is too long.
  cloudnet::Exchanged x = cloudnet::exchange(cloudHttp(), req, kAnswerCap + 1);
  if (!x.answered) {
    std::string why = "fetch failed";
    try {
      // Rethrown only to obtain a message through fetchErr. An exception that is not a
      // std::exception keeps "fetch failed".
      std::rethrow_exception(x.error);
    } catch (const std::exception& e) {
      why = fetchErr(e);
    } catch (...) {
    }
    return unreachable(w, texts.down + why);
  }
  // With not404 empty, a cloud 404 passes on as an ordinary answer.
  if (!texts.not404.empty() && x.status == 404) return unreachable(w, texts.not404);
  // An answer that reached the extra byte past the cap is treated as a transport failure.
  if (x.error || x.body.size() > kAnswerCap) return unreachable(w, texts.down + "fetch failed");
  std::string out = "{}";
  // A blank body, or one jsJSON cannot read, becomes "{}".
  if (!blank(x.body))
    if (auto j = jsJSON(x.body)) out = std::move(*j);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(x.status);
  // 204 and 304 are written without a body.
  if (x.status != 204 && x.status != 304) w.write(out);
}

void passToCloud(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const std::string& path, bool post,
                 const json::Map* extra, const CloudTexts& texts) {
  passToCloudWait(p, w, r, u, path, post, extra, texts, kDefaultWait);
}

}  // namespace catalog
