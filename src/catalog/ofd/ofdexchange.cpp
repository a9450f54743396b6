/*
 * Sends the fiscal operators' HTTP requests through one shared client and turns each outcome into
 * a value or an OfdAxErr, with the URL and method checks, the body parse and the network-failure
 * texts as private helpers. Beside it sit process-wide hooks that tests swap: the clock and the
 * retry pause, each copied under one mutex and called outside it. serialLock hands out one lasting
 * mutex per cashbox key, and computeVat rounds the VAT to cents.
 */
#include "catalog/ofd/ofdexchange.h"

#include <cmath>
#include <memory>
#include <thread>
#include <unordered_map>

#include "catalog/core/ecma.h"
#include "catalog/ofd/ofdjs.h"
#include "net/client.h"
#include "net/http.h"

namespace catalog {

namespace {

// 32 << 20 is 33,554,432 bytes, passed to the client as its body cap.
constexpr size_t kAnswerLimit = 32u << 20;

// The operators' client: proxy from the environment, certificates checked,
// connections kept, redirects followed, no overall time-out (each exchange
// has its own).
const net::HttpClient& ofdHTTP() {
  // Built once on first use; the static's initialisation is thread-safe, so every thread shares
  // the one client and its kept connections.
  static const net::HttpClient c([] {
    net::ClientOptions o;
    o.followRedirects = true;
    o.maxBody = kAnswerLimit;
    return o;
  }());
  return c;
}

bool usableURL(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  size_t rest;
  if (lower.rfind("http://", 0) == 0)
    rest = 7;
  else if (lower.rfind("https://", 0) == 0)
    rest = 8;
  else
    return false;
  if (rest >= url.size()) return false;
  const char h = url[rest];
  if (h == '/' || h == '?' || h == '#' || h == ':') return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

std::string_view trimAscii(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// A blank or non-JSON body comes back as the untrimmed text, so a plain-text error page still
// reaches the caller as a string.
json::Value answerData(const std::string& body) {
  const std::string_view t = trimAscii(body);
  if (!t.empty()) {
    if (auto v = json::tryParse(t, {json::Numbers::Double, json::Objects::Map, json::Utf8::Replace}))
      return std::move(*v);
  }
  return json::Value(body);
}

struct Clocks {
  std::mutex mu;
  OfdClock now;
  OfdSleep sleep;
};
Clocks& clocks() {
  static Clocks c;
  return c;
}

}  // namespace

// A time-out wins over the cause; a certificate mismatch and other causes keep the client's own
// reason.
std::string axNetMessage(const net::ClientError& e, std::chrono::milliseconds timeout) {
  using Cause = net::ClientError::Cause;
  if (e.timeout()) return "timeout of " + std::to_string(timeout.count()) + "ms exceeded";
  switch (e.cause()) {
    case Cause::unresolved: return "getaddrinfo ENOTFOUND " + e.peer();
    case Cause::refused: return "connect ECONNREFUSED " + e.peer();
    case Cause::reset: return "read ECONNRESET";
    case Cause::closedEarly: return "socket hang up";
    case Cause::badUrl: return "Invalid URL";
    case Cause::other:
    case Cause::certMismatch: break;
  }
  return e.reason();
}

json::Value axDo(const platform::Context&, const std::string& method, const std::string& url,
                 const json::Value* body, const AxHeaders& headers, std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  if (body) {
    // The copy keeps jsonSafe from changing the caller's value; an encoding failure throws before
    // the method and URL are checked.
    json::Value safe = *body;
    jsonSafe(safe);
    req.body = json::marshal(safe);  // an EncodeError goes to the caller as it is
  }
  if (!validMethod(method) || !usableURL(url)) throw OfdAxErr(0, json::Value(), "Invalid URL");
  req.method = method;
  req.url = url;
  req.headers.set("Accept", "application/json, text/plain, */*");
  if (body) req.headers.set("Content-Type", "application/json");
  // Caller headers are set after the defaults and under canonical names, so a "content-type" given
  // here lands on the same key as the default.
  for (const auto& [k, v] : headers) req.headers.set(net::canonicalHeaderKey(k), v);
  // The exchange keeps nothing of the caller's cancellation or deadline.
  req.ctx = platform::Context::background();
  req.timeout = timeout;
  req.connectTimeout = timeout;
  net::ClientResponse resp;
  try {
    resp = ofdHTTP().send(req);
  } catch (const net::ClientError& e) {
    // Only the client's own errors are translated; any other exception passes through unchanged.
    throw OfdAxErr(0, json::Value(), axNetMessage(e, timeout));
  }
  // The body is parsed for both outcomes, so an error status still carries the operator's data.
  json::Value data = answerData(resp.body);
  if (resp.status >= 200 && resp.status <= 299) return data;
  throw OfdAxErr(resp.status, std::move(data), "Request failed with status code " + std::to_string(resp.status));
}

std::chrono::system_clock::time_point ofdNow() {
  OfdClock c;
  {
    std::lock_guard l(clocks().mu);
    // The hook is copied out and called after the lock is released, so a slow or re-entrant test
    // clock never holds the mutex.
    c = clocks().now;
  }
  return c ? c() : std::chrono::system_clock::now();
}

void setOfdNow(OfdClock c) {
  std::lock_guard l(clocks().mu);
  clocks().now = std::move(c);
}

long long ofdNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ofdNow().time_since_epoch()).count();
}

void ofdSleep(std::chrono::milliseconds d) {
  OfdSleep s;
  {
    std::lock_guard l(clocks().mu);
    s = clocks().sleep;
  }
  if (s)
    s(d);
  else
    std::this_thread::sleep_for(d);
}

void setOfdSleep(OfdSleep s) {
  std::lock_guard l(clocks().mu);
  clocks().sleep = std::move(s);
}

std::mutex& serialLock(const std::string& key) {
  static std::mutex tableMu;
  // Entries are never erased and each mutex lives behind its own pointer, so a returned reference
  // stays valid while the table grows.
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard l(tableMu);
  auto& m = table[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

double computeVat(double sum, double rate) {
  const double a = sum * rate / (rate + 100) * 100;
  if (!std::isfinite(a)) return a / 100;
  double r = std::floor(a);
  if (a - r >= 0.5) r += 1;
  // Returning a literal 0 keeps −0 (from a = −0) out of the result.
  if (r == 0) return 0;
  return r / 100;
}

std::string mockNo(const std::string& prefix) {
  const std::string ms = std::to_string(ofdNowMs());
  // A millisecond count longer than nine digits keeps only its last nine; a shorter one is used
  // whole.
  return prefix + (ms.size() > 9 ? ms.substr(ms.size() - 9) : ms);
}

}  // namespace catalog
