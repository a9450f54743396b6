// The receiving draft routes over real HTTP: reads, edits, the guard, the
// draft keys, posting exactly once, and the supply reconciliation scope.
#include <gtest/gtest.h>

#include <thread>

#include "standin.h"

namespace {

using rcvtest::headerOp;
using rcvtest::lineOp;
using rcvtest::Served;

// Subroutes hang off this path: /ops, /journal, /post, and DELETE with a reason query.
const char* const kDraft = "/api/receiving/draft";

TEST(ReceivingApi, ReadEditCloseAndJournal) {
  Served s;
  auto a = s.ask("GET", kDraft, "till");
  EXPECT_EQ(a.status, 200);
  // With no draft open, the read answers version 0 with null data and updatedAt. Every JSON body
  // ends in a newline.
  EXPECT_EQ(a.body, R"({"data":{"conflicts":[],"data":null,"updatedAt":null,"version":0},"success":true})" "\n");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");

  // An empty ops list, an empty body, invalid JSON, an ops object and a fractional version all
  // give the same 400 and message.
  for (const std::string body : {R"({"ops":[]})", "", "not json", R"({"ops":{}})", R"({"ops":[{"op":"line","version":1.5}]})"}) {
    a = s.ask("POST", std::string(kDraft) + "/ops", "till", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.message(), "Нет операций черновика");
  }

  // One call carrying a line op and a header op yields version 1. The stored line gains _v 1
  // beside its own members.
  a = s.ops("till", json::Array{lineOp("l1", json::Map{{"name", "Чай"}, {"qty", 2}}), headerOp(json::Map{{"invoiceNo", "7"}})});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.v.get("message"));
  const std::string id = a.v["data"]["id"].asString();
  EXPECT_EQ(a.v["data"]["version"].asInt(), 1);
  EXPECT_EQ(json::marshal(a.v["data"]["data"]), R"({"invoiceNo":"7","lines":[{"_v":1,"key":"l1","name":"Чай","qty":2}]})");
  // The expected text stops at the opening quote of updatedAt, whose value varies, and the event
  // goes to room branch:b1.
  EXPECT_TRUE(s.lg->gotEvent("branch:b1 arrival-draft:changed {\"clientId\":\"dev-till\",\"updatedAt\":\""));

  // A stale line version comes back in conflicts with the line as it is.
  a = s.ops("till", json::Array{lineOp("l1", json::Map{{"name", "Кофе"}}, 9)});
  EXPECT_EQ(json::marshal(a.v["data"]["conflicts"]), R"(["l1"])");
  EXPECT_EQ(a.v["data"]["data"]["lines"][0]["name"].asString(), "Чай");

  // Too big and unknown ops undo the call and answer the store's text.
  a = s.ops("till", json::Array{lineOp("l2", json::Map{}), lineOp("l3", json::Map{{"s", std::string(70000, 'x')}})});
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.message(), "черновик накладной слишком большой");
  a = s.ops("till", json::Array{lineOp("l2", json::Map{}), json::Map{{"op", "move"}}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "операция черновика не разобрана");
  a = s.ask("GET", kDraft, "till");
  EXPECT_EQ(a.v["data"]["data"]["lines"].size(), 1u);

  a = s.ask("GET", std::string(kDraft) + "/journal", "blank");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.v["data"].size(), 3u);  // doc.open, line.add, header (the conflict wrote nothing)
  EXPECT_EQ(a.v["data"][0]["action"].asString(), "doc.open");
  EXPECT_EQ(a.body.find(R"({"id":)"), a.body.find("[") + 1);  // entries keep their member order

  // Closing: an unknown reason is the caller's mistake (400), not a 500.
  a = s.ask("DELETE", std::string(kDraft) + "?reason=closed", "till");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "причина закрытия \"closed\": ожидается posted или discarded");
  // Posted is one of the two accepted reasons. The clientId from the query is carried into the
  // change event.
  a = s.ask("DELETE", std::string(kDraft) + "?reason=posted&clientId=c9", "till");
  EXPECT_EQ(a.body, R"({"data":{"closed":true,"updatedAt":null,"version":0},"success":true})" "\n");
  EXPECT_TRUE(s.lg->gotEvent(R"(branch:b1 arrival-draft:changed {"clientId":"c9","updatedAt":null,"version":0})"));
  // A second close finds nothing open and answers closed false. asBool(true) makes a missing
  // member fail the check.
  a = s.ask("DELETE", kDraft, "till");
  EXPECT_FALSE(a.v["data"]["closed"].asBool(true));
  a = s.ask("GET", std::string(kDraft) + "/journal", "till");
  // Closing empties the draft's journal.
  EXPECT_EQ(a.body, R"({"data":[],"success":true})" "\n");
  (void)id;
}

