// Platform invoices against the fake cloud: an invoice becomes one pending
// supply with its supplier card, is reported "delivered" on every pull, a
// refused one "rejected"; the representatives' visits get cards; the later
// status of a supply reaches the platform through the bridge.
#include "cloud/shop.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"

namespace {

using cloudtest::eventually;
using cloudtest::Shop;

// Shop that connects to the fake cloud's URL on construction, so every pull and status report goes
// to the fake cloud; adds helpers for pulling, waiting for reports and reading single cells.
struct SupShop : Shop {
  SupShop() { connect(cloud.url()); }
  // Calls the real pull with the shop's agent and context and an empty third argument, and returns
  // its JSON summary (online flag and pulled count).
  json::Value pull() { return cloud::pullPlatformSupplies(*agent, ctx, ""); }
  // Status reports reach the cloud asynchronously, so this polls until at least n posts under the
  // supplies path are recorded and returns all of them as path/body pairs in posting order;
  // callers assert the exact size, so an extra report would still fail the test.
  std::vector<std::pair<std::string, json::Value>> reports(size_t n) {
    std::vector<std::pair<std::string, json::Value>> got;
    eventually([&] { return (got = cloud.postsUnder("/api/sync/supplies/")).size() >= n; });
    return got;
  }
  // Returns "NULL" both when no row matches and when the first column is SQL NULL, so absence and
  // null compare the same way as text.
  std::string cell(const std::string& sql, const std::string& arg) {
    auto r = st.db.queryRow(ctx, sql, arg);
    return !r || (*r)[0].isNull() ? "NULL" : (*r)[0].asText();
  }
};

// One valid invoice line (name, barcode, positive quantity, purchase price); tests splice it into
// invoice JSON as raw text.
const char* kLine = R"({"name":"Чай зелёный","barcode":"4870001","qty":5,"priceIn":900})";

TEST(PlatformSupplies, InvoiceTakenInOnceAndReportedDeliveredOnEveryPull) {
  SupShop s;
  // First invoice: a string id with a space and a slash, a number and a BIN. Second: a numeric id
  // 5, no BIN and the same distributor platform id d-9.
  s.cloud.platformSupplies(std::string(R"([{"id":"inv 1/a","number":77,"distributor":{"id":"d-9","name":"ТОО Опт","bin":"123456789012"},"items":[)") +
                           kLine + "]}," + R"({"id":5,"distributor":{"id":"d-9","name":"ТОО Опт"},"items":[)" + kLine + "]}]");
  json::Value r = s.pull();
  EXPECT_EQ(json::marshal(r), R"({"online":true,"pulled":2})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM supplies"), 2);
  // One card for the issuer, by its platform id.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM distributors WHERE platform_id = 'd-9' AND kind = 'distributor' AND "
                       "bin = '123456789012' AND name = 'ТОО Опт'"),
            1);
  // The second invoice names the same distributor platform id, so its card is reused rather than
  // duplicated.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM distributors"), 1);
  // The store-side supply id for the string-id invoice; the report body and later queries are
  // checked against it.
  const std::string sup = s.cell("SELECT id FROM supplies WHERE platform_invoice_id = ?", "inv 1/a");
  EXPECT_EQ(s.cell("SELECT source FROM supplies WHERE id = ?", sup), "api");
  EXPECT_EQ(s.cell("SELECT number FROM supplies WHERE id = ?", sup), "77");
  EXPECT_EQ(s.cell("SELECT status FROM supplies WHERE id = ?", sup), "pending");
  EXPECT_EQ(s.cell("SELECT comment FROM supplies WHERE id = ?", sup), "Накладная с платформы");
  // Neither invoice has a payment block, so no payment method is set.
  EXPECT_EQ(s.cell("SELECT payment_method FROM supplies WHERE id = ?", sup), "NULL");
  // The numeric invoice id 5 is stored as the text "5".
  EXPECT_EQ(s.cell("SELECT platform_invoice_id FROM supplies WHERE id <> ?", sup), "5");

  auto got = s.reports(2);
  ASSERT_EQ(got.size(), 2u);
  // Keyed by path so the order of the two asynchronous reports does not matter.
  std::map<std::string, json::Value> byPath(got.begin(), got.end());
  // The invoice id goes encoded into its path.
  ASSERT_TRUE(byPath.count("/api/sync/supplies/inv%201%2Fa/status"));
  EXPECT_EQ(json::marshal(byPath["/api/sync/supplies/inv%201%2Fa/status"]),
            R"({"status":"delivered","storeSupplyId":")" + sup + "\"}");
  // The store key header must be on the invoice list request.
  EXPECT_EQ(s.cloud.requests("GET /api/sync/supplies")[0].headers.get("x-store-key"), cloudtest::kStoreKey);

  // The cloud still lists both: nothing new, "delivered" again.
  r = s.pull();
  // Both invoice ids are already stored, so nothing is pulled, yet each listed invoice is reported
  // again, taking the report total from 2 to 4.
  EXPECT_EQ(json::marshal(r), R"({"online":true,"pulled":0})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM supplies"), 2);
  got = s.reports(4);
  EXPECT_EQ(got.size(), 4u);
  // The new-supply event fires only when a supply is stored, so the second pull adds none.
  EXPECT_EQ(s.events->of("supply:new").size(), 2u);
}

