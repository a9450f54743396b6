// The push of the store's keys to the cloud and the device tokens of
// offline tills.
#include "cloud/shop.h"

#include <map>
#include <thread>

#include "catalog/shifts/possessions.h"

namespace {

using cloudtest::Shop;

json::Value pushed(Shop& s) {
  auto r = s.cloud.requests("POST /api/sync/secrets");
  return r.empty() ? json::Value() : json::parse(r.back().body);
}

TEST(PushSecrets, WhatIsSent) {
  Shop s;
  // Before connect() the branch has no cloud address or store key, so the only answer is
  // configured:false.
  EXPECT_EQ(s.agent->pushSecrets(s.ctx, ""), json::parse(R"({"configured":false})"));
  s.connect(s.cloud.url());
  s.cloud.ok("POST /api/sync/secrets", "{}");
  s.setting("nkt.api_token", catalog::EncryptSecretWith(cloudtest::kKeyText, "nkt-token"));
  s.setting("webkassa.login", "kassa@shop");
  s.setting("webkassa.password", catalog::EncryptSecretWith(cloudtest::kKeyText, "wk-pass"));
  s.setting("webkassa.cashbox", "SWK001");
  // Each flag in the answer tells whether that secret went into the body, here all three.
  EXPECT_EQ(s.agent->pushSecrets(s.ctx, ""),
            json::parse(R"({"pushed":true,"nktToken":true,"ofdCreds":true,"encryptionKey":true})"));
  auto sent = s.cloud.requests("POST /api/sync/secrets").back();
  // The header carries the store key that connect() sealed, now unsealed.
  EXPECT_EQ(sent.headers.get("x-store-key"), cloudtest::kStoreKey);
  // The body is compared as exact text, so its field order matters; url is empty because no
  // webkassa.url setting exists.
  EXPECT_EQ(sent.body, std::string(R"({"nktToken":"nkt-token","ofdCreds":{"provider":"webkassa","login":"kassa@shop",)") +
                           R"("password":"wk-pass","cashbox":"SWK001","url":""},"encryptionKey":")" +
                           cloudtest::kKeyText + "\"}");

  // Any provider other than webkassa sends ofdCreds as null.
  s.setting("ofd.provider", "rekassa");
  s.agent->pushSecrets(s.ctx, "");
  EXPECT_TRUE(pushed(s)["ofdCreds"].isNull());
  s.setting("ofd.provider", "webkassa");
  // An empty password also nulls ofdCreds, even under the webkassa provider.
  s.setting("webkassa.password", "");
  s.agent->pushSecrets(s.ctx, "");
  EXPECT_TRUE(pushed(s)["ofdCreds"].isNull());

  // With key sharing off the push still happens, but all three fields go as null and every flag
  // turns false.
  s.setting("cloud.share_keys", false);
  EXPECT_EQ(s.agent->pushSecrets(s.ctx, ""),
            json::parse(R"({"pushed":true,"nktToken":false,"ofdCreds":false,"encryptionKey":false})"));
  EXPECT_EQ(pushed(s), json::parse(R"({"nktToken":null,"ofdCreds":null,"encryptionKey":null})"));

  // A cloud failure is thrown as std::runtime_error rather than returned as a result.
  s.cloud.fail("POST /api/sync/secrets", 500, "x");
  EXPECT_THROW(s.agent->pushSecrets(s.ctx, ""), std::runtime_error);
}

