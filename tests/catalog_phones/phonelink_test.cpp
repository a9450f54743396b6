// The "phone-link" operation and the routes that issue phone links.
#include "catalog/core/nativejobs.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "phones.h"

using phonetest::Answer;
using phonetest::body;
using phonetest::codeOf;
using phonetest::kBase;
using phonetest::Shop;

namespace {

// Refusal text for a base that the deps' IsLocalBase does not accept; the operation cases and the
// route tests both expect it.
const char* const kNotLocal = "Локальный HTTPS не активен — обновите страницу и попробуйте ещё раз";
// Refusal text for issuing a code to another staff member without "settings.users"; the routes
// answer it with status 403.
const char* const kOthers = "Выдать QR другому сотруднику может только тот, кто управляет сотрудниками";

// Runs f and turns a thrown legacy::BridgeError into its status, copying the message into msg when
// one is given. Returns 0 when nothing is thrown and then leaves msg untouched, so a later check
// of msg would see the previous message.
int statusOf(const std::function<void()>& f, std::string* msg = nullptr) {
  try {
    f();
  } catch (const legacy::BridgeError& e) {
    if (msg) *msg = e.Message;
    return e.Status;
  }
  return 0;
}

}  // namespace

// The "base" op reports whether the given base is local. Shop's IsLocalBase accepts kBase only, so
// an http address on the same host and a missing base both read false.
TEST(PhoneLinkOperation, BaseIssueAndRefusals) {
  Shop s;
  EXPECT_EQ(s.opv({{"op", "base"}, {"base", kBase}})["local"], json::Value(true));
  EXPECT_EQ(s.opv({{"op", "base"}, {"base", "http://10-0-0-5.z1.zenk.test:3443"}})["local"], json::Value(false));
  EXPECT_EQ(s.opv({{"op", "base"}})["local"], json::Value(false));

  std::string msg;
  // A missing userId or an unknown op is thrown as a BridgeError with 400. The refused links below
  // instead come back as an "error" member of the answer.
  EXPECT_EQ(statusOf([&] { s.op({{"op", "link"}, {"branchId", s.st.branch}}); }, &msg), 400);
  EXPECT_EQ(msg, "Нет сотрудника");
  EXPECT_EQ(statusOf([&] { s.op({{"op", "nope"}, {"userId", s.st.owner.id}, {"branchId", s.st.branch}}); }, &msg),
            400);
  EXPECT_EQ(msg, "Нет операции");

  // "issue" stores the payload as given, no path added.
  json::Value issued = s.opv({{"op", "issue"},
                              {"userId", s.st.cashier.id},
                              {"branchId", s.st.branch},
                              {"payload", json::Map{{"k", 1}}}});
  // An issued code lives 600 seconds, and the answer carries the code itself but no "hash" member.
  EXPECT_EQ(issued["expiresInSeconds"].asInt(), 600);
  EXPECT_FALSE(issued.get("hash"));
  // Consuming the code returns its stored record, whose payload is the object sent, unchanged and
  // with no path added.
  json::Value used = s.deps.Codes->Consume(issued["code"].asString(), "d");
  EXPECT_EQ(used["payload"], json::Value(json::Map{{"k", 1}}));

  // path and base are json values so that a number, true and null can be tried as a base, not only
  // strings.
  struct Case {
    const char* name;
    json::Value path, base;
    const char* message;
  } cases[] = {
      {"unknown screen", "/m/elsewhere", kBase, "Неизвестный экран телефона"},
      {"base not local", "/m/home", "https://192.168.1.5:3443", kNotLocal},
      {"base a number", "/m/home", 5, kNotLocal},
      {"base true", "/m/home", true, kNotLocal},
      {"local-only screen without base", "/m/rekassa", nullptr,
       "Этот экран открывается только в Wi-Fi магазина: подключите телефон к сети магазина и откройте QR заново"},
      {"no cloud", "/m/home", nullptr,
       "Магазин не подключён к облаку — через интернет не открыть. Подключите телефон к Wi-Fi магазина."},
  };
  // Each case first issues an ordinary code for the owner, so the refused link can be shown to
  // leave that code valid.
  for (const auto& c : cases) {
    // A code issued before: a refused link issues none (the user's code stays).
    json::Value before = s.opv({{"op", "issue"}, {"userId", s.st.owner.id}, {"branchId", s.st.branch}});
    json::Value a = s.opv(
        {{"op", "link"}, {"userId", s.st.owner.id}, {"branchId", s.st.branch}, {"path", c.path}, {"base", c.base}});
    // Refusals are answered, not thrown: status 400 and the case's message under "error".
    EXPECT_EQ(a["error"]["status"].asInt(), 400) << c.name;
    EXPECT_EQ(a["error"]["message"].asString(), c.message) << c.name;
    // Consuming the earlier code still yields ok, so the refusal neither revoked nor replaced the
    // user's existing code.
    EXPECT_EQ(s.deps.Codes->Consume(before["code"].asString(), "")["ok"], json::Value(true)) << c.name;
  }
}

