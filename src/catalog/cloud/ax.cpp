/*
 * Outgoing HTTP helpers. exchange streams a response into a capped buffer and records its head and
 * any exception without throwing it. ax and axRaw, fetchJSON and fetchText each check the method
 * and URL, build a request for generalHttp, and turn failures into their own error types and
 * message texts. The remaining helpers canonicalize header names, encode query parameters and read
 * ISO-style date strings. Two lazily built clients differ only in whether the environment proxy
 * applies.
 */
#include "catalog/cloud/ax.h"

#include <cctype>
#include <ctime>

#include "catalog/cloud/exchange.h"
#include "catalog/core/ecma.h"
#include "net/client.h"
#include "platform/log.h"

namespace catalog {

namespace cloudnet {

// Answers -1 when the header is missing, has trailing characters, is negative or does not parse.
// Example: "12abc" stops after 2 of 5 characters and gives -1.
int64_t Exchanged::declaredLength() const {
  std::string v = headers.get("Content-Length");
  if (v.empty()) return -1;
  try {
    size_t used = 0;
    long long n = std::stoll(v, &used);
    return used == v.size() && n >= 0 ? n : -1;
  } catch (...) {
    return -1;
  }
}

// Any exception from the stream is stored in error rather than thrown. answered tells whether a
// response head arrived before it.
Exchanged exchange(const net::HttpClient& c, const net::ClientRequest& req, size_t cap) {
  Exchanged x;
  try {
    c.stream(
        req,
        [&](const net::ClientResponse& head) {
          x.answered = true;
          x.status = head.status;
          x.headers = head.headers;
        },
        [&](std::string_view piece) {
          // body never exceeds cap, so room cannot underflow. A piece that exactly fills the room
          // also returns false.
          size_t room = cap - x.body.size();
          if (piece.size() >= room) {
            x.body.append(piece.substr(0, room));
            return false;
          }
          x.body.append(piece);
          return true;
        });
  } catch (...) {
    x.error = std::current_exception();
  }
  return x;
}

}  // namespace cloudnet

namespace {

constexpr size_t kAxLimit = 268435456;   // 256 MiB
constexpr size_t kFetchLimit = 20971520;  // 20 MiB
constexpr size_t kTextLimit = 1048576;    // 1 MiB

// Opens a new connection per request and follows up to ten redirects.
net::HttpClient makeClient(bool envProxy) {
  net::ClientOptions o;
  o.reuseConnections = false;
  o.envProxy = envProxy;
  o.followRedirects = true;
  o.maxRedirects = 10;
  return net::HttpClient(o);
}

// The decoded answer: JSON when it is JSON, else the text.
json::Value decodeAnswer(const std::string& body) {
  if (auto v = json::tryParse(body)) return std::move(*v);
  return json::Value(body);
}

// The cause of a client error without the URL layer's "Get \"url\": ".
std::string causeOf(const std::string& text) {
  // Example: `Get "u": boom` gives "boom". Text without that shape comes back unchanged.
  size_t q = text.find(" \"");
  if (q == std::string::npos) return text;
  size_t end = text.find("\": ", q + 2);
  if (end == std::string::npos) return text;
  return text.substr(end + 3);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The dial failure texts: ENOTFOUND for a name that does not resolve,
// ECONNREFUSED for a refused connection; "" otherwise.
std::string dialText(const std::string& cause) {
  static constexpr std::string_view kLookup = "dial tcp: lookup ";
  static constexpr std::string_view kNoHost = ": no such host";
  if (startsWith(cause, kLookup)) {
    std::string host = cause.substr(kLookup.size());
    size_t e = host.find(kNoHost);
    if (e != std::string::npos) host.resize(e);
    return "getaddrinfo ENOTFOUND " + host;
  }
  static constexpr std::string_view kDial = "dial tcp ";
  if (startsWith(cause, kDial) && cause.find("refused") != std::string::npos) {
    std::string rest = cause.substr(kDial.size());
    size_t e = rest.find(": connect:");
    if (e != std::string::npos && e > 0) return "connect ECONNREFUSED " + rest.substr(0, e);
  }
  return "";
}

bool isTimeout(const std::exception& e) {
  if (auto* ce = dynamic_cast<const net::ClientError*>(&e)) return ce->timeout();
  return false;
}

std::string timeoutText(std::chrono::milliseconds t) { return "timeout of " + std::to_string(t.count()) + "ms exceeded"; }

// The characters allowed in an HTTP token, such as a method or a header name.
bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A zero or negative timeout adds no deadline.
platform::Context withLimit(const platform::Context& ctx, std::chrono::milliseconds t) {
  return t.count() > 0 ? ctx.withTimeout(t) : ctx;
}

// Whether a URL can be requested at all (scheme and host present).
bool buildable(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos || p == 0) return false;
  std::string scheme = url.substr(0, p);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  return p + 3 < url.size() && url[p + 3] != '/';
}

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!tokenChar(c)) return false;
  return true;
}

}  // namespace

const net::HttpClient& cloudHttp() {
  static const net::HttpClient c = makeClient(false);
  return c;
}

