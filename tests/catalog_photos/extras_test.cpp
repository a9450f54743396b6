// Local extras over HTTP: internal barcodes, the supplier API documents and
// their page policy, onboarding content and instructions, connect info,
// printer drivers and help points, against the fake cloud.
#include <filesystem>
#include <regex>

#include "catalog/photos/localextras.h"
#include "catalog/product/internalcode.h"
#include "catalog/core/owns.h"
#include "catalog_photos/world.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_server.h"
#include "net/certs.h"
#include "nodestatic/nodestatic.h"
#include "mysqldb/ids.h"
#include "platform/crypto.h"

namespace {

using namespace phtest;

// Digits in the given order, the last text repeating.
catalog::DigitSource digits(std::vector<std::string> texts) {
  // Shared state: the texts and a running digit position that counts across every call of the
  // returned source.
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(texts), 0);
  return [state] {
    auto& [list, pos] = *state;
    // Six digits per text; pos / 6 picks the text, clamped to the last one. For
    // {"123456","654321"}, calls 0–5 yield 1..6, calls 6–11 yield 6..1, and later calls repeat the
    // second text. Callers pass at least one text.
    size_t text = std::min(pos / 6, list.size() - 1);
    int d = list[text][pos % 6] - '0';
    pos++;
    return d;
  };
}

// Appends the EAN-13 check digit to twelve digits, giving the full code the generator is expected
// to offer.
std::string codeOf(const std::string& twelve) { return twelve + catalog::ean13Check(twelve); }

// Restores the default digit source when the test ends, so a scripted source does not reach later
// tests.
struct DigitsReset {
  ~DigitsReset() { catalog::setBarcodeDigits(nullptr); }
};

TEST(InternalBarcode, StoreNumberCheckDigitAndStoreNo) {
  World& w = world();
  fakes::FakeBridge fb(w.g->legacyClient());
  fb.reply("nkt-lookup-any", R"({"threw":false,"found":false,"failed":false})");
  // The code is "20", four store digits and six more plus a check digit. 7 and -7 both give 0007,
  // and 123457 keeps its last four, 3457.
  for (double store : {7.0, -7.0, 123457.0}) {
    w.setting("store.number", json::Value(store));
    Answer a = w.get("/api/products/generate-barcode");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["message"].asString(), "Штрихкод сгенерирован");
    std::string code = a.json["data"]["barcode"].asString();
    EXPECT_TRUE(std::regex_match(code, std::regex(store == 123457.0 ? "^203457\\d{7}$" : "^200007\\d{7}$"))) << code;
    EXPECT_EQ(code.back(), catalog::ean13Check(code.substr(0, 12)));
    EXPECT_EQ(a.json["data"]["storeNo"].asDouble(), store);
    EXPECT_TRUE(a.json["data"]["nktChecked"].asBool());
    // Each generated code is looked up in the national catalogue, and the lookup body carries the
    // full code.
    EXPECT_EQ(fb.bodies("nkt-lookup-any").back()["code"].asString(), code);
  }
  // Known check digits.
  EXPECT_EQ(catalog::ean13Check("460123456789"), '3');
  EXPECT_EQ(catalog::ean13Check("200000000001"), '5');
  // The national catalogue's answers.
  struct Nkt {
    const char* reply;  // nullptr: the call fails
    bool checked;
  } nkts[] = {{R"({"threw":false,"found":false,"failed":true})", false}, {R"({"threw":true})", false},
              {R"("not an object")", false}, {nullptr, false}};
  w.setting("store.number", json::Value(7));
  for (const auto& n : nkts) {
    if (n.reply)
      fb.reply("nkt-lookup-any", n.reply);
    else
      fb.refuse("nkt-lookup-any", 503, "нет связи");
    Answer a = w.get("/api/receiving/generate-barcode/");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["data"]["nktChecked"].asBool(true), n.checked) << (n.reply ? n.reply : "failed call");
  }
  // Store numbers the core does not read: the request goes on unchanged.
  for (const char* raw : {"1.5", "[1]", "{\"a\":1}"}) {
    w.db.exec(bg(), "UPDATE settings SET value = ? WHERE branch_id = ? AND `key` = 'store.number'",
              sqlitedb::RawJson{raw}, w.branch);
    Answer a = w.get("/api/products/generate-barcode");
    EXPECT_EQ(a.status, 404) << raw;
    EXPECT_EQ(a.json["message"].asString(), "Запись не найдена") << raw;
  }
  // Missing or zero: the number of the branch id.
  w.dropSetting("store.number");
  // The default store number hashes the branch id: h = h*31 + byte, then h % 10000. For "ab":
  // 97*31 + 98 = 3105, giving 3105.
  uint32_t h = 0;
  for (char c : w.branch) h = h * 31 + static_cast<unsigned char>(c);
  Answer a = w.get("/api/products/generate-barcode");
  EXPECT_EQ(a.json["data"]["storeNo"].asDouble(), static_cast<double>(h % 10000));
  // The cashier may neither.
  EXPECT_EQ(w.get("/api/products/generate-barcode", w.cashierToken).status, 403);
  EXPECT_EQ(w.get("/api/receiving/generate-barcode", w.cashierToken).status, 403);
}

