// The "/api/sync/" routes through the real gateway with the agent in
// process: ownership, the peer key gate, the push acknowledgement, the
// product pull's `since`, the reconcile days and the messages, the queue
// view.
#include <stdlib.h>

#include "catalog/cloudsync/outbox.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/owns.h"
#include "catalog_admin/shop.h"
#include "cloud/native.h"
#include "gateway/gateway.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"

namespace {

using admintest::Shop;

// Sets CLOUD_API_KEY for the scope and removes it on exit; from then on the push and pull routes
// check the key header.
struct KeyEnv {
  explicit KeyEnv(const char* v) { setenv("CLOUD_API_KEY", v, 1); }
  ~KeyEnv() { unsetenv("CLOUD_API_KEY"); }
};

// A trailing slash is still owned on status and reconcile; GET run, DELETE queue and unknown paths
// are not.
TEST(SyncRoutes, Ownership) {
  struct Case {
    const char* method;
    const char* path;
    bool owned;
  } cases[] = {{"GET", "/api/sync/status", true},     {"GET", "/api/sync/status/", true},
               {"GET", "/api/sync/run", false},       {"DELETE", "/api/sync/queue", false},
               {"POST", "/api/sync/push", true},      {"GET", "/api/sync/pull", true},
               {"POST", "/api/sync/reconcile/", true}, {"GET", "/api/sync/other", false}};
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(catalog::OwnsCloudSync(r), c.owned) << c.method << " " << c.path;
  }
}

TEST(SyncRoutes, PushAcknowledgesAndTheKeyGate) {
  Shop s;
  auto push = [&](const std::string& body, net::Headers h, const std::string& token = "") {
    return s.s->ask("POST", "/api/sync/push", body, token, std::move(h));
  };
  {
    // Without a key: a signed-in user.
    EXPECT_EQ(push(R"({"records":[]})", {}).status, 401);
    // Each record is acknowledged by position: its id, or null for a non-object or a record
    // without an id. count counts all three.
    auto a = push(R"({"records":[{"id":"a"},5,{}]})", {}, s.owner);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::marshal(a.v["data"]), R"({"acceptedIds":["a",null,null],"count":3})");
    EXPECT_EQ(a.v["message"].asString(), "Данные приняты");
    a = push(R"({"records":{}})", {}, s.owner);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.v["message"].asString(), "records должен быть массивом");
    // A null record gives a 500 with this message.
    a = push(R"({"records":[null]})", {}, s.owner);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.v["message"].asString(), "Cannot read properties of null (reading 'id')");
  }
  KeyEnv key("peer-key-1");
  net::Headers one;
  one.set("X-Api-Key", "peer-key-1");
  // With the key set, one matching header is enough without a token.
  EXPECT_EQ(push(R"({"records":[]})", one).status, 200);
  net::Headers two;
  two.add("X-Api-Key", "peer-key-1");
  two.add("X-Api-Key", "peer-key-1");
  net::Headers wrong;
  wrong.set("X-Api-Key", "peer-key-2");
  net::Headers other;
  other.set("X-Store-Key", "peer-key-1");
  // A doubled header, a wrong value and a different header name all get 401, even with the owner's
  // token.
  for (auto* h : {&two, &wrong, &other}) {
    auto a = push(R"({"records":[]})", *h, s.owner);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.v["message"].asString(), "Неверный API-ключ");
  }
}

