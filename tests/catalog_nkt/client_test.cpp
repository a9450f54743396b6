// The national catalogue connection and calls: settings and environment,
// the query encoding, headers, redirects, time-outs, answers and the failure
// answer with its background report.
#include "catalog/admin/secrets.h"
#include "catalog/core/errors.h"
#include "catalog/nkt/nktclient.h"
#include "nktshop.h"

namespace {

using nkttest::bg;
using nkttest::Shop;

// Each case sets or drops the nkt.api_url row and NKT_API_URL, then checks the resolved base
// address. A non-empty string setting wins and loses one trailing slash, so "v1//" gives "v1/".
// The values false and "" fall through to the environment, which is trimmed the same way. With an
// empty variable, 0 or no row ends at the fake's portal address.
TEST(NktClient, ConnectionFromSettingsAndEnvironment) {
  Shop sh(false, false);
  auto p = sh.service();
  struct Case {
    const char* url;  // raw JSON of nkt.api_url; nullptr: no row
    const char* env;  // NKT_API_URL
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"("http://a.example/v1/")", "", "http://a.example/v1"},
           {R"("http://a.example/v1//")", "", "http://a.example/v1/"},
           {"false", "http://env.example", "http://env.example"},
           {"0", "", sh.nkt.portal()},
           {R"("")", "http://env.example/", "http://env.example"},
           {nullptr, "", sh.nkt.portal()},
       }) {
    // The row is dropped, not left over, because the settings persist from one case to the next.
    if (c.url) sh.setSetting("nkt.api_url", c.url);
    else sh.dropSetting("nkt.api_url");
    // An empty value is set rather than unset, and the cases expect it to count as no address.
    setenv("NKT_API_URL", c.env, 1);
    EXPECT_EQ(catalog::nktConfig(*p, bg(), sh.st.branch).base, c.want) << (c.url ? c.url : "none");
  }
  unsetenv("NKT_API_URL");
  // A number is not an address: the old server reads it.
  sh.setSetting("nkt.api_url", "5");
  // Unlike 0 above, the number 5 does not fall through: the whole lookup throws.
  EXPECT_THROW(catalog::nktConfig(*p, bg(), sh.st.branch), catalog::ErrUnsupported);
  sh.dropSetting("nkt.api_url");

  // The key: in plain, sealed, sealed under another key (then the
  // environment's, else none: a mock connection).
  setenv("ENCRYPTION_KEY", "store-secret-of-at-least-thirty-two-bytes", 1);
  // The key is sealed with encryptSecret under the ENCRYPTION_KEY set just above and stored as a
  // JSON string. nktConfig must open it to the plain key and leave mock off.
  sh.setSetting("nkt.api_token", json::marshal(json::Value(catalog::encryptSecret(*p, "sealed-key"))));
  auto c = catalog::nktConfig(*p, bg(), sh.st.branch);
  EXPECT_EQ(c.key, "sealed-key");
  EXPECT_FALSE(c.mock);
  sh.setSetting("nkt.api_token",
                json::marshal(json::Value(catalog::EncryptSecretWith("another-secret-of-at-least-thirty-two-bytes", "other"))));
  // Sealed with a different secret, the token cannot be opened here, and with no NKT_API_TOKEN the
  // connection becomes a mock.
  EXPECT_TRUE(catalog::nktConfig(*p, bg(), sh.st.branch).mock);
  setenv("NKT_API_TOKEN", "env-key", 1);
  EXPECT_EQ(catalog::nktConfig(*p, bg(), sh.st.branch).key, "env-key");
  unsetenv("NKT_API_TOKEN");
  unsetenv("ENCRYPTION_KEY");
  // A JSON object in place of a string throws instead of turning into a mock.
  sh.setSetting("nkt.api_token", R"({"k":1})");
  EXPECT_THROW(catalog::nktConfig(*p, bg(), sh.st.branch), catalog::ErrUnsupported);
}

// Spaces become '+' and the characters :$,[] stay literal. The characters &, =, / and ? and the
// UTF-8 bytes of a non-ASCII letter are percent-encoded. Keys are encoded the same way, pairs keep
// their order joined by '&', and no pairs give an empty string.
TEST(NktClient, QueryEncoding) {
  EXPECT_EQ(catalog::axiosParams({{"q", " :$,[]&=/?й"}}), "q=+:$,[]%26%3D%2F%3F%D0%B9");
  EXPECT_EQ(catalog::axiosParams({{"a b", "1"}, {"page", "2"}}), "a+b=1&page=2");
  EXPECT_EQ(catalog::axiosParams({}), "");
}

TEST(NktClient, HeadersKeysAndRedirects) {
  fakes::FakeNkt nkt, other;
  const std::string path = fakes::FakeNkt::portalPath() + "/dictionaries";
  // Returns the headers of the latest GET on the dictionaries path at the given fake, so each
  // check reads the call just made.
  auto sent = [&](fakes::FakeNkt& f) { return f.requests("GET " + path).back().headers; };

  // Without a key the request carries Accept-Language ru and no X-API-KEY; with one, below, the
  // key is sent and the language header is not.
  catalog::NktConf keyless{nkt.portal(), "", true};
  catalog::nktGet(bg(), keyless, "/dictionaries", {}, true);
  EXPECT_EQ(sent(nkt).get("Accept-Language"), "ru");
  EXPECT_EQ(sent(nkt).get("X-API-KEY"), "");
  EXPECT_EQ(sent(nkt).get("Accept"), "application/json, text/plain, */*");

  catalog::NktConf keyed{nkt.portal(), "k1", false};
  catalog::nktGet(bg(), keyed, "/dictionaries", {}, true);
  EXPECT_EQ(sent(nkt).get("X-API-KEY"), "k1");
  EXPECT_EQ(sent(nkt).get("Accept-Language"), "");

  // A redirect to another host goes on without the key; one on the same
  // host keeps it.
  nkt.fail("GET " + path, fakes::FakeNkt::redirect("http://localhost:" + std::to_string(other.server().port()) + path));
  other.server().on("GET " + path, fakes::Reply::json(200, R"(["far"])"));
  auto a = catalog::nktGet(bg(), keyed, "/dictionaries", {}, false);
  EXPECT_EQ(json::marshal(a.value), R"(["far"])");
  ASSERT_EQ(other.requests("GET " + path).size(), 1u);
  EXPECT_EQ(sent(other).get("X-API-KEY"), "");
  nkt.fail("GET " + path, fakes::FakeNkt::redirect(fakes::FakeNkt::portalPath() + "/near", 307));
  nkt.fail("GET " + fakes::FakeNkt::portalPath() + "/near", fakes::Reply::json(200, R"(["near"])"));
  EXPECT_EQ(json::marshal(catalog::nktGet(bg(), keyed, "/dictionaries", {}, false).value), R"(["near"])");
  EXPECT_EQ(nkt.requests("GET " + fakes::FakeNkt::portalPath() + "/near").back().headers.get("X-API-KEY"), "k1");
  // A loop ends after ten hops.
  nkt.fail("GET " + path, fakes::FakeNkt::redirect(path));
  // Earlier calls are already recorded for this path, so the count is taken as a baseline.
  const size_t before = nkt.requests("GET " + path).size();
  try {
    catalog::nktGet(bg(), keyed, "/dictionaries", {}, true);
    ADD_FAILURE() << "a redirect loop must fail";
  } catch (const catalog::NktAxiosErr& e) {
    // Status 0: the call ends on the hop limit, not on an HTTP answer.
    EXPECT_EQ(e.status, 0);
  }
  // Eleven requests: the first GET plus ten followed redirects, after which the eleventh redirect
  // is not followed.
  EXPECT_EQ(nkt.requests("GET " + path).size(), before + 11);
}

// With validateAll false, a 404 throws NktCallErr holding the status, the axios-style text and the
// parsed body; with true, the same answer comes back as a result. An empty 204 yields the empty
// string, and a plain-text body yields its text as a string value.
TEST(NktClient, AnswersAndFailures) {
  fakes::FakeNkt nkt;
  const std::string u = nkt.url() + "/x";
  auto call = [&](bool validateAll, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    return catalog::nktDo(bg(), "GET", u, "", nullptr, t, validateAll);
  };
  nkt.fail("GET /x", fakes::Reply::json(404, R"({"code":"NOT_FOUND"})"));
  try {
    call(false);
    ADD_FAILURE();
  } catch (const catalog::NktCallErr& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_STREQ(e.what(), "Request failed with status code 404");
    EXPECT_EQ(json::marshal(e.value), R"({"code":"NOT_FOUND"})");
  }
  EXPECT_EQ(call(true).status, 404);
  nkt.fail("GET /x", fakes::FakeNkt::empty(204));
  EXPECT_EQ(call(false).value, json::Value(""));
  nkt.fail("GET /x", fakes::FakeNkt::plainText(200, "plain words"));
  EXPECT_EQ(call(false).value, json::Value("plain words"));

  // The call's own time-out names its own figure.
  nkt.fail("GET /x", fakes::FakeNkt::slow(std::chrono::milliseconds(2000)));
  try {
    call(true, std::chrono::milliseconds(300));
    ADD_FAILURE();
  } catch (const catalog::NktCallErr& e) {
    // A time-out has no HTTP status, so it reports 0, as the refused connection below does.
    EXPECT_EQ(e.status, 0);
    EXPECT_STREQ(e.what(), "timeout of 300ms exceeded");
  }
  const std::string refused = fakes::FakeCloud::refusedURL();
  try {
    catalog::nktDo(bg(), "GET", refused + "/x", "", nullptr, std::chrono::seconds(2), true);
    ADD_FAILURE();
  } catch (const catalog::NktCallErr& e) {
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(std::string(e.what()), "connect ECONNREFUSED " + refused.substr(7));
  }
}

TEST(NktClient, FailedRouteAnswersAndReports) {
  Shop sh;
  const std::string path = fakes::FakeNkt::portalPath() + "/dictionaries";
  sh.nkt.fail("GET " + path, fakes::Reply::json(503, R"({"message":"down"})"));
  auto a = sh.get("/api/nkt/dictionaries");
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(a.message(), "Request failed with status code 503");
  auto r = sh.reportsAtLeast(1);
  // Pinning the count to exactly one means a second report for the same failure would fail here.
  ASSERT_EQ(r.size(), 1u);
  // The report's route lacks the /api/nkt prefix, and it carries the branch, method, status and
  // the same text the client got.
  EXPECT_EQ(json::marshal(r[0]), json::marshal(json::Map{{"branchId", sh.st.branch},
                                                          {"message", "Request failed with status code 503"},
                                                          {"method", "GET"},
                                                          {"route", "/dictionaries"},
                                                          {"status", 503}}));
  // A 4xx is answered and not reported.
  sh.nkt.fail("GET " + path, fakes::Reply::json(404, "{}"));
  // The count of exactly two after the next failure shows this 404 added no report.
  EXPECT_EQ(sh.get("/api/nkt/dictionaries").status, 404);
  // No answer at all: 500; in production with the general text, the report
  // keeps the real one.
  setenv("NODE_ENV", "production", 1);
  // The address points at a port that refuses, so the portal gives no answer at all.
  sh.setSetting("nkt.api_url", json::marshal(json::Value(fakes::FakeCloud::refusedURL())));
  a = sh.get("/api/nkt/attributes");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.message(), "Внутренняя ошибка сервера");
  r = sh.reportsAtLeast(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["route"], json::Value("/attributes"));
  // rfind at position 0 returns 0 only when the message starts with the prefix, so the real
  // connect error is kept in the report.
  EXPECT_EQ(r[1]["message"].asString().rfind("connect ECONNREFUSED ", 0), 0u) << r[1]["message"].asString();
  unsetenv("NODE_ENV");
}

}  // namespace