TEST(InternalBarcode, TakenCodesAreSkipped) {
  World& w = world();
  DigitsReset reset;
  fakes::FakeBridge fb(w.g->legacyClient());
  w.setting("store.number", json::Value(7));
  // Each code here is a "200007" prefix (store 7) plus six scripted digits and a check digit.
  const std::string a = codeOf("200007123456"), b = codeOf("200007654321"), c = codeOf("200007111111");
  // a is an extra barcode of a product of the branch: b is offered.
  w.db.exec(bg(), "INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('cbx1', ?, ?)", kP1, a);
  fb.reply("nkt-lookup-any", R"({"threw":false,"found":false,"failed":false})");
  // The first six scripted digits give a, which is taken, so the next six give b.
  catalog::setBarcodeDigits(digits({"123456", "654321"}));
  Answer ans = w.get("/api/products/generate-barcode");
  EXPECT_EQ(ans.json["data"]["barcode"].asString(), b);
  // Only another branch's product holds it: it is free here.
  w.db.exec(bg(), "UPDATE product_barcodes SET product_id = ? WHERE id = 'cbx1'", kP3);
  catalog::setBarcodeDigits(digits({"123456", "654321"}));
  ans = w.get("/api/products/generate-barcode");
  EXPECT_EQ(ans.json["data"]["barcode"].asString(), a);
  // The product's own barcode or gtin takes it too.
  w.db.exec(bg(), "UPDATE products SET gtin = ? WHERE id = ?", a, kP2);
  catalog::setBarcodeDigits(digits({"123456", "654321"}));
  ans = w.get("/api/products/generate-barcode");
  EXPECT_EQ(ans.json["data"]["barcode"].asString(), b);
  w.db.exec(bg(), "UPDATE products SET gtin = NULL WHERE id = ?", kP2);
  // Registered in the national catalogue: skipped.
  fb.on("nkt-lookup-any", [a](const json::Value& body) {
    return std::string(body["code"].asString() == a ? R"({"threw":false,"found":true})" : R"({"threw":false,"found":false})");
  });
  catalog::setBarcodeDigits(digits({"123456", "654321"}));
  ans = w.get("/api/products/generate-barcode");
  EXPECT_EQ(ans.json["data"]["barcode"].asString(), b);
  // 25 candidates taken.
  w.db.exec(bg(), "INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('cbx2', ?, ?)", kP1, c);
  fb.reply("nkt-lookup-any", R"({"threw":false,"found":false})");
  // Every candidate is c, which the branch already uses, so all attempts fail and the request
  // answers 500.
  catalog::setBarcodeDigits(digits({"111111"}));
  size_t before = fb.calls("nkt-lookup-any");
  ans = w.get("/api/products/generate-barcode");
  EXPECT_EQ(ans.status, 500);
  EXPECT_EQ(ans.json["message"].asString(), "Не удалось сгенерировать уникальный штрихкод, попробуйте ещё раз");
  // A code the branch already holds is rejected before the catalogue lookup, so no lookup call is
  // made.
  EXPECT_EQ(fb.calls("nkt-lookup-any"), before) << "a code the branch uses is not looked up";
  w.db.exec(bg(), "DELETE FROM product_barcodes WHERE id IN ('cbx1', 'cbx2')");
}

// Only GET reaches the barcode, document and instruction routes; help points also take POST.
// Instructions need exactly one topic segment, and a trailing slash is accepted.
TEST(LocalExtras, PredicateTable) {
  struct Case {
    const char* method;
    const char* path;
    bool owned;
  } cases[] = {
      {"GET", "/api/products/generate-barcode", true},  {"GET", "/api/products/generate-barcode/", true},
      {"HEAD", "/api/products/generate-barcode", false}, {"POST", "/api/products/generate-barcode", false},
      {"GET", "/api/receiving/generate-barcode", true},  {"GET", "/api/v1/b2b/openapi.json", true},
      {"GET", "/api/v1/b2b/docs/", true},                {"HEAD", "/api/v1/b2b/docs", false},
      {"GET", "/api/onboarding/content", true},          {"GET", "/api/settings/connect-info", true},
      {"GET", "/api/print/drivers", true},               {"GET", "/api/help-points", true},
      {"POST", "/api/help-points/", true},               {"PUT", "/api/help-points", false},
      {"HEAD", "/api/help-points", false},               {"GET", "/api/onboarding/instruction/pos", true},
      {"GET", "/api/onboarding/instruction/pos/", true}, {"GET", "/api/onboarding/instruction/", false},
      {"GET", "/api/onboarding/instruction/a/b", false}, {"GET", "/api/onboarding/instruction", false},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(catalog::OwnsLocalExtras(r), c.owned) << c.method << " " << c.path;
  }
}

// ---- supplier API documents

Answer withHost(const std::string& path, const std::string& host) {
  // Sends a GET with the given Host header; "-" is passed as the bearer.
  return world().send("GET", path, "", "", "-", {{"Host", host}});
}

