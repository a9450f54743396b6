/*
 * Finds free IPv4 addresses on the local network for placing a terminal. freeIPs takes the
 * interfaces from a LanEnv and keeps real ones (up, not loopback, virtual-named, link-local or
 * /31–/32). It picks the interface holding the default route and lists at most the /24 of hosts
 * around it. Every address that answers the parallel ping sweep, sits in the ARP table, is this
 * machine, the gateway or a known address counts as used. Up to five unused host numbers are then
 * suggested in a fixed preference order. systemLan fills LanEnv from the ip and ping programs and
 * an ARP file, so the queries can be swapped.
 */
#include "terminal/lanscan.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace terminal {

std::string dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

bool parseDotted(const std::string& s, uint32_t& out) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    uint32_t n = 0;
    while (j < s.size() && j - i < 3 && std::isdigit((unsigned char)s[j])) n = n * 10 + uint32_t(s[j++] - '0');
    if (j == i || n > 255) return false;
    v = (v << 8) | n;
    ++parts;
    i = j;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  out = v;
  return true;
}

int prefixLen(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  uint32_t ones = n == 0 ? 0 : n == 32 ? 0xFFFFFFFFu : ~((1u << (32 - n)) - 1);
  return ones == mask ? n : 0;
}

namespace {
// A case-insensitive substring match on the adapter name, e.g. "vEthernet (WSL)".
bool skipName(const std::string& name) {
  std::string l;
  for (char c : name) l.push_back(char(std::tolower((unsigned char)c)));
  for (const char* w : {"virtual", "vethernet", "wsl", "loopback", "hyper-v", "vmware", "docker", "tailscale",
                        "zerotier"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}
}  // namespace

std::vector<LanNet> lanNets(const std::vector<platform::NetInterface>& ifs) {
  std::vector<LanNet> out;
  for (const auto& i : ifs) {
    if (!i.up || i.loopback || skipName(i.name)) continue;
    for (size_t k = 0; k < i.ipv4.size(); ++k) {
      // Masks pair with addresses by index; an address without a mask is skipped.
      if (k >= i.ipv4Masks.size() || i.ipv4Masks[k].empty()) continue;
      uint32_t ip, mask;
      if (!parseDotted(i.ipv4[k], ip) || !parseDotted(i.ipv4Masks[k], mask)) continue;
      // 127.x and 169.254.x (self-assigned) addresses are left out, as are prefixes over 30, which
      // leave fewer than two hosts.
      if ((ip >> 24) == 127 || (ip >> 16) == 0xA9FE) continue;
      if (prefixLen(mask) > 30) continue;
      out.push_back(LanNet{ip, mask});
    }
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> hostsOf(const LanNet& n) {
  int pl = std::max(24, prefixLen(n.mask));
  uint32_t m = pl == 0 ? 0 : ~((1u << (32 - pl)) - 1);
  uint32_t net = n.ip & m;
  std::vector<std::string> hosts;
  uint32_t count = (1u << (32 - pl)) - 2;
  for (uint32_t k = 1; k <= count; ++k) hosts.push_back(dotted(net + k));
  return {dotted(net), hosts};
}

// At most kPingSlots pings run at once; the loop waits for a free slot before starting each
// thread. Every thread is joined before return, which keeps the captured locals alive. A throwing
// ping counts as silence.
std::set<std::string> pingSweep(const platform::Context& ctx, const std::vector<std::string>& hosts,
                                const std::function<std::string(const platform::Context&, const std::string&)>& ping) {
  std::set<std::string> replied;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::thread> threads;
  for (const auto& h : hosts) {
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return running < kPingSlots; });
      ++running;
    }
    threads.emplace_back([&, h] {
      try {
        platform::Context c = ctx.withTimeout(std::chrono::milliseconds(1500));
        std::string out = ping(c, h);
        // Non-ASCII bytes of localized ping output are blanked before matching.
        for (auto& ch : out)
          if ((unsigned char)ch >= 0x80) ch = ' ';
        if (!out.empty() && pingReplied(out, h)) {
          std::lock_guard l(mu);
          replied.insert(h);
        }
      } catch (...) {
      }
      {
        std::lock_guard l(mu);
        --running;
      }
      cv.notify_all();
    });
  }
  for (auto& t : threads) t.join();
  return replied;
}

// Reply lines carry "TTL=" (Windows) or "ttl=" (Linux); other formats are accepted on "host: "
// together with "time".
bool pingReplied(const std::string& out, const std::string& host) {
  if (out.find("TTL=") != std::string::npos || out.find("ttl=") != std::string::npos) return true;
  return out.find(host + ": ") != std::string::npos && out.find("time") != std::string::npos;
}

bool ipLess(const std::string& a, const std::string& b) {
  uint32_t x, y;
  if (parseDotted(a, x) && parseDotted(b, y)) return x < y;
  return a < b;
}

namespace {
// "d.d.d.d" with 1–3 digits per part at s[i]; its length, 0 when none.
size_t ipAt(const std::string& s, size_t i) {
  size_t j = i;
  for (int part = 0; part < 4; ++part) {
    size_t k = j;
    while (k < s.size() && k - j < 3 && std::isdigit((unsigned char)s[k])) ++k;
    if (k == j) return 0;
    j = k;
    if (part < 3) {
      if (j >= s.size() || s[j] != '.') return 0;
      ++j;
    }
  }
  return j - i;
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

// Returns {router, interface address}. The first source is a Windows-style route row; failing
// that, Linux "default via X" gives the router with an empty interface. Neither gives {"", ""}.
std::pair<std::string, std::string> parseDefaultGateway(const std::string& text) {
  // The route table's line "0.0.0.0 0.0.0.0 <router> <interface>".
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string a, b, c, d;
    if (!(w >> a >> b >> c >> d)) continue;
    if (a == "0.0.0.0" && b == "0.0.0.0" && ipAt(c, 0) == c.size() && ipAt(d, 0) == d.size()) return {c, d};
  }
  const std::string key = "default via ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t n = ipAt(text, at + key.size());
    if (n) return {text.substr(at + key.size(), n), ""};
  }
  return {"", ""};
}

// Reads Windows "ip  mac", BSD "(ip) at mac" and the "ip mac" lines systemLan produces. An address
// must start after a non-digit and be followed by whitespace. MACs are lower-cased and joined with
// "-".
std::set<std::string> parseARP(const std::string& text) {
  std::set<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!std::isdigit((unsigned char)text[i]) || (i > 0 && std::isdigit((unsigned char)text[i - 1]))) continue;
    size_t n = ipAt(text, i);
    if (!n) continue;
    std::string ip = text.substr(i, n);
    size_t j = i + n;
    if (j < text.size() && text[j] == ')') ++j;
    size_t ws = j;
    while (j < text.size() && isSpace(text[j])) ++j;
    if (j == ws) continue;
    if (text.compare(j, 2, "at") == 0 && j + 2 < text.size() && isSpace(text[j + 2])) {
      j += 2;
      while (j < text.size() && isSpace(text[j])) ++j;
    }
    // six hexadecimal pairs joined by "-" or ":"
    std::string mac;
    size_t k = j;
    bool okMac = true;
    for (int pair = 0; pair < 6 && okMac; ++pair) {
      if (k + 2 > text.size() || !std::isxdigit((unsigned char)text[k]) || !std::isxdigit((unsigned char)text[k + 1])) {
        okMac = false;
        break;
      }
      mac += char(std::tolower((unsigned char)text[k]));
      mac += char(std::tolower((unsigned char)text[k + 1]));
      k += 2;
      if (pair < 5) {
        if (k >= text.size() || (text[k] != '-' && text[k] != ':')) {
          okMac = false;
          break;
        }
        mac += '-';
        ++k;
      }
    }
    if (!okMac) continue;
    // Scanning resumes after the MAC.
    i = k - 1;
    // Broadcast and IPv4 multicast MACs, addresses ending in .255 and first octets from 224 up are
    // not hosts.
    if (mac == "ff-ff-ff-ff-ff-ff" || mac.rfind("01-00-5e", 0) == 0) continue;
    if (ip.size() >= 4 && ip.compare(ip.size() - 4, 4, ".255") == 0) continue;
    uint32_t v;
    if (!parseDotted(ip, v) || (v >> 24) >= 224) continue;
    out.insert(ip);
  }
  return out;
}

