// The first data of a store on the real embedded schema and the real
// built-in static document.
#include "sqlitedb/seed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "helpers.h"
#include "nodestatic/nodestatic.h"

using namespace sqlitedb;
using zktest::bg;

namespace {

long long count(const DB& db, const std::string& sql) { return db.queryRow(bg(), sql)->values()[0].asInt(); }

class SqliteSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("INITIAL_OWNER_PASSWORD");
    resetStaticTableSource();
    db = Open(dir.file("store.db"));
  }
  void TearDown() override {
    db.close();
    unsetenv("INITIAL_OWNER_PASSWORD");
    resetStaticTableSource();
  }
  std::string ownerHash() { return db.queryRow(bg(), "SELECT password_hash FROM users WHERE login = 'owner'")->values()[0].str(); }
  zktest::TempDir dir;
  DB db;
};

}  // namespace

TEST_F(SqliteSeed, FreshStoreGetsItsFirstData) {
  zktest::LogCapture log;
  ASSERT_TRUE(Seed(bg(), db, 4));
  std::string out = log.take();

  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM branches WHERE name = 'Мой магазин' AND prefix = 'M1' AND address = ''"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM settings"), 163);
  // Values are the defaults' JSON texts as the document holds them.
  auto ds = nodestatic::Get("default-settings");
  ASSERT_TRUE(ds);
  EXPECT_EQ(db.queryRow(bg(), "SELECT value FROM settings WHERE `key` = 'limits.max_discount_percent'")->values()[0].asText(),
            "20");
  EXPECT_EQ(db.queryRow(bg(), "SELECT value FROM settings WHERE `key` = 'store.industry_profile'")->values()[0].str(),
            "\"auto\"");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM roles WHERE is_system = 1"), 5);
  EXPECT_EQ(db.queryRow(bg(), "SELECT name FROM roles WHERE `key` = 'merchandiser'")->values()[0].str(), "Товаровед");
  EXPECT_EQ(count(db, "SELECT full_access FROM roles WHERE `key` = 'owner'"), 1);
  EXPECT_EQ(count(db, "SELECT SUM(full_access) FROM roles"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions p JOIN roles r ON r.id = p.role_id WHERE r.`key` = 'owner'"), 0);
  size_t managerKeys = 0;
  for (const auto& r : nodestatic::RoleDefaults())
    if (r.role == "manager") managerKeys = r.allowed.size();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM role_permissions p JOIN roles r ON r.id = p.role_id WHERE r.`key` = 'manager'"),
            static_cast<long long>(managerKeys));
  EXPECT_EQ(count(db, "SELECT is_allowed FROM role_permissions p JOIN roles r ON r.id = p.role_id "
                      "WHERE r.`key` = 'cashier' AND p.permission_key = 'pos.sell'"),
            1);
  // The owner and the four staff blanks; the blanks have no password.
  auto users = db.query(bg(), "SELECT login, name, role, password_hash FROM users ORDER BY login");
  std::vector<std::string> logins;
  for (const auto& u : users) logins.push_back(u["login"].str());
  EXPECT_EQ(logins, (std::vector<std::string>{"buhgalter", "owner", "prodavec1", "prodavec2", "tovaroved"}));
  for (const auto& u : users)
    if (u["login"].str() != "owner") {
      EXPECT_EQ(u["password_hash"].str(), "") << u["login"].str();
    }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM loyalty_tiers"), 4);
  EXPECT_EQ(count(db, "SELECT discount_percent FROM loyalty_tiers WHERE amount_from = 300000"), 7);

  // The random first password is logged once and only its hash is stored.
  std::smatch m;
  std::regex re("\\[SQLITE\\] первый вход владельца: логин owner, пароль ([0-9]{4}) ");
  ASSERT_TRUE(std::regex_search(out, m, re)) << out;
  std::string pin = m[1];
  EXPECT_EQ(ownerHash().rfind("$2b$04$", 0), 0u);
  EXPECT_TRUE(bcryptCheck(pin, ownerHash()));
  EXPECT_EQ(ownerHash().find(pin), std::string::npos);
  EXPECT_FALSE(bcryptCheck("", ""));

  // A second run writes nothing and logs nothing.
  zktest::LogCapture again;
  EXPECT_FALSE(Seed(bg(), db, 4));
  EXPECT_EQ(again.take(), "");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM users"), 5);
}

