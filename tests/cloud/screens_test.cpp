// The shop page, parcels, distributor links and the marketplace connection
// over real HTTP against the fake cloud.
#include <string>
#include <thread>

#include "catalog/cloudfeat/parcels.h"
#include "cloud/screens.h"

namespace {

using admintest::handedOver;
using screentest::Shop;

// Prefix of the order-acknowledge paths; tests append an id and "/ack".
const std::string kOrders = "/api/integrations/cloud/orders/";

// The cashier is given every permission key, yet each Varad write route still answers 403 with the
// role message while the owner gets 200. The owner guard therefore checks the role and not the
// permission keys. The Varad log only needs a key, so the cashier may read it.
TEST(CloudScreens, OwnerGuardIgnoresKeys) {
  Shop s;
  s.cashierHoldsAll();
  s.cloud.ok("POST /api/store/varad", "{}");
  s.cloud.ok("DELETE /api/store/varad", "{}");
  s.cloud.ok("POST /api/store/varad/settings", "{}");
  s.cloud.ok("POST /api/store/varad/panic", "{}");
  s.cloud.ok("POST /api/store/varad/resume", "{}");
  s.cloud.ok("POST /api/store/varad/feed-token/rotate", "{}");
  s.cloud.ok("GET /api/store/varad/log", "[]");
  struct Case {
    std::string method, path;
  } owner[] = {{"POST", "/api/integrations/varad/connect"},  {"DELETE", "/api/integrations/varad/connect"},
               {"POST", "/api/integrations/varad/settings"}, {"POST", "/api/integrations/varad/panic"},
               {"POST", "/api/integrations/varad/resume"},   {"POST", "/api/integrations/varad/feed-token/rotate"}};
  for (const auto& c : owner) {
    auto a = s.call(c.method, c.path, s.cashier, "{}");
    EXPECT_EQ(a.status, 403) << c.path << ": " << a.body;
    EXPECT_EQ(a.message(), "Нет доступа для вашей роли") << c.path;
    EXPECT_EQ(s.call(c.method, c.path, s.owner, "{}").status, 200) << c.path;
  }
  // Exactly one panic request at the fake cloud shows that the cashier's refused call never
  // reached it; only the owner's did.
  EXPECT_TRUE(s.cloud.requests("POST /api/store/varad/panic").size() == 1);
  auto log = s.call("GET", "/api/integrations/varad/log", s.cashier);
  EXPECT_EQ(log.status, 200) << log.body;
  // An elevated cashier passes the owner guard.
  auto e = s.with("POST", "/api/integrations/varad/resume", s.cashier, "{}", screentest::header("X-Elevation", s.elevation()));
  EXPECT_EQ(e.status, 200) << e.body;
}

// Only POST to an id made of letters, digits, underscore and hyphen, with no trailing slash, is
// served. A dot, a trailing slash, GET, a 65-character id, an extra path segment on post-addresses
// and PATCH on bio all fall to the offline back end's 404.
TEST(CloudScreens, IdShapesReachTheRoutesOrTheFallback) {
  Shop s;
  s.cloud.ok("POST /api/agent/orders/A1_b-2/ack", R"({"status":"done"})");
  struct Case {
    std::string method, path;
    bool served;
  } cases[] = {
      {"POST", kOrders + "A1_b-2/ack", true},
      {"POST", kOrders + "a.b/ack", false},
      {"POST", kOrders + "A1_b-2/ack/", false},
      {"GET", kOrders + "A1_b-2/ack", false},
      {"POST", kOrders + std::string(65, 'a') + "/ack", false},
      {"PUT", "/api/integrations/cloud/post-addresses/x1/y", false},
      {"PATCH", "/api/integrations/cloud/bio", false},
  };
  for (const auto& c : cases) {
    auto a = s.call(c.method, c.path, s.owner, R"({"status":"done"})");
    if (c.served) {
      EXPECT_EQ(a.status, 200) << c.method << " " << c.path << ": " << a.body;
    } else {
      // The offline back end's answer, and nothing asked of the cloud.
      EXPECT_EQ(a.status, 404) << c.method << " " << c.path << ": " << a.body;
    }
  }
  // HEAD on a valid ack path is not served. The single cloud request counted after it is the one
  // from the served POST case.
  auto head = s.s->call("HEAD", kOrders + "A1_b-2/ack", "", s.owner);
  EXPECT_NE(head.status, 200);
  EXPECT_EQ(s.cloud.requests("POST /api/agent/orders/A1_b-2/ack").size(), 1u);
}

// The bio read builds url from the cloud URL and the percent-encoded slug, so "my shop/x?" becomes
// my%20shop%2Fx%3F. Missing themes become [], and store defaults for title and address are added.
// An empty slug yields null slug and url, a missing bio becomes null, and themes given by the
// cloud pass through.
TEST(CloudShopPage, ReadAddsTheStoreDefaultsAndEncodesTheSlug) {
  Shop s;
  s.cloud.ok("GET /api/agent/bio", R"({"slug":"my shop/x?","bio":{"text":"hi"}})");
  auto a = s.call("GET", "/api/integrations/cloud/bio", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["url"], json::Value(s.cloud.url() + "/s/my%20shop%2Fx%3F"));
  EXPECT_EQ(json::marshal(a.v["data"]["themes"]), "[]");
  EXPECT_EQ(a.v["data"]["slug"], json::Value("my shop/x?"));
  EXPECT_TRUE(a.v["data"]["defaults"]["title"].isString());
  EXPECT_EQ(a.v["data"]["defaults"]["address"].isString(), true);

  s.cloud.ok("GET /api/agent/bio", R"({"slug":"","themes":["a"]})");
  a = s.call("GET", "/api/integrations/cloud/bio", s.owner);
  EXPECT_TRUE(a.v["data"]["slug"].isNull());
  EXPECT_TRUE(a.v["data"]["url"].isNull());
  EXPECT_TRUE(a.v["data"]["bio"].isNull());
  EXPECT_EQ(json::marshal(a.v["data"]["themes"]), R"(["a"])");

  // A 404 from the cloud means the bio feature is not there yet, and the route turns it into 502
  // with its own message.
  s.cloud.fail("GET /api/agent/bio", 404, "");
  a = s.call("GET", "/api/integrations/cloud/bio", s.owner);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Облако пока не поддерживает визитку — ждёт обновления");
  // The cashier holds no "settings.view".
  EXPECT_EQ(s.call("GET", "/api/integrations/cloud/bio", s.cashier).status, 403);
}

// Only slug and bio are forwarded; the extra x field is dropped, and the body marshals with sorted
// keys. A successful save writes the page URL into the shop.url setting as a JSON string and adds
// one bio.update audit row.
TEST(CloudShopPage, SaveKeepsTheAddressAndPassesRefusalsOn) {
  Shop s;
  s.cloud.ok("PUT /api/agent/bio", R"({"slug":"shop1","bio":"b"})");
  auto a = s.put("/api/integrations/cloud/bio", json::Map{{"slug", "shop1"}, {"bio", "b"}, {"x", 1}}, s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Визитка опубликована");
  EXPECT_EQ(a.v["data"]["url"], json::Value(s.cloud.url() + "/s/shop1"));
  EXPECT_EQ(s.setting("shop.url"), json::marshal(json::Value(s.cloud.url() + "/s/shop1")));
  EXPECT_EQ(s.cloud.requests("PUT /api/agent/bio")[0].body, R"({"bio":"b","slug":"shop1"})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'bio.update'"), 1);

  // An empty slug publishes nothing: the message says the page is off, and shop.url is stored as
  // an empty JSON string.
  s.cloud.ok("PUT /api/agent/bio", R"({"bio":null})");
  a = s.put("/api/integrations/cloud/bio", json::Map{{"slug", ""}}, s.owner);
  EXPECT_EQ(a.message(), "Визитка сохранена (адрес не задан — страница выключена)");
  EXPECT_EQ(s.setting("shop.url"), "\"\"");

  struct Case {
    fakes::Reply reply;
    int status;
    std::string message;
  } cases[] = {
      {fakes::FakeCloud::failure(422, "Адрес занят"), 422, "Адрес занят"},
      {fakes::FakeCloud::htmlPage(500), 500, "Облако отклонило визитку"},
      {fakes::Reply::json(500, R"({"success":false})"), 500, "Облако отклонило визитку"},
  };
  // A cloud refusal with a message keeps its status and text, as with 422. An HTML error page, or
  // a JSON body with no message, gives the generic rejection text with the cloud's status 500.
  for (const auto& c : cases) {
    s.cloud.server().on("PUT /api/agent/bio", c.reply);
    a = s.put("/api/integrations/cloud/bio", json::Map{{"slug", "x"}}, s.owner);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.message(), c.message);
  }
}

