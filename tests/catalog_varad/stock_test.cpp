// Stock held for orders and the SKU resolver, on the store's own tables.
#include <gtest/gtest.h>

#include "catalog/core/answers.h"
#include "catalog/varad/varadorders.h"
#include "catalog_varad/vshop.h"

namespace {

using vartest::bg;
using vartest::kA;
using vartest::line;
using vartest::Shop;

// Builds the store's Products service over the shop database, the gateway's legacy client and the
// install folder, with a fallback handler that answers 404. NodeEnv reads the process environment
// and gives empty text for unset names.
struct Service {
  explicit Service(Shop& s)
      : p(catalog::NewProducts(s.st.db, &s.s->g->legacyClient(), [](net::ResponseWriter& w, net::Request& r) {
          net::notFound(w, r);
        }, s.st.install)) {
    p->NodeEnv = [](const std::string& k) {
      const char* v = getenv(k.c_str());
      return std::string(v ? v : "");
    };
  }
  std::shared_ptr<catalog::Products> p;
};

TEST(VaradHolds, PlansAndHoldsAsOneTable) {
  Shop s;
  Service svc(s);
  s.addProduct("pvoff", s.st.branch, {{"name", "Снятый"}, {"barcode", "SKU-OFF"}, {"qty", 9}, {"is_active", false}});
  s.addProduct("pvtwo", s.st.branch, {{"name", "Пара"}, {"barcode", "SKU-TWO"}, {"qty", 2}});
  s.addProduct("pvdup1", s.st.branch, {{"name", "Дубль 1"}, {"barcode", "SKU-DUP"}, {"qty", 1}});
  s.addProduct("pvdup2", s.st.branch, {{"name", "Дубль 2"}, {"qty", 1}});
  zktest::insert(s.st.db, "product_barcodes", {{"id", "xb1"}, {"product_id", "pvdup2"}, {"barcode", "SKU-DUP"}});

  // One order, fed through sku mapping, planning and, when the plan is ok, a hold.
  struct Case {
    const char* name;
    json::Array lines;
    // True when planReservation rejects the lines with ErrUnsupported, which ends the case before
    // any hold.
    bool unreadable;
    std::string shortages;  // the planned shortages, or the note when the hold misses
    // True only when planning succeeds and the hold takes every line.
    bool held;
  };
  // A line whose sku is empty cannot be resolved, and it is reported with null sku and null stock.
  const json::Value noName = json::Map{{"sku", ""}, {"quantity", 1.0}, {"name", "Без кода"}};
  // A numeric sku makes the order unreadable.
  const json::Value numberSku = json::Map{{"sku", 123.0}, {"quantity", 1.0}};
  // Two lines of 3 against SKU-A's 5 on hand are each within stock, but 6 together are not, so
  // nothing is held. 2.5 of SKU-A throws, while 2.5 of SKU-TWO with only 2 on hand comes back as a
  // shortage, with no reason member. No lines gives no shortages and still holds nothing.
  const std::vector<Case> cases = {
      {"two lines beyond stock together",
       {line("SKU-A", 3.0, 10), line("SKU-A", 3.0, 10)},
       false,
       R"([{"have":5,"name":"Чай","need":3,"reason":"out_of_stock","sku":"SKU-A"}])",
       false},
      {"fraction with stock", {line("SKU-A", 2.5, 10)}, true, "", false},
      {"fraction short", {line("SKU-TWO", 2.5, 10)}, false, R"([{"have":2,"name":"Пара","need":2.5,"sku":"SKU-TWO"}])",
       false},
      {"sku 123", {numberSku}, true, "", false},
      {"empty sku", {noName}, false, R"([{"have":null,"name":"Без кода","need":1,"sku":null}])", false},
      {"inactive",
       {line("SKU-OFF", 1.0, 10)},
       false,
       R"([{"have":9,"name":"Снятый — товар снят с продажи","need":1,"reason":"inactive","sku":"SKU-OFF"}])",
       false},
      {"ambiguous",
       {line("SKU-DUP", 1.0, 10)},
       false,
       R"([{"have":null,"name":"код SKU-DUP подходит двум товарам — привяжите артикул вручную","need":1,"reason":"ambiguous","sku":"SKU-DUP"}])",
       false},
      {"negative", {line("SKU-A", -3.0, 10)}, true, "", false},
      {"no lines", {}, false, "[]", false},
      {"held", {line("SKU-A", 2.0, 10), line("SKU-TWO", 2.0, 10)}, false, "[]", true},
  };
  // Each case maps its skus and plans. Only an ok plan tries the hold, inside a transaction that
  // is never committed.
  for (const auto& c : cases) {
    const auto map = catalog::mapSkus(*svc.p, bg(), s.st.branch, catalog::itemSkus(c.lines));
    catalog::ResPlan plan;
    try {
      plan = catalog::planReservation(c.lines, map);
      EXPECT_FALSE(c.unreadable) << c.name;
    } catch (const catalog::ErrUnsupported&) {
      EXPECT_TRUE(c.unreadable) << c.name;
      continue;
    }
    // Stock is read first so the check after the case proves the dropped transaction left
    // products.qty as it was, even in the held case.
    const int64_t before = s.qty(kA);
    std::string got = json::marshal(json::Value(plan.shortages));
    bool held = false;
    if (plan.ok) {
      const auto enriched = catalog::enrichItems(c.lines, map);
      auto tx = s.st.db.begin(bg());  // rolled back when it goes
      auto missed = catalog::holdReservation(bg(), tx, plan.reservations, "H-1");
      // On a miss, the note built from the enriched lines in the same transaction replaces the
      // planned shortages.
      if (missed)
        got = json::marshal(json::Value(catalog::outOfStockNote(bg(), tx, *missed, enriched)));
      else
        held = true;
    }
    EXPECT_EQ(got, c.shortages) << c.name;
    EXPECT_EQ(held, c.held) << c.name;
    EXPECT_EQ(s.qty(kA), before) << c.name;
  }
  // The miss gives back what it held: a pair of moves for the first line.
  catalog::inTx(*svc.p, bg(), [&](sqlitedb::Tx& tx) {
    // Against 5 on hand, the first 3 is taken, then the second 3 finds only 2 and misses.
    const std::vector<catalog::KRes> plan = {{kA, 3}, {kA, 3}};
    auto missed = catalog::holdReservation(bg(), tx, plan, "H-2");
    ASSERT_TRUE(missed);
    // The miss reports the quantity of the line that could not be held.
    EXPECT_EQ(missed->qty, 3);
  });
  // The taken 3 was given back, so stock is at 5 again.
  EXPECT_EQ(s.qty(kA), 5);
  // Ordered by seq, the moves are the take for the first line and then the move returning it.
  auto moves = s.st.db.query(bg(), "SELECT delta FROM stock_moves WHERE doc_id = 'H-2' AND reason = 'varad' ORDER BY seq");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0][0].asInt(), -3);
  EXPECT_EQ(moves[1][0].asInt(), 3);
}