TEST(PhoneLinkOperation, LocalLinks) {
  Shop s;
  json::Value a = s.opv({{"op", "link"},
                         {"userId", s.st.owner.id},
                         {"branchId", s.st.branch},
                         {"path", "/m/receiving"},
                         {"base", kBase},
                         {"payload", json::Map{{"path", "/m/other"}, {"x", true}}}});
  const json::Value& link = a["link"];
  EXPECT_EQ(link["mode"].asString(), "local");
  std::string url = link["url"].asString();
  // A local link is the base, the screen path, "#c=" and the code, e.g. kBase + "/m/receiving#c="
  // + code.
  EXPECT_EQ(url, std::string(kBase) + "/m/receiving#c=" + link["code"].asString());
  json::Value used = s.deps.Codes->Consume(link["code"].asString(), "");
  // The link's path overwrites the payload's own "path" ("/m/other"), while its other keys, here
  // "x", are kept.
  EXPECT_EQ(used["payload"], json::Value(json::Map{{"path", "/m/receiving"}, {"x", true}}));

  // A payload that is a list is none: only the screen travels.
  a = s.opv({{"op", "link"},
             {"userId", s.st.owner.id},
             {"branchId", s.st.branch},
             {"path", "/m/home"},
             {"base", kBase},
             {"payload", json::Array{1}}});
  // The list payload is dropped, so the stored payload holds only the screen path.
  used = s.deps.Codes->Consume(a["link"]["code"].asString(), "");
  EXPECT_EQ(used["payload"], json::Value(json::Map{{"path", "/m/home"}}));

  // Connected with a store id: "&s=" and the id as a query value.
  s.connect("st 1/2");
  a = s.opv({{"op", "link"}, {"userId", s.st.owner.id}, {"branchId", s.st.branch}, {"path", "/m/home"}, {"base", kBase}});
  url = a["link"]["url"].asString();
  // The store id is form-encoded: the space becomes "+" and the slash "%2F", so "st 1/2" ends the
  // url as "&s=st+1%2F2".
  EXPECT_EQ(url.substr(url.find('&')), "&s=st+1%2F2");
  // A local link makes no cloud request, even when the branch is connected.
  EXPECT_TRUE(s.cloud.requests().empty());
}