TEST(SupplierAPI, DocumentAndPageCarryTheRequestAddress) {
  // Clears the kept document so this test fetches it again.
  catalog::resetB2BDoc();
  Answer a = withHost("/api/v1/b2b/openapi.json", "192.168.1.5:3001");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto doc = json::tryParse(a.body);
  ASSERT_TRUE(doc);
  // The document's server url is built from the request's Host, with http on this plain listener.
  EXPECT_EQ((*doc)["servers"][0]["url"].asString(), "http://192.168.1.5:3001");
  size_t ops = 0;
  // Counts operations that have an operationId across every path and method; the document declares
  // 11.
  for (const auto& [path, item] : (*doc)["paths"].asMap())
    for (const auto& [method, op] : item.asMap()) ops += op.get("operationId") ? 1 : 0;
  EXPECT_EQ(ops, 11u);

  // A Host holding quotes and a closing script tag stays inside its string.
  const std::string evil = "x\"</script><script>alert(1)</script>'";
  a = withHost("/api/v1/b2b/openapi.json", evil);
  ASSERT_EQ(a.status, 200);
  doc = json::tryParse(a.body);
  ASSERT_TRUE(doc) << a.body;
  // The Host round-trips intact as JSON text, so the quotes and the script tag stay inside the url
  // string.
  EXPECT_EQ((*doc)["servers"][0]["url"].asString(), "http://" + evil);

  a = withHost("/api/v1/b2b/docs", evil);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body.find("alert(1)</script>"), std::string::npos) << a.body;
  size_t scripts = 0;
  // Counts "<script" occurrences: the page holds exactly two, the viewer bundle and its own inline
  // script, so the Host's tags were not written out raw.
  for (size_t at = a.body.find("<script"); at != std::string::npos; at = a.body.find("<script", at + 1)) scripts++;
  EXPECT_EQ(scripts, 2u);

  a = withHost("/api/v1/b2b/docs/", "192.168.1.5:3001");
  ASSERT_EQ(a.status, 200);
  // The inline script points the viewer at this host's openapi.json.
  EXPECT_NE(a.body.find("url: \"http://192.168.1.5:3001/api/v1/b2b/openapi.json\""), std::string::npos) << a.body;
}

// The page's policy lets its viewer and its own inline script run, nothing
// more; other answers keep the plain policy.
TEST(SupplierAPI, PagePolicyNamesTheViewerAndTheInlineScriptHash) {
  catalog::resetB2BDoc();
  Answer a = withHost("/api/v1/b2b/docs", "shop.local:3001");
  ASSERT_EQ(a.status, 200);
  std::string csp = a.headers.get("Content-Security-Policy");
  // The inline script's text lies between "<script>" (8 characters) and the next "</script>".
  size_t open = a.body.find("<script>"), close = a.body.find("</script>", open);
  ASSERT_NE(open, std::string::npos);
  std::string inlineScript = a.body.substr(open + 8, close - open - 8);
  // A CSP hash source: 'sha256-' plus the base64 of the script's SHA-256.
  std::string hash = "'sha256-" + platform::base64Encode(platform::sha256(inlineScript)) + "'";
  // Cuts the policy from "script-src " up to the next ';', giving that one directive.
  std::string scriptSrc = csp.substr(csp.find("script-src "), csp.find(';', csp.find("script-src ")) - csp.find("script-src "));
  EXPECT_EQ(scriptSrc, "script-src 'self' https://unpkg.com " + hash);
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' https://fonts.googleapis.com https://unpkg.com"), std::string::npos);
  // The inline script is allowed by its hash alone; script-src has no 'unsafe-inline'.
  EXPECT_EQ(scriptSrc.find("unsafe-inline"), std::string::npos);
  EXPECT_NE(a.body.find("https://unpkg.com/swagger-ui-dist@5/swagger-ui-bundle.js"), std::string::npos);
  // The hash follows the address written into the script.
  Answer other = withHost("/api/v1/b2b/docs", "10.0.0.9:3001");
  // Another Host changes the inline script and so its hash and the policy.
  EXPECT_NE(other.headers.get("Content-Security-Policy"), csp);
  // The document itself and every other route keep the plain policy.
  for (const char* path : {"/api/v1/b2b/openapi.json", "/api/health"}) {
    std::string plain = world().get(path, "-").headers.get("Content-Security-Policy");
    // Every other answer's script-src is 'self' alone and never names the viewer's host.
    EXPECT_NE(plain.find("script-src 'self';"), std::string::npos) << path;
    EXPECT_EQ(plain.find("unpkg"), std::string::npos) << path;
  }
}

// The back end's name of the bridge member that carries the OpenAPI text.
constexpr const char* kOpenApiMember = "spec";

// "b2b-doc" answered as the back end would.
std::string b2bDocOf(const json::Value& b) {
  // Builds the page from the request's base and the OpenAPI text the bridge call carries.
  return nodestatic::B2BDoc(b["base"].asString(), b[kOpenApiMember].asString());
}

TEST(SupplierAPI, AFailedFetchIsNotKept) {
  World& w = world();
  catalog::resetB2BDoc();
  fakes::FakeBridge fb(w.g->legacyClient());
  fb.refuse("b2b-doc", 503, "нет");
  // A refused fetch gives 404, and nothing is kept.
  EXPECT_EQ(w.get("/api/v1/b2b/openapi.json", "-").status, 404);
  fb.reply("b2b-doc", json::marshal(json::Map{{kOpenApiMember, json::Map{{"openapi", "3.0.3"}}},
                                              {"html", "<p>no placeholder</p>"}}));
  // A page without the placeholder for the document address is rejected with 404 and not kept.
  EXPECT_EQ(w.get("/api/v1/b2b/docs", "-").status, 404);
  fb.on("b2b-doc", b2bDocOf);
  EXPECT_EQ(w.get("/api/v1/b2b/docs", "-").status, 200);
  size_t calls = fb.calls("b2b-doc");
  EXPECT_EQ(w.get("/api/v1/b2b/openapi.json", "-").status, 200);
  // Once fetched, the document is kept: later requests make no bridge call.
  EXPECT_EQ(fb.calls("b2b-doc"), calls) << "kept once fetched";
}

