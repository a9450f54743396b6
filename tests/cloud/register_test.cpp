// Registration with a key, the restore credentials file, the status view,
// and the telemetry collectors.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "cloud/shop.h"
#include "mysqldb/ids.h"

namespace {

using cloudtest::Shop;

// Returns the text of the first exception thrown, or "(no error)" when none is, so tests compare
// messages as strings.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Masks st_mode with 0777 to keep only the permission bits; -1 when stat fails, so a missing path
// never matches a mode.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

TEST(Register, RefusalsStoreNothing) {
  Shop s;
  json::Value key = "enr-1";
  // The url is checked first, then the enroll key, both before any request is sent.
  EXPECT_EQ(errorOf([&] { s.agent->registerStore(s.ctx, "", nullptr, key, nullptr); }), "Не задан адрес облака (url)");
  EXPECT_EQ(errorOf([&] { s.agent->registerStore(s.ctx, "", s.cloud.url(), nullptr, nullptr); }),
            "Не задан ключ регистрации (enrollKey)");
  s.cloud.server().on("POST /api/agent/register",
                      fakes::Reply::json(200, R"({"success":false,"message":"bad key"})"));
  // When the reply has success false, the cloud's message becomes the error.
  EXPECT_EQ(errorOf([&] { s.agent->registerStore(s.ctx, "", s.cloud.url(), key, nullptr); }), "bad key");
  s.cloud.server().on("POST /api/agent/register", fakes::Reply::json(500, R"({})"));
  // A failing status is reported with its number in the error.
  EXPECT_EQ(errorOf([&] { s.agent->registerStore(s.ctx, "", s.cloud.url(), key, nullptr); }),
            "Облако ответило 500");
  // None of the refusals leaves cloud settings or a restore file behind.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM settings WHERE `key` LIKE 'cloud.%'"), 0);
  EXPECT_FALSE(std::filesystem::exists(s.st.data + "/cloud-connect.json"));
}

TEST(Register, ConnectsAndKeepsTheRestoreFile) {
  Shop s;
  s.cloud.ok("POST /api/agent/register", R"({"apiKey":"sk_new","storeId":"st-7","tenant":"acme"})");
  s.cloud.ok("POST /api/agent/heartbeat", "{}");
  s.cloud.ok("POST /api/sync/secrets", "{}");
  // An empty branch name makes registration send the default name seen in the body below.
  s.st.db.exec(s.ctx, "UPDATE branches SET name = '' WHERE id = ?", s.st.branch);
  // The trailing slashes are cut from the url, as the url read back below shows.
  json::Value r = s.agent->registerStore(s.ctx, "", s.cloud.url() + "///", "enr-1", nullptr);
  // agentKey is null, while storeId and tenant come from the cloud reply.
  EXPECT_EQ(r, json::parse(R"({"agentKey":null,"storeId":"st-7","tenant":"acme"})"));
  auto reg = s.cloud.requests("POST /api/agent/register");
  ASSERT_EQ(reg.size(), 1u);
  // The body is compared as exact text, so member order and the meta contents are fixed.
  EXPECT_EQ(reg[0].body, R"({"enrollKey":"enr-1","name":"Магазин","meta":{"branchId":")" + s.st.branch +
                             R"(","platform":"windows","lite":false}})");
  auto c = catalog::cloudConfig(*s.p, s.ctx, s.st.branch);
  EXPECT_TRUE(c.configured);
  EXPECT_EQ(c.url, s.cloud.url());
  EXPECT_EQ(c.storeKey, "sk_new");
  // The store key is kept sealed in settings, while cloudConfig gives it back in plain form.
  json::Value sealed = s.agent->settingAny(s.ctx, s.st.branch, "cloud.store_key");
  EXPECT_TRUE(catalog::isSealed(sealed.asString()));
  // The heartbeat first, then the key push.
  std::vector<std::string> order;
  for (const auto& q : s.cloud.requests()) order.push_back(q.method + " " + q.path);
  EXPECT_EQ(order, (std::vector<std::string>{"POST /api/agent/register", "POST /api/agent/heartbeat",
                                             "POST /api/sync/secrets"}));
  std::string file = s.st.data + "/cloud-connect.json";
  // The restore file is readable by its owner only, and its folder is closed to everyone else.
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(s.st.data), 0700);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole text is compared, so key order, two-space indent and the lack of a trailing newline
  // are all fixed.
  EXPECT_EQ(text, "{\n  \"cloudUrl\": \"" + s.cloud.url() +
                      "\",\n  \"storeKey\": \"sk_new\",\n  \"storeId\": \"st-7\",\n  \"savedAt\": "
                      "\"2026-03-02T09:00:00.000Z\"\n}");
}

