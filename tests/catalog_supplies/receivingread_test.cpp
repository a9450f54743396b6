// The receiving reads: device labels, phones and their disconnect, the code
// lookup through product, extra barcode, model and the national catalogue,
// the search and the user's own receivings.
#include <gtest/gtest.h>

#include <ctime>

#include "catalog/supplies/receivingread.h"
#include "catalog_supplies/shop.h"
#include "fakes/fake_bridge.h"
#include "legacy/legacy.h"

namespace {

using suptest::Shop;
using suptest::phone;
using suptest::phoneToken;

const char* const kPhone1 = "msphone0000000000001";
const char* const kPhone2 = "msphone0000000000002";

// A UTC time text some seconds from now. Phones seen within the last
// minute are not marked seen again by the sign-in check, so the order of
// the list stays as set here.
std::string fromNow(int seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.000", &tm);
  return buf;
}

}  // namespace

TEST(ReceivingRead, DeviceNames) {
  struct Case {
    const char* ua;
    const char* want;
  } cases[] = {
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) CriOS/120 Mobile Safari/604.1", "iPhone · Chrome"},
      {"Mozilla/5.0 (Linux; Android 14) Chrome/120 Mobile Safari/537.36", "Android · Chrome"},
      {"Mozilla/5.0 (Windows NT 10.0) Firefox/121.0", "Windows · Firefox"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) Safari/605.1.15", "Mac · Safari"},
      {"ANDROID", "Android"},
      {"safari", "Safari"},
      {"", "неизвестное устройство"},
      {"curl/8.0", "неизвестное устройство"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::deviceName(c.ua), c.want) << c.ua;
}

TEST(ReceivingRead, PhonesAndDisconnect) {
  Shop s;
  phone(s, kPhone1, "Mozilla/5.0 (iPhone) Safari", fromNow(0));
  phone(s, kPhone2, "", fromNow(3600));
  const std::string mine = phoneToken(s, kPhone1);
  auto a = s.s->call("GET", "/api/receiving/phones", "", mine);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"].asArray().size(), 2u);
  EXPECT_EQ(a.v["data"][0]["id"].asString(), kPhone2);  // last seen first
  EXPECT_EQ(a.v["data"][0]["device"].asString(), "неизвестное устройство");
  EXPECT_FALSE(a.v["data"][0]["isMine"].asBool(true));
  EXPECT_TRUE(a.v["data"][1]["isMine"].asBool());
  EXPECT_EQ(a.v["data"][1]["device"].asString(), "iPhone · Safari");
  a = s.call("GET", "/api/receiving/phones");
  for (const auto& row : a.v["data"].asArray()) EXPECT_FALSE(row["isMine"].asBool(true));

  // A phone may not disconnect another one; unknown ids are 404.
  a = s.s->call("DELETE", std::string("/api/receiving/phones/") + kPhone2, "", mine);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.v["message"].asString(), "Отключить другой телефон можно только на кассе");
  a = s.call("DELETE", "/api/receiving/phones/msnone00000000000000");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.v["message"].asString(), "Телефон не найден");
  // The till disconnects; the second time nothing is written.
  a = s.call("DELETE", std::string("/api/receiving/phones/") + kPhone2);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.v["message"].asString(), "Телефон отключён — на нём попросят отсканировать QR заново");
  a = s.call("DELETE", std::string("/api/receiving/phones/") + kPhone2);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.v["message"].asString(), "Этот телефон уже отключён");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'receiving.phone_revoked'"), 1);
  // A phone disconnects itself, and is signed out for good.
  a = s.s->call("DELETE", std::string("/api/receiving/phones/") + kPhone1, "", mine);
  EXPECT_EQ(a.status, 200) << a.body;
  a = s.s->call("GET", "/api/receiving/phones", "", mine);
  EXPECT_EQ(a.status, 401);
}

