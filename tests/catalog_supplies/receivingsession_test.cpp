// The scan-receiving session: the till and phones scanning into one shared
// session, its settings, line edits, submit (approved at once or left for
// review) and cancel, and the races of scans and cancels with a submit.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "catalog/core/owns.h"
#include "catalog/supplies/receivingsession.h"
#include "catalog_supplies/shop.h"
#include "fakes/fake_bridge.h"
#include "gateway/modules.h"
#include "legacy/legacy.h"

namespace {

using suptest::Answer;
using suptest::Shop;

// The phone that every Till registers and signs in.
const char* const kPhone = "msphone0000000000007";
// The message for any session action while no session is open.
const char* const kNoSession = "Приёмка не открыта — откройте её на компьютере или на телефоне";

// Compact JSON text, for comparing answers with expected literals.
std::string J(const json::Value& v) { return json::marshal(v); }

// A Shop with one signed-in phone. owner is the till's token and mobile is the phone's.
struct Till : Shop {
  Till() {
    suptest::phone(*this, kPhone, "Android Chrome", "2030-01-01 00:00:00.000");
    mobile = suptest::phoneToken(*this, kPhone);
  }
  // A null body is sent as no body at all, so routes can be checked with an empty request.
  Answer as(const std::string& token, const std::string& method, const std::string& path, const json::Value& body) {
    return s->call(method, path, body.isNull() ? std::string() : J(body), token);
  }
  // Calls as the till (the owner), with an empty object as the default body.
  Answer till(const std::string& method, const std::string& path, const json::Value& body = json::Map{}) {
    return as(owner, method, path, body);
  }
  // The code is any JSON value, so numbers, nulls and blanks can be scanned. An empty token scans
  // from the till.
  Answer scan(const json::Value& code, const std::string& token = "") {
    return as(token.empty() ? owner : token, "POST", "/api/receiving/session/scan", json::Map{{"code", code}});
  }
  Answer add(json::Map body) { return till("POST", "/api/receiving/session/item", body); }
  Answer patch(const std::string& line, json::Map body) {
    return till("PATCH", "/api/receiving/session/item/" + line, body);
  }
  // The open session's data, or null when no session is open.
  json::Value session() { return till("GET", "/api/receiving/session").v["data"]; }
  // The query's single value as text.
  std::string text(const std::string& sql, const std::string& arg) { return value(sql, arg).asText(); }
  // The sign-in token of kPhone.
  std::string mobile;
};

// A request the native side leaves to the old server is answered with the code "core_unsupported".
bool fallback(const Answer& a) { return a.v["code"].asString() == "core_unsupported"; }

}  // namespace

// Which requests the native session routes claim. Only exact paths match and a trailing slash is
// refused. DELETE is claimed only for a line. A line id must look like the one below; a
// capitalised or short id is refused.
TEST(ReceivingSession, Predicate) {
  const char* const id = "sitem000000000000001";
  struct Case {
    const char* method;
    std::string path;
    bool want;
  } cases[] = {
      {"GET", "/api/receiving/session", true},          {"POST", "/api/receiving/session", true},
      {"PATCH", "/api/receiving/session", true},        {"DELETE", "/api/receiving/session", false},
      {"GET", "/api/receiving/session/", false},        {"POST", "/api/receiving/session/scan", true},
      {"GET", "/api/receiving/session/scan", false},    {"POST", "/api/receiving/session/item", true},
      {"POST", "/api/receiving/session/submit", true},  {"POST", "/api/receiving/session/cancel", true},
      {"POST", "/api/receiving/session/cancel/", false}, {"PATCH", std::string("/api/receiving/session/item/") + id, true},
      {"DELETE", std::string("/api/receiving/session/item/") + id, true},
      {"POST", std::string("/api/receiving/session/item/") + id, false},
      {"PATCH", "/api/receiving/session/item/Sitem000000000000001", false},
      {"PATCH", "/api/receiving/session/item/short", false},
  };
  for (const auto& c : cases) {
    // Only the method and path are set, so the predicate decides from these two alone.
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(catalog::OwnsReceivingSession(r), c.want) << c.method << " " << c.path;
  }
}

