// The "nkt-codes" routes over real HTTP: lookup and apply, supplier,
// registration requests, sync, publish and the connection test.
#include "catalog/core/owns.h"
#include "nktshop.h"

namespace {

using nkttest::Shop;

// Fake portal path prefix; routes on the fake are named by the method, a space, this prefix and
// the portal route.
const std::string kPortal = fakes::FakeNkt::portalPath();
// The card the fake returns for lookups: it has both a GTIN and an NTIN, a brand attribute and a
// level-one category.
const std::string kCard = R"({"id":"n1","gtin":"4600000000013","ntin":"0200000000017","nameRu":"Платье из каталога",)"
                          R"("attributes":[{"code":"brand","value":"Zed"}],"categoryCodeL1":"100"})";

// A GET on lookup is owned with or without one trailing slash, but a POST is not. test-connection,
// sync and publish are owned only as POST. A request id that is empty or spans two segments is
// refused.
TEST(NktCodeRoutes, Predicate) {
  struct Case {
    const char* method;
    const char* path;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/api/nkt/lookup", true},
           {"GET", "/api/nkt/lookup/", true},
           {"POST", "/api/nkt/lookup", false},
           {"POST", "/api/integrations/nkt/test-connection/", true},
           {"POST", "/api/nkt/requests/req-1/sync", true},
           {"POST", "/api/nkt/requests/req-1/publish/", true},
           {"POST", "/api/nkt/requests//sync", false},
           {"POST", "/api/nkt/requests/a/b/sync", false},
           {"GET", "/api/nkt/requests/req-1/sync", false},
       }) {
    net::Request r = net::makeRequest(c.method, c.path);
    EXPECT_EQ(catalog::OwnsNktCodes(r), c.want) << c.method << " " << c.path;
  }
}