TEST(ReceivingRead, LookupSearchAndMine) {
  Shop s;
  fakes::FakeBridge fb(s.s->g->legacyClient());
  s.product("pextra0000000000001", {{"name", "Сок яблочный"}, {"barcode", "111"}, {"price_in", 80}, {"price_out", 120},
                                    {"qty", 3}});
  s.st.db.exec(suptest::bg(), "INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('pbx', 'pextra0000000000001', '999')");
  s.st.db.exec(suptest::bg(),
               "INSERT INTO product_models (id, branch_id, name, barcode, updated_at) VALUES ('mod1', ?, 'Куртка', '555', "
               "UTC_TIMESTAMP(3))",
               s.st.branch);
  s.st.db.exec(suptest::bg(),
               "INSERT INTO product_models (id, branch_id, name, barcode, axes, updated_at) VALUES ('mod2', ?, 'Ботинки', '4600001', "
               "'[\"size\",\"color\"]', UTC_TIMESTAMP(3))",
               s.st.branch);
  auto a = s.call("GET", "/api/receiving/lookup?code=%20999%20");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["source"].asString(), "local");
  EXPECT_EQ(a.v["data"]["product"]["id"].asString(), "pextra0000000000001");
  EXPECT_TRUE(a.v["data"]["product"]["category"].isNull());
  EXPECT_TRUE(a.v["data"]["product"]["nktCategoryName"].isNull());
  // A local product beats a model with the same code.
  a = s.call("GET", "/api/receiving/lookup?code=4600001");
  EXPECT_EQ(a.v["data"]["source"].asString(), "local");
  a = s.call("GET", "/api/receiving/lookup?code=555");
  EXPECT_EQ(a.v["data"]["source"].asString(), "model");
  EXPECT_EQ(a.body.find("\"axes\":[\"size\"]") != std::string::npos, true) << a.body;
  // The national catalogue: its object as it is; "none"; failure and non-objects go to the old server.
  fb.reply("nkt-lookup-code", R"({"source":"nkt","nkt":{"name":"Чай"},"keyRejected":false})");
  a = s.call("GET", "/api/receiving/lookup?code=4870000000011");
  EXPECT_EQ(a.v["data"]["source"].asString(), "nkt");
  EXPECT_EQ(fb.bodies("nkt-lookup-code").back()["code"].asString(), "4870000000011");
  fb.reply("nkt-lookup-code", R"({"source":"none","code":"1","mock":false,"keyRejected":false,"nktFailed":false})");
  a = s.call("GET", "/api/receiving/lookup?code=1");
  EXPECT_EQ(a.v["data"]["source"].asString(), "none");
  fb.reply("nkt-lookup-code", "[1]");
  a = s.call("GET", "/api/receiving/lookup?code=2");
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported") << a.body;
  fb.refuse("nkt-lookup-code", 502, "нет связи");
  a = s.call("GET", "/api/receiving/lookup?code=3");
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported") << a.body;
  a = s.call("GET", "/api/receiving/lookup?code=%20");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Не передан код");

  // Search: one character finds nothing; an extra barcode finds its product.
  a = s.call("GET", "/api/receiving/search?q=9");
  EXPECT_EQ(a.v["data"]["items"].asArray().size(), 0u);
  a = s.call("GET", "/api/receiving/search?q=99");
  ASSERT_EQ(a.v["data"]["items"].asArray().size(), 1u) << a.body;
  EXPECT_EQ(a.v["data"]["items"][0]["priceIn"].asDouble(), 80);

  // Mine: a draft scan session is left out, a rejected one shows its reason.
  s.st.db.exec(suptest::bg(),
               "INSERT INTO supplies (id, branch_id, number, status, source, created_by_user_id, reject_reason, updated_at) "
               "VALUES ('sdraft', ?, 'П-1', 'draft', 'scan', ?, NULL, UTC_TIMESTAMP(3)), "
               "('srej', ?, 'П-2', 'rejected', 'scan', ?, 'нет накладной', UTC_TIMESTAMP(3))",
               s.st.branch, s.st.owner.id, s.st.branch, s.st.owner.id);
  a = s.call("GET", "/api/receiving/my");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"].asArray().size(), 1u);
  EXPECT_EQ(a.v["data"][0]["id"].asString(), "srej");
  EXPECT_EQ(a.v["data"][0]["rejectReason"].asString(), "нет накладной");
  a = s.call("GET", "/api/receiving/suppliers");
  EXPECT_EQ(a.v["data"].asArray().size(), 1u);
}
