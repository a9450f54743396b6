// The photo upload against the fake cloud: the manifest in chunks, the
// uploads of what the cloud lacks, the hash cache and the quota pause.
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "cloud/shop.h"
#include "cloud/sync.h"

namespace {

using cloudtest::Shop;
namespace fs = std::filesystem;

struct MediaShop : Shop {
  MediaShop() {
    connect(cloud.url());
    cloud.acceptMedia();
    root = fs::path(st.install) / "server" / "uploads";
    fs::create_directories(root);
  }
  void file(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
  }
  void touch(const std::string& rel, int64_t sec) {
    struct timeval tv[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
    ::utimes((root / rel).c_str(), tv);
  }
  json::Value pass() { return cloud::pushMedia(*agent, ctx, ""); }
  fs::path root;
};

TEST(PhotoUpload, ManifestUploadsAndTheUnchangedFolder) {
  MediaShop s;
  s.file("products/b.jpg", "same");
  s.file("products/a.jpg", "same");  // one content, two names
  s.file("logo.png", "logo");
  fs::create_directory_symlink(s.root / "products", s.root / "zlink");
  json::Value r = s.pass();
  EXPECT_EQ(json::marshal(r), R"({"bytes":8,"files":3,"online":true,"skipped":1,"uploaded":2})");
  auto m = s.cloud.manifests();
  ASSERT_EQ(m.size(), 1u);
  // Walk order, links not followed; the first manifest is never complete.
  const json::Array& files = m[0]["files"].asArray();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["path"].asString(), "logo.png");
  EXPECT_EQ(files[1]["path"].asString(), "products/a.jpg");
  EXPECT_EQ(files[2]["path"].asString(), "products/b.jpg");
  EXPECT_EQ(files[1]["sha256"].asString(), cloud::sha256File((s.root / "products/b.jpg").string()));
  EXPECT_EQ(m[0]["seq"].asInt(), 0);
  EXPECT_FALSE(m[0]["complete"].asBool());
  EXPECT_EQ(s.cloud.blobs().size(), 2u);
  EXPECT_EQ(s.cloud.blobs().at(files[0]["sha256"].asString()), "logo");

  // Unchanged: no call.
  const size_t calls = s.cloud.requests().size();
  EXPECT_EQ(json::marshal(s.pass()), R"({"bytes":0,"files":3,"online":true,"skipped":3,"uploaded":0})");
  EXPECT_EQ(s.cloud.requests().size(), calls);
  // Touched, same contents: hashed again, nothing sent, and the new stamp
  // kept.
  s.touch("logo.png", 1700000000);
  EXPECT_EQ(s.pass()["uploaded"].asInt(), 0);
  EXPECT_EQ(s.cloud.requests().size(), calls);
  json::Value cache = s.agent->settingAny(s.ctx, "", "sync.media_hash_cache");
  EXPECT_EQ(cache["logo.png"]["stamp"].asString(), "4:1700000000000");
  // A new file: the whole manifest again, now complete.
  s.file("users/u1.jpg", "face");
  EXPECT_EQ(s.pass()["uploaded"].asInt(), 1);
  m = s.cloud.manifests();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m[1]["complete"].asBool());
  EXPECT_EQ(m[1]["files"].asArray().size(), 4u);
}

TEST(PhotoUpload, ChunksSizeLimitAndQuota) {
  MediaShop s;
  for (int i = 0; i < 1001; ++i) s.file("p/" + std::to_string(10000 + i), "x" + std::to_string(i));
  s.file("big/exact", std::string(26214400, 'a'));
  s.file("big/over", std::string(26214401, 'b'));
  s.setting("sync.media_hash_cache", json::Map{{"__manifest", "old"}});
  json::Value r = s.pass();
  EXPECT_EQ(r["files"].asInt(), 1002);
  EXPECT_EQ(r["uploaded"].asInt(), 1002);
  auto m = s.cloud.manifests();
  ASSERT_EQ(m.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m[i]["seq"].asInt(), i);
    EXPECT_EQ(m[i]["complete"].asBool(), i == 2);
  }
  EXPECT_EQ(m[0]["files"].asArray()[0]["path"].asString(), "big/exact");
  EXPECT_EQ(m[0]["files"].asArray()[0]["size"].asInt(), 26214400);
  EXPECT_EQ(m[2]["files"].asArray().size(), 2u);

  // The quota: 413 without a message, a pause of one hour with no call.
  s.file("p/new", "new");
  s.cloud.mediaQuota(true);
  r = s.pass();
  EXPECT_EQ(r["error"].asString(), "квота фото в облаке исчерпана");
  EXPECT_EQ(r["uploaded"].asInt(), 0);
  const size_t calls = s.cloud.requests().size();
  s.clock.set(cloudtest::t0() + std::chrono::minutes(59));
  r = s.pass();
  EXPECT_EQ(r["error"].asString(), "квота фото в облаке исчерпана");
  EXPECT_EQ(r["files"].asInt(), 1004);  // the files found, the big one too
  EXPECT_EQ(s.cloud.requests().size(), calls);
  // After the hour, a refusal with its message.
  s.cloud.mediaQuota(true, "Лимит 5 ГБ");
  s.clock.set(cloudtest::t0() + std::chrono::minutes(61));
  EXPECT_EQ(s.pass()["error"].asString(), "Лимит 5 ГБ");
  s.cloud.mediaQuota(false);
  s.clock.set(cloudtest::t0() + std::chrono::minutes(122));
  r = s.pass();
  EXPECT_FALSE(r.asMap().contains("error"));
  EXPECT_EQ(r["uploaded"].asInt(), 1);
}

TEST(PhotoUpload, NoTargetOrNoFolder) {
  Shop s;
  EXPECT_EQ(json::marshal(cloud::pushMedia(*s.agent, s.ctx, "")), R"({"files":0,"online":false,"uploaded":0})");
  s.connect(s.cloud.url());
  EXPECT_EQ(json::marshal(cloud::pushMedia(*s.agent, s.ctx, "")), R"({"files":0,"online":true,"uploaded":0})");
  EXPECT_TRUE(s.cloud.requests().empty());
}

}  // namespace
