// The journal as the gateway runs it: around the whole route table, with
// requests that the fake legacy server answers, and its read route.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "fakes/fake_server.h"
#include "gateway/served.h"
#include "journal/journal.h"
#include "json/json.h"
#include "sqlitedb/db.h"

using fakes::FakeServer;
using fakes::Reply;

namespace {

// The legacy server's sign-in answer for "Bearer <who>".
Reply meFor(const fakes::Recorded& r) {
  // Only three exact Authorization values sign in; anything else, including a missing header, gets
  // the 401 answer.
  std::string a = r.headers.get("Authorization");
  if (a == "Bearer owner")
    return Reply::json(200, R"({"success":true,"data":{"id":"u-own","name":"Айгерим","login":"owner",)"
                            R"("branchId":"b1","role":"owner"}})");
  if (a == "Bearer cashier")
    return Reply::json(200, R"({"success":true,"data":{"id":"u-cash","name":"Касса 1","login":"k1",)"
                            R"("branchId":"b1","role":"cashier","permissions":["pos.sell"]}})");
  // "phone" is the owner identity plus a mobile session of owner scope. It is used below to show
  // that this sign-in is refused the journal route despite the owner role.
  if (a == "Bearer phone")
    return Reply::json(200, R"({"success":true,"data":{"id":"u-own","name":"Айгерим","login":"owner",)"
                            R"("branchId":"b1","role":"owner","mobile":{"session":"s","scope":"owner"}}})");
  return Reply::json(401, R"({"success":false,"message":"Требуется авторизация"})");
}

// A missing file leaves the stream failed and yields an empty string, so core.db and its -wal file
// can be concatenated even when one is absent.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// Runs a failed discount through the gateway. The legacy answer comes back unchanged and the body
// is forwarded whole. The owner then reads the journal row, which holds the cleaned body, and the
// database files are searched for the secret values.
TEST(JournalGateway, AFailedDiscountIsListedWithoutItsSecrets) {
  unsetenv("DATABASE_URL");
  FakeServer legacy;
  legacy.on("GET /api/auth/me", meFor);
  legacy.on("PUT /api/sales/s-42/discount",
            Reply::json(400, R"({"success":false,"message":"Скидка больше суммы чека"})"));
  auto cfg = gwtest::cfgWith(legacy.url());
  gwtest::Served s(cfg);

  net::Headers cashier;
  cashier.set("Authorization", "Bearer cashier");
  cashier.set("Content-Type", "application/json");
  const std::string body =
      R"({"discount":15,"cardNumber":"4000123412341234","payer":{"pinCode":"90817","name":"Ерлан"}})";
  auto a = s.call("PUT", "/api/sales/s-42/discount", cashier, body);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"success":false,"message":"Скидка больше суммы чека"})");
  // The legacy server got the body whole.
  EXPECT_EQ(legacy.requests("PUT /api/sales/s-42/discount").at(0).body, body);

  net::Headers owner;
  owner.set("Authorization", "Bearer owner");
  auto list = s.call("GET", "/api/journal?kind=sale", owner);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto v = json::parse(list.body);
  ASSERT_EQ(v["data"].size(), 1u) << list.body;
  const json::Value& e = v["data"][0];
  EXPECT_EQ(e["kind"].asString(), "sale");
  EXPECT_EQ(e["docId"].asString(), "s-42");
  EXPECT_EQ(e["action"].asString(), "PUT /sales/:id/discount");
  EXPECT_EQ(e["status"].asInt(), 400);
  EXPECT_EQ(e["userId"].asString(), "u-cash");
  EXPECT_EQ(e["userName"].asString(), "Касса 1");
  // cardNumber and the nested pinCode are dropped by their keys, while the sibling name stays.
  // userName is the legacy name because it is not blank.
  EXPECT_EQ(json::marshal(e["detail"]),
            R"({"body":{"discount":15,"payer":{"name":"Ерлан"}},"message":"Скидка больше суммы чека",)"
            R"("params":{"id":"s-42"}})");
  // The entry's members in their order.
  EXPECT_EQ(list.body.substr(0, 38), R"({"data":[{"id":1,"kind":"sale","docId")");

  // Nothing secret reached the journal's files.
  s.g->runClosers();
  // The database and its write-ahead log are read raw after the closers run. Finding the doc id
  // shows that the search sees stored rows, so the absent card number, PIN and "Bearer" really are
  // missing.
  std::string stored = readFile(cfg.DataDir + "/core.db") + readFile(cfg.DataDir + "/core.db-wal");
  EXPECT_NE(stored.find("s-42"), std::string::npos);
  EXPECT_EQ(stored.find("4000123412341234"), std::string::npos);
  EXPECT_EQ(stored.find("90817"), std::string::npos);
  EXPECT_EQ(stored.find("Bearer"), std::string::npos);
}

