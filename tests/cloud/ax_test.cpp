// The agent's request functions: their results and their error texts.
#include "catalog/cloud/ax.h"

#include <gtest/gtest.h>

#include "fakes/fake_cloud.h"
#include "net/client.h"

namespace {

using namespace std::chrono_literals;

// Runs a GET through catalog::ax and returns the AxErr message it throws, or an empty string if
// the call succeeds. This lets the tests compare failure texts as plain strings.
std::string axText(const std::string& url, std::chrono::milliseconds t) {
  try {
    catalog::ax(platform::Context::background(), "GET", url, {}, nullptr, {}, t);
  } catch (const catalog::AxErr& e) {
    return e.msg;
  }
  return "";
}

TEST(Ax, ParamsOfTheExample) {
  // Spaces in a value become "+" but in a key become "%20", while ":" and "," pass through
  // literally. An empty parameter list yields no "?" at all.
  EXPECT_EQ(catalog::axParams({{"q", "a b:c"}, {"x y", "1,2"}}), "?q=a+b:c&x%20y=1,2");
  EXPECT_EQ(catalog::axParams({}), "");
  // "[", "$" and "]" are kept unescaped in values.
  EXPECT_EQ(catalog::axParams({{"a", "[$]"}}), "?a=[$]");
}

TEST(Ax, TransportFailureTexts) {
  fakes::FakeCloud cloud;
  // The route stays silent for 5 s, far past the 300 ms limit, so the call must fail with the
  // limit echoed back in milliseconds.
  cloud.silent("GET /slow", 5s);
  EXPECT_EQ(axText(cloud.url() + "/slow", 300ms), "timeout of 300ms exceeded");
  std::string refused = fakes::FakeCloud::refusedURL();
  EXPECT_EQ(axText(refused + "/x", 2s), "connect ECONNREFUSED " + refused.substr(7));
  // Only the "parse " prefix is pinned; the rest comes from the URL parser.
  EXPECT_EQ(axText("not a url", 2s).substr(0, 6), "parse ");
}

TEST(Ax, NameResolutionText) {
  // The client's own failure text of a name that does not resolve (the test
  // resolves nothing: no traffic beyond the loopback).
  net::ClientError e("Get \"http://till.invalid/x\": dial tcp: lookup till.invalid: no such host",
                     net::ClientError::Kind::transport);
  // The host is pulled out of the client's lookup text and put into the getaddrinfo form, both by
  // axMessage and by axiosReason.
  EXPECT_EQ(catalog::axMessage(e, 1000ms), "getaddrinfo ENOTFOUND till.invalid");
  EXPECT_EQ(catalog::axiosReason(e), "getaddrinfo ENOTFOUND till.invalid");
  net::ClientError t("Get \"http://x/\": context deadline exceeded", net::ClientError::Kind::timeout);
  // axiosReason reports a timeout with a fixed 15000 ms, whatever the client said. axMessage
  // instead takes the limit as its second argument.
  EXPECT_EQ(catalog::axiosReason(t), "timeout of 15000ms exceeded");
  // fetchErr maps a timeout to the abort text and a resolution failure to the generic "fetch
  // failed".
  EXPECT_EQ(catalog::fetchErr(t), "The operation was aborted due to timeout");
  EXPECT_EQ(catalog::fetchErr(e), "fetch failed");
  net::ClientError other("Get \"http://x/\": reading body: oops", net::ClientError::Kind::bodyRead);
  // For a body-read error axMessage drops the leading request part, while axiosReason on the next
  // line keeps the client's full text.
  EXPECT_EQ(catalog::axMessage(other, 1000ms), "reading body: oops");
  EXPECT_EQ(catalog::axiosReason(other), "Get \"http://x/\": reading body: oops");
}

TEST(Ax, AnswersDecoded) {
  fakes::FakeCloud cloud;
  fakes::Reply text;
  text.body = "plain words";
  text.headers.set("Content-Type", "text/plain");
  cloud.server().on("GET /text", text);
  // The refusal's message is carried in the JSON body under "message", as e.data shows below.
  cloud.fail("POST /conflict", 409, "Уже есть");
  auto ctx = platform::Context::background();
  // A text/plain answer is returned as a JSON string value rather than parsed.
  EXPECT_EQ(catalog::ax(ctx, "GET", cloud.url() + "/text", {}, nullptr, {}, 2s), json::Value("plain words"));
  json::Value body = json::Map{{"a", 1}};
  net::Headers h;
  h.set("x-store-key", "k");
  try {
    catalog::ax(ctx, "POST", cloud.url() + "/conflict", h, &body, {{"p", "1"}}, 2s);
    ADD_FAILURE() << "no error";
  } catch (const catalog::AxErr& e) {
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.msg, "Request failed with status code 409");
    EXPECT_EQ(e.data["message"], json::Value("Уже есть"));
  }
  // The query is recorded without its "?". The header is found under a different case than it was
  // set with. The body is sent as compact JSON with a JSON content type.
  auto sent = cloud.requests("POST /conflict")[0];
  EXPECT_EQ(sent.query, "p=1");
  EXPECT_EQ(sent.headers.get("X-Store-Key"), "k");
  EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"a":1})");
}