TEST_F(SqliteSeed, ConfiguredOwnerPassword) {
  setenv("INITIAL_OWNER_PASSWORD", "4321", 1);
  zktest::LogCapture log;
  ASSERT_TRUE(Seed(bg(), db, 4));
  EXPECT_EQ(log.take().find("пароль"), std::string::npos);
  EXPECT_TRUE(bcryptCheck("4321", ownerHash()));
}

TEST_F(SqliteSeed, ConfiguredPasswordMustBeFourDigits) {
  for (const char* bad : {"12a4", "123", "12345"}) {
    setenv("INITIAL_OWNER_PASSWORD", bad, 1);
    EXPECT_THROW(Seed(bg(), db, 4), std::runtime_error) << bad;
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM branches"), 0);
}

TEST_F(SqliteSeed, KeepsWhatTheStoreAlreadyHas) {
  db.exec(bg(), "INSERT INTO branches (id, name, created_at, updated_at) VALUES ('b-old', 'Старый', '2020-01-01 00:00:00', UTC_TIMESTAMP(3))");
  db.exec(bg(), "INSERT INTO branches (id, name, updated_at) VALUES ('b-new', 'Новый', UTC_TIMESTAMP(3))");
  db.exec(bg(), "INSERT INTO settings (id, branch_id, `key`, value) VALUES ('s1', 'b-old', 'limits.return_days', '30')");
  db.exec(bg(), "INSERT INTO roles (id, branch_id, `key`, name, is_system, updated_at) VALUES ('r1', 'b-old', 'cashier', 'Мой кассир', 1, UTC_TIMESTAMP(3))");
  db.exec(bg(), "INSERT INTO role_permissions (id, role_id, permission_key, is_allowed) VALUES ('p1', 'r1', 'pos.sell', 0)");
  db.exec(bg(), "INSERT INTO loyalty_tiers (id, branch_id, amount_from, discount_percent) VALUES ('t1', 'b-new', 1, 1)");
  ASSERT_TRUE(Seed(bg(), db, 4));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM branches"), 2);  // the oldest one got the data
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM users WHERE branch_id = 'b-old'"), 5);
  EXPECT_EQ(db.queryRow(bg(), "SELECT value FROM settings WHERE `key` = 'limits.return_days'")->values()[0].asInt(), 30);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM settings WHERE branch_id = 'b-old'"), 163);
  EXPECT_EQ(db.queryRow(bg(), "SELECT name FROM roles WHERE id = 'r1'")->values()[0].str(), "Мой кассир");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM roles WHERE `key` = 'cashier'"), 1);
  EXPECT_EQ(count(db, "SELECT is_allowed FROM role_permissions WHERE id = 'p1'"), 0);
  EXPECT_GT(count(db, "SELECT COUNT(*) FROM role_permissions WHERE role_id = 'r1'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM loyalty_tiers"), 1);  // tiers existed
}

TEST_F(SqliteSeed, FailedInsertLeavesNothing) {
  db.exec(bg(), "CREATE TRIGGER no_tiers BEFORE INSERT ON loyalty_tiers BEGIN SELECT RAISE(ABORT, 'нельзя'); END");
  EXPECT_THROW(Seed(bg(), db, 4), DbError);
  for (const char* t : {"branches", "settings", "roles", "role_permissions", "users", "loyalty_tiers"})
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
}

TEST_F(SqliteSeed, MissingStaticTables) {
  const std::vector<StaticTableSource> sources = {
      StaticTableSource(),
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "default-settings") return std::string("{\"a\": 1}");
        return std::nullopt;
      },
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "default-settings") return std::string("{\"a\": 1}");
        return std::string("{\"roleDefaults\": {}}");
      },
      [](std::string_view) -> std::optional<std::string> { return std::string("{not json"); },
  };
  for (const auto& s : sources) {
    setStaticTableSource(s);
    try {
      Seed(bg(), db, 4);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "нет вшитых настроек по умолчанию или шаблонов прав");
    }
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM branches"), 0);
}
