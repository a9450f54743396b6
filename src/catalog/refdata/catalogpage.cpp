/*
 * Forwards GET and HEAD requests under /catalog to the default branch's cloud address and streams
 * the cloud's answer back, or writes a small unavailable page. catalogCloud finds the base
 * address. catalogPage redirects the bare path, builds the target from the base plus the raw path
 * and query, and copies a few request headers. It then streams through cloudHttp under a limit
 * that can be changed at run time. The copied response is capped at 16 MiB and keeps only the
 * listed response headers.
 */
#include "catalog/refdata/catalogpage.h"

#include <atomic>

#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "net/client.h"
#include "net/router.h"

namespace catalog {

namespace {

// 16 MiB; body bytes beyond this are not copied to the client.
constexpr size_t kPageCap = 16 * 1024 * 1024;
// Only these cloud response headers are copied, each only when it is non-empty.
constexpr const char* kPassHeaders[] = {"Content-Type",           "Cache-Control",   "ETag",
                                        "Last-Modified",          "Content-Security-Policy",
                                        "X-Content-Type-Options", "Referrer-Policy", "Location"};

// Atomic, so setCatalogPageLimit can run while requests read the limit on other threads.
std::atomic<int64_t> pageLimitMs{20000};

// Escapes the five characters that could break out of the paragraph the message is placed in.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// scheme "://" host: what a request can be made of.
bool requestable(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                                   c == '-' || c == '.'));
    if (!ok) return false;
  }
  return url.size() > sep + 3 && url[sep + 3] != '/';
}

}  // namespace

std::chrono::milliseconds catalogPageLimit() { return std::chrono::milliseconds(pageLimitMs.load()); }
void setCatalogPageLimit(std::chrono::milliseconds d) { pageLimitMs.store(d.count()); }

// The supplier market's route set; for now only the catalogue page, the
// market API joins it with the suppliers feature.
bool OwnsMarket(const net::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") && pathUnder(r.path, "/catalog");
}

void routeMarket(Products& p) { routeCatalogPage(p); }

void routeCatalogPage(Products& p) {
  Products* sp = &p;
  // The raw pointer means p must outlive the mux. There is no auth wrapper, so the page is
  // reachable without sign-in.
  auto h = [sp](net::ResponseWriter& w, net::Request& r) { catalogPage(*sp, w, r); };
  p.mux->handle("GET /catalog", h);
  p.mux->handle("GET /catalog/", h);
}

std::string catalogCloud(Products& p, const platform::Context& ctx) {
  const std::string branch = defaultBranch(p, ctx);
  if (branch.empty()) return "";
  std::string url;
  try {
    url = cloudConfig(p, ctx, branch).url;
  } catch (const std::exception&) {
    return "";
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void catalogDown(net::ResponseWriter& w, int status, const std::string& message) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(
      "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Каталог</title></head>"
      "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;background:#F3F5FA;color:#1C2A44;"
      "text-align:center;padding:16px;box-sizing:border-box\"><div>"
      "<div style=\"font-size:44px\">\xF0\x9F\x93\xA1</div>"
      "<h2 style=\"margin:8px 0 4px\">Каталог сейчас недоступен</h2>"
      "<p style=\"color:#5B6B85;margin:0 0 16px\">" +
      htmlEscape(message) +
      "</p><button onclick=\"location.reload()\" style=\"font:inherit;font-weight:700;padding:12px 24px;"
      "border:0;border-radius:12px;background:#1C2A44;color:#fff\">Ещё раз</button></div></body></html>");
}

void catalogPage(Products& p, net::ResponseWriter& w, net::Request& r) {
  if (r.path == "/catalog") {
    std::string to = "/catalog/";
    // The query survives the redirect: "/catalog?a=1" goes to "/catalog/?a=1".
    if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
    return net::redirect(w, r, to, 301);
  }
  const std::string base = catalogCloud(p, r.ctx);
  if (base.empty()) return catalogDown(w, 503, "Магазин не подключён к облаку (Настройки → Облако)");
  const platform::Context ctx = r.ctx.withTimeout(catalogPageLimit());
  // rawPath is preferred so that the client's own percent-escaping reaches the cloud as sent.
  std::string uri = r.rawPath.empty() ? r.path : r.rawPath;
  if (!r.rawQuery.empty()) uri += "?" + r.rawQuery;
  std::string target = whatwgURL(base + uri);
  if (!requestable(target)) return catalogDown(w, 502, "Адрес облака не разобрать (Настройки → Облако)");

  net::ClientRequest req(r.method == "HEAD" ? "HEAD" : "GET", target);
  req.ctx = ctx;
  // Conditional headers are forwarded so that the cloud can answer 304 straight to the client.
  for (const char* h : {"If-None-Match", "If-Modified-Since", "Accept"}) {
    std::string v = r.headers.get(h);
    if (!v.empty()) req.headers.set(h, v);
  }
  bool started = false;
  size_t sent = 0;
  try {
    // The cloud client follows the cloud's redirects (at most 10 hops: a
    // longer chain fails like a lost connection).
    cloudHttp().stream(
        req,
        [&](const net::ClientResponse& head) {
          for (const char* h : kPassHeaders) {
            std::string v = head.headers.get(h);
            if (!v.empty()) w.header().set(h, v);
          }
          // Set after the copied headers, so it overrides the cloud's own Cache-Control on 5xx
          // answers.
          if (head.status >= 500) w.header().set("Cache-Control", "no-store");
          w.writeHeader(head.status);
          started = true;
        },
        [&](std::string_view piece) {
          // Returning false stops the stream. A HEAD request, or a body arriving before the head,
          // copies nothing.
          if (!started || req.method == "HEAD") return false;
          const size_t room = kPageCap - sent;
          // Example: with 10 bytes of room left and a 100-byte piece, 10 bytes are written, sent
          // reaches the cap and the stream stops.
          if (piece.size() > room) piece = piece.substr(0, room);
          if (!w.write(piece)) return false;
          sent += piece.size();
          return sent < kPageCap;
        });
  } catch (const std::exception&) {
    // Before the status has been written the unavailable page can still go out. After that the
    // headers are already sent.
    if (!started) return catalogDown(w, 503, "Нет связи с облаком — проверьте интернет");
    return;  // the copy ends where it broke
  }
  // The stream ended without ever giving a head, so the client still gets an answer.
  if (!started) catalogDown(w, 503, "Нет связи с облаком — проверьте интернет");
}

}  // namespace catalog
