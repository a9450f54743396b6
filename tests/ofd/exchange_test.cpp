// The shared HTTP exchange of the fiscal clients and their ECMAScript
// helpers, against the fake server on loopback.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>

#include "catalog/ofd/ofdexchange.h"
#include "catalog/ofd/ofdjs.h"
#include "fakes/fake_server.h"

namespace {

using catalog::OfdAxErr;
using namespace std::chrono_literals;
using fakes::Reply;

platform::Context bg() { return platform::Context::background(); }

// The outcome of one exchange: the data, or the failure's status and text.
struct Outcome {
  bool ok = false;
  json::Value data;
  // Stays -1 when the exchange succeeds. A failure sets it from the error, which is 0 when no HTTP
  // answer arrived, as the case table shows.
  int status = -1;
  std::string msg;
};

// Turns axDo's throw-on-failure into a value. Success sets ok and data; an OfdAxErr copies its
// status, data and what() text. An exception of any other type is not caught and fails the calling
// test.
Outcome run(const std::string& method, const std::string& url, const json::Value* body = nullptr,
            const catalog::AxHeaders& h = {}, std::chrono::milliseconds timeout = 5000ms) {
  Outcome o;
  try {
    o.data = catalog::axDo(bg(), method, url, body, h, timeout);
    // Set only after axDo returns, so a throw leaves ok false and data as filled from the error.
    o.ok = true;
  } catch (const OfdAxErr& e) {
    o.status = e.status;
    o.data = e.data;
    o.msg = e.what();
  }
  return o;
}

// Each case is one GET through run with its own timeout. Failures that never got an HTTP answer
// (refused, timed out, unresolved, dropped, malformed URL) carry status 0 and null data. Only the
// 404 case carries a real status and the parsed body.
TEST(AxDo, AnswersAndFailuresAsTheClientsReadThem) {
  fakes::FakeServer srv;
  Reply plain;
  // Only the body differs from a default Reply, so the text comes back as the string value "OK",
  // not as parsed JSON.
  plain.body = "OK";
  srv.on("GET /ok", plain);
  // A default Reply has no body; the case table expects the empty string back, not null.
  srv.on("GET /empty", Reply());
  // The padding around the JSON is tolerated and the body is still parsed. Numbers come back as
  // doubles, hence 1.0 in the expected map.
  srv.on("GET /spaced", Reply::json(200, "  {\"a\": 1}  "));
  srv.on("GET /missing", Reply::json(404, R"({"message":"нет"})"));
  Reply slow = Reply::json(200, "{}");
  // The delay is longer than the 200ms timeout of the held-answer case, so the client gives up
  // before the answer is sent.
  slow.delay = 1500ms;
  srv.on("GET /slow", slow);
  srv.on("GET /drop", Reply::dropped());
  // A port nothing listens on, so the connect is refused and the failure text names host and port.
  const int closed = fakes::freePort();

  struct Case {
    std::string name, url;
    std::chrono::milliseconds timeout;
    bool ok;
    json::Value data;
    int status;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"text answer", srv.url() + "/ok", 5000ms, true, "OK", 0, ""},
      {"empty answer", srv.url() + "/empty", 5000ms, true, "", 0, ""},
      {"JSON with spaces", srv.url() + "/spaced", 5000ms, true, json::Map{{"a", 1.0}}, 0, ""},
      {"404 with JSON", srv.url() + "/missing", 5000ms, false, json::Map{{"message", "нет"}}, 404,
       "Request failed with status code 404"},
      {"closed port", "http://127.0.0.1:" + std::to_string(closed) + "/x", 5000ms, false, nullptr, 0,
       "connect ECONNREFUSED 127.0.0.1:" + std::to_string(closed)},
      {"held answer", srv.url() + "/slow", 200ms, false, nullptr, 0, "timeout of 200ms exceeded"},
      {"unknown host", "http://no-such-host.invalid/x", 5000ms, false, nullptr, 0,
       "getaddrinfo ENOTFOUND no-such-host.invalid"},
      {"dropped connection", srv.url() + "/drop", 5000ms, false, nullptr, 0, "socket hang up"},
      {"not a URL", "ftp://127.0.0.1/x", 5000ms, false, nullptr, 0, "Invalid URL"},
      {"no host", "http:///x", 5000ms, false, nullptr, 0, "Invalid URL"},
  };
  for (const auto& c : cases) {
    Outcome o = run("GET", c.url, nullptr, {}, c.timeout);
    EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.msg;
    EXPECT_EQ(o.data, c.data) << c.name;
    // Status and text are checked only for failures, because on success Outcome keeps its
    // defaults.
    if (!c.ok) {
      EXPECT_EQ(o.status, c.status) << c.name;
      EXPECT_EQ(o.msg, c.msg) << c.name;
    }
  }
}

