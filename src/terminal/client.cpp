#include "terminal/client.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "json/jsspace.h"
#include "net/client.h"
#include "platform/context.h"
#include "terminal/timing.h"

namespace terminal {

const char* const kCertChanged = "Сертификат терминала изменился — зарегистрируйте кассу на терминале заново";

namespace {
std::mutex clockMu;
std::function<double()>& clockFn() {
  static std::function<double()> f;
  return f;
}
}  // namespace

Timing& timing() {
  static Timing t;
  return t;
}

void setClock(std::function<double()> f) {
  std::lock_guard l(clockMu);
  clockFn() = std::move(f);
}

double nowMs() {
  {
    std::lock_guard l(clockMu);
    if (clockFn()) return clockFn()();
  }
  using namespace std::chrono;
  return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool truthy(const Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return v.asBool();
    case json::Kind::Int: return v.asInt() != 0;
    case json::Kind::Uint: return true;
    case json::Kind::Double:
    case json::Kind::Decimal: {
      double d = v.asDouble();
      return d != 0 && !std::isnan(d);
    }
    case json::Kind::Number: return number(Value(std::string(v.text()))) != 0;
    case json::Kind::String: return !v.asString().empty();
    default: return true;
  }
}

const Value& member(const Value& v, std::string_view key) {
  static const Value null;
  if (const Value* m = v.isAnyObject() ? v.get(key) : nullptr) return *m;
  return null;
}

bool has(const Value& v, std::string_view key) { return v.isAnyObject() && v.get(key) != nullptr; }

std::string jsNum(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (x == 0) return "0";
  return json::plainNumber(x);
}

std::string jsString(const Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return v.asBool() ? "true" : "false";
    case json::Kind::Int: return std::to_string(v.asInt());
    case json::Kind::Uint: return std::to_string(v.asUint());
    case json::Kind::Double:
    case json::Kind::Decimal: return jsNum(v.asDouble());
    case json::Kind::Number: return std::string(v.text());
    case json::Kind::String: return v.asString();
    default:
      try {
        return json::marshal(v);
      } catch (...) {
        return "";
      }
  }
}

namespace {
double parseDecimal(std::string_view t) {
  if (t.empty()) return 0;
  std::string s(t);
  std::string low;
  for (char c : s) low.push_back(char(std::tolower((unsigned char)c)));
  std::string_view body = low;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return neg ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  // digits, one point, an exponent; nothing else (no hexadecimal forms)
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit((unsigned char)body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit((unsigned char)body[i])) ++i, ++digits;
  }
  if (digits == 0) return NAN;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t e = 0;
    while (i < body.size() && std::isdigit((unsigned char)body[i])) ++i, ++e;
    if (e == 0) return NAN;
  }
  if (i != body.size()) return NAN;
  errno = 0;
  double d = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(d)) return NAN;
  return d;
}
}  // namespace

double number(const Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return 0;
    case json::Kind::Bool: return v.asBool() ? 1 : 0;
    case json::Kind::Double:
    case json::Kind::Decimal: return v.asDouble();
    case json::Kind::Int: return double(v.asInt());
    case json::Kind::Uint: return double(v.asUint());
    case json::Kind::Number: return parseDecimal(v.text());
    case json::Kind::String: return parseDecimal(json::jsTrim(v.asString()));
    default: return NAN;
  }
}

std::string errMsg(const Value& v, const std::string& fallback) { return truthy(v) ? jsString(v) : fallback; }

double roundHalfUp(double x) {
  if (!std::isfinite(x)) return x;
  double r = std::floor(x + 0.5);
  return r == 0 ? 0 : r;
}

std::string encodeParam(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.!~*'():$,").find(char(c)) != std::string_view::npos) {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string query(const std::vector<Param>& params) {
  std::string out;
  for (const auto& p : params) {
    if (p.V.isNull()) continue;
    if (!out.empty()) out += "&";
    out += encodeParam(p.K) + "=" + encodeParam(jsString(p.V));
  }
  return out;
}

HttpError::HttpError(int s, Value d)
    : std::runtime_error("Request failed with status code " + std::to_string(s)), status(s), data(std::move(d)) {}

std::string hostPort(const std::string& ip, int port) {
  std::string h = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return h + ":" + std::to_string(port);
}

Client::Client(const std::string& ip, int port, bool secure, ms timeout)
    : addr_(hostPort(ip, port)), secure_(secure), timeout_(timeout) {
  base_ = std::string(secure ? "https" : "http") + "://" + addr_;
}

namespace {
const net::HttpClient& transport(bool secure) {
  auto make = [](bool tls) {
    net::ClientOptions o;
    o.reuseConnections = false;
    o.envProxy = false;
    o.connectTimeout = ms(30000);
    o.verifyTls = !tls;  // HTTPS terminals are addressed by LAN address: no chain or name check
    return net::HttpClient(o);
  };
  static const net::HttpClient plain = make(false);
  static const net::HttpClient tls = make(true);
  return secure ? tls : plain;
}

std::string netMessage(const net::ClientError& e, const std::string& addr, ms timeout) {
  using C = net::ClientError::Cause;
  if (e.timeout()) return "timeout of " + std::to_string(timeout.count()) + "ms exceeded";
  switch (e.cause()) {
    case C::reset: return "read ECONNRESET";
    case C::refused: return "connect ECONNREFUSED " + addr;
    case C::closedEarly: return "socket hang up";
    case C::certMismatch: return kCertChanged;
    default: break;
  }
  const std::string& r = e.reason();
  if (r.find("No route to host") != std::string::npos || r.find("no route to host") != std::string::npos)
    return "connect EHOSTUNREACH " + addr;
  return r;
}
}  // namespace

Value Client::call(const std::string& method, const std::string& path, const std::vector<Param>& params,
                   const std::vector<std::pair<std::string, std::string>>& headers, const Value* body, ms timeout,
                   CertPin* pin) const {
  ms eff = timeout.count() > 0 ? timeout : timeout_;
  std::string url = base_ + path;
  if (std::string q = query(params); !q.empty()) url += "?" + q;
  net::ClientRequest req(method, url);
  // Its own deadline: a terminal exchange is never cut because the caller left.
  req.ctx = platform::Context::background().withTimeout(eff);
  req.timeout = eff;
  req.headers.set("Accept", "application/json, text/plain, */*");
  if (body && !body->isNull()) {
    req.body = json::marshal(*body);
    req.headers.set("Content-Type", "application/json");
  }
  for (const auto& [k, v] : headers) req.headers.set(k, v);
  if (pin && secure_) {
    req.pinCertSha256 = pin->expect;
    req.capturePeerCert = true;
  }
  net::ClientResponse resp;
  try {
    resp = transport(secure_).send(req);
  } catch (const net::ClientError& e) {
    throw NetError(netMessage(e, addr_, eff), e.cause() == net::ClientError::Cause::certMismatch);
  }
  if (pin) pin->seen = resp.certSha256;
  Value v;
  std::string_view trimmed = json::jsTrim(resp.body);
  json::ParseOptions po;
  po.objects = json::Objects::Ordered;
  auto parsed = trimmed.empty() ? std::nullopt : json::tryParse(trimmed, po);
  v = parsed ? std::move(*parsed) : Value(resp.body);
  if (resp.status < 200 || resp.status > 299) throw HttpError(resp.status, std::move(v));
  return v;
}

}  // namespace terminal
