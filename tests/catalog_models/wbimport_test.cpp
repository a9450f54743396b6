// The marketplace card import through the real gateway on loopback: the
// card found on the fake card CDN (shard numbering, the home shard winning
// over a faster neighbour, failing shards), the preview, and the product
// created with its link, price history and photos stored by the real image
// pipeline.
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "catalog/models/wbimport.h"
#include "catalog_auth/harness.h"
#include "fakes/fake_bridge.h"
#include "fakes/fake_wbcdn.h"
#include "imagepipe/imagepipe.h"
#include "legacy/legacy.h"

namespace {

using namespace std::chrono_literals;

const std::int64_t kNm = 2345678;  // vol 23: home shard 1

std::string J(const json::Value& v) { return json::marshal(v); }

// Builds a 64x48 three-channel JPEG of one flat colour; the stored WebP is later checked against
// these dimensions.
std::string jpeg() {
  imagepipe::Image img(64, 48, 3);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* px = img.row(y) + x * 3;
      px[0] = 200, px[1] = 40, px[2] = 40;
    }
  return imagepipe::encodeJPEG(img, 80);
}

// The members are declared in the order cdn, st, s, bridge, owner, so the fake CDN exists before
// its pattern goes into the settings and is destroyed after the gateway that may still be calling
// it.
struct World {
  World() {
    // The zone is set and applied with tzset before the gateway is built, so that everything
    // started afterwards in this process sees it.
    setenv("TZ", "Asia/Almaty", 1);
    tzset();
    // Points the import at the fake CDN with short time-outs, so the failing-shard cases below
    // finish quickly.
    catalog::setWbSettings({cdn.pattern(), 400ms, 2000ms});
    s = std::make_unique<authtest::Served>(st);
    bridge = std::make_unique<fakes::FakeBridge>(s->g->legacyClient());
    bridge->reply("wake-sync", "{}");
    owner = s->access(st.owner);
  }
  ~World() {
    // The bridge wraps the server's legacy client, so it is reset first; the settings are cleared
    // last so later tests see the defaults.
    bridge.reset();
    s.reset();
    catalog::setWbSettings({});
  }
  // The link is appended to the query string as given, so callers pass it already percent-encoded.
  // An empty token falls back to the owner's.
  authtest::Answer preview(const std::string& link, const std::string& token = "") {
    return s->call("GET", "/api/integrations/varad/wb/preview?link=" + link, "", token.empty() ? owner : token);
  }
  authtest::Answer create(const json::Value& body) {
    return s->call("POST", "/api/integrations/varad/wb/create", J(body), owner);
  }
  // Returns "-" when no row matches and "NULL" for a null first column, so an expected string can
  // tell the two cases apart.
  std::string text(const std::string& sql, const std::string& arg) {
    auto r = st.db.queryRow(platform::Context::background(), sql, arg);
    return !r ? "-" : (*r)[0].isNull() ? "NULL" : (*r)[0].asText();
  }
  fakes::FakeWbCdn cdn;
  authtest::Store st;
  std::unique_ptr<authtest::Served> s;
  std::unique_ptr<fakes::FakeBridge> bridge;
  std::string owner;
};

}  // namespace

