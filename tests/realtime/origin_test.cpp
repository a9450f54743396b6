// The shop-network origin rule.
#include <gtest/gtest.h>

#include "realtime/origin.h"

namespace {

// The rule under test is built once and given every case. Its zone comes from a callback that
// counts its own calls, so the test can see when the rule asks for the zone. The zone text is
// mixed-case, yet hosts under it pass in lower or upper case. A dashed name passes only when its
// dashes spell a private IPv4 address and it sits directly under the zone.
TEST(LocalOrigin, ShopNetworkOriginsPassOthersDoNot) {
  std::string zone = "t.Zenk.kz";
  int zoneAsked = 0;
  // The first argument is the one public origin, matched by exact text. The lambda captures zone
  // by reference, so setting zone later changes what the rule sees.
  auto rule = realtime::LocalOrigin("https://pos.example.kz", [&] {
    ++zoneAsked;
    return zone;
  });
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"", true},
      {"https://pos.example.kz", true},
      {"https://pos.example.kz/", false},  // exact text only
      {"http://localhost:5173", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:3001", true},
      {"http://127.0.0.1", true},
      {"http://10.20.30.40:8080", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.255", true},
      {"http://172.32.0.1", false},
      {"http://192.168.1.20:5173", true},
      {"http://169.254.10.10", true},
      {"http://8.8.8.8", false},
      {"http://192.168.01.20", false},
      {"http://[::ffff:192.168.1.20]", false},
      {"http://till.local", true},
      {"http://till.local.evil.kz", false},
      {"https://192-168-1-20.t.zenk.kz", true},
      {"https://192-168-1-20.T.ZENK.KZ:3443", true},
      {"https://8-8-8-8.t.zenk.kz", false},
      {"https://a.192-168-1-20.t.zenk.kz", false},
      {"https://192-168-1-20.tXzenk.kz", false},
      {"https://192-168-1-20-t.zenk.kz", false},
      {"null", false},
      {"file://", false},
      {"https://evil.example", false},
  };
  // Streaming the origin into the expectation names the failing case in the output.
  for (const auto& c : cases) EXPECT_EQ(rule(c.origin), c.allowed) << c.origin;
  // At least one dashed-name case made the rule call the zone callback.
  EXPECT_GT(zoneAsked, 0);

  // Without a zone the dashed names are refused, and the cheap tests do not
  // ask for it.
  zone = "";
  EXPECT_FALSE(rule("https://192-168-1-20.t.zenk.kz"));
  zoneAsked = 0;
  // A private IPv4 literal is decided without the zone, so the counter reset just above stays 0.
  EXPECT_TRUE(rule("http://192.168.1.20"));
  EXPECT_EQ(zoneAsked, 0);
  // A null callback acts like an empty zone: literals are still judged, and dashed names are
  // refused.
  auto noZone = realtime::LocalOrigin("", nullptr);
  EXPECT_TRUE(noZone("http://192.168.1.20"));
  EXPECT_FALSE(noZone("https://192-168-1-20.t.zenk.kz"));
}

TEST(LocalOrigin, PrivateAddresses) {
  struct Case {
    const char* text;
    bool priv;
  } cases[] = {
      {"10.0.0.0", true},      {"10.255.255.255", true}, {"172.15.255.255", false}, {"172.16.0.0", true},
      {"192.167.0.1", false},  {"192.168.0.0", true},    {"127.0.0.1", true},       {"169.254.0.1", true},
      {"169.253.0.1", false},  {"256.1.1.1", false},     {"1.2.3", false},          {"1.2.3.4.5", false},
      {"10.0.0.1 ", false},    {"", false},              {"::1", false},            {"10.0.0.01", false},
  };
  // Only exact dotted-quad text counts: four parts, each 0..255, no leading zero and no spaces.
  // The accepted ranges are 10/8, 172.16/12, 192.168/16, 127 and 169.254. The neighbours 172.15,
  // 192.167 and 169.253 fall outside them.
  for (const auto& c : cases) EXPECT_EQ(realtime::privateIPv4(c.text), c.priv) << c.text;
}

}  // namespace