// Over the local HTTPS listener the base is https.
TEST(SupplierAPI, TlsRequestsGetAnHttpsBase) {
  World& w = world();
  catalog::resetB2BDoc();
  // The bridge is attached to the World's own legacy client, the one the handler called below
  // uses.
  fakes::FakeBridge fb(*w.lg);
  fb.on("b2b-doc", b2bDocOf);
  net::Request r;
  r.method = "GET";
  r.path = "/api/v1/b2b/openapi.json";
  r.target = r.path;
  r.host = "till.zone.example:3443";
  // A TLS request: the handler is called directly, and the base it writes starts with https.
  r.tls = true;
  r.body = std::make_shared<net::StringBody>("");
  net::ResponseRecorder rec;
  catalog::b2bSpec(*w.p, rec, r);
  auto doc = json::tryParse(rec.body);
  ASSERT_TRUE(doc) << rec.body;
  EXPECT_EQ((*doc)["servers"][0]["url"].asString(), "https://till.zone.example:3443");
}

// ---- onboarding

TEST(Onboarding, BuiltInContentWithoutTheCloud) {
  World& w = world();
  // No cloud link and no cached cloud content, so the answer is the built-in content alone.
  w.disconnect();
  w.dropSetting("onboarding.cloud_content");
  Answer a = w.get("/api/onboarding/content");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& steps = a.json["data"]["steps"].asArray();
  const auto& help = a.json["data"]["help"].asMap();
  ASSERT_EQ(steps.size(), 11u);
  EXPECT_EQ(help.size(), 36u);
  const char* order[] = {"password", "cloud", "store", "printers", "terminals", "payments",
                         "ofd", "products", "firstsale", "showcase", "users"};
  // Steps come in a fixed order, and each step's text is the text of the help topic it names.
  for (size_t i = 0; i < 11; i++) {
    EXPECT_EQ(steps[i]["key"].asString(), order[i]);
    const json::Value& topic = a.json["data"]["help"][steps[i]["topic"].asString()];
    EXPECT_EQ(steps[i]["text"], topic["text"]);
    EXPECT_EQ(steps[i]["video"].asString(), "");
  }
  // Built-in topics carry text but no video, tabs or pdf.
  for (const auto& [key, entry] : help) {
    EXPECT_EQ(entry["video"].asString(), "") << key;
    EXPECT_TRUE(entry["tabs"].asArray().empty()) << key;
    EXPECT_EQ(entry["pdf"].asString(), "") << key;
    EXPECT_FALSE(entry["text"].asArray().empty()) << key;
  }
  EXPECT_EQ(a.json["data"]["help"]["pos"]["title"].asString(), "Касса (продажа)");
  // Without a cloud link nothing is stored.
  EXPECT_EQ(scalar(w.db, "SELECT COUNT(*) FROM settings WHERE branch_id = ? AND `key` = 'onboarding.cloud_content'", w.branch),
            "0");
  // The cashier may not read onboarding content.
  EXPECT_EQ(w.get("/api/onboarding/content", w.cashierToken).status, 403);
}

