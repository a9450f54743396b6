#pragma once
// Running outside programs with a time limit, behind an interface so that
// the platform-specific commands can be replaced (tests use a fake runner).
#include <chrono>
#include <string>
#include <vector>

namespace platform {

struct RunResult {
  int exitCode = -1;   // -1 when it could not start or was killed
  std::string output;  // standard output and standard error combined
  std::string error;   // why it failed to start or was stopped, "" otherwise
  bool ok() const { return error.empty() && exitCode == 0; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunResult run(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) = 0;
};

// Starts real processes (fork/exec, found on PATH); kills them at the limit.
Runner& systemRunner();

// Whether this build runs on Windows (Windows-only commands are skipped
// elsewhere).
constexpr bool onWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace platform
