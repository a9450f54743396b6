#pragma once
// The network printer path: raw bytes over one TCP connection.
#include <chrono>
#include <string>
#include <string_view>

namespace printer {

// Sends buf to "tcp://host[:port]" (port 9100 when none is given; anything
// after the port is ignored) and waits for the printer to close the
// connection. Throws PrintError.
void sendToNetwork(std::string_view buf, std::string_view address, std::chrono::milliseconds timeout);

// One failed socket operation.
struct NetFailure {
  enum class Op { Lookup, Connect, Write, Read };
  Op op = Op::Connect;
  int sysErr = 0;      // errno of the operation, 0 when none
  int lookupErr = 0;   // getaddrinfo's result for Op::Lookup
  std::string remote;  // the remote address the operation used, "" when none
  std::string text;    // the failure's own text
};

// The failure worded as the shop's older server words socket errors
// ("connect ECONNREFUSED 10.0.0.5:9100", "getaddrinfo ENOTFOUND host").
std::string netErr(const NetFailure& f, std::string_view host, int port);

}  // namespace printer
