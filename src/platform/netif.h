#pragma once
// The computer's network interfaces and its host name.
#include <string>
#include <vector>

namespace platform {

// One network interface with its IPv4 addresses in dotted decimal (an
// IPv4-mapped IPv6 address counts as the IPv4 address it maps).
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv4Masks = {};  // the mask of each ipv4 address ("" when none)
};

// The interfaces in the order the system lists them; empty when they
// cannot be listed.
std::vector<NetInterface> interfaces();

// The computer's name; empty when it cannot be read.
std::string hostName();

// Whether a text is an IPv4 address in dotted decimal, or an IPv4-mapped
// IPv6 address; `out` gets the dotted form.
bool parseIPv4(const std::string& text, std::string& out);

}  // namespace platform
