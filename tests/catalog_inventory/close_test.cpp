// Cycles, the write-off gate with a manager PIN, and the confirm and revert
// under concurrent requests and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "catalog/inventory/inventory.h"
#include "invshop.h"
#include "sqlitedb/db.h"

using invtest::Answer;
using invtest::InvShop;
using invtest::kSugar;
using invtest::kTea;

namespace {

// A product whose 600 units at 100 are a 60 000 shortage when counted 0.
void bigShelf(InvShop& s) {
  // The 60 000 is above the 50 000 limit named in the gate's refusal, so counting this product at
  // zero trips the PIN check.
  s.addProduct("pbig", s.st.branch, {{"name", "Ящик"}, {"price_in", 100}, {"price_out", 150}, {"qty", 600}});
}

}  // namespace

// Runs the life of one cycle. A second open cycle is refused, a draft inventory blocks closing,
// and a copy of the confirmed count joins the same cycle. The owner deletes the cycle once it is
// closed, after which its inventories lose their cycleId.
TEST(InventoryCycles, OneOpenCycleCoverageAndOwnerDelete) {
  InvShop s;
  Answer c = s.call("POST", "/api/inventory/cycles", s.owner, R"({"name":"  Весна  "})");
  ASSERT_EQ(c.status, 201) << c.body;
  EXPECT_EQ(c.message(), "Цикл инвентаризации начат");
  EXPECT_EQ(c.v["data"]["name"].asString(), "Весна");
  const std::string cycle = c.v["data"]["id"].asString();
  // The cycle created above is still open, so this start is refused.
  EXPECT_EQ(s.call("POST", "/api/inventory/cycles", s.owner, "{}").message(), "Уже есть открытый цикл — закройте его сначала");

  const std::string inv = s.start({{"type", "edit"}, {"cycleId", cycle}});
  ASSERT_EQ(s.count(inv, {{"productId", kTea}, {"qtyFact", 8}}).status, 200);
  // The inventory counted above is still a draft, so the close is refused until it is confirmed.
  EXPECT_EQ(s.call("POST", "/api/inventory/cycles/" + cycle + "/close", s.owner, "").message(),
            "В цикле есть незакрытая инвентаризация — закройте её сначала");
  ASSERT_EQ(s.confirm(inv).status, 200);
  // The copy lands in the cycle too (the cycle view lists two inventories) and already carries the
  // tea line, which is why tea shows as counted twice.
  const std::string inv2 = s.call("POST", "/api/inventory/" + inv + "/copy", s.owner, "").v["data"]["id"].asString();
  ASSERT_EQ(s.count(inv2, {{"productId", kSugar}, {"qtyFact", 10}}).status, 200);
  ASSERT_EQ(s.confirm(inv2).status, 200);

  Answer one = s.call("GET", "/api/inventory/cycles/" + cycle, s.owner);
  ASSERT_EQ(one.status, 200) << one.body;
  const json::Value& d = one.v["data"];
  EXPECT_EQ(d["inventories"].size(), 2u);
  ASSERT_EQ(d["items"].size(), 2u);
  EXPECT_EQ(d["items"][0]["name"].asString(), "Сахар");  // by name in the locale's order
  EXPECT_EQ(d["items"][1]["times"].asInt(), 2);          // tea: counted in both, the later wins
  EXPECT_EQ(d["items"][1]["inventoryId"].asString(), inv2);
  EXPECT_EQ(d["summary"]["covered"].asInt(), 2);
  // Covered plus uncovered adds up to the branch's active products; here tea and sugar are the
  // covered two.
  EXPECT_EQ(d["summary"]["uncovered"].asInt(), d["summary"]["activeProducts"].asInt() - 2);
  EXPECT_EQ(d["uncovered"][0]["productId"].asString(), "pwater");  // most stock first
  EXPECT_EQ(s.call("GET", "/api/inventory/cycles", s.owner).v["data"][0]["inventories"].asInt(), 2);

  // A manager's delete is refused by role.
  EXPECT_EQ(s.call("DELETE", "/api/inventory/cycles/" + cycle, s.manager).message(), "Удалять циклы может только владелец");
  net::Headers elev;
  elev.set("X-Elevation", "token");
  EXPECT_TRUE(invtest::handedOver(s.call("DELETE", "/api/inventory/cycles/" + cycle, s.owner, "", elev)));
  Answer closed = s.call("POST", "/api/inventory/cycles/" + cycle + "/close", s.owner, "");
  EXPECT_EQ(closed.message(), "Цикл закрыт");
  // A second close of the same cycle gets its own message instead of closing again.
  EXPECT_EQ(s.call("POST", "/api/inventory/cycles/" + cycle + "/close", s.owner, "").message(), "Цикл уже закрыт");
  EXPECT_EQ(s.call("DELETE", "/api/inventory/cycles/" + cycle, s.owner).message(),
            "Цикл удалён, инвентаризации остались в истории");
  EXPECT_TRUE(s.call("GET", "/api/inventory", s.owner).v["data"][0]["cycleId"].isNull());
  EXPECT_NE(s.call("GET", "/api/inventory/" + inv + "/foo", s.owner).status, 200);  // the fallback's
}

