// Device sales relayed by the fake cloud: page by page into the open shift,
// grouped by seller, acknowledged with every refusal's reason.
#include "catalog/fiscal/fiscalbridges.h"
#include "cloud/shop.h"
#include "cloud/sync.h"
#include "fakes/fake_cloud.h"
#include "mysqldb/ids.h"
#include "nodestatic/nodestatic.h"

namespace {

using cloudtest::Shop;
using fakes::FakeCloud;

struct DevShop : Shop {
  DevShop() {
    // The built-in tables as the gateway serves them.
    for (const char* t : {"permission-keys", "default-settings"}) {
      std::string name = t;
      lg->HandleBridge(name, [name](const platform::Context&, const std::string&, const std::string&) {
        return std::string(*nodestatic::Get(name));
      });
    }
    catalog::RegisterNativeOFD(p, *lg);
    connect(cloud.url());
    st.db.exec(ctx,
               "INSERT INTO products (id, branch_id, name, price_out, qty, updated_at) "
               "VALUES ('p1', ?, 'Вода', 100, 50, UTC_TIMESTAMP(3))",
               st.branch);
  }
  void openShift() {
    st.db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES (?, ?, ?, 'open')", mysqldb::NewID(),
               st.branch, st.owner.id);
  }
  // One device sale record of one line of p1.
  static std::string rec(const std::string& offlineId, const std::string& seller, int price = 100,
                         const std::string& deviceName = "Телефон 1") {
    json::Map sale{{"soldAt", "2026-03-02T08:00:00.000Z"},
                   {"deviceName", deviceName},
                   {"offlineId", "other-" + offlineId},
                   {"items", json::Array{json::Map{{"productId", "p1"}, {"qty", 1}, {"price", price}}}},
                   {"payments", json::Array{json::Map{{"amount", price}}}}};
    if (!seller.empty()) sale.set("sellerId", seller);
    return json::marshal(json::Map{{"offlineId", offlineId}, {"deviceName", "Планшет"}, {"sale", sale}});
  }
  static fakes::Reply page(const std::vector<std::string>& recs, bool more) {
    std::string items = "[";
    for (size_t i = 0; i < recs.size(); ++i) items += (i ? "," : "") + recs[i];
    items += "]";
    return FakeCloud::envelope(200, R"({"items":)" + items + R"(,"more":)" + (more ? "true" : "false") + "}");
  }
  json::Value pull() { return cloud::pullDeviceSales(*agent, ctx, ""); }
  std::vector<json::Value> acks() {
    std::vector<json::Value> out;
    for (const auto& r : cloud.requests("POST /api/sync/device-sales/ack"))
      out.push_back(json::parse(r.body, {json::Numbers::IntOrDouble, json::Objects::Ordered}));
    return out;
  }
};

TEST(DeviceSales, PagesGroupsAcksAndRefusals) {
  DevShop s;
  s.openShift();
  const std::string cashier = s.st.cashier.id;
  s.cloud.sequence("GET /api/sync/device-sales",
                   {DevShop::page({DevShop::rec("a", cashier), DevShop::rec("b", "gone-seller"),
                                   DevShop::rec("c", cashier, 100, "")},
                                  true),
                    DevShop::page({DevShop::rec("a", cashier), DevShop::rec("d", "gone-seller", 50)}, false)});
  s.cloud.ok("POST /api/sync/device-sales/ack", R"({"pending":0})");
  json::Value r = s.pull();
  EXPECT_EQ(json::marshal(r), R"({"done":true,"errors":1,"pulled":3})");
  auto acks = s.acks();
  ASSERT_EQ(acks.size(), 2u);
  // The cashier's group first (a, c), then the unknown seller's (b).
  EXPECT_EQ(json::marshal(acks[0]), R"({"done":["a","c","b"],"errors":[]})");
  // a again: a duplicate, acknowledged as done and not counted; d changes the
  // price: the unknown seller books with a cashier's rights, so it is refused.
  EXPECT_EQ(json::marshal(acks[1]),
            R"({"done":["a"],"errors":[{"offlineId":"d","message":"цена не совпадает с каталогом: Вода"}]})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sales WHERE offline_id IN ('a','b','c')"), 3);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sales WHERE offline_id = 'd'"), 0);
  // The record's offline id, not the sale's own; the device name from the
  // sale, else from the record.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sales WHERE offline_id LIKE 'other-%'"), 0);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sales WHERE offline_id = 'c' AND device_name = 'Планшет'"), 1);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sales WHERE offline_id = 'a' AND device_name = 'Телефон 1'"), 1);
  // The unknown seller's sale is the owner's.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sales WHERE offline_id = 'b' AND user_id = ?", s.st.owner.id), 1);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sales WHERE offline_id = 'a' AND user_id = ?", cashier), 1);
}