// With no cloud settings, bio and post-points share one 502 message, while distributor-links
// answers 502 with a different text.
TEST(CloudShopPage, NotConnected) {
  Shop s(false);
  auto a = s.put("/api/integrations/cloud/bio", json::Map{{"slug", "x"}}, s.owner);
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.message(), "Облако не настроено — подключите магазин в «Облако»");
  a = s.call("GET", "/api/integrations/cloud/post-points?city=x", s.owner);
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.message(), "Облако не настроено — подключите магазин в «Облако»");
  a = s.call("GET", "/api/integrations/platform/distributor-links", s.owner);
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.message(), "Магазин не подключён к облаку (Настройки → Облако)");
}

// Items are enriched from this branch's products. p1 gets stock 7, localPrice 450.5 and inactive
// false. p2 is inactive with price 0 and gets localPrice null. p3 belongs to another branch, and
// the item without productId has none, so both get null stock, price and inactive. An order with
// no items gets an empty list.
TEST(CloudShopPage, OrdersCarryTheStoresStock) {
  Shop s;
  auto ctx = platform::Context::background();
  s.st.db.exec(ctx, "INSERT INTO branches (id, name, updated_at) VALUES ('b-other', 'Другой', UTC_TIMESTAMP(3))");
  s.st.db.exec(ctx,
               "INSERT INTO products (id, branch_id, name, qty, price_out, is_active, updated_at) VALUES "
               "('p1', ?, 'Чай', 7, 450.5, 1, UTC_TIMESTAMP(3)), ('p2', ?, 'Кофе', 3, 0, 0, UTC_TIMESTAMP(3)), "
               "('p3', 'b-other', 'Сок', 9, 100, 1, UTC_TIMESTAMP(3))",
               s.st.branch, s.st.branch);
  s.cloud.ok("GET /api/agent/orders",
             R"([{"id":"o1","items":[{"productId":"p1","n":1},{"productId":"p2"},{"productId":"p3"},{"x":1}]},)"
             R"({"id":"o2"}])");
  auto a = s.call("GET", "/api/integrations/cloud/orders", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& items = a.v["data"][0]["items"];
  EXPECT_EQ(json::marshal(items[0]), R"({"inactive":false,"localPrice":450.5,"n":1,"productId":"p1","stock":7})");
  EXPECT_EQ(json::marshal(items[1]), R"({"inactive":true,"localPrice":null,"productId":"p2","stock":3})");
  EXPECT_EQ(json::marshal(items[2]), R"({"inactive":null,"localPrice":null,"productId":"p3","stock":null})");
  EXPECT_EQ(json::marshal(items[3]), R"({"inactive":null,"localPrice":null,"stock":null,"x":1})");
  EXPECT_EQ(json::marshal(a.v["data"][1]), R"({"id":"o2","items":[]})");

  // No product ids at all: the cloud's orders unchanged.
  s.cloud.ok("GET /api/agent/orders", R"([{"id":"o3","items":[{"name":"x"}]}])");
  a = s.call("GET", "/api/integrations/cloud/orders", s.cashier);
  EXPECT_EQ(json::marshal(a.v["data"]), R"([{"id":"o3","items":[{"name":"x"}]}])");
  // A text among the orders: the old server reads it.
  s.cloud.ok("GET /api/agent/orders", R"([{"id":"o3"},"text"])");
  EXPECT_TRUE(handedOver(s.call("GET", "/api/integrations/cloud/orders", s.cashier)));
}

TEST(CloudShopPage, AckAndStatistics) {
  Shop s;
  s.cloud.ok("POST /api/agent/orders/A1_b-2/ack", R"({"id":"A1_b-2"})");
  // Only status is forwarded to the cloud, and the audit row is keyed by the order id under the
  // action shop_order.undefined.
  auto a = s.call("POST", kOrders + "A1_b-2/ack", s.cashier, R"({"status":"done","other":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.cloud.requests("POST /api/agent/orders/A1_b-2/ack")[0].body, R"({"status":"done"})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'shop_order.undefined' AND entity_id = 'A1_b-2'"),
            1);
  // A cloud 409 on ack keeps its status and its message.
  s.cloud.fail("POST /api/agent/orders/A1_b-2/ack", 409, "Уже принят");
  a = s.call("POST", kOrders + "A1_b-2/ack", s.cashier, R"({"status":"done"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Уже принят");

  s.cloud.ok("GET /api/agent/shop-stats", R"({"visits":3})");
  struct Case {
    std::string query, days;
  } cases[] = {{"365", "90"}, {"7.9", "7"}, {"-4", "1"}, {"x", "30"}, {"0", "30"}, {"", "30"}};
  for (const auto& c : cases) {
    // The fake's log is cleared on each pass, so requests()[0] is this pass's call.
    s.cloud.server().clear();
    s.cloud.ok("GET /api/agent/shop-stats", R"({"visits":3})");
    a = s.call("GET", "/api/integrations/cloud/shop-stats?days=" + c.query, s.cashier);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(s.cloud.requests("GET /api/agent/shop-stats").size(), 1u);
    EXPECT_EQ(s.cloud.requests("GET /api/agent/shop-stats")[0].query, "days=" + c.days) << c.query;
  }
  // A repeated days parameter is not parsed here and goes to the old server.
  EXPECT_TRUE(handedOver(s.call("GET", "/api/integrations/cloud/shop-stats?days=1&days=2", s.cashier)));
}

// The query "  abc " is trimmed to "abc" before it is forwarded, and all seven addresses come
// back. Phones "8 (701)…" and "+7 701…" both normalise to 77011234567 and make one client, named
// from the first entry with spaces collapsed. The 10-digit 7019998877 becomes 77019998877 and adds
// a retail client beside the partner. The blank-named client takes the new name. The 12-digit
// phone, the entry with no phone and the one starting with 6 add nothing.
TEST(CloudParcels, AddressesMakeOneClientPerPhone) {
  Shop s;
  auto ctx = platform::Context::background();
  s.st.db.exec(ctx,
               "INSERT INTO clients (id, branch_id, phone, name, is_partner, updated_at) VALUES "
               "('c-partner', ?, '77019998877', 'Партнёр', 1, UTC_TIMESTAMP(3)), "
               "('c-blank', ?, '77015550000', NULL, 0, UTC_TIMESTAMP(3))",
               s.st.branch, s.st.branch);
  s.st.db.exec(ctx,
               "INSERT INTO loyalty_tiers (id, branch_id, amount_from, discount_percent) VALUES "
               "('t2', ?, 50000, 10), ('t1', ?, 0, 2.5)",
               s.st.branch, s.st.branch);
  s.cloud.ok("POST /api/agent/post-addresses",
             R"([{"phone":"8 (701) 123-45-67","name":"  Айгуль   Серикова "},{"phone":"+7 701 1234567","name":"Другая"},)"
             R"({"phone":"7019998877","name":"Покупатель"},{"phone":"77015550000","name":"Новое имя"},)"
             R"({"phone":"770112345678"},{"name":"без телефона"},{"phone":"60112345678"}])");
  auto a = s.call("GET", "/api/integrations/cloud/post-addresses?q=%20%20abc%20", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"].asArray().size(), 7u);
  EXPECT_EQ(s.cloud.requests("POST /api/agent/post-addresses")[0].body, R"({"q":"abc"})");
  auto one = [&](const std::string& sql) {
    auto row = s.st.db.queryRow(ctx, sql, s.st.branch);
    return row ? (*row)[0].asText() : std::string("<none>");
  };
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM clients WHERE phone = '77011234567'"), 1);
  EXPECT_EQ(one("SELECT name FROM clients WHERE branch_id = ? AND phone = '77011234567'"), "Айгуль Серикова");
  // The new client's discount of 2.5 comes from the tier starting at amount 0; the 50000 tier does
  // not apply.
  EXPECT_EQ(one("SELECT discount_percent FROM clients WHERE branch_id = ? AND phone = '77011234567'"), "2.5");
  // The partner keeps its name; a retail client of the phone is added.
  EXPECT_EQ(one("SELECT name FROM clients WHERE branch_id = ? AND id = 'c-partner'"), "Партнёр");
  EXPECT_EQ(one("SELECT name FROM clients WHERE branch_id = ? AND phone = '77019998877' AND is_partner = 0"),
            "Покупатель");
  EXPECT_EQ(one("SELECT name FROM clients WHERE branch_id = ? AND id = 'c-blank'"), "Новое имя");
  // Four clients remain in total: the two seeded ones plus the new clients for 77011234567 and
  // 77019998877.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM clients"), 4);

  s.cloud.fail("POST /api/agent/post-addresses", 404, "");
  a = s.call("GET", "/api/integrations/cloud/post-addresses", s.cashier);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Облако пока не принимает адреса Казпочты — ждёт обновления");
}

TEST(CloudParcels, AddressWritesAndTheirRefusals) {
  Shop s;
  const std::string save = "/api/integrations/cloud/post-addresses/a1";
  s.cloud.ok("POST /api/agent/post-addresses/new", R"({"id":"a9","phone":"87017776655","name":"Нур"})");
  // Creating an address forwards only name and phone, with the extra field dropped, and makes no
  // local client.
  auto a = s.call("POST", "/api/integrations/cloud/post-addresses", s.cashier,
                  R"({"name":"Нур","phone":"87017776655","extra":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Адрес сохранён в списке");
  EXPECT_EQ(s.cloud.requests("POST /api/agent/post-addresses/new")[0].body, R"({"name":"Нур","phone":"87017776655"})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM clients"), 0);  // creating makes no client

  s.cloud.ok("PUT /api/agent/post-addresses/a1", R"({"id":"a1","phone":"87017776655","name":"Нур"})");
  // Saving an existing address turns the phone 87017776655 into the client phone 77017776655 and
  // adds that client.
  a = s.call("PUT", save, s.cashier, R"({"name":"Нур"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Адрес сохранён");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM clients WHERE phone = '77017776655'"), 1);

  struct Case {
    fakes::Reply reply;
    int status;
    std::string message;
  } cases[] = {
      {fakes::FakeCloud::failure(404, ""), 502, "Облако пока не умеет сохранять и править адреса с кассы — ждёт обновления"},
      {fakes::FakeCloud::failure(404, "Адрес не найден"), 404, "Адрес не найден"},
      {fakes::FakeCloud::failure(409, "Такой адрес уже есть"), 502, "Такой адрес уже есть"},
      {fakes::FakeCloud::failure(400, "Нет телефона"), 400, "Нет телефона"},
      {fakes::FakeCloud::htmlPage(503), 502, "Облако недоступно"},
  };
  for (const auto& c : cases) {
    s.cloud.server().on("PUT /api/agent/post-addresses/a1", c.reply);
    a = s.call("PUT", save, s.cashier, "{}");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.message(), c.message);
  }
  s.cloud.ok("DELETE /api/agent/post-addresses/a1", "{}");
  // Deleting answers with data null and its own message.
  a = s.call("DELETE", save, s.cashier);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v), R"({"data":null,"message":"Адрес удалён","success":true})");
}

