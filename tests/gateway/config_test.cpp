#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "fakes/binary.h"
#include "gateway/config.h"

using namespace gateway;

namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"CORE_LISTEN", "CORE_LEGACY", "CORE_INSTALL_PATH", "CORE_DATA_DIR", "ProgramData",
                          "CORE_REALTIME", "CORE_MODULES", "DATABASE_URL"})
      unsetenv(k);
    dir = fakes::tempDir("cfg");
  }
  std::string dir;
};

}  // namespace

TEST_F(ConfigTest, DefaultsWithoutVariablesOrFiles) {
  setenv("ProgramData", "C:\\ProgramData", 1);
  Config c = ConfigFromEnv();
  EXPECT_EQ(c.Listen, ":3001");
  EXPECT_EQ(c.Legacy, "off");
  EXPECT_EQ(c.DataDir, "C:\\ProgramData/ZENK-POS");
  EXPECT_FALSE(c.Modules.has_value());
  EXPECT_FALSE(c.Realtime);
  // The install folder is the parent of the executable's folder.
  EXPECT_FALSE(c.InstallPath.empty());
}

TEST_F(ConfigTest, DataDirFallsBackToTheUsersDataFolder) {
  setenv("HOME", "/home/shop", 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(ConfigFromEnv().DataDir, "/home/shop/.local/share/ZENK-POS");
}

TEST_F(ConfigTest, CoreModeFileForcesOffline) {
  setenv("CORE_DATA_DIR", dir.c_str(), 1);
  setenv("CORE_LEGACY", "http://127.0.0.1:3000", 1);
  write(dir + "/core-mode.txt", "\xEF\xBB\xBFoff\r\n");
  EXPECT_EQ(ConfigFromEnv().Legacy, "off");
  write(dir + "/core-mode.txt", "OFF");
  EXPECT_EQ(ConfigFromEnv().Legacy, "http://127.0.0.1:3000");
}

TEST_F(ConfigTest, ModulesFromVariableAndAppEnv) {
  setenv("CORE_DATA_DIR", dir.c_str(), 1);
  struct Case {
    const char* var;      // nullptr: unset
    const char* appEnv;   // nullptr: no file
    bool present;
    std::set<std::string> want;
  } cases[] = {
      {" , ", nullptr, true, {}},
      {"   ", "CORE_MODULES=sale-edit\n", true, {"sale-edit"}},
      {nullptr, "CORE_MODULES=\n", true, {}},
      {nullptr, "OTHER=1\n", false, {}},
      {nullptr, "\xEF\xBB\xBF# c\r\nCORE_MODULES=\"sale-edit, sale-pay\"\r\n", true, {"sale-edit", "sale-pay"}},
      {"a,b ,, c", "CORE_MODULES=x\n", true, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    if (c.var) {
      setenv("CORE_MODULES", c.var, 1);
    } else {
      unsetenv("CORE_MODULES");
    }
    std::remove((dir + "/app.env").c_str());
    if (c.appEnv) write(dir + "/app.env", c.appEnv);
    Config cfg = ConfigFromEnv();
    ASSERT_EQ(cfg.Modules.has_value(), c.present) << (c.var ? c.var : "(unset)");
    if (c.present) {
      EXPECT_EQ(*cfg.Modules, c.want);
    }
  }
}

TEST_F(ConfigTest, EnvFileLines) {
  write(dir + "/x.env", "\xEF\xBB\xBF A = \"v'\r\n#k=1\nnoeq\n=empty\nA=second\nQ=\"in\"side\"\n");
  auto m = envFile(dir + "/x.env");
  EXPECT_EQ(m["A"], "second");
  EXPECT_EQ(m[""], "empty");
  EXPECT_EQ(m["Q"], "in\"side");
  EXPECT_EQ(m.count("#k"), 0u);
  EXPECT_EQ(m.count("noeq"), 0u);
  EXPECT_TRUE(envFile(dir + "/missing.env").empty());
}

TEST_F(ConfigTest, RealtimeOnlyForExactNative) {
  for (auto [v, want] : std::vector<std::pair<const char*, bool>>{{"native", true}, {"Native", false}, {" native", false}}) {
    setenv("CORE_REALTIME", v, 1);
    EXPECT_EQ(ConfigFromEnv().Realtime, want) << v;
  }
}

TEST_F(ConfigTest, DatabaseAddress) {
  Config c;
  c.DataDir = dir;
  EXPECT_EQ(databaseURL(c), "");
  write(dir + "/core-db.txt", "\xEF\xBB\xBF sqlite:/x/core.db \n");
  EXPECT_EQ(databaseURL(c), "sqlite:/x/core.db");
  setenv("DATABASE_URL", "sqlite:/y.db", 1);
  EXPECT_EQ(databaseURL(c), "sqlite:/y.db");
}
