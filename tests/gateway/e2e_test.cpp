// The real zenk-core binary on a free loopback port with an empty data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "json/json.h"
#include "net/client.h"

using fakes::CoreProcess;

namespace {

using Started = fakes::ServingCore;

Started startCore(std::map<std::string, std::string> env = {}) { return fakes::startServing(std::move(env)); }

net::ClientResponse get(const Started& s, const std::string& path, net::Headers h = {}, std::string method = "GET",
                        std::string body = "") {
  net::HttpClient c([] {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    o.followRedirects = false;
    return o;
  }());
  net::ClientRequest r;
  r.method = method;
  r.url = "http://" + s.addr + path;
  r.headers = h;
  r.body = body;
  return c.send(r);
}

bool waitUp(Started& s) { return fakes::waitServing(s); }

void writeFile(const std::string& p, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(Core, StartsServesAndStopsOnSigterm) {
  auto s = startCore();
  ASSERT_TRUE(waitUp(s)) << s.p->log();
  EXPECT_NE(s.p->log().find("[ЯДРО] версия 1.136.3 слушает " + s.addr + "; старый сервер — off"), std::string::npos);

  auto h = get(s, "/api/health");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.headers.get("X-Core-Version"), "1.136.3");
  auto hv = json::parse(h.body);
  EXPECT_EQ(hv["success"].asBool(true), false);
  EXPECT_EQ(hv["core"]["db"].asString(), "none");
  EXPECT_EQ(hv["message"].asString(), "база кассы не отвечает");
  EXPECT_EQ(h.body.back(), '\n');

  auto r = get(s, "/api/core/routes");
  ASSERT_EQ(r.status, 200);
  auto rv = json::parse(r.body);
  const auto& list = rv["data"].asArray();
  ASSERT_EQ(list.size(), 112u);
  EXPECT_EQ(list[0]["name"].asString(), "receiving");
  EXPECT_EQ(list[2]["name"].asString(), "products");
  EXPECT_EQ(list[111]["name"].asString(), "inventory-close");
  EXPECT_EQ(list[2]["error"].asString(), "нет адреса базы кассы (DATABASE_URL)");
  EXPECT_EQ(list[2]["source"].asString(), "env");
  // Key order of a module entry is the record's.
  EXPECT_EQ(r.body.find("{\"name\":\"receiving\",\"prefixes\":"), 9u);

  s.p->signal(SIGTERM);
  EXPECT_EQ(s.p->wait(), 0);
  EXPECT_NE(s.p->log().find("[ЯДРО] останавливаюсь"), std::string::npos);
}

TEST(Core, OfflineAnswers) {
  auto s = startCore();
  ASSERT_TRUE(waitUp(s)) << s.p->log();
  struct Case {
    std::string method, path, contentType, body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/api/nope?x=1", "", "", 404, R"({"message":"Маршрут /api/nope?x=1 не найден","success":false})"},
      {"GET", "/api/internal/anything", "", "", 403, R"({"message":"Нет доступа","success":false})"},
      {"POST", "/api/internalx", "", "", 403, R"({"message":"Нет доступа","success":false})"},
      {"POST", "/somewhere", "", "", 404, R"({"message":"Маршрут /somewhere не найден","success":false})"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (!c.contentType.empty()) h.set("Content-Type", c.contentType);
    auto a = get(s, c.path, h, c.method, c.body);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.want + "\n") << c.path;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Core, ClientFilesWithSpaFallbackHeadAndRange) {
  std::string install = fakes::tempDir("e2e-install");
  writeFile(install + "/client/dist/index.html", "<html>app</html>");
  writeFile(install + "/client/dist/assets/app.js", "console.log(1234567890)");
  writeFile(install + "/server/uploads/products/p.webp", "WEBPDATA");
  auto s = startCore({{"CORE_INSTALL_PATH", install}});
  ASSERT_TRUE(waitUp(s)) << s.p->log();

  auto idx = get(s, "/");
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.body, "<html>app</html>");
  EXPECT_EQ(idx.headers.get("Cache-Control"), "public, max-age=0");

  auto spa = get(s, "/sales/today");
  EXPECT_EQ(spa.body, "<html>app</html>");

  auto js = get(s, "/assets/app.js");
  EXPECT_EQ(js.body, "console.log(1234567890)");
  EXPECT_FALSE(js.headers.has("Cache-Control"));
  EXPECT_NE(js.headers.get("Content-Type").find("javascript"), std::string::npos);

  auto head = get(s, "/assets/app.js", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  net::Headers range;
  range.set("Range", "bytes=0-6");
  auto part = get(s, "/assets/app.js", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");

  auto up = get(s, "/uploads/products/p.webp");
  EXPECT_EQ(up.body, "WEBPDATA");
  EXPECT_EQ(up.headers.get("X-Content-Type-Options"), "nosniff");
  auto missing = get(s, "/uploads/none.webp");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // An unclean path is redirected to its clean form, which stays inside the
  // client folder.
  auto escape = get(s, "/assets/../../../etc/passwd");
  EXPECT_EQ(escape.status, 301);
  EXPECT_EQ(escape.headers.get("Location"), "/etc/passwd");
  EXPECT_EQ(get(s, "/etc/passwd").body, "<html>app</html>");
}

TEST(Core, TakenPortIsFatal) {
  auto first = startCore();
  ASSERT_TRUE(waitUp(first)) << first.p->log();
  auto second = startCore({{"CORE_LISTEN", first.addr}});
  EXPECT_EQ(second.p->wait(), 1);
  EXPECT_NE(second.p->log().find("[ЯДРО] порт " + first.addr + ": "), std::string::npos) << second.p->log();
}

TEST(Core, LegacyAddressWithoutSchemeIsFatal) {
  auto s = startCore({{"CORE_LEGACY", "localhost:3000"}});
  EXPECT_EQ(s.p->wait(), 1);
  EXPECT_NE(s.p->log().find("[ЯДРО] запуск невозможен: CORE_LEGACY=\"localhost:3000\": не адрес"), std::string::npos)
      << s.p->log();
}

TEST(Core, SubcommandWordsNeedTheirArguments) {
  // "init-sqlite" alone runs the server.
  std::string data = fakes::tempDir("e2e-data");
  int port = fakes::freePort();
  CoreProcess p({"init-sqlite"}, {{"CORE_LISTEN", "127.0.0.1:" + std::to_string(port)}, {"CORE_DATA_DIR", data}});
  EXPECT_TRUE(p.waitLog("слушает")) << p.log();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST(Core, OfdTicketAlwaysAnswersJson) {
  CoreProcess p({"ofd-ticket"}, {}, "");
  EXPECT_EQ(p.wait(), 0);
  auto v = json::parse(p.out());
  EXPECT_FALSE(v["success"].asBool(true));
  EXPECT_TRUE(v["error"].isString());
}