TEST(CloudParcels, InstagramForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"@shop.kz", "https://instagram.com/shop.kz"},
      {"https://www.instagram.com/shop_kz?igsh=abc", "https://instagram.com/shop_kz"},
      {"HTTP://Instagram.com/shop/", "https://instagram.com/shop"},
      {"  shop/  ", "https://instagram.com/shop"},
      {std::string(31, 'a'), ""},
      {std::string(30, 'a'), "https://instagram.com/" + std::string(30, 'a')},
      {"my-shop", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::instagramURL(c.in), c.want) << c.in;
}

TEST(CloudParcels, LinkIsCachedAndTheSlugEncoded) {
  Shop s;
  // The slug "a/b?c" is percent-encoded into the post link, and the bio's "@shop" becomes a full
  // Instagram URL.
  s.cloud.ok("GET /api/agent/bio", R"({"slug":"a/b?c","bio":{"instagram":"@shop"}})");
  auto a = s.call("GET", "/api/integrations/cloud/post-link", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string link = s.cloud.url() + "/s/a%2Fb%3Fc/post";
  EXPECT_EQ(a.v["data"]["link"], json::Value(link));
  EXPECT_EQ(a.v["data"]["instagram"], json::Value("https://instagram.com/shop"));
  // Every unmatched request gets a body whose data.points array the route returns as data.
  s.cloud.server().otherwise(fakes::Reply::json(200, R"({"data":{"points":[{"i":1}]}})"));
  a = s.call("GET", "/api/integrations/cloud/post-points?city=%D0%90%D0%BB%D0%BC%D0%B0%D1%82%D1%8B", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"([{"i":1}])");
  // post-points reuses the slug cached by post-link, so bio was asked for only once. The points
  // request path holds the encoded slug, and the city query is passed through still encoded.
  EXPECT_EQ(s.cloud.requests("GET /api/agent/bio").size(), 1u);  // the second lookup came from the cache
  auto pts = s.cloud.requests();
  bool encoded = false;
  for (const auto& r : pts)
    if (r.target == "/s/a%2Fb%3Fc/post/points?city=%D0%90%D0%BB%D0%BC%D0%B0%D1%82%D1%8B") encoded = true;
  EXPECT_TRUE(encoded);

  // A 500 from the points lookup becomes 502 with a hint to enter the postcode by hand.
  s.cloud.server().otherwise(fakes::Reply::json(500, R"({"success":false})"));
  a = s.call("GET", "/api/integrations/cloud/post-points", s.cashier);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Казпочта не ответила — впишите индекс сами");
}

// A null slug is not cached, so both calls ask the cloud for bio again and get an empty link and
// instagram. A failing bio gives data with an error and an empty link.
TEST(CloudParcels, PageWithoutSlugAsksEveryTime) {
  Shop s;
  s.cloud.ok("GET /api/agent/bio", R"({"slug":null})");
  for (int i = 0; i < 2; i++) {
    auto a = s.call("GET", "/api/integrations/cloud/post-link", s.cashier);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::marshal(a.v["data"]), R"({"instagram":"","link":""})");
  }
  EXPECT_EQ(s.cloud.requests("GET /api/agent/bio").size(), 2u);
  s.cloud.fail("GET /api/agent/bio", 500, "");
  auto a = s.call("GET", "/api/integrations/cloud/post-link", s.cashier);
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"error":"Облако недоступно","link":""})");
}