TEST(DeviceSales, EarlyAnswersAndPendingCounts) {
  {
    DevShop s;  // no open shift: nothing is asked
    EXPECT_EQ(json::marshal(s.pull()), R"({"done":false,"errors":0,"pulled":0,"reason":"no_shift"})");
    EXPECT_TRUE(s.cloud.requests().empty());
  }
  {
    Shop s;  // no cloud
    s.st.db.exec(s.ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('sh', ?, ?, 'open')", s.st.branch,
                 s.st.owner.id);
    EXPECT_EQ(json::marshal(cloud::pullDeviceSales(*s.agent, s.ctx, "")),
              R"({"done":false,"errors":0,"pulled":0,"reason":"облако не настроено"})");
  }
  DevShop s;
  s.openShift();
  // An empty first page: nothing acknowledged.
  s.cloud.ok("GET /api/sync/device-sales", R"({"items":[]})");
  EXPECT_EQ(json::marshal(s.pull()), R"({"done":true,"errors":0,"pulled":0})");
  EXPECT_TRUE(s.acks().empty());
  // The cloud still holds 3: not done.
  s.cloud.sequence("GET /api/sync/device-sales", {DevShop::page({DevShop::rec("p1", s.st.cashier.id)}, false)});
  s.cloud.ok("POST /api/sync/device-sales/ack", R"({"pending":3})");
  EXPECT_EQ(json::marshal(s.pull()), R"({"done":false,"errors":0,"pulled":1})");
  // 20 pages that all say "more": the 20th is acknowledged, not done.
  std::vector<fakes::Reply> pages;
  for (int i = 0; i < 25; ++i) pages.push_back(DevShop::page({DevShop::rec("m" + std::to_string(i), s.st.cashier.id)}, true));
  s.cloud.sequence("GET /api/sync/device-sales", pages);
  const size_t before = s.acks().size();
  EXPECT_EQ(json::marshal(s.pull()), R"({"done":false,"errors":0,"pulled":20})");
  EXPECT_EQ(s.acks().size() - before, 20u);
  // A failed page read ends the pull with its error.
  s.cloud.fail("GET /api/sync/device-sales", 502, "нет");
  EXPECT_THROW(s.pull(), std::exception);
}

TEST(DeviceSales, NoUserToBookAndUnreadableRecords) {
  DevShop s;
  s.openShift();
  s.st.db.exec(s.ctx, "UPDATE users SET is_active = 0 WHERE role = 'owner'");
  s.cloud.sequence("GET /api/sync/device-sales",
                   {FakeCloud::envelope(200, R"({"items":[)" + DevShop::rec("x1", "") + "," + DevShop::rec("x2", "nobody") +
                                                 R"(,7,{"offlineId":"y","sale":{"sellerId":")" + s.st.cashier.id +
                                                 R"(","soldAt":"вчера"}}]})")});
  s.cloud.ok("POST /api/sync/device-sales/ack", "{}");
  // No seller and no owner: acknowledged, not counted, nothing logged.
  json::Value r = s.pull();
  EXPECT_EQ(json::marshal(r), R"({"done":true,"errors":1,"pulled":0})");
  auto acks = s.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(json::marshal(acks[0]),
            R"({"done":[],"errors":[{"offlineId":"x1","message":"нет пользователя для проведения"},)"
            R"({"offlineId":null,"message":"нет пользователя для проведения"},)"
            R"({"offlineId":"x2","message":"нет пользователя для проведения"},)"
            R"({"offlineId":"y","message":"чек устройства не разобран"}]})");
}

}  // namespace
