// The offline till's catalogue copy: goods, kits, codes and the device parts.
#include <mutex>

#include "catalog/auth/jwt.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/refdata/offlinecatalog.h"
#include "legacy/legacy.h"
#include "shop.h"

namespace {

using refdatatest::Shop;

// Returns the keys in the order the map iterates them, so a test can pin both which members exist
// and their order.
std::vector<std::string> keysOf(const json::Value& obj) {
  std::vector<std::string> out;
  for (const auto& kv : obj.asMap()) out.push_back(kv.K);
  return out;
}

// Linear search by id. Returns a pointer into items, or nullptr when no item has that id.
const json::Value* itemOf(const json::Value& items, const std::string& id) {
  for (const auto& it : items.asArray())
    if (it["id"].asString() == id) return &it;
  return nullptr;
}

// Fake neighbour reads for the offline feed; install() sets them for the whole process, and the
// destructor puts back empty parts so later tests use the core's own reads.
struct Parts {
  // The neighbours of the feed as fakes that record their calls.
  std::mutex mu;
  // The fakes may run on the server's threads, so note() appends under mu.
  std::vector<std::string> calls;
  // The branch the fake fiscal state reports; the test changes it to check that the fiscal state
  // must match the caller's branch.
  std::string fiscalBranch;
  // Passed as the last credential field; when true, the feed leaves out "ofd".
  bool mock = false;
  void install() {
    catalog::OfflineParts parts;
    // Records the branch and day span; DeviceParts expects 1830 days.
    parts.expiringRows = [this](const platform::Context&, const std::string& br, int days) {
      note("batches " + br + " " + std::to_string(days));
      return json::Array{json::Map{{"batchId", "b1"}}};
    };
    // Records both string arguments in brackets; the test expects both to be empty.
    parts.debtListRows = [this](const platform::Context&, const std::string& br, const std::string& s,
                                const std::string& t) {
      note("debts " + br + " [" + s + "][" + t + "]");
      return json::Array{json::Map{{"id", "d1"}}};
    };
    // Throws so the test can see the feed still answer 200 with no suppliers key.
    parts.distRows = [this](const platform::Context&, const std::string&) -> json::Array {
      note("suppliers");
      throw std::runtime_error("поставщики сломались");
    };
    parts.ofdState = [this](const platform::Context&) {
      catalog::OfdState st;
      st.provider = "webkassa";
      st.branch = fiscalBranch;
      st.webkassa = {"https://wk", "login", "secret", "CB1", "key", "", mock};
      return std::optional<catalog::OfdState>(st);
    };
    // Always reports VAT on at 12.
    parts.ofdVat = [](const platform::Context&, const std::string&) { return catalog::OfdVat{true, 12}; };
    catalog::setOfflineParts(parts);
  }
  void note(const std::string& s) {
    std::lock_guard l(mu);
    calls.push_back(s);
  }
  ~Parts() { catalog::setOfflineParts({}); }
};

TEST(OfflineCatalog, GoodsCodesAndKits) {
  Shop sh;
  auto none = sh.get("/api/products/offline-catalog");
  ASSERT_EQ(none.status, 200) << none.body;
  // With no device id and no goods there are just four members, count is 0, and cloud is null.
  EXPECT_EQ(keysOf(none.v["data"]), (std::vector<std::string>{"at", "cloud", "count", "items"}));
  EXPECT_EQ(none.v["data"]["count"].asInt(), 0);
  EXPECT_EQ(none.v["data"]["cloud"], json::Value());

  const std::string a = sh.product("a1", {{"name", "А товар"}, {"barcode", "111"}, {"price_out", 100}, {"qty", 3},
                                          {"price_wholesale", 0}, {"marking_required", true}});
  const std::string b = sh.product("b1", {{"name", "Б товар"}, {"price_out", 50}, {"gtin", "0222"}, {"qty", 0},
                                          {"xtin", "XT1"}, {"xtin_expires_at", "2000-01-01 00:00:00.000"}});
  const std::string c = sh.product("c1", {{"name", "В неактивный"}, {"price_out", 70}, {"is_active", false}});
  const std::string kit = sh.product("k1", {{"name", "Г набор"}, {"is_kit", true}, {"price_out", 1}, {"kit_price_mode", "sum"}});
  const std::string fixed = sh.product("k2", {{"name", "Д набор"}, {"is_kit", true}, {"price_out", 9}, {"kit_price_mode", "fixed"}});
  const std::string bare = sh.product("k3", {{"name", "Е набор"}, {"is_kit", true}, {"price_out", 9}});
  sh.product("z1", {{"name", "Чужой"}}, sh.otherBranch());
  sh.insert("product_barcodes", {{"id", "cbc1"}, {"product_id", a}, {"barcode", "111"}});
  sh.insert("product_barcodes", {{"id", "cbc2"}, {"product_id", a}, {"barcode", "222"}});
  sh.insert("product_kit_items", {{"id", "ck1"}, {"kit_id", kit}, {"product_id", a}, {"qty", 2}});
  sh.insert("product_kit_items", {{"id", "ck2"}, {"kit_id", kit}, {"product_id", b}, {"qty", 1}});
  sh.insert("product_kit_items", {{"id", "ck3"}, {"kit_id", kit}, {"product_id", c}, {"qty", 4}});
  sh.insert("product_kit_items", {{"id", "ck4"}, {"kit_id", fixed}, {"product_id", a}, {"qty", 1}});

  auto all = sh.get("/api/products/offline-catalog");
  const json::Value& items = all.v["data"]["items"];
  // Five items: a, b and the three kits. The inactive c and the other branch's z1 are left out.
  ASSERT_EQ(all.v["data"]["count"].asInt(), 5) << all.body;
  const json::Value& ia = *itemOf(items, a);
  EXPECT_EQ(ia["codes"], json::parse(R"(["111","222"])"));
  // A wholesale price of 0 stays 0, while b, which has none, gets null.
  EXPECT_EQ(ia["priceWholesale"].asDouble(), 0);
  EXPECT_EQ(ia["inStock"], json::Value(true));
  EXPECT_EQ(ia["markingRequired"], json::Value(true));
  // With no gtin set, a's barcode is used; b keeps its own gtin.
  EXPECT_EQ(ia["gtin"], json::Value("111"));
  // A plain product has no isKit member at all.
  EXPECT_EQ(ia.get("isKit"), nullptr);
  const json::Value& ib = *itemOf(items, b);
  EXPECT_EQ(ib["codes"], json::parse("[]"));
  EXPECT_EQ(ib["priceWholesale"], json::Value());
  EXPECT_EQ(ib["inStock"], json::Value(false));
  // b's xtin has expired, so it is sent as an empty string.
  EXPECT_EQ(ib["xtin"], json::Value(""));
  EXPECT_EQ(ib["gtin"], json::Value("0222"));
  const json::Value& ik = *itemOf(items, kit);
  EXPECT_EQ(ik["priceOut"].asDouble(), 250);  // 2 × 100 + 50, the inactive component counts 0
  // The inactive component is still listed among the kit items.
  EXPECT_EQ(ik["kitItems"].size(), 3u);
  EXPECT_EQ(ik["isKit"], json::Value(true));
  EXPECT_EQ(itemOf(items, fixed)->get("priceOut")->asDouble(), 9);
  // A kit with no price mode and no components gets null kitItems and a price of 0.
  EXPECT_EQ((*itemOf(items, bare))["kitItems"], json::Value());
  EXPECT_EQ((*itemOf(items, bare))["priceOut"].asDouble(), 0);
  // Items are sorted by name.
  EXPECT_EQ(items[0]["name"], json::Value("А товар"));

  // The items are written as the answer writer writes a map: re-reading and
  // writing the answer gives the same bytes (members in key order, "<", ">",
  // "&", quotes, control characters and U+2028 escaped).
  sh.product("q1", {{"name", "Ж <b>&\"кавычки\"\\\t\u2028"}, {"barcode", "<1>"}, {"size", "&"},
                    {"color", "\x01"}, {"short_code", "Q1"}, {"discount_percent", 2.5}, {"ntin", "N<"}});
  auto again = sh.get("/api/products/offline-catalog");
  ASSERT_EQ(again.v["data"]["count"].asInt(), 6) << again.body;
  // Parsing the body and writing it again must give identical bytes.
  EXPECT_EQ(json::marshalLine(json::parse(again.body)), again.body);
  EXPECT_NE(again.body.find(R"("name":"Ж \u003cb\u003e\u0026\"кавычки\"\\\t\u2028")"), std::string::npos) << again.body;
}

TEST(OfflineCatalog, DeviceParts) {
  Shop sh;
  Parts parts;
  parts.fiscalBranch = sh.st.branch;
  parts.install();
  std::mutex mu;
  std::vector<json::Value> tokens;
  // Stands in for the device-token bridge. It keeps each request body, and its reply becomes the
  // feed's "cloud" member.
  sh.s->g->legacyClient().HandleBridge("device-token", [&](const platform::Context&, const std::string&,
                                                           const std::string& body) {
    std::lock_guard l(mu);
    tokens.push_back(json::parse(body));
    return std::string(R"({"url":"https://cloud","storeId":"s1","deviceToken":"dt"})");
  });
  // A sale of yesterday and one of eight days ago.
  auto when = [](int days) { return mysqldb::DBTime(std::chrono::system_clock::now() - std::chrono::hours(24) * days); };
  sh.insert("shifts", {{"id", "cs1"}, {"branch_id", sh.st.branch}, {"user_id", sh.st.owner.id}});
  sh.insert("sales", {{"id", "csa1"}, {"branch_id", sh.st.branch}, {"shift_id", "cs1"}, {"user_id", sh.st.cashier.id},
                      {"receipt_no", "R1"}, {"status", "completed"}, {"total_net", 300}, {"completed_at", when(1)}});
  sh.insert("sales", {{"id", "csa2"}, {"branch_id", sh.st.branch}, {"shift_id", "cs1"}, {"user_id", sh.st.owner.id},
                      {"receipt_no", "R2"}, {"status", "completed"}, {"total_net", 10}, {"completed_at", when(8)}});
  const std::string prod = sh.product("s1", {{"name", "Товар"}});
  sh.insert("sale_items", {{"id", "csi1"}, {"sale_id", "csa1"}, {"product_id", prod}, {"qty", 3}, {"price_out_base", 100},
                           {"price_out_actual", 100}, {"total", 300}});
  sh.insert("sale_payments", {{"id", "cpy1"}, {"sale_id", "csa1"}, {"payment_type", "cash"}, {"amount", 300}});
  sh.insert("returns", {{"id", "crt1"}, {"sale_id", "csa1"}, {"branch_id", sh.st.branch}, {"user_id", sh.st.owner.id},
                        {"total_return", 100}});
  sh.insert("return_items", {{"id", "cri1"}, {"return_id", "crt1"}, {"sale_item_id", "csi1"}, {"product_id", prod},
                             {"qty", 1}, {"price", 100}, {"total", 100}});

  auto full = sh.get("/api/products/offline-catalog?deviceId=till-1&deviceName=");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.headers.get("Cache-Control"), "no-store");
  const json::Value& d = full.v["data"];
  // With a device id, the feed also has batches, debts, ofd and sales; suppliers is missing
  // because the fake throws.
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"at", "batches", "cloud", "count", "debts", "items", "ofd", "sales"}));
  EXPECT_EQ(d["cloud"]["deviceToken"], json::Value("dt"));
  // Only yesterday's sale falls in the window; the one from eight days ago is left out.
  ASSERT_EQ(d["sales"].size(), 1u);
  // returned counts the one unit from the return rows against that sale line.
  EXPECT_EQ(d["sales"][0]["items"][0]["returned"].asInt(), 1);
  EXPECT_EQ(d["sales"][0]["payments"][0]["amount"].asDouble(), 300);
  EXPECT_EQ(d["sales"][0]["cashier"], json::Value("Кассир Борис"));
  EXPECT_EQ(d["ofd"], json::parse(R"({"provider":"webkassa","vat":{"enabled":true,"rate":12},
      "webkassa":{"apiKey":"key","cashbox":"CB1","login":"login","password":"secret","url":"https://wk"}})"));
  // An empty deviceName is sent on as an empty string.
  EXPECT_EQ(tokens.at(0), json::parse(R"({"branchId":")" + sh.st.branch + R"(","userId":")" + sh.st.owner.id +
                                      R"(","deviceId":"till-1","deviceName":""})"));
  sh.get("/api/products/offline-catalog?deviceId=till-1");
  // When deviceName is absent from the query, null is sent instead.
  EXPECT_EQ(tokens.at(1)["deviceName"], json::Value());
  EXPECT_EQ(parts.calls.at(0), "batches " + sh.st.branch + " 1830");
  EXPECT_EQ(parts.calls.at(1), "debts " + sh.st.branch + " [][]");

  // Mock mode, or a fiscal state of another branch: no "ofd".
  parts.mock = true;
  EXPECT_EQ(sh.get("/api/products/offline-catalog?deviceId=t").v["data"].get("ofd"), nullptr);
  parts.mock = false;
  parts.fiscalBranch = "cother";
  EXPECT_EQ(sh.get("/api/products/offline-catalog?deviceId=t").v["data"].get("ofd"), nullptr);
  parts.fiscalBranch = sh.st.branch;

  // A cashier without returns.create sees only own sales; no suppliers key
  // without stock.arrival, debts always; a phone session gets no "ofd".
  auto seller = sh.st.add("seller1", "seller-pass", "cashier", "Продавец");
  sh.insert("user_permissions", {{"id", "cup1"}, {"user_id", seller.id}, {"permission_key", "returns.create"}, {"is_allowed", false}});
  sh.st.db.exec(refdatatest::bg(), "UPDATE sales SET user_id = ? WHERE id = 'csa1'", seller.id);
  std::string sellerToken = sh.s->access(seller);
  auto mine = sh.get("/api/products/offline-catalog?deviceId=t", sellerToken);
  ASSERT_EQ(mine.status, 200) << mine.body;
  // Sees the one sale that is their own, gets no suppliers key, and still gets debts and ofd.
  EXPECT_EQ(mine.v["data"]["sales"].size(), 1u);
  EXPECT_EQ(mine.v["data"].get("suppliers"), nullptr);
  EXPECT_NE(mine.v["data"].get("debts"), nullptr);
  EXPECT_NE(mine.v["data"].get("ofd"), nullptr);
  sh.st.db.exec(refdatatest::bg(), "UPDATE sales SET user_id = ? WHERE id = 'csa1'", sh.st.owner.id);
  // Once the sale belongs to the owner, this cashier sees no sales.
  EXPECT_EQ(sh.get("/api/products/offline-catalog?deviceId=t", sellerToken).v["data"]["sales"].size(), 0u);

  std::string msid = mysqldb::NewID();
  sh.st.db.exec(refdatatest::bg(),
                "INSERT INTO mobile_sessions (id, branch_id, user_id, device, last_seen_at) VALUES (?, ?, ?, 'Pixel', "
                "UTC_TIMESTAMP(3))",
                msid, sh.st.branch, sh.st.cashier.id);
  catalog::jwtClaims c;
  c.Sub = sh.st.cashier.id;
  c.BranchID = sh.st.branch;
  c.Role = "cashier";
  c.Jti = mysqldb::NewID();
  c.Msid = msid;
  c.Scope = "/m/receiving";
  // A token tied to a mobile session, with a receiving scope.
  auto phone = sh.get("/api/products/offline-catalog?deviceId=t", catalog::jwtSign(authtest::kAccess, std::chrono::hours(1), c));
  ASSERT_EQ(phone.status, 200) << phone.body;
  // A phone session gets sales but no "ofd".
  EXPECT_EQ(phone.v["data"].get("ofd"), nullptr);
  EXPECT_NE(phone.v["data"].get("sales"), nullptr);
}