TEST(CloudMarketplace, TokenOnlyFromTheTillOrHttps) {
  Shop s;
  s.cloud.ok("POST /api/store/varad", R"({"connected":true})");
  s.s->from = "127.0.0.7";  // another computer of the shop
  auto a = s.call("POST", "/api/integrations/varad/connect", s.owner, R"({"token":"t-1"})");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.message(),
            "Токен Varad вводите на компьютере кассы или по защищённому адресу (https) — по обычному http его "
            "перехватят в сети магазина");
  EXPECT_TRUE(s.cloud.requests("POST /api/store/varad").empty());
  s.s->from = "127.0.0.1";
  a = s.call("POST", "/api/integrations/varad/connect", s.owner, R"({"token":"t-1","x":2})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.cloud.requests("POST /api/store/varad")[0].body, R"({"token":"t-1"})");
}

TEST(CloudMarketplace, PassThroughBodiesAndQueries) {
  Shop s;
  s.cloud.ok("POST /api/store/varad/settings", "{}");
  s.cloud.ok("GET /api/store/varad/log", "[]");
  s.cloud.ok("GET /api/store/varad/catalog/attribute-values", "[]");
  s.cloud.ok("GET /api/store/platform-distributors", "[]");
  s.cloud.ok("POST /api/store/varad/feed-token/rotate", R"({"url":"u"})");
  s.cloud.ok("DELETE /api/store/distributor-links/d-1", "null");
  // Only a literal true survives for the flags: the string "true" and the number 1 are sent as
  // false. The unknown x is dropped, and a null pickupPointId passes as null.
  auto a = s.call("POST", "/api/integrations/varad/settings", s.owner,
                  R"({"acceptAlways":"true","x":1,"expressManual":true,"autoAcceptOffline":1,"pickupPointId":null})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.cloud.requests("POST /api/store/varad/settings")[0].body,
            R"({"acceptAlways":false,"autoAcceptOffline":false,"expressManual":true,"pickupPointId":null})");
  struct Take {
    std::string q, sent;
  } takes[] = {{"500", "take=200"}, {"", "take=100"}, {"x", "take=100"}, {"-3", "take=-3"}, {"50", "take=50"}};
  for (const auto& t : takes) {
    s.cloud.server().clear();
    s.cloud.ok("GET /api/store/varad/log", "[]");
    a = s.call("GET", "/api/integrations/varad/log?take=" + t.q, s.cashier);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(s.cloud.requests("GET /api/store/varad/log")[0].query, t.sent);
  }
  // The query is decoded and re-encoded before forwarding, so the form-style "+" reaches the cloud
  // as %20.
  a = s.call("GET", "/api/integrations/varad/catalog/attribute-values?c=%D0%9E%D0%B4%D0%B5%D0%B6%D0%B4%D0%B0+1&a=x%20y",
             s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.cloud.requests("GET /api/store/varad/catalog/attribute-values")[0].query,
            "c=%D0%9E%D0%B4%D0%B5%D0%B6%D0%B4%D0%B0%201&a=x%20y");
  a = s.call("GET", "/api/integrations/platform/distributor-search", s.owner);
  // A missing bin is forwarded as an empty bin=, while a repeated bin is handed over to the old
  // server.
  EXPECT_EQ(s.cloud.requests("GET /api/store/platform-distributors")[0].query, "bin=");
  EXPECT_TRUE(handedOver(s.call("GET", "/api/integrations/platform/distributor-search?bin=1&bin=2", s.owner)));
  a = s.call("POST", "/api/integrations/varad/feed-token/rotate", s.owner);
  EXPECT_EQ(a.message(), "Ссылка прайса обновлена — вставьте новую в кабинете Varad. Старая больше не работает.");
  EXPECT_EQ(a.v["data"]["url"], json::Value("u"));
  // A "null" or empty cloud body gives data null with the message OK, and a cloud 403 keeps its
  // status and message.
  a = s.call("DELETE", "/api/integrations/platform/distributor-links/d-1", s.owner);
  EXPECT_EQ(json::marshal(a.v), R"({"data":null,"message":"OK","success":true})");
  s.cloud.ok("GET /api/store/distributor-links", "");
  a = s.call("GET", "/api/integrations/platform/distributor-links", s.owner);
  EXPECT_EQ(json::marshal(a.v), R"({"data":null,"message":"OK","success":true})");
  s.cloud.fail("GET /api/store/distributor-links", 403, "Нет прав");
  a = s.call("GET", "/api/integrations/platform/distributor-links", s.owner);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "Нет прав");
}

}  // namespace