FreeIPReport freeIPs(const platform::Context& ctx, const std::vector<std::string>& known, const LanEnv& env) {
  auto start = std::chrono::steady_clock::now();
  FreeIPReport rep;
  std::vector<LanNet> nets = lanNets(env.interfaces ? env.interfaces() : std::vector<platform::NetInterface>{});
  // The optional allowed filter is asked about each interface address.
  if (env.allowed) {
    std::vector<LanNet> keep;
    for (const auto& n : nets)
      if (env.allowed(dotted(n.ip))) keep.push_back(n);
    nets = std::move(keep);
  }
  if (nets.empty()) return rep;
  auto [router, ifaceIP] = parseDefaultGateway(env.routeTable ? env.routeTable(ctx) : std::string());
  const LanNet* pick = nullptr;
  uint32_t r = 0;
  bool haveRouter = parseDotted(router, r);
  for (const auto& n : nets) {
    // Prefers the net whose address equals the route's interface address, or that contains the
    // router; otherwise the first net.
    if ((!ifaceIP.empty() && dotted(n.ip) == ifaceIP) || (haveRouter && (r & n.mask) == (n.ip & n.mask))) {
      pick = &n;
      break;
    }
  }
  if (!pick) pick = &nets.front();
  auto [netAddr, hosts] = hostsOf(*pick);
  int pl = std::max(24, prefixLen(pick->mask));
  uint32_t m = ~((1u << (32 - pl)) - 1);
  rep.Network = netAddr + "/" + std::to_string(pl);
  rep.MyIP = dotted(pick->ip);
  rep.Gateway = router;
  rep.Scanned = int(hosts.size());
  uint32_t net;
  parseDotted(netAddr, net);
  // Without a router, the gateway is taken as .1 of the scanned /24.
  if (router.empty()) rep.Gateway = dotted((net & 0xFFFFFF00u) | 1);
  std::set<std::string> used;
  if (env.ping) used = pingSweep(ctx, hosts, env.ping);
  for (const auto& ip : parseARP(env.arpTable ? env.arpTable(ctx) : std::string())) {
    uint32_t v;
    // ARP entries count only inside the scanned range.
    if (parseDotted(ip, v) && (v & m) == net) used.insert(ip);
  }
  used.insert(rep.MyIP);
  used.insert(rep.Gateway);
  // Known addresses are trimmed of whitespace; empty ones are ignored.
  for (const auto& k : known) {
    std::string t = k;
    while (!t.empty() && isSpace(t.back())) t.pop_back();
    size_t b = 0;
    while (b < t.size() && isSpace(t[b])) ++b;
    t = t.substr(b);
    if (!t.empty()) used.insert(t);
  }
  rep.Used.assign(used.begin(), used.end());
  std::sort(rep.Used.begin(), rep.Used.end(), ipLess);
  rep.Busy = int(rep.Used.size());
  // Preference order: 211, 210, 212–225, then 250 down to 100, then 2–99. The repeats of 210–225
  // are dropped through seen, and each suggestion is v placed in the network's /24.
  std::vector<int> cands = {211, 210, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 224, 225};
  for (int v = 250; v >= 100; --v) cands.push_back(v);
  for (int v = 2; v <= 99; ++v) cands.push_back(v);
  std::set<int> seen;
  for (int v : cands) {
    if (rep.Suggested.size() >= 5) break;
    if (!seen.insert(v).second || v >= 255) continue;
    std::string a = dotted((net & 0xFFFFFF00u) | uint32_t(v));
    if (!used.count(a)) rep.Suggested.push_back(a);
  }
  rep.TookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return rep;
}

