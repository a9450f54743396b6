// The offline front: security headers, cross-origin answers, the anonymous
// limit on the API with its exemptions, and the cloud origin cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "authstate/authstate.h"
#include "catalog/auth/jwt.h"
#include "gateway/offlinefront.h"
#include "gateway/served.h"

using gwtest::cfgWith;
using gwtest::Served;

namespace {

namespace fs = std::filesystem;

const char* const kHelmet[] = {"Content-Security-Policy",
                               "Cross-Origin-Opener-Policy",
                               "Cross-Origin-Resource-Policy",
                               "Origin-Agent-Cluster",
                               "Referrer-Policy",
                               "Strict-Transport-Security",
                               "X-Content-Type-Options",
                               "X-DNS-Prefetch-Control",
                               "X-Download-Options",
                               "X-Frame-Options",
                               "X-Permitted-Cross-Domain-Policies",
                               "X-XSS-Protection"};

using Pairs = std::vector<std::pair<std::string, std::string>>;
net::Headers H(const Pairs& pairs) {
  net::Headers h;
  for (const auto& [k, v] : pairs) h.add(k, v);
  return h;
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

gateway::Config offlineCfg(const std::string& env = "") {
  auto c = cfgWith("off");
  unsetenv("DATABASE_URL");
  unsetenv("JWT_ACCESS_SECRET");
  unsetenv("CLOUD_API_KEY");
  unsetenv("ZENK_SMOKE");
  unsetenv("CLIENT_URL");
  if (!env.empty()) writeFile(fs::path(c.InstallPath) / "server" / ".env", env);
  return c;
}

TEST(OfflineFront, SecurityHeadersExceptOnReadsOfThePublicCatalogue) {
  Served s(offlineCfg());
  struct Case {
    const char* method;
    const char* path;
    bool headers;
  } cases[] = {
      {"GET", "/", true},          {"GET", "/api/x", true},       {"GET", "/catalog", false},
      {"HEAD", "/catalog/x", false}, {"GET", "/catalog/a/b", false}, {"POST", "/catalog", true},
      {"PUT", "/catalog/x", true}, {"GET", "/catalogue", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = s.call(c.method, c.path);
    for (const char* h : kHelmet) {
      // The plain 404 of the file service carries "nosniff" of its own.
      if (!c.headers && std::string(h) == "X-Content-Type-Options") continue;
      EXPECT_EQ(r.headers.has(h), c.headers) << h;
    }
    // The cross-origin headers are on every answer.
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.headers.get("Vary"), "Origin");
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
  }
  auto r = s.call("GET", "/");
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), gateway::securityPolicy(""));
  EXPECT_EQ(r.headers.get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(r.headers.get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r.headers.get("Origin-Agent-Cluster"), "?1");
  EXPECT_EQ(r.headers.get("X-XSS-Protection"), "0");
}

TEST(OfflineFront, PolicyHasThirteenDirectivesInOrderAndTheCloudAsConnectSource) {
  std::string p = gateway::securityPolicy("");
  std::vector<std::string> names;
  for (size_t i = 0; i <= p.size();) {
    size_t end = p.find(';', i);
    if (end == std::string::npos) end = p.size();
    std::string d = p.substr(i, end - i);
    EXPECT_FALSE(d.empty());
    EXPECT_NE(d.front(), ' ');
    names.push_back(d.substr(0, d.find(' ')));
    i = end + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "font-src", "img-src",
                                             "connect-src", "media-src", "frame-src", "object-src", "frame-ancestors",
                                             "base-uri", "form-action", "script-src-attr"}));
  EXPECT_NE(p.find(";connect-src 'self' ws: wss:;"), std::string::npos);
  EXPECT_NE(gateway::securityPolicy("https://cloud.example.kz:8443").find(
                ";connect-src 'self' ws: wss: https://cloud.example.kz:8443;"),
            std::string::npos);
  EXPECT_NE(p.find(";object-src 'none';"), std::string::npos);
  EXPECT_EQ(p.substr(p.size() - 22), "script-src-attr 'none'");
  EXPECT_EQ(p.rfind("default-src 'self';script-src 'self';style-src 'self' 'unsafe-inline' https://", 0), 0u);
}