// The supply cases refuse uppercase ids and ids of 7 or 41 characters, while "abcdefgh" passes the
// format check. After that, the token decides the outcome: a phone is refused this screen, quick
// lacks supply rights but may read the invoice draft, none lacks rights, an empty token is 401,
// and down is 502.
TEST(ReceivingApi, GuardAndKeys) {
  Served s;
  struct Case {
    const char* token;
    std::string query;
    int status;
    const char* message;
  } cases[] = {
      {"till", "?scope=supply:ABCDEFGH", 400, "Неверный номер поставки"},
      {"till", "?scope=supply:abcdefg", 400, "Неверный номер поставки"},
      {"till", "?scope=supply:" + std::string(41, 'a'), 400, "Неверный номер поставки"},
      {"phone", "?scope=supply:abcdefgh", 403, "Этот экран телефону недоступен"},
      {"quick", "?scope=supply:abcdefgh", 403, "Недостаточно прав для этой операции"},
      {"none", "", 403, "Недостаточно прав для этой операции"},
      {"", "", 401, "Требуется авторизация"},
      {"down", "", 502, "Касса перезапускается — подождите несколько секунд"},
      {"quick", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = s.ask("GET", kDraft + c.query, c.token);
    EXPECT_EQ(a.status, c.status) << c.token << c.query;
    if (*c.message) {
      EXPECT_EQ(a.message(), c.message) << c.token << c.query;
    }
  }
  EXPECT_TRUE(s.lg->calls.empty());  // a refused supply scope never reads the supply

  // scope=mobile: a phone works on its session, a computer on its user.
  s.ops("phone", json::Array{lineOp("p", json::Map{})}, "?scope=mobile");
  s.ops("till", json::Array{lineOp("t", json::Map{})}, "?scope=mobile");
  s.ops("phone", json::Array{lineOp("shared", json::Map{})});
  EXPECT_TRUE(s.store->Get(platform::Context::background(), {"b1", "mobile:s1"}));
  EXPECT_TRUE(s.store->Get(platform::Context::background(), {"b1", "mobile:user:u-till"}));
  auto inv = s.ask("GET", kDraft, "till");
  EXPECT_EQ(inv.v["data"]["data"]["lines"][0]["key"].asString(), "shared");
  // Only the shared invoice draft tells the screens.
  s.h->wait(std::chrono::seconds(5));
  std::lock_guard l(s.lg->mu);
  EXPECT_EQ(s.lg->events.size(), 1u);
}

// A draft of the till with one line; its id and version.
std::pair<std::string, std::int64_t> draft(Served& s, json::Value line, json::Value header = json::Map{{"supplierId", "s1"}},
                                           const std::string& token = "till") {
  // The line always gets key l1, and the header defaults to supplier s1.
  auto a = s.ops(token, json::Array{lineOp("l1", std::move(line)), headerOp(std::move(header))});
  EXPECT_EQ(a.status, 200) << a.body;
  return {a.v["data"]["id"].asString(), a.v["data"]["version"].asInt()};
}

TEST(ReceivingApi, PostsExactlyOnce) {
  Served s;
  // qty is given as the string "2.9" and priceIn as null, to show how they are converted when
  // posting.
  auto [id, v] = draft(s, json::Map{{"name", "Чай"}, {"qty", "2.9"}, {"priceIn", json::Value()}, {"kind", "existing"}, {"productId", "p1"}});

  // A version one below the current one is refused with 409 draft.changed, and nothing is sent.
  auto stale = s.post("till", id, v - 1);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.v["code"].asString(), "draft.changed");
  EXPECT_EQ(stale.message(),
            "Строки только что изменили с другого устройства — проверьте их и нажмите «Сохранить поступление» ещё раз.");
  EXPECT_EQ(s.post("till", "", v).message(), "Не указано, какую накладную проводить");
  // A 5000-character docId is refused with 400.
  EXPECT_EQ(s.ask("POST", "/api/receiving/draft/post", "till", R"({"docId":")" + std::string(5000, 'x') + "\"}").status, 400);

  auto first = s.post("till", id, v);
  ASSERT_EQ(first.status, 201) << first.body;
  auto sent = s.lg->callsTo("POST /api/stock/arrivals");
  ASSERT_EQ(sent.size(), 1u);
  // The idempotency key is the draft id, "-v", then the version; for example, id d at version 2
  // gives d-v2.
  EXPECT_EQ(sent[0].idemKey, id + "-v" + std::to_string(v));
  // In the sent body, qty "2.9" arrives as 2, null prices become 0, expenses are all zero and
  // invoiceNo is empty.
  EXPECT_EQ(sent[0].body,
            R"({"expenses":{"customs":0,"loaders":0,"logistics":0,"other":0},"invoiceNo":"","items":[{"expiresAt":null,"priceIn":0,"priceOut":0,"productId":"p1","qty":2}],"supplierId":"s1"})");

  // A repeat post answers 200 with the first body and the Idempotent-Replayed header, and the
  // arrival is made only once. The draft under key "" is closed.
  auto again = s.post("till", id, v);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.headers.get("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(s.lg->arrivals, 1);
  EXPECT_FALSE(s.store->Get(platform::Context::background(), {"b1", ""}));
  // Another branch's user sending that draft id gets no replay.
  auto foreign = s.post("other", id, v);
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.v["code"].asString(), "draft.gone");
  EXPECT_EQ(foreign.message().rfind("Этой накладной", 0), 0u);
}

