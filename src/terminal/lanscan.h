#pragma once
// The shop network's primitives: the computer's IPv4 networks, the host
// addresses of one, a bounded ping sweep, the router and ARP readers, the
// address order, and the free-address scan built from them. The system's
// parts (interfaces, route table, ARP cache, ping) come through LanEnv, so
// tests give fixtures and a fake ping.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/netif.h"

namespace terminal {

struct LanNet {
  uint32_t ip = 0;    // the computer's own address (host order)
  uint32_t mask = 0;  // the interface's mask
};

struct LanEnv {
  std::function<std::vector<platform::NetInterface>()> interfaces;
  // The default-route listing ("default via 192.168.1.1 dev eth0 ...").
  std::function<std::string(const platform::Context&)> routeTable;
  // The ARP cache as "address mac" lines.
  std::function<std::string(const platform::Context&)> arpTable;
  // One echo to an IPv4 literal: the command's output when it ended with
  // status 0, else "".
  std::function<std::string(const platform::Context&, const std::string& host)> ping;
  // Networks allowed to be scanned (private ones); null: all.
  std::function<bool(const std::string& dotted)> allowed;
};

// The real system: getifaddrs, "ip -4 route show default", /proc/net/arp,
// "ping -n -c 1 -W 1 <host>" (no shell, IPv4 literals only, 1.5 s).
// Paths and programs may be replaced for tests.
struct SystemLanPaths {
  std::string arpFile = "/proc/net/arp";
  std::string ipProgram = "ip";
  std::string pingProgram = "ping";
};
LanEnv systemLan(const SystemLanPaths& paths = {});

std::string dotted(uint32_t ip);
bool parseDotted(const std::string& s, uint32_t& out);
int prefixLen(uint32_t mask);  // 0 for a mask that is not a run of leading ones

std::vector<LanNet> lanNets(const std::vector<platform::NetInterface>& ifs);
// (network address, hosts) with the prefix raised to at least 24.
std::pair<std::string, std::vector<std::string>> hostsOf(const LanNet& n);
inline constexpr int kPingSlots = 48;
std::set<std::string> pingSweep(const platform::Context& ctx, const std::vector<std::string>& hosts,
                                const std::function<std::string(const platform::Context&, const std::string&)>& ping);
bool pingReplied(const std::string& out, const std::string& host);
bool ipLess(const std::string& a, const std::string& b);
std::pair<std::string, std::string> parseDefaultGateway(const std::string& text);
std::set<std::string> parseARP(const std::string& text);

struct FreeIPReport {
  std::string Network, MyIP, Gateway;
  int Scanned = 0, Busy = 0;
  std::vector<std::string> Used, Suggested;
  int64_t TookMs = 0;
};
FreeIPReport freeIPs(const platform::Context& ctx, const std::vector<std::string>& known, const LanEnv& env);

}  // namespace terminal
