/*
 * Decides whether a browser origin comes from the local network. urlHost cuts the host out of an
 * absolute URL, and parseIPv4 accepts only strict dotted-decimal text. LocalOrigin returns a
 * closure that keeps the client URL and the zone callback. The closure tries, in order, exact
 * matches, local names and private addresses, and finally a single "<a-b-c-d>" label under the
 * zone, decoded back to a dotted address.
 */
#include "realtime/origin.h"

#include <cctype>
#include <cstdint>

namespace realtime {

namespace {

// Each byte goes through tolower as unsigned char, so bytes above 127 never reach it as negative
// values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Four decimal parts 0..255, no empty part, no sign, no leading zeros
// (a leading zero reads as octal elsewhere and is refused there too).
bool parseIPv4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    size_t len = i - start;
    // "0" passes as a part but "01" and "00" are refused, and so is any value from 256 to 999.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

}  // namespace

bool privateIPv4(std::string_view s) {
  uint8_t a[4];
  if (!parseIPv4(s, a)) return false;
  // The 0xF0 mask keeps the top four bits of the second byte. 172.31 gives 0x10 and passes; 172.32
  // gives 0x20 and is refused.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) || a[0] == 127 ||
         (a[0] == 169 && a[1] == 254);
}

std::string urlHost(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    bool alpha = std::isalpha(static_cast<unsigned char>(c));
    if (i == 0 ? !alpha : !(alpha || std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return "";
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' separates user info from the host.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(auth.substr(1, close - 1));
  }
  // A port is cut only at the last colon of an unbracketed host.
  if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) auth = auth.substr(0, colon);
  return std::string(auth);
}

OriginRule LocalOrigin(std::string clientURL, std::function<std::string()> zone) {
  return [clientURL = std::move(clientURL), zone = std::move(zone)](const std::string& origin) {
    if (origin.empty() || origin == clientURL) return true;
    std::string host = lower(urlHost(origin));
    if (host.empty()) return false;
    if (host == "localhost" || host == "::1" || privateIPv4(host)) return true;
    if (host.size() > 6 && host.compare(host.size() - 6, 6, ".local") == 0) return true;
    if (!zone) return false;
    std::string z = lower(zone());
    // The host must be longer than the zone plus its dot, so the zone itself is refused.
    if (z.empty() || host.size() <= z.size() + 1) return false;
    if (host.compare(host.size() - z.size(), z.size(), z) != 0 || host[host.size() - z.size() - 1] != '.')
      return false;
    std::string label = host.substr(0, host.size() - z.size() - 1);
    if (label.find('.') != std::string::npos) return false;
    for (auto& c : label)
      if (c == '-') c = '.';
    return privateIPv4(label);
  };
}

}  // namespace realtime