TEST(ReceivingApi, TwoDevicesPostingAtOnceMakeOneArrival) {
  Served s;
  auto [id, v] = draft(s, json::Map{{"name", "Чай"}, {"qty", 1}});
  gwtest::Answer a, b;
  // The init-captures copy id and v because structured bindings cannot be captured directly before
  // C++20.
  std::thread t1([&, id = id, v = v] { a = s.post("till", id, v); });
  std::thread t2([&, id = id, v = v] { b = s.post("quick", id, v); });
  t1.join();
  t2.join();
  std::vector<int> statuses{a.status, b.status};
  std::sort(statuses.begin(), statuses.end());
  // One post makes the arrival (201) and the other gets its replay (200), with the same body.
  EXPECT_EQ(statuses, (std::vector<int>{200, 201})) << a.body << b.body;
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(s.lg->arrivals, 1);
  EXPECT_EQ(s.lg->callsTo("POST /api/stock/arrivals").size(), 1u);
}

TEST(ReceivingApi, RefusalsKeepTheDraft) {
  Served s;
  struct Case {
    json::Value line, header;
    std::string message;
  } cases[] = {
      {json::Map{{"qty", 0.5}}, json::Map{}, "Количество должно быть больше 0"},
      {json::Map{{"qty", 1}, {"name", "Сок"}, {"priceOut", -1}}, json::Map{}, "«Сок»: цена не может быть отрицательной"},
      {json::Map{{"qty", 1}}, json::Map{{"exp", json::Map{{"loaders", -1}}}}, "Накладные расходы не могут быть отрицательными"},
  };
  for (auto& c : cases) {
    auto [id, v] = draft(s, c.line, c.header);
    auto a = s.post("till", id, v);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.message(), c.message);
    // Discarding between cases makes each draft start fresh.
    s.ask("DELETE", kDraft, "till");
  }
  EXPECT_TRUE(s.lg->calls.empty());

  // The arrival route's refusal is relayed as it is and journalled.
  auto [id, v] = draft(s, json::Map{{"qty", 1}}, json::Map{{"supplierId", "missing"}});
  auto a = s.post("till", id, v);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"message":"Поставщик не найден","success":false})" "\n");
  // Unreachable: 502, status 0 in the journal.
  s.lg->unreachable = true;
  a = s.post("till", id, v);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.v["code"].asString(), "legacy_unavailable");
  auto j = s.ask("GET", std::string(kDraft) + "/journal", "till").v["data"].asArray();
  ASSERT_GE(j.size(), 2u);
  EXPECT_EQ(json::marshal(j[j.size() - 2]["detail"]), R"({"message":"Поставщик не найден","status":404})");
  EXPECT_EQ(j.back()["action"].asString(), "post.fail");
  EXPECT_EQ(j.back()["detail"]["status"].asInt(), 0);
  EXPECT_TRUE(s.store->Get(platform::Context::background(), {"b1", ""}));
}

