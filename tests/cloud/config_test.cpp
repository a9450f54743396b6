// Where the link's identity comes from: the branch's cloud settings, the
// resolved call target and the agent's small settings operations.
#include "catalog/cloud/cloudcfg.h"

#include <filesystem>
#include <fstream>

#include "catalog/core/errors.h"
#include "cloud/shop.h"

namespace {

using cloudtest::Shop;

// The address comes from CLOUD_API_URL when the branch's cloud.api_url setting is empty, and the
// sealed store key opens to its text. A store id of 0 comes back as null, while an empty target
// release stays an empty string rather than null.
TEST(CloudConfig, AddressKeyAndIds) {
  Shop s;
  s.set("CLOUD_API_URL", "https://cloud.example");
  s.setting("cloud.api_url", "");
  s.setting("cloud.store_key", catalog::EncryptSecretWith(cloudtest::kKeyText, "k1"));
  s.setting("cloud.store_id", 0);
  s.setting("cloud.target_release", "");
  catalog::CloudCfg c = catalog::cloudConfig(*s.p, s.ctx, s.st.branch);
  EXPECT_EQ(c.url, "https://cloud.example");
  EXPECT_EQ(c.storeKey, "k1");
  EXPECT_TRUE(c.configured);
  EXPECT_TRUE(c.storeID.isNull());
  EXPECT_EQ(c.targetRelease, json::Value(""));

  // With no address from either source the config is not configured, even though a usable store
  // key is still stored.
  s.set("CLOUD_API_URL", "");
  c = catalog::cloudConfig(*s.p, s.ctx, s.st.branch);
  EXPECT_FALSE(c.configured);

  // A key stored in the clear is used as it is; one sealed under another
  // key text no longer opens.
  s.setting("cloud.api_url", "https://c.example/");
  // A non-empty branch address is used as written, trailing slash included.
  s.setting("cloud.store_key", "plain-key");
  c = catalog::cloudConfig(*s.p, s.ctx, s.st.branch);
  EXPECT_EQ(c.storeKey, "plain-key");
  EXPECT_EQ(c.url, "https://c.example/");
  // A key sealed under a different key text gives an empty key and sets storeKeyBroken. Without a
  // key the config also stops counting as configured.
  s.setting("cloud.store_key", catalog::EncryptSecretWith("another-key-text-of-32-bytes-or-more!!", "k2"));
  c = catalog::cloudConfig(*s.p, s.ctx, s.st.branch);
  EXPECT_TRUE(c.storeKey.empty());
  EXPECT_TRUE(c.storeKeyBroken);
  EXPECT_FALSE(c.configured);
}

// A cloud.api_url that is not a string makes cloudConfig throw ErrUnsupported. The agent's config
// call does not throw: it hands back an unconfigured config together with the branch it was asked
// about.
TEST(CloudConfig, UnusableSettingsHandOver) {
  for (json::Value bad : {json::Value(5), json::Value(true)}) {
    Shop s;
    s.setting("cloud.api_url", bad);
    EXPECT_THROW(catalog::cloudConfig(*s.p, s.ctx, s.st.branch), catalog::ErrUnsupported);
    auto [c, br] = s.agent->config(s.ctx, s.st.branch);
    EXPECT_FALSE(c.configured);
    EXPECT_EQ(br, s.st.branch);
  }
}

// With no address there is no target. With only an address the target sends an empty x-api-key.
// Once the store is connected, the connected URL and its x-store-key are used even though
// CLOUD_API_KEY is set. After three breaker failures no target resolves.
TEST(CloudConfig, ResolvedTargets) {
  Shop s;
  EXPECT_FALSE(s.agent->resolveCloud(s.ctx, ""));
  s.set("CLOUD_API_URL", "http://127.0.0.1:9");
  auto t = s.agent->resolveCloud(s.ctx, "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hdr, "x-api-key");
  EXPECT_EQ(t->key, "");
  s.set("CLOUD_API_KEY", "inst");
  s.connect("http://127.0.0.1:8");
  t = s.agent->resolveCloud(s.ctx, "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "http://127.0.0.1:8");
  EXPECT_EQ(t->hdr, "x-store-key");
  EXPECT_EQ(t->key, cloudtest::kStoreKey);
  for (int i = 0; i < 3; ++i) s.agent->breakerFailure("x");
  EXPECT_FALSE(s.agent->resolveCloud(s.ctx, s.st.branch));
}

// Settings are kept per branch, and numbers read back as doubles. An empty branch id reads and
// writes the first branch, and firstBranch names the smaller of the two ids. A missing key reads
// as null.
TEST(CloudConfig, SettingsOperations) {
  Shop s;
  auto& a = *s.agent;
  std::string second = "zz-second-branch";
  s.st.db.exec(s.ctx, "INSERT INTO branches (id, name, updated_at) VALUES (?, 'Второй', UTC_TIMESTAMP(3))", second);
  s.setting("sync.mark", 2, second);
  s.setting("sync.mark", 1);
  EXPECT_EQ(a.settingAny(s.ctx, "", "sync.mark"), json::Value(1.0));
  EXPECT_EQ(a.settingAny(s.ctx, second, "sync.mark"), json::Value(2.0));
  EXPECT_TRUE(a.settingAny(s.ctx, "", "no.such").isNull());
  a.setSyncSetting(s.ctx, "", "sync.other", json::Map{{"a", 1}});
  EXPECT_EQ(a.settingAny(s.ctx, a.firstBranch(s.ctx), "sync.other")["a"], json::Value(1.0));
  EXPECT_EQ(a.firstBranch(s.ctx), std::min(s.st.branch, second));
}

// Reset to "" after each check so that a later test in the same process does not inherit the build
// version.
TEST(CloudConfig, AppVersion) {
  Shop s;
  catalog::setBuildVersion("1.2.3");
  EXPECT_EQ(catalog::appVersion(*s.p), "1.2.3");
  catalog::setBuildVersion("");
}

// The package file is read once per process (ctest runs each test in its
// own): a development build without the file stays at "0.0.0" even after
// the file appears.
TEST(CloudConfig, AppVersionOfADevelopmentBuildWithoutPackageFile) {
  Shop s;
  catalog::setBuildVersion("1.136.3");
  EXPECT_EQ(catalog::appVersion(*s.p), "1.136.3");
  // A "-dev" suffix marks a development build. It then takes its version from the package file,
  // and with none present the version is "0.0.0".
  catalog::setBuildVersion("1.136.3-dev.4");
  EXPECT_EQ(catalog::appVersion(*s.p), "0.0.0");
  std::filesystem::create_directories(s.st.install + "/server");
  std::ofstream(s.st.install + "/server/package.json") << R"({"version":"2.5.0"})";
  // The package file now exists, but the version read earlier is kept, as the comment above the
  // test says.
  EXPECT_EQ(catalog::appVersion(*s.p), "0.0.0");
  catalog::setBuildVersion("");
}

// A build version of "dev" reads the "version" member of server/package.json under the install
// directory. Any other members in the file are ignored.
TEST(CloudConfig, AppVersionOfADevelopmentBuildFromPackageFile) {
  Shop s;
  std::filesystem::create_directories(s.st.install + "/server");
  std::ofstream(s.st.install + "/server/package.json") << R"({"name":"x","version":"2.5.0"})";
  catalog::setBuildVersion("dev");
  EXPECT_EQ(catalog::appVersion(*s.p), "2.5.0");
  // An empty build version also reports the package file's version.
  catalog::setBuildVersion("");
  EXPECT_EQ(catalog::appVersion(*s.p), "2.5.0");
}

}  // namespace
