// Settings access on a real store: single and grouped reads, the JSON check
// on writes, the built-in defaults, the low-stock threshold and the branch
// without a user.
#include "catalog/core/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "catalog/core/errors.h"
#include "helpers.h"
#include "nodestatic/nodestatic.h"

using namespace catalog;
using cctest::bg;

namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { branch = store.branch(); }
  void put(const std::string& key, const std::string& raw) { upsertSettingJSON(*store.svc, bg(), branch, key, raw); }
  std::int64_t rows(const std::string& key) {
    return store.db.queryRow(bg(), "SELECT COUNT(*) FROM settings WHERE branch_id = ? AND `key` = ?", branch, key)
        ->values()[0]
        .asInt();
  }
  cctest::Store store;
  std::string branch;
};

TEST_F(Settings, SingleValues) {
  put("t.null", " null ");
  put("t.obj", R"({"b":1,"a":"x"})");
  put("t.num", "2.5");
  auto& p = *store.svc;
  EXPECT_FALSE(settingValue(p, bg(), branch, "t.null"));
  EXPECT_FALSE(settingValue(p, bg(), branch, "t.missing"));
  EXPECT_EQ(settingValue(p, bg(), branch, "t.obj").value_or(""), R"({"b":1,"a":"x"})");
  EXPECT_EQ(settingValue(p, bg(), branch, "t.num").value_or(""), "2.5");

  auto nullValue = settingAny(p, bg(), branch, "t.null");
  ASSERT_TRUE(nullValue);
  EXPECT_TRUE(nullValue->isNull());
  EXPECT_FALSE(settingAny(p, bg(), branch, "t.missing"));
  auto obj = settingAny(p, bg(), branch, "t.obj");
  ASSERT_TRUE(obj);
  EXPECT_EQ(json::marshal(*obj), R"({"a":"x","b":1})");
}

TEST_F(Settings, InvalidJsonIsRefusedBeforeTheWrite) {
  put("t.keep", "1");
  for (std::string raw : {std::string("{bad"), std::string(""), std::string("1 2"), std::string("\"\xff\""),
                          std::string("[1,]")}) {
    SCOPED_TRACE(raw);
    try {
      put("t.keep", raw);
      ADD_FAILURE() << "written";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.msg, "Значение настройки не является JSON");
    }
    EXPECT_THROW(put("t.new", raw), HttpError);
  }
  EXPECT_EQ(settingValue(*store.svc, bg(), branch, "t.keep").value_or(""), "1");
  EXPECT_EQ(rows("t.new"), 0);
  EXPECT_THROW(saveSettingValue(*store.svc, bg(), branch, "t.new", json::Value(std::nan(""))), json::EncodeError);
  EXPECT_EQ(rows("t.new"), 0);
}

TEST_F(Settings, SaveKeepsOneRowAndItsId) {
  saveSettingValue(*store.svc, bg(), branch, "t.v", json::Map{{"z", 1}, {"a", "<b>"}});
  auto first = store.db.queryRow(bg(), "SELECT id, updated_at FROM settings WHERE `key` = 't.v'");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  saveSettingValue(*store.svc, bg(), branch, "t.v", json::Array{1, "two"});
  auto second = store.db.queryRow(bg(), "SELECT id, updated_at, value FROM settings WHERE `key` = 't.v'");
  EXPECT_EQ(rows("t.v"), 1);
  EXPECT_EQ((*first)["id"].asText(), (*second)["id"].asText());
  EXPECT_LT((*first)["updated_at"].asText(), (*second)["updated_at"].asText());
  EXPECT_EQ((*second)["value"].asText(), R"([1,"two"])");
  saveSettingValue(*store.svc, bg(), branch, "t.html", json::Map{{"z", 1}, {"a", "<b>"}});
  EXPECT_EQ(settingValue(*store.svc, bg(), branch, "t.html").value_or(""), R"({"a":"\u003cb\u003e","z":1})");
}

