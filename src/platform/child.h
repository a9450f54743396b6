#pragma once
// A child process with its outputs kept apart: standard output either read
// by the caller as a stream or collected in memory, standard error always
// collected in memory, standard input from a file or empty. The process
// gets the parent's environment plus the given entries (a secret such as a
// database password goes there, never on the command line) and is killed
// when the context ends.
#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"

namespace platform {

struct ChildCommand {
  std::string program;             // a path, or a name found on PATH
  std::vector<std::string> args;   // without the program
  std::vector<std::string> env;    // "NAME=value" entries added to (or replacing) the parent's
  std::string stdinPath;           // "" : /dev/null
  bool streamOut = false;          // true: the caller reads standard output with readOut
};

struct ChildExit {
  bool started = false;
  int code = -1;       // the exit status; -1 when it did not start, was killed or ended by a signal
  std::string error;   // "" for a status of 0; else "exit status N", "signal: killed", the start failure
  std::string out;     // standard output (when not streamed)
  std::string err;     // standard error
  bool ok() const { return started && code == 0 && error.empty(); }
};

class Child {
 public:
  // Starts the process; a failure to start throws std::runtime_error.
  Child(const ChildCommand& cmd, const Context& ctx);
  ~Child();  // kills a process still running and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Up to n bytes of standard output (streamOut); 0 at its end. Throws
  // std::runtime_error on a read failure.
  size_t readOut(char* buf, size_t n);
  // Closes the reading end of standard output (the process then gets
  // SIGPIPE on its next write).
  void closeOut();
  // Waits for the end (reading what is left of the outputs).
  ChildExit wait();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  bool streamOut_ = false;
  bool waited_ = false;
  ChildExit exit_;
  std::thread errTh_, outTh_, watchTh_;
  struct Watch;
  std::shared_ptr<Watch> watch_;
};

// Runs a program to its end with both outputs collected.
ChildExit runChild(const ChildCommand& cmd, const Context& ctx);

}  // namespace platform