// The first line costs 2 × 100.5 = 201 and sells for 2 × 150 = 300. The second line's 3 units cost
// 0, and its null sale price adds nothing. Totals: 5 units in 2 positions.
TEST(ReceivingSession, AnswerShapes) {
  // Totals over (2 × 100.5 / 150) and (3 × 0 / none).
  json::Array lines{
      json::Map{{"id", "l2"}, {"qty", std::int64_t{2}}, {"priceIn", 100.5}, {"priceOut", 150.0}, {"name", "Чай"},
                {"pId", json::Value()}, {"cardData", json::Value::raw("{}")}, {"nktCategory", json::Value::raw("\"\"")},
                {"expiresAt", "2025-03-01T00:00:00.000Z"}, {"gtin", "0460"}},
      json::Map{{"id", "l1"}, {"qty", std::int64_t{3}}, {"priceIn", 0.0}, {"priceOut", json::Value()}, {"name", ""},
                {"productId", "p1"}, {"pId", "p1"}, {"pTrackExpiry", true}, {"pPriceIn", 7.0}, {"pQty", 4.0},
                {"cardData", json::Value::raw("false")}, {"expiresAt", "2025-03"}}};
  // An empty paymentMethod becomes null, and so does an absent markupPercent.
  json::Value s = catalog::serializeSession(json::Map{{"id", "s1"}, {"mode", "lite"}, {"paymentMethod", ""}}, lines);
  EXPECT_EQ(J(s["totals"]), R"({"costIn":201,"costOut":300,"positions":2,"qty":5})");
  EXPECT_TRUE(s["paymentMethod"].isNull());
  EXPECT_TRUE(s["markupPercent"].isNull());
  const json::Value a = s["items"][0], b = s["items"][1];
  // Raw "{}" card data passes through. A raw empty-string category becomes null. A full ISO time
  // is cut to its date.
  EXPECT_EQ(J(a["cardData"]), "{}");
  EXPECT_TRUE(a["nktCategory"].isNull());
  EXPECT_EQ(a["expiresAt"].asString(), "2025-03-01");
  // The first line has no product but has a gtin and is "nkt". A line with a product is "local",
  // and a bare line is "new".
  EXPECT_EQ(a["origin"].asString(), "nkt");
  EXPECT_TRUE(a["basePriceIn"].isNull() && a["baseQty"].isNull());
  EXPECT_FALSE(a["trackExpiry"].asBool(true));
  EXPECT_EQ(b["origin"].asString(), "local");
  EXPECT_TRUE(b["trackExpiry"].asBool());
  // Base values come from the product's own columns (pPriceIn 7). With no product sale price,
  // basePriceOut is 0. Card data false and a month-only date become null.
  EXPECT_EQ(b["basePriceIn"].asDouble(), 7);
  EXPECT_EQ(b["basePriceOut"].asDouble(), 0);
  EXPECT_TRUE(b["cardData"].isNull());
  EXPECT_TRUE(b["expiresAt"].isNull());
  EXPECT_EQ(catalog::serializeItem(json::Map{{"id", "x"}})["origin"].asString(), "new");

  using V = std::vector<std::string>;
  // Arguments are name, quantity, sale price and purchase price, and missing ones are listed in
  // that order. A blank name, a zero quantity, a zero sale price, and a null or NaN purchase price
  // all count as missing.
  EXPECT_EQ(catalog::missingFields(json::Value("   "), 1, json::Value(0.0), json::Value()),
            (V{"название", "цена продажи", "цена закупки"}));
  EXPECT_EQ(catalog::missingFields(json::Value(), 0, json::Value(5.0), json::Value(std::nan(""))),
            (V{"название", "количество", "цена закупки"}));
  EXPECT_TRUE(catalog::missingFields(json::Value("Чай"), 1, json::Value(5.0), json::Value(2.0)).empty());

  // The purchase price is the sale price divided by 1 + markup / 100, rounded: 1200 / 1.2 = 1000,
  // and 1000 / 1.3 = 769.2 → 769. With no markup it is the rounded sale price, 1000.5 → 1001.
  // Numeric text is read. A zero or missing sale price, a -100 % markup or unreadable text gives
  // no price.
  struct P {
    json::Value out, mk;
    bool hasMk;
    std::optional<double> want;
  } prices[] = {
      {json::Value(1200.0), json::Value(20.0), true, 1000}, {json::Value(1000.0), json::Value(30.0), true, 769},
      {json::Value(1000.5), json::Value(), false, 1001},     {json::Value("1250"), json::Value("25"), true, 1000},
      {json::Value(0.0), json::Value(20.0), true, {}},       {json::Value(100.0), json::Value(-100.0), true, {}},
      {json::Value(100.0), json::Value("abc"), true, {}},    {json::Value(), json::Value(20.0), true, {}},
  };
  for (const auto& c : prices) {
    // When hasMk is false a null pointer is passed, meaning no markup at all. This differs from
    // passing a null value.
    auto got = catalog::priceInFromMarkup(&c.out, c.hasMk ? &c.mk : nullptr);
    EXPECT_EQ(got, c.want) << J(c.out) << " " << J(c.mk);
  }
  // A missing or empty value means no markup: ok, with null. Numeric text and true are read as
  // numbers. Other text and arrays are not ok.
  struct M {
    json::Value v;
    bool ok;
    json::Value want;
  } marks[] = {{json::Value(), true, json::Value()},         {json::Value(""), true, json::Value()},
               {json::Value("12.5"), true, json::Value(12.5)}, {json::Value(true), true, json::Value(1.0)},
               {json::Value("abc"), false, json::Value()},    {json::Array{}, false, json::Value()}};
  for (const auto& c : marks) {
    auto m = catalog::markupArg(&c.v);
    EXPECT_EQ(m.ok, c.ok) << J(c.v);
    if (c.ok) EXPECT_EQ(J(m.value), J(c.want)) << J(c.v);
  }
}

