// The token codec with a fixed secret. Each input is checked as a token, and
// is also signed as a payload (with the header its first byte picks) and
// checked again, then checked with one byte of the signed text changed.
// jwtVerify never accepts a token whose signature is not the HMAC of its
// text under the secret (computed here with OpenSSL on its own), nor one
// signed with another secret, nor one whose signed text was changed; an
// accepted token has an object payload with a numeric "exp" in the future.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <string>

#include "catalog/auth/jwt.h"
#include "fuzz.h"
#include "net/http.h"

namespace {

constexpr std::string_view kSecret = "fuzz-access-secret";

std::string hmac(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, kSecret.data(), int(kSecret.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

bool signedWithSecret(std::string_view token) {
  size_t d1 = token.find('.');
  size_t d2 = token.rfind('.');
  if (d1 == std::string_view::npos || d1 == d2) return false;
  auto sig = catalog::b64urlDecode(token.substr(d2 + 1));
  if (!sig) return false;
  std::string_view text = token.substr(0, d2);
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha512()})
    if (*sig == hmac(md, text)) return true;
  return false;
}

catalog::JwtResult verify(std::string_view token) {
  catalog::JwtResult r = catalog::jwtVerify(token, kSecret);
  if (r.ok() || r.expired()) {
    FUZZ_CHECK(signedWithSecret(token), "only tokens signed with the secret pass the signature check");
    FUZZ_CHECK(!catalog::jwtVerify(token, "another-secret").ok(), "another secret refuses the token");
  }
  if (r.ok()) {
    FUZZ_CHECK(r.claims.isAnyObject(), "an accepted payload is an object");
    const json::Value* exp = r.claims.get("exp");
    FUZZ_CHECK(exp && exp->isNumber(), "an accepted token has a numeric exp");
    double now = double(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    FUZZ_CHECK(exp->asDouble() > now - 5, "an accepted token has not expired");
    FUZZ_CHECK(*r.error() == 0, "no error text for a valid token");
  }
  FUZZ_CHECK(!catalog::jwtVerify(token, "").ok(), "an empty secret accepts nothing");
  return r;
}

const char* const kHeaders[] = {
    R"({"alg":"HS256","typ":"JWT"})", R"({"alg":"HS384"})", R"({"alg":"HS512","typ":"JWT"})",
    R"({"alg":"none","typ":"JWT"})",  R"({"alg":"RS256"})", R"({"typ":"JWT"})",
    R"([])",                          R"({"alg":"none","alg":"HS256"})",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  catalog::JwtResult direct = verify(in);

  net::Request req = net::makeRequest("GET", "/socket.io/");
  auto socket = catalog::SocketAuth(std::string(kSecret), [](const std::string& jti) { return jti == "revoked"; });
  if (socket(std::string(in), req)) FUZZ_CHECK(direct.ok(), "the realtime check accepts only valid tokens");

  // The input as a payload, signed.
  size_t pick = size ? data[0] % (sizeof kHeaders / sizeof *kHeaders) : 0;
  std::string header = kHeaders[pick];
  const EVP_MD* md = pick == 1 ? EVP_sha384() : pick == 2 ? EVP_sha512() : EVP_sha256();
  std::string text = catalog::b64url(header) + "." + catalog::b64url(in);
  std::string token = text + "." + catalog::b64url(hmac(md, text));
  catalog::JwtResult r = verify(token);
  if (pick >= 3 && pick <= 6) FUZZ_CHECK(!r.ok() && !r.expired(), "only HMAC algorithms are accepted");
  for (size_t at : {size_t(0), text.size() / 2, text.size() - 1}) {
    std::string changed = token;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    FUZZ_CHECK(!catalog::jwtVerify(changed, kSecret).ok(), "a changed token is refused");
  }

  // The pieces on their own.
  catalog::jwtDecodeExp(in);
  if (auto d = catalog::msDuration(in)) FUZZ_CHECK(size <= 100, "lifetime texts are short");
  FUZZ_CHECK(catalog::b64urlDecode(catalog::b64url(in)) == std::string(in), "base64url reads back");
  if (auto bytes = catalog::b64urlDecode(in)) {
    FUZZ_CHECK(catalog::b64url(*bytes).size() == size, "a decoded text encodes to the same length");
  }
  return 0;
}
