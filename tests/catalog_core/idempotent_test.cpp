// Idempotent requests over real HTTP: a real store, the real server on
// loopback, and a test route wrapped by the idempotency layer.
#include "catalog/core/idempotent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "catalog/core/answers.h"
#include "catalog/core/jsjson.h"
#include "helpers.h"
#include "mysqldb/ids.h"
#include "net/client.h"
#include "net/server.h"

using namespace catalog;
using cctest::bg;

namespace {

constexpr const char* kRoute = "POST /api/test";

// A gate the slow handler waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return open_; });
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Idem : public ::testing::Test {
 protected:
  void SetUp() override {
    branch = store.branch();
    Products& p = *store.svc;
    // The route handler: counts its runs and answers by the body's "mode".
    handler inner = [this, &p](net::ResponseWriter& w, net::Request& r, const User&) {
      const int n = ++runs;
      Body b = readBody(r);
      const std::string mode = b.obj["mode"].asString();
      if (mode == "slow") gate.wait();
      if (mode == "fail") return bad(w, 503, "касса занята");
      if (mode == "legacy") return toLegacy(p, w, r, b.raw);
      w.header().set("X-Handler", "yes");
      writeJSON(w, 201, json::Map{{"amount", json::Value::decimal(12.5)}, {"n", n}, {"ok", true}, {"tag", "<x>"}});
    };
    wrapped = idem(p, kRoute, inner);
    srv = std::make_unique<net::Server>([this, inner, &p](net::ResponseWriter& w, net::Request& r) {
      User u;
      u.ID = r.headers.has("X-User") ? r.headers.get("X-User") : "u1";
      u.BranchID = branch;
      u.Role = "owner";
      if (r.headers.has("X-Route"))
        idemRun(p, r.headers.get("X-Route"), w, r, u, inner);
      else
        wrapped(w, r, u);
    });
    srv->listen("127.0.0.1:0");
    th = std::thread([this] { srv->serve(); });
    base = "http://127.0.0.1:" + std::to_string(srv->port());
  }
  void TearDown() override {
    gate.open();
    srv->shutdown(std::chrono::seconds(5));
    th.join();
  }

  net::ClientResponse send(const std::string& key, const std::string& body, const std::string& user = "",
                           const std::string& route = "") {
    net::ClientRequest req("POST", base + "/api/test");
    req.headers.set("Content-Type", "application/json");
    if (!key.empty()) req.headers.set("Idempotency-Key", key);
    if (!user.empty()) req.headers.set("X-User", user);
    if (!route.empty()) req.headers.set("X-Route", route);
    req.body = body;
    return client.send(req);
  }
  std::int64_t keyRows() { return store.count("SELECT COUNT(*) FROM idempotency_keys"); }
  void waitRuns(int n) {
    for (int i = 0; i < 2000 && runs < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(runs, n);
  }
  // A claim written as another process would have left it.
  void orphan(const std::string& key, const std::string& body, std::chrono::seconds age, const std::string& id) {
    store.db.exec(bg(),
                  "INSERT INTO idempotency_keys (id, branch_id, user_id, route, `key`, request_hash, created_at) "
                  "VALUES (?, ?, 'u1', ?, ?, ?, ?)",
                  id, branch, kRoute, key, sha256Hex(*jsStringify(body)),
                  mysqldb::DBTime(std::chrono::system_clock::now() - age));
  }

  cctest::Store store;
  std::string branch;
  handler wrapped;
  std::unique_ptr<net::Server> srv;
  std::thread th;
  std::string base;
  net::HttpClient client{net::ClientOptions{}};
  std::atomic<int> runs{0};
  Gate gate;
};

const std::string kRunning =
    R"({"errors":{"code":"idempotency.in_progress"},"message":"Запрос ещё выполняется — подождите","success":false})"
    "\n";

TEST_F(Idem, KeyPatternIsChecked) {
  struct Case {
    std::string key;
    int status;
  };
  const std::vector<Case> cases = {{"abcdefg", 400},  {"abc defgh", 400}, {"abc/defgh", 400}, {std::string(65, 'k'), 400},
                                   {"abcdefgh", 201}, {std::string(64, 'k'), 201}, {"a.b_c:d-e", 201}};
  for (const Case& c : cases) {
    auto res = send(c.key, "{}");
    EXPECT_EQ(res.status, c.status) << c.key;
    if (c.status == 400) {
      EXPECT_EQ(res.body, "{\"message\":\"Idempotency-Key: 8–64 символов [A-Za-z0-9._:-]\",\"success\":false}\n");
    }
  }
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(keyRows(), 3);
}

TEST_F(Idem, SameKeyAndBodyReplaysTheStoredAnswer) {
  auto first = send("key-0001", R"({"a":1,"b":[1.0,"x"]})");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "{\"amount\":\"12.5\",\"n\":1,\"ok\":true,\"tag\":\"\\u003cx\\u003e\"}\n");
  EXPECT_FALSE(first.headers.has("Idempotent-Replayed"));
  EXPECT_EQ(first.headers.get("X-Handler"), "yes");

  // White space and the written form of a number do not make another request.
  auto again = send("key-0001", " { \"a\" : 1 , \"b\" : [ 1 , \"x\" ] } ");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.headers.get("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(again.headers.has("X-Handler"));
  EXPECT_EQ(again.body, R"({"amount":12.5,"n":1,"ok":true,"tag":"\u003cx\u003e"})");
  EXPECT_EQ(runs, 1);

  auto row = store.db.queryRow(bg(), "SELECT status, request_hash FROM idempotency_keys WHERE `key` = 'key-0001'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["status"].asInt(), 201);
  EXPECT_EQ((*row)["request_hash"].asText(), sha256Hex(R"({"a":1,"b":[1,"x"]})"));
}

TEST_F(Idem, AnotherBodyWithTheSameKeyIsRefused) {
  ASSERT_EQ(send("key-0002", R"({"a":1,"b":2})").status, 201);
  auto other = send("key-0002", R"({"b":2,"a":1})");  // member order counts
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body,
            R"({"errors":{"code":"idempotency.mismatch"},"message":"Повтор с тем же ключом, но другим запросом",)"
            "\"success\":false}\n");
  EXPECT_EQ(runs, 1);
}

TEST_F(Idem, KeysAreScopedToUserAndRoute) {
  ASSERT_EQ(send("key-0003", "{}").status, 201);
  EXPECT_EQ(send("key-0003", "{}", "u2").status, 201);
  EXPECT_EQ(send("key-0003", "{}", "", "POST /api/other").status, 201);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(send("key-0003", "{}", "u2").headers.get("Idempotent-Replayed"), "true");
  EXPECT_EQ(runs, 3);
}

TEST_F(Idem, ConcurrentRepeatsRunOnce) {
  const std::string body = R"({"mode":"slow"})";
  auto first = std::async(std::launch::async, [&] { return send("key-conc", body); });
  waitRuns(1);
  std::vector<std::future<net::ClientResponse>> repeats;
  for (int i = 0; i < 8; ++i) repeats.push_back(std::async(std::launch::async, [&] { return send("key-conc", body); }));
  for (auto& f : repeats) {
    auto res = f.get();
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, kRunning);
  }
  gate.open();
  EXPECT_EQ(first.get().status, 201);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(send("key-conc", body).headers.get("Idempotent-Replayed"), "true");
  EXPECT_EQ(runs, 1);
}

TEST_F(Idem, RacingFirstRequestsRunOnce) {
  const std::string body = R"({"mode":"slow"})";
  std::vector<std::future<net::ClientResponse>> all;
  for (int i = 0; i < 8; ++i) all.push_back(std::async(std::launch::async, [&] { return send("key-race", body); }));
  waitRuns(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate.open();
  int done = 0, refused = 0, replayed = 0;
  for (auto& f : all) {
    auto res = f.get();
    if (res.headers.has("Idempotent-Replayed"))
      ++replayed;
    else if (res.status == 201)
      ++done;
    else if (res.status == 409 && res.body == kRunning)
      ++refused;
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(done + refused + replayed, 8);
  EXPECT_EQ(runs, 1);
}

TEST_F(Idem, ClaimOfARunningRequestIsNeverTakenOver) {
  const std::string body = R"({"mode":"slow"})";
  auto first = std::async(std::launch::async, [&] { return send("key-slow", body); });
  waitRuns(1);
  // The claim now looks stale, but this process still runs it.
  store.db.exec(bg(), "UPDATE idempotency_keys SET created_at = '2000-01-01 00:00:00.000'");
  auto repeat = send("key-slow", body);
  EXPECT_EQ(repeat.status, 409);
  EXPECT_EQ(repeat.body, kRunning);
  gate.open();
  EXPECT_EQ(first.get().status, 201);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(send("key-slow", body).headers.get("Idempotent-Replayed"), "true");
}

TEST_F(Idem, StaleClaimOfADeadRequestIsTakenOverOnce) {
  orphan("key-dead", R"({"a":1})", std::chrono::seconds(120), "old-claim");
  orphan("key-young", R"({"a":1})", std::chrono::seconds(5), "young-claim");
  orphan("key-other", R"({"a":2})", std::chrono::seconds(120), "other-claim");

  EXPECT_EQ(send("key-young", R"({"a":1})").body, kRunning);
  EXPECT_EQ(send("key-other", R"({"a":1})").status, 409);  // another body: mismatch, not taken over
  EXPECT_EQ(runs, 0);

  EXPECT_EQ(send("key-dead", R"({"a":1})").status, 201);
  EXPECT_EQ(runs, 1);
  auto row = store.db.queryRow(bg(), "SELECT id, status, created_at FROM idempotency_keys WHERE `key` = 'key-dead'");
  ASSERT_TRUE(row);
  EXPECT_NE((*row)["id"].asText(), "old-claim");
  EXPECT_EQ((*row)["status"].asInt(), 201);
  EXPECT_LT(std::chrono::system_clock::now() - *(*row)["created_at"].time(), std::chrono::seconds(30));
  EXPECT_EQ(send("key-dead", R"({"a":1})").headers.get("Idempotent-Replayed"), "true");
  EXPECT_EQ(runs, 1);
}

TEST_F(Idem, ServerErrorFreesTheKey) {
  auto first = send("key-0500", R"({"mode":"fail"})");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(keyRows(), 0);
  EXPECT_EQ(send("key-0500", R"({"mode":"fail"})").status, 503);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(keyRows(), 0);
}

TEST_F(Idem, BodiesWithoutACanonicalFormGoToTheFallback) {
  for (std::string body : {R"({"a":1e21})", "5", R"("text")", "{bad"}) {
    SCOPED_TRACE(body);
    const int before = store.fallbackCalls;
    auto res = send("key-legacy", body);
    EXPECT_EQ(res.status, 299);
    EXPECT_EQ(res.body, "fallback");
    EXPECT_EQ(store.fallbackCalls, before + 1);
    EXPECT_EQ(store.fallbackBody, body);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(keyRows(), 0);
}

TEST_F(Idem, HandOverToTheFallbackReleasesTheKey) {
  auto res = send("key-hand", R"({"mode":"legacy"})");
  EXPECT_EQ(res.status, 299);
  EXPECT_EQ(res.body, "fallback");
  EXPECT_EQ(store.fallbackBody, R"({"mode":"legacy"})");
  EXPECT_EQ(keyRows(), 0);
  EXPECT_EQ(send("key-hand", R"({"mode":"legacy"})").status, 299);
  EXPECT_EQ(runs, 2);
}

TEST_F(Idem, WithoutAKeyNothingIsStored) {
  EXPECT_EQ(send("", "{}").status, 201);
  EXPECT_EQ(send("", "{}").status, 201);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(keyRows(), 0);
}

TEST_F(Idem, UnreadableBodiesAreRefused) {
  auto res = send("key-big1", std::string(kBodyLimit + 1, ' '));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"message\":\"Тело запроса не прочитано\",\"success\":false}\n");
  EXPECT_EQ(send("key-big2", std::string(kBodyLimit, ' ')).status, 201);
  EXPECT_EQ(runs, 1);
}

TEST_F(Idem, DamagedStoredAnswerIsNotSentNorRunAgain) {
  orphan("key-damage", "{}", std::chrono::seconds(1), "damaged");
  store.db.exec(bg(), "UPDATE idempotency_keys SET status = 200, response = '{broken' WHERE id = 'damaged'");
  auto res = send("key-damage", "{}");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "{\"message\":\"База кассы не ответила: сохранённый ответ повторного запроса не читается\","
            "\"success\":false}\n");
  EXPECT_EQ(runs, 0);
}

}  // namespace