TEST(PlatformSupplies, RefusedInvoicesAreReportedAndNothingStored) {
  SupShop s;
  // The first invoice has only invalid lines (zero quantity; no name or barcode); the second has
  // no items field at all.
  s.cloud.platformSupplies(
      R"([{"id":"bad","distributor":{"id":"d1","name":"A"},"items":[{"name":"x","qty":0},{"qty":3}]},)"
      R"({"id":"none","distributor":{"id":"d1","name":"A"}}])");
  EXPECT_EQ(json::marshal(s.pull()), R"({"online":true,"pulled":0})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM supplies"), 0);
  auto got = s.reports(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [path, body] : got) {
    // Exactly two keys, status and rejectReason: no storeSupplyId because nothing was stored.
    ASSERT_EQ(body.asObject().size(), 2u) << path;
    EXPECT_EQ(body["status"].asString(), "rejected") << path;
    EXPECT_EQ(body["rejectReason"].asString(), "Нет корректных позиций (нужны название/код и количество > 0)") << path;
  }
}

TEST(PlatformSupplies, CreditDueDatesAndComments) {
  SupShop s;
  // Builds one invoice with the given id, the number N7, the standard line and extra top-level
  // fields appended as raw JSON.
  auto inv = [](const std::string& id, const std::string& rest) {
    return R"({"id":")" + id + R"(","number":"N7","items":[)" + kLine + "]," + rest + "}";
  };
  s.cloud.platformSupplies(
      "[" + inv("c1", R"("distributor":{"id":"d1","name":"A"},"payment":{"method":"credit","dueDate":"2026-04-10T00:00:00Z"})") +
      "," + inv("c2", R"("distributor":{"id":"d1","name":"A"},"payment":{"method":"credit","dueDate":"2026-4-1"})") +
      "," + inv("c3", R"("distributor":{"id":"d1","name":"A"},"payment":{"method":"cash","dueDate":"2026-04-10"},"orderId":"o1")") +
      "," + inv("c4", R"("distributor":{"tp":true,"name":"ИП Рахат","bin":"990011223344","repName":"Рахат"},"source":"wholesale","repName":"Рахат")") +
      "," + inv("c5", R"("distributor":{"name":"ИП Без id"})") + "]");
  EXPECT_EQ(s.pull()["pulled"].asInt(), 5);
  auto of = [&](const std::string& col, const std::string& inv) {
    return s.cell("SELECT " + col + " FROM supplies WHERE platform_invoice_id = ?", inv);
  };
  // A credit payment maps to the local method "debt".
  EXPECT_EQ(of("payment_method", "c1"), "debt");
  // A full timestamp due date is stored as the end of that day; substr(0, 19) drops any fractional
  // seconds the column may carry.
  EXPECT_EQ(of("debt_due_date", "c1").substr(0, 19), "2026-04-10 23:59:59");
  EXPECT_EQ(of("payment_method", "c2"), "debt");
  // A due date without zero-padded month and day is not accepted, so the date stays NULL while the
  // method is still debt.
  EXPECT_EQ(of("debt_due_date", "c2"), "NULL");
  // Cash leaves the method NULL and ignores its due date; the orderId only changes the comment.
  EXPECT_EQ(of("payment_method", "c3"), "NULL");
  EXPECT_EQ(of("debt_due_date", "c3"), "NULL");
  EXPECT_EQ(of("comment", "c3"), "Накладная с платформы по вашему заказу");
  EXPECT_EQ(of("comment", "c4"), "Накладная от оптовика на ZENK — чек N7");
  // A wholesale invoice from a representative is stored with source "tp" and its rep name; its
  // comment cites the invoice number.
  EXPECT_EQ(of("source", "c4"), "tp");
  EXPECT_EQ(of("rep_name", "c4"), "Рахат");
  // A distributor with no platform id gets the comment for a company not yet on the platform.
  EXPECT_EQ(of("comment", "c5"), "Накладная от торгового представителя — компания ещё не на платформе");
  // Representatives' companies get simple cards by BIN or name.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM distributors WHERE kind = 'simple'"), 2);
  // The representative card created by BIN takes the representative's name as its contact.
  EXPECT_EQ(s.cell("SELECT contact FROM distributors WHERE bin = ?", "990011223344"), "Рахат");
}