TEST(PhoneLinkOperation, CloudLinks) {
  Shop s;
  s.connect("store-9");
  // No base is sent, so with the branch connected and a store id set the operation issues a cloud
  // link.
  auto link = [&] {
    return s.opv({{"op", "link"}, {"userId", s.st.cashier.id}, {"branchId", s.st.branch}, {"path", "/m/varad"}});
  };
  // The cloud answers 201 with an unrelated body; the link is still issued, so that body is not
  // read for the result.
  s.cloud.ok("POST /api/agent/mobile-code", R"({"ignored":1})", "OK", 201);
  json::Value a = link();
  ASSERT_TRUE(a.get("link")) << json::marshal(a);
  std::string code = a["link"]["code"].asString();
  // A cloud link is the cloud address, "/m/" and the code, with no "#c=" fragment.
  EXPECT_EQ(a["link"]["url"].asString(), s.cloud.url() + "/m/" + code);
  EXPECT_EQ(a["link"]["mode"].asString(), "cloud");
  auto sent = s.cloud.requests("POST /api/agent/mobile-code");
  ASSERT_EQ(sent.size(), 1u);
  // The cloud call carries the decrypted store key in the x-store-key header.
  EXPECT_EQ(sent[0].headers.get("x-store-key"), phonetest::kStoreKey);
  json::Value b = json::parse(sent[0].body);
  // The cloud receives the code's hash, the screen path and the 600-second lifetime; the code
  // itself appears only in the returned url.
  EXPECT_EQ(b["hash"].asString(), authstate::HashOf(code));
  EXPECT_EQ(b["path"].asString(), "/m/varad");
  EXPECT_EQ(b["ttlSeconds"].asInt(), 600);

  // A cloud refusal becomes 502 carrying the cloud's own message.
  s.cloud.fail("POST /api/agent/mobile-code", 409, "Код уже есть");
  a = link();
  EXPECT_EQ(a["error"]["status"].asInt(), 502);
  EXPECT_EQ(a["error"]["message"].asString(), "Код уже есть");

  // A reply that is not JSON becomes 502 with a generic try-again message.
  s.cloud.badJSON("POST /api/agent/mobile-code", 500);
  a = link();
  EXPECT_EQ(a["error"]["status"].asInt(), 502);
  EXPECT_EQ(a["error"]["message"].asString(), "Облако не приняло код — попробуйте ещё раз");

  // An unreachable cloud gives 503, and the message wraps the connection error between a fixed
  // prefix and the Wi-Fi advice, so only those two ends are checked.
  s.setting("cloud.api_url", fakes::FakeCloud::refusedURL());
  a = link();
  EXPECT_EQ(a["error"]["status"].asInt(), 503);
  std::string m = a["error"]["message"].asString();
  EXPECT_EQ(m.rfind("Облако недоступно (", 0), 0u) << m;
  EXPECT_NE(m.find("). Подключите телефон к Wi-Fi магазина."), std::string::npos) << m;

  // Connected without a store id: no cloud link.
  s.connect();
  s.setting("cloud.store_id", json::Value());
  a = link();
  EXPECT_EQ(a["error"]["status"].asInt(), 400);
}

TEST(PhoneLinkRoutes, StaffLinkScreensAndTargets) {
  Shop s;
  // localHttps answers the gateway's "phone-link" bridge call with NativePhoneLink in process, so
  // the routes below reach the real operation with kBase treated as local.
  s.localHttps();
  std::string owner = s.access(s.st.owner), cashier = s.access(s.st.cashier), merch = s.access(s.merch);
  // Every request adds kBase as its base; the route defaults to "/api/auth/phone-link".
  auto link = [&](const std::string& tok, json::Map b, const char* path = "/api/auth/phone-link") {
    b.set("base", kBase);
    return s.call("POST", path, body(b), tok);
  };

  Answer home = link(cashier, {});
  ASSERT_EQ(home.status, 200) << home.body;
  EXPECT_EQ(home.message(), "Отсканируйте QR телефоном");
  // With no path given, the link opens the home screen under the local base.
  EXPECT_EQ(home.v["data"]["url"].asString().rfind(std::string(kBase) + "/m/home#c=", 0), 0u);
  EXPECT_EQ(home.v["data"]["userName"].asString(), "Кассир Борис");
  // Each issued link writes one audit row for its target user, with the screen path and lite = 0.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'auth.phone_link' AND user_id = ? AND "
                    "json_extract(details, '$.lite') = 0 AND json_extract(details, '$.path') = '/m/home'",
                    s.st.cashier.id),
            1);

  // A null, empty, zero or false path all fall back to "/m/home".
  for (json::Value path : {json::Value(), json::Value(""), json::Value(0), json::Value(false)}) {
    Answer a = link(cashier, {{"path", path}});
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.v["data"]["url"].asString().find("/m/home#c="), std::string::npos);
  }
  // Screens that open from their own button at the till are refused here, even for the owner.
  for (const char* own : {"/m/inventory", "/m/rekassa", "/m/varad-assembly"}) {
    Answer a = link(owner, {{"path", own}});
    EXPECT_EQ(a.status, 400) << own;
    EXPECT_EQ(a.message(), "Этот экран открывается своей кнопкой на кассе");
  }
  // A prototype member name never reaches the table: the back end answers.
  Answer proto = link(owner, {{"path", "__proto__"}});
  EXPECT_NE(proto.status, 200);
  EXPECT_NE(proto.message(), "Этот экран открывается своей кнопкой на кассе");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE json_extract(details, '$.path') = '__proto__'"), 0);

  // Screen keys: the postal screen needs "pos.sell" (cashier yes, merchandiser no).
  EXPECT_EQ(link(cashier, {{"path", "/m/kazpost"}}, "/api/auth/mobile-home-link").status, 200);
  Answer noKey = link(merch, {{"path", "/m/kazpost"}}, "/api/auth/mobile-home-link");
  EXPECT_EQ(noKey.status, 403);
  EXPECT_EQ(noKey.message(), "Нет права на этот экран");
  // The merchandiser may still link the receiving screen, so the 403 above comes from the postal
  // screen's key, not from the role as a whole.
  EXPECT_EQ(link(merch, {{"path", "/m/receiving"}}).status, 200);

  // Another staff member: only with "settings.users" (the owner), even for an unknown id.
  EXPECT_EQ(link(cashier, {{"userId", s.st.cashier.id}}).status, 200);
  // The right is checked before the target is looked up: without "settings.users" an unknown id
  // gets the same 403 as a real colleague, while the owner gets 404 for it.
  for (const std::string& other : {s.st.manager.id, std::string("nobody")}) {
    Answer a = link(cashier, {{"userId", other}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.message(), kOthers);
  }
  Answer forManager = link(owner, {{"userId", s.st.manager.id}});
  ASSERT_EQ(forManager.status, 200);
  EXPECT_EQ(forManager.v["data"]["userName"].asString(), "Менеджер Анна");
  EXPECT_EQ(link(owner, {{"userId", "nobody"}}).status, 404);

  // A refused link answers the operation's status and message.
  Answer far = s.call("POST", "/api/auth/phone-link", body({{"base", "https://elsewhere:1"}}), owner);
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(far.message(), kNotLocal);
}