TEST(Onboarding, CloudContentMerges) {
  World& w = world();
  w.disconnect();
  Answer builtIn = w.get("/api/onboarding/content");
  const json::Value posLines = builtIn.json["data"]["help"]["pos"]["text"];
  // Cached cloud content with a date; only its help, steps and pdf members are tried here.
  w.setting("onboarding.cloud_content", json::parse(R"({
    "at": "2030-01-01T00:00:00.000Z",
    "help": {
      "pos": {"title": "", "text": []},
      "returns": {"title": "Возвраты+", "video": "", "text": ["a", null, 5],
                  "tabs": [{"text": ["t", null, 5]}, {}, "plain", null, [1], {"title": "Вкладка", "video": "v.mp4"}]},
      "debts": 0
    },
    "steps": {"firstsale": {"video": "first.mp4", "title": "Не меняется"}, "products": {"video": "prod.mp4"}},
    "pdf": {"returns": "https://cdn.example/returns.pdf", "new-topic": "https://cdn.example/new.pdf",
            "pos": "http://cdn.example/pos.pdf", "layaway": 5}
  })"));
  Answer a = w.get("/api/onboarding/content");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& help = a.json["data"]["help"];
  // An override that is there, though empty, keeps the built-in title and
  // lines, and the step's override is not consulted.
  EXPECT_EQ(help["pos"]["title"].asString(), "Касса (продажа)");
  EXPECT_EQ(help["pos"]["text"], posLines);
  EXPECT_EQ(help["pos"]["video"].asString(), "");
  EXPECT_EQ(help["pos"]["pdf"].asString(), "") << "http addresses are never used";
  // Texts as ECMAScript strings, tabs kept or dropped.
  EXPECT_EQ(help["returns"]["title"].asString(), "Возвраты+");
  // Text entries are turned into strings as ECMAScript would: null gives "null" and 5 gives "5".
  EXPECT_EQ(json::marshal(help["returns"]["text"]), R"(["a","null","5"])");
  // Of six tab entries only two survive: the object with text, given the default title "Ещё", and
  // the object with a title and video. The string, null, list and empty object are dropped.
  EXPECT_EQ(json::marshal(help["returns"]["tabs"]),
            R"([{"text":["t","null","5"],"title":"Ещё","video":""},{"text":[],"title":"Вкладка","video":"v.mp4"}])");
  EXPECT_EQ(help["returns"]["pdf"].asString(), "https://cdn.example/returns.pdf");
  // A falsy help override gives way to nothing (no step points at debts).
  EXPECT_EQ(help["debts"]["title"].asString(), "Долг");
  // A step override reaches its topic and the step.
  EXPECT_EQ(help["products"]["video"].asString(), "prod.mp4");
  const auto& steps = a.json["data"]["steps"].asArray();
  EXPECT_EQ(steps[7]["key"].asString(), "products");
  EXPECT_EQ(steps[7]["video"].asString(), "prod.mp4");
  // The pos help override is truthy, so firstsale's video is not taken.
  EXPECT_EQ(steps[8]["video"].asString(), "");
  EXPECT_EQ(steps[8]["title"].asString(), "Первый чек");
  // A pdf for a topic the built-in document lacks.
  EXPECT_EQ(json::marshal(help["new-topic"]),
            R"({"pdf":"https://cdn.example/new.pdf","tabs":[],"text":[],"title":"","video":""})");
  // The numeric pdf 5 is ignored.
  EXPECT_FALSE(help.get("layaway") && help["layaway"]["pdf"].asString() != "");

  // Help given as a list overrides only topics named "0", "1", ...
  w.setting("onboarding.cloud_content", json::parse(R"({"help": [{"title": "X"}]})"));
  a = w.get("/api/onboarding/content");
  EXPECT_EQ(a.json["data"]["help"]["pos"]["title"].asString(), "Касса (продажа)");
  // No list index turns into a topic named "0".
  EXPECT_FALSE(a.json["data"]["help"].get("0"));

  // A step override with a video and no help override for pos.
  w.setting("onboarding.cloud_content", json::parse(R"({"steps": {"firstsale": {"video": "first.mp4"}}})"));
  a = w.get("/api/onboarding/content");
  // With no pos help override, the firstsale step's video reaches both the step and the pos topic
  // it points at.
  EXPECT_EQ(a.json["data"]["help"]["pos"]["video"].asString(), "first.mp4");
  EXPECT_EQ(a.json["data"]["steps"][8]["video"].asString(), "first.mp4");

  // A repeated query key goes on to the back end; refresh other than "1" does not refresh.
  EXPECT_EQ(w.get("/api/onboarding/content?refresh=1&refresh=1").status, 404);
  // Only refresh=1 refreshes, so "true" answers from the cache.
  a = w.get("/api/onboarding/content?refresh=true");
  EXPECT_EQ(a.json["data"]["help"]["pos"]["video"].asString(), "first.mp4");
  w.dropSetting("onboarding.cloud_content");
}

TEST(Onboarding, CloudFetchAndTheCache) {
  World& w = world();
  fakes::FakeCloud cloud;
  w.connect(cloud.url());
  w.dropSetting("onboarding.cloud_content");
  cloud.ok("GET /api/agent/onboarding-content",
           R"({"help":{"pos":{"video":"pos.mp4"}},"points":[{"id":1}],"other":{"x":1},"pdf":"not kept"})");
  Answer a = w.get("/api/onboarding/content");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["data"]["help"]["pos"]["video"].asString(), "pos.mp4");
  auto reqs = cloud.requests("GET /api/agent/onboarding-content");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.get("x-store-key"), kStoreKey);
  auto stored = json::parse(scalar(w.db, "SELECT value FROM settings WHERE branch_id = ? AND `key` = 'onboarding.cloud_content'",
                                   w.branch));
  // The stored copy gains an "at" timestamp and keeps help and points; "other" and the string
  // "pdf" are not stored.
  EXPECT_TRUE(stored.get("at"));
  EXPECT_TRUE(stored.get("help"));
  EXPECT_TRUE(stored.get("points"));
  EXPECT_FALSE(stored.get("other"));
  EXPECT_FALSE(stored.get("pdf"));
  // Cached: no further fetch.
  w.get("/api/onboarding/content");
  // A second read within the freshness period is served from the cache.
  EXPECT_EQ(cloud.requests("GET /api/agent/onboarding-content").size(), 1u);
  // A cloud error status leaves the cache as it was (help points stay).
  cloud.fail("GET /api/agent/onboarding-content", 500, "упало");
  a = w.get("/api/onboarding/content?refresh=1");
  EXPECT_EQ(cloud.requests("GET /api/agent/onboarding-content").size(), 2u);
  // A failed refresh answers the built-in content, though the stored cache is left unchanged.
  EXPECT_EQ(a.json["data"]["help"]["pos"]["video"].asString(), "") << "refresh without the cloud: built-in content";
  auto after = json::parse(scalar(w.db, "SELECT value FROM settings WHERE branch_id = ? AND `key` = 'onboarding.cloud_content'",
                                  w.branch));
  EXPECT_EQ(after, stored);
  // The help points still come from the kept cache.
  EXPECT_EQ(w.get("/api/help-points").json["data"].asArray().size(), 1u);
  // An unreachable cloud changes nothing either.
  w.connect(fakes::FakeCloud::refusedURL());
  a = w.get("/api/onboarding/content?refresh=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(scalar(w.db, "SELECT value FROM settings WHERE branch_id = ? AND `key` = 'onboarding.cloud_content'",
                               w.branch)),
            stored);
  w.disconnect();
  w.dropSetting("onboarding.cloud_content");
}