TEST_F(Settings, SeveralKeysInOneQuery) {
  put("m.a", R"({"x":[1,2]})");
  put("m.b", "7");
  put("m.text", R"("[3,4]")");
  put("m.word", R"("abc")");
  // A value that is not JSON can only come from elsewhere (an old store).
  store.db.exec(bg(), "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES ('bad', ?, 'm.bad', "
                      "'{bad', UTC_TIMESTAMP(3))",
                branch);
  auto& p = *store.svc;
  auto m = settingJSONMap(p, bg(), branch, {"m.a", "m.b", "m.text", "m.word", "m.bad", "m.missing"});
  EXPECT_EQ(json::marshal(json::Value(m)),
            R"({"m.a":{"x":[1,2]},"m.b":7,"m.bad":"{bad","m.text":"[3,4]","m.word":"abc"})");
  auto s = settingsJSON(p, bg(), branch, {"m.a", "m.text", "m.bad", "m.missing"});
  EXPECT_EQ(json::marshal(json::Value(s)), R"({"m.a":{"x":[1,2]},"m.bad":null,"m.text":"[3,4]"})");
  EXPECT_EQ(settingValue(p, bg(), branch, "m.bad").value_or(""), "{bad");
  auto bad = settingAny(p, bg(), branch, "m.bad");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->isNull());
  EXPECT_TRUE(settingJSONMap(p, bg(), branch, {}).empty());
  EXPECT_TRUE(settingsJSON(p, bg(), "other-branch", {"m.a"}).empty());
}

TEST_F(Settings, LowStockThreshold) {
  struct Case {
    std::string raw;  // "" : no row
    double want;
  };
  const std::vector<Case> cases = {{"", 3},         {"null", 3},   {R"("5")", 5}, {"-1", 3},  {"2.5", 2.5},
                                   {"0", 0},        {"true", 1},   {"false", 0},  {R"("abc")", 3},
                                   {R"(" 12 ")", 12}, {R"("")", 0}};
  auto& p = *store.svc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    store.db.exec(bg(), "DELETE FROM settings WHERE `key` = 'products.low_stock_threshold'");
    if (!c.raw.empty()) put("products.low_stock_threshold", c.raw);
    EXPECT_EQ(lowStockThreshold(p, bg(), branch), c.want);
  }
  for (std::string raw : {"{}", "[5]"}) {
    put("products.low_stock_threshold", raw);
    EXPECT_THROW(lowStockThreshold(p, bg(), branch), ErrUnsupported) << raw;
  }
}

TEST(SettingsBranch, FirstAndDefaultBranch) {
  cctest::Store store(false);
  auto& p = *store.svc;
  EXPECT_EQ(firstBranch(p, bg()), "");
  EXPECT_EQ(defaultBranch(p, bg()), "");
  store.db.exec(bg(), "INSERT INTO branches (id, name, updated_at) VALUES ('b2', 'Второй', UTC_TIMESTAMP(3)), ('b1', "
                      "'Первый', UTC_TIMESTAMP(3))");
  EXPECT_EQ(firstBranch(p, bg()), "b1");
  EXPECT_EQ(defaultBranch(p, bg()), "b1");  // no environment lookup
  std::string env;
  p.NodeEnv = [&](const std::string& k) { return k == "BRANCH_ID" ? env : std::string(); };
  struct Case {
    std::string env, want;
  };
  for (const Case& c : std::vector<Case>{{"b2", "b2"}, {"zz", "b1"}, {"", "b1"}}) {
    env = c.env;
    EXPECT_EQ(defaultBranch(p, bg()), c.want) << c.env;
  }
  store.db.close();
  env = "b2";
  EXPECT_EQ(defaultBranch(p, bg()), "");
  EXPECT_THROW(firstBranch(p, bg()), std::exception);
}

TEST(SettingsDefaults, FetchedOnceAfterAFailure) {
  cctest::Store store;
  int calls = 0;
  bool broken = true;
  store.lg->HandleBridge("default-settings", [&](const platform::Context&, const std::string&, const std::string&) {
    ++calls;
    if (broken) throw legacy::BridgeError(503, "нет таблицы");
    return std::string(*nodestatic::Get("default-settings"));
  });
  auto& p = *store.svc;
  EXPECT_THROW(defaults(p, bg()), legacy::BridgeError);
  broken = false;
  auto d = defaults(p, bg());
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(d.count("store.industry_profile"));
  EXPECT_EQ(d["store.industry_profile"], R"("auto")");
  EXPECT_EQ(d.size(), nodestatic::DefaultSettings().size());
  for (const auto& row : nodestatic::DefaultSettings()) {
    ASSERT_TRUE(d.count(row.key)) << row.key;
    EXPECT_EQ(json::parse(d[row.key]), json::parse(row.value)) << row.key;
  }
  broken = true;
  EXPECT_EQ(defaults(p, bg()).size(), d.size());
  EXPECT_EQ(calls, 2);
}

}  // namespace
