// Enrolment by code through the sign-in routes of the real gateway (the wipe
// of a foreign store, the former owner's password), the kept confirmations
// on the link's clock, and the staff sign-in by cloud ticket.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "catalog/admin/secrets.h"
#include "catalog/cloud/wipe.h"
#include "catalog_admin/shop.h"
#include "cloud/native.h"
#include "cloud/shop.h"
#include "fakes/fake_cloud.h"
#include "gateway/gateway.h"
#include "mysqldb/ids.h"
#include "sqlitedb/seed.h"

namespace {

// The gateway's shop with CLOUD_API_URL on the fake cloud.
struct EnrollShop {
  // Declared before the shop, so the fake cloud is built first and its URL can go into the
  // environment. Members are destroyed in reverse order, so it also outlives the shop.
  fakes::FakeCloud cloud;
  std::unique_ptr<admintest::Shop> s;
  // The variable has to be set before the admin shop is built, so that the shop sees the fake
  // cloud.
  EnrollShop() {
    setenv("CLOUD_API_URL", cloud.url().c_str(), 1);
    s = std::make_unique<admintest::Shop>();
  }
  // The shop goes first, while the environment and the fake cloud it used are still in place.
  ~EnrollShop() {
    s.reset();
    unsetenv("CLOUD_API_URL");
  }
  authtest::Answer post(const std::string& path, const json::Value& body, net::Headers h = {}) {
    return s->s->call("POST", path, json::marshal(body), "", std::move(h));
  }
};

// A cloud answer for a confirmed enrolment, carrying the tenant, store id, store and agent keys
// and the owner's name and phone. Several tests reuse it.
const char* const kConfirmed =
    R"({"status":"confirmed","tenant":"acme","storeId":"st-1","apiKey":"sk_enrolled","agentKey":"ag-1",)"
    R"("owner":{"name":"Айгуль","phone":"8 701 123 45 67"}})";

TEST(Enrolment, WipesAForeignStoreOnlyWithTheFormerOwnersPassword) {
  EnrollShop e;
  auto& s = *e.s;
  platform::Context ctx = platform::Context::background();
  // A store in use: the first run is finished and the owner has a password
  // of their own.
  s.st.db.exec(ctx, "UPDATE users SET password_hash = ? WHERE login = 'owner'", sqlitedb::bcryptHash("former-pass-9", 4));
  s.st.db.exec(ctx, "UPDATE branches SET name = 'Старая лавка' WHERE id = ?", s.st.branch);
  // Leftover backup and restore files that the wipe must remove.
  std::filesystem::create_directories(s.st.data + "/backups/old");
  std::ofstream(s.st.data + "/store.db.before-restore") << "old";

  // The poll masks the owner's phone and reports no restore. The cloud is asked once, because the
  // second poll is answered from the record kept in memory.
  e.cloud.ok("GET /api/enroll/e1", kConfirmed);
  auto poll = s.s->call("GET", "/api/auth/enroll/e1");
  ASSERT_EQ(poll.status, 200) << poll.body;
  EXPECT_EQ(json::stringify(poll.v["data"]),
            R"({"ownerName":"Айгуль","ownerPhone":"8 701 ••• 5 67","restore":null,"status":"confirmed","tenant":"acme"})");
  // A kept id is answered from memory.
  EXPECT_EQ(s.s->call("GET", "/api/auth/enroll/e1").status, 200);
  EXPECT_EQ(e.cloud.requests("GET /api/enroll/e1").size(), 1u);

  // Without a password the apply call stops with 409, asks for a wipe and names the current shop.
  auto a = e.post("/api/auth/enroll/apply", json::Map{{"id", "e1"}});
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.v["data"], json::parse(R"({"wipeRequired":true,"shopName":"Старая лавка"})"));
  // Both the initial owner password and the manager's password are refused with 403. The manager1
  // row still being there shows nothing was wiped.
  for (const char* wrong : {"4321", "manager-pass"}) {
    a = e.post("/api/auth/enroll/apply", json::Map{{"id", "e1"}, {"wipePassword", wrong}});
    EXPECT_EQ(a.status, 403) << wrong;
    EXPECT_EQ(a.message(), "Неверный пароль владельца прежнего магазина");
  }
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM users WHERE login = 'manager1'"), 1);

