// A completed sale survives the process being killed while the fiscal
// operator still holds the receipt: the real binary beside a fake legacy
// server that never answers "fiscalize", SIGKILL, restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "json/json.h"
#include "net/client.h"
#include "sqlitedb/db.h"

namespace {

using namespace std::chrono;

struct Answer {
  int status = 0;
  json::Value v;
  std::string body;
};

Answer ask(const fakes::ServingCore& s, const std::string& method, const std::string& path,
           const std::string& token, const json::Value& body, seconds limit = seconds(20)) {
  net::ClientOptions o;
  o.timeout = limit;
  net::HttpClient c(o);
  net::ClientRequest r;
  r.method = method;
  r.url = "http://" + s.addr + path;
  r.headers.set("Content-Type", "application/json");
  if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
  r.body = json::marshal(body);
  auto resp = c.send(r);
  Answer a;
  a.status = resp.status;
  a.body = resp.body;
  if (auto v = json::tryParse(resp.body)) a.v = std::move(*v);
  return a;
}

// One value of the store file (a read of its own, beside the server).
sqlitedb::Value value(const std::string& file, const std::string& sql, const std::string& arg) {
  sqlitedb::DB db = sqlitedb::OpenPlain(file, 1);
  auto r = db.queryRow(platform::Context::background(), sql, arg);
  return r ? (*r)[0] : sqlitedb::Value();
}

}  // namespace

