// Fiscalisation of sales and returns on a real store with the Webkassa fake:
// the completion's road, the document's fields, the stored answer, the
// operator's shift number, and the queue when the operator is away.
#include <gtest/gtest.h>

#include "catalog/core/dbtx.h"
#include "catalog/fiscal/fiscaldoc.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "fiscal/store.h"

namespace {

using fakes::Reply;
using fiscaltest::Store;
using saletest::bg;

TEST(Fiscalize, CompletionRegistersTheReceiptAtOnce) {
  Store s;
  auto& shop = *s.shop;
  const std::string sale = shop.open();
  // The line tuple runs {product, qty, price, total}, and 3 units at the 500 price checked below
  // come to 1500. The payment at the next step is exactly that total, so completion has nothing
  // left to collect.
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", saletest::kWater}, {"qty", 3}}).status, 200);
  ASSERT_EQ(shop.pay(sale, 1500, "cash").status, 201);
  auto a = shop.complete(sale);
  ASSERT_EQ(a.status, 200) << a.body;
  // bodies returns each request body the fake got on that path. A size of 1 shows that completion
  // sent one check and made no second attempt.
  auto checks = s.wk.bodies("/api/v4/check");
  ASSERT_EQ(checks.size(), 1u);
  const json::Value& pos = checks[0]["Positions"][0];
  EXPECT_EQ(pos["Count"].asDouble(), 3);
  EXPECT_EQ(pos["Price"].asDouble(), 500);
  // ExternalCheckNumber carries the store's sale id, which is the key that ties the operator's
  // receipt back to the sale row.
  EXPECT_EQ(checks[0]["ExternalCheckNumber"].asString(), sale);
  // s.count returns the first column of the first row as a number. Here it reads the is_fiscalized
  // flag itself, not a row count.
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM sales WHERE id = ?", sale), 1);
  EXPECT_EQ(s.value("SELECT webkassa_check_no FROM sales WHERE id = ?", sale).asText(),
            s.wk.receipts()[0].checkNumber);
  // A sale fiscalised at completion must leave no fiscal outbox row behind. Otherwise a later
  // drain would send it a second time.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE record_id = ? AND queue_type = 'fiscal'", sale), 0);
  // The operator's shift number reaches the open store shift.
  EXPECT_EQ(s.count("SELECT webkassa_shift_number FROM shifts WHERE id = ?", saletest::kShift), s.wk.shiftNumber());
}

// Fiscalises through the bridge against a scripted operator answer. The test then checks both the
// document sent and the columns the answer writes back.
TEST(Fiscalize, DocumentAndStoredAnswer) {
  Store s;
  // A closed shift of the same branch and owner. It must keep a null shift number at the end,
  // which shows the operator's number goes only to the open shift.
  zktest::insert(s.db(), "shifts", {{"id", "cshiftold"}, {"branch_id", s.branch()}, {"user_id", s.shop->st.owner.id},
                                    {"status", "closed"}});
  // Water is 3 × 500 = 1500 sold for 1350, and cigarettes are 1 × 1000 sold for 1100. The single
  // cash payment of 2450 is 1350 + 1100.
  const std::string sale = s.sale({{saletest::kWater, 3, 500, 1350}, {saletest::kCigs, 1, 1000, 1100}},
                                  {{"cash", 2450}});
  // Pre-set values that the scripted answer does not carry. The checks below show which of them
  // survive the write-back and which are overwritten.
  s.db().exec(bg(), "UPDATE sales SET webkassa_datetime = 'old date', webkassa_reg_number = 'old rnm', "
                    "ofd_ticket_id = 'old' WHERE id = ?", sale);
  // Scripts the next check reply as a 200 that holds only CheckNumber 777 and ShiftNumber 57, with
  // an empty Errors list.
  s.wk.failNext("/api/v4/check", Reply::json(200, R"({"Data":{"CheckNumber":"777","ShiftNumber":57},"Errors":[]})"));
  json::Value out = s.bridge("fiscalize", json::Map{{"saleId", sale}, {"branchId", s.branch()}});
  EXPECT_TRUE(out["result"]["success"].asBool()) << json::marshal(out);
  const json::Value doc = s.wk.bodies("/api/v4/check")[0];
  // Discount is qty × price − total. For water that is 1500 − 1350 = 150. For cigarettes it is
  // 1000 − 1100 = −100, so a line sold above its price goes out as a negative discount.
  EXPECT_EQ(doc["Positions"][0]["Discount"].asDouble(), 150);
  EXPECT_EQ(doc["Positions"][1]["Discount"].asDouble(), -100);
  EXPECT_EQ(doc["ExternalCheckNumber"].asString(), sale);
  EXPECT_EQ(s.value("SELECT webkassa_check_no FROM sales WHERE id = ?", sale).asText(), "777");
  // ofd_ticket_id is always in the set list, as SetListAndNumbers pins. An answer without ticketId
  // therefore writes null over the old value.
  EXPECT_TRUE(s.value("SELECT ofd_ticket_id FROM sales WHERE id = ?", sale).isNull());
  // webkassa_datetime is only set when the answer has dateTime. Since this answer lacks it, the
  // pre-set text stays.
  EXPECT_EQ(s.value("SELECT webkassa_datetime FROM sales WHERE id = ?", sale).asText(), "old date");
  EXPECT_EQ(s.count("SELECT webkassa_shift_number FROM shifts WHERE id = ?", saletest::kShift), 57);
  // The closed shift is untouched, even though it belongs to the same branch and user.
  EXPECT_TRUE(s.value("SELECT webkassa_shift_number FROM shifts WHERE id = ?", "cshiftold").isNull());
  // The answered row: decimals as texts, flags as booleans.
  EXPECT_TRUE(out["updated"]["totalNet"].isString()) << json::marshal(out["updated"]);
  // The answered row must hold a JSON boolean for isFiscalized; the integer 1 stored in the column
  // does not satisfy this check.
  EXPECT_EQ(out["updated"]["isFiscalized"], json::Value(true));
  // Payments were not asked to be marked.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ? AND is_fiscalized = 1", sale), 0);
}

// saleFiscalSets turns an answer map into an SQL SET fragment plus its bound arguments. The cases
// pin the column order exactly.
TEST(Fiscalize, SetListAndNumbers) {
  struct Case {
    json::Value res;
    std::string sql;
  };
  // An answer with only checkNumber still yields four columns. The other three keys appear only
  // when present, in a fixed order between check_no and ofd_ticket_id, and a key holding null
  // (ticketUrl) still counts as present.
  for (const Case& c : std::vector<Case>{
           {json::Map{{"checkNumber", "1"}}, "is_fiscalized = 1, webkassa_check_no = ?, ofd_ticket_id = ?, webkassa_offline = ?"},
           {json::Map{{"checkNumber", "1"}, {"dateTime", "d"}, {"regNumber", "r"}, {"ticketUrl", nullptr}, {"ticketId", "t"}},
            "is_fiscalized = 1, webkassa_check_no = ?, webkassa_datetime = ?, webkassa_reg_number = ?, "
            "webkassa_ticket_url = ?, ofd_ticket_id = ?, webkassa_offline = ?"},
       }) {
    // Only the SQL text is compared here. The argument values are checked separately below.
    EXPECT_EQ(catalog::saleFiscalSets(c.res).sql, c.sql);
  }
  // A numeric checkNumber of 12.0 becomes the text "12", with no decimal part. The missing
  // ticketId becomes a null argument, and offline true becomes the integer 1.
  auto sets = catalog::saleFiscalSets(json::Map{{"checkNumber", 12.0}, {"offline", true}});
  EXPECT_EQ(sets.args[0].textValue(), "12");
  EXPECT_TRUE(sets.args[1].isNull());
  EXPECT_EQ(sets.args[2].intValue(), 1);
}

// A refusal from the operator, sent with markPayments as the text "true" instead of a boolean.
// Then a sale whose product no longer exists.
TEST(Fiscalize, RefusalAndTextTrueAreNotAccepted) {
  Store s;
  const std::string sale = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}});
  // An HTTP 200 is still a refusal when Data is null and Errors is non-empty.
  s.wk.failNext("/api/v4/check", Reply::json(200, R"({"Data":null,"Errors":[{"Code":5,"Text":"Неверные данные"}]})"));
  json::Value out = s.bridge("fiscalize", json::Map{{"saleId", sale}, {"branchId", s.branch()}, {"markPayments", "true"}});
  EXPECT_FALSE(out["result"]["success"].asBool());
  // On failure no updated row is answered, and the sale's flag stays 0.
  EXPECT_TRUE(out["updated"].isNull());
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM sales WHERE id = ?", sale), 0);
  // A line whose product is gone: nothing is sent.
  zktest::insert(s.db(), "products", {{"id", "pgone"}, {"branch_id", s.branch()}, {"name", "x"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  const std::string orphan = s.sale({{"pgone", 1, 10, 10}}, {{"cash", 10}});
  // Foreign keys are switched off so the DELETE succeeds while sale_items still refers to the
  // product.
  s.db().exec(bg(), "PRAGMA foreign_keys = OFF");
  s.db().exec(bg(), "DELETE FROM products WHERE id = 'pgone'");
  // Snapshot of the check requests so far. It is compared after the failing call to show that
  // nothing was sent.
  const size_t before = s.wk.count("/api/v4/check");
  try {
    // Expected to throw BridgeError with status 500, and the message is asserted verbatim.
    // Returning normally fails the test through ADD_FAILURE.
    s.bridge("fiscalize", json::Map{{"saleId", orphan}, {"branchId", s.branch()}});
    ADD_FAILURE() << "no failure";
  } catch (const legacy::BridgeError& e) {
    EXPECT_EQ(e.Status, 500);
    EXPECT_STREQ(e.what(), "Cannot read properties of null (reading 'name')");
  }
  // The count is unchanged, so the failure happens while the document is being built and no
  // request is made.
  EXPECT_EQ(s.wk.count("/api/v4/check"), before);
}

// The operator answers 503 during completion. The sale still completes with 200 and a pending
// fiscal outbox row, and the flush route later sends it and reports the outcome.
TEST(Fiscalize, OperatorAwayQueuesAndFlushSendsLater) {
  Store s;
  auto& shop = *s.shop;
  // Scripts 503 for the coming check requests so that every attempt during completion fails. The
  // call with count 0 before the flush lets requests through again.
  s.wk.failNext("/api/v4/check", Reply::json(503, "busy"), 100);
  const std::string sale = shop.open();
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", saletest::kWater}, {"qty", 1}}).status, 200);
  ASSERT_EQ(shop.pay(sale, 500, "cash").status, 201);
  ASSERT_EQ(shop.complete(sale).status, 200);
  // Exactly one unsynced fiscal row exists for this sale, and the sale stays unfiscalised until
  // the flush.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE record_id = ? AND queue_type = 'fiscal' AND synced_at IS "
                    "NULL",
                    sale),
            1);
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM sales WHERE id = ?", sale), 0);
  s.wk.failNext("/api/v4/check", Reply::json(503, "busy"), 0);
  // The flush route is called as the owner with an empty JSON body.
  auto a = shop.call("POST", "/api/integrations/webkassa/flush", shop.owner, "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Очередь обработана");
  // The flush reports one sale fiscalised and nothing left pending, and the flag on the sale row
  // agrees.
  EXPECT_EQ(a.v["data"]["fiscalized"].asInt(), 1) << a.body;
  EXPECT_EQ(a.v["data"]["pending"].asInt(), 0);
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM sales WHERE id = ?", sale), 1);
  // Exactly one webkassa:flushed event is emitted. It goes to the branch's room with a count
  // matching the fiscalised rows.
  auto ev = s.events->of("webkassa:flushed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].room, "branch:" + s.branch());
  EXPECT_EQ(ev[0].payload["count"].asInt(), 1);
}

// A queued return and a cash-in that failed online are both sent by a single processQueue drain.
TEST(Fiscalize, ReturnAndCashThroughTheQueue) {
  Store s;
  const std::string sale = s.sale({{saletest::kWater, 2, 500, 1000}}, {{"cash", 1000}});
  // The sale is fiscalised first, so the return has a sale check number to refer to.
  s.bridge("fiscalize", json::Map{{"saleId", sale}, {"branchId", s.branch()}});
  ASSERT_EQ(s.count("SELECT is_fiscalized FROM sales WHERE id = ?", sale), 1);
  // A nameless product on the return.
  s.db().exec(bg(), "UPDATE products SET name = '' WHERE id = ?", saletest::kWater);
  const std::string item = s.value("SELECT id FROM sale_items WHERE sale_id = ?", sale).asText();
  // Return rows are built by hand: a 500 return, one item of qty 1 tied to the sale's item, and a
  // 500 cash refund.
  zktest::insert(s.db(), "returns", {{"id", "cret1"}, {"sale_id", sale}, {"branch_id", s.branch()},
                                     {"user_id", s.shop->st.owner.id}, {"total_return", 500}});
  zktest::insert(s.db(), "return_items", {{"id", "cri1"}, {"return_id", "cret1"}, {"sale_item_id", item},
                                          {"product_id", saletest::kWater}, {"qty", 1}, {"price", 500}, {"total", 500}});
  zktest::insert(s.db(), "return_payments", {{"id", "crp1"}, {"return_id", "cret1"}, {"payment_type", "cash"}, {"amount", 500}});
  // Queues the return directly as a webkassa_return row whose payload names the return.
  catalog::outboxFiscal(s.p(), bg(), catalog::dbtx(s.db()), s.branch(), "webkassa_return", "cret1",
                        json::Map{{"returnId", "cret1"}});
  // The operator is away for the cash operation: it is queued.
  s.wk.failNext("/api/v4/MoneyOperation", Reply::json(502, "down"), 10);
  // A cash-in of 300 while the fake answers 502. It returns success false with offline true, and
  // queues one webkassa_money row.
  json::Value m = s.bridge("money-operation", json::Map{{"branchId", s.branch()}, {"type", "in"}, {"sum", 300}});
  EXPECT_FALSE(m["success"].asBool());
  EXPECT_TRUE(m["offline"].asBool());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'webkassa_money' AND synced_at IS NULL"), 1);
  s.wk.failNext("/api/v4/MoneyOperation", Reply::json(502, "down"), 0);
  // sent is 2, covering the return and the money operation. fiscalized is 1, because only the
  // return counts; the OutcomeTable case with a money row shows the same.
  json::Map res = catalog::processQueue(s.p(), bg(), s.branch(), true);
  EXPECT_EQ(json::Value(res)["sent"].asInt(), 2) << json::marshal(res);
  EXPECT_EQ(json::Value(res)["fiscalized"].asInt(), 1);
  auto rets = s.wk.bodies("/api/v4/check");
  // Index 0 is the original sale's check and index 1 is the return's check.
  ASSERT_EQ(rets.size(), 2u);
  const json::Value& ret = rets[1];
  EXPECT_EQ(ret["Positions"][0]["PositionName"].asString(), "Товар") << json::marshal(ret);
  // Either capitalisation of the key is accepted.
  EXPECT_TRUE(ret.get("ReturnBasisDetails") || ret.get("returnBasisDetails")) << json::marshal(ret);
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM returns WHERE id = ?", "cret1"), 1);
  // The fake's cash is 1000 from the sale, minus the 500 refund, plus the 300 cash-in, giving 800.
  EXPECT_EQ(s.wk.cash(), 1000 - 500 + 300);
  // No fiscal row is left pending after the drain.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'fiscal' AND synced_at IS NULL"), 0);
}

}  // namespace