TEST(PhoneLinkRoutes, OwnLinksAndAssembler) {
  Shop s;
  s.localHttps();
  std::string owner = s.access(s.st.owner), cashier = s.access(s.st.cashier);
  // The receiving route chooses its own screen: "/m/price" is replaced by "/m/receiving", while
  // "/m/photos" is kept.
  Answer rec = s.call("POST", "/api/receiving/mobile-link", body({{"base", kBase}, {"path", "/m/price"}}), owner);
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_NE(rec.v["data"]["url"].asString().find("/m/receiving#c="), std::string::npos);
  Answer photos = s.call("POST", "/api/receiving/mobile-link", body({{"base", kBase}, {"path", "/m/photos"}}), owner);
  EXPECT_NE(photos.v["data"]["url"].asString().find("/m/photos#c="), std::string::npos);
  // The cashier may not use the receiving route, yet may link the varad screen below.
  EXPECT_EQ(s.call("POST", "/api/receiving/mobile-link", body({{"base", kBase}}), cashier).status, 403);
  Answer varad = s.call("POST", "/api/integrations/varad/mobile-link", body({{"base", kBase}}), cashier);
  EXPECT_NE(varad.v["data"]["url"].asString().find("/m/varad#c="), std::string::npos);
  Answer rk = s.call("POST", "/api/integrations/rekassa/mobile-link", body({{"base", kBase}}), owner);
  EXPECT_NE(rk.v["data"]["url"].asString().find("/m/rekassa#c="), std::string::npos);
  // The rekassa link writes one audit row whose details hold only the lifetime.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'rekassa.mobile_link' AND details = "
                    "'{\"expiresInSeconds\":600}'"),
            1);

  // The base is checked before the assembler: a missing base is refused with kNotLocal even though
  // the assembler is valid.
  Answer noBase = s.call("POST", "/api/integrations/varad/assembly-link", body({{"assemblerId", s.st.cashier.id}}), owner);
  EXPECT_EQ(noBase.status, 400);
  EXPECT_EQ(noBase.message(), kNotLocal);
  Answer none = s.call("POST", "/api/integrations/varad/assembly-link", body({{"base", kBase}}), owner);
  EXPECT_EQ(none.message(), "Выберите сборщика");
  Answer unknown =
      s.call("POST", "/api/integrations/varad/assembly-link", body({{"base", kBase}, {"assemblerId", "x"}}), owner);
  EXPECT_EQ(unknown.status, 404);
  // The code is issued for the chosen assembler, not for the owner who asked, and it opens the
  // assembly screen.
  Answer ok = s.call("POST", "/api/integrations/varad/assembly-link",
                     body({{"base", kBase}, {"assemblerId", s.st.cashier.id}}), owner);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.message(), "QR для «Кассир Борис» готов");
  std::string code = ok.v["data"]["code"].asString();
  EXPECT_EQ(ok.v["data"]["url"].asString(), std::string(kBase) + "/m/varad-assembly#c=" + code);
  json::Value used = s.srv->g->codes().Consume(code, "");
  EXPECT_EQ(used["userId"].asString(), s.st.cashier.id);
  EXPECT_EQ(used["payload"], json::Value(json::Map{{"path", "/m/varad-assembly"}}));
}

