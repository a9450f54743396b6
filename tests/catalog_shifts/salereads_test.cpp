// The back office's sale list and one sale.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

#include "catalog/core/owns.h"
#include "catalog_shifts/till.h"

namespace {

using shifttest::Answer;
using shifttest::Till;
using saletest::bg;

// Walks the sale-list filters over three sales, the forms that are handed on, paging limits, row
// order and shape, one sale, and the guards of both routes.
TEST(SaleReads, ListFiltersAndFallbacks) {
  Till t;
  auto& shop = t.shop();
  // A completed sale of 500 paid in cash on 2030-03-10, receipt A-1.
  const std::string a = t.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}}, "2030-03-10 10:00:00.000", "A-1");
  // A completed sale of 1000 paid by transfer on 2030-03-12, receipt A-2.
  const std::string b = t.sale({{saletest::kCigs, 1, 1000, 1000}}, {{"transfer", 1000}}, "2030-03-12 10:00:00.000", "A-2");
  // An open sale of 70 dated between the two, inserted straight into the table.
  zktest::insert(t.db(), "sales", {{"id", "csaleopen00000000000"}, {"branch_id", t.branch()}, {"shift_id", saletest::kShift},
                                   {"user_id", shop.st.owner.id}, {"receipt_no", "A-3"}, {"status", "open"},
                                   {"total_net", 70}, {"created_at", "2030-03-11 10:00:00.000"}});
  // Links the client to sale a, so a phone filter of 7701 finds one sale.
  t.db().exec(bg(), "UPDATE sales SET client_id = ? WHERE id = ?", saletest::kClient, a);
  // One query and the total count it should give. The counts work out as follows. status=open
  // finds only the inserted sale. returnable=true finds a and b, and TRUE is ignored. A date of
  // 2030-03-11 on one side keeps two sales and on both sides keeps the open one. minTotal=0x10
  // reads as 16, and with maxTotal 600 it keeps 500 and 70.
  struct Case {
    const char* query;
    int total;  // -1: handed on
  } cases[] = {
      {"", 3},
      {"?status=open", 1},
      {"?returnable=true", 2},
      {"?status=open&returnable=true", 1},
      {"?returnable=TRUE", 3},
      {"?receiptNo=A-", 3},
      {"?phone=7701", 1},
      {"?productId=pcigs", 1},
      {"?from=2030-03-11", 2},
      {"?to=2030-03-11", 2},
      {"?from=2030-03-11&to=2030-03-11", 1},
      {"?minTotal=0x10&maxTotal=600", 2},
      {"?paymentType=transfer", 1},
      {"?flags=price,discount", 3},
      {"?status=gone", -1},
      {"?from=2030-3-1", -1},
      {"?to=2030-02-30", -1},
      {"?minTotal=abc", -1},
      {"?maxTotal=Infinity", -1},
      {"?paymentType=gold", -1},
      {"?page=-1", -1},
      {"?limit=1e3", -1},
  };
  // A total of -1 marks a form the list does not serve. These are an unknown status or payment
  // type, an unpadded or impossible date, a non-numeric or infinite amount, a negative page, and
  // limit=1e3. Each must come back as 404 with the generic not-found message.
  for (const auto& c : cases) {
    Answer r = t.call("GET", std::string("/api/sales") + c.query, shop.owner);
    if (c.total < 0) {
      EXPECT_EQ(r.status, 404) << c.query << r.body;
      EXPECT_EQ(r.message(), "Запись не найдена") << c.query;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(r.v["data"]["total"].asInt(), c.total) << c.query;
  }
  // A limit of 500 is cut to 200, and page 0 is answered as page 1.
  Answer r = t.call("GET", "/api/sales/?limit=500&page=0", shop.owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.v["data"]["limit"].asInt(), 200);
  EXPECT_EQ(r.v["data"]["page"].asInt(), 1);
  // The sum takes all three sales, the open one included: 500 + 1000 + 70 = 1570.
  EXPECT_EQ(r.v["data"]["sumNet"].asDouble(), 1570);
  // Items run completed sales newest first and put the unfinished one last, even though its date
  // falls between the two.
  const json::Value& first = r.v["data"]["items"][0];
  EXPECT_EQ(first["id"].asString(), b);  // the newest completed first
  // In this list totalNet is a number, while the single sale below gives its money as text.
  EXPECT_TRUE(first["totalNet"].isNumber());
  EXPECT_EQ(first["_count"]["items"].asInt(), 1);
  EXPECT_EQ(first["_count"]["returns"].asInt(), 0);
  EXPECT_TRUE(first["payments"][0]["amount"].isNumber());
  EXPECT_EQ(r.v["data"]["items"][1]["client"]["phone"].asString(), "77010000001");
  EXPECT_EQ(r.v["data"]["items"][2]["id"].asString(), "csaleopen00000000000");  // unfinished last
  // limit=0 returns no items but still counts all 3 sales in total.
  r = t.call("GET", "/api/sales?limit=0", shop.owner);
  EXPECT_EQ(r.v["data"]["items"].size(), 0u);
  EXPECT_EQ(r.v["data"]["total"].asInt(), 3);

  // One sale: its cashier, returns and parcel link.
  zktest::insert(t.db(), "returns", {{"id", "ret1"}, {"sale_id", a}, {"branch_id", t.branch()}, {"user_id", shop.st.owner.id},
                                     {"total_return", 1500}});
  // Sale a after a return of 1500 was written against it.
  r = t.call("GET", "/api/sales/" + a, shop.owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.v["data"]["user"]["id"].asString(), shop.st.owner.id);
  // totalReturn is decimal text, so it is compared with the string "1500".
  EXPECT_EQ(r.v["data"]["returns"][0]["totalReturn"], json::Value("1500"));
  EXPECT_TRUE(r.v["data"]["postShipmentLink"].isNull());
  EXPECT_EQ(r.v["data"]["items"].size(), 1u);
  // An unknown id gets 404 with the sale-specific message, not the generic one the list uses.
  r = t.call("GET", "/api/sales/cnosuchsale000000000", shop.owner);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message(), "Чек не найден");

  // Guards: "returns.create" lists but does not open one; "pos.sell" opens.
  struct Own {
    // The table shows that an id is claimed only when it starts with a lowercase c and has the
    // full length of the inserted id. debt/list is claimed only without a trailing slash.
    const char* path;
    bool owned;
  } owns[] = {{"/api/sales/csaleopen00000000000", true}, {"/api/sales/Csaleopen00000000000", false},
              {"/api/sales/1saleopen00000000000", false}, {"/api/sales/csale", false},
              {"/api/sales/debt/list", true}, {"/api/sales/debt/list/", false}};
  for (const auto& o : owns) {
    net::Request q;
    q.method = "GET";
    q.path = o.path;
    EXPECT_EQ(catalog::OwnsMoneyRead(q), o.owned) << o.path;
  }
  // The cashier loses both own-sales reports and selling. The list still opens through
  // returns.create, but one sale does not.
  t.allow("cashier", "reports.own_sales", false);
  t.allow("cashier", "pos.sell", false);
  // The credential is fetched after the permission changes.
  const std::string cashier = shop.s->access(shop.st.cashier);
  EXPECT_EQ(t.call("GET", "/api/sales", cashier).status, 200);  // returns.create
  EXPECT_EQ(t.call("GET", "/api/sales/" + a, cashier).status, 403);
  // The grants are swapped: with selling back and returns.create gone, the single sale opens and
  // the list is refused.
  t.allow("cashier", "pos.sell", true);
  t.allow("cashier", "returns.create", false);
  const std::string seller = shop.s->access(shop.st.cashier);
  EXPECT_EQ(t.call("GET", "/api/sales/" + a, seller).status, 200);
  EXPECT_EQ(t.call("GET", "/api/sales", seller).status, 403);
}

}  // namespace