TEST(SaleDurability, ACompletedSaleOutlivesAKillDuringTheFiscalCall) {
  fakes::FakeServer legacy;
  legacy.otherwise(fakes::Reply::json(200, R"({"success":true,"data":null})"));
  fakes::Reply held = fakes::Reply::json(200, "{}");
  held.delay = seconds(120);
  legacy.on("POST /api/internal/fiscalize", held);

  std::string data = fakes::tempDir("sale-kill");
  std::string file = data + "/store.db";
  std::map<std::string, std::string> env{
      {"CORE_DATA_DIR", data},
      {"DATABASE_URL", "sqlite:" + file},
      {"JWT_ACCESS_SECRET", "e2e-access"},
      {"JWT_REFRESH_SECRET", "e2e-refresh"},
      {"BCRYPT_ROUNDS", "4"},
      {"INITIAL_OWNER_PASSWORD", "2468"},
      {"TZ", "UTC"},
  };
  {
    fakes::CoreProcess init({"init-sqlite", file}, env);
    ASSERT_EQ(init.wait(seconds(60)), 0) << init.log();
    sqlitedb::DB db = sqlitedb::OpenPlain(file, 1);
    auto ctx = platform::Context::background();
    auto branch = db.queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1");
    auto owner = db.queryRow(ctx, "SELECT id FROM users WHERE role = 'owner' LIMIT 1");
    ASSERT_TRUE(branch && owner);
    std::string b = (*branch)[0].asText(), u = (*owner)[0].asText();
    db.exec(ctx, "UPDATE branches SET prefix = 'K' WHERE id = ?", b);
    db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id) VALUES ('kshift', ?, ?)", b, u);
    db.exec(ctx, "INSERT INTO pos_sessions (id, shift_id, user_id) VALUES ('ksess', 'kshift', ?)", u);
    db.exec(ctx,
            "INSERT INTO products (id, branch_id, name, price_in, price_out, qty, ntin, updated_at) "
            "VALUES ('kwater', ?, 'Вода', 300, 500, 10, 'N1', '2024-01-01 00:00:00.000')",
            b);
    db.exec(ctx,
            "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in) "
            "VALUES ('kbatch', ?, 'kwater', 10, 10, 300)",
            b);
  }

  // Sales, payments and sign-in served by the core, with the bridge
  // operations the core has except the fiscal calls and the fiscal worker:
  // "fiscalize" goes to the legacy server, which holds it.
  std::map<std::string, std::string> run = env;
  run["CORE_LEGACY"] = legacy.url();
  run["CORE_MODULES"] = "auth-session,sale-edit,sale-pay";
  run["CORE_NATIVE"] = "auth,modules,approve-supply,auth-call,auth-config,autoreply-local-urls,cloud-breaker,cloud-call,consume-pin,device-token,error-report,image-save,issue-pin,locale-sort,net-info,nkt-config,ofd-provider,peek-pin,phone-link,printer-config,revoke-access,settings-applied,settings-meta,terminal-token,varad-pending,wake-sync,permission-keys,default-settings";
  fakes::ServingCore s = fakes::startServing(run);
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();

  Answer login = ask(s, "POST", "/api/auth/login", "", json::Map{{"login", "owner"}, {"password", "2468"}});
  ASSERT_EQ(login.status, 200) << login.body;
  std::string tok = login.v["data"]["accessToken"].asString();
  ASSERT_FALSE(tok.empty()) << login.body << s.p->log();
  Answer open = ask(s, "POST", "/api/sales", tok, json::Map{{"posSessionId", "ksess"}});
  ASSERT_EQ(open.status, 201) << open.body << s.p->log();
  std::string sale = open.v["data"]["id"].asString();
  std::string receipt = open.v["data"]["receiptNo"].asString();
  ASSERT_EQ(ask(s, "POST", "/api/sales/" + sale + "/items", tok, json::Map{{"productId", "kwater"}, {"qty", 2}}).status,
            200);
  ASSERT_EQ(ask(s, "POST", "/api/payments", tok,
                json::Map{{"saleId", sale}, {"amount", 1000}, {"methodCode", "cash"}})
                .status,
            201);

  // The completion waits on the operator; the process dies meanwhile.
  std::thread completing([&] {
    try {
      ask(s, "PUT", "/api/sales/" + sale + "/complete", tok, json::Map{}, seconds(60));
    } catch (const std::exception&) {
      // the connection dies with the process
    }
  });
  bool asked = false;
  for (int i = 0; i < 400 && !asked; ++i) {
    asked = !legacy.requests("POST /api/internal/fiscalize").empty();
    if (!asked) std::this_thread::sleep_for(milliseconds(25));
  }
  ASSERT_TRUE(asked) << s.p->log();
  s.p->signal(SIGKILL);
  EXPECT_EQ(s.p->wait(), 128 + SIGKILL);
  completing.join();
  auto fiscal = json::parse(legacy.requests("POST /api/internal/fiscalize")[0].body);
  EXPECT_EQ(fiscal["saleId"].asString(), sale);

  // Started again (no legacy server now): everything the sale committed is there.
  for (const char* k : {"CORE_LEGACY", "CORE_MODULES", "CORE_NATIVE"}) s.env.erase(k);
  fakes::startAgain(s);
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
  EXPECT_EQ(value(file, "SELECT status FROM sales WHERE id = ?", sale).asText(), "completed");
  EXPECT_EQ(value(file, "SELECT qty FROM products WHERE id = ?", "kwater").asInt(), 8);
  EXPECT_EQ(value(file, "SELECT qty_remaining FROM product_batches WHERE id = ?", "kbatch").asInt(), 8);
  EXPECT_EQ(value(file, "SELECT cost_in FROM sale_items WHERE sale_id = ?", sale).asDouble(), 300);
  EXPECT_EQ(value(file, "SELECT amount FROM cash_book WHERE type = 'sale' AND reference_id = ?", receipt).asDouble(),
            1000);
  EXPECT_EQ(value(file, "SELECT status FROM pos_sessions WHERE id = ?", "ksess").asText(), "free");
  // Not fiscalised, not skipped: the fiscal service's sweep of lost
  // receipts finds it; no queue row was written before the kill.
  EXPECT_FALSE(value(file, "SELECT is_fiscalized FROM sales WHERE id = ?", sale).asBool());
  EXPECT_FALSE(value(file, "SELECT fiscal_skipped FROM sales WHERE id = ?", sale).asBool());
  // The cloud queue row committed with the sale: the kill after the commit
  // does not lose it.
  EXPECT_EQ(value(file,
                  "SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'cloud' AND table_name = 'sale' AND "
                  "operation = 'create' AND synced_at IS NULL AND record_id = ?",
                  sale)
                .asInt(),
            1);
  s.p->signal(SIGTERM);
  s.p->wait();
}