TEST(PhoneLinkRoutes, InventoryCodeReplacesTheSecondScreenOnlyOnceIssued) {
  Shop s;
  s.localHttps();
  auto ctx = platform::Context::background();
  // A draft inventory, a live phone session of the manager and a "screen" device tied to that
  // session form an existing second screen for the new code to replace.
  std::string inv = mysqldb::NewID(), oldSession = mysqldb::NewID(), oldDevice = mysqldb::NewID();
  s.st.db.exec(ctx, "INSERT INTO inventories (id, branch_id, user_id, status) VALUES (?, ?, ?, 'draft')", inv,
               s.st.branch, s.st.owner.id);
  s.st.db.exec(ctx,
               "INSERT INTO mobile_sessions (id, branch_id, user_id, last_seen_at) VALUES (?, ?, ?, UTC_TIMESTAMP(3))",
               oldSession, s.st.branch, s.st.manager.id);
  s.st.db.exec(ctx,
               "INSERT INTO inventory_devices (id, inventory_id, user_id, role, mobile_session_id, last_seen_at) VALUES "
               "(?, ?, ?, 'screen', ?, UTC_TIMESTAMP(3))",
               oldDevice, inv, s.st.manager.id, oldSession);
  std::string merch = s.access(s.merch), owner = s.access(s.st.owner);
  std::string path = "/api/inventory/" + inv + "/mobile-code";
  // Counts 1 once the old second-screen device has been revoked, otherwise 0.
  auto revoked = [&] {
    return s.count("SELECT COUNT(*) FROM inventory_devices WHERE id = ? AND revoked_at IS NOT NULL", oldDevice);
  };

  // An unknown inventory id gives 404.
  EXPECT_EQ(s.call("POST", "/api/inventory/nope/mobile-code", body({{"base", kBase}}), merch).status, 404);
  // A number as userId goes to the back end.
  Answer legacy = s.call("POST", path, body({{"userId", 42}}), merch);
  EXPECT_NE(legacy.status, 200);
  EXPECT_EQ(legacy.message().find("QR"), std::string::npos);
  // A code for someone else needs the right to manage staff; nothing is revoked.
  Answer other = s.call("POST", path, body({{"base", kBase}, {"role", "screen"}, {"userId", s.st.cashier.id}}), merch);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.message(), kOthers);
  // A failed link leaves the present second screen working.
  Answer far = s.call("POST", path, body({{"base", "https://elsewhere:1"}, {"role", "screen"}}), merch);
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(revoked(), 0);

  Answer a = s.call("POST", path,
                    body({{"base", kBase},
                          {"role", "screen"},
                          {"zone", "  Склад 1  "},
                          {"blind", true},
                          {"userId", s.st.cashier.id}}),
                    owner);
  // On success the zone is trimmed, the answer names the replaced user, and the old device and its
  // phone session are both revoked, with the owner recorded as revoker.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(),
            "QR для Кассир Борис. Прежний второй экран (Менеджер Анна) отключён — вторым экраном работает один телефон.");
  EXPECT_EQ(a.v["data"]["zone"].asString(), "Склад 1");
  EXPECT_EQ(a.v["data"]["replaced"].asString(), "Менеджер Анна");
  EXPECT_EQ(revoked(), 1);
  // The session id is spliced into the SQL because count binds a single argument, used here for
  // the owner.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM mobile_sessions WHERE id = '" + oldSession + "' AND revoked_by = ?",
                    s.st.owner.id),
            1);
  // The payload carries the inventory, the role, the trimmed zone, the blind flag and the
  // inventory screen path.
  json::Value used = s.srv->g->codes().Consume(a.v["data"]["code"].asString(), "");
  EXPECT_EQ(used["payload"], json::Value(json::Map{{"inventoryId", inv},
                                                   {"role", "screen"},
                                                   {"zone", "Склад 1"},
                                                   {"blind", true},
                                                   {"path", "/m/inventory"}}));

  // "Screen" in capitals is a standalone device; the zone 0 is none.
  Answer plain = s.call("POST", path, body({{"base", kBase}, {"role", "Screen"}, {"zone", 0}}), merch);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.v["data"]["role"].asString(), "standalone");
  EXPECT_TRUE(plain.v["data"]["zone"].isNull());
  EXPECT_TRUE(plain.v["data"]["replaced"].isNull());
  EXPECT_EQ(plain.message(), "QR для Товаровед Вера — пусть отсканирует своим телефоном");
}

