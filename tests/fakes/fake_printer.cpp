/*
 * Runs a loopback TCP sink. The constructor binds and, unless the mode is Refuse, listens and
 * starts acceptLoop on its own thread. acceptLoop starts one serve thread per connection, and each
 * serve reads to the end of the stream, records the bytes as a job, then acts on the mode current
 * at that moment. mu_ guards the mode, answer, jobs, open fds and stopping_, while cv_ wakes both
 * waitJobs callers and stalled connections. The destructor sets stopping_, shuts down every open
 * connection and the listener, and joins all threads.
 */
#include "fakes/fake_printer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace fakes {

FakePrinter::FakePrinter(Mode mode, int port) : mode_(mode) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake printer: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake printer: bind");
  }
  // Reads back the port the kernel chose when 0 was passed.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (mode == Mode::Refuse) {
    // A bound socket that never listens: the port stays ours (no other test
    // takes it) and every connection to it is refused.
    return;
  }
  if (::listen(listenFd_, 16) != 0) throw std::runtime_error("fake printer: listen");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakePrinter::~FakePrinter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Shutting down an open fd makes a serve thread blocked in recv return 0, so it can finish.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  // Workers are joined only after the acceptor has exited, so no thread is added to workers_
  // during this loop.
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
}

std::string FakePrinter::address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void FakePrinter::setMode(Mode m) {
  std::lock_guard lk(mu_);
  mode_ = m;
}

void FakePrinter::setAnswer(std::string bytes) {
  std::lock_guard lk(mu_);
  answer_ = std::move(bytes);
}

std::vector<std::string> FakePrinter::jobs() const {
  std::lock_guard lk(mu_);
  return jobs_;
}

bool FakePrinter::waitJobs(std::size_t n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(2), [&] { return jobs_.size() >= n; });
}

void FakePrinter::acceptLoop() {
  for (;;) {
    // accept4 blocks without the lock. The stopping_ check happens after it, under the lock.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lk(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Transient errors retry. Any other error ends the loop, and no further connections are
      // served.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakePrinter::serve(int fd) {
  std::string got;
  char piece[4096];
  for (;;) {
    // Reads until the peer closes or half-closes, or an error occurs. A sender that never closes
    // holds this thread, and its job stays unrecorded until destruction.
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n > 0) {
      got.append(piece, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  Mode mode;
  std::string answer;
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(got);
    // The mode is read after the bytes arrive, so setMode between connect and the sender's end
    // still applies.
    mode = mode_;
    answer = answer_;
  }
  cv_.notify_all();
  if (mode == Mode::Answer && !answer.empty())
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  if (mode == Mode::Stall) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopping_; });
  }
  std::lock_guard lk(mu_);
  // The fd leaves open_ before close, so the destructor never shuts down a reused fd number.
  open_.erase(std::find(open_.begin(), open_.end(), fd));
  ::close(fd);
}

}  // namespace fakes
