#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

std::string dotted(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

bool mappedV4(const in6_addr& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, 12) == 0;
}

}  // namespace

std::vector<NetInterface> interfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    NetInterface* cur = nullptr;
    for (auto& i : out)
      if (i.name == it->ifa_name) cur = &i;
    if (!cur) {
      out.push_back(NetInterface{it->ifa_name, false, false, {}, {}});
      cur = &out.back();
    }
    cur->up = cur->up || (it->ifa_flags & IFF_UP) != 0;
    cur->loopback = cur->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      cur->ipv4.push_back(dotted(reinterpret_cast<const unsigned char*>(&sin->sin_addr)));
      std::string mask;
      if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
        mask = dotted(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr));
      cur->ipv4Masks.push_back(mask);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (mappedV4(sin6->sin6_addr)) {
        cur->ipv4.push_back(dotted(sin6->sin6_addr.s6_addr + 12));
        cur->ipv4Masks.push_back("");
      }
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool parseIPv4(const std::string& text, std::string& out) {
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out = dotted(reinterpret_cast<const unsigned char*>(&a4));
    return true;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && mappedV4(a6)) {
    out = dotted(a6.s6_addr + 12);
    return true;
  }
  return false;
}

}  // namespace platform