// No token gives 401. The cashier and the mobile-scoped owner get 403, and a plain owner gets an
// empty list.
TEST(JournalGateway, TheReadRouteChecksTheCaller) {
  unsetenv("DATABASE_URL");
  FakeServer legacy;
  legacy.on("GET /api/auth/me", meFor);
  gwtest::Served s(gwtest::cfgWith(legacy.url()));
  struct Case {
    const char* who;
    int status;
    const char* body;
  } cases[] = {
      {"", 401, R"({"message":"Требуется авторизация","success":false})"},
      {"phone", 403, R"({"message":"Недостаточно прав для этой операции","success":false})"},
      {"cashier", 403, R"({"message":"Недостаточно прав для этой операции","success":false})"},
      {"owner", 200, R"({"data":[],"success":true})"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (*c.who) h.set("Authorization", std::string("Bearer ") + c.who);
    auto a = s.call("GET", "/api/journal", h);
    EXPECT_EQ(a.status, c.status) << c.who;
    // Answers from this route end with a newline and list their keys sorted, unlike the discount
    // answer passed through from the legacy server above.
    EXPECT_EQ(a.body, std::string(c.body) + "\n") << c.who;
  }
  // Once the legacy server is down the caller cannot be signed in, so even the owner gets 502 with
  // code legacy_unavailable instead of a list.
  legacy.stop();
  net::Headers h;
  h.set("Authorization", "Bearer owner");
  auto down = s.call("GET", "/api/journal", h);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body,
            "{\"code\":\"legacy_unavailable\",\"message\":\"Касса перезапускается — подождите несколько секунд\","
            "\"success\":false}\n");
}

// With the legacy client "off", retention comes from core.journal_keep in the store database named
// by core-db.txt.
TEST(JournalGateway, OfflineRetentionComesFromTheStoredSetting) {
  unsetenv("DATABASE_URL");
  auto cfg = gwtest::cfgWith("off");
  const std::string store = cfg.DataDir + "/store.db";
  {
    auto db = sqlitedb::Open(store);
    db.exec(platform::Context::background(),
            "INSERT INTO branches (id, name, updated_at) VALUES ('cb1', 'Главный', '2026-01-01 00:00:00.000'), "
            "('cb2', 'Второй', '2026-01-01 00:00:00.000')");
    // The latest row of any branch wins.
    db.exec(platform::Context::background(),
            "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES "
            "('s1', 'cb1', 'core.journal_keep', '{\"product\":\"day\"}', '2026-01-01 00:00:00.000'), "
            "('s2', 'cb2', 'core.journal_keep', '{\"product\":\"success\",\"sale\":\"week\",\"return\":\"day\","
            "\"other\":\"month\"}', '2026-02-01 00:00:00.000')");
    db.close();
  }
  // The file holds a "sqlite:" prefix followed by the store path; it is written before Served
  // starts.
  std::ofstream(cfg.DataDir + "/core-db.txt") << "sqlite:" << store;
  gwtest::Served s(cfg);
  ASSERT_NE(s.g->journal(), nullptr);
  // The setting is read under a 3-second deadline; the latest updated_at across branches wins, so
  // cb2's map is used and cb1's product "day" is ignored.
  s.g->ReloadFromSettings(platform::Context::background().withTimeout(std::chrono::seconds(3)));
  struct Case {
    const char* kind;
    const char* policy;
  } cases[] = {{"product", "success"}, {"sale", "day"}, {"return", "day"}, {"shift", "success"}, {"other", "success"}};
  for (const auto& c : cases) EXPECT_EQ(s.g->journal()->Keep(c.kind), c.policy) << c.kind;
}