TEST(OfflineFront, PreflightsAndOrigins) {
  auto cfg = offlineCfg();
  writeFile(fs::path(cfg.DataDir) / "certs" / "local-https.json", R"({"version": 3, "zone": "t.zenk.kz"})");
  Served s(cfg);
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://192.168.1.20:5173", true},       {"http://localhost:5173", true},
      {"http://10.1.2.3", true},                {"http://till.local", true},
      {"https://192-168-1-20.t.zenk.kz:3443", true}, {"https://x.192-168-1-20.t.zenk.kz", false},
      {"https://8-8-8-8.t.zenk.kz", false},     {"https://evil.example", false},
      {"http://8.8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = s.call("OPTIONS", "/api/products",
                    H({{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"},
                     {"Access-Control-Request-Headers", "authorization,content-type"}}));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), "authorization,content-type");
    EXPECT_EQ(r.headers.values("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Headers"}));
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    EXPECT_TRUE(r.headers.has("Content-Security-Policy"));
    // A plain request gets the same origin verdict.
    auto g = s.call("GET", "/api/health", H({{"Origin", c.origin}}));
    EXPECT_EQ(g.headers.get("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
  }
  // OPTIONS without the asked method is no preflight: it reaches the routes.
  auto r = s.call("OPTIONS", "/api/products", H({{"Origin", "http://192.168.1.20"}}));
  EXPECT_NE(r.status, 204);
  EXPECT_NE(r.body.find("\"success\":false"), std::string::npos);
}

TEST(OfflineFront, ConfiguredClientOriginFromTheSettingsFile) {
  Served s(offlineCfg("CLIENT_URL=https://pos.example.kz\n"));
  auto r = s.call("GET", "/", H({{"Origin", "https://pos.example.kz"}}));
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "https://pos.example.kz");
  r = s.call("GET", "/", H({{"Origin", "http://localhost:5173"}}));
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");  // localhost anyway
  r = s.call("GET", "/", H({{"Origin", "https://other.example.kz"}}));
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
}

