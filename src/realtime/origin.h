#pragma once
// The origin rule of the shop's network, shared by the realtime channel and
// the offline front's cross-origin answers.
#include <functional>
#include <string>
#include <string_view>

namespace realtime {

// Whether an origin may talk to the till from a browser.
using OriginRule = std::function<bool(const std::string& origin)>;

// Allowed: the empty origin, exactly `clientURL`, and an origin whose host
// (lower case, without port) is "localhost", "::1", a private, loopback or
// link-local IPv4 address, or ends in ".local"; with a local HTTPS zone Z
// (asked of `zone` on each call that gets that far; `zone` may be empty)
// also "<a-b-c-d>.Z" when a.b.c.d is such an address. Everything else is
// refused.
OriginRule LocalOrigin(std::string clientURL, std::function<std::string()> zone);

// A dotted IPv4 address in 10/8, 172.16/12, 192.168/16, 127/8 or 169.254/16.
bool privateIPv4(std::string_view s);

// The host of an absolute URL ("scheme://[user@]host[:port]/..."), without
// port and brackets; empty when the text has no scheme or no host.
std::string urlHost(std::string_view url);

}  // namespace realtime