TEST(InventoryGate, ManagerPinAboveTheWriteOffLimit) {
  InvShop s;
  bigShelf(s);
  // Each call starts a partial count and records pbig at 0, so a confirm without a PIN meets the
  // 60 000 shortage.
  auto shortage = [&] {
    const std::string inv = s.start({{"type", "partial"}});
    EXPECT_EQ(s.count(inv, {{"productId", "pbig"}, {"qtyFact", 0}}).status, 200);
    return inv;
  };
  std::string inv = shortage();
  Answer a = s.confirm(inv, {}, s.manager);
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.message(), "Недостача 60000 ₸ больше 50000 ₸ — нужен PIN менеджера");
  // An empty PIN is refused just like no PIN.
  EXPECT_EQ(s.confirm(inv, {{"pin", ""}}, s.manager).status, 403);
  // The owner issues a PIN; the manager's confirm then carries it.
  Answer pin = s.call("POST", "/api/auth/pin", s.owner, "{}");
  ASSERT_EQ(pin.status, 201) << pin.body;
  a = s.confirm(inv, {{"pin", pin.v["data"]["pin"]}}, s.manager);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["shortageValue"].asInt(), 60000);
  EXPECT_EQ(s.qtyOf("pbig"), 0);
  // The PIN is spent.
  s.st.db.exec(invtest::bg(), "UPDATE products SET qty = 600 WHERE id = 'pbig'");
  inv = shortage();
  a = s.confirm(inv, {{"pin", pin.v["data"]["pin"]}}, s.manager);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "PIN не найден или истёк");
  // No limit (0) or a limit that is no number: no PIN asked.
  for (const char* limit : {"0", R"("abc")"}) {
    s.setting("inventory.write_off_limit", limit);
    s.st.db.exec(invtest::bg(), "UPDATE products SET qty = 600 WHERE id = 'pbig'");
    // In the first round, the draft refused above is still open and is reused. After it is
    // confirmed, the second round starts a fresh one.
    if (s.count("SELECT COUNT(*) FROM inventories WHERE status = ?", "draft") == 0) inv = shortage();
    a = s.confirm(inv, {}, s.manager);
    EXPECT_EQ(a.status, 200) << limit << a.body;
  }
  // Zeroing what nobody counted writes it off too: above the limit it asks.
  s.setting("inventory.write_off_limit", "50000");
  s.st.db.exec(invtest::bg(), "UPDATE products SET qty = 600 WHERE id = 'pbig'");
  // A full count started by the manager with nothing counted, so only zeroing the uncounted lines
  // would write anything off.
  inv = s.start({}, s.manager);
  EXPECT_EQ(s.confirm(inv, {{"uncounted", "zero"}}, s.manager).status, 403);
  // "Zero" with a capital letter is not taken as zeroing: the mode is stored as keep, pbig keeps
  // 600, and no PIN is needed.
  a = s.confirm(inv, {{"uncounted", "Zero"}}, s.manager);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.value("SELECT uncounted_mode FROM inventories WHERE id = ?", inv).asText(), "keep");
  EXPECT_EQ(s.qtyOf("pbig"), 600);
}

