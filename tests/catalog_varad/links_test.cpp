// Hand-made SKU links: the link routes, the re-plan of open orders and the
// sales of orders sold before.
#include <gtest/gtest.h>

#include "catalog_varad/vshop.h"

namespace {

using vartest::bg;
using vartest::line;
using vartest::Shop;

// The shop adds "pvnew" in the shop's own branch, priced 600 with 5 in stock, so linking can both
// reserve it and show a price mismatch.
struct LinkShop : Shop {
  LinkShop() {
    withCategoryTree();
    addProduct("pvnew", st.branch, {{"name", "Вода горная"}, {"price_out", 600}, {"qty", 5}});
  }
};

// One link request covers several things: the open order is reserved, the earlier completed order
// gets a sale, and the SKU is remembered for later orders.
TEST(VaradLinks, OrderLinkReplansSellsAndAliases) {
  LinkShop s;
  // L-1 is open and wants 2 units; L-2 is already completed. Linking must therefore re-plan the
  // first and fiscalise the second.
  s.stored("L-1", "received", json::Map{{"items", json::Array{line("SKU-NEW", 2.0, 500, "Питьевая вода")}}});
  s.stored("L-2", "completed", json::Map{{"items", json::Array{line("SKU-NEW", 1.0, 500)}}});
  // Linking SKU-NEW re-plans L-1, which holds 2 of pvnew and takes stock from 5 to 3. It also
  // creates a receipt for L-2; the message reports each count.
  auto a = s.act("L-1", "link", R"({"sku":"SKU-NEW","productId":"pvnew"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(),
            "Привязано; товар отложен по 1 заказ(ам); по 1 ранее проданным создан чек — уйдёт в ОФД; новые заказы с "
            "этим артикулом будут находить товар сами");
  EXPECT_EQ(json::marshal(a.v["data"]["priceMismatch"]), R"({"ourPrice":600,"varadPrice":500})");
  EXPECT_EQ(s.col("local_status", "L-1"), "reserved");
  EXPECT_EQ(s.col("reservations", "L-1"), R"([{"productId":"pvnew","qty":2}])");
  EXPECT_EQ(s.payload("L-1")["items"][0]["productId"].asString(), "pvnew");
  EXPECT_TRUE(s.payload("L-1")["shortages"].asArray().empty());
  EXPECT_EQ(s.qty("pvnew"), 3);
  EXPECT_NE(s.col("sale_id", "L-2"), "NULL");
  // The line's category text, "Питьевая вода", is saved on the link and also mapped through the
  // category tree onto the product's catalog key.
  EXPECT_EQ(s.value("SELECT catalog_key FROM products WHERE id = ?", "pvnew").asText(), "drinks:water");
  EXPECT_EQ(s.value("SELECT varad_category FROM varad_product_links WHERE product_id = ?", "pvnew").asText(),
            "Питьевая вода");
  // A second SKU of the product becomes an alias; the link keeps its SKU.
  s.stored("L-3", "received", json::Map{{"items", json::Array{line("SKU-OLD", 1.0, 600)}}});
  // pvnew already has a link with SKU-NEW, so SKU-OLD is recorded as an alias and the link keeps
  // its first SKU.
  a = s.act("L-3", "link", R"({"sku":"SKU-OLD","productId":"pvnew"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.v["data"]["priceMismatch"].isNull());
  EXPECT_EQ(s.value("SELECT varad_sku FROM varad_product_links WHERE product_id = ?", "pvnew").asText(), "SKU-NEW");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM varad_sku_aliases WHERE sku = ?", "SKU-OLD"), 1);
  EXPECT_EQ(s.col("local_status", "L-3"), "reserved");
  // Taking the SKU to another product disables the first link.
  a = s.act("L-3", "link", R"({"sku":"SKU-NEW","productId":"pvarada"})");
  // L-3 has no SKU-NEW line, so the request fails before any link changes.
  ASSERT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "В заказе нет позиции с таким артикулом");
  // An empty product id is treated as a product that cannot be found.
  a = s.act("L-1", "link", R"({"sku":"SKU-NEW","productId":""})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Товар не найден");
  a = s.act("L-1", "link", R"({"sku":{"x":1},"productId":"pvnew"})");
  EXPECT_NE(a.status, 200);  // an object goes to the fallback
}

// The price-list route links a SKU without naming an order. It then re-plans every open order with
// that SKU.
TEST(VaradLinks, PriceListLink) {
  LinkShop s;
  zktest::insert(s.st.db, "varad_catalog_items",
                 {{"id", "ci1"}, {"branch_id", s.st.branch}, {"sku", "SKU-NEW"}, {"price", 700}, {"name", "Вода"}});
  s.stored("C-1", "received", json::Map{{"items", json::Array{line("SKU-NEW", 1.0, 700)}}});
  // C-1 is re-planned to pvnew. No completed order needed a receipt, so "fiscalized" is 0. The
  // marketplace price, 700, comes from the price list or the line.
  auto a = s.call("POST", "/api/integrations/varad/catalog/link", s.owner, R"({"sku":"SKU-NEW","productId":"pvnew"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Привязано; заказы перематчились: 1");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"fiscalized":0,"priceMismatch":{"ourPrice":600,"varadPrice":700},"reservedOrders":1})");
  // Each link writes one audit entry keyed by the SKU.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'varad.catalog_link' AND entity_id = ?", "SKU-NEW"), 1);
  // Both fields are required; a missing product id gives 400 before any lookup.
  a = s.call("POST", "/api/integrations/varad/catalog/link", s.owner, R"({"sku":"SKU-NEW"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Нужны артикул и товар");
  a = s.call("POST", "/api/integrations/varad/catalog/link", s.owner, R"({"sku":"SKU-NEW","productId":"nope"})");
  EXPECT_EQ(a.status, 404);
  // The SKU moves to another product: the first link loses it.
  a = s.call("POST", "/api/integrations/varad/catalog/link", s.owner, R"({"sku":"SKU-NEW","productId":"pvaradb"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Moving the SKU to pvaradb disables the pvnew link and clears its SKU, so one SKU points at
  // only one product.
  EXPECT_EQ(s.value("SELECT enabled FROM varad_product_links WHERE product_id = ?", "pvnew").asInt(), 0);
  EXPECT_TRUE(s.value("SELECT varad_sku FROM varad_product_links WHERE product_id = ?", "pvnew").isNull());
  // Re-planned to the new product (the old hold given back).
  EXPECT_EQ(s.qty("pvnew"), 5);
  EXPECT_EQ(s.col("reservations", "C-1"), R"([{"productId":"pvaradb","qty":1}])");
}

}  // namespace