class PdfHost {
 public:
  // Serves HTTPS from a fresh temporary directory with a generated certificate. The instruction
  // fetcher trusts that certificate, with a 1500 ms timeout.
  PdfHost() {
    dir = fakes::tempDir("zk-pdfhost");
    nettest::makeCertificate(dir + "/cert.pem", dir + "/key.pem");
    srv = std::make_unique<fakes::FakeServer>(dir + "/cert.pem", dir + "/key.pem");
    catalog::setInstructionCA(dir + "/cert.pem", std::chrono::milliseconds(1500));
  }
  // Clears the trusted certificate so later tests use the default.
  ~PdfHost() { catalog::setInstructionCA(""); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(srv->port()) + path; }
  std::string dir;
  std::unique_ptr<fakes::FakeServer> srv;
};

TEST(Onboarding, Instructions) {
  World& w = world();
  PdfHost host;
  // The explicit length keeps the zero byte and the high bytes that a C-string constructor would
  // stop at, so the test checks that binary data passes through intact.
  std::string pdf = "%PDF-1.4\n" + std::string("\0\x01\x02\xff binary", 12) + "\n%%EOF\n";
  fakes::Reply good;
  good.body = pdf;
  good.headers.set("Content-Type", "application/pdf");
  host.srv->on("GET /pos.pdf", good);
  fakes::Reply page;
  page.body = "<html>вход</html>";
  page.headers.set("Content-Type", "text/html");
  host.srv->on("GET /html.pdf", page);
  host.srv->on("GET /missing.pdf", fakes::Reply::json(404, "{}"));
  fakes::Reply slow = good;
  slow.delay = std::chrono::milliseconds(4000);
  // The 4000 ms delay exceeds the 1500 ms timeout set by PdfHost.
  host.srv->on("GET /slow.pdf", slow);
  json::Map pdfs{{"pos", host.url("/pos.pdf")},           {"html", host.url("/html.pdf")},
                 {"missing", host.url("/missing.pdf")},   {"slow", host.url("/slow.pdf")},
                 {"plain", "http://127.0.0.1:1/x.pdf"},    {"gone", "https://127.0.0.1:1/x.pdf"}};
  w.setting("onboarding.cloud_content", json::Map{{"at", "2030-01-01T00:00:00.000Z"}, {"pdf", pdfs}});
  Answer a = w.get("/api/onboarding/instruction/pos");
  ASSERT_EQ(a.status, 200) << a.body;
  // The PDF is relayed byte for byte with its content type and a private five-minute cache header.
  EXPECT_EQ(a.body, pdf);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(a.headers.get("Cache-Control"), "private, max-age=300");
  // No store key is sent to the PDF host.
  EXPECT_TRUE(host.srv->requests("GET /pos.pdf")[0].headers.get("x-store-key").empty());
  struct Case {
    const char* topic;
    int status;
    const char* message;
  } cases[] = {
      {"html", 502, "Инструкция сейчас недоступна — попробуйте позже"},
      {"missing", 502, "Инструкция сейчас недоступна — попробуйте позже"},
      {"slow", 502, "Нет связи с облаком — инструкция откроется, когда появится интернет"},
      {"gone", 502, "Нет связи с облаком — инструкция откроется, когда появится интернет"},
      {"plain", 404, "Инструкции для этого экрана пока нет"},
      {"returns", 404, "Инструкции для этого экрана пока нет"},
      {"Pos", 400, "Некорректная тема"},
      {"-pos", 400, "Некорректная тема"},
      {"_pos", 400, "Некорректная тема"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    a = w.get(std::string("/api/onboarding/instruction/") + c.topic);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json["message"].asString(), c.message);
  }
  // Topics are limited to 40 characters: 41 is invalid, while 40 is valid but unknown.
  EXPECT_EQ(w.get("/api/onboarding/instruction/" + std::string(41, 'a')).status, 400);
  EXPECT_EQ(w.get("/api/onboarding/instruction/" + std::string(40, 'a')).status, 404);
  // A list of addresses is not read.
  w.setting("onboarding.cloud_content", json::parse(R"({"pdf":["https://x/0.pdf"]})"));
  // A pdf list is not read, so topic "0" has no instruction.
  EXPECT_EQ(w.get("/api/onboarding/instruction/0").status, 404);
  w.dropSetting("onboarding.cloud_content");
}

// ---- connect info

// The gateway's own net-info answers through the same route.
TEST(ConnectInfo, GatewayNetInfo) {
  World& w = world();
  w.disconnect();
  Answer a = w.get("/api/settings/connect-info");
  ASSERT_EQ(a.status, 200) << a.body;
  // Without a scripted bridge the gateway answers net-info itself; the port is a number, and there
  // is no local HTTPS.
  EXPECT_TRUE(a.json["data"]["port"].isNumber());
  EXPECT_TRUE(a.json["data"]["secure"].isNull()) << "no local HTTPS in the test";
}

TEST(ConnectInfo, AddressesFromNetInfoAndTheCloud) {
  World& w = world();
  fakes::FakeBridge fb(w.g->legacyClient());
  w.disconnect();
  fb.reply("net-info", R"({"hostname":"kassa","port":"3001","ifaces":[{"name":"eth0","address":"192.168.1.5"},
      {"name":"wlan0","address":"169.254.3.4"}],"https":{"active":false,"port":3443,"zone":null,"version":null,"notAfter":null}})");
  Answer a = w.get("/api/settings/connect-info");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.json["data"];
  EXPECT_TRUE(d["port"].isNumber());
  // The port sent as the string "3001" comes back as a number.
  EXPECT_EQ(d["port"].asInt(), 3001);
  EXPECT_EQ(d["hostname"].asString(), "kassa");
  // The hostname's ".local" address comes first and is preferred, then one http address per
  // interface in the given order.
  EXPECT_EQ(json::marshal(d["urls"]),
            R"([{"iface":"имя компьютера","preferred":true,"url":"http://kassa.local:3001"},)"
            R"({"iface":"eth0","url":"http://192.168.1.5:3001"},{"iface":"wlan0","url":"http://169.254.3.4:3001"}])");
  EXPECT_TRUE(d["secure"].isNull());
  EXPECT_TRUE(d["phone"]["local"].isNull());
  EXPECT_TRUE(d["phone"]["cloud"].isNull());

  fb.reply("net-info", R"({"hostname":"kassa","port":"3001","ifaces":[{"name":"eth0","address":"192.168.1.5"},
      {"name":"wlan0","address":"169.254.3.4"}],"https":{"active":true,"port":3443,"zone":"t.zenk.example","notAfter":"2027-01-01"}})");
  w.connect("https://cloud.example");
  w.setting("cloud.store_id", json::Value(42));
  // The cashier may read this route; pos.sell is enough.
  a = w.get("/api/settings/connect-info", w.cashierToken);  // pos.sell is enough
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& s = a.json["data"]["secure"];
  EXPECT_EQ(s["zone"].asString(), "t.zenk.example");
  EXPECT_EQ(s["port"].asInt(), 3443);
  EXPECT_EQ(s["notAfter"].asString(), "2027-01-01");
  EXPECT_EQ(s["urls"][0]["url"].asString(), "https://192-168-1-5.t.zenk.example:3443");
  EXPECT_EQ(s["urls"][1]["url"].asString(), "https://169-254-3-4.t.zenk.example:3443");
  EXPECT_FALSE(s["urls"][0].get("preferred"));
  // The phone's local address is the first secure url plus "/m/home".
  EXPECT_EQ(a.json["data"]["phone"]["local"].asString(), "https://192-168-1-5.t.zenk.example:3443/m/home");
  // The cloud address is the cloud url, "/store-app/", the store id and "/m/home".
  EXPECT_EQ(a.json["data"]["phone"]["cloud"].asString(), "https://cloud.example/store-app/42/m/home");
  // No addresses at all; a store id 0.
  fb.reply("net-info", R"({"hostname":"kassa","port":"3001","ifaces":[],"https":{"active":true,"port":3443,"zone":"z"}})");
  w.setting("cloud.store_id", json::Value(0));
  a = w.get("/api/settings/connect-info");
  // With no interfaces only the hostname address is left, and there is no secure url and no local
  // phone address.
  EXPECT_EQ(a.json["data"]["urls"].asArray().size(), 1u);
  EXPECT_TRUE(a.json["data"]["secure"]["urls"].asArray().empty());
  EXPECT_TRUE(a.json["data"]["phone"]["local"].isNull());
  // Store id 0 counts as none, so there is no cloud phone address.
  EXPECT_TRUE(a.json["data"]["phone"]["cloud"].isNull());
  // A failed net-info goes on to the back end.
  fb.refuse("net-info", 500, "нет");
  // A failed net-info goes on to the back end, which answers 404 here.
  EXPECT_EQ(w.get("/api/settings/connect-info").status, 404);
  w.disconnect();
}