// Sugar's ten units lie in two batches of five, bs1 and bs2. The draws are stored per batch so the
// revert can give each batch back its own units.
TEST(InventoryClose, ZeroingAndExpiryOrderedDrawsRevertToTheirBatches) {
  InvShop s;
  // Counted 4 of 10: six units leave by expiry (bs2 first), not by receipt.
  std::string inv = s.start({{"type", "partial"}});
  ASSERT_EQ(s.count(inv, {{"productId", kSugar}, {"qtyFact", 4}}).status, 200);
  // Removing 6 takes all 5 from bs2 and 1 from bs1, as the recorded batch_ops show.
  ASSERT_EQ(s.confirm(inv).status, 200);
  EXPECT_EQ(s.remaining("bs2"), 0);
  EXPECT_EQ(s.remaining("bs1"), 4);
  EXPECT_EQ(s.value("SELECT batch_ops FROM inventory_adjustments WHERE inventory_id = ?", inv).asText(),
            R"([{"id":"bs2","took":5},{"id":"bs1","took":1}])");
  ASSERT_EQ(s.revert(inv).status, 200);
  EXPECT_EQ(s.remaining("bs1"), 5);
  EXPECT_EQ(s.remaining("bs2"), 5);
  EXPECT_EQ(s.qtyOf(kSugar), 10);

  // A full count zeroing every line nobody counted, and its revert.
  inv = s.start();
  ASSERT_EQ(s.count(inv, {{"productId", kTea}, {"qtyFact", 8}}).status, 200);
  Answer a = s.confirm(inv, {{"uncounted", "zero"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.message().find("обнулено необойдённых"), std::string::npos) << a.message();
  EXPECT_EQ(s.qtyOf(kSugar), 0);
  EXPECT_EQ(s.remaining("bs1") + s.remaining("bs2"), 0);
  EXPECT_EQ(s.qtyOf(kTea), 8);
  // The revert of the zeroing restores sugar to 10 and each batch to 5 again.
  a = s.revert(inv);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.remaining("bs1"), 5);
  EXPECT_EQ(s.remaining("bs2"), 5);
  EXPECT_EQ(s.qtyOf(kSugar), 10);
}

// A trigger makes the sugar update fail partway through the confirm. Tea, settled in the same
// confirm, must show no change either, so the whole settlement is undone together.
TEST(InventoryClose, FailedSettlementLeavesTheDraft) {
  InvShop s;
  const std::string inv = s.start({{"type", "partial"}});
  ASSERT_EQ(s.count(inv, {{"productId", kTea}, {"qtyFact", 3}}).status, 200);
  ASSERT_EQ(s.count(inv, {{"productId", kSugar}, {"qtyFact", 2}}).status, 200);
  {
    // The trigger is stored in the database file, so the shop's own connection meets it on its
    // next update.
    sqlitedb::DB plain = sqlitedb::OpenPlain(s.st.file, 1);
    plain.exec(invtest::bg(),
               "CREATE TRIGGER sugar_fails BEFORE UPDATE OF qty ON products WHEN NEW.id = 'psugar' BEGIN SELECT "
               "RAISE(ABORT, 'disk full'); END");
    plain.close();
  }
  Answer a = s.confirm(inv);
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(s.value("SELECT status FROM inventories WHERE id = ?", inv).asText(), "draft");
  // Tea would go from 8 to 3 if its part of the settlement had been kept; the 8 and the untouched
  // batch show it was not.
  EXPECT_EQ(s.qtyOf(kTea), 8);
  EXPECT_EQ(s.remaining("bt1"), 8);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_adjustments WHERE inventory_id = ?", inv), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE doc_id = ?", inv), 0);
  // With the trigger gone, the same draft confirms and tea takes its counted 3.
  s.st.db.exec(invtest::bg(), "DROP TRIGGER sugar_fails");
  a = s.confirm(inv);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.qtyOf(kTea), 3);
}

