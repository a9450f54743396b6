// The till's LAN addresses on made-up interface lists.
#include <gtest/gtest.h>

#include "gateway/lanbases.h"

using gateway::HttpsView;
using platform::NetInterface;

namespace {

std::vector<std::string> addresses(const std::vector<gateway::LanAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.name + "=" + a.address);
  return out;
}

}  // namespace

TEST(LanAddresses, InterfacesForStaff) {
  struct Case {
    const char* what;
    std::vector<NetInterface> ifs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"virtual adapters and loopback are skipped; up or not does not matter",
       {{"lo", true, true, {"127.0.0.1"}},
        {"Wi-Fi", false, false, {"192.168.1.20"}},
        {"vEthernet (WSL)", true, false, {"172.20.0.1"}},
        {"VirtualBox Host-Only", true, false, {"192.168.56.1"}},
        {"Loopback Pseudo-Interface", true, false, {"10.9.9.9"}}},
       {"Wi-Fi=192.168.1.20"}},
      {"self-assigned addresses go last, the rest keeps the system's order",
       {{"eth1", true, false, {"169.254.3.4"}},
        {"eth0", true, false, {"10.0.0.5"}},
        {"wlan0", true, false, {"85.1.2.3", "127.0.0.2"}}},
       {"eth0=10.0.0.5", "wlan0=85.1.2.3", "eth1=169.254.3.4"}},
      {"nothing to list", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(addresses(gateway::lanAddrsOf(c.ifs)), c.want) << c.what;
  EXPECT_EQ(json::marshal(gateway::lanAddrsJSON({{"eth0", "10.0.0.5"}})), R"([{"address":"10.0.0.5","name":"eth0"}])");
}

TEST(LanAddresses, PrivateAddresses) {
  struct Case {
    const char* what;
    std::vector<NetInterface> ifs;
    std::string hosts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sorted as text, each once, down and loopback interfaces left out",
       {{"eth0", true, false, {"192.168.1.9", "10.0.0.5", "8.8.8.8"}},
        {"eth1", true, false, {"192.168.1.10", "10.0.0.5", "172.16.0.1", "172.32.0.1"}},
        {"eth2", false, false, {"192.168.7.7"}},
        {"lo", true, true, {"10.1.1.1"}}},
       "192.168.50.50",
       {"10.0.0.5", "172.16.0.1", "192.168.1.10", "192.168.1.9"}},
      {"no private address on an interface that is up: the configured hosts",
       {{"eth0", true, false, {"85.1.2.3"}}, {"eth1", false, false, {"192.168.1.2"}}},
       " 192.168.0.9 , 10.1.2.3,8.8.4.4,not-an-address,,::ffff:172.16.5.5,192.168.0.9",
       {"10.1.2.3", "172.16.5.5", "192.168.0.9"}},
      {"nothing at all", {}, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::privateIPv4sOf(c.ifs, c.hosts), c.want) << c.what;
}

TEST(LanAddresses, PortAndBases) {
  for (auto [listen, port] : std::vector<std::pair<std::string, std::string>>{
           {":3001", "3001"}, {"0.0.0.0:8080", "8080"}, {"[::]:4000", "4000"}, {"127.0.0.1", "3001"},
           {"127.0.0.1:", "3001"}, {"", "3001"}})
    EXPECT_EQ(gateway::publicPortOf(listen), port) << listen;

  const std::vector<std::string> three = {"10.0.0.5", "192.168.1.10", "192.168.1.9"};
  const HttpsView active{true, "till.example", 3443};
  struct Case {
    const char* what;
    std::vector<std::string> privates;
    HttpsView https;
    std::string listen;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"six candidates, four given: the HTTPS names first",
       three,
       active,
       ":3001",
       {"https://10-0-0-5.till.example:3443", "https://192-168-1-10.till.example:3443",
        "https://192-168-1-9.till.example:3443", "http://10.0.0.5:3001"}},
      {"listening on the loopback address: no http entries", three, HttpsView{}, "127.0.0.1:3001", {}},
      {"loopback listen with HTTPS active: only the HTTPS names",
       {"10.0.0.5"},
       active,
       "127.0.0.1:3001",
       {"https://10-0-0-5.till.example:3443"}},
      {"every address, v4 and v6 forms",
       {"10.0.0.5"},
       HttpsView{},
       "0.0.0.0:3001",
       {"http://10.0.0.5:3001"}},
      {"the v6 wildcard", {"10.0.0.5"}, HttpsView{}, "[::]:3002", {"http://10.0.0.5:3002"}},
      {"HTTPS without a zone or a port is left out",
       {"10.0.0.5"},
       HttpsView{true, "", 3443},
       ":3001",
       {"http://10.0.0.5:3001"}},
      {"HTTPS with port 0", {"10.0.0.5"}, HttpsView{true, "z", 0}, ":3001", {"http://10.0.0.5:3001"}},
      {"no port in the listen address", {"10.0.0.5"}, HttpsView{}, "0.0.0.0", {}},
      {"no private address", {}, active, ":3001", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::lanBasesOf(c.privates, c.https, c.listen), c.want) << c.what;
}