  // With the former owner's password the store is wiped and enrolled. One branch is left, keeping
  // its id but with the default name and prefix M1. The store key is stored sealed and the store
  // id as given. The owner's phone "8 701 123 45 67" is stored as "77011234567": the leading 8
  // becomes 7 and the spaces go. The leftover files are gone, and both link files are readable by
  // their owner only (0600).
  a = e.post("/api/auth/enroll/apply", json::Map{{"id", "e1"}, {"wipePassword", "former-pass-9"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.v["data"]["accessToken"].isString());
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM branches"), 1);
  auto br = s.st.db.queryRow(ctx, "SELECT id, name, prefix FROM branches");
  EXPECT_EQ((*br)[0].asText(), s.st.branch);
  EXPECT_EQ((*br)[1].asText(), "Мой магазин");
  EXPECT_EQ((*br)[2].asText(), "M1");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM users WHERE login = 'manager1'"), 0);
  EXPECT_TRUE(catalog::isSealed(json::parse(s.setting("cloud.store_key")).asString()));
  EXPECT_EQ(json::parse(s.setting("cloud.store_id")), json::Value("st-1"));
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM users WHERE role = 'owner' AND phone = '77011234567'"), 1);
  EXPECT_FALSE(std::filesystem::exists(s.st.data + "/store.db.before-restore"));
  EXPECT_FALSE(std::filesystem::exists(s.st.data + "/backups/old"));
  for (const char* f : {"/cloud-connect.json", "/store-agent.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((s.st.data + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // The wiped till opens with the former owner's password, never the initial one.
  auto in = s.s->call("POST", "/api/auth/login", R"({"login":"owner","password":"former-pass-9"})");
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_NE(s.s->call("POST", "/api/auth/login", R"({"login":"owner","password":"4321"})").status, 200);
  // The record is gone once applied.
  a = e.post("/api/auth/enroll/apply", json::Map{{"id", "e1"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Заявка не найдена или устарела — запросите новый код");
}

// A cloud 500 on start becomes a 502 whose message starts with "Облако: ". A cloud 404 passes
// through with the cloud's own message.
TEST(Enrolment, CloudFailuresAndViews) {
  EnrollShop e;
  e.cloud.server().on("POST /api/enroll/start", fakes::Reply::json(500, "{}"));
  auto a = e.post("/api/auth/enroll/start", json::Map{});
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.message(), "Облако: Облако ответило 500");
  e.cloud.fail("GET /api/enroll/e404", 404, "Нет такой заявки");
  a = e.s->s->call("GET", "/api/auth/enroll/e404");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Нет такой заявки");
  // The trailing 7 is not an object, so it comes out as an entry with every field null. A real
  // entry's snapshot is flattened into snapshotAt and snapshotSize, and any missing fields are
  // null.
  e.cloud.ok("GET /api/enroll/e2", R"({"status":"choose","tenant":"t","options":[{"storeId":"a","name":"A",)"
                                   R"("snapshot":{"completedAt":"2026-01-01","size":5}},7]})");
  a = e.s->s->call("GET", "/api/auth/enroll/e2");
  EXPECT_EQ(a.v["data"]["options"],
            json::parse(R"([{"storeId":"a","name":"A","lastSeenAt":null,"appVersion":null,"snapshotAt":"2026-01-01",)"
                        R"("snapshotSize":5},{"storeId":null,"name":null,"lastSeenAt":null,"appVersion":null,)"
                        R"("snapshotAt":null,"snapshotSize":null}])"));
  // An empty status is shown as "expired".
  e.cloud.ok("GET /api/enroll/e3", R"({"status":""})");
  EXPECT_EQ(e.s->s->call("GET", "/api/auth/enroll/e3").v["data"], json::parse(R"({"status":"expired"})"));
  auto rs = e.s->s->call("GET", "/api/auth/restore-status");
  EXPECT_EQ(json::stringify(rs.v["data"]), R"({"running":false,"secretsRestored":false,"state":"idle"})");

  // An 11-digit number keeps its first five and last four digits around the dots. An 8-digit
  // number is left whole. Null and non-string values give an empty string.
  EXPECT_EQ(cloud::maskPhone("87011234567"), "87011 ••• 4567");
  EXPECT_EQ(cloud::maskPhone("12345678"), "12345678");
  EXPECT_EQ(cloud::maskPhone(nullptr), "");
  EXPECT_EQ(cloud::maskPhone(false), "");
}

// The agent's AuthCall bridge takes JSON ops. enroll-choose posts only the storeId to the cloud
// and keeps the confirmed record. At t0 plus 600 seconds the record still polls; one second later,
// apply reports the usual 400 inside "thrown" instead of raising it. An unknown op raises
// BridgeError.
TEST(Enrolment, KeptTenMinutes) {
  cloudtest::Shop s;
  s.set("CLOUD_API_URL", s.cloud.url());
  s.cloud.ok("POST /api/enroll/e9/choose", kConfirmed);
  auto call = [&](const json::Value& b) { return json::parse(s.agent->AuthCall(s.ctx, json::marshal(b))); };
  EXPECT_EQ(call(json::Map{{"op", "enroll-choose"}, {"id", "e9"}, {"storeId", "st-1"}})["r"]["status"],
            json::Value("confirmed"));
  EXPECT_EQ(s.cloud.requests("POST /api/enroll/e9/choose")[0].body, R"({"storeId":"st-1"})");
  s.clock.set(cloudtest::t0() + std::chrono::seconds(600));
  EXPECT_EQ(call(json::Map{{"op", "enroll-poll"}, {"id", "e9"}})["r"]["status"], json::Value("confirmed"));
  s.clock.set(cloudtest::t0() + std::chrono::seconds(601));
  json::Value late = call(json::Map{{"op", "enroll-apply"}, {"id", "e9"}});
  EXPECT_EQ(late, json::parse(R"({"thrown":{"message":"Заявка не найдена или устарела — запросите новый код","status":400}})"));
  EXPECT_THROW(s.agent->AuthCall(s.ctx, R"({"op":"nope"})"), legacy::BridgeError);
}

// An empty password, the manager's password and an inactive owner all fail the check. wipeStore
// with empty arguments throws before deleting anything, so manager1 stays.
TEST(Wipe, PasswordChecks) {
  cloudtest::Shop s;
  EXPECT_FALSE(catalog::ownerPasswordOK(*s.p, s.ctx, ""));
  EXPECT_TRUE(catalog::ownerPasswordOK(*s.p, s.ctx, authtest::kOwnerPassword));
  EXPECT_FALSE(catalog::ownerPasswordOK(*s.p, s.ctx, "manager-pass"));
  s.st.db.exec(s.ctx, "UPDATE users SET is_active = 0 WHERE login = 'owner'");
  EXPECT_FALSE(catalog::ownerPasswordOK(*s.p, s.ctx, authtest::kOwnerPassword));
  EXPECT_THROW(catalog::wipeStore(*s.p, s.ctx, "", ""), std::runtime_error);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM users WHERE login = 'manager1'"), 1);
}

// ------------------------------------------------------------ cloud ticket

struct TicketShop : EnrollShop {
  // Writes the cloud address, the store key sealed under the admin shop's encryption key, and the
  // store id straight into the settings table for the shop's branch. Each value is stored
  // JSON-marshalled.
  TicketShop() {
    platform::Context ctx = platform::Context::background();
    auto& p = s->st;
    auto put = [&](const char* k, const json::Value& v) {
      p.db.exec(ctx,
                "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3))",
                mysqldb::NewID(), p.branch, k, json::marshal(v));
    };
    put("cloud.api_url", cloud.url());
    put("cloud.store_key", catalog::EncryptSecretWith(admintest::kEncryptionKey, "sk_t"));
    put("cloud.store_id", "st-1");
  }
  authtest::Answer ticket(const json::Value& body, net::Headers h = {}) {
    return post("/api/auth/cloud-ticket", body, std::move(h));
  }
};

// The tunnel header, an empty ticket and a foreign store id are all refused before the cloud is
// asked, as the empty request list shows.
TEST(CloudTicket, SignsStaffInOnTheShopNetworkOnly) {
  TicketShop t;
  auto& st = t.s->st;
  t.cloud.ok("POST /api/store/staff-ticket",
             json::marshal(json::Map{{"userId", st.cashier.id}, {"name", "Борис"}, {"role", "cashier"}, {"phone", ""}}));
  net::Headers tunnel;
  tunnel.set("X-Zenk-Tunnel", "1");
  auto a = t.ticket(json::Map{{"ticket", "T1"}, {"storeId", "st-1"}}, tunnel);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "Продавец входит по номеру только в Wi-Fi магазина");
  a = t.ticket(json::Map{{"ticket", ""}, {"storeId", "st-1"}});
  EXPECT_EQ(a.status, 400);
  a = t.ticket(json::Map{{"ticket", "T1"}, {"storeId", "st-other"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Телефон подключился не к той кассе: эта касса — другой магазин");
  EXPECT_TRUE(t.cloud.requests("POST /api/store/staff-ticket").empty());

  // A 70-character device id reaches the cloud cut to 64 characters. The request carries the
  // opened store key in x-store-key, and the sign-in is written to the audit log.
  std::string device(70, 'd');
  a = t.ticket(json::Map{{"ticket", "T1"}, {"storeId", "st-1"}, {"deviceId", device}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Вход выполнен");
  EXPECT_TRUE(a.v["data"]["accessToken"].isString());
  EXPECT_TRUE(a.v["data"]["refreshToken"].isString());
  auto sent = t.cloud.requests("POST /api/store/staff-ticket")[0];
  EXPECT_EQ(sent.headers.get("x-store-key"), "sk_t");
  EXPECT_EQ(json::parse(sent.body)["deviceId"], json::Value(std::string(64, 'd')));
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'login.cloud_ticket'"), 1);

  // The cloud still vouches for the ticket, but an inactive local user is refused with 401.
  st.db.exec(platform::Context::background(), "UPDATE users SET is_active = 0 WHERE id = ?", st.cashier.id);
  a = t.ticket(json::Map{{"ticket", "T1"}, {"storeId", "st-1"}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.message(), "Сотрудник больше не работает в этом магазине");

  // A cloud refusal passes its status and message through.
  t.cloud.fail("POST /api/store/staff-ticket", 410, "Билет истёк");
  a = t.ticket(json::Map{{"ticket", "T1"}, {"storeId", "st-1"}});
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.message(), "Билет истёк");

  // Replaces the agent's staff-ticket slot with one that throws status 600. A status outside the
  // usual range becomes 502, and the message is kept.
  t.s->s->g->cloudAgent()->slots().opStaffTicket = [](const platform::Context&, const std::string&,
                                                      const json::Value&) -> json::Value {
    throw catalog::HttpError(600, "странный статус");
  };
  a = t.ticket(json::Map{{"ticket", "T1"}, {"storeId", "st-1"}});
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "странный статус");
}

// Without a cloud link the heartbeat route still answers 200, carrying only configured:false.
TEST(CloudRoutesHeartbeat, NotConnected) {
  admintest::Shop s;
  auto a = s.call("POST", "/api/integrations/cloud/heartbeat", s.owner, "{}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Облако не настроено");
  EXPECT_EQ(a.v["data"], json::parse(R"({"configured":false})"));
}

}  // namespace