// Each phase runs threads against the same shop and then checks the totals. Six starts yield one
// draft, eight add-mode counts of 1 yield one line of 8, thirty scans survive repeated commits,
// and of two confirms only one settles.
TEST(InventoryConcurrency, StartsCountsCommitsAndConfirms) {
  InvShop s;
  // Six starts at once: one draft.
  std::atomic<int> made{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      // made counts only 201 answers; the other starts find a draft already there.
      if (s.call("POST", "/api/inventory", s.owner, R"({"type":"partial"})").status == 201) ++made;
    });
  for (auto& t : ts) t.join();
  ts.clear();
  EXPECT_EQ(made.load(), 1);
  const std::string inv = s.value("SELECT id FROM inventories WHERE status = ?", "draft").asText();
  ASSERT_FALSE(inv.empty());

  // Eight first counts of one product at once: one line.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] { s.count(inv, {{"productId", kTea}, {"qtyFact", 1}, {"mode", "add"}}); });
  for (auto& t : ts) t.join();
  ts.clear();
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_items WHERE inventory_id = ? AND product_id = 'ptea'", inv), 1);
  EXPECT_EQ(s.count("SELECT qty_fact FROM inventory_items WHERE inventory_id = ? AND product_id = 'ptea'", inv), 8);

  // Scans into the area while it is committed: none is lost.
  const std::string pass = "/api/inventory/" + inv + "/pass";
  std::atomic<bool> scanning{true};
  std::thread scanner([&] {
    for (int i = 0; i < 30; ++i) EXPECT_EQ(s.call("POST", pass + "/scan", s.owner, R"({"productId":"psugar"})").status, 200);
    scanning = false;
  });
  std::thread committer([&] {
    while (scanning) s.call("POST", pass + "/commit", s.owner, "");
  });
  scanner.join();
  committer.join();
  // A last commit moves any scans that landed after the committer stopped, so the total reaches
  // 30.
  s.call("POST", pass + "/commit", s.owner, "");
  EXPECT_EQ(s.count("SELECT qty_fact FROM inventory_items WHERE inventory_id = ? AND product_id = 'psugar'", inv), 30);

  // Two confirms at once: one settles, the other changes nothing.
  int statuses[2] = {0, 0};
  std::thread c1([&] { statuses[0] = s.confirm(inv).status; });
  std::thread c2([&] { statuses[1] = s.confirm(inv).status; });
  c1.join();
  c2.join();
  EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
  // The losing confirm may get either 409 or 400; the test accepts both.
  EXPECT_TRUE(std::max(statuses[0], statuses[1]) == 409 || std::max(statuses[0], statuses[1]) == 400);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_adjustments WHERE inventory_id = ?", inv), 1);  // tea matched
  // Sugar's stock becomes the 30 scanned units.
  EXPECT_EQ(s.qtyOf(kSugar), 30);
}

