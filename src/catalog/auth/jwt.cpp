#include "catalog/auth/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace catalog {

const char* const errJWTInvalid = "jwt: недействительный токен";
const char* const errJWTExpired = "jwt: истёк";

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// {"alg":"HS256","typ":"JWT"}, encoded once.
const std::string& jwtHeader() {
  static const std::string h = b64url(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// HMAC of the algorithm named in the header; empty for an unknown name.
std::string hmac(std::string_view alg, std::string_view key, std::string_view data) {
  const EVP_MD* md = alg == "HS256" ? EVP_sha256() : alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : nullptr;
  if (!md || key.empty()) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &n))
    return {};
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::vector<std::string_view> splitDots(std::string_view t) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = t.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(t.substr(start));
      return parts;
    }
    parts.push_back(t.substr(start, dot - start));
    start = dot + 1;
  }
}

std::optional<json::Value> parseObject(std::string_view bytes) {
  auto v = json::tryParse(bytes);  // numbers as doubles, last repeated key wins
  if (!v || !v->isAnyObject()) return std::nullopt;
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The unit words of lifetime texts, lower case.
bool knownUnit(std::string_view u) {
  static const char* const units[] = {"milliseconds", "millisecond", "msecs", "msec", "ms",   "seconds", "second",
                                      "secs",         "sec",         "s",     "minutes", "minute", "mins", "min",
                                      "m",            "hours",       "hour",  "hrs",  "hr",   "h",       "days",
                                      "day",          "d",           "weeks", "week", "w",    "years",   "year",
                                      "yrs",          "yr",          "y"};
  for (const char* w : units)
    if (u == w) return true;
  return false;
}

}  // namespace

std::string b64url(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> b64urlDecode(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;  // padding, line breaks and other bytes are refused
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string jwtPayload(const jwtClaims& c) {
  json::Object o;
  o.append("sub", c.Sub);
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) o.append(k, v);
  };
  opt("distributorId", c.DistributorID);
  opt("name", c.Name);
  opt("branchId", c.BranchID);
  opt("role", c.Role);
  opt("jti", c.Jti);
  opt("msid", c.Msid);
  opt("scope", c.Scope);
  opt("br", c.Br);
  opt("nm", c.Nm);
  opt("typ", c.Typ);
  o.append("iat", c.Iat);
  o.append("exp", c.Exp);
  return json::marshal(json::Value(std::move(o)));
}

std::string jwtSign(std::string_view secret, std::chrono::nanoseconds lifetime, const jwtClaims& claims) {
  if (secret.empty()) throw JwtKeyError();
  jwtClaims c = claims;
  c.Iat = nowUnix();
  c.Exp = c.Iat + std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  std::string text = jwtHeader() + "." + b64url(jwtPayload(c));
  return text + "." + b64url(hmac("HS256", secret, text));
}

const char* JwtResult::error() const {
  switch (status) {
    case JwtStatus::Valid: return "";
    case JwtStatus::Expired: return errJWTExpired;
    default: return errJWTInvalid;
  }
}

JwtResult jwtVerify(std::string_view token, std::string_view secret) {
  JwtResult bad;
  if (secret.empty()) return bad;
  auto parts = splitDots(token);
  if (parts.size() != 3) return bad;

  auto headBytes = b64urlDecode(parts[0]);
  if (!headBytes) return bad;
  auto head = parseObject(*headBytes);
  if (!head) return bad;
  const json::Value* alg = head->get("alg");
  if (!alg || !alg->isString()) return bad;
  const std::string& a = alg->asString();
  if (a != "HS256" && a != "HS384" && a != "HS512") return bad;

  auto sig = b64urlDecode(parts[2]);
  if (!sig) return bad;
  std::string_view signedPart = token.substr(0, parts[0].size() + 1 + parts[1].size());
  std::string want = hmac(a, secret, signedPart);
  if (want.empty() || sig->size() != want.size()) return bad;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>((*sig)[i] ^ want[i]);
  if (diff != 0) return bad;

  auto payBytes = b64urlDecode(parts[1]);
  if (!payBytes) return bad;
  auto pay = parseObject(*payBytes);
  if (!pay) return bad;

  double now = static_cast<double>(nowUnix());
  if (const json::Value* nbf = pay->get("nbf")) {
    if (!nbf->isNumber() || nbf->asDouble() > now) return bad;
  }
  // A token without an expiry is refused: every token the system signs has one.
  const json::Value* exp = pay->get("exp");
  if (!exp || !exp->isNumber()) return bad;
  if (exp->asDouble() <= now) return JwtResult{JwtStatus::Expired, {}};
  return JwtResult{JwtStatus::Valid, std::move(*pay)};
}

std::optional<int64_t> jwtDecodeExp(std::string_view token) {
  auto parts = splitDots(token);
  if (parts.size() != 3) return std::nullopt;
  auto bytes = b64urlDecode(parts[1]);
  if (!bytes) return std::nullopt;
  auto pay = parseObject(*bytes);
  if (!pay) return std::nullopt;
  const json::Value* exp = pay->get("exp");
  if (!exp || !exp->isNumber()) return std::nullopt;
  double d = exp->asDouble();
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  int64_t v = static_cast<int64_t>(d);
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<std::chrono::nanoseconds> msDuration(std::string_view text) {
  if (text.size() > 100) return std::nullopt;
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  std::string_view s = text.substr(b, e - b);

  // Number: -? (digits | digits? "." digits).
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t intStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  size_t intDigits = i - intStart;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t fracStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == fracStart) return std::nullopt;
  } else if (intDigits == 0) {
    return std::nullopt;
  }
  std::string_view number = s.substr(0, i);
  while (i < s.size() && s[i] == ' ') ++i;
  std::string unit;
  for (; i < s.size(); ++i) unit += lower(s[i]);
  if (!unit.empty() && !knownUnit(unit)) return std::nullopt;

  double n = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;

  double ms;
  if (unit.empty() || unit.rfind("ms", 0) == 0 || unit.rfind("milli", 0) == 0 || unit.rfind("msec", 0) == 0) {
    ms = 1;
  } else {
    switch (unit[0]) {
      case 's': ms = 1000; break;
      case 'm': ms = 60000; break;
      case 'h': ms = 3600000; break;
      case 'd': ms = 86400000; break;
      case 'w': ms = 604800000; break;
      default: ms = 31557600000.0; break;  // y
    }
  }
  double ns = n * ms * 1e6;
  if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

bool jwtTruthy(const json::Value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return v->asBool();
    case json::Kind::String: return !v->asString().empty();
    case json::Kind::Array:
    case json::Kind::Object:
    case json::Kind::Map: return true;
    default: {
      double d = v->asDouble();
      return d == d && d != 0;
    }
  }
}

SocketCheck SocketAuth(std::string secret, std::function<bool(const std::string&)> revoked) {
  return [secret = std::move(secret), revoked = std::move(revoked)](
             const std::string& token, const net::Request&) -> std::optional<std::string> {
    if (secret.empty()) return std::nullopt;
    JwtResult r = jwtVerify(token, secret);
    if (!r.ok()) return std::nullopt;
    if (jwtTruthy(r.claims.get("typ"))) return std::nullopt;
    const json::Value* jti = r.claims.get("jti");
    if (jti && jti->isString() && !jti->asString().empty() && revoked && revoked(jti->asString()))
      return std::nullopt;
    const json::Value* br = r.claims.get("branchId");
    return br && br->isString() ? br->asString() : std::string();
  };
}

}  // namespace catalog