TEST(AxDo, HeadersAndBody) {
  fakes::FakeServer srv;
  srv.on("POST /p", Reply::json(200, "{}"));
  json::Value body = json::Map{{"b", std::nan("")}, {"a", "<x&y>"}, {"z", -0.0}};
  run("POST", srv.url() + "/p", &body, {{"x-api-key", "k1"}, {"content-type", "application/json; v=2"}});
  // The second POST has no body and no headers, to check what the client adds by itself.
  run("POST", srv.url() + "/p");
  auto reqs = srv.requests("POST /p");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"a":"\u003cx\u0026y\u003e","b":null,"z":0})");
  EXPECT_EQ(reqs[0].headers.get("Accept"), "application/json, text/plain, */*");
  // The given content type replaces the default one rather than being sent beside it, as the
  // single-value check below confirms.
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json; v=2");
  EXPECT_EQ(reqs[0].headers.values("Content-Type").size(), 1u);
  // The key was passed as x-api-key and is read back under X-Api-Key.
  EXPECT_EQ(reqs[0].headers.get("X-Api-Key"), "k1");
  EXPECT_FALSE(reqs[1].headers.has("Content-Type"));
  EXPECT_TRUE(reqs[1].body.empty());
}

TEST(AxDo, FailureTextNeverNamesTheURL) {
  // A query may carry the partner key; no failure text may repeat it.
  fakes::FakeServer srv;
  srv.on("GET /drop", Reply::dropped());
  Outcome o = run("GET", srv.url() + "/drop?apiKey=SECRET-KEY-1");
  EXPECT_EQ(o.msg.find("SECRET-KEY-1"), std::string::npos) << o.msg;
  // A refused connect is checked as well as a dropped one, since each produces its own failure
  // text.
  o = run("GET", "http://127.0.0.1:" + std::to_string(fakes::freePort()) + "/?apiKey=SECRET-KEY-1");
  EXPECT_EQ(o.msg.find("SECRET-KEY-1"), std::string::npos) << o.msg;
}

TEST(OfdJs, StrOrJoinOrText) {
  using catalog::jsStrOr;
  // Values are picked by ECMAScript truthiness: 0, false, NaN and the empty array's empty text are
  // passed over or yield "". An object prints as "[object Object]", and 1e21 prints in exponent
  // form.
  EXPECT_EQ(jsStrOr({0.0, "A"}), "A");
  EXPECT_EQ(jsStrOr({false}), "");
  EXPECT_EQ(jsStrOr({std::nan(""), "0"}), "0");
  EXPECT_EQ(jsStrOr({json::Array{}}), "");
  EXPECT_EQ(jsStrOr({json::Map{}}), "[object Object]");
  EXPECT_EQ(jsStrOr({" "}), " ");
  EXPECT_EQ(jsStrOr({1e21}), "1e+21");
  EXPECT_EQ(catalog::orText(nullptr, "def"), "def");
  EXPECT_EQ(catalog::orText(12.0, "def"), "12");
  // A null element joins as an empty piece, so two separators meet.
  EXPECT_EQ(catalog::jsJoin(json::Array{"A", nullptr, "B", 1.5}, "\n"), "A\n\nB\n1.5");
}

