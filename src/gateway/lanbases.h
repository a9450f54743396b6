#pragma once
// The till's addresses on the shop's network, worked out from the network
// interfaces and the listen address. The pure forms take the interface list
// and the settings, so they can be checked on any list.
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/netif.h"

namespace gateway {

// One interface address for staff: {"address", "name"}.
struct LanAddr {
  std::string name;
  std::string address;
};
json::Value lanAddrsJSON(const std::vector<LanAddr>& addrs);

// The local HTTPS server as the address functions see it.
struct HttpsView {
  bool active = false;
  std::string zone;
  int port = 0;
};

// Every non-loopback IPv4 address of the interfaces that are not loopback
// and not virtual adapters (names with "virtual", "vethernet", "wsl" or
// "loopback" in any case), up or not; link-local 169.254.* addresses last,
// the system's order otherwise.
std::vector<LanAddr> lanAddrsOf(const std::vector<platform::NetInterface>& ifs);
std::vector<LanAddr> lanAddrs();

// The private IPv4 addresses (10/8, 172.16/12, 192.168/16) of the interfaces
// that are up and not loopback, each once; when there is none, the private
// addresses among the comma-separated `lanHosts` (CORE_LAN_HOSTS); sorted as
// plain text.
std::vector<std::string> privateIPv4sOf(const std::vector<platform::NetInterface>& ifs, const std::string& lanHosts);
std::vector<std::string> privateIPv4s();

// The port of the listen address; "3001" when it cannot be split or its
// port is empty.
std::string publicPortOf(const std::string& listen);

// Up to four base addresses for other devices: the local HTTPS names of the
// private addresses (when HTTPS is active with a zone and a port) first,
// then "http://address:port" when the server listens on every address.
std::vector<std::string> lanBasesOf(const std::vector<std::string>& privates, const HttpsView& https,
                                    const std::string& listen);

}  // namespace gateway
