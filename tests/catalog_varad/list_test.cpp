// The order list, the attention counters and the health summary.
#include <gtest/gtest.h>

#include "catalog/varad/varadorders.h"
#include "catalog_varad/vshop.h"

namespace {

using vartest::bg;
using vartest::kA;
using vartest::line;
using vartest::Shop;

// Builds a line already linked to a product, with the SKU "SKU-<product>" and a price of 100.
json::Value linkedLine(const std::string& product, double qty) {
  json::Value l = line("SKU-" + product, qty, 100);
  l["productId"] = product;
  return l;
}

// The list adds stock, price, photo, codes and size to each item. It must not answer 200 for an
// item it cannot read.
TEST(VaradList, ListEnrichesAndHandsOverWhatItCannotRead) {
  Shop s;
  // An empty color is stored on purpose, to show that the list turns it into null.
  s.st.db.exec(bg(), "UPDATE products SET size = 'M', color = '', gtin = 'SKU-A' WHERE id = ?", kA);
  // SKU-A is both the gtin and a barcode, yet "codes" lists it once, before EXTRA.
  zktest::insert(s.st.db, "product_barcodes", {{"id", "bx1"}, {"product_id", kA}, {"barcode", "SKU-A"}});
  zktest::insert(s.st.db, "product_barcodes", {{"id", "bx2"}, {"product_id", kA}, {"barcode", "EXTRA"}});
  zktest::insert(s.st.db, "product_photos", {{"id", "ph1"}, {"product_id", kA}, {"url", "/u/a.jpg"}, {"sort", 0}});
  // A product priced 0 shows a null local price, not 0.
  s.addProduct("pfree0", s.st.branch, {{"name", "Бесплатный"}, {"price_out", 0}, {"qty", 1}});
  // The four lines cover four cases: a linked product, a free product, a product of another
  // branch, and a line whose productId is 0.
  s.stored("O-1", "reserved",
           json::Map{{"items", json::Array{linkedLine(kA, 1), linkedLine("pfree0", 1), linkedLine(saletest::kOther, 1),
                                           json::Map{{"sku", "x"}, {"productId", 0.0}}}}},
           "", "VARAD_DELIVERY", "APPROVED_BY_BANK", 12990);
  s.stored("O-2", "assembled", json::Map{});
  s.stored("O-3", "completed", json::Map{{"items", json::Array{}}});
  // Both orders are dated back to 2020. The old completed one drops out of the list while the old
  // assembled one stays.
  s.st.db.exec(bg(), "UPDATE channel_orders SET updated_at = '2020-01-01 00:00:00.000', created_at = '2020-01-01 "
                     "00:00:00.000' WHERE external_order_id IN ('O-2', 'O-3')");
  auto a = s.call("GET", "/api/integrations/varad/orders?refresh=true", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.v["data"].isArray()) << a.body;
  ASSERT_EQ(a.v["data"].size(), 2u);  // the old completed order is not listed; the old assembled one is
  const json::Value& o1 = a.v["data"][0];
  EXPECT_EQ(o1["externalOrderId"].asString(), "O-1");
  // The order total is given as a string, "12990", not as a number.
  EXPECT_EQ(o1["totalPrice"].asString(), "12990");
  EXPECT_TRUE(o1["sale"].isNull());
  const json::Value& items = o1["payload"]["items"];
  EXPECT_EQ(json::marshal(items[0]["codes"]), R"(["SKU-A","EXTRA"])");
  // Stock 5 and local price 1000 come from the product row of kA.
  EXPECT_EQ(items[0]["stock"].asInt(), 5);
  EXPECT_EQ(items[0]["localPrice"].asDouble(), 1000);
  EXPECT_EQ(items[0]["photo"].asString(), "/u/a.jpg");
  EXPECT_EQ(items[0]["size"].asString(), "M");
  EXPECT_TRUE(items[0]["color"].isNull());
  EXPECT_TRUE(items[1]["localPrice"].isNull());
  EXPECT_TRUE(items[2]["stock"].isNull());  // a product of another branch is not linked
  EXPECT_TRUE(items[3]["codes"].asArray().empty());
  // O-2 was stored with no items key and is listed with an empty item array.
  EXPECT_EQ(json::marshal(a.v["data"][1]["payload"]["items"]), "[]");

  // A line whose productId is a number hands the request over.
  s.stored("O-4", "reserved", json::Map{{"items", json::Array{json::Map{{"productId", 42.0}}}}});
  // O-4 has a productId of 42, so the list does not answer 200.
  a = s.call("GET", "/api/integrations/varad/orders", s.owner);
  EXPECT_NE(a.status, 200);
}

// The attention counters and the declined-share health level are each computed from the stored
// channel orders.
TEST(VaradList, AttentionCountsAndHealth) {
  Shop s;
  // Builds a payload whose delivery attributes carry the given courierTransmissionDate, which may
  // be a number or text.
  auto handed = [](const json::Value& at) {
    return json::Map{{"attributes", json::Map{{"varadDelivery", json::Map{{"courierTransmissionDate", at}}}}}};
  };
  // The stored orders cover received and accepted ones, and assembled ones with a zero, absent,
  // text, positive or negative courier date. They also include a pickup order, an old canceled
  // order awaiting a return, and a completed order not awaiting one.
  s.stored("N-1", "received", json::Map{});
  s.stored("N-2", "accepted", json::Map{});
  s.stored("N-3", "assembled", handed(0.0));
  s.stored("N-4", "assembled", json::Map{});
  s.stored("N-5", "assembled", handed("abc"));
  s.stored("N-6", "assembled", handed(5.0));
  s.stored("N-7", "assembled", handed(-5.0));
  s.stored("N-8", "assembled", json::Map{}, "", "PICKUP");
  s.stored("N-9", "canceled", json::Map{{"returnAwaiting", true}});
  s.st.db.exec(bg(), "UPDATE channel_orders SET updated_at = '2020-01-01 00:00:00.000' WHERE external_order_id = 'N-9'");
  s.stored("N-10", "completed", json::Map{{"returnAwaiting", false}});
  auto a = s.call("GET", "/api/integrations/varad/orders/attention", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  // For these orders, count equals pack plus ship: 6 = 3 + 3.
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"count":6,"pack":3,"ship":3})");

