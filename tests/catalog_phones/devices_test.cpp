// Sign-in with one-time codes, push to phone, cloud enrolment routes, the
// demonstration sign-in and the first-run state.
#include <thread>

#include "catalog/auth/authextra.h"
#include "catalog/auth/phonesend.h"
#include "catalog/core/ecma.h"
#include "mysqldb/ids.h"
#include "phones.h"

using phonetest::Answer;
using phonetest::body;
using phonetest::Shop;

namespace {

// Builds request headers as a phone would send them. The device header is set only for a non-empty
// name, so passing "" makes the server work out the device key from the user agent alone. The
// agent defaults to "PhoneBrowser/1.0", and the session-row queries below match on that value.
net::Headers phone(const std::string& device, const std::string& agent = "PhoneBrowser/1.0") {
  net::Headers h;
  if (!device.empty()) h.set("X-Mobile-Device", device);
  h.set("User-Agent", agent);
  return h;
}

// Issues a one-time code for the user in the test shop's branch through the gateway's own code
// store and returns only its "code" field. A default json::Value is null, so leaving out the third
// argument issues a code with no payload at all rather than a null one.
std::string issue(Shop& s, const std::string& user, json::Value payload = json::Value()) {
  std::optional<json::Value> pl;
  if (!payload.isNull()) pl = payload;
  return s.srv->g->codes().Issue(user, s.st.branch, pl)["code"].asString();
}

}  // namespace

// Follows one code from issue to reuse. It then checks what the session it opened can reach, how a
// second sign-in from the same browser revokes it, and the lite mode that opens no phone session.
TEST(MobileCode, CodesScopesAndRevokedPhones) {
  Shop s;
  Answer empty = s.call("POST", "/api/auth/mobile-code", body({{"code", ""}}));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.message(), "Не передан код");
  // A numeric 0 is treated like the empty string, so only a non-empty string counts as a code.
  EXPECT_EQ(s.call("POST", "/api/auth/mobile-code", body({{"code", 0}})).message(), "Не передан код");
  // A code with this prefix gets 401. Its message is only checked to begin with the given
  // sentence: rfind at position 0 matches only at the start.
  Answer postal = s.call("POST", "/api/auth/mobile-code", body({{"code", "kp.123"}}));
  EXPECT_EQ(postal.status, 401);
  EXPECT_EQ(postal.message().rfind("Этот QR «Казпочта» больше не действует.", 0), 0u);

  // The payload's "path" becomes the session's scope, which the audit row below records as
  // '$.scope'.
  std::string code = issue(s, s.st.cashier.id, json::Map{{"path", "/m/price"}});
  // The device header "dev-1" is what the audit row records as '$.device', while the
  // mobile_sessions row's device column holds the user agent.
  Answer a = s.call("POST", "/api/auth/mobile-code", body({{"code", code}}), "", phone("dev-1"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Вход выполнен");
  // No inventory in the payload, so nothing is joined and "joined" stays null.
  EXPECT_TRUE(a.v["data"]["joined"].isNull());
  std::string tok = a.v["data"]["accessToken"].asString();
  std::string refresh = a.v["data"]["refreshToken"].asString();
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM mobile_sessions WHERE user_id = ? AND device = 'PhoneBrowser/1.0'",
                    s.st.cashier.id),
            1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'login.mobile_code' AND "
                    "json_extract(details, '$.scope') = '/m/price' AND json_extract(details, '$.device') = 'dev-1'"),
            1);

  // The same code is refused the second time, so a code can be consumed once only.
  Answer again = s.call("POST", "/api/auth/mobile-code", body({{"code", code}}));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.message(), "Код не найден или уже использован");

  // The price screen's session reaches its own paths only.
  EXPECT_EQ(s.call("GET", "/api/auth/me", "", tok).status, 200);
  // A session scoped to /m/price is refused other API paths with 403 and this message, even for a
  // valid token.
  Answer outside = s.call("GET", "/api/users", "", tok);
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.message(), "Этот экран телефону недоступен");

  // A second sign-in from the same browser closes the first session.
  std::string code2 = issue(s, s.st.cashier.id, json::Map{{"path", "/m/receiving"}});
  // No device header and the default agent, which is the same browser as the first sign-in. The
  // server closes the earlier session, so exactly one unrevoked row is left for the cashier.
  Answer b = s.call("POST", "/api/auth/mobile-code", body({{"code", code2}}), "", phone(""));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM mobile_sessions WHERE user_id = ? AND revoked_at IS NULL", s.st.cashier.id),
            1);
  EXPECT_EQ(s.call("GET", "/api/auth/me", "", tok).message(), "Телефон отключён. Отсканируйте новый QR на компьютере.");
  // The revoked session's refresh token is refused as well, so a revoked phone cannot get new
  // tokens by refreshing.
  Answer r = s.call("POST", "/api/auth/refresh", body({{"refreshToken", refresh}}));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.message(), "Телефон отключён. Отсканируйте новый QR на компьютере.");
  // The device key without the header: "ua:" and 16 hex digits.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'login.mobile_code' AND "
                    "json_extract(details, '$.device') LIKE 'ua:________________' AND "
                    "json_extract(details, '$.scope') = '/m/home'"),
            1);

  // Lite on both sides: tokens without a phone session.
  std::string lite = issue(s, s.st.manager.id, json::Map{{"lite", true}});
  // The code carries "lite" and the request also sends "lite": true. No mobile_sessions row is
  // written for the manager, and the token carries no phone scope.
  Answer l = s.call("POST", "/api/auth/mobile-code", body({{"code", lite}, {"lite", true}}), "", phone("x"));
  ASSERT_EQ(l.status, 200);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM mobile_sessions WHERE user_id = ?", s.st.manager.id), 0);
  EXPECT_EQ(s.call("GET", "/api/users", "", l.v["data"]["accessToken"].asString()).status, 403);  // no right, no scope
}

