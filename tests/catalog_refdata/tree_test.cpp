// The built-in category tree route, its usage figures and the locale order.
#include <re2/re2.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "catalog/product/producttree.h"
#include "legacy/legacy.h"
#include "shop.h"

namespace {

using refdatatest::Shop;

// Three sections, with a Latin-named one between two Cyrillic ones, and items whose varad is null,
// missing or an empty object.
const char* kTree = R"({ "sections": [
  { "name": "Одежда", "groups": [
      { "name": "Верх", "items": [ { "key": "c:top", "name": "Футболки", "varad": null } ] } ] },
  { "name": "Apparel", "groups": [
      { "name": "Shoes", "items": [ { "key": "a:shoes", "name": "Кеды" } ] } ] },
  { "name": "Дом", "groups": [
      { "name": "Кухня", "items": [ { "key": "h:cups", "name": "Кружки", "varad": {} } ] } ] } ],
  "audiences": ["Женщины"], "varadTitles": {} })";

void writeTree(const std::string& install, const std::string& text) {
  const std::string file = catalog::treeFile(install);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << text;
}

// windowBits 15 + 16 makes zlib accept a gzip header. A single Z_FINISH pass fills a 1 MiB buffer,
// which is then cut to total_out.
std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Checks that the tree is answered packed on one line and tagged "ct-" plus 16 hex digits. It is
// answered 304 only on an exact tag match, and gzipped only when gzip is asked for.
TEST(CategoryTree, PackedAnswerEtagAndGzip) {
  Shop sh;
  // No tree file yet: the failure is answered and not kept.
  auto missing = sh.get("/api/products/category-tree");
  EXPECT_EQ(missing.status, 500) << missing.body;
  writeTree(sh.st.install, kTree);
  auto a = sh.get("/api/products/category-tree");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.find("\n"), std::string::npos);
  EXPECT_EQ(a.body.substr(0, 22), "{\"sections\":[{\"name\":\"");
  const std::string etag = a.headers.get("ETag");
  EXPECT_TRUE(RE2::FullMatch(etag, "\"ct-[0-9a-f]{16}\"")) << etag;
  EXPECT_EQ(a.headers.get("Cache-Control"), "private, max-age=0");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(a.headers.has("Content-Encoding"));

  net::Headers same;
  same.set("If-None-Match", etag);
  auto nm = sh.call("GET", "/api/products/category-tree", "", "", same);
  EXPECT_EQ(nm.status, 304);
  EXPECT_EQ(nm.body, "");
  EXPECT_EQ(nm.headers.get("ETag"), etag);
  // A weak form of the tag, or a list holding a second tag, is no match and gets the full 200.
  for (const std::string& other : {"W/" + etag, etag + ", \"x\""}) {
    net::Headers h;
    h.set("If-None-Match", other);
    EXPECT_EQ(sh.call("GET", "/api/products/category-tree", "", "", h).status, 200) << other;
  }
  net::Headers gz;
  // gzip is chosen even at q=0.5 with deflate listed first; "gzipx" below does not count as gzip.
  gz.set("Accept-Encoding", "deflate, gzip;q=0.5");
  auto z = sh.call("GET", "/api/products/category-tree", "", "", gz);
  EXPECT_EQ(z.headers.get("Content-Encoding"), "gzip");
  if (z.body != a.body) {
    EXPECT_EQ(gunzip(z.body), a.body);  // the client may have decoded it already
  }
  EXPECT_EQ(z.headers.get("Vary"), "Accept-Encoding");
  net::Headers gzx;
  gzx.set("Accept-Encoding", "gzipx, br");
  EXPECT_FALSE(sh.call("GET", "/api/products/category-tree", "", "", gzx).headers.has("Content-Encoding"));

  // The same document with other white space, in another store (another
  // install folder): the same tag.
  Shop other;
  std::string spaced = std::string(kTree);
  spaced.insert(1, "\n\n   ");
  writeTree(other.st.install, spaced);
  // Equal tags for the two stores show that the tag comes from the parsed content, not from the
  // file's bytes or path.
  EXPECT_EQ(other.get("/api/products/category-tree").headers.get("ETag"), etag);
}

// The usage read lists only tree keys that have active products, in Russian order. "c:top" counts
// u4 alone because u5 is inactive, "gone" is dropped, and "h:cups" has none. The Cyrillic "Одежда"
// section comes before "Apparel".
TEST(CategoryTree, UsageInRussianOrder) {
  Shop sh;
  writeTree(sh.st.install, kTree);
  EXPECT_EQ(sh.get("/api/products/catalog-usage").body, "{\"data\":[],\"message\":\"OK\",\"success\":true}\n");
  for (const char* tag : {"u1", "u2", "u3"}) sh.product(tag, {{"name", tag}, {"catalog_key", "a:shoes"}});
  sh.product("u4", {{"name", "u4"}, {"catalog_key", "c:top"}});
  sh.product("u5", {{"name", "u5"}, {"catalog_key", "c:top"}, {"is_active", false}});
  sh.product("u6", {{"name", "u6"}, {"catalog_key", "gone"}});
  auto a = sh.get("/api/products/catalog-usage");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"].size(), 2u);
  EXPECT_EQ(a.v["data"][0], json::parse(R"({"count":1,"group":"Верх","key":"c:top","name":"Футболки","section":"Одежда"})"));
  EXPECT_EQ(a.v["data"][1]["key"], json::Value("a:shoes"));
  EXPECT_EQ(a.v["data"][1]["count"].asInt(), 3);

  // A bridge answer that is not a permutation fails the request.
  sh.s->g->legacyClient().HandleBridge("locale-sort", [](const platform::Context&, const std::string&, const std::string&) {
    return std::string("[0,0]");
  });
  auto bad = sh.get("/api/products/catalog-usage");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.message(), "База кассы не ответила: мост locale-sort: не перестановка");
  sh.s->g->legacyClient().HandleBridge("locale-sort", [](const platform::Context&, const std::string&, const std::string&) {
    return std::string("[0,1,2]");
  });
  EXPECT_EQ(sh.get("/api/products/catalog-usage").message(), "База кассы не ответила: мост locale-sort: не тот ответ");
}

}  // namespace