namespace {

// Builds layaways and debts by hand and checks the lists, the histories with their states, the
// per-client debt summary, and a phone form that gets handed on.
TEST(DebtReads, LayawaysDebtsAndClients) {
  Till t;
  auto& shop = t.shop();
  const std::string br = t.branch(), owner = shop.st.owner.id;
  // Inserts a sale from the base columns plus any extra ones, with one placeholder per value. The
  // column names come only from the literals in this test.
  auto sale = [&](const char* id, const char* status, double total, std::initializer_list<zktest::Col> extra) {
    std::vector<zktest::Col> cols{{"id", id}, {"branch_id", br}, {"shift_id", saletest::kShift}, {"user_id", owner},
                                  {"receipt_no", id}, {"status", status}, {"total_net", total}};
    cols.insert(cols.end(), extra.begin(), extra.end());
    std::string names, qs;
    sqlitedb::Args args;
    for (const auto& [n, v] : cols) {
      // The separator goes before every name except the first, and on both lists at once so they
      // stay aligned.
      if (!names.empty()) names += ", ", qs += ", ";
      names += n;
      qs += "?";
      args.push_back(v);
    }
    t.db().execv(bg(), "INSERT INTO sales (" + names + ") VALUES (" + qs + ")", args);
  };
  // Adds a cash payment row. Without a method name the column gets a null Arg.
  auto pay = [&](const char* sale, double amount, bool pre, const char* method = nullptr) {
    zktest::insert(t.db(), "sale_payments", {{"id", mysqldb::NewID()}, {"sale_id", sale}, {"payment_type", "cash"},
                                             {"amount", amount}, {"is_prepayment", pre},
                                             {"method_name", method ? sqlitedb::Arg(method) : sqlitedb::Arg()}});
  };
  // An active layaway of 12000 with a client.
  sale("lay1", "layaway", 12000, {{"layaway_at", "2030-01-01 00:00:00.000"}, {"client_id", saletest::kClient}});
  pay("lay1", 5000, true);
  // The prepaid total is 5000 + 100 = 5100, and 12000 − 5100 leaves 6900 remaining.
  pay("lay1", 100, true, "Kaspi");
  // A layaway that was later completed, listed in the history as redeemed.
  sale("lay2", "completed", 300, {{"layaway_at", "2030-01-02 00:00:00.000"}});
  pay("lay2", 300, false);
  // A layaway with a cancel time: it is left out of the active list.
  sale("lay3", "layaway", 50, {{"layaway_at", "2030-01-03 00:00:00.000"}, {"layaway_cancelled_at", "2030-01-04 00:00:00.000"}});
  Answer a = t.call("GET", "/api/sales/layaway/list", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"].size(), 1u);
  EXPECT_EQ(a.v["data"][0]["prepaid"].asDouble(), 5100);
  EXPECT_EQ(a.v["data"][0]["remaining"].asDouble(), 6900);
  EXPECT_TRUE(a.v["data"][0]["prepayMethod"].isNull());  // the first prepayment names none
  EXPECT_EQ(a.v["data"][0]["client"]["phone"].asString(), "77010000001");
  // The history runs newest layaway_at first: lay3 cancelled, then lay2 redeemed, then lay1
  // active.
  a = t.call("GET", "/api/sales/layaway/history", shop.owner);
  ASSERT_EQ(a.v["data"].size(), 3u);
  EXPECT_EQ(a.v["data"][0]["state"].asString(), "cancelled");
  EXPECT_EQ(a.v["data"][1]["state"].asString(), "redeemed");
  EXPECT_EQ(a.v["data"][1]["paid"].asDouble(), 300);
  EXPECT_EQ(a.v["data"][2]["state"].asString(), "active");

  // A client debt of 1000 with 400 paid, so 600 remains.
  sale("debt1", "debt", 1000, {{"debt_at", "2030-02-01 00:00:00.000"}, {"client_id", saletest::kClient}});
  pay("debt1", 400, true);
  // A written-off debt: it is left out of the open list but kept in the history and the client
  // summary.
  sale("debt2", "debt", 700, {{"debt_at", "2030-02-02 00:00:00.000"}, {"client_id", saletest::kClient},
                              {"debt_write_off_at", "2030-02-03 00:00:00.000"}});
  // A debt with no client, grouped under a null phone.
  sale("debt3", "debt", 90, {{"debt_at", "2030-02-04 00:00:00.000"}});
  // Only debt3 and debt1 are open. Newest first, debt1 is second with 1000 − 400 = 600.
  a = t.call("GET", "/api/sales/debt/list", shop.owner);
  ASSERT_EQ(a.v["data"].size(), 2u);
  EXPECT_EQ(a.v["data"][1]["remaining"].asDouble(), 600);
  EXPECT_EQ(t.call("GET", "/api/sales/debt/list?search=debt1", shop.owner).v["data"].size(), 1u);
  // The list's search matches the receipt number, but the by-client search does not.
  EXPECT_EQ(t.call("GET", "/api/sales/debt/by-client?search=debt1", shop.owner).v["data"].size(), 0u);
  // The history orders debt3, debt2, debt1, so the written-off debt2 sits in the middle.
  a = t.call("GET", "/api/sales/debt/history", shop.owner);
  ASSERT_EQ(a.v["data"].size(), 3u);
  EXPECT_EQ(a.v["data"][1]["state"].asString(), "written_off");
  a = t.call("GET", "/api/sales/debt/by-client", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"].size(), 2u);
  const json::Value& client = a.v["data"][0];
  EXPECT_EQ(client["phone"].asString(), "77010000001");
  // debt1 and debt2 belong to the client. taken is 1000 + 700 = 1700. remaining counts only the
  // active debt1, which gives 600.
  EXPECT_EQ(client["count"].asInt(), 2);
  EXPECT_EQ(client["active"].asInt(), 1);
  EXPECT_EQ(client["writtenOff"].asInt(), 1);
  EXPECT_EQ(client["taken"].asDouble(), 1700);
  EXPECT_EQ(client["remaining"].asDouble(), 600);
  EXPECT_TRUE(a.v["data"][1]["phone"].isNull());  // the debts without a client: "—"
  // No group matches the wholesale type.
  EXPECT_EQ(t.call("GET", "/api/sales/debt/by-client?type=wholesale", shop.owner).v["data"].size(), 0u);
  // A phone that is an array index hands the request on.
  t.db().exec(bg(), "UPDATE clients SET phone = '123456' WHERE id = ?", saletest::kClient);
  a = t.call("GET", "/api/sales/debt/by-client", shop.owner);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Запись не найдена");
}

}  // namespace

namespace {

// The list's count and sum come from kept day totals when nothing but the
// period filters: every period must give what counting the sales gives (a
// no-op amount filter makes the list count them), before and after every
// kind of write to the sales.
TEST(SaleReads, KeptDayTotalsMatchCountingTheSales) {
  {
    // The checks below turn the local midnight into UTC text, so they depend on this pinned zone.
    Till t;  // the shop's zone is pinned
    // UTC texts of the local midnight that starts 2030-03-11, and of the
    // millisecond before it.
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2030-03-11. tm_isdst of -1 lets
    // mktime decide daylight time.
    local.tm_year = 130, local.tm_mon = 2, local.tm_mday = 11, local.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&local);
    std::tm u{};
    // The midnight is written as UTC text in the stored form, with ".000" added for the
    // milliseconds.
    gmtime_r(&midnight, &u);
    char at[32];
    std::strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S", &u);
    const std::string startText = std::string(at) + ".000";
    // One second earlier with ".999" gives the last millisecond before the local day starts.
    const std::time_t before = midnight - 1;
    gmtime_r(&before, &u);
    std::strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S", &u);
    const std::string beforeText = std::string(at) + ".999";
    auto& shop = t.shop();
    // n numbers the sales. 100000 + n keeps the id's numeric tail six digits long, and receipts
    // are K-1, K-2, and so on.
    int n = 0;
    // An empty completed time writes an open sale with no completed_at. Otherwise the sale is
    // completed at that time.
    auto add = [&](const std::string& completed, const std::string& created, double total,
                   const std::string& branch) {
      const std::string id = "csalekept" + std::to_string(100000 + ++n);
      std::vector<zktest::Col> cols{{"id", id},
                                    {"branch_id", branch},
                                    {"shift_id", saletest::kShift},
                                    {"user_id", shop.st.owner.id},
                                    {"receipt_no", "K-" + std::to_string(n)},
                                    {"status", completed.empty() ? "open" : "completed"},
                                    {"total_net", total},
                                    {"created_at", created}};
      if (!completed.empty()) cols.push_back({"completed_at", completed});
      zktest::insert(t.db(), "sales", cols);
      return id;
    };
    // A sale every seven hours over ten days, and some on the edges of the
    // local days.
    for (int h = 0; h < 240; h += 7) {
      char at[32];
      // h runs 0, 7, … 238, giving 35 sales. For example, h = 31 gives 2030-03-06 07:13 with a
      // total of 131. The last sale is 2030-03-14 22:13.
      std::snprintf(at, sizeof at, "2030-03-%02d %02d:13:00.000", 5 + h / 24, h % 24);
      add(at, at, 100 + h, t.branch());
    }
    // Both edge sales were created on the 10th, so only their completion times place them on
    // either side of the local midnight.
    const std::string edge1 = add(beforeText, "2030-03-10 12:00:00.000", 1.5, t.branch());
    const std::string edge2 = add(startText, "2030-03-10 12:00:00.000", 2.25, t.branch());
    // Two completions a millisecond apart. The second has a created_at without a milliseconds
    // part.
    add("2030-03-12 18:59:59.999", "2030-03-12 10:00:00.000", 3, t.branch());
    add("2030-03-12 19:00:00.000", "2030-03-12 10:00:00", 4, t.branch());
    // An open sale whose created_at lacks milliseconds. A later step completes it.
    const std::string open = add("", "2030-03-11 20:30:00", 70, t.branch());
    add("", "2030-03-13 23:30:00.000", 80, t.branch());
    // The periods include no bounds, one bound, a reversed pair, a whole month, and days outside
    // every sale.
    const char* periods[] = {"",
                             "?from=2030-03-11",
                             "?to=2030-03-11",
                             "?from=2030-03-11&to=2030-03-11",
                             "?from=2030-03-11&to=2030-03-12",
                             "?from=2030-03-06&to=2030-03-13",
                             "?from=2030-03-12&to=2030-03-11",
                             "?from=2030-03-01&to=2030-03-31",
                             "?from=2030-03-14",
                             "?to=2030-03-04",
                             "?from=2030-03-10&to=2030-03-10"};
    // The bare period is the form served from kept day totals. Adding a minTotal no sale falls
    // under forces the same sales to be counted. total and sumNet must agree, and after names the
    // step in failure messages.
    auto check = [&](const char* after) {
      for (const char* period : periods) {
        const std::string base = std::string("/api/sales") + period;
        // The extra filter joins with & after an existing query, or opens one with ? when the
        // period is empty.
        const std::string counted = base + (period[0] ? "&" : "?") + "minTotal=-1000000000";
        Answer kept = t.call("GET", base, shop.owner), all = t.call("GET", counted, shop.owner);
        ASSERT_EQ(kept.status, 200) << base << kept.body;
        ASSERT_EQ(all.status, 200) << counted << all.body;
        EXPECT_EQ(kept.v["data"]["total"].asInt(), all.v["data"]["total"].asInt()) << after << ": " << period;
        EXPECT_EQ(kept.v["data"]["sumNet"].asDouble(), all.v["data"]["sumNet"].asDouble()) << after << ": " << period;
      }
    };
    check("inserted");
    // The local day of 2030-03-11 holds the sale of its midnight and not the
    // one a millisecond earlier.
    Answer day = t.call("GET", "/api/sales?from=2030-03-11&to=2030-03-11&limit=200", shop.owner);
    std::set<std::string> ids;
    for (const auto& it : day.v["data"]["items"].asArray()) ids.insert(it["id"].asString());
    EXPECT_TRUE(ids.count(edge2));
    EXPECT_FALSE(ids.count(edge1));
    EXPECT_EQ(day.v["data"]["total"].asInt(), static_cast<std::int64_t>(ids.size()));
    auto& db = t.db();
    // Each write below changes the sales in a different way, and the check runs again after every
    // one.
    db.exec(bg(), "UPDATE sales SET status = 'completed', completed_at = '2030-03-12 19:30:00.000' WHERE id = ?", open);
    check("an open sale completed");
    db.exec(bg(), "UPDATE sales SET total_net = 99.75 WHERE id = ?", edge1);
    check("a total changed");
    db.exec(bg(), "UPDATE sales SET completed_at = '2030-03-13 01:00:00.000' WHERE id = ?", edge2);
    check("a sale moved to another day");
    // completed_at is cleared while the status stays completed.
    db.exec(bg(), "UPDATE sales SET completed_at = NULL WHERE id = ?", edge2);
    check("a completion undone");
    db.exec(bg(), "DELETE FROM sales WHERE id = ?", edge1);
    check("a sale deleted");
    // A second branch is added so sales K-3 and K-4 can move to it and then be deleted there.
    zktest::insert(db, "branches", {{"id", "cbranchother00000000"}, {"name", "Второй"}, {"updated_at", "2030-01-01 00:00:00.000"}});
    db.exec(bg(), "UPDATE sales SET branch_id = 'cbranchother00000000' WHERE receipt_no IN ('K-3', 'K-4')");
    check("sales moved to another branch");
    db.exec(bg(), "DELETE FROM sales WHERE branch_id = 'cbranchother00000000'");
    check("that branch's sales deleted");
  }
}

}  // namespace
