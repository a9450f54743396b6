// The marketplace order pull and upkeep against the fake cloud, with the
// order operations implemented here over the store's tables (the
// marketplace orders feature brings the real ones later).
#include <cmath>

#include "catalog/cloud/cloudcall.h"
#include "catalog/core/ecma.h"
#include "cloud/shop.h"
#include "cloud/sync.h"
#include "cloud/varadops.h"
#include "mysqldb/ids.h"
#include "nodestatic/nodestatic.h"

namespace {

using cloudtest::Shop;
using fakes::FakeCloud;

// Looks a key up in a Map or an Object; for any other value kind, or a missing key, returns a
// reference to one static null value, so chained lookups through absent levels never fail.
const json::Value& at(const json::Value& v, const char* k) {
  static const json::Value none;
  const json::Value* x = v.isMap() ? v.asMap().get(k) : v.isObject() ? v.asObject().get(k) : nullptr;
  return x ? *x : none;
}

// Sets the key on a Map or an Object; on any other kind it does nothing.
void put(json::Value& obj, const char* k, json::Value v) {
  if (json::Map* m = obj.ifMap())
    m->set(k, std::move(v));
  else if (json::Object* o = obj.ifObject())
    o->set(k, std::move(v));
}

// A JSON column as the row maps carry it (raw JSON, or its text).
json::Value decoded(const json::Value& v) {
  // Raw values hold unparsed JSON text; text that fails to parse becomes a null value, as for a
  // string column below.
  if (v.kind() == json::Kind::Raw) return json::tryParse(v.text()).value_or(json::Value());
  if (v.isString()) return json::tryParse(v.asString()).value_or(json::Value());
  return v;
}

// The order operations over the shop's tables: SKUs are product barcodes.
class TestOps : public cloud::VaradOps {
 public:
  // Holds references to the shop's products store and agent, which must outlive these operations.
  TestOps(catalog::Products& p, cloud::CloudNative& a) : p_(p), a_(a) {}
  // Keeps the whole row, decodes its payload and throws when the payload is not an object; hasRes
  // is set for any reservations array, even an empty one, so an absent column differs from an
  // empty list.
  cloud::VaradOrder parseOrder(const json::Value& row) override {
    cloud::VaradOrder o;
    o.row = row;
    o.payload = decoded(at(row, "payload"));
    if (!o.payload.isAnyObject()) throw std::runtime_error("payload");
    json::Value res = decoded(at(row, "reservations"));
    if (res.isArray()) {
      o.hasRes = true;
      for (const auto& r : res.asArray()) o.reservations.push_back({at(r, "productId").asString(), at(r, "qty").asInt()});
    }
    return o;
  }
  // Missing or falsy items give an empty list, an array is returned as is, and anything else (such
  // as the object in order A8 below) gives nullopt.
  std::optional<json::Array> payloadItems(const json::Value& payload) override {
    const json::Value& it = at(payload, "items");
    if (!catalog::truthy(it)) return json::Array{};
    if (it.isArray()) return it.asArray();
    return std::nullopt;
  }
  // Distinct non-empty string SKUs in first-seen order; the linear search keeps duplicates out.
  std::vector<std::string> itemSkus(const json::Array& lines) override {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      const json::Value& s = at(l, "sku");
      if (s.isString() && !s.asString().empty() && std::find(out.begin(), out.end(), s.asString()) == out.end())
        out.push_back(s.asString());
    }
    return out;
  }
  // One query per SKU by barcode in the branch: several rows mark the SKU ambiguous and leave it
  // unmapped, no rows leave it out of both; a match records id, name, quantity as a double and an
  // active flag.
  cloud::VaradSkuMap mapSkus(const platform::Context& ctx, const std::string& branch,
                             const std::vector<std::string>& skus) override {
    cloud::VaradSkuMap m;
    for (const auto& s : skus) {
      auto rows = p_.db().query(ctx, "SELECT id, name, qty, is_active FROM products WHERE branch_id = ? AND barcode = ?",
                                branch, s);
      if (rows.size() > 1) m.ambiguous.insert(s);
      if (rows.size() == 1)
        m.products[s] = json::Map{{"id", rows[0][0].asText()}, {"name", rows[0][1].asText()},
                                  {"qty", rows[0][2].asDouble()}, {"active", rows[0][3].asInt() != 0}};
    }
    return m;
  }
  cloud::VaradPlan planReservation(const json::Array& lines, const cloud::VaradSkuMap& m) override {
    cloud::VaradPlan plan;
    for (const auto& l : lines) {
      // Quantity is converted in JavaScript number style; a non-numeric value becomes NaN and is
      // treated as 0.
      double need = catalog::jsNumOf(at(l, "quantity"));
      if (std::isnan(need)) need = 0;
      const std::string sku = at(l, "sku").isString() ? at(l, "sku").asString() : "";
      auto it = m.products.find(sku);
      // Unknown or ambiguous SKUs become shortages with have set to null, as for SKU 999 in order
      // A3.
      if (it == m.products.end()) {
        plan.shortages.push_back(json::Map{{"sku", sku}, {"name", at(l, "name")}, {"need", need}, {"have", nullptr}});
        continue;
      }
      const json::Value& pr = it->second;
      // An inactive product is a shortage with reason "inactive" even when stock would cover it.
      if (!pr["active"].asBool()) {
        plan.shortages.push_back(json::Map{{"sku", sku}, {"name", pr["name"].asString() + " — товар снят с продажи"},
                                           {"need", need}, {"have", pr["qty"]}, {"reason", "inactive"}});
      } else if (pr["qty"].asDouble() < need) {
        plan.shortages.push_back(json::Map{{"sku", sku}, {"name", pr["name"]}, {"need", need}, {"have", pr["qty"]}});
      } else {
        // A line that fits but asks for a fraction (0.5 in order A7) throws, and the test expects
        // that order not to be stored.
        if (need != std::floor(need)) throw std::runtime_error("дробное количество");
        plan.reservations.push_back({pr["id"].asString(), static_cast<int64_t>(need)});
      }
    }
    // Success needs no shortages and at least one reservation, so an order with no lines is never
    // ok.
    plan.ok = plan.shortages.empty() && !plan.reservations.empty();
    return plan;
  }
  // Copies each line and adds productId and localName from the mapping, both null for an unmapped
  // SKU.
  json::Array enrichItems(const json::Array& lines, const cloud::VaradSkuMap& m) override {
    json::Array out;
    for (json::Value l : lines) {
      auto it = m.products.find(at(l, "sku").isString() ? at(l, "sku").asString() : "");
      put(l, "productId", it == m.products.end() ? json::Value() : it->second["id"]);
      put(l, "localName", it == m.products.end() ? json::Value() : it->second["name"]);
      out.push_back(std::move(l));
    }
    return out;
  }
  std::optional<cloud::VaradRes> holdReservation(const platform::Context& ctx, sqlitedb::Tx& tx,
                                                 const std::vector<cloud::VaradRes>& res, const std::string&) override {
    // Decrements each product in order, guarded by qty >= need; on the first failure it restores
    // that product if its decrement went through, restores all earlier ones, and returns the
    // reservation that failed; nullopt means everything is held.
    for (std::size_t i = 0; i < res.size(); ++i) {
      auto r = tx.exec(ctx, "UPDATE products SET qty = qty - ? WHERE id = ? AND qty >= ?", res[i].qty, res[i].productID,
                       res[i].qty);
      // shortOn forces a failure after a successful decrement, imitating stock running out between
      // planning and holding.
      if (r.rowsAffected == 0 || shortOn == res[i].productID) {
        if (r.rowsAffected) tx.exec(ctx, "UPDATE products SET qty = qty + ? WHERE id = ?", res[i].qty, res[i].productID);
        for (std::size_t j = 0; j < i; ++j)
          tx.exec(ctx, "UPDATE products SET qty = qty + ? WHERE id = ?", res[j].qty, res[j].productID);
        return res[i];
      }
    }
    return std::nullopt;
  }
  json::Array outOfStockNote(const platform::Context&, sqlitedb::Tx&, const cloud::VaradRes& r,
                             const json::Array&) override {
    // One shortage entry for the reservation that could not be held; the test reads its reason
    // from order A9's payload.
    return json::Array{json::Map{{"need", r.qty}, {"reason", "out_of_stock"}, {"productId", r.productID}}};
  }
  // Adds back every reserved quantity inside the caller's transaction.
  void releaseReservation(const platform::Context& ctx, sqlitedb::Tx& tx, const cloud::VaradOrder& o) override {
    for (const auto& r : o.reservations)
      tx.exec(ctx, "UPDATE products SET qty = qty + ? WHERE id = ?", r.qty, r.productID);
  }
  // Serialises reservations as stored in the reservations column, e.g. one entry gives
  // [{"productId":"p1","qty":2}].
  std::string resArg(const std::vector<cloud::VaradRes>& res) override {
    json::Array a;
    for (const auto& r : res) a.push_back(json::Object{{"productId", r.productID}, {"qty", r.qty}});
    return json::marshal(json::Value(a));
  }
  // Handed over when the courier transmission date is a positive number; a missing one converts to
  // NaN and compares false.
  bool handedOver(const json::Value& payload) override {
    return catalog::jsNumOf(at(at(at(payload, "attributes"), "varadDelivery"), "courierTransmissionDate")) > 0;
  }
  // Records every request; without an open shift it answers pending and writes nothing, otherwise
  // it stores "sale-" plus the row id as the sale id.
  json::Value completeOrderToSale(const platform::Context& ctx, const std::string& branch,
                                  const std::string& rowId) override {
    sales.push_back(rowId);
    if (!p_.db().queryRow(ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open'", branch))
      return json::Map{{"pending", true}};
    p_.db().exec(ctx, "UPDATE channel_orders SET sale_id = ? WHERE id = ?", "sale-" + rowId, rowId);
    return json::Map{{"saleId", "sale-" + rowId}};
  }
  void settleReturn(const platform::Context& ctx, const std::string&, const cloud::VaradOrder& o,
                    const json::Value& payload, const json::Map& patch) override {
    // Records the external id so tests can count settlements, then releases stock, sets returned
    // or canceled by the patch's status, clears reservations and stores the payload in one
    // transaction.
    settled.push_back(at(o.row, "externalOrderId").asString());
    auto tx = p_.db().begin(ctx);
    releaseReservation(ctx, tx, o);
    const bool ret = at(json::Value(patch), "varadStatus") == json::Value("RETURNED");
    tx.exec(ctx, "UPDATE channel_orders SET local_status = ?, reservations = NULL, payload = ? WHERE id = ?",
            ret ? "returned" : "canceled", json::marshal(payload), at(o.row, "id").asString());
    tx.commit();
  }
  json::Value pushVaradStatus(const platform::Context& ctx, const std::string& branch, const cloud::VaradOrder& o,
                              const json::Value& body) override {
    // POSTs the body to the order's status path with the external id encoded, and returns the
    // parsed answer or null when it is not JSON.
    const std::string raw = catalog::cloudCall(
        p_, ctx, branch, "POST",
        "/api/store/varad/orders/" + catalog::jsEncodeURIComponent(at(o.row, "externalOrderId").asString()) + "/status",
        &body);
    return json::tryParse(raw).value_or(json::Value());
  }
  json::Value queuedPush(const cloud::VaradOrder& o, const json::Value& body, const std::string& error) override {
    // Attempts is the previous count plus one, 1 when none is stored (NaN becomes 0); the delay is
    // attempts minutes capped at 15, e.g. attempt 3 waits 180000 ms and attempt 16 waits 900000
    // ms.
    const double prev = catalog::jsNumOf(at(at(o.payload, "pendingPush"), "attempts"));
    const double attempts = (std::isnan(prev) ? 0 : prev) + 1;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(a_.now().time_since_epoch()).count();
    json::Value out = o.payload;
    put(out, "pendingPush", json::Map{{"body", body},
                                             {"attempts", attempts},
                                             {"nextAt", static_cast<double>(now) + std::min(attempts * 60000, 900000.0)},
                                             {"lastError", error}});
    return out;
  }

  // Call logs read back by the tests.
  std::vector<std::string> sales, settled;
  std::string shortOn;  // a product that runs short while holding

 private:
  catalog::Products& p_;
  cloud::CloudNative& a_;
};

struct VarShop : Shop {
  VarShop() {
    // Serves the bridge's default-settings request from the bundled static content of that name.
    for (const char* t : {"default-settings"}) {
      std::string name = t;
      lg->HandleBridge(name, [name](const platform::Context&, const std::string&, const std::string&) {
        return std::string(*nodestatic::Get(name));
      });
    }
    connect(cloud.url());
    // Two active products, p1 with barcode 111 and p2 with barcode 222, 10 units each; the
    // operations are installed globally and the destructor clears them so later tests start
    // without them.
    product("p1", "111", 10);
    product("p2", "222", 10);
    ops = std::make_shared<TestOps>(*p, *agent);
    cloud::setVaradOps(ops);
  }
  ~VarShop() { cloud::setVaradOps(nullptr); }
  void product(const std::string& id, const std::string& barcode, int qty, bool active = true) {
    st.db.exec(ctx,
               "INSERT INTO products (id, branch_id, name, barcode, qty, is_active, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
               id, st.branch, "Товар " + id, barcode, qty, active ? 1 : 0);
  }
  // Reads one product's quantity through the shop's integer query helper.
  int64_t qty(const std::string& id) { return st.count("SELECT qty FROM products WHERE id = ?", id); }
  // One cloud order record.
  static std::string rec(const std::string& id, const std::string& ext, const std::string& status,
                         const std::string& items, bool handed = false) {
    // varadId is "v-" plus the external id; items are spliced as raw JSON so callers can pass a
    // non-array; handed adds a courier transmission date, making handedOver true.
    return R"({"id":")" + id + R"(","externalOrderId":")" + ext + R"(","varadId":"v-)" + ext +
           R"(","varadState":"NEW","varadStatus":")" + status + R"(","totalPrice":1500,"payload":{"items":)" + items +
           (handed ? R"(,"attributes":{"varadDelivery":{"courierTransmissionDate":1772440000000}})" : "") + "}}";
  }
  void claim(const std::vector<std::string>& recs) {
    std::string l = "[";
    for (size_t i = 0; i < recs.size(); ++i) l += (i ? "," : "") + recs[i];
    // Sets the fake cloud's answer to the order list request to these records.
    cloud.ok("GET /api/store/varad/orders", l + "]");
  }
  json::Value pull() { return cloud::pullVaradOrders(*agent, ctx, ""); }
  std::string col(const std::string& c, const std::string& ext) {
    // Same NULL convention as the supplies helper, keyed by external order id.
    auto r = st.db.queryRow(ctx, "SELECT " + c + " FROM channel_orders WHERE external_order_id = ?", ext);
    return !r || (*r)[0].isNull() ? "NULL" : (*r)[0].asText();
  }
  json::Value payload(const std::string& ext) { return json::parse(col("payload", ext)); }
  std::shared_ptr<TestOps> ops;
};

// One line: SKU 111, quantity 2.
const char* kOne = R"([{"entryId":"e1","sku":"111","quantity":2,"name":"Один"}])";

TEST(VaradOrders, WithoutOperationsNothingIsClaimed) {
  VarShop s;
  cloud::setVaradOps(nullptr);
  s.claim({VarShop::rec("r1", "A1", "NEW", kOne)});
  // With no operations installed the pull reports nothing, makes no request and backfill makes no
  // sales.
  EXPECT_EQ(json::marshal(s.pull()), R"({"pulled":0})");
  EXPECT_TRUE(s.cloud.requests("GET /api/store/varad/orders").empty());
  EXPECT_EQ(cloud::backfillCompletedSales(*s.agent, s.ctx, s.st.branch), 0);
}

TEST(VaradOrders, NewOrdersStartByTheirStatusAndTheAckFallsBack) {
  VarShop s;
  s.claim({VarShop::rec("r 1/a", "A1", "NEW", kOne),
           VarShop::rec("r2", "A2", "ACCEPTED_BY_MERCHANT", R"([{"sku":"222","quantity":1}])"),
           VarShop::rec("r3", "A3", "NEW", R"([{"sku":"999","quantity":1,"name":"Чужой"}])"),
           VarShop::rec("r4", "A4", "DELIVERY", R"([{"sku":"222","quantity":1}])", true),
           VarShop::rec("r5", "A5", "CANCELLING", R"([{"sku":"222","quantity":1}])", true),
           VarShop::rec("r6", "A6", "CANCELLED", R"([{"sku":"222","quantity":3}])"),
           VarShop::rec("r7", "A7", "NEW", R"([{"sku":"111","quantity":0.5}])"),
           VarShop::rec("r8", "A8", "NEW", R"({"x":1})")});
  // The bulk acknowledgement answers 404, which sends the pull to per-order acknowledgements.
  s.cloud.fail("POST /api/store/varad/orders/ack", 404, "нет");
  json::Value r = s.pull();
  // A7 (fractional quantity) and A8 (items not an array) are not stored, leaving six.
  EXPECT_EQ(json::marshal(r), R"({"fresh":6,"pulled":6})");
  // A NEW order whose stock fits is reserved; accepted_at stays unset.
  EXPECT_EQ(s.col("local_status", "A1"), "reserved");
  EXPECT_EQ(s.col("reservations", "A1"), R"([{"productId":"p1","qty":2}])");
  EXPECT_NE(s.col("reserved_at", "A1"), "NULL");
  EXPECT_EQ(s.col("accepted_at", "A1"), "NULL");
  EXPECT_EQ(s.payload("A1")["items"][0]["productId"].asString(), "p1");
  // An order already accepted on the marketplace starts as accepted with accepted_at set.
  EXPECT_EQ(s.col("local_status", "A2"), "accepted");
  EXPECT_NE(s.col("accepted_at", "A2"), "NULL");
  EXPECT_EQ(s.col("local_status", "A3"), "received");
  EXPECT_EQ(s.payload("A3")["shortages"][0]["sku"].asString(), "999");
  // Handed over in delivery: assembled with nothing held.
  EXPECT_EQ(s.col("local_status", "A4"), "assembled");
  EXPECT_EQ(s.col("reservations", "A4"), "NULL");
  // Cancelling after hand-over: completed and marked as awaiting the returned goods.
  EXPECT_EQ(s.col("local_status", "A5"), "completed");
  EXPECT_TRUE(s.payload("A5")["returnAwaiting"].asBool());
  // A6 came new and cancelled: reserved, then the cancel repair gave it back.
  EXPECT_EQ(s.col("local_status", "A6"), "canceled");
  EXPECT_EQ(s.col("reservations", "A6"), "NULL");
  // p1: 10 minus A1's 2 gives 8. p2: A2 holds 1, A4 and A5 hold nothing, A6's 3 came back.
  EXPECT_EQ(s.qty("p1"), 8);
  EXPECT_EQ(s.qty("p2"), 9);  // only A2's unit stays held
  EXPECT_EQ(s.col("id", "A7"), "NULL");
  EXPECT_EQ(s.col("id", "A8"), "NULL");
  // The bulk acknowledgement answered 404: one call per id, encoded.
  auto bulk = s.cloud.requests("POST /api/store/varad/orders/ack");
  ASSERT_EQ(bulk.size(), 1u);
  // The bulk body lists the six stored ids in claim order, unencoded.
  EXPECT_EQ(bulk[0].body, R"({"ids":["r 1/a","r2","r3","r4","r5","r6"]})");
  std::vector<std::string> one;
  for (const auto& q : s.cloud.requests())
    if (q.method == "POST" && q.target.rfind("/api/store/varad/orders/r", 0) == 0) one.push_back(q.target);
  ASSERT_EQ(one.size(), 6u);
  EXPECT_EQ(one[0], "/api/store/varad/orders/r%201%2Fa/ack");
  std::vector<cloudtest::Events::Sent> ev;
  // The count event is sent asynchronously.
  cloudtest::eventually([&] { return !(ev = s.events->of("varad-orders:count")).empty(); });
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(json::marshal(ev[0].payload), R"({"count":6,"grew":true})");

  // Held short at the moment of holding: still "accepted", nothing held.
  s.ops->shortOn = "p1";
  s.claim({VarShop::rec("r9", "A9", "ACCEPTED_BY_MERCHANT", kOne)});
  // Acknowledgements succeed from here on.
  s.cloud.ok("POST /api/store/varad/orders/ack", "{}");
  s.pull();
  EXPECT_EQ(s.col("local_status", "A9"), "accepted");
  EXPECT_EQ(s.col("reservations", "A9"), "NULL");
  EXPECT_EQ(s.payload("A9")["shortages"][0]["reason"].asString(), "out_of_stock");
  // The forced failure restored p1's decrement, so p1 stays at 8.
  EXPECT_EQ(s.qty("p1"), 8);
}

TEST(VaradOrders, KnownOrdersFollowTheFiveRules) {
  VarShop s;
  s.cloud.ok("POST /api/store/varad/orders/ack", "{}");
  s.claim({VarShop::rec("a", "K1", "NEW", kOne), VarShop::rec("b", "K2", "NEW", R"([{"sku":"222","quantity":2}])"),
           VarShop::rec("c", "K3", "NEW", R"([{"sku":"999","quantity":1}])"),
           VarShop::rec("d", "K4", "COMPLETED", R"([{"sku":"999","quantity":1}])")});
  s.pull();
  // After the first pull K1 holds 2 of p1, K2 holds 2 of p2, K3 is received with a shortage and K4
  // is completed.
  ASSERT_EQ(s.qty("p1"), 8);
  ASSERT_EQ(s.qty("p2"), 8);
  // Cancelled before the hand-over: stock back. Cancelled in transit: kept,
  // waiting for the goods. Progress: received → assembled. A buyer's return
  // of a completed order: waiting.
  s.claim({VarShop::rec("a2", "K1", "CANCELLED", kOne),
           VarShop::rec("b2", "K2", "CANCELLED", R"([{"sku":"222","quantity":2}])", true),
           VarShop::rec("c2", "K3", "ASSEMBLE", R"([{"sku":"999","quantity":1,"name":"Новое имя"}])"),
           VarShop::rec("d2", "K4", "VARAD_DELIVERY_RETURN_REQUESTED", "[]")});
  // All external ids are already known, so none counts as fresh.
  EXPECT_EQ(s.pull()["fresh"].asInt(), 0);
  EXPECT_EQ(s.col("local_status", "K1"), "canceled");
  EXPECT_EQ(s.qty("p1"), 10);
  EXPECT_EQ(s.col("local_status", "K2"), "canceled");
  EXPECT_TRUE(s.payload("K2")["returnAwaiting"].asBool());
  // K2 was handed over before the cancel: its reservations stay and p2 stays at 8 until the goods
  // come back.
  EXPECT_NE(s.col("reservations", "K2"), "NULL");
  EXPECT_EQ(s.qty("p2"), 8);
  EXPECT_EQ(s.col("local_status", "K3"), "assembled");
  EXPECT_NE(s.col("accepted_at", "K3"), "NULL");
  EXPECT_EQ(s.col("varad_status", "K3"), "ASSEMBLE");
  // The stored payload is replaced by the newer one from the cloud.
  EXPECT_EQ(s.payload("K3")["items"][0]["name"].asString(), "Новое имя");
  EXPECT_EQ(s.col("local_status", "K4"), "completed");
  EXPECT_TRUE(s.payload("K4")["returnAwaiting"].asBool());
  // The goods of K2 arrive: the return settles once; K3 completes and its
  // sale is asked for (no open shift: it waits).
  s.claim({VarShop::rec("b3", "K2", "CANCELLED", "[]"), VarShop::rec("c3", "K3", "COMPLETED", "[]")});
  s.pull();
  // Exactly one settlement, for K2 only.
  EXPECT_EQ(s.ops->settled, std::vector<std::string>{"K2"});
  EXPECT_EQ(s.col("local_status", "K2"), "canceled");
  EXPECT_EQ(s.qty("p2"), 10);
  EXPECT_EQ(s.col("local_status", "K3"), "completed");
  ASSERT_EQ(s.ops->sales.size(), 1u);
  // No open shift, so the sale stays pending and no sale id is written.
  EXPECT_EQ(s.col("sale_id", "K3"), "NULL");
  // A closed order never moves back.
  s.claim({VarShop::rec("c4", "K3", "ASSEMBLE", "[]")});
  s.pull();
  EXPECT_EQ(s.col("local_status", "K3"), "completed");
  // local_status keeps completed while varad_status still follows the cloud.
  EXPECT_EQ(s.col("varad_status", "K3"), "ASSEMBLE");
}

TEST(VaradOrders, UpkeepSalesPushesAndUrgency) {
  VarShop s;
  auto insert = [&](const std::string& ext, const std::string& local, const json::Value& payload,
                    const std::string& res = "") {
    s.st.db.exec(s.ctx,
                 "INSERT INTO channel_orders (id, branch_id, channel, external_order_id, varad_status, local_status, "
                 "payload, reservations, created_at, updated_at) VALUES (?, ?, 'varad', ?, 'X', ?, ?, ?, "
                 "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                 "id-" + ext, s.st.branch, ext, local, json::marshal(payload),
                 res.empty() ? sqlitedb::Arg() : sqlitedb::Arg(res));
  };
  // S1 has an item with a product id, S2 an item with a null product id and no reservations, S3 no
  // items but a reservation.
  insert("S1", "completed", json::Map{{"items", json::Array{json::Map{{"productId", "p1"}}}}});
  insert("S2", "completed", json::Map{{"items", json::Array{json::Map{{"productId", nullptr}}}}});
  insert("S3", "completed", json::Map{{"items", json::Array{}}}, R"([{"productId":"p1","qty":1}])");
  // No open shift: asked, nothing made.
  EXPECT_EQ(cloud::backfillCompletedSales(*s.agent, s.ctx, s.st.branch), 0);
  // S2 is never asked for a sale; S1 and S3 are, but the missing shift leaves them pending.
  EXPECT_EQ(s.ops->sales, (std::vector<std::string>{"id-S1", "id-S3"}));
  s.st.db.exec(s.ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('sh', ?, ?, 'open')", s.st.branch,
               s.st.owner.id);
  // With an open shift both asked orders get sale ids.
  EXPECT_EQ(cloud::backfillCompletedSales(*s.agent, s.ctx, s.st.branch), 2);

  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(s.agent->now().time_since_epoch()).count();
  auto pending = [&](int attempts, int64_t nextAt) {
    return json::Map{{"pendingPush", json::Map{{"body", json::Map{{"status", "ASSEMBLE"}, {"numberOfSpace", 1}}},
                                               {"attempts", attempts},
                                               {"nextAt", nextAt}}}};
  };
  // P1 succeeds, P2 is refused with 409, P3 fails with 502 and has 0 attempts, P4 is not due yet.
  insert("P1", "accepted", pending(1, nowMs - 1000));
  insert("P2", "assembled", pending(2, nowMs - 500));
  insert("P3", "accepted", pending(0, nowMs - 100));
  insert("P4", "accepted", pending(1, nowMs + 60000));  // not due
  s.cloud.ok("POST /api/store/varad/orders/P1/status", "{}");
  s.cloud.fail("POST /api/store/varad/orders/P2/status", 409, "поздно");
  s.cloud.fail("POST /api/store/varad/orders/P3/status", 502, "шлюз");
  // Only P1's push succeeds.
  EXPECT_EQ(cloud::processPendingPushes(*s.agent, s.ctx, s.st.branch), 1);
  EXPECT_EQ(s.col("varad_status", "P1"), "ASSEMBLE");
  // A successful push stores the pushed status and drops the queued push.
  EXPECT_FALSE(s.payload("P1").asMap().contains("pendingPush"));
  EXPECT_EQ(s.col("varad_status", "P2"), "X");
  // A 409 refusal drops the push and leaves the status as it was.
  EXPECT_FALSE(s.payload("P2").asMap().contains("pendingPush"));
  json::Value p3 = s.payload("P3")["pendingPush"];
  // P3 is queued again: attempts 0 + 1 = 1, next try 1 × 60000 ms from now.
  EXPECT_EQ(p3["attempts"].asDouble(), 1);
  EXPECT_EQ(p3["nextAt"].asDouble(), static_cast<double>(nowMs + 60000));
  EXPECT_TRUE(s.payload("P4").asMap().contains("pendingPush"));
  EXPECT_TRUE(s.cloud.requests("POST /api/store/varad/orders/P4/status").empty());

  // Urgent: planned hand-over 45 min away with the default 60 warn / 30
  // final; 20 min away is stage 2; handed over and archived never count.
  auto planned = [&](int64_t inMin, bool handed = false) {
    // Planned hand-over inMin minutes from now; handed also sets the actual hand-over time.
    json::Map d{{"courierTransmissionPlanningDate", nowMs + inMin * 60000}};
    if (handed) d.set("courierTransmissionDate", nowMs);
    return json::Map{{"attributes", json::Map{{"varadDelivery", d}}}};
  };
  // Clearing the rows makes the urgency counts see only the U orders.
  s.st.db.exec(s.ctx, "DELETE FROM channel_orders");
  insert("U1", "accepted", planned(45));
  // One order 45 minutes away, within the 60-minute warning.
  EXPECT_EQ(cloud::urgentShipmentCount(*s.agent, s.ctx, s.st.branch), (std::pair<int64_t, int64_t>{1, 1}));
  insert("U2", "reserved", planned(20));
  insert("U3", "reserved", planned(5, true));
  insert("U4", "received", json::Map{});
  // U2 at 20 minutes adds one; U3 (handed over) and U4 (no planned date) add nothing.
  EXPECT_EQ(cloud::urgentShipmentCount(*s.agent, s.ctx, s.st.branch), (std::pair<int64_t, int64_t>{2, 2}));
  // Settings: 0 and "abc" fall back to 60; 5000 is cut to 1440; a final
  // above the warning acts as the warning.
  for (const json::Value& w : {json::Value(0), json::Value("abc")}) {
    s.setting("varad.deadline_warn_minutes", w);
    // Both fall back to 60 minutes, so U1 and U2 still count.
    EXPECT_EQ(cloud::urgentShipmentCount(*s.agent, s.ctx, s.st.branch).first, 2);
  }
  s.setting("varad.deadline_warn_minutes", 5000);
  insert("U5", "accepted", planned(1000));
  // 5000 is cut to 1440 minutes, so U5 at 1000 minutes counts too.
  EXPECT_EQ(cloud::urgentShipmentCount(*s.agent, s.ctx, s.st.branch).first, 3);
  s.setting("varad.deadline_warn_minutes", 10);
  s.setting("varad.deadline_final_minutes", 500);
  auto u = cloud::urgentShipmentCount(*s.agent, s.ctx, s.st.branch);
  EXPECT_EQ(u.first, 0);  // U1 45, U2 20 and U5 1000 minutes away are all beyond 10
}

}  // namespace

