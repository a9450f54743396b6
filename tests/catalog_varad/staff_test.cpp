// Assemblers: the agreement, the removal of an assembler, the reassignment
// of marketplace sales.
#include <gtest/gtest.h>

#include "catalog/varad/varadorders.h"
#include "catalog_varad/vshop.h"

namespace {

using vartest::bg;
using vartest::Shop;

TEST(VaradStaff, AgreementKickAndReassign) {
  Shop s;
  auto a = s.call("GET", "/api/integrations/varad/assembly/nda", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"accepted":false,"text":""})");
  a = s.call("POST", "/api/integrations/varad/assembly/nda-accept", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  // Accepting while no agreement text is configured still succeeds, and it records the literal
  // version "empty" for the user.
  EXPECT_EQ(s.value("SELECT nda_version FROM users WHERE id = ?", s.st.cashier.id).asText(), "empty");
  // The setting value is stored JSON-encoded, which is why the raw string holds quotes.
  s.setting("varad.assembler_nda_text", R"("Не разглашать")");
  a = s.call("POST", "/api/integrations/varad/assembly/nda-accept", s.cashier);
  EXPECT_EQ(s.value("SELECT nda_version FROM users WHERE id = ?", s.st.cashier.id).asText(),
            catalog::ndaVersion("Не разглашать"));
  // ndaVersion gives 16 characters for this text, and that value is what the users column
  // receives.
  EXPECT_EQ(catalog::ndaVersion("Не разглашать").size(), 16u);
  // Once the current text's version has been accepted, the status reports accepted and echoes the
  // text.
  a = s.call("GET", "/api/integrations/varad/assembly/nda", s.cashier);
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"accepted":true,"text":"Не разглашать"})");

  // Kick: phone sessions end; assembled group orders go back to the pool.
  zktest::insert(s.st.db, "mobile_sessions", {{"id", "ms1"}, {"branch_id", s.st.branch}, {"user_id", s.st.cashier.id},
                                              {"last_seen_at", "2024-01-01 00:00:00.000"}});
  // K-1 is a group assembly with picking progress in its payload and a pushed flag. K-2 is given
  // to the same assembler but is not a group assembly, so only K-1 can be rolled back.
  s.stored("K-1", "assembled", json::Map{{"assembly", json::Map{{"picked", json::Map{}}}}, {"assemblePushed", true}});
  s.stored("K-2", "assembled", json::Map{});
  s.st.db.exec(bg(), "UPDATE channel_orders SET group_assembly = 1, assembler_id = ? WHERE external_order_id = 'K-1'",
               s.st.cashier.id);
  s.st.db.exec(bg(), "UPDATE channel_orders SET assembler_id = ? WHERE external_order_id = 'K-2'", s.st.cashier.id);
  a = s.call("POST", "/api/integrations/varad/assembly/" + s.st.cashier.id + "/kick", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  // rolledBack counts only the assembler's group-assembly orders, and sessions counts the one
  // phone session inserted above.
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"rolledBack":1,"sessions":1})");
  // Rollback returns the order to "accepted", clears its assembler and drops the payload's picking
  // progress, but assemblePushed survives.
  EXPECT_EQ(s.col("local_status", "K-1"), "accepted");
  EXPECT_EQ(s.col("assembler_id", "K-1"), "NULL");
  EXPECT_FALSE(s.payload("K-1").asMap().contains("assembly"));
  EXPECT_TRUE(s.payload("K-1")["assemblePushed"].asBool());
  // The order without group assembly keeps its assembled state.
  EXPECT_EQ(s.col("local_status", "K-2"), "assembled");
  // A repeated kick finds no sessions and nothing to roll back, so both counts are zero rather
  // than an error.
  a = s.call("POST", "/api/integrations/varad/assembly/" + s.st.cashier.id + "/kick", s.owner);
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"rolledBack":0,"sessions":0})");
  // An id that matches no user answers 404.
  a = s.call("POST", "/api/integrations/varad/assembly/czzzzzzzzzzzzzzzzzzzzzzzz/kick", s.owner);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Сотрудник не найден");

  // Reassign: owner only; a manager is refused whatever keys it holds.
  a = s.call("POST", "/api/integrations/varad/sales/reassign", s.manager, R"({"userId":"x"})");
  // The manager is refused for its role alone, before the body is considered.
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "Нет доступа для вашей роли");
  // The owner naming an unknown user gets 404.
  a = s.call("POST", "/api/integrations/varad/sales/reassign", s.owner, R"({"userId":"nobody"})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Сотрудник не найден или уволен");
  // Two completed sales owned by the owner. Each is linked through sale_id to a stored marketplace
  // order, which is what makes it a marketplace sale.
  for (const char* id : {"srv1", "srv2"}) {
    zktest::insert(s.st.db, "sales", {{"id", id}, {"branch_id", s.st.branch}, {"shift_id", saletest::kShift},
                                      {"user_id", s.st.owner.id}, {"receipt_no", std::string("R-") + id},
                                      {"status", "completed"}});
    s.stored(std::string("S-") + id, "completed", json::Map{});
    s.st.db.exec(bg(), "UPDATE channel_orders SET sale_id = ? WHERE external_order_id = ?", id, std::string("S-") + id);
  }
  // The null, empty-text and 0 entries in saleIds are dropped, leaving only srv1: one sale in
  // scope, one moved.
  a = s.call("POST", "/api/integrations/varad/sales/reassign", s.owner,
             R"({"userId":")" + s.st.cashier.id + R"(","saleIds":[null,"","srv1",0]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"moved":1,"total":1})");
  EXPECT_EQ(s.value("SELECT user_id FROM sales WHERE id = ?", "srv1").asText(), s.st.cashier.id);
  // Each moved sale queues one sync_outbox row for the sale record.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'sale' AND record_id = ?", "srv1"), 1);
  // Without saleIds, every marketplace-linked sale is in scope, so total is 2. srv1 already
  // belongs to the cashier, so only srv2 moves.
  a = s.call("POST", "/api/integrations/varad/sales/reassign", s.owner, R"({"userId":")" + s.st.cashier.id + R"("})");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"moved":1,"total":2})");
  EXPECT_EQ(a.message(), "Перенесено Varad-продаж: 1 — теперь на " +
                             s.value("SELECT name FROM users WHERE id = ?", s.st.cashier.id).asText());
  // An empty saleIds array selects nothing, unlike an absent key, and total 0 gives the "already
  // on this employee" message.
  a = s.call("POST", "/api/integrations/varad/sales/reassign", s.owner,
             R"({"userId":")" + s.st.cashier.id + R"(","saleIds":[]})");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"moved":0,"total":0})");
  EXPECT_EQ(a.message(), "Все Varad-продажи уже записаны на этого сотрудника");
  // A non-zero number is not dropped the way 0 was above.
  a = s.call("POST", "/api/integrations/varad/sales/reassign", s.owner,
             R"({"userId":")" + s.st.cashier.id + R"(","saleIds":[5]})");
  EXPECT_NE(a.status, 200);  // a number goes to the fallback
}

}  // namespace