// A code whose payload names an inventory also attaches the phone to that count. Only one phone
// may hold the "screen" role on a count: a second claimant, whether sequential or concurrent, is
// refused with 409, and a bad inventory id fails as a database error.
TEST(MobileCode, InventoryJoinKeepsOneSecondScreen) {
  Shop s;
  std::string inv = mysqldb::NewID();
  s.st.db.exec(platform::Context::background(),
               "INSERT INTO inventories (id, branch_id, user_id, status) VALUES (?, ?, ?, 'draft')", inv, s.st.branch,
               s.st.owner.id);
  // "blind" and "zone" from the payload are stored on the inventory_devices row, as the query
  // after the sign-in checks.
  json::Value pl = json::Map{{"inventoryId", inv}, {"role", "screen"}, {"zone", "Зал"}, {"blind", 1}};
  // Each sign-in uses its own agent, so the same-browser rule never revokes the earlier session
  // here. The conflict seen next comes only from the inventory role.
  Answer first = s.call("POST", "/api/auth/mobile-code", body({{"code", issue(s, s.st.cashier.id, pl)}}), "",
                        phone("", "Agent-A"));
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value& j = first.v["data"]["joined"];
  EXPECT_EQ(j["kind"].asString(), "inventory");
  EXPECT_EQ(j["role"].asString(), "screen");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_devices WHERE id = ? AND blind = 1 AND zone = 'Зал'",
                    j["deviceId"].asString()),
            1);

  // The manager's code names the same count and role while the cashier holds the screen. The
  // answer is 409 with the holder's display name in it.
  Answer second = s.call("POST", "/api/auth/mobile-code", body({{"code", issue(s, s.st.manager.id, pl)}}), "",
                         phone("", "Agent-B"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.message(),
            "Вторым экраном уже работает телефон (Кассир Борис). Отключите его или подключайтесь самостоятельным "
            "устройством.");
  // The manager's session opened during this refused sign-in is revoked, so a refused join leaves
  // no live phone session behind.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM mobile_sessions WHERE user_id = ? AND revoked_at IS NOT NULL",
                    s.st.manager.id),
            1);

  // Two screens at once: one wins, the other is refused.
  std::string inv2 = mysqldb::NewID();
  s.st.db.exec(platform::Context::background(),
               "INSERT INTO inventories (id, branch_id, user_id, status) VALUES (?, ?, ?, 'draft')", inv2, s.st.branch,
               s.st.owner.id);
  json::Value pl2 = json::Map{{"inventoryId", inv2}, {"role", "screen"}};
  // Both codes are issued before the threads start, so the race is only between the two
  // consumptions.
  std::string c1 = issue(s, s.st.cashier.id, pl2), c2 = issue(s, s.st.manager.id, pl2);
  Answer r1, r2;
  // Each thread writes only its own Answer through the reference capture, and both are read only
  // after join.
  std::thread t1([&] { r1 = s.call("POST", "/api/auth/mobile-code", body({{"code", c1}}), "", phone("", "A1")); });
  std::thread t2([&] { r2 = s.call("POST", "/api/auth/mobile-code", body({{"code", c2}}), "", phone("", "B1")); });
  t1.join();
  t2.join();
  // The sum accepts either order of winner, 200 and 409 or 409 and 200. The count on the next line
  // confirms that only one device row on the second count is live.
  EXPECT_EQ(r1.status + r2.status, 200 + 409) << r1.body << r2.body;
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_devices WHERE inventory_id = ? AND revoked_at IS NULL", inv2), 1);

  // A count that is not there: the failed insert answers as a database
  // failure, not with the engine's text, and the new session is closed.
  Answer gone = s.call("POST", "/api/auth/mobile-code",
                       body({{"code", issue(s, s.st.owner.id, json::Map{{"inventoryId", "no-such-count"}})}}), "",
                       phone("", "Agent-C"));
  // The count does not exist, so inserting the device row fails. The client gets 500 with the
  // generic database message.
  EXPECT_EQ(gone.status, 500) << gone.body;
  EXPECT_EQ(gone.message(), "База кассы не ответила");
  // The session opened for Agent-C before the failed insert is not left open.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM mobile_sessions WHERE user_id = ? AND device = 'Agent-C' AND revoked_at IS "
                    "NULL",
                    s.st.owner.id),
            0);

  // Capital "Screen" joins as a standalone device.
  Answer cap = s.call("POST", "/api/auth/mobile-code",
                      body({{"code", issue(s, s.st.owner.id, json::Map{{"inventoryId", inv}, {"role", "Screen"}})}}));
  // The role is compared case-sensitively: "Screen" is not "screen", so the phone joins as
  // "standalone".
  EXPECT_EQ(cap.v["data"]["joined"]["role"].asString(), "standalone");
}

