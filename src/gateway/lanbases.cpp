/*
 * Works out which of this machine's addresses other devices on the local network can reach. It
 * draws on the platform's interface list, the CORE_LAN_HOSTS variable and the configured listen
 * address. The "...Of" functions take the interface list and settings as arguments, and the
 * argument-free wrappers feed them live data. lanBasesOf turns the private addresses, the HTTPS
 * view and the listen port into base URLs, and the Gateway members at the end bind it all to the
 * config and the local HTTPS server.
 */
#include "gateway/lanbases.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gateway/gateway.h"
#include "localhttps/localhttps.h"
#include "net/http.h"

namespace gateway {

namespace {

// Lowercases ASCII only; every other byte, UTF-8 included, passes unchanged.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool virtualName(const std::string& name) {
  std::string n = lower(name);
  // A substring match, so a name such as "vEthernet (WSL)" is caught by both "vethernet" and
  // "wsl".
  for (const char* part : {"virtual", "vethernet", "wsl", "loopback"})
    if (n.find(part) != std::string::npos) return true;
  return false;
}

bool octets(const std::string& a, int out[4]) {
  int n = std::sscanf(a.c_str(), "%d.%d.%d.%d", &out[0], &out[1], &out[2], &out[3]);
  return n == 4;
}

bool loopbackV4(const std::string& a) { return a.rfind("127.", 0) == 0; }

bool privateV4(const std::string& a) {
  int o[4];
  if (!octets(a, o)) return false;
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

std::string dashes(std::string a) {
  std::replace(a.begin(), a.end(), '.', '-');
  return a;
}

std::string trimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // An empty or all-blank string yields "".
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

json::Value lanAddrsJSON(const std::vector<LanAddr>& addrs) {
  json::Array out;
  for (const auto& a : addrs) out.push_back(json::Map{{"address", a.address}, {"name", a.name}});
  return out;
}

std::vector<LanAddr> lanAddrsOf(const std::vector<platform::NetInterface>& ifs) {
  std::vector<LanAddr> out;
  for (const auto& i : ifs) {
    // Only the loopback flag and the name filter are checked here; an interface that is down still
    // counts.
    if (i.loopback || virtualName(i.name)) continue;
    for (const auto& a : i.ipv4)
      if (!loopbackV4(a)) out.push_back(LanAddr{i.name, a});
  }
  // Moves link-local 169.254.* addresses after the routable ones and keeps the system's order
  // within each group.
  std::stable_partition(out.begin(), out.end(),
                        [](const LanAddr& a) { return a.address.rfind("169.254.", 0) != 0; });
  return out;
}

std::vector<LanAddr> lanAddrs() { return lanAddrsOf(platform::interfaces()); }

std::vector<std::string> privateIPv4sOf(const std::vector<platform::NetInterface>& ifs, const std::string& lanHosts) {
  std::vector<std::string> out;
  // Keeps only private addresses and drops repeats, so an address seen on two interfaces appears
  // once.
  auto add = [&out](const std::string& a) {
    if (privateV4(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& i : ifs) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.ipv4) add(a);
  }
  // The environment list is read only when no live interface gave a private address.
  if (out.empty()) {
    size_t start = 0;
    // The <= bound lets an empty string or a trailing comma yield a last, empty item, which is
    // then skipped; "a, b" yields "a" and "b".
    while (start <= lanHosts.size()) {
      size_t comma = lanHosts.find(',', start);
      std::string item = trimBlanks(lanHosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      std::string v4;
      if (!item.empty() && platform::parseIPv4(item, v4)) add(v4);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> privateIPv4s() {
  const char* hosts = std::getenv("CORE_LAN_HOSTS");
  return privateIPv4sOf(platform::interfaces(), hosts ? hosts : "");
}

std::string publicPortOf(const std::string& listen) {
  std::string host, port;
  // Falls back to "3001" when the split fails or yields no port.
  if (!net::splitHostPort(listen, host, port) || port.empty()) return "3001";
  return port;
}

std::vector<std::string> lanBasesOf(const std::vector<std::string>& privates, const HttpsView& https,
                                    const std::string& listen) {
  std::vector<std::string> out;
  if (privates.empty()) return out;
  if (https.active && !https.zone.empty() && https.port > 0)
    for (const auto& a : privates) out.push_back("https://" + dashes(a) + "." + https.zone + ":" + std::to_string(https.port));
  std::string host, port;
  if (net::splitHostPort(listen, host, port) && !port.empty() && (host.empty() || host == "0.0.0.0" || host == "::"))
    for (const auto& a : privates) out.push_back("http://" + a + ":" + port);
  // The list is capped at four. With three private addresses and HTTPS active there are six
  // entries, so the three https ones and the first http one remain.
  if (out.size() > 4) out.resize(4);
  return out;
}

// The local HTTPS server as its Info tells it at this moment; without one,
// Info is the empty object and nothing is active.
HttpsView Gateway::httpsView() const {
  HttpsView v;
  if (!https_) return v;
  const json::Value info = https_->Info();
  v.active = info["active"].asBool();
  v.zone = info["zone"].asString();
  v.port = https_->Port();
  return v;
}

// With no HTTPS server, the result is an empty JSON object.
json::Value Gateway::httpsInfo() const { return https_ ? https_->Info() : json::Value(json::Map{}); }

std::string Gateway::publicPort() const { return publicPortOf(cfg_.Listen); }

// Each call re-reads the interfaces and the environment.
std::vector<std::string> Gateway::lanBases() const { return lanBasesOf(privateIPv4s(), httpsView(), cfg_.Listen); }

}  // namespace gateway
