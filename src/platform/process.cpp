#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

class SystemRunner : public Runner {
 public:
  RunResult run(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout) override {
    RunResult res;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      res.error = std::string("pipe: ") + std::strerror(errno);
      return res;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      res.error = "exec: \"" + program + "\": " + std::strerror(rc);
      return res;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    bool killed = false;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      res.output.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
      res.error = "signal: killed";
      return res;
    }
    if (WIFEXITED(status)) {
      res.exitCode = WEXITSTATUS(status);
      if (res.exitCode != 0) res.error = "exit status " + std::to_string(res.exitCode);
    } else {
      res.error = "signal: " + std::to_string(WTERMSIG(status));
    }
    return res;
  }
};

}  // namespace

Runner& systemRunner() {
  static SystemRunner r;
  return r;
}

}  // namespace platform