// The limiter counts every sign-in attempt, including bodies refused with 400. The 21st request in
// a row gets 429.
TEST(MobileCode, TwentyFirstAttemptIsRefused) {
  Shop s;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.call("POST", "/api/auth/mobile-code", "{}").status, 400);
  Answer over = s.call("POST", "/api/auth/mobile-code", "{}");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.message(), "Слишком много попыток входа, подождите");
}

// Drives PhoneBox directly with explicit time points, so the online window, replacement, delivery
// and capacity rules are checked at their exact edges.
TEST(PhoneBoxState, WindowsAndLimits) {
  using namespace std::chrono;
  catalog::PhoneBox box;
  // A fixed starting point; every check below depends only on offsets from it.
  catalog::PhoneBox::Time t0{seconds(1'800'000'000)};
  // The Seen record grants /m/receiving and denies /m/inventory. The branch defaults to "b1", so
  // the branch filter can be tested with "b2".
  auto seen = [](const std::string& user, const std::string& branch = "b1") {
    catalog::PhoneBox::Seen s;
    s.user = user;
    s.name = "Имя " + user;
    s.branch = branch;
    s.allowed = {{"/m/receiving", true}, {"/m/inventory", false}};
    return s;
  };
  box.poll(t0, "d:u1", seen("u1"));
  // A poll keeps a phone online for 15 seconds inclusive: it is listed at t0+15 s and gone at
  // t0+15.001 s.
  EXPECT_EQ(box.online(t0 + seconds(15), "b1", "/m/receiving").size(), 1u);
  // Listing filters both by the phone's allowed paths and by branch.
  EXPECT_TRUE(box.online(t0 + seconds(15), "b1", "/m/inventory").empty());
  EXPECT_TRUE(box.online(t0 + seconds(15), "b2", "/m/receiving").empty());
  EXPECT_TRUE(box.online(t0 + milliseconds(15001), "b1", "/m/receiving").empty());

  // Polls again at t0 so the phone is online for the two sends that follow.
  box.poll(t0, "d:u1", seen("u1"));
  auto first = box.send(t0, "b1", "d:u1", "/m/receiving", "Кассир");
  auto second = box.send(t0 + seconds(1), "b1", "d:u1", "/m/receiving", "Кассир");
  // A newer send to the same phone replaces the older one, which then reports "expired".
  EXPECT_EQ(box.status(t0 + seconds(1), "b1", first.id), "expired");
  EXPECT_EQ(box.status(t0 + seconds(1), "b1", second.id), "pending");
  // Asking about an item from another branch reports "expired", the same answer as for an unknown
  // id.
  EXPECT_EQ(box.status(t0 + seconds(1), "b2", second.id), "expired");
  // A path the phone is not allowed gives an empty id, and nothing is queued.
  EXPECT_EQ(box.send(t0, "b1", "d:u1", "/m/inventory", "Кассир").id, "");
  // The next poll hands over the waiting item, the second send. After that the phone has nothing
  // waiting, so the poll at t0+6 s returns nothing.
  auto got = box.poll(t0 + seconds(5), "d:u1", seen("u1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, second.id);
  EXPECT_FALSE(box.poll(t0 + seconds(6), "d:u1", seen("u1")));
  // A delivered item still reports "delivered" at t0+121 s and "expired" one millisecond later.
  EXPECT_EQ(box.status(t0 + seconds(121), "b1", second.id), "delivered");
  EXPECT_EQ(box.status(t0 + milliseconds(121001), "b1", second.id), "expired");

  // 200 phones: a further one is not recorded; 200 items: only a phone with a
  // waiting item may be sent to.
  catalog::PhoneBox full;
  // Fills the store with 200 distinct phone keys. The poll from "extra" is not recorded, so the
  // listing stays at 200 and a send to "extra" gets an empty id.
  for (int i = 0; i < 200; ++i) full.poll(t0, "k" + std::to_string(i), seen("u" + std::to_string(i)));
  full.poll(t0, "extra", seen("extra"));
  EXPECT_EQ(full.online(t0, "b1", "/m/receiving").size(), 200u);
  EXPECT_EQ(full.send(t0, "b1", "extra", "/m/receiving", "x").id, "");
  // One item per phone brings the item store to 200.
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(full.send(t0, "b1", "k" + std::to_string(i), "/m/receiving", "x").id.empty());
  // k7 already has a waiting item, so the new one replaces it instead of taking a new slot, and
  // "full" stays false.
  EXPECT_FALSE(full.send(t0, "b1", "k7", "/m/receiving", "x").full);
  full.poll(t0, "k8", seen("u8"));
  // k8's poll has taken its item, so k8 has nothing waiting. With 200 items held, a send to it
  // reports "full".
  EXPECT_TRUE(full.send(t0, "b1", "k8", "/m/receiving", "x").full);
}

// Exercises the push routes end to end. A phone polls its inbox, which makes it visible to the
// shop, and the owner lists online phones and sends a screen to one. The manager's phone then
// picks the screen up from its inbox. Requests marked with the tunnel header are refused or see
// nothing.
TEST(PhoneSendRoutes, PushToAPhoneOnTheShopNetwork) {
  Shop s;
  std::string owner = s.access(s.st.owner), manager = s.access(s.st.manager);
  net::Headers tunnel;
  tunnel.set("X-Zenk-Tunnel", "1");

  // The "dev" query value is trimmed of the surrounding spaces. The phone's key is built as the
  // device header, a colon and the user id, as the next checks show.
  Answer poll = s.call("GET", "/api/phones/inbox?dev=%20Моя%20Nokia%20", "", manager, phone("ph1"));
  ASSERT_EQ(poll.status, 200) << poll.body;
  // An empty inbox answers with null data, and the poll itself registers the phone as online.
  EXPECT_TRUE(poll.v["data"].isNull());
  Answer online = s.call("GET", "/api/phones/online?path=/m/receiving", "", owner);
  ASSERT_EQ(online.status, 200);
  ASSERT_EQ(online.v["data"].size(), 1u);
  std::string key = online.v["data"][size_t(0)]["id"].asString();
  EXPECT_EQ(key, "ph1:" + s.st.manager.id);
  EXPECT_EQ(online.v["data"][size_t(0)]["device"].asString(), "Моя Nokia");
  // Listing phones for a screen the caller has no right to is refused with 403.
  EXPECT_EQ(s.call("GET", "/api/phones/online?path=/m/price", "", owner).status, 403);
  // With the tunnel header the listing is empty, so phones are shown only to requests from the
  // shop network.
  EXPECT_EQ(s.call("GET", "/api/phones/online?path=/m/receiving", "", owner, tunnel).v["data"].size(), 0u);

  // Sending is refused outright over the tunnel, before the device or path is looked at.
  Answer viaTunnel = s.call("POST", "/api/phones/send", body({{"deviceId", key}, {"path", "/m/receiving"}}), owner, tunnel);
  EXPECT_EQ(viaTunnel.status, 403);
  EXPECT_EQ(viaTunnel.message(), "Отправить на телефон можно только с кассы в магазине");
  Answer unknown = s.call("POST", "/api/phones/send", body({{"deviceId", "zz:1"}, {"path", "/m/receiving"}}), owner);
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.message(), "Телефон не на связи — отсканируйте QR");
  Answer price = s.call("POST", "/api/phones/send", body({{"deviceId", key}, {"path", "/m/price"}}), owner);
  EXPECT_EQ(price.message(), "Нет права на этот экран");

  Answer sent = s.call("POST", "/api/phones/send", body({{"deviceId", key}, {"path", "/m/receiving"}}), owner);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.message(), "Отправлено");
  // The send answer names the target phone's user, while the inbox item carries the sender's name
  // in "from".
  EXPECT_EQ(sent.v["data"]["name"].asString(), "Менеджер Анна");
  std::string id = sent.v["data"]["id"].asString();
  EXPECT_EQ(s.call("GET", "/api/phones/send/" + id, "", owner).v["data"]["status"].asString(), "pending");
  Answer got = s.call("GET", "/api/phones/inbox", "", manager, phone("ph1"));
  EXPECT_EQ(got.v["data"]["path"].asString(), "/m/receiving");
  EXPECT_EQ(got.v["data"]["from"].asString(), "Владелец");
  // After the phone's poll took the item, its status reads "delivered", and the manager may query
  // it as well.
  EXPECT_EQ(s.call("GET", "/api/phones/send/" + id, "", manager).v["data"]["status"].asString(), "delivered");
  EXPECT_TRUE(s.call("GET", "/api/phones/inbox", "", manager, phone("ph1")).v["data"].isNull());

  Answer inTunnel = s.call("GET", "/api/phones/inbox", "", owner, tunnel);
  EXPECT_EQ(inTunnel.status, 403);
  EXPECT_EQ(inTunnel.message(), "Только приложение по Wi-Fi магазина");
  // A QR session of a phone does not poll.
  Answer qr = s.call("POST", "/api/auth/mobile-code", body({{"code", issue(s, s.st.cashier.id)}}));
  // A session opened by a QR code, here one with no payload, is refused the inbox with 403.
  EXPECT_EQ(s.call("GET", "/api/phones/inbox", "", qr.v["data"]["accessToken"].asString()).status, 403);
}

namespace {

// The cloud side of enrolment is scripted (it is not in the core yet); the
// one-time codes stay the gateway's own.
struct Enrol {
  // Scripts the cloud side on the fake bridge's "auth-call" channel. "mobile-consume" is answered
  // from the gateway's real code store, and "enroll-apply" returns whatever JSON the test placed
  // in apply. Any other op gets a "waiting" status that echoes the op, so a test can see which op
  // was sent.
  explicit Enrol(Shop& s) : s(s), bridge(s.srv->g->legacyClient()) {
    bridge.on("auth-call", [this](const json::Value& b) -> std::string {
      std::string op = b["op"].asString();
      if (op == "mobile-consume")
        return json::marshal(json::Map{{"r", this->s.srv->g->codes().Consume(catalog::jsString(b["code"]), "")}});
      if (op == "enroll-apply") return apply;
      return json::marshal(json::Map{{"r", json::Map{{"status", "waiting"}, {"op", op}}}});
    });
  }
  // Returns the body of the latest "auth-call". It needs at least one call to have been made,
  // since back() on an empty list is undefined.
  json::Value last() { return bridge.bodies("auth-call").back(); }
  Shop& s;
  fakes::FakeBridge bridge;
  // The raw reply for "enroll-apply". Each test step sets it before calling the apply route.
  std::string apply;
};

}  // namespace

// Checks how each enrolment route shapes the request it sends over the bridge, and how it turns
// the scripted replies into HTTP answers.
TEST(EnrolRoutes, ShapesRequestsAndAnswers) {
  Shop s;
  Enrol e(s);
  Answer poll = s.call("GET", "/api/auth/enroll/start");
  ASSERT_EQ(poll.status, 200) << poll.body;
  // A GET on /enroll/start is a poll, and the path segment "start" is sent as the enrolment id.
  EXPECT_EQ(e.last(), json::Value(json::Map{{"op", "enroll-poll"}, {"id", "start"}}));
  EXPECT_EQ(poll.v["data"]["status"].asString(), "waiting");

  s.call("POST", "/api/auth/enroll/start", "{}");
  EXPECT_EQ(e.last(), json::Value(json::Map{{"op", "enroll-start"}}));
  s.call("POST", "/api/auth/enroll/e1/choose", "{}");
  // Without a storeId in the body, the choose request still sends the key, with a null value.
  EXPECT_EQ(e.last(), json::Value(json::Map{{"op", "enroll-choose"}, {"id", "e1"}, {"storeId", nullptr}}));
  s.call("POST", "/api/auth/enroll/e1/register",
         body({{"storeName", "Лавка"}, {"bin", ""}, {"niche", 0}, {"region", "Алматы"}, {"offerAccepted", "true"}}));
  // The empty "bin" and the numeric "niche" are dropped. The string "true" becomes false, so only
  // a boolean true counts as accepting the offer.
  EXPECT_EQ(e.last(), json::Value(json::Map{{"op", "enroll-register"},
                                            {"id", "e1"},
                                            {"offerAccepted", false},
                                            {"storeName", "Лавка"},
                                            {"region", "Алматы"}}));

  // An apply without a password sends an empty one.
  e.apply = R"({"r":{"wipeRequired":true,"shopName":"Старый магазин","restore":{"storeName":"x"}}})";
  Answer wipe = s.call("POST", "/api/auth/enroll/apply", body({{"id", "e1"}}));
  EXPECT_EQ(e.last(), json::Value(json::Map{{"op", "enroll-apply"}, {"id", "e1"}, {"wipePassword", ""}}));
  // A reply asking for a wipe becomes 409. Its data keeps only wipeRequired and shopName, and the
  // "restore" part is dropped.
  EXPECT_EQ(wipe.status, 409);
  EXPECT_EQ(wipe.message(), "На компьютере база другого магазина");
  EXPECT_EQ(wipe.v["data"], json::Value(json::Map{{"wipeRequired", true}, {"shopName", "Старый магазин"}}));
  // A numeric id and a null password are each sent as an empty string.
  s.call("POST", "/api/auth/enroll/apply", body({{"id", 0}, {"wipePassword", nullptr}}));
  EXPECT_EQ(e.last(), json::Value(json::Map{{"op", "enroll-apply"}, {"id", ""}, {"wipePassword", ""}}));

  e.apply = R"({"r":{"restore":{"storeName":"Лавка","snapshotAt":"2026-01-01"},"ownerId":"x","tenant":"t1"},"runId":"run7"})";
  // A restore reply gives 200 and no token. The data merges the restore fields, runId from the top
  // level of the reply and tenant from "r".
  Answer restore = s.call("POST", "/api/auth/enroll/apply", body({{"id", "e1"}, {"wipePassword", "pw"}}));
  EXPECT_EQ(restore.status, 200);
  EXPECT_EQ(restore.message(), "Касса привязана к прежнему магазину — восстанавливаю из копии");
  EXPECT_EQ(restore.v["data"], json::Value(json::Map{{"restore", true},
                                                      {"runId", "run7"},
                                                      {"tenant", "t1"},
                                                      {"storeName", "Лавка"},
                                                      {"snapshotAt", "2026-01-01"}}));
  EXPECT_FALSE(restore.v["data"].get("accessToken"));

  e.apply = json::marshal(json::Map{{"r", json::Map{{"ownerId", s.st.owner.id}, {"tenant", "t1"}, {"storeId", "s1"},
                                                     {"fromLite", true}}}});
  // A reply naming an existing owner signs that owner in. The token works on /api/auth/me, and a
  // 'login.enroll' audit row records the storeId.
  Answer owner = s.call("POST", "/api/auth/enroll/apply", body({{"id", "e1"}}));
  ASSERT_EQ(owner.status, 200) << owner.body;
  EXPECT_EQ(owner.message(), "Касса подключена к кабинету");
  EXPECT_EQ(owner.v["data"]["user"]["id"].asString(), s.st.owner.id);
  EXPECT_EQ(owner.v["data"]["tenant"].asString(), "t1");
  EXPECT_EQ(owner.v["data"]["fromLite"], json::Value(true));
  EXPECT_EQ(s.call("GET", "/api/auth/me", "", owner.v["data"]["accessToken"].asString()).status, 200);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'login.enroll' AND "
                    "json_extract(details, '$.storeId') = 's1'"),
            1);

  e.apply = R"({"r":{"tenant":"t1"}})";
  // A reply with a tenant but no ownerId answers 500 with a message that points to the factory
  // sign-in.
  Answer noOwner = s.call("POST", "/api/auth/enroll/apply", body({{"id", "e1"}}));
  EXPECT_EQ(noOwner.status, 500);
  EXPECT_EQ(noOwner.message(), "Касса подключена, но владелец не найден — войдите заводским входом");
  e.apply = R"({"r":{"ownerId":"ghost"}})";
  EXPECT_EQ(s.call("POST", "/api/auth/enroll/apply", body({{"id", "e1"}})).message(),
            "Cannot read properties of null (reading 'id')");
  e.apply = R"({"Thrown":{"Message":"Неверный пароль владельца прежнего магазина","Status":403}})";
  // A "Thrown" reply passes its Status and Message through as the HTTP status and message.
  Answer wrong = s.call("POST", "/api/auth/enroll/apply", body({{"id", "e1"}, {"wipePassword", "bad"}}));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.message(), "Неверный пароль владельца прежнего магазина");

  Answer retry = s.call("POST", "/api/auth/restore-retry", "{}");
  EXPECT_EQ(retry.message(), "Повторяю восстановление");
  // The status route goes through the bridge, and the echoed op shows that "restore-status" was
  // sent.
  EXPECT_EQ(s.call("GET", "/api/auth/restore-status").v["data"]["op"].asString(), "restore-status");
}