// ---- printer drivers and help points

TEST(PrintDrivers, CloudListStoredAndStandIn) {
  World& w = world();
  w.disconnect();
  w.dropSetting("printers.drivers_cache");
  Answer a = w.get("/api/print/drivers");
  ASSERT_EQ(a.status, 200) << a.body;
  // Disconnected and with nothing stored, the list is empty.
  EXPECT_TRUE(a.json["data"].asArray().empty());
  fakes::FakeCloud cloud;
  w.connect(cloud.url());
  cloud.ok("GET /api/agent/printer-drivers", R"([{"name":"XP-80"}])");
  a = w.get("/api/print/drivers");
  EXPECT_EQ(json::marshal(a.json["data"]), R"([{"name":"XP-80"}])");
  // The cloud's list is returned, and the request carries the store key.
  EXPECT_EQ(cloud.requests("GET /api/agent/printer-drivers")[0].headers.get("x-store-key"), kStoreKey);
  // Success without a list, an error, silence: the stored list.
  cloud.ok("GET /api/agent/printer-drivers", "");
  // An empty success reply, a cloud error and a lost connection each fall back to the list stored
  // earlier.
  EXPECT_EQ(json::marshal(w.get("/api/print/drivers").json["data"]), R"([{"name":"XP-80"}])");
  cloud.fail("GET /api/agent/printer-drivers", 500, "нет");
  EXPECT_EQ(json::marshal(w.get("/api/print/drivers").json["data"]), R"([{"name":"XP-80"}])");
  w.disconnect();
  EXPECT_EQ(json::marshal(w.get("/api/print/drivers").json["data"]), R"([{"name":"XP-80"}])");
  w.dropSetting("printers.drivers_cache");
}