TEST(OfflineFront, AnonymousLimitOnTheApiWithItsExemptions) {
  const std::string secret = "front-secret";
  Served s(offlineCfg("JWT_ACCESS_SECRET=" + secret + "\nCLOUD_API_KEY=cloud-key\n"));
  auto token = [&](const std::string& jti) {
    catalog::jwtClaims c;
    c.Sub = "u1";
    c.BranchID = "b1";
    c.Jti = jti;
    return catalog::jwtSign(secret, std::chrono::hours(1), c);
  };
  std::string good = token("live"), signedOut = token("gone");
  s.g->revoked().Revoke("gone", 0);

  net::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  net::HttpClient c(o);
  auto call = [&](const std::string& method, const std::string& path, net::Headers h = {}) {
    net::ClientRequest r;
    r.method = method;
    r.url = s.base + path;
    r.headers = h;
    return c.send(r);
  };
  // Requests that are never counted, however many.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(call("GET", "/api/health").status, 429);
    EXPECT_NE(call("GET", "/api/x", H({{"Authorization", "Bearer " + good}})).status, 429);
    EXPECT_NE(call("GET", "/api/x", H({{"X-Api-Key", "cloud-key"}})).status, 429);
  }
  for (int i = 0; i < 300; ++i) ASSERT_NE(call("GET", "/api/x").status, 429) << i;
  auto refused = call("GET", "/api/x");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"message\":\"Слишком много запросов, попробуйте позже\",\"success\":false}\n");
  EXPECT_EQ(refused.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(refused.headers.has("Content-Security-Policy"));

  struct Case {
    const char* method;
    const char* path;
    Pairs headers;
    bool limited;
  } cases[] = {
      {"GET", "/api/health", {}, false},
      {"POST", "/api/health", {}, true},
      {"GET", "/api/auth/enroll/abc", {}, false},
      {"GET", "/api/auth/restore-status", {}, false},
      {"GET", "/api/update-progress", {}, false},
      {"GET", "/api/products", {{"Authorization", "Bearer " + good}}, false},
      {"GET", "/api/products", {{"Authorization", "bearer " + good}}, true},
      {"GET", "/api/products", {{"Authorization", "Bearer "}}, true},
      {"GET", "/api/products", {{"Authorization", "Bearer " + good + "x"}}, true},
      {"GET", "/api/products", {{"Authorization", "Bearer " + signedOut}}, true},  // a signed-out token
      {"GET", "/api/products", {{"X-Api-Key", "cloud-key"}}, false},
      {"GET", "/api/products", {{"X-Api-Key", "other"}}, true},
      {"GET", "/", {}, false},
      {"GET", "/socket.io/", {}, false},
      {"GET", "/api", {}, false},
      {"GET", "/uploads/x.png", {}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    EXPECT_EQ(call(k.method, k.path, H(k.headers)).status == 429, k.limited);
  }

  // A smoke run (the settings file is read on every request) lets all pass.
  writeFile(fs::path(s.g->config().InstallPath) / "server" / ".env",
            "JWT_ACCESS_SECRET=" + secret + "\nZENK_SMOKE=1\n");
  EXPECT_NE(call("GET", "/api/x").status, 429);
}

// A runner that keeps the background task until the test runs it.
struct HeldRunner {
  std::vector<std::function<void()>> tasks;
  void runAll() {
    auto t = std::move(tasks);
    tasks.clear();
    for (auto& f : t) f();
  }
};

TEST(OfflineFront, CloudOriginIsRefreshedInTheBackgroundOnceAMinute) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  HeldRunner held;
  int lookups = 0;
  std::string answer = "https://cloud.example.kz:8443/api/agent?x=1";
  bool fail = false;
  gateway::CloudOriginCache cache(
      [&](const platform::Context& ctx) {
        ++lookups;
        EXPECT_TRUE(ctx.deadline().has_value());
        if (fail) throw std::runtime_error("no database");
        return answer;
      },
      [&](std::function<void()> f) { held.tasks.push_back(std::move(f)); }, [&] { return now; });

  // The first caller starts the lookup and is not kept waiting; nor is
  // anyone else while it runs, and no second lookup is started.
  EXPECT_EQ(cache.get(), "");
  EXPECT_EQ(cache.get(), "");
  EXPECT_EQ(held.tasks.size(), 1u);
  held.runAll();
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(cache.get(), "https://cloud.example.kz:8443");

  now += std::chrono::seconds(59);
  EXPECT_EQ(cache.get(), "https://cloud.example.kz:8443");
  EXPECT_TRUE(held.tasks.empty());

  // Stale: the previous value is served while the new one is looked up.
  struct Step {
    std::string answer;
    bool fail;
    std::string origin;
  } steps[] = {
      {"http://10.0.0.5:9000", false, "http://10.0.0.5:9000"},
      {"not an address", false, ""},
      {"https://user@cloud.example.kz/x", false, "https://cloud.example.kz"},
      {"https://cloud.example.kz", true, ""},
      {"", false, ""},
  };
  std::string previous = "https://cloud.example.kz:8443";
  for (const auto& st : steps) {
    SCOPED_TRACE(st.answer);
    now += std::chrono::seconds(61);
    answer = st.answer;
    fail = st.fail;
    EXPECT_EQ(cache.get(), previous);
    EXPECT_EQ(held.tasks.size(), 1u);
    held.runAll();
    EXPECT_EQ(cache.get(), st.origin);
    previous = st.origin;
  }
  // An empty value is kept for a minute too.
  now += std::chrono::seconds(30);
  EXPECT_EQ(cache.get(), "");
  EXPECT_TRUE(held.tasks.empty());
}

}  // namespace