// With no scripted cloud side, the retry is answered locally with 409, because the restore is not
// in an error state.
TEST(EnrolRoutes, WithoutTheCloudSideTheOperationIsRefused) {
  Shop s;
  // The agent's restore answers itself: nothing failed, nothing to retry.
  Answer a = s.call("POST", "/api/auth/restore-retry", "{}");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Повторять нечего: восстановление не в состоянии ошибки");
}

// The result is "" for a fresh store. It is the first-run message once the factory password was
// changed, and the linked message after connect(). The linked message wins while both conditions
// hold.
TEST(EnrolBlocked, FreshLinkedAndSetUpStores) {
  Shop s;
  auto ctx = platform::Context::background();
  EXPECT_EQ(catalog::enrollBlocked(*s.p, ctx), "");
  s.setting("security.factory_password_changed", true);
  EXPECT_EQ(catalog::enrollBlocked(*s.p, ctx), "Первый запуск уже завершён — подключение через Настройки → Облако");
  s.connect();
  EXPECT_EQ(catalog::enrollBlocked(*s.p, ctx), "Касса уже подключена к облаку");
}

// Demo sign-in answers 404 while the environment variable is unset. With it set, it answers 503
// until a user named "demo" exists, then signs in and writes a 'login.demo' audit row. setenv is
// process-wide, so the variable is cleared at the end.
TEST(DemoLogin, OnlyWhenEnabledAndReady) {
  Shop s;
  EXPECT_EQ(s.call("POST", "/api/auth/demo-login", "{}").status, 404);
  setenv("ZENK_DEMO", "1", 1);
  Answer wait = s.call("POST", "/api/auth/demo-login", "{}");
  EXPECT_EQ(wait.status, 503);
  EXPECT_EQ(wait.message(), "Демо готовится — обновите страницу через минуту");
  s.st.add("demo", "demo-pass", "cashier", "Демо");
  Answer in = s.call("POST", "/api/auth/demo-login", "{}");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.message(), "Добро пожаловать в демо");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'login.demo'"), 1);
  unsetenv("ZENK_DEMO");
}

