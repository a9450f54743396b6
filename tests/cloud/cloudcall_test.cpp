// Store-to-cloud calls of the route handlers against the fake cloud: the
// identity header, the failure texts, the retry of a broken-off GET, and
// the breaker they share with the agent.
#include "catalog/cloud/cloudcall.h"

#include "catalog/core/errors.h"
#include "cloud/shop.h"

namespace {

using cloudtest::Shop;

// Holds a call's result: a nonzero status with a message for a CloudErr, or the data text for a
// success.
struct Outcome {
  int status = 0;  // 0: success
  std::string message, data;
};

// Wraps cloudCall, catching CloudErr into the outcome so table cases can compare fields.
Outcome call(Shop& s, const std::string& method, const std::string& path, const json::Value* body = nullptr) {
  Outcome o;
  try {
    o.data = catalog::cloudCall(*s.p, s.ctx, s.st.branch, method, path, body);
  } catch (const catalog::CloudErr& e) {
    o.status = e.status;
    o.message = e.msg;
  }
  return o;
}

// An installation key in the environment is not enough. Without a connected shop the call is
// refused with 502 before any request leaves.
TEST(CloudCall, NotConnectedNeverUsesTheInstallationKey) {
  Shop s;
  s.set("CLOUD_API_URL", s.cloud.url());
  s.set("CLOUD_API_KEY", "install-key");
  Outcome o = call(s, "GET", "/api/store/bio");
  EXPECT_EQ(o.status, 502);
  EXPECT_EQ(o.message, "Магазин не подключён к облаку (Настройки → Облако)");
  EXPECT_TRUE(s.cloud.requests().empty());
}

TEST(CloudCall, AnswersAndFailureTexts) {
  Shop s;
  s.connect(s.cloud.url());
  s.set("CLOUD_API_KEY", "install-key");
  // "1.50" must come back verbatim, so the data is passed through as text, not re-marshalled.
  s.cloud.ok("GET /api/store/bio", R"({"name":"Магазин","n":1.50})");
  s.cloud.fail("GET /api/missing", 404, "X");
  s.cloud.html("GET /api/html", 502);
  s.cloud.badJSON("GET /api/bad", 500);
  s.cloud.ok("GET /api/nodata", "");
  // A numeric message is turned into the string "42".
  s.cloud.server().on("GET /api/numeric", fakes::Reply::json(409, R"({"message":42})"));

  struct Case {
    std::string path;
    int status;
    std::string message, data;
  } cases[] = {
      {"/api/store/bio?x=1", 0, "", R"({"name":"Магазин","n":1.50})"},
      {"/api/missing", 404, "X", ""},
      {"/api/html", 502, "Облако недоступно", ""},
      {"/api/bad", 500, "Облако недоступно", ""},
      {"/api/nodata", 0, "", ""},
      {"/api/numeric", 409, "42", ""},
  };
  // The method is given in lower case but recorded as GET. HTML and unparsable JSON both become
  // "Облако недоступно" with the cloud's status, and empty data yields "".
  for (const auto& c : cases) {
    Outcome o = call(s, "get", c.path);
    EXPECT_EQ(o.status, c.status) << c.path;
    EXPECT_EQ(o.message, c.message) << c.path;
    EXPECT_EQ(o.data, c.data) << c.path;
  }
  auto sent = s.cloud.requests("GET /api/store/bio");
  ASSERT_EQ(sent.size(), 1u);
  // The request carries the store key and no installation key. It also carries the three-part
  // Accept header, no Content-Type on a bodyless GET, and the path's own query.
  EXPECT_EQ(sent[0].headers.get("x-store-key"), cloudtest::kStoreKey);
  EXPECT_FALSE(sent[0].headers.has("x-api-key"));
  EXPECT_EQ(sent[0].headers.get("Accept"), "application/json, text/plain, */*");
  EXPECT_FALSE(sent[0].headers.has("Content-Type"));
  EXPECT_EQ(sent[0].query, "x=1");
  // A 404 and a 409 are the cloud refusing, not failing: no pause counted.
  EXPECT_EQ(s.agent->breakerState()["fails"], json::Value(0));
}

TEST(CloudCall, BodiesAndContentTypes) {
  Shop s;
  s.connect(s.cloud.url());
  s.cloud.ok("POST /api/x", "{}");
  s.cloud.ok("PUT /api/x", "{}");
  json::Value body = json::Map{{"a", 1}};
  call(s, "POST", "/api/x");
  call(s, "PUT", "/api/x", &body);
  // A POST without a body still gets the form-urlencoded content type, while a PUT with a body
  // gets JSON.
  EXPECT_EQ(s.cloud.requests("POST /api/x")[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  auto put = s.cloud.requests("PUT /api/x")[0];
  EXPECT_EQ(put.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(put.body, R"({"a":1})");
}

TEST(CloudCall, BrokenOffGetIsRepeatedOncePostIsNot) {
  Shop s;
  s.connect(s.cloud.url());
  // The first reply is broken off and the second is a normal envelope. A GET is retried once and
  // then succeeds.
  s.cloud.sequence("GET /api/orders", {fakes::FakeCloud::cut(), fakes::FakeCloud::envelope(200, "[1,2]")});
  Outcome o = call(s, "GET", "/api/orders");
  EXPECT_EQ(o.status, 0) << o.message;
  EXPECT_EQ(o.data, "[1,2]");
  EXPECT_EQ(s.cloud.requests("GET /api/orders").size(), 2u);

  // If every reply breaks off, the GET makes exactly two attempts and then fails with 502.
  s.cloud.sequence("GET /api/always-cut", {fakes::FakeCloud::cut()});
  o = call(s, "GET", "/api/always-cut");
  EXPECT_EQ(o.status, 502);
  EXPECT_EQ(s.cloud.requests("GET /api/always-cut").size(), 2u);

  // A POST whose answer is cut short is not repeated, since it may already have taken effect. It
  // gets its own retry-later text.
  s.cloud.cutShort("POST /api/orders/1/ack");
  o = call(s, "POST", "/api/orders/1/ack");
  EXPECT_EQ(o.status, 502);
  EXPECT_EQ(o.message, "Ответ облака оборвался — попробуйте ещё раз");
  EXPECT_EQ(s.cloud.requests("POST /api/orders/1/ack").size(), 1u);
  // A broken answer is not a failure of the link.
  EXPECT_EQ(s.agent->breakerState()["fails"], json::Value(0));
}

TEST(CloudCall, ThreeServerFailuresPauseTheLink) {
  Shop s;
  s.connect(s.cloud.url());
  s.cloud.fail("GET /api/x", 500, "boom");
  // Each 500 counts toward the breaker, and the third one opens it.
  for (int i = 0; i < 3; ++i) {
    Outcome o = call(s, "GET", "/api/x");
    EXPECT_EQ(o.status, 500);
    EXPECT_EQ(o.message, "boom");
  }
  // The request count is snapshotted so the fourth call can be shown never to reach the cloud.
  size_t reached = s.cloud.requests().size();
  Outcome o = call(s, "GET", "/api/x");
  // While paused, the call is refused locally with 503.
  EXPECT_EQ(o.status, 503);
  // The pause ends 10 min 30 s after 09:00 (the random part is fixed at half).
  EXPECT_EQ(o.message, "Облако на паузе после сбоев связи — повтор в 09:10");
  EXPECT_EQ(s.cloud.requests().size(), reached);
  EXPECT_TRUE(cloudtest::eventually([&] { return s.audits("network.offline") == 1; }));
  auto row = s.st.db.queryRow(s.ctx, "SELECT entity_type, details FROM audit_logs WHERE action = 'network.offline'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].asText(), "system");
  // The audit reason uses the axios-style status text, not the cloud's message.
  EXPECT_EQ(json::parse((*row)[1].asText())["reason"], json::Value("Request failed with status code 500"));
}

TEST(CloudCall, RefusedPortIsAFailureOfTheLink) {
  Shop s;
  std::string url = fakes::FakeCloud::refusedURL();
  s.connect(url);
  Outcome o = call(s, "GET", "/api/x");
  EXPECT_EQ(o.status, 502);
  EXPECT_EQ(o.message, "Облако недоступно");
  json::Value st = s.agent->breakerState();
  EXPECT_EQ(st["fails"], json::Value(1));
  // A refused port counts as a link failure, and its reason is the Node-style connect text with
  // host and port.
  EXPECT_EQ(st["lastReason"], json::Value("connect ECONNREFUSED " + url.substr(7)));
}

TEST(CloudCall, OkWritesTheEnvelope) {
  net::ResponseRecorder w;
  // Empty data is written as null. The envelope keys come out sorted, followed by a trailing
  // newline.
  catalog::cloudOK(w, "", "Готово");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "{\"data\":null,\"message\":\"Готово\",\"success\":true}\n");
  net::ResponseRecorder w2;
  catalog::cloudOK(w2, "{\"b\":2,\"a\":1}", "OK");
  // Non-empty data text is embedded verbatim, keeping the cloud's key order.
  EXPECT_EQ(w2.body, "{\"data\":{\"b\":2,\"a\":1},\"message\":\"OK\",\"success\":true}\n");
}

TEST(CloudCall, AgentCallSeesTheCloudsOwnStatus) {
  Shop s;
  // Without a connection, no error is thrown; status stays 0 and the message explains what to set
  // up.
  catalog::AgentResp r = catalog::agentCloudCall(*s.p, s.ctx, s.st.branch, "GET", "/api/shop", nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.msg, json::Value("Облако не настроено — подключите магазин в «Облако»"));
  s.connect(s.cloud.url());
  s.cloud.fail("GET /api/shop", 403, "Нет доступа");
  r = catalog::agentCloudCall(*s.p, s.ctx, s.st.branch, "GET", "/api/shop", nullptr);
  // The cloud's own status and message are passed through. Unlike cloudCall, a JSON content type
  // is sent even on a GET.
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.msgSet);
  EXPECT_EQ(r.msg, json::Value("Нет доступа"));
  EXPECT_EQ(r.cloudURL, s.cloud.url());
  EXPECT_EQ(s.cloud.requests("GET /api/shop")[0].headers.get("Content-Type"), "application/json");
}

}  // namespace