TEST(Fetch, StatusesAndBodies) {
  fakes::FakeCloud cloud;
  cloud.fail("GET /err", 500, "boom");
  cloud.server().on("GET /list", fakes::Reply::json(200, "[1,2]"));
  cloud.server().on("GET /missing", fakes::Reply::json(404, "{}"));
  auto ctx = platform::Context::background();
  // fetchJSON does not throw on a 500; it returns the status together with the parsed body.
  auto r = catalog::fetchJSON(ctx, "GET", cloud.url() + "/err", {}, nullptr, 2s);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.obj["message"], json::Value("boom"));
  // A zero timeout still lets the call complete. An array body leaves obj as an empty object.
  r = catalog::fetchJSON(ctx, "GET", cloud.url() + "/list", {}, nullptr, 0ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.obj, json::Value(json::Map{}));
  // Unlike cloudCall, fetchJSON sends no Accept header.
  EXPECT_FALSE(cloud.requests("GET /list")[0].headers.has("Accept"));
  try {
    // fetchText throws on the 404 with the text "HTTP " plus the status.
    catalog::fetchText(ctx, cloud.url() + "/missing", 2s);
    ADD_FAILURE() << "no error";
  } catch (const catalog::FetchError& e) {
    EXPECT_STREQ(e.what(), "HTTP 404");
  }
  EXPECT_EQ(catalog::fetchText(ctx, cloud.url() + "/list", 2s), "[1,2]");
  try {
    // A refused connection surfaces as a thrown FetchError, not a status.
    catalog::fetchJSON(ctx, "GET", fakes::FakeCloud::refusedURL(), {}, nullptr, 2s);
    ADD_FAILURE() << "no error";
  } catch (const catalog::FetchError& e) {
    EXPECT_STREQ(e.what(), "fetch failed");
  }
}

TEST(Values, JsOrEmptyAndJsDate) {
  // jsOrEmpty turns 0 and null into "", prints numbers in their shortest form, and prints an
  // object as "[object Object]".
  EXPECT_EQ(catalog::jsOrEmpty(json::Value(0)), "");
  EXPECT_EQ(catalog::jsOrEmpty(json::Value(12.5)), "12.5");
  EXPECT_EQ(catalog::jsOrEmpty(json::Value(json::Map{})), "[object Object]");
  EXPECT_EQ(catalog::jsOrEmpty(json::Value()), "");
  // The zone is set so that offset-less times parse as Almaty local time. It is reset to UTC at
  // the end so later tests see UTC.
  setenv("TZ", "Asia/Almaty", 1);
  tzset();
  using std::chrono::system_clock;
  // Builds a time point from seconds since the epoch.
  auto at = [](int64_t s) { return system_clock::time_point(std::chrono::seconds(s)); };
  // A date alone parses as UTC midnight (1772409600). With "Z" or an explicit offset, 10:30+02:00
  // becomes 08:30 UTC, i.e. 1772409600 + 30600. A time without an offset is local, so 10:30 in
  // Almaty is 05:30 UTC = 1772409600 + 19800. Numbers, empty strings, impossible dates and other
  // formats yield no value.
  struct Case {
    json::Value in;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {json::Value("2026-03-02"), at(1772409600)},
      {json::Value("2026-03-02T10:30:00Z"), at(1772447400)},
      {json::Value("2026-03-02T10:30:00.250+02:00"), at(1772440200) + std::chrono::milliseconds(250)},
      // Local forms: Almaty is UTC+5 in 2026.
      {json::Value("2026-03-02T10:30"), at(1772429400)},
      {json::Value("2026-03-02T10:30:15"), at(1772429415)},
      {json::Value(17), std::nullopt},
      {json::Value(""), std::nullopt},
      {json::Value("2026-02-30"), std::nullopt},
      {json::Value("02.03.2026"), std::nullopt},
  };
  // The marshalled input identifies the failing case.
  for (const auto& c : cases) EXPECT_EQ(catalog::jsDate(c.in), c.want) << json::marshal(c.in);
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