TEST(ReceivingApi, ArrivalMadeButDraftNotClosed) {
  Served s;
  auto [id, v] = draft(s, json::Map{{"qty", 1}});
  // The store fails after the arrival is made, so the answer is still 201 but the draft stays
  // open.
  s.store->beforeMarkPosted = [] { throw std::runtime_error("disk I/O error"); };
  auto first = s.post("till", id, v);
  EXPECT_EQ(first.status, 201);
  EXPECT_TRUE(s.store->Get(platform::Context::background(), {"b1", ""}));  // still open
  s.store->beforeMarkPosted = nullptr;
  // Retrying with the same key returns the arrival route's stored 201 body, makes no second
  // arrival and now closes the draft. A third post is answered as a replay.
  auto second = s.post("till", id, v);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, first.body);  // the arrival route's stored answer for the key
  EXPECT_EQ(s.lg->arrivals, 1);
  EXPECT_FALSE(s.store->Get(platform::Context::background(), {"b1", ""}));
  EXPECT_EQ(s.post("till", id, v).headers.get("Idempotent-Replayed"), "true");
}

// The supply mixes two usable items with one item lacking an id and a bare number 7. The read
// keeps only it1 and it2.
json::Value pendingSupply() {
  return json::Map{{"id", "supplyabc1"},
                   {"number", "П-00001"},
                   {"status", "pending"},
                   {"source", "manual"},
                   {"items", json::Array{json::Map{{"id", "it1"}, {"name", "Чай"}, {"qty", 5}, {"priceIn", 100},
                                                   {"priceOut", json::Value()}, {"currentPriceOut", 150},
                                                   {"createdProductId", json::Value()}},
                                         json::Map{{"id", "it2"}, {"name", "Сок"}, {"qty", 2}, {"priceIn", 50},
                                                   {"priceOut", 80}},
                                         json::Map{{"name", "без id"}}, 7}}};
}

const std::string kSupplyQ = "?scope=supply:supplyabc1";

TEST(ReceivingApi, SupplyReconciliation) {
  Served s;
  s.lg->supplies["supplyabc1"] = pendingSupply();
  // The first read fetches the supply and creates the reconciliation at version 1.
  auto a = s.ask("GET", kDraft + kSupplyQ + "&clientId=c1", "till");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& d = a.v["data"];
  EXPECT_EQ(d["version"].asInt(), 1);
  EXPECT_EQ(d["data"]["supplyId"].asString(), "supplyabc1");
  EXPECT_TRUE(d["data"]["repName"].isNull());
  ASSERT_EQ(d["data"]["lines"].size(), 2u);
  // it1's null priceOut is filled from currentPriceOut 150, and its supply qty 5 becomes expected.
  // createdProductId is dropped.
  EXPECT_EQ(d["data"]["lines"][0]["priceOut"].asDouble(), 150);
  EXPECT_EQ(d["data"]["lines"][0]["expected"].asDouble(), 5);
  EXPECT_FALSE(d["data"]["lines"][0].get("createdProductId"));
  const std::string id = d["id"].asString();

  // Corrections; a second read shows them and does not read the supply.
  a = s.ops("till", json::Array{lineOp("it1", json::Map{{"name", "Чай"}, {"qty", 3.7}, {"priceIn", 100}}),
                                lineOp("it2", json::Map{{"name", "Сок"}, {"qty", 0}})}, kSupplyQ);
  a = s.ask("GET", kDraft + kSupplyQ, "till");
  EXPECT_EQ(a.v["data"]["data"]["lines"][0]["qty"].asDouble(), 3.7);
  // The second read uses the stored draft, so the supply was fetched only once.
  EXPECT_EQ(s.lg->callsTo("GET /api/supplies/supplyabc1").size(), 1u);
  s.h->wait(std::chrono::seconds(5));
  // Supply reconciliation drafts send no change events.
  EXPECT_TRUE(s.lg->events.empty());

  // Posting PUTs the items with no idempotency key. it1's qty 3.7 is sent as 3 and it2's qty 0 is
  // left out; the message then counts the result.
  auto p = s.post("till", id, a.v["data"]["version"].asInt(), kSupplyQ);
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.message(), "Проведено: новых 0, обновлено 1, партий 1");
  auto put = s.lg->callsTo("PUT /api/supplies/supplyabc1/items");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].body, R"({"items":[{"name":"Чай","priceIn":100,"qty":3}]})");
  EXPECT_EQ(put[0].idemKey, "");
  // A second post with the same version is a replay with the same body.
  auto replay = s.post("till", id, a.v["data"]["version"].asInt(), kSupplyQ);
  EXPECT_EQ(replay.headers.get("Idempotent-Replayed"), "true");
  EXPECT_EQ(replay.body, p.body);
  // Ops on the posted reconciliation do not open a new one.
  a = s.ops("till", json::Array{lineOp("it1", json::Map{})}, kSupplyQ);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Сверки этой поставки уже нет — откройте поставку заново");
}