TEST(WbImport, ShardsLinksAndNumbers) {
  struct Shard {
    std::int64_t vol;
    int home;
  } homes[] = {{0, 1}, {23, 1}, {143, 1}, {144, 2}, {4565, 25}, {4566, 26}, {4781, 27}};
  // The first candidate is the home shard: volumes 0 to 143 map to shard 1, and 144 moves to shard
  // 2.
  for (const auto& c : homes) EXPECT_EQ(catalog::wbCandidates(c.vol * 100000).front(), c.home) << c.vol;
  auto list = catalog::wbCandidates(kNm);
  ASSERT_EQ(list.size(), 45u);
  EXPECT_EQ(std::vector<int>(list.begin(), list.begin() + 4), (std::vector<int>{1, 2, 3, 4}));
  list = catalog::wbCandidates(1000 * 100000);  // vol 1000: shard 5
  // The order is the home shard, then its neighbours alternating up and down up to two steps away,
  // then the remaining shards in ascending order. For volume 1000 this gives 5, 6, 4, 7, 3, then
  // 1, 2.
  EXPECT_EQ(std::vector<int>(list.begin(), list.begin() + 7), (std::vector<int>{5, 6, 4, 7, 3, 1, 2}));
  list = catalog::wbCandidates(9000LL * 100000);  // far beyond the thresholds: 25 + 20 + 1
  EXPECT_EQ(list.front(), 46);
  EXPECT_EQ(list.size(), 48u);  // 46, 47, 45, 48, 44, then 1 to 43

  struct Link {
    json::Value v;
    std::int64_t nm;
  } links[] = {{json::Value("https://www.example.com/catalog/987654321/detail.aspx?x=1"), 987654321},
               {json::Value(" 987654321 "), 987654321},
               {json::Value(987654321.0), 987654321},
               {json::Value("catalog/1234567890123"), 123456789012},
               {json::Value("https://x/catalog/1234/detail"), 0},
               {json::Value("00000"), 0},
               {json::Value("1234"), 0},
               {json::Value(), 0},
               {json::Value("abc"), 0}};
  // A number is taken from a catalog path, from trimmed digits or from a JSON number. A run of 13
  // digits yields its first 12. Too few digits, an all-zero run, null or text all yield 0.
  for (const auto& c : links) EXPECT_EQ(catalog::wbNmFromLink(c.v), c.nm) << J(c.v);

  struct Num {
    json::Value v;
    json::Value want;
  } nums[] = {{json::Value("2 345,50"), json::Value(2345.5)}, {json::Value("1\xC2\xA0" "990,00"), json::Value(1990.0)},
              {json::Value(), json::Value(0.0)},             {json::Value(""), json::Value(0.0)},
              {json::Value(-1.0), json::Value()},            {json::Value("abc"), json::Value()},
              {json::Value("Infinity"), json::Value()},      {json::Value(12.5), json::Value(12.5)}};
  // Plain and non-breaking spaces are group separators and the comma is the decimal mark. Null or
  // empty input gives 0, while negative, non-numeric and infinite values give null.
  for (const auto& c : nums) EXPECT_EQ(J(catalog::wbNum(c.v)), J(c.want)) << J(c.v);

  catalog::setWbSettings({"https://cdn-{nn}.example.net", 8000ms, 15000ms});
  // {nn} is zero-padded to two digits, and a wider number is written in full.
  EXPECT_EQ(catalog::wbHost(3), "https://cdn-03.example.net");
  EXPECT_EQ(catalog::wbHost(123), "https://cdn-123.example.net");
  struct Photo {
    const char* url;
    bool ok;
  } photos[] = {{"https://cdn-07.example.net/vol23/part2345/2345678/images/big/1.webp", true},
                {"https://cdn-123.example.net/vol23/part2345/2345678/images/big/1.webp", false},
                {"http://cdn-07.example.net/vol23/part2345/2345678/images/big/1.webp", false},
                {"https://cdn-07.example.net/vol23/part2345/2345678/images/big/1.webp?x", false},
                {"https://cdn-07.example.net.evil.org/vol23/part2345/2345678/images/big/1.webp", false},
                {"https://cdn-07XexampleYnet/vol23/part2345/2345678/images/big/1.webp", false},
                {"https://cdn-07.example.net/vol23/part2345/2345678/images/c246x328/1.webp", false}};
  // Only the exact https host built from the pattern is accepted, with no query and the images/big
  // path. Dots in the pattern must match literally, and even a host that wbHost can render, such
  // as shard 123, is refused.
  for (const auto& c : photos) EXPECT_EQ(catalog::wbPhotoOk(c.url), c.ok) << c.url;
  catalog::setWbSettings({});
}

