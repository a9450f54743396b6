/*
 * Checks whether a terminal's TCP port accepts connections. tcpTouch makes one non-blocking
 * connect to a numeric IPv4 or IPv6 address and waits up to the limit for it to finish. Probe
 * repeats that with the process-wide timing values.
 */
#include "terminal/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "terminal/timing.h"

namespace terminal {

bool tcpTouch(const std::string& ip, int port, std::chrono::milliseconds limit) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Ports outside 1..65535 are refused before any socket is made, so the uint16_t cast below never
  // truncates.
  if (port <= 0 || port > 65535) return false;
  // IPv4 is tried first. A string that parses as neither family is refused with no name lookup.
  if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  // The socket is non-blocking, so connect returns at once with EINPROGRESS and poll bounds the
  // wait by the caller's limit.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // Writable alone does not mean connected: SO_ERROR holds the connect outcome, such as a
    // refusal. A poll timeout (0) or a poll error leaves ok false.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, int(limit.count())) == 1) {
      int err = 0;
      socklen_t el = sizeof(err);
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

bool Probe(const std::string& ip, int port) {
  // An empty address skips probing and reports reachable.
  if (ip.empty()) return true;
  const Timing& t = timing();
  for (int i = 0; i < t.probeTries; ++i) {
    if (tcpTouch(ip, port, t.probeTimeout)) return true;
    // There is no pause after the last attempt. With the defaults, a silent port costs at most 3 ×
    // 3 s + 2 × 1 s = 11 s.
    if (i + 1 < t.probeTries) std::this_thread::sleep_for(t.probePause);
  }
  return false;
}

}  // namespace terminal