#include "catalog/varad/varadorders.h"

namespace {

// The store's own order operations on the agent's clock: a queued push is
// retried when due, its delay grows to 15 minutes, a refusal drops it.
TEST(VaradOrders, StoreOperationsRetryQueuedPushes) {
  VarShop s;
  // The catalog's store operations replace the test ones, and the clock is set to the shop's clock
  // so due times can be stepped through.
  cloud::setVaradOps(catalog::newVaradOps(s.p));
  catalog::setVaradClock([&s] { return s.clock.now(); });
  const auto nowMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.now().time_since_epoch()).count();
  };
  const json::Value body = json::Map{{"status", "ASSEMBLE"}, {"numberOfSpace", 2}};
  auto insert = [&](const std::string& ext, int attempts) {
    // Each row's push became due one millisecond ago, with the given attempt count and an earlier
    // error.
    json::Map pp{{"body", body}, {"attempts", attempts}, {"nextAt", nowMs() - 1}, {"lastError", "x"}};
    s.st.db.exec(s.ctx,
                 "INSERT INTO channel_orders (id, branch_id, channel, external_order_id, varad_status, local_status, "
                 "payload, created_at, updated_at) VALUES (?, ?, 'varad', ?, 'ACCEPTED_BY_MERCHANT', 'assembled', ?, "
                 "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                 "id-" + ext, s.st.branch, ext, json::marshal(json::Map{{"pendingPush", pp}}));
  };
  insert("T5", 5);
  insert("T15", 15);
  insert("T0", 0);
  insert("TR", 3);
  // T5 fails with 503, T15 gets a 500 HTML page, T0 succeeds and TR is refused with 400.
  s.cloud.fail("POST /api/store/varad/orders/T5/status", 503, "пауза");
  s.cloud.html("POST /api/store/varad/orders/T15/status", 500);
  s.cloud.ok("POST /api/store/varad/orders/T0/status", "{}");
  s.cloud.fail("POST /api/store/varad/orders/TR/status", 400, "нельзя");
  // Only T0's push succeeds.
  EXPECT_EQ(cloud::processPendingPushes(*s.agent, s.ctx, s.st.branch), 1);
  json::Value p5 = s.payload("T5")["pendingPush"];
  EXPECT_EQ(p5["attempts"].asDouble(), 6);
  // Five attempts become six, so the next try is 6 minutes away.
  EXPECT_EQ(p5["nextAt"].asDouble(), static_cast<double>(nowMs() + 6 * 60000));
  // lastError takes the failure body text.
  EXPECT_EQ(p5["lastError"].asString(), "пауза");
  json::Value p15 = s.payload("T15")["pendingPush"];
  EXPECT_EQ(p15["attempts"].asDouble(), 16);
  // Sixteen attempts, with the delay capped at 15 minutes; a non-JSON 500 is still retried.
  EXPECT_EQ(p15["nextAt"].asDouble(), static_cast<double>(nowMs() + 15 * 60000));
  EXPECT_FALSE(s.payload("T0").asMap().contains("pendingPush"));
  EXPECT_EQ(s.col("varad_status", "T0"), "ASSEMBLE");
  // The 400 refusal drops the push and keeps the old status.
  EXPECT_FALSE(s.payload("TR").asMap().contains("pendingPush"));
  EXPECT_EQ(s.col("varad_status", "TR"), "ACCEPTED_BY_MERCHANT");
  // Not due yet: nothing is sent; due after six minutes.
  const size_t sent = s.cloud.requests("POST /api/store/varad/orders/T5/status").size();
  // Five minutes is short of the 6-minute delay, so nothing is sent.
  s.clock.set(s.clock.now() + std::chrono::minutes(5));
  cloud::processPendingPushes(*s.agent, s.ctx, s.st.branch);
  EXPECT_EQ(s.cloud.requests("POST /api/store/varad/orders/T5/status").size(), sent);
  // At exactly 6 minutes the push is due and sent again, failing once more.
  s.clock.set(s.clock.now() + std::chrono::minutes(1));
  cloud::processPendingPushes(*s.agent, s.ctx, s.st.branch);
  EXPECT_EQ(s.cloud.requests("POST /api/store/varad/orders/T5/status").size(), sent + 1);
  EXPECT_EQ(s.payload("T5")["pendingPush"]["attempts"].asDouble(), 7);
  // The clock is reset so later tests use the default clock.
  catalog::setVaradClock(nullptr);
}

}  // namespace