// The till opens, a phone joins, both scan; the model, the national
// catalogue and its failure; a markup change re-prices a new-product line.
TEST(ReceivingSession, TillAndPhoneScanOneSession) {
  Till t;
  fakes::FakeBridge fb(t.s->g->legacyClient());
  t.st.db.exec(suptest::bg(),
               "INSERT INTO product_models (id, branch_id, name, barcode, updated_at) VALUES ('mod1', ?, 'Куртка', '555', "
               "UTC_TIMESTAMP(3))",
               t.st.branch);
  // No session exists yet, so a scan is refused.
  EXPECT_TRUE(t.session().isNull());
  Answer a = t.scan("4600001");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), kNoSession);

  // Only lowercase "full" selects full mode, so "FULL" opens in "lite". The open answer has zero
  // totals and no gaps key.
  a = t.till("POST", "/api/receiving/session", json::Map{{"mode", "FULL"}, {"supplierId", suptest::kDist}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Приёмка открыта");
  EXPECT_EQ(J(a.v["data"]["totals"]), R"({"costIn":0,"costOut":0,"positions":0,"qty":0})");
  EXPECT_EQ(a.v["data"]["mode"].asString(), "lite");
  EXPECT_FALSE(a.v["data"].get("gaps"));
  const std::string sid = a.v["data"]["id"].asString();
  EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'receiving.session_open'"), 1);

  // The phone joins: the open session, its mode and supplier kept.
  a = t.as(t.mobile, "POST", "/api/receiving/session", json::Map{{"mode", "full"}, {"markupPercent", 50}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Присоединились к открытой приёмке");
  EXPECT_EQ(a.v["data"]["id"].asString(), sid);
  EXPECT_EQ(a.v["data"]["mode"].asString(), "lite");
  EXPECT_TRUE(a.v["data"]["markupPercent"].isNull());
  EXPECT_FALSE(a.v["data"]["allowPhoneSubmit"].asBool(true));
  EXPECT_EQ(a.v["data"]["supplierId"].asString(), suptest::kDist);

  // Surrounding spaces are trimmed. The local product supplies the purchase price of 100 and its
  // stock of 10 as baseQty.
  a = t.scan(" 4600001 ", t.mobile);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "OK");
  EXPECT_EQ(a.v["data"]["source"].asString(), "local");
  EXPECT_FALSE(a.v["data"]["wasExisting"].asBool(true));
  EXPECT_TRUE(a.v["data"]["markup"].isNull());
  EXPECT_EQ(a.v["data"]["item"]["name"].asString(), "Вода");
  EXPECT_EQ(a.v["data"]["item"]["priceIn"].asDouble(), 100);
  EXPECT_EQ(a.v["data"]["item"]["baseQty"].asDouble(), 10);
  // The same code again, as an integer, from the till: raised, no lookup.
  a = t.scan(json::Value(4600001.0));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Этот товар уже сканировали — количество увеличено");
  EXPECT_EQ(a.v["data"]["item"]["qty"].asInt(), 2);
  EXPECT_TRUE(a.v["data"]["wasExisting"].asBool());
  EXPECT_FALSE(a.v["data"].get("source"));

  // A model code answers with the model and adds no line, which is why the session below has four
  // lines.
  a = t.scan("555");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["model"]["modelId"].asString(), "mod1");
  // The catalogue answer "none" makes a new line with an empty name and no sale price.
  fb.reply("nkt-lookup-code", R"({"source":"none","code":"777"})");
  a = t.scan("777");
  EXPECT_EQ(a.v["data"]["source"].asString(), "none");
  EXPECT_EQ(a.v["data"]["item"]["name"].asString(), "");
  EXPECT_TRUE(a.v["data"]["item"]["priceOut"].isNull());
  EXPECT_EQ(a.v["data"]["item"]["origin"].asString(), "new");
  // A catalogue hit: categoryPath becomes nktCategory, catalogKey becomes
  // cardData.attributes.catalog, and an empty ntin becomes null.
  fb.reply("nkt-lookup-code",
           R"({"source":"nkt","nkt":{"name":"Чай зелёный","gtin":"04870000000011","ntin":"","categoryPath":["Еда","Чай"],"catalogKey":"tea"}})");
  a = t.scan("4870000000011");
  EXPECT_EQ(a.v["data"]["source"].asString(), "nkt");
  EXPECT_EQ(a.v["data"]["item"]["name"].asString(), "Чай зелёный");
  EXPECT_EQ(J(a.v["data"]["item"]["nktCategory"]), R"(["Еда","Чай"])");
  EXPECT_EQ(J(a.v["data"]["item"]["cardData"]), R"({"attributes":{"catalog":"tea"}})");
  EXPECT_TRUE(a.v["data"]["item"]["ntin"].isNull());
  // An empty name and key leave card data and category null.
  fb.reply("nkt-lookup-code", R"({"source":"nkt","nkt":{"name":"","catalogKey":""}})");
  a = t.scan("4870000000028");
  EXPECT_TRUE(a.v["data"]["item"]["cardData"].isNull());
  EXPECT_TRUE(a.v["data"]["item"]["nktCategory"].isNull());
  fb.refuse("nkt-lookup-code", 502, "нет связи");
  EXPECT_TRUE(fallback(t.scan("4870000000035")));
  // Blank text, null and 0 are all refused as empty codes.
  for (const json::Value& empty : {json::Value("  "), json::Value(), json::Value(0.0)}) {
    a = t.scan(empty);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.v["message"].asString(), "Пустой код");
  }
  // A fractional number is handed on to the old server.
  EXPECT_TRUE(fallback(t.scan(12.5)));
  // Four bridge calls: 777 and the three 487… codes. Local, model, empty and fractional codes
  // never reach the bridge.
  EXPECT_EQ(fb.calls("nkt-lookup-code"), 4u);

  // A new-product line with a sale price of 1250 is priced from the markup.
  a = t.patch(t.text("SELECT id FROM supply_items WHERE barcode = ?", "777"), json::Map{{"priceOut", 1250}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["item"]["priceIn"].asDouble(), 1250);  // no markup yet: the sale price
  // A session markup of 25 % re-prices the new-product line to 1250 / 1.25 = 1000. The product
  // line keeps its 100.
  a = t.till("PATCH", "/api/receiving/session", json::Map{{"markupPercent", 25}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["markupPercent"].asDouble(), 25);
  EXPECT_EQ(t.value("SELECT price_in FROM supply_items WHERE barcode = ?", "777").asDouble(), 1000);
  EXPECT_EQ(t.value("SELECT price_in FROM supply_items WHERE barcode = ?", "4600001").asDouble(), 100);
  EXPECT_EQ(t.scan("4600001").v["data"]["item"]["qty"].asInt(), 3);

  // The lines are 4600001 with 3 units plus 777 and two catalogue codes with 1 each: 3 + 1 + 1 + 1
  // = 6.
  json::Value s = t.session();
  ASSERT_EQ(s["items"].asArray().size(), 4u);
  EXPECT_EQ(s["items"][0]["code"].asString(), "4870000000028");  // the newest first
  EXPECT_EQ(s["totals"]["qty"].asInt(), 6);
  // Gaps: the nameless line is listed by its code.
  bool listed = false;
  for (const auto& g : s["gaps"].asArray()) listed |= g["name"].asString() == "4870000000028";
  EXPECT_TRUE(listed) << J(s["gaps"]);
}

TEST(ReceivingSession, SubmitApprovesOrLeavesForReview) {
  Till t;
  // Opened with a supplier, which the approved supply keeps.
  ASSERT_EQ(t.till("POST", "/api/receiving/session", json::Map{{"supplierId", suptest::kDist}}).status, 200);
  Answer a = t.add(json::Map{{"productId", suptest::kWater}, {"qty", 3}});
  ASSERT_EQ(a.status, 200) << a.body;
  a = t.add(json::Map{{"name", "Пакет"}, {"code", "P1"}});
  ASSERT_EQ(a.status, 200) << a.body;
  // A free line set to zero quantity, which is dropped at submit.
  ASSERT_EQ(t.patch(a.v["data"]["item"]["id"].asString(), json::Map{{"qty", 0}}).status, 200);

  // A phone may not submit until the till allows it; its own switch is ignored.
  a = t.as(t.mobile, "POST", "/api/receiving/session/submit", json::Value());
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.v["message"].asString(),
            "Завершать приёмку с телефона не разрешено — включите это на компьютере или завершите там");
  // The phone's own switch gets 200, yet its next submit is still refused.
  ASSERT_EQ(t.as(t.mobile, "PATCH", "/api/receiving/session", json::Map{{"allowPhoneSubmit", true}}).status, 200);
  EXPECT_EQ(t.as(t.mobile, "POST", "/api/receiving/session/submit", json::Map{}).status, 403);

  // Approved at once: 1 position of 3 units, number П-00001, with the zero line gone. Water stock
  // goes from 10 + 3 = 13, in one batch.
  a = t.till("POST", "/api/receiving/session/submit");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Приёмка П-00001 проведена: позиций 1, штук 3 — товар уже на остатках");
  EXPECT_TRUE(a.v["data"]["approved"].asBool());
  EXPECT_EQ(J(a.v["data"]["gaps"]), "[]");
  const std::string id = a.v["data"]["id"].asString();
  EXPECT_EQ(t.text("SELECT status FROM supplies WHERE id = ?", id), "approved");
  EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM supply_items WHERE supply_id = ?", id), 1);
  EXPECT_EQ(t.st.count("SELECT qty FROM products WHERE id = ?", suptest::kWater), 13);
  EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM product_batches WHERE product_id = ?", suptest::kWater), 1);
  EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'receiving.session_submit'"), 1);
  // Submitting closed the session, so a second submit finds none.
  EXPECT_TRUE(t.session().isNull());
  a = t.till("POST", "/api/receiving/session/submit");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), kNoSession);
  // Lines of a closed session can no longer be changed.
  a = t.patch(t.text("SELECT id FROM supply_items WHERE supply_id = ?", id), json::Map{{"qty", 9}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Позиция не найдена — возможно, приёмку уже закрыли");

  // Refusals: no lines; a nameless line; only empty lines (deleted, still open).
  ASSERT_EQ(t.till("POST", "/api/receiving/session").status, 200);
  a = t.till("POST", "/api/receiving/session/submit");
  EXPECT_EQ(a.v["message"].asString(), "В приёмке нет позиций");
  // A free line with only a code, and no name, blocks the submit.
  std::string free = t.add(json::Map{{"code", "Z"}}).v["data"]["item"]["id"].asString();
  a = t.till("POST", "/api/receiving/session/submit");
  EXPECT_EQ(a.v["message"].asString(), "У одной из позиций нет названия — заполните его перед закрытием");
  // A quantity of -3 clamps to 0. Submitting then removes that line but leaves the session open.
  ASSERT_EQ(t.patch(free, json::Map{{"name", "Коробка"}, {"qty", -3}}).status, 200);
  a = t.till("POST", "/api/receiving/session/submit");
  EXPECT_EQ(a.v["message"].asString(), "В приёмке нет позиций с количеством больше нуля");
  EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM supply_items WHERE id = ?", free), 0);
  EXPECT_FALSE(t.session().isNull());

  // Without a sale price, or with force: left for review, numbered per branch.
  free = t.add(json::Map{{"name", "Коробка"}, {"qty", 2}}).v["data"]["item"]["id"].asString();
  ASSERT_EQ(t.patch(free, json::Map{{"priceIn", 40}}).status, 200);
  a = t.till("POST", "/api/receiving/session/submit");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(),
            "Приёмка ПР-00001 на проверке: позиций 1, штук 2. Не хватает данных — дозаполните на компьютере");
  EXPECT_FALSE(a.v["data"]["approved"].asBool(true));
  EXPECT_EQ(J(a.v["data"]["gaps"]), R"([{"missing":["цена продажи"],"name":"Коробка"}])");
  EXPECT_EQ(t.text("SELECT status FROM supplies WHERE id = ?", a.v["data"]["id"].asString()), "pending");
  EXPECT_EQ(t.value("SELECT total_cost FROM supplies WHERE id = ?", a.v["data"]["id"].asString()).asDouble(), 80);

  // Allowed now, a phone submits; force keeps a complete session pending.
  ASSERT_EQ(t.till("POST", "/api/receiving/session").status, 200);
  ASSERT_EQ(t.add(json::Map{{"productId", suptest::kWater}}).status, 200);
  a = t.as(t.mobile, "POST", "/api/receiving/session/submit", json::Map{{"force", true}});
  EXPECT_EQ(a.status, 403);  // the phone's own switch above changed nothing
  // A numeric 1 turns phone submit on.
  ASSERT_EQ(t.till("PATCH", "/api/receiving/session", json::Map{{"allowPhoneSubmit", 1}}).status, 200);
  EXPECT_TRUE(t.session()["allowPhoneSubmit"].asBool());
  // force leaves a complete session pending: there are no gaps, yet stock stays at 13.
  a = t.as(t.mobile, "POST", "/api/receiving/session/submit", json::Map{{"force", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.v["data"]["approved"].asBool(true));
  EXPECT_EQ(J(a.v["data"]["gaps"]), "[]");
  EXPECT_EQ(t.st.count("SELECT qty FROM products WHERE id = ?", suptest::kWater), 13);
}

// With every known module applied except "supplies-write", approval is sent to the old server
// through the bridge call "approve-supply".
TEST(ReceivingSession, ApprovalThroughTheOldServer) {
  Till t;
  fakes::FakeBridge fb(t.s->g->legacyClient());
  std::set<std::string> names;
  for (const auto& m : gateway::knownModules())
    if (std::string(m.name) != "supplies-write") names.insert(m.name);
  t.s->g->apply(names, "test");
  struct Case {
    const char* reply;  // nullptr: the bridge fails
    bool want;
  } cases[] = {{R"({"approved":true})", true}, {R"({"approved":"true"})", false}, {"[true]", false}, {nullptr, false}};
  int n = 0;
  for (const auto& c : cases) {
    if (c.reply)
      fb.reply("approve-supply", c.reply);
    else
      fb.refuse("approve-supply", 502, "нет связи");
    // Each case opens a fresh session with one water line.
    ASSERT_EQ(t.till("POST", "/api/receiving/session").status, 200);
    ASSERT_EQ(t.add(json::Map{{"productId", suptest::kWater}}).status, 200);
    Answer a = t.till("POST", "/api/receiving/session/submit");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.v["data"]["approved"].asBool(), c.want) << (c.reply ? c.reply : "failure");
    // n counts the cases, so the bridge is expected to be called once per submit.
    ++n;
    EXPECT_EQ(fb.calls("approve-supply"), static_cast<size_t>(n));
    const json::Value body = fb.bodies("approve-supply").back();
    EXPECT_EQ(body["supplyId"].asString(), a.v["data"]["id"].asString());
    EXPECT_EQ(body["number"].asString(), a.v["data"]["number"].asString());
    // The reviewer sent to the old server is the till's user, the owner.
    EXPECT_EQ(body["reviewerId"].asString(), t.st.owner.id);
  }
  // Water stock stays at 10: none of these approvals changed it.
  EXPECT_EQ(t.st.count("SELECT qty FROM products WHERE id = ?", suptest::kWater), 10);
}

TEST(ReceivingSession, OpenAndSettings) {
  Till t;
  // Values the native side does not read go to the old server whole.
  for (const json::Map& body : {json::Map{{"markupPercent", "abc"}}, json::Map{{"markupPercent", json::Array{}}},
                                json::Map{{"supplierId", 5}}, json::Map{{"supplierId", "cnone"}},
                                json::Map{{"supplierId", suptest::kDist2}}})
    EXPECT_TRUE(fallback(t.till("POST", "/api/receiving/session", body))) << J(body);
  // None of the handed-on opens created a supply.
  EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM supplies"), 0);
  // Numeric text is read as the markup, and supplier 0 means no supplier.
  Answer a = t.till("POST", "/api/receiving/session", json::Map{{"markupPercent", "12.5"}, {"supplierId", 0}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["markupPercent"].asDouble(), 12.5);
  EXPECT_TRUE(a.v["data"]["supplierId"].isNull());
  const std::string sid = a.v["data"]["id"].asString();

  // A PATCH with no body answers the session unchanged.
  a = t.till("PATCH", "/api/receiving/session", json::Value());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["id"].asString(), sid);
  // The comment is kept as sent: cut to 500 characters, numbers stored as text, and empty stored
  // as NULL. Only known payment methods are kept. Mode is full or lite. The supplier can be set or
  // cleared.
  struct Case {
    json::Map body;
    const char* column;
    const char* want;  // nullptr: NULL
  } cases[] = {
      {{{"comment", "  x  "}}, "comment", "  x  "},
      {{{"comment", std::string(600, 'a')}}, "length(comment)", "500"},
      {{{"comment", 12}}, "comment", "12"},
      {{{"comment", ""}}, "comment", nullptr},
      {{{"paymentMethod", "cash"}}, "payment_method", "cash"},
      {{{"paymentMethod", "debt"}}, "payment_method", nullptr},
      {{{"paymentMethod", 5}}, "payment_method", nullptr},
      {{{"mode", "full"}}, "mode", "full"},
      {{{"mode", "FULL"}}, "mode", "lite"},
      {{{"supplierId", suptest::kDist}}, "distributor_id", suptest::kDist},
      {{{"supplierId", json::Value()}}, "distributor_id", nullptr},
  };
  for (const auto& c : cases) {
    a = t.till("PATCH", "/api/receiving/session", c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    // Reads the column or expression the case names from the session's supply.
    sqlitedb::Value v = t.value(std::string("SELECT ") + c.column + " FROM supplies WHERE id = ?", sid);
    if (c.want)
      EXPECT_EQ(v.asText(), c.want) << J(c.body);
    else
      EXPECT_TRUE(v.isNull()) << J(c.body);
  }
  // An object comment, another distributor and an Infinity markup are handed on.
  for (const json::Map& body : {json::Map{{"comment", json::Map{}}}, json::Map{{"supplierId", suptest::kDist2}},
                                json::Map{{"markupPercent", "Infinity"}}})
    EXPECT_TRUE(fallback(t.till("PATCH", "/api/receiving/session", body))) << J(body);

  // Re-pricing: only lines without product and without a markup of their own.
  std::string own = t.add(json::Map{{"name", "А"}}).v["data"]["item"]["id"].asString();
  std::string plain = t.add(json::Map{{"name", "Б"}}).v["data"]["item"]["id"].asString();
  std::string none = t.add(json::Map{{"name", "В"}}).v["data"]["item"]["id"].asString();
  // The line's own 50 % markup gives 1250 / 1.5 = 833.3 → 833.
  ASSERT_EQ(t.patch(own, json::Map{{"priceOut", 1250}, {"markupPercent", 50}}).status, 200);
  // The session's 12.5 % markup gives 1250.4 / 1.125 = 1111.5 → 1111.
  ASSERT_EQ(t.patch(plain, json::Map{{"priceOut", 1250.4}}).status, 200);
  EXPECT_EQ(t.value("SELECT price_in FROM supply_items WHERE id = ?", own).asDouble(), 833);
  EXPECT_EQ(t.value("SELECT price_in FROM supply_items WHERE id = ?", plain).asDouble(), 1111);  // 12.5 %
  // Clearing the session markup returns the plain line to its rounded sale price of 1250. The
  // own-markup line keeps 833, and the line without a sale price stays at 0.
  a = t.till("PATCH", "/api/receiving/session", json::Map{{"markupPercent", json::Value()}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.v["data"]["markupPercent"].isNull());
  EXPECT_EQ(t.value("SELECT price_in FROM supply_items WHERE id = ?", plain).asDouble(), 1250);
  EXPECT_EQ(t.value("SELECT price_in FROM supply_items WHERE id = ?", own).asDouble(), 833);
  EXPECT_EQ(t.value("SELECT price_in FROM supply_items WHERE id = ?", none).asDouble(), 0);

  // A draft of another source is the open session too; cancel deletes it.
  t.st.db.exec(suptest::bg(),
               "INSERT INTO supplies (id, branch_id, status, source, created_at, updated_at) VALUES ('smanualdraft', ?, "
               "'draft', 'manual', '2099-01-01 00:00:00.000', UTC_TIMESTAMP(3))",
               t.st.branch);
  EXPECT_EQ(t.session()["id"].asString(), "smanualdraft");
  // Cancel deletes that draft, and the earlier scan session is current again.
  a = t.till("POST", "/api/receiving/session/cancel");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Приёмка отменена");
  EXPECT_EQ(t.session()["id"].asString(), sid);
  // Cancelling the scan session removes its lines as well.
  ASSERT_EQ(t.till("POST", "/api/receiving/session/cancel").status, 200);
  EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM supply_items"), 0);
  // With nothing left open, a further cancel is refused.
  a = t.till("POST", "/api/receiving/session/cancel");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), kNoSession);
}

TEST(ReceivingSession, LineEdits) {
  Till t;
  // Fixtures: a product with a sale price of 0, one in another branch, and one inactive.
  t.product("pzero", {{"name", "Ноль"}, {"barcode", "Z0"}, {"price_in", 5}, {"price_out", 0}});
  t.product("pother", {{"name", "Чужой"}, {"price_out", 5}}, suptest::kBranch2);
  t.product("poff", {{"name", "Скрыт"}, {"is_active", 0}});
  // Adding a line without an open session is refused.
  EXPECT_EQ(t.add(json::Map{{"name", "x"}}).v["message"].asString(), kNoSession);
  ASSERT_EQ(t.till("POST", "/api/receiving/session", json::Map{{"markupPercent", 20}}).status, 200);

  // A product line takes the product's name and ignores the one sent. The first add has no
  // wasExisting key.
  Answer a = t.add(json::Map{{"productId", suptest::kWater}, {"qty", 3}, {"name", "ignored"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.v["data"].get("wasExisting"));
  EXPECT_EQ(a.v["data"]["item"]["name"].asString(), "Вода");
  // Adding the same product again raises the line: 3 + 2 = 5.
  a = t.add(json::Map{{"productId", suptest::kWater}, {"qty", 2}});
  EXPECT_TRUE(a.v["data"]["wasExisting"].asBool());
  EXPECT_EQ(a.v["data"]["item"]["qty"].asInt(), 5);
  EXPECT_EQ(a.v["message"].asString(), "OK");
  // A scan of the product's barcode raises the same line.
  EXPECT_EQ(t.scan("4600001").v["data"]["item"]["qty"].asInt(), 6);
  // A product of another branch, an inactive product and an unknown id are all refused with 400.
  for (const char* id : {"pother", "poff", "pnone"}) {
    a = t.add(json::Map{{"productId", id}});
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.v["message"].asString(), "Товар не найден");
  }
  // A sale price of 0 comes back as 0, not null; the default of -1 would show an absent value.
  EXPECT_TRUE(t.add(json::Map{{"productId", "pzero"}}).v["data"]["item"]["priceOut"].asDouble(-1) == 0);

  // Amounts of a free line.
  struct Q {
    json::Value qty;
    std::int64_t want;
  } qtys[] = {{json::Value(0.0), 1}, {json::Value(-4.0), 1}, {json::Value(0.5), 1}, {json::Value("abc"), 1},
              {json::Value(2.9), 2}, {json::Value(), 1}};
  for (const auto& c : qtys) {
    a = t.add(json::Map{{"name", "Свободная"}, {"code", "F"}, {"qty", c.qty}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.v["data"]["item"]["qty"].asInt(), c.want) << J(c.qty);
  }
  // Each free add makes its own line, even with the same code, giving 6 lines.
  EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM supply_items WHERE barcode = 'F'"), 6);
  // A null body makes a blank line with an empty name and no code.
  a = t.till("POST", "/api/receiving/session/item", json::Value());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["item"]["name"].asString(), "");
  EXPECT_TRUE(a.v["data"]["item"]["code"].isNull());
  const std::string line = a.v["data"]["item"]["id"].asString();
  // An out-of-range quantity and wrongly typed fields are handed on.
  for (const json::Map& body : {json::Map{{"qty", 3e9}}, json::Map{{"name", 1.5}}, json::Map{{"productId", 5}},
                                json::Map{{"code", json::Array{}}}})
    EXPECT_TRUE(fallback(t.add(body))) << J(body);

  // Changes of one free line, in order, each with the expected line after it.
  struct C {
    json::Map body;
    std::int64_t qty;
    const char* field;
    json::Value want;
  } changes[] = {
      {{{"qtyDelta", 4}}, 5, "qty", json::Value(std::int64_t{5})},
      {{{"qtyDelta", -9}}, 0, "qty", json::Value(std::int64_t{0})},
      {{{"qty", 10}, {"qtyDelta", json::Value()}}, 10, "qty", json::Value(std::int64_t{10})},
      {{{"qtyDelta", 2}, {"qty", 50}}, 12, "qty", json::Value(std::int64_t{12})},
      {{{"qty", -3}}, 0, "qty", json::Value(std::int64_t{0})},
      {{{"qty", 3}, {"priceOut", 1200}}, 3, "priceIn", json::Value(1000.0)},  // session markup 20 %
      {{{"name", "Шоколад"}}, 3, "priceIn", json::Value(1000.0)},
      {{{"priceIn", 0}}, 3, "priceIn", json::Value(0.0)},  // typed by hand
      {{{"markupPercent", 50}}, 3, "priceIn", json::Value(800.0)},
      {{{"expiresAt", "2026-05-01"}}, 3, "expiresAt", json::Value("2026-05-01")},
      {{{"expiresAt", json::Value()}}, 3, "expiresAt", json::Value()},
      {{{"cardData", json::Map{{"a", 1}}}}, 3, "cardData", json::Value(json::Map{{"a", 1}})},
      {{{"cardData", false}}, 3, "cardData", json::Value(json::Map{{"a", 1}})},
      {{{"photoUrl", "/img/a.webp"}}, 3, "photoUrl", json::Value("/img/a.webp")},
      {{{"photoUrl", false}}, 3, "photoUrl", json::Value()},
  };
  // Applied in order to the same line. A 1200 sale price under the session's 20 % gives 1000. A
  // hand-typed 0 holds until a line markup of 50 gives 1200 / 1.5 = 800. cardData false leaves the
  // card data unchanged, while photoUrl false clears the photo.
  for (const auto& c : changes) {
    a = t.patch(line, c.body);
    ASSERT_EQ(a.status, 200) << J(c.body) << a.body;
    EXPECT_EQ(a.v["data"]["item"]["qty"].asInt(), c.qty) << J(c.body);
    EXPECT_EQ(J(a.v["data"]["item"][c.field]), J(c.want)) << J(c.body);
  }
  // A bad date changes nothing, the quantity included.
  a = t.patch(line, json::Map{{"qtyDelta", 5}, {"expiresAt", "01.05.2026"}, {"name", "Другое"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Неверная дата «Годен до» — нужен вид ГГГГ-ММ-ДД");
  EXPECT_EQ(t.st.count("SELECT qty FROM supply_items WHERE id = ?", line), 3);
  EXPECT_EQ(t.text("SELECT name FROM supply_items WHERE id = ?", line), "Шоколад");
  // Wrongly typed values for these fields are handed on.
  for (const json::Map& body : {json::Map{{"photoUrl", true}}, json::Map{{"qty", 3e9}}, json::Map{{"name", json::Map{}}},
                                json::Map{{"priceIn", "abc"}}, json::Map{{"expiresAt", json::Array{}}}})
    EXPECT_TRUE(fallback(t.patch(line, body))) << J(body);
  // A line with a product keeps its purchase price on a name change; null sets 0.
  const std::string water = t.text("SELECT id FROM supply_items WHERE product_id = ?", suptest::kWater);
  EXPECT_EQ(t.patch(water, json::Map{{"name", "Вода 1л"}}).v["data"]["item"]["priceIn"].asDouble(), 100);
  EXPECT_EQ(t.patch(water, json::Map{{"priceIn", ""}}).v["data"]["item"]["priceIn"].asDouble(), 0);

  // Deleting a line answers its id. Deleting it again is refused.
  a = t.till("DELETE", "/api/receiving/session/item/" + line, json::Value());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["id"].asString(), line);
  a = t.till("DELETE", "/api/receiving/session/item/" + line, json::Value());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Позиция не найдена — возможно, приёмку уже закрыли");
}

// Two submits at once approve once; scans, line adds and a cancel racing a
// submit never touch the submitted supply.
TEST(ReceivingSession, RacesWithSubmit) {
  Till t;
  // Four rounds, each with a fresh session holding 2 units of water.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(t.till("POST", "/api/receiving/session", json::Map{{"supplierId", suptest::kDist}}).status, 200);
    ASSERT_EQ(t.add(json::Map{{"productId", suptest::kWater}, {"qty", 2}}).status, 200);
    const std::string sid = t.session()["id"].asString();
    std::atomic<int> approvedCount{0}, noSession{0}, scansOK{0};
    std::vector<std::thread> th;
    // Two submits race each other.
    for (int i = 0; i < 2; ++i)
      th.emplace_back([&] {
        Answer a = t.till("POST", "/api/receiving/session/submit");
        if (a.status == 200 && a.v["data"]["approved"].asBool()) ++approvedCount;
        if (a.status == 400 && a.v["message"].asString() == kNoSession) ++noSession;
      });
    // Three threads race the submits with 5 requests each. Two scan the water barcode and the
    // third adds the water product.
    for (int i = 0; i < 3; ++i)
      th.emplace_back([&, i] {
        for (int k = 0; k < 5; ++k) {
          Answer a = i == 2 ? t.add(json::Map{{"productId", suptest::kWater}}) : t.scan("4600001");
          if (a.status == 200) ++scansOK;
        }
      });
    for (auto& x : th) x.join();
    // Exactly one submit approves, and the other finds no open session.
    EXPECT_EQ(approvedCount.load(), 1);
    EXPECT_EQ(noSession.load(), 1);
    // What the submit counted is what stays on the supply.
    EXPECT_EQ(t.st.count("SELECT total_qty FROM supplies WHERE id = ?", sid),
              t.st.count("SELECT SUM(qty) FROM supply_items WHERE supply_id = ?", sid));
    EXPECT_EQ(t.text("SELECT status FROM supplies WHERE id = ?", sid), "approved");
  }
  // Each approved supply adds its total to the starting stock of 10 exactly once.
  EXPECT_EQ(t.st.count("SELECT qty FROM products WHERE id = ?", suptest::kWater),
            10 + t.st.count("SELECT SUM(total_qty) FROM supplies WHERE status = 'approved'"));

  // A forced submit races a cancel on a session with one line.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(t.till("POST", "/api/receiving/session").status, 200);
    ASSERT_EQ(t.add(json::Map{{"productId", suptest::kWater}}).status, 200);
    const std::string sid = t.session()["id"].asString();
    Answer sub, can;
    std::thread a([&] { sub = t.till("POST", "/api/receiving/session/submit", json::Map{{"force", true}}); });
    std::thread b([&] { can = t.till("POST", "/api/receiving/session/cancel"); });
    a.join();
    b.join();
    // Exactly one of the two succeeds.
    EXPECT_NE(sub.status == 200, can.status == 200) << sub.body << can.body;
    if (sub.status == 200) {
      // The submit won: the supply is pending and keeps its one line.
      EXPECT_EQ(t.text("SELECT status FROM supplies WHERE id = ?", sid), "pending");
      EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM supply_items WHERE supply_id = ?", sid), 1);
    } else {
      // The cancel won: the supply is gone.
      EXPECT_EQ(t.st.count("SELECT COUNT(*) FROM supplies WHERE id = ?", sid), 0);
    }
  }
}