namespace {

// The units sold since each counted line's count began, read with the
// branch's sales since the earliest start driving it, give what the read
// driven by the count's lines gives: per line start, completed statuses only,
// the branch only, up to the upper time.
TEST(InventorySince, SoldSinceEachLineStartWhicheverReadDrivesIt) {
  InvShop s;
  const std::string inv = s.start();
  // The second code counts the sugar, which the later updates and expected sums key on.
  for (const char* code : {invtest::kTeaCode, "4870002000019"})
    ASSERT_EQ(s.count(inv, json::Map{{"barcode", code}, {"qtyFact", 1}}).status, 200);
  auto& db = s.st.db;
  // Tea's count starts 10 hours ago and sugar's 2 hours ago, so each line has its own window.
  db.exec(invtest::bg(), "UPDATE inventory_items SET count_started_at = ? WHERE inventory_id = ? AND product_id = ?",
          rettest::hoursAgo(10), inv, kTea);
  db.exec(invtest::bg(), "UPDATE inventory_items SET count_started_at = ? WHERE inventory_id = ? AND product_id = ?",
          rettest::hoursAgo(2), inv, kSugar);
  // Worked sums with no upper time. Tea gets 2: the 1 is before its start, and the 8 sits in an
  // open sale. Sugar gets 4 + 16 = 20: the 3 is before its start, and partial_returned counts.
  s.soldAt(kTea, 1, rettest::hoursAgo(20));  // before the tea's start
  s.soldAt(kTea, 2, rettest::hoursAgo(5));
  s.soldAt(kSugar, 3, rettest::hoursAgo(5));  // before the sugar's start
  s.soldAt(kSugar, 4, rettest::hoursAgo(1));
  const std::string open = s.soldAt(kTea, 8, rettest::hoursAgo(4));
  db.exec(invtest::bg(), "UPDATE sales SET status = 'open' WHERE id = ?", open);
  const std::string returned = s.soldAt(kSugar, 16, rettest::hoursAgo(1.5));
  db.exec(invtest::bg(), "UPDATE sales SET status = 'partial_returned' WHERE id = ?", returned);
  // Maps the first column, the product id, to the second, its summed quantity.
  auto sums = [&](const std::string& sql, const sqlitedb::Args& args) {
    std::map<std::string, std::int64_t> out;
    for (const auto& r : db.queryv(invtest::bg(), sql, args)) out[r[0].asText()] = r[1].asInt();
    return out;
  };
  const std::string byLines =
      "SELECT ii.product_id, COALESCE(SUM(si.qty), 0) FROM inventory_items ii JOIN sale_items si ON si.product_id = "
      "ii.product_id JOIN sales s ON s.id = si.sale_id AND s.status IN ('completed', 'returned', 'partial_returned') "
      "AND s.completed_at >= ii.count_started_at AND s.branch_id = ?";
  const std::string where = " WHERE ii.inventory_id = ? AND ii.counted = 1 AND ii.count_started_at IS NOT NULL GROUP BY 1";
  struct Case {
    const char* what;
    json::Value upper;
    std::map<std::string, std::int64_t> want;
  } cases[] = {
      {"no upper time", json::Value(), {{kTea, 2}, {kSugar, 20}}},
      {"up to 3 hours ago", json::Value(rettest::hoursAgo(3)), {{kTea, 2}}},
  };
  for (const auto& c : cases) {
    auto q = catalog::sinceQuery(catalog::Since::Sold, inv, s.st.branch, c.upper, nullptr);
    const auto got = sums(q.sql, q.args);
    EXPECT_EQ(got, c.want) << c.what;
    std::string oracle = byLines;
    sqlitedb::Args args{s.st.branch};
    // The upper-time argument goes in before the inventory id because its placeholder comes before
    // the one in the WHERE clause.
    if (!c.upper.isNull()) oracle += " AND s.completed_at <= ?", args.emplace_back(c.upper.asString());
    args.emplace_back(inv);
    EXPECT_EQ(got, sums(oracle + where, args)) << c.what;
  }
  // Another branch's view sees none of these sales.
  auto other = catalog::sinceQuery(catalog::Since::Sold, inv, "cbranchnone000000000", json::Value(), nullptr);
  EXPECT_TRUE(sums(other.sql, other.args).empty());
}

}  // namespace
