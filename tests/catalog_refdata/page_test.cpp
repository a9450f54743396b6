// The public catalogue page forwarded to a fake cloud back office.
#include "catalog/refdata/catalogpage.h"
#include "fakes/fake_server.h"
#include "shop.h"

namespace {

using refdatatest::Shop;

// Runs the catalogue proxy through its states in one sequence: no cloud address, the bare-path
// redirect, a reachable fake cloud, then cache, HEAD, error, oversized, slow and redirecting
// replies, and finally a stopped cloud and bad addresses. Each step relies on the settings and
// handlers left by the ones before it.
TEST(CatalogPage, ForwardsToTheCloud) {
  Shop sh;
  // No cloud address: the unavailable page, at any depth.
  auto down = sh.call("GET", "/catalog/deep/path", "", "-");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(down.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(down.body.find("Магазин не подключён к облаку (Настройки → Облако)"), std::string::npos);
  EXPECT_NE(down.body.find("Ещё раз"), std::string::npos);

  // A path without the trailing slash is redirected to "/catalog/" and keeps its query as is, here
  // "?x=1".
  auto moved = sh.call("GET", "/catalog?x=1", "", "-");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.get("Location"), "/catalog/?x=1");
  EXPECT_EQ(sh.call("GET", "/catalog", "", "-").headers.get("Location"), "/catalog/");

  fakes::FakeServer cloud;
  // The setting is raw JSON, hence the quotes. The address ends in two slashes, and the
  // forwarded-target check below expects no doubled slash to reach the cloud.
  sh.setSetting("cloud.api_url", "\"" + cloud.url() + "//\"");
  fakes::Reply page;
  page.body = "<h1>shop</h1>";
  page.headers.set("Content-Type", "text/html");
  page.headers.set("ETag", "\"v1\"");
  page.headers.set("Set-Cookie", "a=b");
  // Answers 304 only when the forwarded request carries If-None-Match "v1", so the cached step
  // below shows that the shop passes the header on.
  cloud.on("GET /catalog/", [&](const fakes::Recorded& r) {
    if (r.headers.get("If-None-Match") == "\"v1\"") {
      fakes::Reply nm;
      nm.status = 304;
      nm.headers.set("ETag", "\"v1\"");
      return nm;
    }
    return page;
  });
  net::Headers h;
  h.set("Accept", "text/html");
  h.set("Cookie", "secret=1");
  // The checks that follow expect the encoded query to arrive byte for byte and Accept to be
  // forwarded. Cookie and Authorization are stripped on the way out, and the cloud's Set-Cookie is
  // dropped from the answer.
  auto got = sh.call("GET", "/catalog/?q=%22a%20b%22", "", "-", h);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "<h1>shop</h1>");
  EXPECT_EQ(got.headers.get("ETag"), "\"v1\"");
  EXPECT_FALSE(got.headers.has("Set-Cookie"));
  auto seen = cloud.requests("GET /catalog/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/catalog/?q=%22a%20b%22");
  EXPECT_EQ(seen[0].headers.get("Accept"), "text/html");
  EXPECT_FALSE(seen[0].headers.has("Cookie"));
  EXPECT_FALSE(seen[0].headers.has("Authorization"));

  net::Headers inm;
  inm.set("If-None-Match", "\"v1\"");
  auto cached = sh.call("GET", "/catalog/", "", "-", inm);
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.headers.get("ETag"), "\"v1\"");

  cloud.on("HEAD /catalog/", page);
  // The fake sends the full page to HEAD too, yet the shop's answer has an empty body.
  auto head = sh.call("HEAD", "/catalog/", "", "-");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(cloud.requests().back().method, "HEAD");

  fakes::Reply broken;
  broken.status = 502;
  broken.body = "bad gateway";
  // The cloud's error status and body come through, but its Cache-Control is replaced with
  // no-store.
  broken.headers.set("Cache-Control", "max-age=600");
  cloud.on("GET /catalog/err", broken);
  auto e = sh.call("GET", "/catalog/err", "", "-");
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(e.body, "bad gateway");
  EXPECT_EQ(e.headers.get("Cache-Control"), "no-store");

  fakes::Reply big;
  // 16 MiB plus 4096 bytes: the answer keeps status 200 but is cut to exactly 16777216 bytes.
  big.body.assign(16 * 1024 * 1024 + 4096, 'x');
  cloud.on("GET /catalog/big", big);
  auto cut = sh.call("GET", "/catalog/big", "", "-");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.size(), 16u * 1024 * 1024);

  fakes::Reply slow;
  slow.delay = std::chrono::milliseconds(1500);
  cloud.on("GET /catalog/slow", slow);
  // 300 ms against a 1500 ms delay gives 503 with the no-connection text. The limit is set through
  // a catalog function rather than on sh, so it is put back to 20 s right after this one call.
  catalog::setCatalogPageLimit(std::chrono::milliseconds(300));
  auto late = sh.call("GET", "/catalog/slow", "", "-");
  catalog::setCatalogPageLimit(std::chrono::seconds(20));
  EXPECT_EQ(late.status, 503);
  EXPECT_NE(late.body.find("Нет связи с облаком — проверьте интернет"), std::string::npos);

  // Redirects of the cloud are followed by the cloud client; an endless
  // chain gives up after ten hops like a lost connection.
  fakes::Reply hop;
  hop.status = 302;
  hop.headers.set("Location", "/catalog/");
  cloud.on("GET /catalog/old", hop);
  auto followed = sh.call("GET", "/catalog/old", "", "-");
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "<h1>shop</h1>");
  fakes::Reply loop;
  loop.status = 302;
  loop.headers.set("Location", "/catalog/loop");
  cloud.on("GET /catalog/loop", loop);
  auto last = sh.call("GET", "/catalog/loop", "", "-");
  EXPECT_EQ(last.status, 503);
  EXPECT_NE(last.body.find("Нет связи с облаком — проверьте интернет"), std::string::npos);
  EXPECT_EQ(cloud.requests("GET /catalog/loop").size(), 10u);

  // A stopped cloud gives 503. An address that is text but not usable gives 502 instead.
  cloud.stop();
  EXPECT_EQ(sh.call("GET", "/catalog/", "", "-").status, 503);
  sh.setSetting("cloud.api_url", "\"no address\"");
  EXPECT_EQ(sh.call("GET", "/catalog/", "", "-").status, 502);
  // Cloud settings that cannot be read (an address that is not a text)
  // count as no cloud.
  sh.setSetting("cloud.api_url", "5");
  auto unreadable = sh.call("GET", "/catalog/", "", "-");
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_NE(unreadable.body.find("Магазин не подключён к облаку (Настройки → Облако)"), std::string::npos);
}

}  // namespace