TEST(PhoneSweep, ClosesSilentSessions) {
  Shop s;
  auto ctx = platform::Context::background();
  // Inserts a cashier phone session whose last activity lies the given number of hours in the past
  // and returns its id.
  auto add = [&](std::chrono::hours ago) {
    std::string id = mysqldb::NewID();
    s.st.db.exec(ctx, "INSERT INTO mobile_sessions (id, branch_id, user_id, last_seen_at) VALUES (?, ?, ?, ?)", id,
                 s.st.branch, s.st.cashier.id, std::chrono::system_clock::now() - ago);
    return id;
  };
  // 30 days plus one hour and 29 days fall on either side of the 30-day limit passed to
  // SweepPhones.
  std::string old = add(std::chrono::hours(24 * 30 + 1)), fresh = add(std::chrono::hours(24 * 29));
  catalog::SweepPhones(*s.p, ctx, 30);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM mobile_sessions WHERE id = ? AND revoked_at IS NOT NULL", old), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM mobile_sessions WHERE id = ? AND revoked_at IS NULL", fresh), 1);
}

TEST(PhoneLinkRoutes, AScannedLinkSignsThePhoneInToItsScreen) {
  Shop s;
  s.localHttps();
  std::string owner = s.access(s.st.owner);
  // Issues a link as the owner, takes its code from the url with codeOf and posts it to
  // "mobile-code" with no token, as a phone would.
  auto scan = [&](const json::Map& linkBody, const json::Map& extra = {}) {
    Answer link = s.call("POST", "/api/auth/phone-link", body(linkBody), owner);
    EXPECT_EQ(link.status, 200) << link.body;
    json::Map b{{"code", phonetest::codeOf(link.v["data"]["url"].asString())}};
    // Extra members, such as "lite", are added to the sign-in body beside the code.
    for (const auto& kv : extra) b.set(kv.K, kv.V);
    return s.call("POST", "/api/auth/mobile-code", body(b));
  };
  Answer price = scan({{"base", kBase}, {"path", "/m/price"}, {"userId", s.st.cashier.id}});
  ASSERT_EQ(price.status, 200) << price.body;
  // The phone is signed in as the link's target, the cashier, not as the owner who issued the
  // link.
  EXPECT_EQ(price.v["data"]["user"]["id"].asString(), s.st.cashier.id);
  std::string tok = price.v["data"]["accessToken"].asString();
  // The token is limited to the linked screen: "/api/auth/me" reports "/m/price" as the scope, and
  // other routes such as the user list are refused.
  EXPECT_EQ(s.call("GET", "/api/auth/me", "", tok).v["data"]["mobile"]["scope"].asString(), "/m/price");
  EXPECT_EQ(s.call("GET", "/api/users", "", tok).message(), "Этот экран телефону недоступен");

  // The Lite sign-in of a home link: tokens without a phone session.
  Answer lite = scan({{"base", kBase}, {"lite", true}}, {{"lite", true}});
  ASSERT_EQ(lite.status, 200) << lite.body;
  // Lite tokens are issued without a mobile_sessions row, so "/api/auth/me" shows no "mobile"
  // member.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM mobile_sessions WHERE user_id = ?", s.st.owner.id), 0);
  EXPECT_FALSE(s.call("GET", "/api/auth/me", "", lite.v["data"]["accessToken"].asString()).v["data"].get("mobile"));
}