// For one sku, an enabled product link wins over an alias, an alias wins over barcode or gtin
// matches, and only products of the requested branch are candidates.
TEST(VaradHolds, ResolverPrefersLinksThenAliasesThenCodes) {
  Shop s;
  Service svc(s);
  s.addProduct("pvdup1", s.st.branch, {{"name", "Дубль 1"}, {"barcode", "SKU-DUP"}, {"qty", 1}});
  s.addProduct("pvdup2", s.st.branch, {{"name", "Дубль 2"}, {"gtin", "SKU-DUP"}, {"qty", 1}});
  s.addProduct("pvother", saletest::kBranch2, {{"name", "Чужой"}, {"barcode", "SKU-B"}, {"qty", 1}});
  auto map = [&](std::vector<std::string> skus) { return catalog::mapSkus(*svc.p, bg(), s.st.branch, skus); };
  // SKU-DUP matches pvdup1's barcode and pvdup2's gtin, so it is marked ambiguous and left out of
  // products. "pvarada" is a product id and resolves to that product.
  auto m = map({"SKU-DUP", "SKU-B", "sku-a", "pvarada"});
  EXPECT_EQ(m.ambiguous, (std::set<std::string>{"SKU-DUP"}));
  EXPECT_FALSE(m.products.count("SKU-DUP"));
  EXPECT_EQ(m.products.at("SKU-B")["id"].asString(), vartest::kB);  // the other branch's product is not a candidate
  EXPECT_EQ(m.products.at("SKU-A")["id"].asString(), kA);           // found case-insensitively, keyed as stored
  EXPECT_EQ(m.products.at("pvarada")["qty"].asInt(), 5);
  // An empty sku list yields an empty map.
  EXPECT_TRUE(map({}).products.empty());

  // A branch alias settles the ambiguity in favour of its product.
  zktest::insert(s.st.db, "varad_sku_aliases", {{"id", "al1"}, {"branch_id", s.st.branch}, {"sku", "SKU-DUP"},
                                                {"product_id", "pvdup2"}});
  m = map({"SKU-DUP"});
  EXPECT_TRUE(m.ambiguous.empty());
  EXPECT_EQ(m.products.at("SKU-DUP")["id"].asString(), "pvdup2");
  // An enabled link then overrides the alias, and the resolved record carries the linked product's
  // own fields.
  zktest::insert(s.st.db, "varad_product_links", {{"id", "ln1"}, {"branch_id", s.st.branch}, {"product_id", "pvdup1"},
                                                  {"varad_sku", "SKU-DUP"}, {"enabled", true},
                                                  {"updated_at", "2024-01-01 00:00:00.000"}});
  m = map({"SKU-DUP"});
  EXPECT_EQ(m.products.at("SKU-DUP")["id"].asString(), "pvdup1");
  EXPECT_EQ(m.products.at("SKU-DUP")["name"].asString(), "Дубль 1");
}