namespace {

// fiscalize-return is first asked with another branch's id and then with the return's own branch.
TEST(Fiscalize, ReturnThroughTheBridge) {
  Store s;
  const std::string sale = s.sale({{saletest::kWater, 2, 500, 1000}}, {{"cash", 1000}});
  s.bridge("fiscalize", json::Map{{"saleId", sale}, {"branchId", s.branch()}});
  const std::string item = s.value("SELECT id FROM sale_items WHERE sale_id = ?", sale).asText();
  zktest::insert(s.db(), "returns", {{"id", "cretb"}, {"sale_id", sale}, {"branch_id", s.branch()},
                                     {"user_id", s.shop->st.owner.id}, {"total_return", 500}});
  zktest::insert(s.db(), "return_items", {{"id", "crib"}, {"return_id", "cretb"}, {"sale_item_id", item},
                                          {"product_id", saletest::kWater}, {"qty", 1}, {"price", 500}, {"total", 500}});
  zktest::insert(s.db(), "return_payments", {{"id", "crpb"}, {"return_id", "cretb"}, {"payment_type", "cash"}, {"amount", 500}});
  try {
    // The return is looked up together with the given branch. kBranch2 does not find it, which
    // gives a 404 and no check.
    s.bridge("fiscalize-return", json::Map{{"returnId", "cretb"}, {"branchId", saletest::kBranch2}});
    ADD_FAILURE() << "another branch's return answered";
  } catch (const legacy::BridgeError& e) {
    EXPECT_EQ(e.Status, 404);
    EXPECT_STREQ(e.what(), "Возврат не найден");
  }
  json::Value r = s.bridge("fiscalize-return", json::Map{{"returnId", "cretb"}, {"branchId", s.branch()}});
  EXPECT_TRUE(r["success"].asBool()) << json::marshal(r);
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM returns WHERE id = ?", "cretb"), 1);
  // The check number answered by the bridge is the one stored on the return row.
  EXPECT_EQ(s.value("SELECT webkassa_check_no FROM returns WHERE id = ?", "cretb").asText(), r["checkNumber"].asString());
  const json::Value doc = s.wk.bodies("/api/v4/check").back();
  // The product keeps its name here, so the real name is sent (compare the blanked name in the
  // previous test).
  EXPECT_EQ(doc["Positions"][0]["PositionName"].asString(), "Вода");
  // returnBasisDetails points at the original sale through the sale's stored check number.
  EXPECT_EQ(doc["returnBasisDetails"]["CheckNumber"].asString(),
            s.value("SELECT webkassa_check_no FROM sales WHERE id = ?", sale).asText());
}

}  // namespace