  // Each case gives the number of declined and other orders, and the expected rounded percentage
  // and level.
  struct Case {
    int declined, others;
    std::string pct, level;
  };
  // The share is rounded to one decimal: 3 of 99 is 3.03 → "3", 2 of 101 is 1.98 → "2", 1 of 3 is
  // 33.33 → "33.3". No orders gives "0" and "ok".
  for (const auto& c : std::vector<Case>{{3, 96, "3", "red"}, {2, 99, "2", "amber"}, {1, 2, "33.3", "red"}, {0, 0, "0", "ok"}}) {
    // Clearing the table makes each case start from its own counts only.
    s.st.db.exec(bg(), "DELETE FROM channel_orders");
    // The first "declined" rows are declined and the rest completed, all stamped now so none fall
    // outside a time window.
    for (int i = 0; i < c.declined + c.others; ++i)
      s.st.db.exec(bg(),
                   "INSERT INTO channel_orders (id, branch_id, external_order_id, local_status, payload, created_at, "
                   "updated_at) VALUES (?, ?, ?, ?, '{}', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                   mysqldb::NewID(), s.st.branch, "H-" + std::to_string(i), i < c.declined ? "declined" : "completed");
    a = s.call("GET", "/api/integrations/varad/health", s.owner);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::marshal(a.v["data"]["declinedPct"]), c.pct);
    EXPECT_EQ(a.v["data"]["level"].asString(), c.level);
    EXPECT_EQ(a.v["data"]["total"].asInt(), c.declined + c.others);
  }
}

}  // namespace