LanEnv systemLan(const SystemLanPaths& paths) {
  LanEnv e;
  e.interfaces = [] { return platform::interfaces(); };
  // The paths are copied into the lambdas so the LanEnv outlives paths.
  std::string ipProg = paths.ipProgram, pingProg = paths.pingProgram, arp = paths.arpFile;
  e.routeTable = [ipProg](const platform::Context&) {
    // The caller's context is ignored; the command gets a fixed 6-second limit and yields a
    // "default via" line.
    return platform::systemRunner().run(ipProg, {"-4", "route", "show", "default"}, std::chrono::seconds(6)).output;
  };
  e.arpTable = [arp](const platform::Context&) {
    // /proc/net/arp: "IP address  HW type  Flags  HW address  Mask  Device"
    std::ifstream f(arp);
    std::string line, out;
    // The header row is skipped, and each row is cut down to "ip mac" for parseARP.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream w(line);
      std::string ip, type, flags, mac;
      if (w >> ip >> type >> flags >> mac) out += ip + " " + mac + "\n";
    }
    return out;
  };
  e.ping = [pingProg](const platform::Context& ctx, const std::string& host) -> std::string {
    uint32_t v;
    if (!parseDotted(host, v)) return "";  // only an IPv4 literal reaches the command
    // The context's remaining time, capped at 1500 ms, bounds the run; an expired context gives
    // "".
    auto left = ctx.remaining().value_or(std::chrono::milliseconds(1500));
    if (left.count() <= 0) return "";
    // Numeric output, one probe, one-second wait. A failed run, as when there is no reply, gives
    // "".
    auto r = platform::systemRunner().run(pingProg, {"-n", "-c", "1", "-W", "1", host},
                                          std::min(left, std::chrono::milliseconds(1500)));
    return r.ok() ? r.output : "";
  };
  return e;
}

}  // namespace terminal