TEST(WbImport, PreviewFindsTheCard) {
  World w;
  json::Array options;
  // There are 25 options and one of them is replaced by a bare number. The preview keeps 20 of
  // them, turns the non-object entry into an empty name and value, and writes each value as a
  // string.
  for (int i = 0; i < 25; ++i) options.push_back(json::Map{{"name", "Опция " + std::to_string(i)}, {"value", i}});
  options[1] = json::Value(7.0);
  const std::string card = J(json::Map{{"imt_name", "  Куртка зимняя "},
                                       {"subj_name", "Куртки"},
                                       {"subj_root_name", ""},
                                       {"selling", json::Map{{"brand_name", "Марка"}}},
                                       {"description", std::string(8000, 'a')},
                                       {"options", options},
                                       {"media", json::Map{{"photo_count", 12}}}});
  // The home shard answers later than its neighbour and still wins.
  w.cdn.card(1, kNm, card, 150ms);
  // Shard 2 answers at once with another card; the preview must still return the home shard's
  // card.
  w.cdn.card(2, kNm, R"({"imt_name":"Чужая"})");
  // The link goes in percent-encoded, and the preview trims the name to "Куртка зимняя", cuts the
  // 8000-character description to 7000, and builds 5 of the 12 photo URLs on the home shard,
  // numbered from 1.
  auto a = w.preview("https%3A%2F%2Fwww.example.com%2Fcatalog%2F2345678%2Fdetail.aspx");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["nm"].asInt(), kNm);
  EXPECT_EQ(d["name"].asString(), "Куртка зимняя");
  EXPECT_EQ(d["subject"].asString(), "Куртки");
  EXPECT_EQ(d["category"].asString(), "");
  EXPECT_EQ(d["brand"].asString(), "Марка");
  EXPECT_TRUE(d["vendorCode"].isNull());
  EXPECT_EQ(d["description"].asString().size(), 7000u);
  ASSERT_EQ(d["options"].asArray().size(), 20u);
  EXPECT_EQ(J(d["options"][1]), R"({"name":"","value":""})");
  EXPECT_EQ(J(d["options"][2]), R"({"name":"Опция 2","value":"2"})");
  ASSERT_EQ(d["photos"].asArray().size(), 5u);
  EXPECT_EQ(d["photos"][4].asString(), w.cdn.base(1, kNm) + "/images/big/5.webp");

  // A failing home shard: the card of another shard of the first group.
  struct Fail {
    fakes::Reply reply;
    const char* what;
  } fails[] = {{fakes::Reply::json(500, "{}"), "5xx"},
               {fakes::Reply::json(200, "[1,2]"), "not an object"},
               {fakes::Reply::json(200, "{broken"), "bad JSON"},
               {fakes::Reply::dropped(), "dropped"},
               {[] {
                  fakes::Reply r = fakes::Reply::json(200, "{}");
                  r.delay = 3000ms;  // beyond the probe time-out
                  return r;
                }(),
                "time-out"}};
  // Each failure replaces shard 1's reply, so the preview falls back to shard 2's card. That card
  // has no media, so its photo list is empty.
  for (const auto& f : fails) {
    w.cdn.shard(1, f.reply);
    a = w.preview(std::to_string(kNm));
    ASSERT_EQ(a.status, 200) << f.what << " " << a.body;
    EXPECT_EQ(a.v["data"]["name"].asString(), "Чужая") << f.what;
    EXPECT_TRUE(a.v["data"]["photos"].asArray().empty()) << f.what;
  }

  a = w.preview("abc");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Вставьте ссылку на товар Wildberries (…/catalog/<номер>/…) или его номер");
  // 7345678 lies in volume 73, and no shard of the fake CDN serves it, so every probe misses and
  // the answer is 404.
  a = w.preview("7345678");  // no shard has it
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.v["message"].asString(), "Товар 7345678 на Wildberries не найден — проверьте ссылку");
  // A cashier's token is refused with 403 even for a card that exists.
  EXPECT_EQ(w.preview("2345678", w.s->access(w.st.cashier)).status, 403);
}