TEST(SyncRoutes, PullSince) {
  Shop s;
  KeyEnv key("peer-key-1");
  auto ctx = platform::Context::background();
  // a1 is a minute before t and a2 a minute after, so only a2 is newer than since.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));  // 2024-05-01 10:00 UTC
  s.st.db.exec(ctx, "INSERT INTO products (id, branch_id, name, updated_at, price_out) VALUES ('a1', ?, 'A', ?, 10)",
               s.st.branch, t - std::chrono::minutes(1));
  s.st.db.exec(ctx, "INSERT INTO products (id, branch_id, name, updated_at, price_out) VALUES ('a2', ?, 'B', ?, 12.5)",
               s.st.branch, t + std::chrono::minutes(1));
  net::Headers h;
  h.set("X-Api-Key", "peer-key-1");
  // since is given to the minute with Z; priceOut 12.5 comes back as a number.
  auto a = s.s->ask("GET", "/api/sync/pull?branchId=" + s.st.branch + "&since=2024-05-01T10:00Z", "", "", h);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"]["products"].asArray().size(), 1u);
  EXPECT_EQ(a.v["data"]["products"][0]["id"].asString(), "a2");
  EXPECT_EQ(a.v["data"]["products"][0]["priceOut"].asDouble(), 12.5);
  // Without branchId the pull answers 400.
  a = s.s->ask("GET", "/api/sync/pull?since=2024-05-01", "", "", h);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Не указан филиал");
  // A zone offset is not ours to read: the fallback answers.
  a = s.s->ask("GET", "/api/sync/pull?branchId=" + s.st.branch + "&since=2024-05-01T10:00%2B05:00", "", "", h);
  EXPECT_TRUE(admintest::handedOver(a)) << a.body;
}

TEST(SyncRoutes, ReconcileDaysAndMessages) {
  Shop s;
  s.grant(s.st.cashier, "reports.own_sales");
  std::vector<json::Value> asked;
  json::Value answer;
  // Records each bridge body and answers with {"r": answer}; answer is changed between calls.
  s.s->g->legacyClient().HandleBridge("sync-call", [&](const platform::Context&, const std::string&,
                                                       const std::string& body) {
    asked.push_back(json::parse(body));
    return json::marshal(json::Map{{"r", answer}});
  });
  answer = json::Map{{"checked", 40}};
  // days of 0 or a non-number becomes 30, 1000 is capped at 365, and -5 is passed on as it stands.
  for (auto [body, want] : {std::pair{R"({"days":0})", 30.0}, {R"({"days":"x"})", 30.0}, {R"({"days":1000})", 365.0},
                            {R"({"days":-5})", -5.0}}) {
    auto a = s.call("POST", "/api/sync/reconcile", s.cashier, body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(asked.back()["days"].asDouble(), want) << body;
    EXPECT_EQ(a.v["message"].asString(), "Всё сходится: проверено записей 40");
  }
  // When records were queued, the message counts the missing sales and returns instead of the
  // checked total.
  answer = json::Map{{"queued", 2}, {"sales", 2}, {"returns", 0}, {"checked", 40}};
  auto a = s.call("POST", "/api/sync/reconcile", s.cashier, "{}");
  EXPECT_EQ(a.v["message"].asString(), "В облаке не хватало 2 чеков и 0 возвратов — отправляем");
  s.grant(s.st.manager, "settings.edit");
  // A bridge answer of online:false makes pull-catalog answer 502.
  answer = json::Map{{"online", false}};
  a = s.call("POST", "/api/sync/pull-catalog", s.manager, "{}");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.v["message"].asString(), "Облако недоступно");
}

TEST(SyncRoutes, QueueListsTheNewest200) {
  Shop s;
  auto ctx = platform::Context::background();
  // 250 rows are queued in one transaction, more than the view shows.
  auto tx = s.st.db.begin(ctx);
  for (int i = 0; i < 250; ++i)
    catalog::outboxCloud(ctx, catalog::dbtx(tx), s.st.branch, "sale", "s" + std::to_string(i), "create",
                         json::Map{{"receiptNo", "x"}});
  tx.commit();
  auto a = s.call("GET", "/api/sync/queue", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  // Both total and byType count only the 200 listed rows, not all 250.
  EXPECT_EQ(a.v["data"]["total"].asInt(), 200);
  EXPECT_EQ(a.v["data"]["byType"]["sale"].asInt(), 200);
  // No sale behind these rows: no receiptNo member.
  EXPECT_FALSE(a.v["data"]["items"][0].asMap().contains("receiptNo"));
}

// With no cloud configured, status is offline with role "local"; the backup fields are null and
// not stale.
TEST(SyncRoutes, StatusThroughTheAgent) {
  Shop s;
  auto a = s.call("GET", "/api/sync/status", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["online"], json::Value(false));
  EXPECT_EQ(d["cloudConfigured"], json::Value(false));
  EXPECT_EQ(d["role"].asString(), "local");
  EXPECT_EQ(json::marshal(d["backup"]), R"({"ageDays":null,"lastAt":null,"stale":false})");
}

}  // namespace
