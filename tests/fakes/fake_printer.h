#pragma once
// A network printer of our own on 127.0.0.1 for the printing tests: it takes
// raw bytes on a TCP port, records what each connection sent, and then
// behaves as scripted (close at the sender's end, answer bytes first, keep
// the connection open, or refuse connections altogether).
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class FakePrinter {
 public:
  enum class Mode {
    Close,     // reads to the sender's end, then closes (a printer that took the job)
    Answer,    // as Close, but first writes answer() back (status bytes)
    Stall,     // reads to the sender's end and keeps the connection open
    Refuse,    // nothing listens on the port: connections are refused
  };

  // port 0 takes a free port; another port throws when it is taken.
  explicit FakePrinter(Mode mode = Mode::Close, int port = 0);
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "tcp://127.0.0.1:<port>"

  void setMode(Mode m);
  void setAnswer(std::string bytes);

  // The bytes of each finished connection, in order of their end (for Stall:
  // once the sender's end was read).
  std::vector<std::string> jobs() const;
  // Waits until n jobs were recorded; false after two seconds.
  bool waitJobs(std::size_t n) const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_;
  std::string answer_;
  std::vector<std::string> jobs_;
  std::vector<int> open_;  // connections kept open (Stall) or being served
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace fakes
