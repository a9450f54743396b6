#pragma once
// The token codec of staff sessions: compact JSON Web Tokens signed with an
// HMAC key that the till shares with the legacy server, so a token issued by
// either side is accepted by the other. Keys are passed in and never kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json.h"

namespace net {
struct Request;
}

namespace catalog {

// The claims of every token the system signs, in payload order. Empty texts
// are left out of the payload except "sub"; "iat" and "exp" are set by
// jwtSign.
struct jwtClaims {
  std::string Sub;
  std::string DistributorID;  // "distributorId"
  std::string Name;           // "name"
  std::string BranchID;       // "branchId"
  std::string Role;           // "role"
  std::string Jti;            // "jti": token id
  std::string Msid;           // "msid": phone session id
  std::string Scope;          // "scope": phone screen scope
  std::string Br;             // "br": branch of an elevation
  std::string Nm;             // "nm": owner's name of an elevation
  std::string Typ;            // "typ": token kind ("elev", "rep")
  int64_t Iat = 0;
  int64_t Exp = 0;
};

// Token kinds and their lifetimes. Access and refresh lifetimes come from
// JWT_ACCESS_EXPIRES and JWT_REFRESH_EXPIRES (defaults below); a phone
// session's refresh token lives the phone idle days.
inline constexpr const char* kAccessExpiresDefault = "8h";
inline constexpr const char* kRefreshExpiresDefault = "30d";
inline constexpr std::chrono::seconds kElevationLife{1800};      // typ "elev", access key
inline constexpr std::chrono::seconds kRepresentativeLife{43200};  // typ "rep", access key

// The messages of the two verification failures.
extern const char* const errJWTInvalid;  // "jwt: недействительный токен"
extern const char* const errJWTExpired;  // "jwt: истёк"

// An empty signing key.
class JwtKeyError : public std::runtime_error {
 public:
  JwtKeyError() : std::runtime_error("secretOrPrivateKey must have a value") {}
};

// Signs an HS256 token: iat = now in whole seconds, exp = iat + the whole
// seconds of the lifetime. Throws JwtKeyError for an empty secret.
std::string jwtSign(std::string_view secret, std::chrono::nanoseconds lifetime, const jwtClaims& claims);
// The payload text that jwtSign signs (claims as given, iat/exp included).
std::string jwtPayload(const jwtClaims& claims);

enum class JwtStatus { Valid, Invalid, Expired };

struct JwtResult {
  JwtStatus status = JwtStatus::Invalid;
  json::Value claims;  // the payload object (numbers as doubles) when Valid
  bool ok() const { return status == JwtStatus::Valid; }
  bool expired() const { return status == JwtStatus::Expired; }
  // errJWTInvalid, errJWTExpired, or "" when valid.
  const char* error() const;
};

// Checks a token signed with HS256, HS384 or HS512 (signature compared in
// constant time). The payload must be an object with a numeric "exp"; a
// token without "exp", or any token checked with an empty secret, is
// invalid. "nbf", when present, must be a number not after now.
JwtResult jwtVerify(std::string_view token, std::string_view secret);

// The payload's "exp" without any check of the signature; nullopt for a
// malformed token, a missing or non-numeric "exp", or 0.
std::optional<int64_t> jwtDecodeExp(std::string_view token);

// A lifetime text ("8h", "30d", ".5h", "1.5 hours", "500" = 500 ms).
// nullopt when refused (longer than 100 bytes, not in the grammar, or beyond
// the range of a duration).
std::optional<std::chrono::nanoseconds> msDuration(std::string_view text);

// The realtime channel's token check: (token, handshake request) → the
// branch id (possibly empty) when accepted, nullopt when refused.
using SocketCheck = std::function<std::optional<std::string>(const std::string& token, const net::Request& req)>;
// An empty secret refuses every token; a typed token ("typ" truthy) and a
// revoked "jti" are refused. `revoked` may be empty.
SocketCheck SocketAuth(std::string secret, std::function<bool(const std::string&)> revoked);

// ECMAScript truthiness of a claim value.
bool jwtTruthy(const json::Value* v);

// base64url without padding (exposed for tests).
std::string b64url(std::string_view bytes);
std::optional<std::string> b64urlDecode(std::string_view text);

}  // namespace catalog