const net::HttpClient& generalHttp() {
  static const net::HttpClient c = makeClient(true);
  return c;
}

// A name with any non-token character is returned as is. Otherwise the first letter and each
// letter after '-' are upper-cased and all other letters lower-cased: "X-API-KEY" becomes
// "X-Api-Key".
std::string canonicalHeader(std::string_view name) {
  for (char c : name)
    if (!tokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    upper = c == '-';
  }
  return out;
}

// Percent-encodes the value, then restores a few characters, with spaces becoming '+'. Example: "a
// b:c" gives "a+b:c". No replacement yields a '%', so a later pass never matches an earlier one's
// output.
std::string axValue(std::string_view v) {
  static const std::pair<std::string_view, std::string_view> kBack[] = {
      {"%3A", ":"}, {"%24", "$"}, {"%2C", ","}, {"%20", "+"}, {"%5B", "["}, {"%5D", "]"}};
  std::string val = jsEncodeURIComponent(v);
  for (const auto& [from, to] : kBack) {
    std::string next;
    size_t pos = 0;
    for (;;) {
      size_t f = val.find(from, pos);
      if (f == std::string::npos) break;
      next.append(val, pos, f - pos).append(to);
      pos = f + from.size();
    }
    next.append(val, pos);
    val = std::move(next);
  }
  return val;
}

// Keys are fully encoded and values go through axValue. Empty params give "", and ax appends the
// result to the URL as is.
std::string axParams(const AxParams& params) {
  if (params.empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += "&";
    first = false;
    out += jsEncodeURIComponent(k) + "=" + axValue(v);
  }
  return out;
}

std::string axMessage(const std::exception& e, std::chrono::milliseconds timeout) {
  if (isTimeout(e)) return timeoutText(timeout);
  std::string cause = causeOf(e.what());
  std::string dial = dialText(cause);
  return dial.empty() ? cause : dial;
}

std::string axiosReason(const std::exception& e) {
  // The text always names 15000 ms, whatever timeout applied.
  if (isTimeout(e)) return timeoutText(std::chrono::milliseconds(15000));
  std::string dial = dialText(causeOf(e.what()));
  return dial.empty() ? std::string(e.what()) : dial;
}

std::string fetchErr(const std::exception& e) {
  return isTimeout(e) ? "The operation was aborted due to timeout" : "fetch failed";
}

// The method and URL are checked before any network work. Caller headers are set after the
// defaults, with canonical names. Content-Length is set only when contentLength is zero or more.
json::Value axRaw(const platform::Context& ctx, const std::string& method, const std::string& url,
                  const net::Headers& headers, const std::optional<AxBody>& body, const std::string& contentType,
                  int64_t contentLength, std::chrono::milliseconds timeout) {
  std::string u = whatwgURL(url);
  // Errors raised before any answer carry status 0 and null data.
  if (!validMethod(method)) throw AxErr(0, nullptr, "net/http: invalid method " + platform::quote(method));
  if (!buildable(u)) throw AxErr(0, nullptr, "parse " + platform::quote(u) + ": invalid URL");
  net::ClientRequest req;
  req.method = method;
  req.url = u;
  req.ctx = withLimit(ctx, timeout);
  req.headers.set("Accept", "application/json, text/plain, */*");
  if (body) req.headers.set("Content-Type", contentType);
  if (contentLength >= 0) req.headers.set("Content-Length", std::to_string(contentLength));
  for (const auto& [k, v] : headers.fields()) req.headers.set(canonicalHeader(k), v);
  if (body) {
    if (body->reader) {
      // A streamed body carries the declared length, and a byte body is sent as is.
      req.bodyReader = body->reader;
      req.bodyLength = contentLength;
    } else {
      req.body = body->bytes;
    }
  }
  cloudnet::Exchanged x = cloudnet::exchange(generalHttp(), req, kAxLimit);
  // Any captured error, even one after the head arrived, becomes a status 0 error with a
  // translated message.
  if (x.error) {
    try {
      std::rethrow_exception(x.error);
    } catch (const std::exception& e) {
      throw AxErr(0, nullptr, axMessage(e, timeout));
    }
  }
  json::Value v = decodeAnswer(x.body);
  if (x.status >= 200 && x.status <= 299) return v;
  // Non-2xx answers throw and carry the decoded body.
  throw AxErr(x.status, std::move(v), "Request failed with status code " + std::to_string(x.status));
}

json::Value ax(const platform::Context& ctx, const std::string& method, const std::string& url,
               const net::Headers& headers, const json::Value* body, const AxParams& params,
               std::chrono::milliseconds timeout) {
  std::optional<AxBody> b;
  // A null body sends no body and no Content-Type. The -1 below means no Content-Length header is
  // set here.
  if (body) b = AxBody{json::marshal(*body), nullptr};
  return axRaw(ctx, method, url + axParams(params), headers, b, "application/json", -1, timeout);
}