namespace {

// The price list and the SKU mapping both read the price-list rows, the aliases and the order
// lines.
TEST(VaradList, PriceListAndMappingViews) {
  Shop s;
  auto a = s.call("GET", "/api/integrations/varad/catalog", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), "[]");
  zktest::insert(s.st.db, "varad_catalog_items", {{"id", "ci1"}, {"branch_id", s.st.branch}, {"sku", "SKU-A"},
                                                  {"name", "Чай"}, {"price", 990}, {"stock_count", 3}, {"active", true}});
  // ci2 has no name and a numeric-looking SKU. ci3 is linked to kB through an alias. ci1 ("Чай",
  // SKU-A) is matched automatically.
  zktest::insert(s.st.db, "varad_catalog_items", {{"id", "ci2"}, {"branch_id", s.st.branch}, {"sku", "123"},
                                                  {"price", 5}});
  zktest::insert(s.st.db, "varad_catalog_items", {{"id", "ci3"}, {"branch_id", s.st.branch}, {"sku", "LINKED"},
                                                  {"name", "Связанный"}});
  zktest::insert(s.st.db, "varad_sku_aliases", {{"id", "al1"}, {"branch_id", s.st.branch}, {"sku", "LINKED"},
                                                {"product_id", vartest::kB}});
  // The order adds "45", which exists only in the order, a name for "123", and "045" priced 0.
  // "45" and "045" stay separate SKUs.
  s.stored("M-1", "received",
           json::Map{{"items", json::Array{json::Map{{"sku", "45"}, {"name", "Из заказа"}, {"basePrice", 77.0}},
                                           json::Map{{"sku", "123"}, {"varadName", "Имя Varad"}},
                                           json::Map{{"sku", "045"}, {"basePrice", 0.0}}}}});
  a = s.call("GET", "/api/integrations/varad/catalog", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"].size(), 3u);
  const json::Value& first = a.v["data"][0];  // no name sorts first
  EXPECT_EQ(first["sku"].asString(), "123");
  EXPECT_EQ(first["price"].asString(), "5");
  // An unmatched row has a null product and both flags false.
  EXPECT_TRUE(first["product"].isNull());
  EXPECT_FALSE(first["auto"].asBool());
  EXPECT_FALSE(first["linked"].asBool());
  const json::Value& linked = a.v["data"][1];
  EXPECT_EQ(linked["sku"].asString(), "LINKED");
  EXPECT_TRUE(linked["linked"].asBool());
  EXPECT_FALSE(linked["auto"].asBool());
  const json::Value& tea = a.v["data"][2];
  EXPECT_TRUE(tea["auto"].asBool());
  // The automatic match reports the product's id, name and current stock.
  EXPECT_EQ(json::marshal(tea["product"]), R"({"id":"pvarada","name":"Чай","qty":5})");

  a = s.call("GET", "/api/integrations/varad/mapping", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> order;
  for (const auto& e : a.v["data"].asArray()) order.push_back(e["sku"].asString());
  // The mapping lists SKUs as text in this order. The order-only "45" comes first and "045" last,
  // apart from "45".
  EXPECT_EQ(order, (std::vector<std::string>{"45", "123", "SKU-A", "LINKED", "045"}));
  // A SKU known only from an order has source "order" and nulls where price-list data would be.
  EXPECT_EQ(json::marshal(a.v["data"][0]),
            R"({"active":null,"brand":null,"name":"Из заказа","price":77,"product":null,"sku":"45","source":"order","stock":null})");
  EXPECT_EQ(a.v["data"][1]["name"].asString(), "Имя Varad");  // the price row had no name
  EXPECT_EQ(a.v["data"][1]["price"].asDouble(), 5);
  // The order line's price of 0 shows as null, not 0.
  EXPECT_TRUE(a.v["data"][4]["price"].isNull());
}

}  // namespace