TEST(Register, AFailedSettingsWriteIsTheError) {
  Shop s;
  s.cloud.ok("POST /api/agent/register", R"({"apiKey":"sk_new","storeId":"st-7","tenant":"acme"})");
  // The trigger aborts only the insert of cloud.store_id, making that single settings write fail.
  s.st.db.exec(s.ctx,
               "CREATE TRIGGER no_store_id BEFORE INSERT ON settings WHEN NEW.`key` = 'cloud.store_id' BEGIN SELECT "
               "RAISE(ABORT, 'disk full'); END");
  EXPECT_NE(errorOf([&] { s.agent->registerStore(s.ctx, "", s.cloud.url(), "enr-1", "Ромашка"); }), "(no error)");
  // Registration reports an error and sends no heartbeat, so the settings are written before the
  // heartbeat goes out.
  EXPECT_TRUE(s.cloud.requests("POST /api/agent/heartbeat").empty());
}

TEST(Status, BeforeAnyHeartbeat) {
  Shop s;
  // Before connecting, status reports unconfigured with empty defaults instead of failing.
  json::Value st = s.agent->status(s.ctx, "");
  EXPECT_EQ(st["configured"], json::Value(false));
  EXPECT_TRUE(st["url"].isNull());
  EXPECT_EQ(st["wholesalerRole"], json::Value(""));
  EXPECT_EQ(st["supportUnread"], json::Value(0.0));
  EXPECT_TRUE(st["lastHeartbeatAt"].isNull());
  s.connect(s.cloud.url());
  // A target release of 99.1.0 marks an update available, while an empty version does not.
  s.setting("cloud.target_release", json::Map{{"version", "99.1.0"}});
  st = s.agent->status(s.ctx, "");
  EXPECT_EQ(st["configured"], json::Value(true));
  EXPECT_EQ(st["updateAvailable"], json::Value(true));
  s.setting("cloud.target_release", json::Map{{"version", ""}});
  EXPECT_EQ(s.agent->status(s.ctx, "")["updateAvailable"], json::Value(false));
}

TEST(Telemetry, Figures) {
  Shop s;
  s.agent->memorySource = [] { return std::pair<double, double>{120.0 * 1048576, 80.0 * 1048576}; };
  s.agent->startedAt = cloudtest::t0() - std::chrono::hours(2) - std::chrono::minutes(59);
  std::filesystem::create_directories(s.st.install + "/server/uploads/a/b");
  std::ofstream(s.st.install + "/server/uploads/a/b/photo.jpg") << std::string(1572864, 'x');
  json::Value r = s.agent->collectResources(s.ctx);
  EXPECT_EQ(r["rssMb"], json::Value(100.0));
  EXPECT_EQ(r["heapMb"], json::Value(75.0));
  EXPECT_EQ(r["uptimeMin"], json::Value(int64_t(120)));
  // 1572864 bytes is 1572864 / 1048576 = 1.5 MiB, held two folders deep, so the uploads size
  // counts nested folders.
  EXPECT_EQ(r["uploadsMb"], json::Value(1.5));
  EXPECT_TRUE(r["products"].isNumber());
  EXPECT_TRUE(r["node"].isString());

  json::Array devices;
  for (int i = 0; i < 60; i++) devices.push_back(json::Map{{"id", "d" + std::to_string(i)}});
  s.setting("devices.list", devices);
  json::Value boxes = s.agent->collectCashboxes(s.ctx);
  // Sixty devices are listed and fifty kept; each entry takes both key and label from the device
  // id.
  ASSERT_EQ(boxes.size(), 50u);
  EXPECT_EQ(json::stringify(boxes[0]), R"({"key":"d0","label":"d0"})");
}

