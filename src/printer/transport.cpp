#include "printer/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "printer/printer.h"

namespace printer {
namespace {

using Clock = std::chrono::steady_clock;

const RE2& tcpRe() {
  // Case-insensitive and anchored only at the start, so anything after the host and port, such as
  // a path, is ignored. The host stops at the first ':' or '/'.
  static const RE2 re("(?i)^tcp://([^:/]+)(?::(\\d+))?");
  return re;
}

// Owns one descriptor and closes it on destruction. release hands the descriptor over, so
// connectOne returns a socket only when it connected.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Thrown inside this file only: a socket failure or a time-out.
struct Failed {
  bool timeout = false;
  NetFailure f;
};

[[noreturn]] void fail(NetFailure::Op op, int err, const std::string& remote) {
  Failed x;
  // Only ETIMEDOUT marks a time-out. A time-out ends the address loop in send and gets its own
  // message in sendToNetwork.
  x.timeout = err == ETIMEDOUT;
  x.f.op = op;
  x.f.sysErr = err;
  x.f.remote = remote;
  const char* name = op == NetFailure::Op::Connect ? "connect" : op == NetFailure::Op::Write ? "write" : "read";
  x.f.text = fmt::format("{} {}: {}", name, remote, std::strerror(err));
  throw x;
}

[[noreturn]] void timedOut(NetFailure::Op op, const std::string& remote) { fail(op, ETIMEDOUT, remote); }

int msLeft(Clock::time_point deadline) {
  // Rounds up, so a deadline less than a millisecond away still gives 1 and poll still waits. The
  // cap keeps the value inside int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes; false at the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int left = msLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    // An interrupted poll is retried with the time recomputed. Any other poll error returns true
    // so that the socket call after it reports the error.
    if (errno != EINTR) return true;  // the next call reports the error
  }
}

std::string addrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a->sin_port));
}

// Connects to one resolved address before the deadline; the socket, or Failed.
int connectOne(const addrinfo* ai, Clock::time_point deadline, const std::string& remote) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) fail(NetFailure::Op::Connect, errno, remote);
  Fd guard(fd);
  // The socket is non-blocking, so connect normally answers EINPROGRESS. Writability before the
  // deadline ends the attempt, and SO_ERROR then gives its result. The guard closes the socket on
  // every throw.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) fail(NetFailure::Op::Connect, errno, remote);
    if (!waitFor(fd, POLLOUT, deadline)) timedOut(NetFailure::Op::Connect, remote);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) fail(NetFailure::Op::Connect, err, remote);
  }
  return guard.release();
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

void send(std::string_view buf, const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddrList list;
  const std::string service = std::to_string(port);
  if (int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head); r != 0) {
    Failed x;
    x.f.op = NetFailure::Op::Lookup;
    x.f.lookupErr = r;
    // errno is read only for EAI_SYSTEM. Other lookup errors leave sysErr at 0, so netErr falls
    // back to the lookup text.
    x.f.sysErr = r == EAI_SYSTEM ? errno : 0;
    x.f.text = fmt::format("lookup {}: {}", host, ::gai_strerror(r));
    throw x;
  }
  // The connect limit covers all addresses of the host; the first failure is
  // the one reported.
  const auto connectDeadline = Clock::now() + timeout;
  std::optional<Failed> first;
  int fd = -1;
  std::string remote;
  for (const addrinfo* ai = list.head; ai && fd < 0; ai = ai->ai_next) {
    remote = addrText(ai->ai_addr);
    try {
      fd = connectOne(ai, connectDeadline, remote);
    } catch (Failed& f) {
      if (!first) first = std::move(f);
      // A time-out means the shared deadline has passed, so the remaining addresses are not tried.
      if (first->timeout) break;
    }
  }
  if (fd < 0) {
    if (first) throw *first;
    // Reached only when the lookup yielded no address; the reported remote is then the host and
    // port as given.
    fail(NetFailure::Op::Connect, EHOSTUNREACH, host + ":" + service);
  }
  Fd conn(fd);

  const auto writeDeadline = Clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < buf.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. A full socket
    // buffer waits for POLLOUT within the write deadline, which starts after the connection is
    // made.
    ssize_t n = ::send(fd, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fail(NetFailure::Op::Write, errno, remote);
    if (!waitFor(fd, POLLOUT, writeDeadline)) timedOut(NetFailure::Op::Write, remote);
  }
  // The half-close tells the printer that no more data follows. The loop below then discards
  // whatever the printer sends until it closes.
  if (::shutdown(fd, SHUT_WR) != 0) fail(NetFailure::Op::Write, errno, remote);

  char piece[512];
  for (;;) {
    // Each wait gets a fresh limit, so the time-out bounds each silence rather than the whole
    // read.
    if (!waitFor(fd, POLLIN, Clock::now() + timeout)) timedOut(NetFailure::Op::Read, remote);
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n == 0) return;  // the printer closed: the job is done
    if (n > 0) continue;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    fail(NetFailure::Op::Read, errno, remote);
  }
}

}  // namespace

std::string netErr(const NetFailure& f, std::string_view host, int port) {
  // Lookup errors that mean no such name give the "getaddrinfo ENOTFOUND" text. Other failures are
  // matched on sysErr and quote the tried address when there is one.
  if (f.op == NetFailure::Op::Lookup && (f.lookupErr == EAI_NONAME
#ifdef EAI_NODATA
                                         || f.lookupErr == EAI_NODATA
#endif
                                         ))
    return "getaddrinfo ENOTFOUND " + std::string(host);
  const std::string addr = f.remote.empty() ? fmt::format("{}:{}", host, port) : f.remote;
  switch (f.sysErr) {
    case ENETUNREACH:
      return "connect ENETUNREACH " + addr;
    case ECONNRESET:
      return f.op == NetFailure::Op::Write ? "write ECONNRESET" : "read ECONNRESET";
    case ECONNREFUSED:
      return "connect ECONNREFUSED " + addr;
    case EHOSTUNREACH:
      return "connect EHOSTUNREACH " + addr;
    default:
      return f.text;
  }
}

void sendToNetwork(std::string_view buf, std::string_view address, std::chrono::milliseconds timeout) {
  std::string host, digits;
  if (!RE2::PartialMatch(address, tcpRe(), &host, &digits) || host.empty())
    throw PrintError(fmt::format("Неверный адрес принтера: {}", address));
  int port = 9100;
  if (!digits.empty()) {
    // More digits than any port has are read as far as they go and then
    // refused by the range check below.
    port = 0;
    // For example, "70000" and "0" both reach the range check and are refused, and the message
    // quotes the digits as written.
    for (char c : digits) {
      port = port * 10 + (c - '0');
      if (port > 999999) break;
    }
  }
  if (port < 1 || port > 65535) {
    NetFailure f;
    f.text = fmt::format("address {}: invalid port", digits);
    throw PrintError(fmt::format("Нет связи с принтером {}:{} — {}", host, digits, f.text));
  }
  try {
    send(buf, host, port, timeout);
  } catch (const Failed& x) {
    // Time-outs get their own advice; every other Failed is worded by netErr.
    if (x.timeout)
      throw PrintError(
          fmt::format("Принтер {}:{} не отвечает (таймаут). Проверьте IP-адрес и сеть.", host, port));
    throw PrintError(fmt::format("Нет связи с принтером {}:{} — {}", host, port, netErr(x.f, host, port)));
  }
}

}  // namespace printer