TEST(VaradHolds, RecordHelpers) {
  // Zero comes out as empty text, 12.5 keeps its decimal form, and text passes through unchanged.
  EXPECT_EQ(catalog::kcStr(json::Value(0.0)), "");
  EXPECT_EQ(catalog::kcStr(json::Value(12.5)), "12.5");
  EXPECT_EQ(catalog::kcStr(json::Value("x")), "x");
  // Integer-like keys come first in numeric order ("2", then "10"), and the rest keep their given
  // order. "01" has a leading zero, so it stays with the text keys after "b" and "a".
  EXPECT_EQ(catalog::jsKeyOrder({"b", "10", "a", "2", "01"}), (std::vector<std::string>{"2", "10", "b", "a", "01"}));
  // An attributes member that is not an object means not handed over. A courierTransmissionDate
  // under attributes.varadDelivery means handed over.
  EXPECT_FALSE(catalog::handedOver(json::Map{{"attributes", "x"}}));
  EXPECT_TRUE(catalog::handedOver(
      json::parse(R"({"attributes":{"varadDelivery":{"courierTransmissionDate":"5"}}})")));
  // items given as an object yields no list, while the number 0 yields an empty list.
  EXPECT_FALSE(catalog::payloadItems(json::parse(R"({"items":{}})")));
  EXPECT_TRUE(catalog::payloadItems(json::parse(R"({"items":0})"))->empty());
  // A stored row with an empty payload object and the given reservations JSON, or a null column
  // when res is null.
  auto row = [](const char* res) {
    json::Map r{{"payload", json::Value::raw("{}")}};
    r.set("reservations", res ? json::Value::raw(res) : json::Value());
    return json::Value(std::move(r));
  };
  // A JSON null and a null column both mean no reservations were recorded, while "[]" means
  // recorded and empty.
  EXPECT_FALSE(catalog::parseOrder(row("null")).hasRes);
  EXPECT_FALSE(catalog::parseOrder(row(nullptr)).hasRes);
  auto empty = catalog::parseOrder(row("[]"));
  EXPECT_TRUE(empty.hasRes);
  EXPECT_TRUE(empty.reservations.empty());
  // A fractional reservation quantity and a payload that is an array both throw ErrUnsupported.
  EXPECT_THROW(catalog::parseOrder(row(R"([{"productId":"p","qty":1.5}])")), catalog::ErrUnsupported);
  EXPECT_THROW(catalog::parseOrder(json::Map{{"payload", json::Value::raw("[1]")}}), catalog::ErrUnsupported);
}

}  // namespace