// Checks which first-run steps count as done and which hints are hidden as the settings change.
// Only the owner may read this status.
TEST(Onboarding, StatusSteps) {
  Shop s;
  std::string owner = s.access(s.st.owner);
  auto status = [&] {
    Answer a = s.call("GET", "/api/onboarding/status", "", owner);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.v["data"];
  };
  // The first data writes the built-in settings; these steps are taken one by one.
  s.setting("payments.methods", json::Array{json::Map{{"code", "cash"}}});
  s.setting("terminals.list", json::Array{});
  s.setting("printers.list", json::Array{json::Map{{"interface", "tcp://1"}, {"active", false}}});
  s.setting("receipt.printer_enabled", false);
  s.setting("barcode.printer_enabled", false);
  s.setting("ofd.provider", "webkassa");
  json::Value d = status();
  for (const char* k : {"password", "cloud", "printers", "ofd", "payments", "terminals", "products", "firstsale"})
    EXPECT_EQ(d["steps"][k], json::Value(false)) << k;
  // With the shop's seeded users, the "users" step is already done.
  EXPECT_EQ(d["steps"]["users"], json::Value(true));
  EXPECT_EQ(d["done"], json::Value(false));
  EXPECT_EQ(d["hidden"], json::Value(json::Array{"password", "cloud", "products", "showcase", "receiptLayout",
                                                 "labelLayout"}));
  // The manager is refused with 403.
  EXPECT_EQ(s.call("GET", "/api/onboarding/status", "", s.access(s.st.manager)).status, 403);

  // Provider "none" counts as done for the "ofd" step. An inactive cashless method does not count
  // for "payments". An enabled receipt printer with an interface counts for "printers".
  s.setting("ofd.provider", "none");
  s.setting("payments.methods", json::Array{json::Map{{"code", "cash"}}, json::Map{{"kind", "cashless"}, {"active", false}}});
  s.setting("receipt.printer_enabled", true);
  s.setting("receipt.printer_interface", "usb");
  d = status();
  EXPECT_EQ(d["steps"]["ofd"], json::Value(true));
  EXPECT_EQ(d["steps"]["payments"], json::Value(false));
  EXPECT_EQ(d["steps"]["printers"], json::Value(true));
  EXPECT_EQ(d["hidden"].size(), 6u);  // "usb" without an active printer entry: no receipt layout

  // A cashless method without an "active" key counts as active. A network receipt interface
  // together with an enabled label printer removes "receiptLayout" and "labelLayout" from the
  // hidden list.
  s.setting("payments.methods", json::Array{json::Map{{"kind", "cashless"}}});
  s.setting("receipt.printer_interface", "tcp://10.0.0.9:9100");
  s.setting("barcode.printer_enabled", true);
  d = status();
  EXPECT_EQ(d["steps"]["payments"], json::Value(true));
  EXPECT_EQ(d["hidden"], json::Value(json::Array{"password", "cloud", "products", "showcase"}));
}