// Lookup with a productId writes the found card to that product: the NTIN, the brand from the
// card's attribute, history rows and an audit entry. The answer reports applied and mock.
TEST(NktCodeRoutes, LookupAndApply) {
  Shop sh(false);
  sh.nkt.card(kCard);
  const std::string id = sh.product("lk", {{"name", "Товар"}});
  EXPECT_EQ(sh.get("/api/nkt/lookup").message(), "Укажите код (tin)");
  // A repeated tin parameter is handed over rather than answered here.
  EXPECT_TRUE(Shop::handedOver(sh.get("/api/nkt/lookup?tin=1&tin=2")));
  auto a = sh.get("/api/nkt/lookup/?tin=4600000000013&productId=" + id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["applied"], json::Value(true));
  EXPECT_EQ(a.v["data"]["mock"], json::Value(true));
  EXPECT_EQ(sh.one("SELECT ntin FROM products WHERE id = ?", id), "0200000000017");
  EXPECT_EQ(sh.one("SELECT brand FROM products WHERE id = ?", id), "Zed");
  EXPECT_EQ(sh.one("SELECT COUNT(*) FROM nkt_code_history WHERE product_id = ? AND source = 'lookup' AND status = "
                   "'existingProductSelected'",
                   id),
            "2");
  EXPECT_EQ(sh.one("SELECT details FROM audit_logs WHERE action = 'nkt.lookup_found'"), R"({"ntin":"0200000000017"})");
  // Without a product nothing is written.
  EXPECT_EQ(sh.get("/api/nkt/lookup?tin=4600000000013").v["data"]["applied"], json::Value(false));

  // apply-code: the product must be the branch's; nothing is looked up otherwise.
  const std::string far = sh.product("far", {{"name", "Чужой"}}, sh.otherBranch());
  // Portal calls so far, so the check below proves the foreign product was refused before any
  // lookup.
  const size_t asked = sh.nkt.requests().size();
  a = sh.post("/api/nkt/apply-code", json::Map{{"productId", far}, {"ntin", "4600000000013"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Товар не найден");
  EXPECT_EQ(sh.nkt.requests().size(), asked);
  EXPECT_EQ(sh.post("/api/nkt/apply-code", json::Map{{"productId", id}}).message(), "Укажите товар и код");
  // An ntin sent as a number is handed over, not rejected with a message.
  EXPECT_TRUE(Shop::handedOver(sh.post("/api/nkt/apply-code", json::Map{{"productId", id}, {"ntin", 5}})));
  a = sh.post("/api/nkt/apply-code", json::Map{{"productId", id}, {"ntin", "0000000000000"}});
  EXPECT_EQ(a.status, 422);

  // A card without an NTIN: the body's code (a GTIN here) does not become
  // the NTIN; the rest and the name are written.
  sh.nkt.card(R"({"gtin":"4600000000020","nameRu":"Карточка без NTIN"})");
  const std::string plain = sh.product("plain", {{"name", "Старое имя"}});
  // useName makes the card's name replace the product's. The requested GTIN lands in gtin while
  // ntin stays NULL, shown as "-" by COALESCE.
  a = sh.post("/api/nkt/apply-code", json::Map{{"productId", plain}, {"ntin", "4600000000020"}, {"useName", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Код НКТ записан");
  EXPECT_EQ(a.v["data"]["applied"], json::Value(true));
  EXPECT_EQ(sh.one("SELECT COALESCE(ntin, '-') || ' ' || gtin || ' ' || name FROM products WHERE id = ?", plain),
            "- 4600000000020 Карточка без NTIN");
  EXPECT_EQ(sh.one("SELECT details FROM audit_logs WHERE action = 'nkt.apply_by_name'"),
            R"({"name":"Карточка без NTIN","ntin":null})");
}

// apply-supplier links a product to a branch distributor. A blank name is a conflict that creates
// nothing. A name match ignores surrounding spaces and letter case, and a BIN match wins over a
// different name. An unknown BIN creates a new distributor, and a product that already has a
// supplier gets 409.
TEST(NktCodeRoutes, Supplier) {
  Shop sh(false, false);
  const std::string id = sh.product("sp", {{"name", "Товар"}});
  EXPECT_EQ(sh.post("/api/nkt/apply-supplier", json::Map{{"productId", id}}).message(), "Укажите товар и поставщика");
  auto a = sh.post("/api/nkt/apply-supplier", json::Map{{"productId", id}, {"name", "   "}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(sh.one("SELECT COUNT(*) FROM distributors"), "0");
  // Inserted straight into the table so the name match below has a row to find.
  zktest::insert(sh.st.db, "distributors",
                 {{"id", "d1"}, {"branch_id", sh.st.branch}, {"name", "ТОО Ромашка"}, {"bin", "111"},
                  {"updated_at", "2024-01-01 00:00:00.000"}});
  // The spaces and lower case still match the stored name, and the answer quotes the stored
  // spelling.
  a = sh.post("/api/nkt/apply-supplier", json::Map{{"productId", id}, {"name", " тоо ромашка "}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Поставщик записан: ТОО Ромашка");
  EXPECT_EQ(sh.one("SELECT supplier_id FROM products WHERE id = ?", id), "d1");
  // It has one now.
  EXPECT_EQ(sh.post("/api/nkt/apply-supplier", json::Map{{"productId", id}, {"name", "Другой"}}).status, 409);
  // By the BIN, or a new one.
  const std::string id2 = sh.product("sp2", {{"name", "Второй"}});
  a = sh.post("/api/nkt/apply-supplier", json::Map{{"productId", id2}, {"name", "Иное имя"}, {"bin", "111"}});
  EXPECT_EQ(a.v["data"]["id"], json::Value("d1"));
  const std::string id3 = sh.product("sp3", {{"name", "Третий"}});
  a = sh.post("/api/nkt/apply-supplier", json::Map{{"productId", id3}, {"name", "Новый"}, {"bin", "222"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(sh.one("SELECT bin FROM distributors WHERE name = 'Новый'"), "222");
  EXPECT_EQ(sh.one("SELECT details FROM audit_logs WHERE action = 'product.supplier_from_catalog' AND entity_id = ?", id3),
            R"({"bin":"222","supplier":"Новый"})");
}

// Register and cards both create a request at the portal. The body gets the given attributes
// followed by name_ru from the product name, autoPublication true and the OKTRU code. The product
// keeps the request id and status.
TEST(NktCodeRoutes, RegisterAndCards) {
  Shop sh;
  const std::string id = sh.product("rg", {{"name", "Платье"}, {"barcode", "4600000000013"}});
  auto a = sh.post("/api/nkt/register", json::Map{{"productId", id}, {"oktru", "100-200"},
                                                  {"attributes", json::Array{json::Map{{"code", "gtin"}, {"value", "1"}}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Заявка в НКТ создана");
  EXPECT_EQ(json::marshal(sh.nkt.created().back()),
            R"({"attributes":[{"code":"gtin","value":"1"},{"code":"name_ru","value":"Платье"}],)"
            R"("autoPublication":true,"oktru":"100-200"})");
  EXPECT_EQ(sh.one("SELECT nkt_request_id || ' ' || nkt_status FROM products WHERE id = ?", id), "req-1 onModeration");
  // No product, no attributes: an empty list, nothing written.
  EXPECT_EQ(sh.post("/api/nkt/register", json::Map{{"oktru", "1"}}).status, 200);
  EXPECT_EQ(json::marshal(sh.nkt.created().back()["attributes"]), "[]");
  EXPECT_EQ(sh.one("SELECT COUNT(*) FROM audit_logs WHERE action = 'nkt.register'"), "1");
  // A null inside the attributes is handed over.
  EXPECT_TRUE(Shop::handedOver(sh.post("/api/nkt/register", json::Map{{"attributes", json::Array{nullptr}}})));

  // The portal refuses: its words in quotes; a list of errors as it came;
  // a rejected key: the key message.
  sh.nkt.fail("POST " + kPortal + "/products/requests", fakes::Reply::json(400, R"({"message":"Плохая категория"})"));
  EXPECT_EQ(sh.post("/api/nkt/register", json::Map{{"oktru", "1"}}).message(), "НКТ: \"Плохая категория\"");
  // The 422 errors list is re-serialised as parsed: 1.50 comes back as 1.5 and the key order
  // field, z, a is kept. The route answers 502.
  sh.nkt.fail("POST " + kPortal + "/products/requests",
              fakes::Reply::json(422, R"({"errors":[{"field":"oktru","z":1.50,"a":2}],"message":"x"})"));
  a = sh.post("/api/nkt/cards", json::Map{{"oktru", "1"}, {"attributes", json::Array{}}});
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), R"(НКТ: [{"field":"oktru","z":1.5,"a":2}])");
  // A 401 has its portal text replaced by the rejected-key message.
  sh.nkt.fail("POST " + kPortal + "/products/requests", fakes::Reply::json(401, R"({"message":"bad"})"));
  EXPECT_EQ(sh.post("/api/nkt/register", json::Map{{"oktru", "1"}}).message(),
            "НКТ: \"Токен НКТ недействителен или истёк (401). Обновите токен в Настройках → Касса ОФД → НКТ.\"");

  // cards: checks, moderation, and a portal answer without an id.
  EXPECT_EQ(sh.post("/api/nkt/cards", json::Map{{"attributes", json::Array{}}}).message(), "Укажите категорию ОКТРУ");
  EXPECT_EQ(sh.post("/api/nkt/cards", json::Map{{"oktru", "1"}, {"attributes", "x"}}).message(),
            "attributes должен быть массивом");
  // With submitModeration and a returned id, a PUT to that request's moderation route follows and
  // the status is onModeration.
  sh.nkt.fail("POST " + kPortal + "/products/requests", fakes::Reply::json(200, R"({"id":"req-77"})"));
  a = sh.post("/api/nkt/cards", json::Map{{"oktru", "1"}, {"attributes", json::Array{}}, {"productId", id},
                                          {"submitModeration", true}});
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"requestId":"req-77","status":"onModeration"})");
  EXPECT_EQ(sh.nkt.requests("PUT " + kPortal + "/products/requests/req-77/moderation").size(), 1u);
  // A failing moderation PUT is not an error for the caller; the status stays new.
  sh.nkt.fail("PUT " + kPortal + "/products/requests/req-78/moderation", fakes::Reply::json(500, "{}"));
  sh.nkt.fail("POST " + kPortal + "/products/requests", fakes::Reply::json(200, R"({"id":"req-78"})"));
  a = sh.post("/api/nkt/cards", json::Map{{"oktru", "1"}, {"attributes", json::Array{}}, {"submitModeration", true}});
  EXPECT_EQ(a.v["data"]["status"], json::Value("new"));
  // An answer that is an array has no id. requestId is null, no moderation call is made and the
  // product's request id stays NULL.
  sh.nkt.fail("POST " + kPortal + "/products/requests", fakes::Reply::json(200, "[]"));
  const size_t puts = sh.nkt.requests().size();
  a = sh.post("/api/nkt/cards", json::Map{{"oktru", "1"}, {"attributes", json::Array{}}, {"productId", id},
                                          {"submitModeration", true}});
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"requestId":null,"status":"new"})");
  EXPECT_EQ(sh.nkt.requests().size(), puts + 1);  // the create only, no moderation call
  EXPECT_EQ(sh.one("SELECT COALESCE(nkt_request_id, 'NULL') FROM products WHERE id = ?", id), "NULL");

  // Without a key none of these go out.
  Shop mock(false);
  EXPECT_EQ(mock.post("/api/nkt/register", json::Map{{"oktru", "1"}}).message(),
            "Нацкаталог не настроен (нет токена). Укажите токен в Настройках → Касса ОФД → НКТ.");
}

// Two detail answers are queued for req-5, and each sync reads the next, so the first sync sees
// the rejection and the second the completion.
TEST(NktCodeRoutes, SyncAndPublish) {
  Shop sh;
  const std::string id = sh.product("sy", {{"name", "Платье"}, {"nkt_request_id", "req-5"}});
  sh.nkt.statuses("req-5", {R"({"status":{"code":"rejected","value":"Отклонено","comment":"  "},)"
                            R"("attributes":[{"code":"moderation_comment","value":" нет фото "}]})",
                            R"({"status":{"code":"completed","value":"Выполнено"},)"
                            R"("attributes":[{"code":"ntin","value":"0200000000017"},{"code":"gtin","values":{"code":"4600000000013"}}]})"});
  auto a = sh.post("/api/nkt/requests/req-5/sync", json::Map{{"productId", id}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The status comment is blank, so the moderation_comment attribute supplies the comment, trimmed
  // of its spaces.
  EXPECT_EQ(a.v["data"]["details"]["comment"], json::Value("нет фото"));
  EXPECT_EQ(sh.one("SELECT nkt_status || ' ' || nkt_comment FROM products WHERE id = ?", id), "rejected нет фото");
  a = sh.post("/api/nkt/requests/req-5/sync/", json::Map{{"productId", id}});
  EXPECT_EQ(a.v["data"]["product"]["ntin"], json::Value("0200000000017"));
  // Completion clears the comment to NULL, takes the GTIN from the values.code form of the
  // attribute and keeps the request id.
  EXPECT_EQ(sh.one("SELECT nkt_status || ' ' || COALESCE(nkt_comment, 'NULL') || ' ' || gtin || ' ' || nkt_request_id "
                   "FROM products WHERE id = ?",
                   id),
            "completed NULL 4600000000013 req-5");
  // Ids that decode to a percent sign or to a dot-dot segment are handed over.
  EXPECT_TRUE(Shop::handedOver(sh.post("/api/nkt/requests/a%25b/sync", json::Map{})));
  EXPECT_TRUE(Shop::handedOver(sh.post("/api/nkt/requests/%2E%2E/publish", json::Map{})));
  // A request id with a path character reaches the portal as one segment.
  sh.nkt.fail("GET " + kPortal + "/products/requests/a~b/details", fakes::Reply::json(404, "{}"));
  // The fake's 404 for that one-segment route comes back as this route's status.
  EXPECT_EQ(sh.post("/api/nkt/requests/a~b/sync", json::Map{}).status, 404);

  // Publish: the portal's refusal, then a publication with and without a product.
  sh.nkt.fail("PUT " + kPortal + "/products/requests/req-6/publish", fakes::FakeNkt::plainText(409, "уже"));
  a = sh.post("/api/nkt/requests/req-6/publish", json::Map{});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Request failed with status code 409");
  sh.nkt.fail("PUT " + kPortal + "/products/requests/req-6/publish", fakes::Reply::json(409, R"({"message":"уже"})"));
  EXPECT_EQ(sh.post("/api/nkt/requests/req-6/publish", json::Map{}).message(), "уже");
  const std::string pub = sh.product("pb", {{"name", "Юбка"}});
  sh.nkt.statuses("req-7", {R"({"attributes":[{"code":"ntin","value":"0200000000024"}]})"});
  // Publishing with a product reads the request's details, writes the NTIN from them with status
  // completed, and journals once.
  a = sh.post("/api/nkt/requests/req-7/publish", json::Map{{"productId", pub}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Карточка опубликована в НКТ");
  EXPECT_EQ(sh.one("SELECT ntin || ' ' || nkt_status FROM products WHERE id = ?", pub), "0200000000024 completed");
  EXPECT_EQ(sh.one("SELECT details FROM audit_logs WHERE action = 'nkt.publish'"),
            R"({"ntin":"0200000000024","requestId":"req-7"})");
  // Without a product nothing is written: product is null, and the publish audit count stays one.
  a = sh.post("/api/nkt/requests/req-7/publish", json::Map{});
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"product":null,"published":true})");
  EXPECT_EQ(sh.one("SELECT COUNT(*) FROM audit_logs WHERE action = 'nkt.publish'"), "1");
}

// Without a key the check answers mock and not ok. With a key it fetches a fixed GTIN's card using
// the configured key.
TEST(NktCodeRoutes, TestConnection) {
  Shop mock(false, false);
  auto a = mock.post("/api/integrations/nkt/test-connection", json::Map{});
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"mock":true,"ok":false})");
  Shop sh(true, false);
  sh.nkt.card(R"({"gtin":"5449000000996","ntin":"0200000000017"})");
  a = sh.post("/api/integrations/nkt/test-connection/", json::Map{});
  EXPECT_EQ(a.message(), "Связь с НКТ есть, токен действителен");
  EXPECT_EQ(sh.nkt.requests("GET " + kPortal + "/products/5449000000996").back().headers.get("X-API-KEY"), nkttest::kKey);
  // A rejected key whose text lacks "401" is a rejected key all the same.
  sh.nkt.acceptKey("другой", "Unauthorized");
  a = sh.post("/api/integrations/nkt/test-connection", json::Map{});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.message(), "Токен НКТ недействителен или истёк (401). Обновите токен.");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"ok":false})");
  // A card whose attributes hold a null yields the generic failure text rather than success.
  sh.nkt.fail("GET " + kPortal + "/products/5449000000996", fakes::FakeNkt::slow(std::chrono::milliseconds(0), 200,
                                                                                  R"({"gtin":"1","attributes":[null]})"));
  a = sh.post("/api/integrations/nkt/test-connection", json::Map{});
  EXPECT_EQ(a.message(), "Ошибка НКТ: Ошибка обращения к НКТ");
  // Settings rights.
  EXPECT_EQ(sh.call("POST", "/api/integrations/nkt/test-connection", "{}", sh.cashier).status, 403);
}

}  // namespace

namespace {

// Each route with one trailing slash must be answered here, not handed over. The GETs carry
// minimal query values and the POSTs an empty body.
TEST(NktCodeRoutes, EveryRouteWithOneTrailingSlash) {
  nkttest::Shop sh;
  for (const char* path :
       {"/api/nkt/connection/", "/api/nkt/dictionaries/", "/api/nkt/dictionaries/oktru/roots/",
        "/api/nkt/dictionaries/oktru/children/1/", "/api/nkt/dictionaries/oktru/items/", "/api/nkt/attributes/",
        "/api/nkt/requests/req-1/status/", "/api/nkt/search/?barcode=1", "/api/nkt/catalog-search/?q=ab",
        "/api/nkt/by-name/?name=abc", "/api/nkt/similar-requests/?name=abcd", "/api/nkt/supplier/",
        "/api/nkt/lookup/?tin=1"}) {
    auto a = sh.get(path);
    EXPECT_FALSE(nkttest::Shop::handedOver(a)) << path << " " << a.body;
  }
  for (const char* path : {"/api/nkt/apply-code/", "/api/nkt/apply-supplier/", "/api/nkt/register/", "/api/nkt/cards/",
                           "/api/nkt/requests/req-1/sync/", "/api/nkt/requests/req-1/publish/",
                           "/api/integrations/nkt/test-connection/"}) {
    auto a = sh.post(path, json::Map{});
    EXPECT_FALSE(nkttest::Shop::handedOver(a)) << path << " " << a.body;
  }
  // An address setting of another type is the old server's to read.
  sh.setSetting("nkt.api_url", "5");
  EXPECT_TRUE(nkttest::Shop::handedOver(sh.get("/api/nkt/connection")));
  EXPECT_TRUE(nkttest::Shop::handedOver(sh.post("/api/nkt/register", json::Map{})));
}

}  // namespace