TEST(HelpPoints, FreshnessRefreshAndEdits) {
  World& w = world();
  fakes::FakeCloud cloud;
  w.connect(cloud.url());
  auto now = std::chrono::system_clock::now();
  // A fixed clock lets the cache age be set exactly.
  catalog::setExtrasClock([&now] { return now; });
  struct ClockReset {
    ~ClockReset() { catalog::setExtrasClock(nullptr); }
  } reset;
  cloud.ok("GET /api/agent/onboarding-content", R"({"points":[{"id":"fresh"}]})");
  // Writes a cache whose "at" lies the given age before the fixed clock, holding one point "old".
  auto cacheAt = [&](std::chrono::hours age) {
    w.setting("onboarding.cloud_content",
              json::Map{{"at", mysqldb::JSTime(now - age)}, {"points", json::Array{json::Map{{"id", "old"}}}}});
  };
  auto points = [&](const std::string& target, const std::string& bearer = "") {
    return json::marshal(w.get(target, bearer).json["data"]);
  };
  cacheAt(std::chrono::hours(5));
  // A 5-hour-old cache counts as fresh and is answered without a fetch.
  EXPECT_EQ(points("/api/help-points"), R"([{"id":"old"}])");
  EXPECT_EQ(points("/api/help-points?refresh=1", w.cashierToken), R"([{"id":"old"}])") << "a cashier's refresh is ignored";
  EXPECT_EQ(cloud.requests("GET /api/agent/onboarding-content").size(), 0u);
  // Only the owner's refresh fetches; the cashier's is ignored.
  EXPECT_EQ(points("/api/help-points?refresh=1"), R"([{"id":"fresh"}])") << "the owner's refresh fetches";
  cacheAt(std::chrono::hours(7));
  // A 7-hour-old cache is stale, so even the cashier's plain read fetches.
  EXPECT_EQ(points("/api/help-points", w.cashierToken), R"([{"id":"fresh"}])");
  EXPECT_EQ(cloud.requests("GET /api/agent/onboarding-content").size(), 2u);
  // A cache with no "at" is treated as stale and fetched.
  w.setting("onboarding.cloud_content", json::Map{{"points", json::Array{}}});  // no "at"
  EXPECT_EQ(points("/api/help-points"), R"([{"id":"fresh"}])");

  // Edits: the owner only, the body as sent, the cloud's list kept.
  const std::string path = "/api/help-points";
  Answer a = w.send("POST", path, R"({"op":"add"})", "application/json", w.cashierToken);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json["message"].asString(), "Разметка помощи — только владельцу");
  cloud.ok("POST /api/agent/help-point", R"([{"id":"edited"}])", "");
  const std::string head = R"({"op":"add","text":")", tail = "\"}";
  // The body is padded so its length equals kHelpPointMax: the head is 20 characters and the tail
  // 2, so it holds kHelpPointMax − 22 'x's.
  std::string exact = head + std::string(catalog::kHelpPointMax - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), catalog::kHelpPointMax);
  a = w.send("POST", path, exact, "application/json");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.json["data"]), R"([{"id":"edited"}])");
  auto sent = cloud.requests("POST /api/agent/help-point");
  ASSERT_EQ(sent.size(), 1u);
  // The body is forwarded unchanged, with the store key and a JSON content type.
  EXPECT_EQ(sent[0].body, exact);
  EXPECT_EQ(sent[0].headers.get("x-store-key"), kStoreKey);
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
  // The cloud's reply becomes the stored list, so the next read needs no fetch.
  EXPECT_EQ(points("/api/help-points"), R"([{"id":"edited"}])") << "answered without a fetch while fresh";
  // One byte over the limit is refused with 400, and nothing reaches the cloud.
  a = w.send("POST", path, exact + " ", "application/json");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["message"].asString(), "Слишком большой запрос");
  EXPECT_EQ(cloud.requests("POST /api/agent/help-point").size(), 1u);
  // The cloud's refusals.
  cloud.fail("POST /api/agent/help-point", 422, "Нет такой точки");
  a = w.send("POST", path, "{}", "application/json");
  // A cloud refusal passes through with its status and message.
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.json["message"].asString(), "Нет такой точки");
  cloud.server().on("POST /api/agent/help-point", fakes::Reply::json(200, R"({"success":false,"message":""})"));
  a = w.send("POST", path, "{}", "application/json");
  // A 200 reply with success false and an empty message becomes 502 with a fixed message.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json["message"].asString(), "Облако не приняло правку");
  w.connect(fakes::FakeCloud::refusedURL());
  a = w.send("POST", path, "{}", "application/json");
  // An unreachable cloud gives 502.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json["message"].asString(), "Облако не ответило — проверьте интернет");
  w.disconnect();
  a = w.send("POST", path, "{}", "application/json");
  // Without a cloud link, edits are refused with 409.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.json["message"].asString(), "Касса не подключена к облаку — точки помощи хранятся там");
  w.dropSetting("onboarding.cloud_content");
}

}  // namespace
