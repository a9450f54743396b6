#include "platform/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace platform {

struct Child::Watch {
  std::atomic<bool> done{false};
  std::atomic<bool> killed{false};
};

namespace {

void drain(int fd, std::string* into) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    into->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Child::Child(const ChildCommand& cmd, const Context& ctx) : streamOut_(cmd.streamOut) {
  int outP[2], errP[2];
  if (pipe2(outP, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(errP, O_CLOEXEC) != 0) {
    ::close(outP[0]);
    ::close(outP[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  const std::string in = cmd.stdinPath.empty() ? std::string("/dev/null") : cmd.stdinPath;
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& add : cmd.env)
      if (nameOf(add) == nameOf(entry)) replaced = true;
    if (!replaced) envs.push_back(std::move(entry));
  }
  for (const auto& add : cmd.env) envs.push_back(add);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The input file must be readable: posix_spawn reports a failed open only
  // as an exit status of 127.
  if (!cmd.stdinPath.empty() && ::access(cmd.stdinPath.c_str(), R_OK) != 0) {
    const int err = errno;
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : {outP[0], outP[1], errP[0], errP[1]}) ::close(fd);
    throw std::runtime_error("open " + cmd.stdinPath + ": " + std::strerror(err));
  }
  // A group of its own: a stop reaches the programs it starts too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid_, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outP[1]);
  ::close(errP[1]);
  if (rc != 0) {
    ::close(outP[0]);
    ::close(errP[0]);
    pid_ = -1;
    throw std::runtime_error("exec: \"" + cmd.program + "\": " + std::strerror(rc));
  }
  exit_.started = true;
  errTh_ = std::thread(drain, errP[0], &exit_.err);
  if (streamOut_)
    outFd_ = outP[0];
  else
    outTh_ = std::thread(drain, outP[0], &exit_.out);
  watch_ = std::make_shared<Watch>();
  watchTh_ = std::thread([w = watch_, ctx, pid = pid_] {
    while (!w->done.load()) {
      if (ctx.waitFor(std::chrono::milliseconds(100)) && !w->done.load()) {
        w->killed = true;
        ::kill(-pid, SIGKILL);
        return;
      }
    }
  });
}

Child::~Child() {
  if (!waited_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    wait();
  }
  if (outFd_ >= 0) ::close(outFd_);
}

size_t Child::readOut(char* buf, size_t n) {
  if (outFd_ < 0) return 0;
  for (;;) {
    ssize_t got = ::read(outFd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
    return static_cast<size_t>(got);
  }
}

void Child::closeOut() {
  if (outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
}

ChildExit Child::wait() {
  if (waited_) return exit_;
  waited_ = true;
  if (pid_ <= 0) return exit_;
  // The caller no longer reads: what is left goes nowhere.
  closeOut();
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  watch_->done = true;
  if (watchTh_.joinable()) watchTh_.join();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (errTh_.joinable()) errTh_.join();
  if (outTh_.joinable()) outTh_.join();
  if (watch_->killed) {
    exit_.error = "signal: killed";
  } else if (WIFEXITED(status)) {
    exit_.code = WEXITSTATUS(status);
    if (exit_.code != 0) exit_.error = "exit status " + std::to_string(exit_.code);
  } else if (WIFSIGNALED(status)) {
    exit_.error = std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status)));
  }
  return exit_;
}

ChildExit runChild(const ChildCommand& cmd, const Context& ctx) {
  ChildCommand s = cmd;
  s.streamOut = false;
  try {
    Child c(s, ctx);
    return c.wait();
  } catch (const std::exception& e) {
    ChildExit x;
    x.error = e.what();
    return x;
  }
}

}  // namespace platform