TEST(ReceivingApi, SupplyReconciliationEdges) {
  Served s;
  // Every line at 0: the items route refuses, no approval, the draft stays.
  s.lg->supplies["supplyabc1"] = pendingSupply();
  auto a = s.ask("GET", kDraft + kSupplyQ, "till");
  // With every line at 0 the items route refuses, approve is never called, and the journal ends
  // with post.fail.
  a = s.ops("till", json::Array{lineOp("it1", json::Map{{"qty", 0}}), lineOp("it2", json::Map{{"qty", 0}})}, kSupplyQ);
  auto p = s.post("till", a.v["data"]["id"].asString(), a.v["data"]["version"].asInt(), kSupplyQ);
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.message(), "Нужна хотя бы одна позиция с количеством > 0");
  EXPECT_TRUE(s.lg->callsTo("POST /api/supplies/supplyabc1/approve").empty());
  auto j = s.ask("GET", std::string(kDraft) + "/journal" + kSupplyQ, "till").v["data"].asArray();
  EXPECT_EQ(j.back()["action"].asString(), "post.fail");

  // Approved meanwhile: the fixed answer, recorded and replayed.
  s.lg->supplies["supplyabc1"]["status"] = "approved";
  p = s.post("till", a.v["data"]["id"].asString(), a.v["data"]["version"].asInt(), kSupplyQ);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, R"({"message":"Поставка уже проведена","success":true})");
  p = s.post("till", a.v["data"]["id"].asString(), a.v["data"]["version"].asInt(), kSupplyQ);
  EXPECT_EQ(p.headers.get("Idempotent-Replayed"), "true");

  // Rejected: the reconciliation is discarded; the next read refuses.
  s.lg->supplies["supplyrej1"] = pendingSupply();
  const std::string q = "?scope=supply:supplyrej1";
  a = s.ask("GET", kDraft + q, "till");
  // Rejected after opening: the post answers 409 supply.closed and discards the reconciliation,
  // and the next read is refused with 409.
  s.lg->supplies["supplyrej1"]["status"] = "rejected";
  p = s.post("till", a.v["data"]["id"].asString(), a.v["data"]["version"].asInt(), q);
  EXPECT_EQ(p.status, 409);
  EXPECT_EQ(p.v["code"].asString(), "supply.closed");
  EXPECT_EQ(p.message(), "Поставку отклонили — сверка закрыта");
  a = s.ask("GET", kDraft + q, "till");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Поставка уже обработана — сверять нечего");
  // An unknown supply: the route's own answer.
  a = s.ask("GET", std::string(kDraft) + "?scope=supply:nosuchone", "till");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Поставка не найдена");
  s.lg->unreachable = true;
  // When the route is unreachable the read answers 502, with a different message from the guard's
  // down case.
  a = s.ask("GET", std::string(kDraft) + "?scope=supply:nosuchtwo", "till");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Касса не ответила — повторите через несколько секунд");
}

TEST(ReceivingApi, TwoDevicesOpeningOneSupplyGetOneDraft) {
  Served s;
  s.lg->supplies["supplyabc1"] = pendingSupply();
  gwtest::Answer a, b;
  std::thread t1([&] { a = s.ask("GET", kDraft + kSupplyQ, "till"); });
  std::thread t2([&] { b = s.ask("GET", kDraft + kSupplyQ, "quick2"); });
  t1.join();
  t2.join();
  // Two devices opening one supply at once get the same draft id, and the supply is fetched once.
  EXPECT_EQ(a.v["data"]["id"], b.v["data"]["id"]);
  EXPECT_EQ(s.lg->callsTo("GET /api/supplies/supplyabc1").size(), 1u);
}

}  // namespace