TEST(PushSecrets, OnlySecureAddresses) {
  EXPECT_TRUE(cloud::secureCloudURL("HTTPS://cloud.example"));
  EXPECT_TRUE(cloud::secureCloudURL("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(cloud::secureCloudURL("http://localhost"));
  EXPECT_FALSE(cloud::secureCloudURL("http://localhost.example.com"));
  EXPECT_FALSE(cloud::secureCloudURL("http://cloud.example"));
  Shop s;
  s.connect("http://cloud.example");
  // On an insecure address nothing is pushed and the answer names the reason.
  EXPECT_EQ(s.agent->pushSecrets(s.ctx, ""), json::parse(R"({"pushed":false,"reason":"insecure_url"})"));
}

TEST(DeviceToken, IssuedOnceAndRenewedWhenUnreadable) {
  Shop s;
  // Asks for a device token through the legacy bridge with the branch, device id, optional name
  // and user, and parses the reply.
  auto token = [&](const std::string& id, const std::string& name = "", const std::string& user = "u1") {
    return json::parse(s.lg->BridgePost(
        s.ctx, "device-token",
        json::Map{{"branchId", s.st.branch}, {"deviceId", id}, {"deviceName", name}, {"userId", user}}));
  };
  EXPECT_TRUE(token("till-2").isNull());  // not connected
  s.connect(s.cloud.url());
  EXPECT_TRUE(token("till-2").isNull());  // no store id yet
  s.setting("cloud.store_id", "store-9");
  json::Value a = token("till-2");
  ASSERT_TRUE(a["deviceToken"].isString());
  // A token is the "dt_" prefix plus 48 more characters, 51 in all.
  EXPECT_EQ(a["deviceToken"].asString().size(), 51u);
  EXPECT_EQ(a["deviceToken"].asString().substr(0, 3), "dt_");
  // The reply also hands the till the store id and the cloud address it should use.
  EXPECT_EQ(a["storeId"], json::Value("store-9"));
  EXPECT_EQ(a["url"], json::Value(s.cloud.url()));
  // Issuing records the device in the branch's devices.list setting: the name falls back to the
  // device id, lastSeenAt is the shop clock's start time t0, and the token is kept only sealed, in
  // tokenEnc.
  json::Value list = json::parse(*catalog::settingValue(*s.p, s.ctx, s.st.branch, "devices.list"));
  ASSERT_EQ(list.asArray().size(), 1u);
  EXPECT_EQ(list[0]["name"], json::Value("till-2"));
  EXPECT_EQ(list[0]["lastSeenAt"], json::Value("2026-03-02T09:00:00.000Z"));
  EXPECT_TRUE(catalog::isSealed(list[0]["tokenEnc"].asString()));
  std::string before = *catalog::settingValue(*s.p, s.ctx, s.st.branch, "devices.list");
  // The same device and user get the stored token back, and a new name alone does not rewrite the
  // list (compared byte for byte below).
  EXPECT_EQ(token("till-2", "Касса 2")["deviceToken"], a["deviceToken"]);
  EXPECT_EQ(*catalog::settingValue(*s.p, s.ctx, s.st.branch, "devices.list"), before);  // no write
  // issuedTo is the userId of the request that got the token.
  EXPECT_EQ(list[0]["issuedTo"], json::Value("u1"));

  // Another user naming the same device gets a fresh token, not the stored one.
  json::Value other = token("till-2", "", "u2");
  // The entry is replaced in place: the list still holds one element, now issued to u2.
  EXPECT_NE(other["deviceToken"], a["deviceToken"]);
  list = json::parse(*catalog::settingValue(*s.p, s.ctx, s.st.branch, "devices.list"));
  ASSERT_EQ(list.asArray().size(), 1u);
  EXPECT_EQ(list[0]["issuedTo"], json::Value("u2"));
  // Going back to u1 issues yet another token, so a stored token is handed out again only to the
  // user it was issued to.
  EXPECT_NE(token("till-2", "", "u1")["deviceToken"], other["deviceToken"]);
  // Refreshes a to u1's current token for the comparison below.
  a = token("till-2");

  // A token sealed under another key is replaced; other keys of the entry stay.
  s.setting("devices.list", json::Array{json::Map{{"id", "till-2"},
                                                  {"name", "Старое имя"},
                                                  {"kind", "pos"},
                                                  {"tokenEnc", catalog::EncryptSecretWith(
                                                                   "another-key-text-of-32-bytes-or-more!!", "dt_x")}}});
  // The shop's key cannot open this tokenEnc, so the request gets a new token instead of an error.
  json::Value b = token("till-2");
  EXPECT_NE(b["deviceToken"], a["deviceToken"]);
  list = json::parse(*catalog::settingValue(*s.p, s.ctx, s.st.branch, "devices.list"));
  EXPECT_EQ(list[0]["name"], json::Value("Старое имя"));
  EXPECT_EQ(list[0]["kind"], json::Value("pos"));

  // A request without branchId is refused with a BridgeError of status 400; ADD_FAILURE marks the
  // case where no exception comes.
  try {
    s.lg->BridgePost(s.ctx, "device-token", json::Map{{"deviceId", "x"}});
    ADD_FAILURE() << "no refusal";
  } catch (const legacy::BridgeError& e) {
    EXPECT_EQ(e.Status, 400);
    EXPECT_EQ(e.Message, "Нет филиала");
  }
}

// The agent's token and a till's registration change the device list
// through one writer: running together, every entry and token stays.
TEST(DeviceToken, TillsRegisteringMeanwhileAreKept) {
  Shop s;
  s.clock.set(std::chrono::system_clock::now());
  s.connect(s.cloud.url());
  s.setting("cloud.store_id", "store-9");
  // Ten token requests on this thread race ten till registrations on the main thread; both read
  // and rewrite the same devices.list setting.
  std::thread tokens([&] {
    for (int i = 0; i < 10; ++i)
      EXPECT_TRUE(json::parse(s.lg->BridgePost(s.ctx, "device-token",
                                               json::Map{{"branchId", s.st.branch},
                                                         {"deviceId", "tok-" + std::to_string(i)},
                                                         {"userId", "u1"}}))["deviceToken"]
                      .isString());
  });
  for (int i = 0; i < 10; ++i) catalog::registerDevice(*s.p, s.ctx, s.st.branch, "till-" + std::to_string(i), "");
  tokens.join();
  json::Value list = json::parse(*catalog::settingValue(*s.p, s.ctx, s.st.branch, "devices.list"));
  std::map<std::string, json::Value> byId;
  // Index the final list by id, so a lost update from either side shows up as a missing id.
  for (const auto& e : list.asArray()) byId[e["id"].asString()] = e;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(byId.count("till-" + n)) << n;
    ASSERT_TRUE(byId.count("tok-" + n)) << n;
    // Tokens written during the race are still sealed.
    EXPECT_TRUE(catalog::isSealed(byId["tok-" + n]["tokenEnc"].asString())) << n;
  }
}

}  // namespace