TEST(PlatformSupplies, VisitsMakeOrFillCardsAndAreMarkedSeen) {
  SupShop s;
  // Timestamp in database format from the agent's clock, used for the pre-existing card's times.
  const std::string now = mysqldb::DBTime(s.agent->now());
  // A simple card with BIN 111 already exists; the second visit must match it by BIN.
  s.st.db.exec(s.ctx,
               "INSERT INTO distributors (id, branch_id, name, bin, kind, is_active, created_at, updated_at) "
               "VALUES ('dk', ?, 'Старое имя', '111', 'simple', 1, ?, ?)",
               s.st.branch, now, now);
  // No invoices; three visits: one with an empty name, one matching by BIN with a numeric id, one
  // whose name is the lower-case form of the card name made from the first.
  s.cloud.platformSupplies("[]", R"([{"id":"v 1","name":"","repName":"R"},)"
                                 R"({"id":7,"name":"Новое имя","bin":"111","phone":"+77010000000","repName":"Аскар"},)"
                                 R"~({"id":"v3","name":"поставщик (тп r)"}])~");
  // Visits never count toward pulled.
  EXPECT_EQ(json::marshal(s.pull()), R"({"online":true,"pulled":0})");
  // The empty name became the representative's card; the third visit found
  // it by name in other letter case.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM distributors WHERE name = 'Поставщик (ТП R)' AND contact = 'R'"), 1);
  // Two cards in all: the one made from the first visit (reused by the third) and the pre-existing
  // one.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM distributors"), 2);
  // The matched card keeps its own name while its unset phone and contact are filled from the
  // visit.
  EXPECT_EQ(s.cell("SELECT name FROM distributors WHERE id = ?", "dk"), "Старое имя");
  EXPECT_EQ(s.cell("SELECT phone FROM distributors WHERE id = ?", "dk"), "+77010000000");
  EXPECT_EQ(s.cell("SELECT contact FROM distributors WHERE id = ?", "dk"), "Аскар");
  std::vector<std::pair<std::string, json::Value>> seen;
  // Seen marks are posted asynchronously, so poll until all three have arrived.
  eventually([&] { return (seen = s.cloud.postsUnder("/api/sync/tp-visits/")).size() >= 3; });
  std::set<std::string> paths;
  for (const auto& [path, body] : seen) {
    paths.insert(path);
    EXPECT_EQ(json::marshal(body), "{}");
  }
  // Ids are encoded into the path; the numeric id 7 appears as text.
  EXPECT_EQ(paths, (std::set<std::string>{"/api/sync/tp-visits/v%201/seen", "/api/sync/tp-visits/7/seen",
                                          "/api/sync/tp-visits/v3/seen"}));
}

