// The one-shot phone receiving: a pending supply per reference, refusals,
// and two sends of one receiving at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "catalog_supplies/shop.h"

namespace {

using suptest::Shop;

std::string submit(json::Map extra, json::Array items) {
  json::Map b{{"items", std::move(items)}};
  for (const auto& kv : extra) b.set(kv.K, kv.V);
  return json::marshal(b);
}

json::Value line(const char* name, json::Value qty, const char* barcode = "") {
  json::Map l{{"name", name}, {"qty", std::move(qty)}, {"priceIn", 100}};
  if (*barcode) l.set("barcode", barcode);
  return l;
}

}  // namespace

TEST(ReceivingSubmit, PendingSupplyDuplicatesAndRefusals) {
  Shop s;
  auto a = s.call("POST", "/api/receiving/submit",
                  submit({{"clientRef", " ABC "}, {"mode", "LITE"}, {"supplierId", suptest::kDist}},
                         json::Array{line("Вода", 2.9, "4600001"), line("", 3, "777"), line("", 0)}));
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  const std::string number = a.v["data"]["number"].asString();
  EXPECT_EQ(a.v["message"].asString(), "Приёмка " + number + " отправлена на проверку");
  EXPECT_EQ(a.v["data"]["mode"].asString(), "full");
  EXPECT_EQ(a.v["data"]["positions"].asInt(), 2);
  EXPECT_EQ(a.v["data"]["totalQty"].asInt(), 5);
  EXPECT_EQ(s.value("SELECT status FROM supplies WHERE id = ?", id).asText(), "pending");
  EXPECT_EQ(s.value("SELECT source FROM supplies WHERE id = ?", id).asText(), "scan");
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM audit_logs WHERE action = 'receiving.submit' AND entity_id = ?", id).asInt(), 1);
  // Nothing reaches stock.
  EXPECT_EQ(s.value("SELECT qty FROM products WHERE id = ?", suptest::kWater).asInt(), 10);

  // The same reference in other letter case and without blanks.
  a = s.call("POST", "/api/receiving/submit", submit({{"clientRef", "abc"}}, json::Array{line("Другое", 1, "1")}));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Эта приёмка уже принята — повторно не создавали");
  EXPECT_EQ(a.v["data"]["supplyId"].asString(), id);
  EXPECT_TRUE(a.v["data"]["duplicate"].asBool());
  EXPECT_EQ(a.v["data"]["status"].asString(), "pending");

  struct Refusal {
    std::string body, message;
  } refusals[] = {
      {R"({"items": []})", "Приёмка пустая — отсканируйте хотя бы один товар"},
      {R"({"items": {"a": 1}})", "Приёмка пустая — отсканируйте хотя бы один товар"},
      {R"({"items": [{"name": "a", "qty": 0}, {"name": "b", "qty": -2}, {"name": "c"}, {"name": "d", "qty": "x"}]})",
       "Во всех позициях количество 0 — укажите, сколько принято"},
      {R"({"items": [{"name": "a", "qty": 1}, {"name": "b", "qty": 1e10}]})",
       "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества"},
      {R"({"items": [{"name": " ", "qty": 1}]})", "У позиции нет ни кода, ни названия"},
      {std::string(R"({"items": [{"name": "a", "qty": 1}], "supplierId": ")") + suptest::kDist2 + "\"}",
       "Поставщик не найден"},
  };
  const auto before = s.st.count("SELECT COUNT(*) FROM supplies");
  for (const auto& r : refusals) {
    a = s.call("POST", "/api/receiving/submit", r.body);
    EXPECT_EQ(a.status, 400) << r.body << " " << a.body;
    EXPECT_EQ(a.v["message"].asString(), r.message) << r.body;
  }
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM supplies"), before);
  // A fractional reference is not ours.
  a = s.call("POST", "/api/receiving/submit", R"({"items": [{"name": "a", "qty": 1}], "clientRef": 1.5})");
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported") << a.body;
}

TEST(ReceivingSubmit, TwoSendsOfOneReceivingMakeOneSupply) {
  Shop s;
  const std::string body = submit({{"clientRef", "RACE-1"}}, json::Array{line("Вода", 4, "4600001")});
  authtest::Answer x, y;
  std::thread t1([&] { x = s.call("POST", "/api/receiving/submit", body); });
  std::thread t2([&] { y = s.call("POST", "/api/receiving/submit", body); });
  t1.join();
  t2.join();
  std::multiset<int> statuses{x.status, y.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 201})) << x.body << " / " << y.body;
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM supplies WHERE client_ref = ?", "RACE-1").asInt(), 1);
  const auto& dup = x.status == 200 ? x : y;
  const auto& made = x.status == 201 ? x : y;
  EXPECT_EQ(dup.v["data"]["supplyId"].asString(), made.v["data"]["id"].asString());
}
