#pragma once
// The bank terminals' transport: one client per terminal address that sends
// one JSON request over HTTP or HTTPS and hands back the decoded answer, the
// query builder, the ECMAScript-style conversions both bank protocols apply
// to loose JSON values, and the texts of failed exchanges.
//
// Terminal answers are loose values: objects keep the member order of the
// wire (json::Object), numbers are doubles.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace terminal {

using json::Value;
using ms = std::chrono::milliseconds;

// ECMAScript truthiness: null, false, 0, NaN and "" are falsy.
bool truthy(const Value& v);
inline bool truthy(const Value* v) { return v && truthy(*v); }
// The member of an object (either kind), or null.
const Value& member(const Value& v, std::string_view key);
bool has(const Value& v, std::string_view key);

// null "null"; integers their digits; true/false; a double by jsNum; a
// text itself; an object or a list its JSON text ("" when it cannot be
// encoded).
std::string jsString(const Value& v);
// NaN "NaN", ±Infinity, zero "0", else the shortest round-trip decimal in
// plain notation.
std::string jsNum(double x);
// null 0; a boolean 1/0; a number itself; a text trimmed ("" 0, a decimal
// or "Infinity"/"NaN" its value, anything else NaN); any other kind NaN.
double number(const Value& v);
// jsString of a truthy value, else the fallback.
std::string errMsg(const Value& v, const std::string& fallback);
// Math.round-like rounding to whole tenge: floor(x + 0.5); NaN and the
// infinities pass unchanged.
double roundHalfUp(double x);
// Milliseconds since the Unix epoch (the terminal clock; see setClock).
double nowMs();

// One query parameter; a null value leaves the parameter out.
struct Param {
  std::string K;
  Value V;
};
std::string query(const std::vector<Param>& params);
std::string encodeParam(std::string_view s);

// A failed exchange: text as the old server's HTTP client wrote it
// ("timeout of 15000ms exceeded", "connect ECONNREFUSED 10.0.0.5:8080",
// "socket hang up", ...). certChanged: the terminal showed another
// certificate than the pinned one (nothing was sent).
class NetError : public std::runtime_error {
 public:
  NetError(const std::string& text, bool certChanged = false)
      : std::runtime_error(text), certChanged(certChanged) {}
  bool certChanged;
};

// An answer whose status is not 2xx; data is the decoded body.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Value data);
  int status;
  Value data;
};

// The text a changed certificate fails with.
extern const char* const kCertChanged;

// The pinning of an HTTPS terminal's certificate for one exchange.
struct CertPin {
  std::string expect;  // SHA-256 hex the certificate must have; "" accepts any
  std::string seen;    // filled with the certificate's SHA-256 after the exchange
};

class Client {
 public:
  Client() = default;
  Client(const std::string& ip, int port, bool secure, ms timeout);

  const std::string& base() const { return base_; }
  const std::string& addr() const { return addr_; }
  bool secure() const { return secure_; }

  // One exchange: params go to the query, a non-null body is sent as JSON,
  // the answer is parsed (a body that is not one JSON value comes back as
  // its text). Runs under its own deadline (timeout, 0: the client's),
  // never the caller's. Throws NetError or HttpError.
  Value call(const std::string& method, const std::string& path, const std::vector<Param>& params,
             const std::vector<std::pair<std::string, std::string>>& headers, const Value* body, ms timeout,
             CertPin* pin = nullptr) const;

 private:
  std::string base_, addr_;
  bool secure_ = false;
  ms timeout_{0};
};

// "ip:port", the ip in brackets when it holds a colon.
std::string hostPort(const std::string& ip, int port);

}  // namespace terminal
