// Stock counts over real HTTP: start, counting by code, the add and set
// rules, uncount, refusals, confirm with sales and receipts since the count
// began, and revert.
#include <gtest/gtest.h>

#include "invshop.h"

using invtest::Answer;
using invtest::InvShop;
using invtest::kTea;
using invtest::kTeaCode;

namespace {

// Gives the counted line that a count answer carries under data.item.
const json::Value& itemOf(const Answer& a) { return a.v["data"]["item"]; }

}  // namespace

// "FULL" starts a full count and the name is trimmed, but blindCount sent as the string "true"
// leaves the count not blind. freshDays is 30 without being sent.
TEST(Inventory, StartCountAndUncount) {
  InvShop s;
  Answer a = s.call("POST", "/api/inventory", s.owner, R"({"type":"FULL","name":"  Осень  ","blindCount":"true"})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Инвентаризация начата (полная)");
  const std::string inv = a.v["data"]["id"].asString();
  EXPECT_EQ(a.v["data"]["status"].asString(), "draft");
  EXPECT_EQ(a.v["data"]["name"].asString(), "Осень");
  EXPECT_EQ(a.v["data"]["blindCount"].asBool(true), false);
  EXPECT_EQ(a.v["data"]["freshDays"].asDouble(), 30);
  // Every active product but the kit, each with its stock of the moment.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_items WHERE inventory_id = ?", inv),
            s.count("SELECT COUNT(*) FROM products WHERE branch_id = ? AND is_active = 1 AND is_kit = 0", s.st.branch));
  EXPECT_EQ(s.value("SELECT device_name FROM inventory_devices WHERE inventory_id = ? AND role = 'desk'", inv).asText(),
            "Компьютер кассы");

  // The staff who may count: by role, unless the user's own row denies it;
  // the cashier by a right of their own.
  const std::string merch = s.value("SELECT id FROM users WHERE role = ?", "merchandiser").asText();
  // Denies the merchandiser's right through their own permission row, which keeps them off the
  // staff list below despite their role.
  invtest::insert(s.st.db, "user_permissions", {{"id", "upm2"}, {"user_id", merch}, {"permission_key", "stock.inventory"},
                                                {"is_allowed", false}});
  Answer staff = s.call("GET", "/api/inventory/staff", s.owner);
  ASSERT_EQ(staff.status, 200) << staff.body;
  // Three names in this order, the cashier included.
  EXPECT_EQ(json::marshal(staff.v["data"][0]["name"]) + json::marshal(staff.v["data"][1]["name"]) +
                json::marshal(staff.v["data"][2]["name"]),
            R"("Владелец""Кассир Борис""Менеджер Анна")");
  EXPECT_EQ(staff.v["data"].size(), 3u) << staff.body;

  Answer second = s.call("POST", "/api/inventory", s.owner, "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.message(), "Уже есть незакрытая инвентаризация — закройте её сначала");

  // By a padded code, then by an extra code: add, set, and a negative add.
  a = s.count(inv, {{"barcode", std::string("  ") + kTeaCode + " "}, {"qtyFact", 2}, {"mode", "add"}, {"scanned", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Чай: посчитано 2");
  EXPECT_EQ(itemOf(a)["qtyFact"].asInt(), 2);
  EXPECT_EQ(itemOf(a)["qtySystem"].asInt(), 8);
  EXPECT_TRUE(itemOf(a)["counted"].asBool());
  EXPECT_EQ(a.v["data"]["summary"]["counted"].asInt(), 1);
  // Starting from 2: add 3 gives 5 (delta 3), and set "7" gives 7 (delta 2). Add -3.9 is cut to
  // -3, giving 4. Add -9 stops at 0, so the delta is -4, the units actually removed. A null
  // quantity with no mode changes nothing, and set 3.9 gives 3.
  struct Step {
    json::Value qty;
    const char* mode;
    int64_t fact, delta;
  } steps[] = {
      {3, "add", 5, 3},    {json::Value("7"), "set", 7, 2}, {-3.9, "add", 4, -3},
      {-9, "add", 0, -4},  {json::Value(), "", 0, 0},      {3.9, "set", 3, 3},
  };
  for (const auto& st : steps) {
    // The lower-case extra code still finds the tea.
    a = s.count(inv, {{"barcode", "tea-old"}, {"qtyFact", st.qty}, {"mode", st.mode}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(itemOf(a)["qtyFact"].asInt(), st.fact) << json::marshal(st.qty);
    EXPECT_EQ(s.count("SELECT delta FROM inventory_scans WHERE product_id = ? ORDER BY rowid DESC LIMIT 1", kTea), st.delta);
  }
  EXPECT_TRUE(itemOf(a)["scanned"].asBool());  // once scanned, it stays
  // The count's answer is the document's own line and summary.
  Answer doc = s.call("GET", "/api/inventory/" + inv, s.owner);
  EXPECT_EQ(json::marshal(doc.v["data"]["summary"]), json::marshal(a.v["data"]["summary"]));
  for (const auto& it : doc.v["data"]["items"].asArray())
    if (it["productId"].asString() == kTea) {
      json::Value line = it;
      line.ifMap()->erase("byDevice");
      EXPECT_EQ(json::marshal(line), json::marshal(itemOf(a)));
    }
  // The deltas so far are 2 + 3 + 2 − 3 − 4 + 0 + 3 = 3, equal to the final 3 counted.
  EXPECT_EQ(s.count("SELECT SUM(delta) FROM inventory_scans WHERE product_id = ?", kTea), 3);

  // Refusals.
  EXPECT_EQ(s.count(inv, {{"productId", kTea}, {"qtyFact", "abc"}}).message(), "Укажите количество");
  EXPECT_EQ(s.count(inv, {{"productId", kTea}}).status, 400);
  // 2147483648 is one past the 32-bit signed maximum and is refused as too large.
  Answer big = s.count(inv, {{"productId", kTea}, {"qtyFact", 2147483648.0}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.message(), "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества");
  // A barcode shared by a model's variants is refused with 409, with the model's details under
  // errors.
  Answer model = s.count(inv, {{"barcode", invtest::kModelCode}, {"qtyFact", 1}});
  EXPECT_EQ(model.status, 409) << model.body;
  EXPECT_EQ(model.message(), "Код общий для модели «Куртка» — выберите размер и цвет");
  EXPECT_EQ(json::marshal(model.v["errors"]),
            R"({"code":"model","model":{"axes":["size"],"barcode":"2000000000015","modelId":"mjacket0000000000001","name":"Куртка"}})");
  // An unknown productId is refused even with a valid barcode beside it, so the barcode does not
  // stand in for the id.
  EXPECT_EQ(s.count(inv, {{"productId", "nosuch"}, {"barcode", kTeaCode}, {"qtyFact", 1}}).message(), "Товар не найден");
  EXPECT_EQ(s.count(inv, {{"barcode", "NOPE"}, {"qtyFact", 1}}).status, 404);
  EXPECT_TRUE(invtest::handedOver(s.count(inv, {{"productId", kTea}, {"qtyFact", json::Map{}}})));
  EXPECT_TRUE(invtest::handedOver(s.count(inv, {{"productId", 5}, {"qtyFact", 1}})));
  // Seven scan rows: the first count plus the six steps. None of the refusals logged one.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_scans WHERE product_id = ?", kTea), 7);

  // Uncount of a full count keeps the line, not counted, and logs minus the count.
  a = s.call("DELETE", "/api/inventory/" + inv + "/items/" + kTea, s.owner);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Счёт позиции отменён");
  EXPECT_EQ(s.count("SELECT counted + qty_fact FROM inventory_items WHERE inventory_id = ? AND product_id = 'ptea'", inv), 0);
  EXPECT_EQ(s.count("SELECT SUM(delta) FROM inventory_scans WHERE product_id = ?", kTea), 0);
  EXPECT_EQ(s.call("DELETE", "/api/inventory/" + inv + "/items/nosuch", s.owner).message(), "Позиция не найдена");

  // Cancel removes the draft with all that hangs on it; a second cancel 404.
  EXPECT_EQ(s.call("DELETE", "/api/inventory/" + inv, s.owner).message(), "Инвентаризация отменена");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_scans WHERE inventory_id = ?", inv), 0);
  EXPECT_EQ(s.call("DELETE", "/api/inventory/" + inv, s.owner).status, 404);
}

// A partial count holds no lines of its own at the start, and the document lists the catalogue as
// fromCatalog rows. A counted product's line then comes first, with its units attributed to the
// desk device.
TEST(Inventory, PartialCountListsTheCatalogueAndUncountRemovesTheLine) {
  InvShop s;
  const std::string inv = s.start({{"type", "partial"}});
  Answer one = s.call("GET", "/api/inventory/" + inv, s.owner);
  ASSERT_EQ(one.status, 200) << one.body;
  const auto& items = one.v["data"]["items"].asArray();
  ASSERT_FALSE(items.empty());
  for (const auto& it : items) EXPECT_TRUE(it["fromCatalog"].asBool());
  EXPECT_EQ(one.v["data"]["summary"]["totalPositions"].asInt(), 0);
  ASSERT_EQ(s.count(inv, {{"productId", kTea}, {"qtyFact", 4}}).status, 200);
  one = s.call("GET", "/api/inventory/" + inv, s.owner);
  EXPECT_EQ(one.v["data"]["items"][0]["productId"].asString(), kTea);
  EXPECT_EQ(one.v["data"]["items"][0]["byDevice"][0]["units"].asInt(), 4);
  EXPECT_EQ(one.v["data"]["items"][0]["byDevice"][0]["role"].asString(), "desk");
  // In a partial count, the uncount removes the line and its scans instead of keeping a zero line.
  ASSERT_EQ(s.call("DELETE", "/api/inventory/" + inv + "/items/" + kTea, s.owner).status, 200);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_items WHERE inventory_id = ?", inv), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_scans WHERE inventory_id = ?", inv), 0);

  // The list and the current draft with paging.
  Answer list = s.call("GET", "/api/inventory", s.owner);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.v["data"][0]["id"].asString(), inv);
  // Two items from offset 1 out of more than two; an offset that is not a number is refused.
  Answer cur = s.call("GET", "/api/inventory/current?limit=2&offset=1", s.owner);
  ASSERT_EQ(cur.status, 200) << cur.body;
  EXPECT_EQ(cur.v["data"]["items"].size(), 2u);
  EXPECT_GT(cur.v["data"]["itemsTotal"].asInt(), 2);
  EXPECT_NE(s.call("GET", "/api/inventory/current?offset=1a", s.owner).status, 200);
}

// System 8, counted 10; then 3 are sold and 5 received after the start, leaving stock at 10. The
// figures agree: 8 − 3 + 5 equals the 10 counted, and the line shows diff 0.
TEST(Inventory, ConfirmWithSalesAndReceiptsSinceTheCountAndRevert) {
  InvShop s;
  const std::string inv = s.start({{"type", "partial"}});
  ASSERT_EQ(s.count(inv, {{"productId", kTea}, {"qtyFact", 10}}).status, 200);  // system 8
  // After the count began: 3 sold (from the batch) and 5 received.
  s.soldAt(kTea, 3, invtest::hoursAgo(-0.01));
  // Takes the 3 sold units out of batch bt1 by hand, from 8 down to 5.
  s.st.db.exec(invtest::bg(), "UPDATE product_batches SET qty_remaining = 5 WHERE id = 'bt1'");
  const std::string got = s.received(kTea, 5, 120, invtest::hoursAgo(-0.01));
  ASSERT_EQ(s.qtyOf(kTea), 10);
  Answer doc = s.call("GET", "/api/inventory/" + inv, s.owner);
  EXPECT_EQ(doc.v["data"]["items"][0]["sold"].asInt(), 3);
  EXPECT_EQ(doc.v["data"]["items"][0]["received"].asInt(), 5);
  EXPECT_EQ(doc.v["data"]["items"][0]["diff"].asInt(), 0);
  EXPECT_EQ(doc.v["data"]["summary"]["matched"].asInt(), 1);

  Answer c = s.confirm(inv);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.message(), "Инвентаризация закрыта. Посчитано 1, остатки обновлены (1)");
  EXPECT_EQ(s.qtyOf(kTea), 7);  // counted less sold, not plus received
  EXPECT_EQ(s.count("SELECT diff FROM inventory_items WHERE inventory_id = ?", inv), 0);
  // Packs both into one number: 3 sold times 10, plus 5 received, is 35.
  EXPECT_EQ(s.count("SELECT qty_sold * 10 + qty_received FROM inventory_items WHERE inventory_id = ?", inv), 35);
  // 3 units drawn from the batches: the oldest first (no expiry dates).
  EXPECT_EQ(s.remaining("bt1") + s.remaining(got), 7);
  EXPECT_EQ(s.confirm(inv).message(), "Уже закрыта");
  EXPECT_EQ(s.call("DELETE", "/api/inventory/" + inv, s.owner).status, 409);
  Answer adj = s.call("GET", "/api/inventory/" + inv + "/adjustments", s.owner);
  ASSERT_EQ(adj.status, 200);
  // The adjustment records the stock before the confirm (10) and after it (7).
  EXPECT_EQ(adj.v["data"][0]["qtyBefore"].asInt(), 10);
  EXPECT_EQ(adj.v["data"][0]["qtyAfter"].asInt(), 7);

  // Only the owner may revert; the manager is refused.
  EXPECT_EQ(s.revert(inv, {}, s.manager).message(), "Возвращать остатки может только владелец");
  Answer r = s.revert(inv);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.message(), "Остатки возвращены к состоянию до инвентаризации: 1 поз.");
  // The revert restores 10 and gives each batch back its 5.
  EXPECT_EQ(s.qtyOf(kTea), 10);
  EXPECT_EQ(s.remaining("bt1"), 5);
  EXPECT_EQ(s.remaining(got), 5);
  // A second revert finds nothing left to return.
  EXPECT_EQ(s.revert(inv).message(), "Нечего возвращать: эти позиции уже возвращены или не менялись");

  // A copy continues from it, blind, with today's local date in its name.
  Answer copy = s.call("POST", "/api/inventory/" + inv + "/copy", s.owner, "");
  ASSERT_EQ(copy.status, 201) << copy.body;
  EXPECT_EQ(copy.v["data"]["name"].asString().rfind("Копия инвентаризации от ", 0), 0u);
  EXPECT_TRUE(copy.v["data"]["blindCount"].asBool());
  EXPECT_EQ(copy.v["data"]["items"][0]["qtyFact"].asInt(), 10);
  EXPECT_EQ(copy.v["data"]["items"][0]["qtySystem"].asInt(), 10);
}