// The active-products count is kept between heartbeats and taken again
// after any write that can change it, by this process or another writer of
// the file.
TEST(Telemetry, ProductCountFollowsEveryWriter) {
  Shop s;
  auto& db = s.st.db;
  auto products = [&] { return s.agent->collectResources(s.ctx)["products"].asInt(); };
  // base counts whatever active products the fresh store already holds, so each step's expected
  // figure is relative to it.
  const std::int64_t base = products();
  const std::string a = mysqldb::NewID(), b = mysqldb::NewID();
  auto add = [&](const sqlitedb::DB& on, const std::string& id, int active) {
    on.exec(s.ctx, "INSERT INTO products (id, branch_id, name, is_active, updated_at) VALUES (?, ?, 'Кефир', ?, "
                   "UTC_TIMESTAMP(3))", id, s.st.branch, active);
  };
  // A second connection to the same file acts as another writer whose changes the agent did not
  // make itself.
  sqlitedb::DB other = sqlitedb::Open(s.st.file);
  struct Step {
    const char* what;
    std::function<void()> write;
    std::int64_t want;
  } steps[] = {
      {"nothing written", [] {}, base},
      {"an active product added", [&] { add(db, a, 1); }, base + 1},
      {"an inactive one added", [&] { add(db, b, 0); }, base + 1},
      {"a price changed", [&] { db.exec(s.ctx, "UPDATE products SET price_out = 7 WHERE id = ?", a); }, base + 1},
      {"deactivated", [&] { db.exec(s.ctx, "UPDATE products SET is_active = 0 WHERE id = ?", a); }, base},
      {"activated by another writer", [&] { other.exec(s.ctx, "UPDATE products SET is_active = 1 WHERE id = ?", b); },
       base + 1},
      {"deleted by another writer", [&] { other.exec(s.ctx, "DELETE FROM products WHERE id = ?", b); }, base},
      {"replaced by another writer", [&] {
         // Adding b as active and then replacing it with an inactive row leaves it uncounted, back
         // to base.
         add(other, b, 1);
         other.exec(s.ctx, "REPLACE INTO products (id, branch_id, name, is_active, updated_at) VALUES (?, ?, 'Кефир', 0, "
                           "UTC_TIMESTAMP(3))", b, s.st.branch);
       }, base},
  };
  // Each step is read twice, so a kept count must agree with what a fresh read would give.
  for (const auto& st : steps) {
    st.write();
    EXPECT_EQ(products(), st.want) << st.what;
    EXPECT_EQ(products(), st.want) << st.what << ", asked again";
  }
  other.close();
}

TEST(Telemetry, OpenShiftTillsAndExpiry) {
  Shop s;
  auto& db = s.st.db;
  // One open shift; the pos sessions below hang off it and are what the cashboxes are built from.
  db.exec(s.ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('sh1', ?, ?, 'open')", s.st.branch,
          s.st.owner.id);
  struct Row {
    const char* id;
    const char* label;
    const char* device;
    const char* name;
  } rows[] = {{"p1", "Касса 1", nullptr, nullptr}, {"p2", "Касса 1", nullptr, nullptr},
              {"p3", "Касса 2", "d1", "Планшет"},  {"p4", "Касса 3", "d1", nullptr}};
  for (const auto& r : rows)
    db.exec(s.ctx,
            "INSERT INTO pos_sessions (id, shift_id, user_id, label, device_id, device_name) VALUES (?, 'sh1', ?, ?, ?, ?)",
            r.id, s.st.owner.id, r.label, r.device ? sqlitedb::Arg(r.device) : sqlitedb::Arg(),
            r.name ? sqlitedb::Arg(r.name) : sqlitedb::Arg());
  // Sessions without a device fold by label into a "label:" key, so p1 and p2 give one entry; p3
  // and p4 share device d1 and give one entry labelled with the device name, though p4 has none.
  EXPECT_EQ(json::stringify(s.agent->collectCashboxes(s.ctx)),
            R"([{"key":"label:Касса 1","label":"Касса 1"},{"key":"d1","label":"Планшет"}])");

  std::string pid = mysqldb::NewID(), off = mysqldb::NewID();
  db.exec(s.ctx, "INSERT INTO products (id, branch_id, name, is_active, updated_at) VALUES (?, ?, 'Йогурт', 1, UTC_TIMESTAMP(3))", pid, s.st.branch);
  db.exec(s.ctx, "INSERT INTO products (id, branch_id, name, is_active, updated_at) VALUES (?, ?, 'Снят', 0, UTC_TIMESTAMP(3))", off, s.st.branch);
  // Each batch receives 5 at price 10, keeps left of them and expires at the given time.
  auto batch = [&](const std::string& product, int left, std::chrono::system_clock::time_point at) {
    db.exec(s.ctx,
            "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, "
            "expires_at) VALUES (?, ?, ?, 5, ?, 10, ?)",
            mysqldb::NewID(), s.st.branch, product, left, at);
  };
  // Today is 2026-03-02; the seventh day from today begins 2026-03-09 00:00 UTC.
  auto day7 = std::chrono::system_clock::time_point(std::chrono::seconds(1773014400));
  batch(pid, 3, day7);
  batch(pid, 3, day7 + std::chrono::hours(24));
  batch(pid, 0, day7);
  batch(off, 3, day7);
  // Only the first batch counts: the second expires a day past the seven-day window, the third has
  // nothing left and the fourth belongs to an inactive product.
  EXPECT_EQ(s.agent->expiringCount(s.ctx, s.st.branch, 7), 1);
  // An empty branch gives the same count here.
  EXPECT_EQ(s.agent->expiringCount(s.ctx, "", 7), 1);
}

}  // namespace
