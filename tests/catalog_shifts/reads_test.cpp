// The money reads: ownership, guards, the cash book with its restrictions,
// the balance, the current shift, the shift and encashment lists, and the
// batch row helpers.
#include <gtest/gtest.h>

#include <string>

#include "catalog/core/owns.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/shifts/moneyread.h"
#include "catalog_shifts/till.h"

namespace {

using shifttest::Answer;
using shifttest::Till;
using saletest::bg;

// Checks which method and path pairs OwnsMoneyRead claims, what the current-shift read answers
// with no open shift, and which money lists the cashier is refused while the owner gets through.
TEST(MoneyRead, OwnershipAndGuards) {
  // One case: a request's method and path, and whether OwnsMoneyRead is expected to claim it.
  struct Own {
    const char* method;
    const char* path;
    bool owned;
  } owns[] = {
      {"GET", "/api/cash-book", true},        {"GET", "/api/cash-book/", true},
      {"HEAD", "/api/cash-book", false},      {"POST", "/api/shifts/current", false},
      {"GET", "/api/shifts/current", true},   {"GET", "/api/shifts/current/", false},
      {"GET", "/api/encashments/", true},     {"GET", "/api/cash-book/balance/", false},
      {"GET", "/api/shifts", true},
  };
  // The table shows that a trailing slash is accepted on the cash book and on the encashments
  // list. It is not accepted on the current shift or on the balance path. HEAD and POST are not
  // claimed here.
  for (const auto& o : owns) {
    net::Request r;
    r.method = o.method;
    r.path = o.path;
    EXPECT_EQ(catalog::OwnsMoneyRead(r), o.owned) << o.method << " " << o.path;
  }
  // Each test builds its own Till, so the rows written here are not seen by the other tests.
  Till t;
  auto& shop = t.shop();
  // cashier is the caller credential handed to t.call below for the cashier account.
  const std::string cashier = shop.s->access(shop.st.cashier);
  // Without an open shift: the plain message and no data.
  Answer a = t.call("GET", "/api/shifts/current", cashier);
  // A missing shift is not an error status: the answer is 200 with success true, and the absence
  // shows only in the message and a null data.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Нет открытой смены");
  EXPECT_TRUE(a.v["data"].isNull());
  EXPECT_TRUE(a.v["success"].asBool());
  // The path and the status the cashier should get; the owner is expected to get 200 on every
  // path.
  struct Guard {
    const char* path;
    int cashierStatus;
  } guards[] = {{"/api/shifts", 403}, {"/api/encashments", 403}, {"/api/cash-book", 200}, {"/api/cash-book/balance", 200}};
  for (const auto& g : guards) {
    EXPECT_EQ(t.call("GET", g.path, cashier).status, g.cashierStatus) << g.path;
    EXPECT_EQ(t.call("GET", g.path, shop.owner).status, 200) << g.path;
  }
}

// Shows that a cashier's cash book is limited to the open shift whatever the query asks, while the
// owner can widen or narrow it by filters. It also shows the balance leaves the owner's cash out.
TEST(MoneyRead, CashBookRestrictionsAndBalance) {
  Till t;
  auto& shop = t.shop();
  const std::string cashier = shop.s->access(shop.st.cashier);
  // A row of an old shift, a shift-less row before and after the opening.
  zktest::insert(t.db(), "cash_book", {{"id", "cbold"}, {"branch_id", t.branch()}, {"shift_id", saletest::kShift},
                                       {"user_id", shop.st.owner.id}, {"type", "other"}, {"direction", "in"},
                                       {"amount", 11}, {"created_at", "2001-01-01 00:00:00.000"}});
  // A row with no shift, dated before the shift below is opened; with the old-shift row above,
  // neither should reach the cashier.
  zktest::insert(t.db(), "cash_book", {{"id", "cbbefore"}, {"branch_id", t.branch()}, {"user_id", shop.st.owner.id},
                                       {"type", "other"}, {"direction", "in"}, {"amount", 13},
                                       {"created_at", "2001-01-02 00:00:00.000"}});
  // No shift is open yet, so the cashier gets an empty book even though two rows exist for the
  // branch.
  Answer a = t.call("GET", "/api/cash-book", cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"balance":0,"entries":[],"totalIn":0,"totalOut":0})");
  EXPECT_EQ(json::marshal(t.call("GET", "/api/cash-book/balance", cashier).v["data"]), R"({"balance":0,"shift":null})");

