#pragma once
// Reachability of a terminal's port: a TCP connection opened and closed.
#include <chrono>
#include <string>

namespace terminal {

// One attempt: whether a TCP connection to ip:port opens within the limit
// (closed at once). Numeric addresses only; a name is not looked up.
bool tcpTouch(const std::string& ip, int port, std::chrono::milliseconds limit);

// Up to timing().probeTries attempts of timing().probeTimeout, with
// timing().probePause between them; true at once for an empty address.
bool Probe(const std::string& ip, int port);

}  // namespace terminal