TEST(OfflineCatalog, NeighboursNotInTheCoreAreLeftOut) {
  Shop sh;
  auto a = sh.get("/api/products/offline-catalog?deviceId=t");
  ASSERT_EQ(a.status, 200) << a.body;
  // The open debts come from the core's own debt reads, the expiring
  // batches from its goods arrivals.
  EXPECT_EQ(keysOf(a.v["data"]),
            (std::vector<std::string>{"at", "batches", "cloud", "count", "debts", "items", "sales"}));
  // With no fakes installed, debts come from the core's own reads as an empty array, and cloud is
  // null because there is no bridge reply.
  EXPECT_EQ(a.v["data"]["debts"], json::Array{});
  EXPECT_EQ(a.v["data"]["cloud"], json::Value());
}

TEST(OfflineCatalog, TheProcesssFiscalState) {
  // Clears the process's fiscal state before and after, so the variables set below are read here
  // and do not carry into other tests.
  catalog::resetOfdState();
  setenv("WEBKASSA_LOGIN", "till@shop", 1);
  setenv("WEBKASSA_PASSWORD", "pw", 1);
  setenv("WEBKASSA_CASHBOX_UNIQUE_NUMBER", "SWK1", 1);
  {
    Shop sh;
    sh.setSetting("webkassa.vat_enabled", "true");
    sh.setSetting("webkassa.vat_rate", "0");
    auto a = sh.get("/api/products/offline-catalog?deviceId=t");
    ASSERT_EQ(a.status, 200) << a.body;
    const json::Value& ofd = a.v["data"]["ofd"];
    EXPECT_EQ(ofd["provider"], json::Value("webkassa")) << a.body;
    EXPECT_EQ(ofd["webkassa"]["login"], json::Value("till@shop"));
    EXPECT_EQ(ofd["webkassa"]["cashbox"], json::Value("SWK1"));
    // VAT is on at 12 although the rate setting is 0.
    EXPECT_EQ(ofd["vat"], json::parse(R"({"enabled":true,"rate":12})"));
    // Not for another branch's till.
    const std::string other = sh.otherBranch();
    auto far = sh.st.add("far1", "far-pass", "cashier", "Дальний");
    // Moves this cashier to the other branch, so their feed leaves out "ofd".
    sh.st.db.exec(refdatatest::bg(), "UPDATE users SET branch_id = ? WHERE id = ?", other, far.id);
    auto b = sh.get("/api/products/offline-catalog?deviceId=t", sh.s->access(far));
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(b.v["data"].get("ofd"), nullptr);
  }
  unsetenv("WEBKASSA_LOGIN");
  unsetenv("WEBKASSA_PASSWORD");
  unsetenv("WEBKASSA_CASHBOX_UNIQUE_NUMBER");
  catalog::resetOfdState();
}

}  // namespace