  // Opening the shift with cashStart 1000 writes its own incoming row. That row is the third entry
  // counted below.
  const std::string shift = t.openShift(R"({"cashStart": 1000})");
  // A shift-less outgoing row dated far after the opening. It is counted in the open shift and is
  // the newest entry.
  zktest::insert(t.db(), "cash_book", {{"id", "cbafter"}, {"branch_id", t.branch()}, {"user_id", shop.st.manager.id},
                                       {"type", "other"}, {"direction", "out"}, {"amount", 100},
                                       {"created_at", "2999-01-01 00:00:00.000"}});
  // An owner_cash row inside the open shift: it enters the list totals but not the balance.
  zktest::insert(t.db(), "cash_book", {{"id", "cbowner"}, {"branch_id", t.branch()}, {"shift_id", shift},
                                       {"user_id", shop.st.owner.id}, {"type", "owner_cash"}, {"direction", "in"},
                                       {"amount", 500}});
  // For the cashier, from and onlyMine=false do not widen the set past the open shift's rows.
  a = t.call("GET", "/api/cash-book?from=2000-01-01&onlyMine=false", cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  // The open shift's rows only, the owner's cash in the totals.
  EXPECT_EQ(a.v["data"]["entries"].size(), 3u) << a.body;
  // totalIn is 1000 from the opening plus 500 of owner cash, which gives 1500. The 11 and the 13
  // of the earlier rows stay out.
  EXPECT_EQ(a.v["data"]["totalIn"].asDouble(), 1500);
  EXPECT_EQ(a.v["data"]["totalOut"].asDouble(), 100);
  // Entries run newest first, so the row dated 2999 leads.
  EXPECT_EQ(a.v["data"]["entries"][0]["user"]["name"].asString(), "Менеджер Анна");  // cbafter, the newest
  EXPECT_EQ(a.v["data"]["entries"][0]["amount"].asDouble(), 100);
  // The balance leaves the owner's cash out.
  a = t.call("GET", "/api/cash-book/balance", cashier);
  // The balance is 1000 in minus 100 out, which gives 900. The 500 of owner cash is not counted.
  EXPECT_EQ(a.v["data"]["balance"].asDouble(), 900);
  // With a shift open the answer carries shiftId, where before it held shift as null.
  EXPECT_EQ(a.v["data"]["shiftId"].asString(), shift);
  // The owner sees every shift unless asking for the open one.
  EXPECT_EQ(t.call("GET", "/api/cash-book", shop.owner).v["data"]["entries"].size(), 5u);
  EXPECT_EQ(t.call("GET", "/api/cash-book?onlyMine=true", shop.owner).v["data"]["entries"].size(), 3u);
  // Only the cbowner row has this type.
  EXPECT_EQ(t.call("GET", "/api/cash-book?type=owner_cash", shop.owner).v["data"]["entries"].size(), 1u);
  // Only cbold belongs to the fixture's earlier shift.
  EXPECT_EQ(t.call("GET", "/api/cash-book?shiftId=" + std::string(saletest::kShift), shop.owner)
                .v["data"]["entries"].size(), 1u);
  // Forms not reproduced go on (offline: the back end's 404 or refusal).
  for (const char* q : {"?type=refund", "?from=2024-13-01", "?to=yesterday"})
    EXPECT_NE(t.call("GET", std::string("/api/cash-book") + q, shop.owner).status, 200) << q;
}

// Covers the current shift with its till sessions, then an encashment taken from it, then the
// owner's shift list.
TEST(MoneyRead, ShiftsAndEncashments) {
  Till t;
  auto& shop = t.shop();
  const std::string shift = t.openShift(R"({"cashStart": 5000})");
  t.session(shift);
  // A session written straight to the table, with no route involved, still shows in the shift's
  // posSessions.
  zktest::insert(t.db(), "pos_sessions", {{"id", "csessgone"}, {"shift_id", shift}, {"user_id", shop.st.owner.id}});
  Answer a = t.call("GET", "/api/shifts/current", shop.s->access(shop.st.cashier));
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  // Money comes back here as decimal text, so it is compared with the string "5000" and not a
  // number.
  EXPECT_EQ(d["cashStart"], json::Value("5000"));
  // The counted closing cash stays null while the shift is open.
  EXPECT_TRUE(d["cashEndFact"].isNull());
  EXPECT_EQ(d["user"]["id"].asString(), shop.st.owner.id);
  // Both sessions are listed: the one made by t.session and the one inserted directly.
  EXPECT_EQ(d["posSessions"].size(), 2u);
  EXPECT_EQ(d["posSessions"][0]["user"]["name"], d["user"]["name"]);

  // Takes 300 out of the open shift and hands it to the manager.
  a = t.call("POST", "/api/encashments", shop.owner,
             R"({"amountTaken": 300, "receiverId": ")" + shop.st.manager.id + R"("})");
  ASSERT_EQ(a.status, 201) << a.body;
  a = t.call("GET", "/api/encashments/", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"].size(), 1u);
  EXPECT_EQ(a.v["data"][0]["receiver"]["name"].asString(), "Менеджер Анна");
  // The cashier object in the encashment list carries no id key.
  EXPECT_EQ(a.v["data"][0]["cashier"].get("id"), nullptr);
  // 5000 at the start minus the 300 taken leaves 4700.
  EXPECT_EQ(a.v["data"][0]["amountLeft"].asDouble(), 4700);

  a = t.call("GET", "/api/shifts", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  // At least the new shift and one earlier shift are expected.
  ASSERT_GE(a.v["data"].size(), 2u);
  EXPECT_EQ(a.v["data"][0]["id"].asString(), shift);  // newest first
  EXPECT_EQ(a.v["data"][0]["cashStart"], json::Value("5000"));
  // In the shift list the user object has a name but no id key.
  EXPECT_EQ(a.v["data"][0]["user"].get("id"), nullptr);
  EXPECT_FALSE(a.v["data"][0]["user"]["name"].isNull());
}

// Unit checks of the batch helpers and of the two text parsers the reads rely on.
TEST(MoneyRead, Helpers) {
  Till t;
  auto& shop = t.shop();
  const std::string shift = t.openShift();
  const std::string s1 = t.session(shift), s2 = t.session(shift);
  // countBy counts child rows per given key. A key with no rows is absent from the map, not
  // present with 0.
  auto counts = catalog::countBy(bg(), t.db(), "pos_sessions", "shift_id", {shift, "cnone"});
  EXPECT_EQ(counts[shift], 2);
  EXPECT_EQ(counts.count("cnone"), 0u);
  // childRows groups whole rows by the key. Within a group the rows are ordered by ascending id.
  auto groups = catalog::childRows(bg(), t.db(), "pos_sessions", "shift_id", {shift});
  ASSERT_EQ(groups[shift].size(), 2u);
  EXPECT_LT(groups[shift][0]["id"].asString(), groups[shift][1]["id"].asString());
  // An empty key list gives an empty map.
  EXPECT_TRUE(catalog::childRows(bg(), t.db(), "pos_sessions", "shift_id", {}).empty());
  (void)shop;

  // The table accepts only canonical decimal text: no sign, and no leading zero except "0" itself,
  // up to 4294967294. 4294967295, which is 2^32−1, and anything longer are refused.
  struct Index {
    const char* key;
    bool index;
  } keys[] = {{"", false}, {"0", true}, {"00", false}, {"123", true}, {"4294967294", true},
              {"4294967295", false}, {"99999999999", false}, {"12a", false}, {"+5", false}};
  for (const auto& k : keys) EXPECT_EQ(catalog::isArrayIndex(k.key), k.index) << k.key;
  // The cases follow JavaScript's Number() on text: empty gives 0, spaces are trimmed, and hex and
  // exponents are read. A non-finite result such as Infinity or 1e400 gives no value, like text
  // that is not a number.
  struct Num {
    const char* text;
    bool ok;
    double v;
  } nums[] = {{"", true, 0}, {"1e3", true, 1000}, {" 12 ", true, 12}, {"0x10", true, 16},
              {"abc", false, 0}, {"Infinity", false, 0}, {"1e400", false, 0}};
  for (const auto& n : nums) {
    auto r = catalog::jsNumQuery(n.text);
    EXPECT_EQ(r.has_value(), n.ok) << n.text;
    // The value is compared only when one was parsed.
    if (r) {
      EXPECT_EQ(*r, n.v) << n.text;
    }
  }
}

}  // namespace