TEST(OfdJs, ParseFloat) {
  struct Case {
    std::string in;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Parsing takes the longest numeric prefix after leading white space, including a no-break space
  // and U+3000. So "1,5" stops at the comma giving 1, "1e" keeps 1, and "1e999" overflows to
  // infinity.
  for (const Case& c : std::vector<Case>{{"  12.5kg", 12.5},
                                         {"1,5", 1},
                                         {"-.5e1", -5},
                                         {"1e", 1},
                                         {"+Infinity", inf},
                                         {"-Infinityx", -inf},
                                         {"\u00a0\u30007", 7},
                                         {"1e999", inf},
                                         {"5.", 5}}) {
    EXPECT_EQ(catalog::jsParseFloat(c.in), c.want) << c.in;
  }
  // With no digits before the rest ("e5", ".", "-") the result is NaN.
  for (const std::string s : {"abc", "", "   ", ".", "-", "e5"}) EXPECT_TRUE(std::isnan(catalog::jsParseFloat(s))) << s;
}

TEST(OfdJs, PatternsFollowTheEcmaScriptSets) {
  // \s matches a no-break space, inside a class as well; \S does not.
  auto tail = catalog::jsRe("^(.*\\S)\\s*$");
  EXPECT_EQ(catalog::jsMatch1(*tail, "Товар A\u00a0\u00a0", 1), json::Value("Товар A"));
  auto cls = catalog::jsRe("^[\\s,]+$");
  // U+2028 also counts as white space inside a class.
  EXPECT_TRUE(re2::RE2::FullMatch("\u00a0,\u2028", *cls));
  // The dot does not cross a line feed, nor U+2028.
  auto dot = catalog::jsRe("a.b");
  EXPECT_FALSE(re2::RE2::PartialMatch("a\nb", *dot));
  EXPECT_FALSE(re2::RE2::PartialMatch("a\u2028b", *dot));
  EXPECT_TRUE(re2::RE2::PartialMatch("a\u00a0b", *dot));
  // An escaped bracket opens no class; an escaped dot stays a dot.
  EXPECT_EQ(catalog::jsReSyntax("\\[.\\]\\."), "\\[[^\\n\\r\\x{2028}\\x{2029}]\\]\\.");
  // A group that matched the empty text, or did not take part, is null.
  auto opt = catalog::jsRe("x(y*)(z)?");
  EXPECT_TRUE(catalog::jsMatch1(*opt, "x", 1).isNull());
  EXPECT_TRUE(catalog::jsMatch1(*opt, "x", 2).isNull());
  // Group 0 is the whole match found anywhere in the text, so "axyyz" yields "xyyz"; with no match
  // at all the result is null.
  EXPECT_EQ(catalog::jsMatch1(*opt, "axyyz", 0), json::Value("xyyz"));
  EXPECT_TRUE(catalog::jsMatch1(*opt, "none", 0).isNull());
}

TEST(OfdJs, JsonSafeAndVat) {
  json::Value v = json::Map{{"a", std::nan("")}, {"b", json::Array{-0.0, 1.0}}};
  // Rewrites the value in place, nested arrays included.
  catalog::jsonSafe(v);
  EXPECT_EQ(json::marshal(v), R"({"a":null,"b":[0,1]})");
  // The figures fit a tax included in the amount: 1000 × 12 / 112 = 107.142… rounds to 107.14, and
  // 0.05 × 12 / 112 = 0.0054 rounds up to 0.01.
  EXPECT_EQ(catalog::computeVat(1000, 12), 107.14);
  EXPECT_EQ(catalog::computeVat(900, 12), 96.43);
  EXPECT_EQ(catalog::computeVat(0.05, 12), 0.01);
  // -0.01 × 12 / 112 rounds to a negative zero, which must come back as plain 0 so it does not
  // print as -0.
  const double z = catalog::computeVat(-0.01, 12);
  EXPECT_EQ(z, 0);
  EXPECT_FALSE(std::signbit(z));
}

}  // namespace
