// Local HTTPS: certificates made by openssl, applied to the offline
// gateway's TLS port, reached by curl trusting them, swapped while serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "gateway/served.h"
#include "json/json.h"
#include "catalog/auth/nativephone.h"
#include "legacy/legacy.h"
#include "localhttps/localhttps.h"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A self-signed certificate for 127.0.0.1 made by the openssl command.
void makeCert(const fs::path& dir, const std::string& name) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
      " -addext subjectAltName=IP:127.0.0.1 -keyout " + (dir / (name + ".key")).string() + " -out " +
      (dir / (name + ".crt")).string() + " 2>/dev/null");
}

std::string curlHealth(int port, const fs::path& ca) {
  return run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert " + ca.string() +
             " https://127.0.0.1:" + std::to_string(port) + "/api/health");
}

TEST(LocalHttps, AppliedCertificateServesTheGatewayAndIsReplacedLive) {
  unsetenv("DATABASE_URL");
  int port = fakes::freePort();
  setenv("HTTPS_PORT", std::to_string(port).c_str(), 1);
  auto cfg = gwtest::cfgWith("off");
  gwtest::Served s(cfg);
  auto* hs = s.g->localHTTPS();
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->Port(), port);
  EXPECT_EQ(json::marshal(hs->Info()),
            "{\"active\":false,\"notAfter\":null,\"port\":" + std::to_string(port) + ",\"version\":null,\"zone\":null}");
  EXPECT_FALSE(hs->IsLocalBase("https://192-168-1-20.t.zenk.kz"));

  fs::path dir = fakes::tempDir("lh-certs");
  makeCert(dir, "one");
  makeCert(dir, "two");
  ASSERT_TRUE(fs::exists(dir / "two.crt"));
  // A key of another certificate is refused and nothing is written.
  EXPECT_THROW(hs->Apply(slurp(dir / "one.crt"), slurp(dir / "two.key"), 1, "t.zenk.kz", "2027-01-01"),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(fs::path(cfg.DataDir) / "certs" / "local-https.crt"));

  hs->Apply(slurp(dir / "one.crt"), slurp(dir / "one.key"), 1, "t.zenk.kz", "2027-01-01");
  // Reached over TLS: without a store the health answers 503.
  EXPECT_EQ(curlHealth(port, dir / "one.crt"), "503");
  EXPECT_EQ(json::marshal(hs->Info()), "{\"active\":true,\"notAfter\":\"2027-01-01\",\"port\":" + std::to_string(port) +
                                           ",\"version\":1,\"zone\":\"t.zenk.kz\"}");
  fs::path certs = fs::path(cfg.DataDir) / "certs";
  struct stat st {};
  ASSERT_EQ(::stat(certs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((certs / "local-https.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((certs / "local-https.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto meta = json::parse(slurp(certs / "local-https.json"));
  EXPECT_EQ(meta.get("zone")->asString(), "t.zenk.kz");

  // The second certificate replaces the first without a restart.
  hs->Apply(slurp(dir / "two.crt"), slurp(dir / "two.key"), 2, "t.zenk.kz", "2027-02-01");
  EXPECT_EQ(curlHealth(port, dir / "two.crt"), "503");
  EXPECT_EQ(curlHealth(port, dir / "one.crt"), "000");  // no longer trusted

  struct Case {
    const char* base;
    bool local;
  } cases[] = {
      {"https://192-168-1-20.t.zenk.kz", true},  {"https://192-168-1-20.t.zenk.kz:3443", true},
      {"http://192-168-1-20.t.zenk.kz", false},  {"https://till.t.zenk.kz", false},
      {"https://192-168-1-20.t.zenk.kz/x", false}, {"https://192-168-1-20.tXzenk.kz", false},
      {"https://1234-1-1-1.t.zenk.kz", false},   {"https://192-168-1-20.t.zenk.kz:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hs->IsLocalBase(c.base), c.local) << c.base;

  // The gateway's network answers and the phone links see the live server.
  auto deps = s.g->phoneLinkDeps();
  EXPECT_TRUE(deps.IsLocalBase("https://192-168-1-20.t.zenk.kz:3443"));
  EXPECT_FALSE(deps.IsLocalBase("http://192-168-1-20.t.zenk.kz"));
  auto netInfo = json::parse(s.g->legacyClient().BridgePost(platform::Context::background(), "net-info", json::Map{}));
  EXPECT_EQ(json::marshal(netInfo["https"]), json::marshal(hs->Info()));
  std::string httpsTail = ".t.zenk.kz:" + std::to_string(port);
  auto bases = s.g->lanBases();
  if (!bases.empty()) {  // the machine has a private address
    EXPECT_EQ(bases[0].rfind("https://", 0), 0u) << bases[0];
    EXPECT_EQ(bases[0].substr(bases[0].size() - httpsTail.size()), httpsTail) << bases[0];
  }
  auto urls = json::parse(
      s.g->legacyClient().BridgePost(platform::Context::background(), "autoreply-local-urls", json::Map{}));
  if (!netInfo["ifaces"].asArray().empty())
    EXPECT_NE(urls[0].asString().find(httpsTail + "/api/autoreply/catalog"), std::string::npos) << urls[0].asString();

  hs->Close();
  EXPECT_FALSE(hs->IsLocalBase("https://192-168-1-20.t.zenk.kz"));
  EXPECT_FALSE(deps.IsLocalBase("https://192-168-1-20.t.zenk.kz"));
  netInfo = json::parse(s.g->legacyClient().BridgePost(platform::Context::background(), "net-info", json::Map{}));
  EXPECT_FALSE(netInfo["https"]["active"].asBool());
  for (const auto& b : s.g->lanBases()) EXPECT_EQ(b.rfind("https://", 0), std::string::npos) << b;
  unsetenv("HTTPS_PORT");
}

TEST(LocalHttps, PortSetting) {
  struct Case {
    const char* value;
    int port;
  } cases[] = {{"0", 3443}, {"-5", 3443}, {"abc", 3443}, {"8443", 8443}, {"", 3443}};
  for (const auto& c : cases) {
    setenv("HTTPS_PORT", c.value, 1);
    localhttps::Server s(fakes::tempDir("lh-port"), [](net::ResponseWriter&, net::Request&) {});
    EXPECT_EQ(s.Port(), c.port) << c.value;
  }
  unsetenv("HTTPS_PORT");
}

}  // namespace
