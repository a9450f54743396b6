// The real binary against the fake cloud: sales completed over HTTP reach
// the cloud as full numbered documents; a push the cloud holds while the
// process is killed goes again after the restart under the same ids and
// numbers, and the cloud keeps each sale once.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "fakes/binary.h"
#include "fakes/fake_cloud.h"
#include "json/json.h"
#include "net/client.h"
#include "sqlitedb/db.h"

namespace {

using namespace std::chrono;

// status and raw body are always set; v stays a null Value when the body is not JSON.
struct Answer {
  int status = 0;
  json::Value v;
  std::string body;
};

// Sends one HTTP request to the serving process with a 20-second timeout; the Authorization header
// is added only for a non-empty token.
Answer ask(const fakes::ServingCore& s, const std::string& method, const std::string& path, const std::string& token,
           const json::Value& body) {
  net::ClientOptions o;
  o.timeout = seconds(20);
  net::HttpClient c(o);
  net::ClientRequest r;
  r.method = method;
  r.url = "http://" + s.addr + path;
  r.headers.set("Content-Type", "application/json");
  if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
  r.body = json::marshal(body);
  auto resp = c.send(r);
  Answer a;
  a.status = resp.status;
  a.body = resp.body;
  // A body that does not parse leaves a.v as it was, so callers read null members rather than
  // failing here.
  if (auto v = json::tryParse(resp.body)) a.v = std::move(*v);
  return a;
}

// Polls every 50 ms until the limit, then checks once more, so a condition that turns true at the
// deadline still counts.
template <class F>
bool waitFor(F cond, seconds limit) {
  auto until = steady_clock::now() + limit;
  while (steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return cond();
}

// Members are built in the order they are declared, so data is set before file is built from it.
struct Road {
  fakes::FakeCloud cloud;
  std::string data = fakes::tempDir("sync-road");
  std::string file = data + "/store.db";
  fakes::ServingCore s;
  std::string token;

  Road() {
    // The cloud accepts pushes before the process starts.
    cloud.acceptPushes();
    // The same environment serves init and the serving process. The owner password is the one used
    // to log in below, and the API key is checked on the push requests.
    std::map<std::string, std::string> env{{"CORE_DATA_DIR", data},
                                           {"DATABASE_URL", "sqlite:" + file},
                                           {"JWT_ACCESS_SECRET", "e2e-access"},
                                           {"JWT_REFRESH_SECRET", "e2e-refresh"},
                                           {"BCRYPT_ROUNDS", "4"},
                                           {"INITIAL_OWNER_PASSWORD", "2468"},
                                           {"CLOUD_API_URL", cloud.url()},
                                           {"CLOUD_API_KEY", "road-key"},
                                           {"TZ", "UTC"}};
    // The database must be created, exiting with 0 within 60 seconds, before it can be seeded.
    fakes::CoreProcess init({"init-sqlite", file}, env);
    EXPECT_EQ(init.wait(seconds(60)), 0) << init.log();
    // Seeds the file directly: a shift and POS session for the owner, and the product rwater at
    // 500 with a batch of 100.
    sqlitedb::DB db = sqlitedb::OpenPlain(file, 1);
    auto ctx = platform::Context::background();
    std::string b = (*db.queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1"))[0].asText();
    std::string u = (*db.queryRow(ctx, "SELECT id FROM users WHERE role = 'owner' LIMIT 1"))[0].asText();
    db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id) VALUES ('rshift', ?, ?)", b, u);
    db.exec(ctx, "INSERT INTO pos_sessions (id, shift_id, user_id) VALUES ('rsess', 'rshift', ?)", u);
    db.exec(ctx,
            "INSERT INTO products (id, branch_id, name, price_in, price_out, qty, ntin, updated_at) "
            "VALUES ('rwater', ?, 'Вода', 300, 500, 100, 'N1', '2024-01-01 00:00:00.000')",
            b);
    db.exec(ctx,
            "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in) "
            "VALUES ('rbatch', ?, 'rwater', 100, 100, 300)",
            b);
    // Starts only after the seeding, so the process sees the shift, session and product.
    s = fakes::startServing(env);
    EXPECT_TRUE(fakes::waitServing(s)) << s.p->log();
    Answer login = ask(s, "POST", "/api/auth/login", "", json::Map{{"login", "owner"}, {"password", "2468"}});
    // The token is empty when login fails; each test asserts on that first.
    token = login.v["data"]["accessToken"].asString();
  }
  // Stops the process with SIGTERM and waits, when a process exists.
  ~Road() {
    if (s.p) {
      s.p->signal(SIGTERM);
      s.p->wait();
    }
  }
  // One sale of two bottles paid in cash and completed; its id.
  std::string sale() {
    // Two bottles at 500 make 1000, so the cash payment of 1000 covers the sale before it is
    // completed without fiscalizing.
    Answer open = ask(s, "POST", "/api/sales", token, json::Map{{"posSessionId", "rsess"}});
    EXPECT_EQ(open.status, 201) << open.body;
    std::string id = open.v["data"]["id"].asString();
    EXPECT_EQ(ask(s, "POST", "/api/sales/" + id + "/items", token, json::Map{{"productId", "rwater"}, {"qty", 2}}).status,
              200);
    EXPECT_EQ(ask(s, "POST", "/api/payments", token, json::Map{{"saleId", id}, {"amount", 1000}, {"methodCode", "cash"}})
                  .status,
              201);
    Answer done = ask(s, "PUT", "/api/sales/" + id + "/complete", token, json::Map{{"noFiscalize", true}});
    EXPECT_EQ(done.status, 200) << done.body;
    return id;
  }
};

TEST(SyncRoad, CompletedSalesReachTheCloudNumbered) {
  Road r;
  ASSERT_FALSE(r.token.empty()) << r.s.p->log();
  std::string a = r.sale(), b = r.sale();
  // Pushes are asynchronous, so the test waits up to 60 seconds for both.
  ASSERT_TRUE(waitFor([&] { return r.cloud.pushed().size() >= 2; }, seconds(60))) << r.s.p->log();
  auto got = r.cloud.pushed();
  EXPECT_EQ(got[0].recordId, a);
  // The sales get seq 1 and 2 in the order they were completed.
  EXPECT_EQ(got[0].seq, 1);
  EXPECT_EQ(got[1].recordId, b);
  EXPECT_EQ(got[1].seq, 2);
  // Both bottles are one line with qty 2, so items has one entry.
  EXPECT_EQ(got[0].payload["items"].asArray().size(), 1u);
  EXPECT_EQ(got[0].payload["status"].asString(), "completed");
  EXPECT_EQ(r.cloud.requests("POST /api/sync/push").back().headers.get("x-api-key"), "road-key");
}

TEST(SyncRoad, AHeldPushKilledGoesAgainUnderTheSameNumbers) {
  Road r;
  ASSERT_FALSE(r.token.empty()) << r.s.p->log();
  // Held pushes are still recorded by the cloud; the process is killed while the two pushes are
  // held.
  r.cloud.holdPushes(true);
  r.sale();
  r.sale();
  ASSERT_TRUE(waitFor([&] { return r.cloud.pushed().size() >= 2; }, seconds(60))) << r.s.p->log();
  auto first = r.cloud.pushed();
  r.s.p->signal(SIGKILL);
  // The helper reports a killed process as 128 plus the signal number.
  EXPECT_EQ(r.s.p->wait(), 128 + SIGKILL);
  r.cloud.holdPushes(false);
  // Restarts with the same environment and data, so the outbox rows survive the kill.
  fakes::startAgain(r.s);
  ASSERT_TRUE(fakes::waitServing(r.s)) << r.s.p->log();
  // The resent records count as duplicates; at least 2 are needed before the bodies are read.
  ASSERT_TRUE(waitFor([&] { return r.cloud.pushDuplicates() >= 2; }, seconds(60))) << r.s.p->log();
  auto bodies = r.cloud.pushBodies();
  const auto& again = bodies.back()["records"].asArray();
  ASSERT_EQ(again.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The resent records keep the ids and seq numbers of the first push.
    EXPECT_EQ(again[i]["id"].asString(), first[i].id);
    EXPECT_EQ(again[i]["seq"].asInt(), first[i].seq);
  }
  // The cloud still holds each sale once.
  EXPECT_EQ(r.cloud.pushed().size(), 2u);
}

}  // namespace
