#include "catalog/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "net/http.h"

namespace {

using namespace std::chrono_literals;
using catalog::b64url;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token made by hand: header and payload texts as given, signed with the
// named digest (or the given signature bytes).
std::string craft(const std::string& header, const std::string& payload, const std::string& key,
                  const EVP_MD* md = EVP_sha256()) {
  std::string text = b64url(header) + "." + b64url(payload);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &n);
  return text + "." + b64url(std::string(reinterpret_cast<char*>(out), n));
}

std::string payloadExp(int64_t exp) { return R"({"sub":"u1","exp":)" + std::to_string(exp) + "}"; }

const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

TEST(CatalogAuthJwt, SignedPayloadOrderAndOmittedClaims) {
  catalog::jwtClaims c;
  c.Sub = "u1";
  c.BranchID = "b<1>";
  c.Jti = "j&";
  std::string tok = catalog::jwtSign("k", 30 * 24h, c);
  auto dot1 = tok.find('.'), dot2 = tok.rfind('.');
  EXPECT_EQ(tok.substr(0, dot1), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  std::string pay = *catalog::b64urlDecode(tok.substr(dot1 + 1, dot2 - dot1 - 1));
  auto v = json::parse(pay, {json::Numbers::IntOrDouble});
  int64_t iat = v["iat"].asInt();
  EXPECT_EQ(pay, R"({"sub":"u1","branchId":"b\u003c1\u003e","jti":"j\u0026","iat":)" + std::to_string(iat) +
                     R"(,"exp":)" + std::to_string(iat + 2'592'000) + "}");
  EXPECT_NEAR(static_cast<double>(iat), static_cast<double>(nowUnix()), 2);
  EXPECT_EQ(catalog::jwtDecodeExp(tok), iat + 2'592'000);

  // An empty "sub" is still written; 1500 ms adds one second.
  catalog::jwtClaims empty;
  std::string t2 = catalog::jwtSign("k", 1500ms, empty);
  auto r = catalog::jwtVerify(t2, "k");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.claims["sub"].asString(), "");
  EXPECT_EQ(r.claims["exp"].asDouble() - r.claims["iat"].asDouble(), 1);
}

TEST(CatalogAuthJwt, EmptySecretIsRefusedBothWays) {
  EXPECT_THROW(catalog::jwtSign("", 1h, {}), catalog::JwtKeyError);
  std::string tok = craft(kHS256, payloadExp(nowUnix() + 60), "");
  EXPECT_EQ(catalog::jwtVerify(tok, "").status, catalog::JwtStatus::Invalid);
}