TEST(WbImport, CreateMakesTheProductWithPhotos) {
  World w;
  fakes::FakeServer outside;
  const std::string bytes = jpeg();
  // Only photos 1 and 3 exist on the fake CDN, so of the four entries only two are stored, in sort
  // order 0 and 1.
  w.cdn.photo(1, kNm, 1, bytes);
  w.cdn.photo(1, kNm, 3, bytes);
  const std::string b = w.cdn.base(1, kNm) + "/images/big/";
  auto a = w.create(json::Map{
      {"name", "  Куртка зимняя "},
      {"nm", static_cast<double>(kNm)},
      {"priceOut", "1 990,00"},
      {"preorderDays", 2.5},
      {"brand", "Марка"},
      {"description", "Тёплая"},
      {"photos", json::Array{b + "1.webp", outside.url() + "/vol23/part2345/2345678/images/big/1.webp", b + "2.webp",
                             b + "3.webp"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Товар создан");
  const json::Value& d = a.v["data"];
  const std::string id = d["productId"].asString(), code = d["barcode"].asString();
  // The barcode is generated with the prefix "20". The product gets purchase price 0, margin 0 and
  // quantity 0, the price "1 990,00" is parsed to 1990, and preorder days 2.5 become 3.
  EXPECT_EQ(code.substr(0, 2), "20");
  EXPECT_EQ(d["photos"].asInt(), 2);
  EXPECT_EQ(d["preorderDays"].asInt(), 3);
  EXPECT_TRUE(outside.requests().empty());
  EXPECT_EQ(w.text("SELECT name || '|' || brand || '|' || barcode || '|' || price_in || '|' || price_out || '|' || "
                   "margin_percent || '|' || qty || '|' || length(short_code) FROM products WHERE id = ?",
                   id),
            "Куртка зимняя|Марка|" + code + "|0|1990|0|0|5");
  EXPECT_EQ(w.text("SELECT barcode || '|' || is_primary FROM product_barcodes WHERE product_id = ?", id), code + "|1");
  // The price history comment names the card number and marks the product as a preorder, and the
  // entry is attributed to the calling owner.
  EXPECT_EQ(w.text("SELECT comment || '|' || changed_by_user_id FROM product_price_history WHERE product_id = ?", id),
            "С Wildberries 2345678 (предзаказ)|" + w.st.owner.id);
  EXPECT_EQ(w.text("SELECT enabled || '|' || mode || '|' || varad_sku || '|' || preorder_days || '|' || description "
                   "FROM varad_product_links WHERE product_id = ?",
                   id),
            "0|card|" + code + "|3|Тёплая");
  EXPECT_EQ(w.text("SELECT GROUP_CONCAT(sort, ',') FROM (SELECT sort FROM product_photos WHERE product_id = ? ORDER BY sort)", id),
            "0,1");
  // products.photo_url is the URL of the sort-0 photo. It is a path below the install's server
  // directory, and the stored file there must be WebP of the source size.
  const std::string url = w.text("SELECT photo_url FROM products WHERE id = ?", id);
  EXPECT_EQ(url, w.text("SELECT url FROM product_photos WHERE product_id = ? AND sort = 0", id));
  std::ifstream f(w.st.install + "/server" + url, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stored = ss.str();
  int width = 0, height = 0;
  ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), &width, &height)) << url;
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  EXPECT_EQ(w.text("SELECT COUNT(*) FROM audit_logs WHERE action = 'product.create' AND entity_id = ?", id), "1");
  EXPECT_EQ(w.bridge->calls("wake-sync"), 1u);

  // Refusals; preorder days; the first five entries only.
  struct Bad {
    json::Map body;
    const char* message;
  } bads[] = {{{{"name", " "}, {"priceOut", 5}}, "Укажите название"},
              {{{"name", "x"}, {"priceOut", 0}}, "Укажите цену продажи"},
              {{{"name", "x"}, {"priceOut", "-5"}}, "Укажите цену продажи"},
              {{{"name", "x"}}, "Укажите цену продажи"}};
  // Name is checked before price; a zero, negative or missing priceOut gets the same refusal.
  for (const auto& c : bads) {
    a = w.create(c.body);
    EXPECT_EQ(a.status, 400) << J(c.body);
    EXPECT_EQ(a.v["message"].asString(), c.message) << J(c.body);
  }
  struct Days {
    json::Value v;
    std::int64_t want;
  } days[] = {{json::Value(), 14}, {json::Value(0.0), 14}, {json::Value(-3.0), 14}, {json::Value("abc"), 14},
              {json::Value(0.4), 1}, {json::Value(90.0), 60}};
  for (const auto& c : days) {
    a = w.create(json::Map{{"name", "Шапка"}, {"priceOut", 500}, {"preorderDays", c.v}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.v["data"]["preorderDays"].asInt(), c.want) << J(c.v);
  }
  // The path carries a shard segment but sits on the fake CDN's own server URL rather than a
  // pattern host, so the photo check rejects it.
  const std::string three = w.cdn.server().url() + "/b123/vol23/part2345/2345678/images/big/1.webp";
  a = w.create(json::Map{{"name", "Шарф"},
                         {"priceOut", 500},
                         {"photos", json::Array{three, "x", json::Value(), 5.0, b + "9.webp", b + "1.webp"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["photos"].asInt(), 0);
  EXPECT_EQ(w.text("SELECT COALESCE(photo_url, 'NULL') FROM products WHERE id = ?", a.v["data"]["productId"].asString()),
            "NULL");
  // No request reached shard 123 of the fake CDN, so the rejected URL was never fetched.
  EXPECT_EQ(w.cdn.hits(123), 0u);
}