// The probe reports whether the factory sign-in still applies and whether enrolment is open. The
// route is rate limited separately from the JSON answers.
TEST(Onboarding, FactoryLoginProbe) {
  Shop s;
  auto probe = [&] { return s.call("GET", "/api/onboarding/factory-login").v["data"]; };
  EXPECT_EQ(probe(), json::Value(json::Map{{"factory", true}, {"enroll", true}}));
  s.connect();
  // After connect(), enrolment closes while the factory sign-in still applies.
  EXPECT_EQ(probe(), json::Value(json::Map{{"factory", true}, {"enroll", false}}));
  // The owner's own password replaces the store's initial one.
  s.st.db.exec(platform::Context::background(), "UPDATE users SET password_hash = ? WHERE id = ?",
               sqlitedb::bcryptHash("other-pass", 4), s.st.owner.id);
  // Once the owner's password hash no longer matches the factory one, "factory" turns false.
  EXPECT_EQ(probe(), json::Value(json::Map{{"factory", false}, {"enroll", false}}));
  // Three probes have already been made. The loop adds 27 more, for 30 allowed in total, and the
  // 31st gets 429 with a plain-text body instead of the JSON envelope.
  for (int i = 3; i < 30; ++i) EXPECT_EQ(s.call("GET", "/api/onboarding/factory-login").status, 200);
  Answer over = s.call("GET", "/api/onboarding/factory-login");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, "Too many requests, please try again later.");
}