TEST(CatalogAuthJwt, AlgorithmsAndSignatures) {
  int64_t exp = nowUnix() + 600;
  std::string pay = payloadExp(exp);
  struct Case {
    std::string name, token;
    catalog::JwtStatus want;
  } cases[] = {
      {"HS256", craft(kHS256, pay, "key"), catalog::JwtStatus::Valid},
      {"HS384", craft(R"({"alg":"HS384"})", pay, "key", EVP_sha384()), catalog::JwtStatus::Valid},
      {"HS512", craft(R"({"alg":"HS512","kid":"x"})", pay, "key", EVP_sha512()), catalog::JwtStatus::Valid},
      {"none", b64url(R"({"alg":"none"})") + "." + b64url(pay) + ".", catalog::JwtStatus::Invalid},
      {"RS256", craft(R"({"alg":"RS256"})", pay, "key"), catalog::JwtStatus::Invalid},
      {"lower hs256", craft(R"({"alg":"hs256"})", pay, "key"), catalog::JwtStatus::Invalid},
      {"alg as number", craft(R"({"alg":256})", pay, "key"), catalog::JwtStatus::Invalid},
      {"HS384 header, HS256 signature", craft(R"({"alg":"HS384"})", pay, "key"), catalog::JwtStatus::Invalid},
      {"other key", craft(kHS256, pay, "other"), catalog::JwtStatus::Invalid},
      {"two parts", b64url(kHS256) + "." + b64url(pay), catalog::JwtStatus::Invalid},
      {"four parts", craft(kHS256, pay, "key") + ".x", catalog::JwtStatus::Invalid},
      {"padded signature", craft(kHS256, pay, "key") + "=", catalog::JwtStatus::Invalid},
      {"header not JSON", craft("{alg", pay, "key"), catalog::JwtStatus::Invalid},
      {"payload null", craft(kHS256, "null", "key"), catalog::JwtStatus::Invalid},
      {"payload list", craft(kHS256, "[1]", "key"), catalog::JwtStatus::Invalid},
      {"payload not JSON", craft(kHS256, "{", "key"), catalog::JwtStatus::Invalid},
      {"empty", "", catalog::JwtStatus::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::jwtVerify(c.token, "key").status, c.want) << c.name;

  // A padding character inside the payload part.
  std::string tok = craft(kHS256, pay, "key");
  auto d1 = tok.find('.');
  std::string padded = tok.substr(0, d1 + 1) + b64url(pay) + "==" + tok.substr(tok.rfind('.'));
  EXPECT_FALSE(catalog::jwtVerify(padded, "key").ok());

  // A flipped signature character. The first one carries six whole bits of
  // the first byte; the last one also holds unused filler bits, so changing
  // it may leave the decoded signature the same.
  std::string flipped = tok;
  size_t s0 = flipped.rfind('.') + 1;
  flipped[s0] = flipped[s0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(catalog::jwtVerify(flipped, "key").ok());
}

TEST(CatalogAuthJwt, ExpiryAndNotBefore) {
  int64_t now = nowUnix();
  struct Case {
    std::string name, payload;
    catalog::JwtStatus want;
  } cases[] = {
      {"exp now", payloadExp(now), catalog::JwtStatus::Expired},
      {"exp past", payloadExp(now - 100), catalog::JwtStatus::Expired},
      {"exp next seconds", payloadExp(now + 5), catalog::JwtStatus::Valid},
      {"no exp", R"({"sub":"u1"})", catalog::JwtStatus::Invalid},
      {"exp as text", R"({"exp":")" + std::to_string(now + 60) + R"("})", catalog::JwtStatus::Invalid},
      {"exp null", R"({"exp":null})", catalog::JwtStatus::Invalid},
      {"nbf as text", R"({"nbf":"1","exp":)" + std::to_string(now + 60) + "}", catalog::JwtStatus::Invalid},
      {"nbf future", R"({"nbf":)" + std::to_string(now + 30) + R"(,"exp":)" + std::to_string(now + 60) + "}",
       catalog::JwtStatus::Invalid},
      {"nbf past", R"({"nbf":)" + std::to_string(now - 30) + R"(,"exp":)" + std::to_string(now + 60) + "}",
       catalog::JwtStatus::Valid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(catalog::jwtVerify(craft(kHS256, c.payload, "k"), "k").status, c.want) << c.name;
  auto expired = catalog::jwtVerify(craft(kHS256, payloadExp(now - 1), "k"), "k");
  EXPECT_STREQ(expired.error(), "jwt: истёк");
  EXPECT_STREQ(catalog::jwtVerify("x", "k").error(), "jwt: недействительный токен");
}

TEST(CatalogAuthJwt, DecodeExpWithoutChecks) {
  EXPECT_EQ(catalog::jwtDecodeExp(craft(kHS256, R"({"exp":1700000000.9})", "any")), 1700000000);
  EXPECT_EQ(catalog::jwtDecodeExp(craft(kHS256, R"({"exp":0})", "any")), std::nullopt);
  EXPECT_EQ(catalog::jwtDecodeExp(craft(kHS256, R"({"exp":"5"})", "any")), std::nullopt);
  EXPECT_EQ(catalog::jwtDecodeExp("a.b"), std::nullopt);
  EXPECT_EQ(catalog::jwtDecodeExp("a.!!.c"), std::nullopt);
}

TEST(CatalogAuthJwt, LifetimeTexts) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    std::string text;
    std::optional<ns> want;
  } cases[] = {
      {"8h", 8h},
      {"30d", 30 * 24h},
      {".5h", 30min},
      {"1.5 hours", 90min},
      {"2 Days", 48h},
      {"500", 500ms},
      {"90000", 90s},
      {"-1d", -24h},
      {"  15 MIN ", 15min},
      {"1y", ns(31557600000LL * 1000000)},
      {"3 msecs", 3ms},
      {"2w", 14 * 24h},
      {"1h30m", std::nullopt},
      {"+1h", std::nullopt},
      {"1e3", std::nullopt},
      {"5.", std::nullopt},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"1 fortnight", std::nullopt},
      {"1\th", std::nullopt},
      {std::string(101, '1'), std::nullopt},
      {"99999999999y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::msDuration(c.text), c.want) << "[" << c.text << "]";
}

TEST(CatalogAuthJwt, SocketCheck) {
  int64_t exp = nowUnix() + 600;
  net::Request req;
  auto revoked = [](const std::string& id) { return id == "gone"; };
  auto check = catalog::SocketAuth("sek", revoked);
  EXPECT_EQ(check(craft(kHS256, R"({"sub":"u","exp":)" + std::to_string(exp) + "}", "sek"), req), "");
  EXPECT_EQ(check(craft(kHS256, R"({"branchId":"b1","exp":)" + std::to_string(exp) + "}", "sek"), req), "b1");
  EXPECT_EQ(check(craft(kHS256, R"({"branchId":7,"exp":)" + std::to_string(exp) + "}", "sek"), req), "");
  EXPECT_EQ(check(craft(kHS256, R"({"typ":"elev","exp":)" + std::to_string(exp) + "}", "sek"), req), std::nullopt);
  EXPECT_EQ(check(craft(kHS256, R"({"typ":0,"exp":)" + std::to_string(exp) + "}", "sek"), req), "");
  EXPECT_EQ(check(craft(kHS256, R"({"jti":"gone","exp":)" + std::to_string(exp) + "}", "sek"), req), std::nullopt);
  EXPECT_EQ(check(craft(kHS256, R"({"jti":"live","exp":)" + std::to_string(exp) + "}", "sek"), req), "");
  EXPECT_EQ(check(craft(kHS256, R"({"exp":)" + std::to_string(exp) + "}", "other"), req), std::nullopt);
  auto noKey = catalog::SocketAuth("", nullptr);
  EXPECT_EQ(noKey(craft(kHS256, R"({"exp":)" + std::to_string(exp) + "}", ""), req), std::nullopt);
  auto noRevocation = catalog::SocketAuth("sek", nullptr);
  EXPECT_EQ(noRevocation(craft(kHS256, R"({"jti":"gone","exp":)" + std::to_string(exp) + "}", "sek"), req), "");
}

}  // namespace