TEST(PlatformSupplies, NoStoreKeyOrNoCloud) {
  // A plain Shop never calls connect, so only the URL is configured and no store key exists.
  Shop s;
  s.set("CLOUD_API_URL", s.cloud.url());  // the fallback key does not count
  // Without a store key the summary lacks the online flag and no request at all is made.
  EXPECT_EQ(json::marshal(cloud::pullPlatformSupplies(*s.agent, s.ctx, "")), R"({"pulled":0})");
  EXPECT_TRUE(s.cloud.requests().empty());

  SupShop f;
  // A connected shop whose invoice list request answers 500 with a body text.
  f.cloud.fail("GET /api/sync/supplies", 500, "упало");
  json::Value r = f.pull();
  EXPECT_EQ(r["pulled"].asInt(), 0);
  EXPECT_FALSE(r["online"].asBool());
  // The error comes from the status code, not from the failure body.
  EXPECT_EQ(r["error"].asString(), "Request failed with status code 500");
}

TEST(PlatformSupplies, LaterStatusThroughTheBridge) {
  SupShop s;
  // One invoice with two lines; the second has no barcode.
  s.cloud.platformSupplies(std::string(R"([{"id":"i/9","distributor":{"id":"d1","name":"A"},"items":[)") + kLine +
                           R"(,{"name":"Сахар","qty":2,"priceIn":300}]}])");
  ASSERT_EQ(s.pull()["pulled"].asInt(), 1);
  // Waits for the pull's own delivered report so the bridge's report is the second one.
  s.reports(1);
  const std::string sup = s.cell("SELECT id FROM supplies WHERE platform_invoice_id = ?", "i/9");
  // The bridge handler takes the store supply id and a new status and answers with sent inside an
  // r wrapper.
  std::string ans = s.lg->BridgePost(s.ctx, "platform-supply-status", json::Map{{"supplyId", sup}, {"status", "accepted"}});
  EXPECT_EQ(ans, R"({"r":{"sent":true}})");
  auto got = s.reports(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, "/api/sync/supplies/i%2F9/status");
  const json::Value& b = got[1].second;
  EXPECT_EQ(b["status"].asString(), "accepted");
  EXPECT_FALSE(b.asObject().contains("rejectReason"));
  EXPECT_EQ(b["storeSupplyId"].asString(), sup);
  // The lines by id: one without a barcode goes as name and qty.
  std::set<std::string> lines;
  // Lines are compared as a set of marshalled strings so their order does not matter.
  for (const auto& l : b["acceptedItems"].asArray()) lines.insert(json::marshal(l));
  EXPECT_EQ(lines, (std::set<std::string>{R"({"barcode":"4870001","name":"Чай зелёный","qty":5})",
                                          R"({"name":"Сахар","qty":2})"}));

  // A rejection carries its reason; a supply of the store's own sends nothing.
  s.lg->BridgePost(s.ctx, "platform-supply-status",
                   json::Map{{"supplyId", sup}, {"status", "rejected"}, {"reason", "брак"}});
  got = s.reports(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(json::marshal(got[2].second),
            R"({"status":"rejected","rejectReason":"брак","storeSupplyId":")" + sup + "\"}");
  const std::string now = mysqldb::DBTime(s.agent->now());
  // A supply created directly, with no platform invoice id.
  s.st.db.exec(s.ctx, "INSERT INTO supplies (id, branch_id, status, updated_at) VALUES ('own', ?, 'pending', ?)",
               s.st.branch, now);
  EXPECT_EQ(s.lg->BridgePost(s.ctx, "platform-supply-status", json::Map{{"supplyId", "own"}, {"status", "accepted"}}),
            R"({"r":{"sent":false}})");
  // A call without supplyId must throw rather than answer.
  EXPECT_THROW(s.lg->BridgePost(s.ctx, "platform-supply-status", json::Map{{"status", "accepted"}}),
               std::exception);
}

}  // namespace