FetchResult fetchJSON(const platform::Context& ctx, const std::string& method, const std::string& url,
                      const net::Headers& headers, const json::Value* body, std::chrono::milliseconds timeout) {
  std::string u = whatwgURL(url);
  // A bad method or URL gives the same generic "fetch failed".
  if (!validMethod(method) || !buildable(u)) throw FetchError("fetch failed");
  net::ClientRequest req;
  req.method = method;
  req.url = u;
  req.ctx = withLimit(ctx, timeout.count() >= 1 ? timeout : std::chrono::milliseconds(0));
  // Unlike axRaw, header names are passed unchanged.
  for (const auto& [k, v] : headers.fields()) req.headers.set(k, v);
  if (body) req.body = json::marshal(*body);
  cloudnet::Exchanged x = cloudnet::exchange(generalHttp(), req, kFetchLimit);
  // An error after the head arrived is ignored, and whatever body was read is parsed.
  if (x.error && !x.answered) {
    try {
      std::rethrow_exception(x.error);
    } catch (const std::exception& e) {
      throw FetchError(fetchErr(e));
    }
  }
  FetchResult out;
  out.status = x.status;
  auto v = json::tryParse(x.body);
  // A body that is not a JSON object answers as an empty object. Any status is returned without
  // throwing.
  out.obj = v && v->isMap() ? std::move(*v) : json::Value(json::Map{});
  return out;
}

std::string fetchText(const platform::Context& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  std::string u = whatwgURL(url);
  if (!buildable(u)) throw FetchError("fetch failed");
  net::ClientRequest req;
  req.method = "GET";
  req.url = u;
  req.ctx = withLimit(ctx, timeout);
  req.headers.set("Accept", "application/json, text/plain");
  // Checks run in order. An error before the head gives fetchErr text. A non-2xx status gives
  // "HTTP n". An error after a 2xx head gives FetchPartial carrying the text read so far.
  cloudnet::Exchanged x = cloudnet::exchange(generalHttp(), req, kTextLimit);
  if (x.error && !x.answered) {
    try {
      std::rethrow_exception(x.error);
    } catch (const std::exception& e) {
      throw FetchError(fetchErr(e));
    }
  }
  if (x.status < 200 || x.status > 299) throw FetchError("HTTP " + std::to_string(x.status));
  if (x.error) {
    try {
      std::rethrow_exception(x.error);
    } catch (const std::exception& e) {
      throw FetchPartial(fetchErr(e), x.body);
    }
  }
  return x.body;
}

// Falsy values give the empty string.
std::string jsOrEmpty(const json::Value& v) { return truthy(v) ? jsAnyString(v) : std::string(); }

namespace {

// Needs exactly n ASCII digits at position at, and leaves out untouched on failure.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int daysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return d[m - 1];
}

}  // namespace

// A date alone means UTC midnight. A date and time without a zone is read as local time through
// mktime. "Z" or ±HH:MM shifts from UTC: "2024-01-02T03:04:05+02:00" gives 01:04:05Z.
std::optional<std::chrono::system_clock::time_point> jsDate(const json::Value& v) {
  if (!v.isString() || v.asString().empty()) return std::nullopt;
  std::string_view s = v.asString();
  int Y, M, D;
  if (!digits(s, 0, 4, Y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > daysIn(Y, M)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  if (s.size() == 10) return std::chrono::system_clock::from_time_t(timegm(&tm));
  int h, mi, sec = 0;
  // Only 'T' separates date and time.
  if (s[10] != 'T' || !digits(s, 11, 2, h) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, mi))
    return std::nullopt;
  if (h > 23 || mi > 59) return std::nullopt;
  tm.tm_hour = h;
  tm.tm_min = mi;
  auto local = [&](std::chrono::nanoseconds frac) {
    std::tm t = tm;
    // -1 lets mktime decide whether daylight saving applies.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
  };
  if (s.size() == 16) return local({});
  if (s[16] != ':' || !digits(s, 17, 2, sec) || sec > 59) return std::nullopt;
  tm.tm_sec = sec;
  size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    int64_t ns = 0;
    int n = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      // Digits past the ninth are read but dropped, and short fractions are padded: ".5" becomes
      // 500000000 ns.
      if (n < 9) ns = ns * 10 + (s[j] - '0');
      ++n;
      ++j;
    }
    if (n == 0) return std::nullopt;
    for (int k = n; k < 9; ++k) ns *= 10;
    frac = std::chrono::nanoseconds(ns);
    i = j;
  }
  if (i == s.size()) return local(frac);
  auto utc = std::chrono::system_clock::from_time_t(timegm(&tm)) +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
  if (s[i] == 'Z' && i + 1 == s.size()) return utc;
  int oh, om;
  if ((s[i] == '+' || s[i] == '-') && s.size() == i + 6 && digits(s, i + 1, 2, oh) && s[i + 3] == ':' &&
      digits(s, i + 4, 2, om) && oh <= 23 && om <= 59) {
    auto off = std::chrono::hours(oh) + std::chrono::minutes(om);
    // A '+' offset means local time is ahead of UTC, so it is subtracted.
    return s[i] == '+' ? utc - off : utc + off;
  }
  return std::nullopt;
}

}  // namespace catalog
