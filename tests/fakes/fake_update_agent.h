#pragma once
// The outside update agent and the Windows commands it lives by, as a
// command runner of ours: the scheduled task ("schtasks.exe /Query",
// "/Delete"), the agent script's setup and task install and the process
// start through PowerShell. It keeps the task's state, writes the agent's
// configuration file on setup, records every command line and answers with
// console output in code page 866, as the real console does.
//
//   fakes::FakeUpdateAgent agent(dataDir);
//   catalog::execRun = [&](auto&, auto& prog, auto& args) { auto a = agent.run(prog, args);
//                                                          return catalog::ExecOut{a.out, a.err, a.failure}; };
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

class FakeUpdateAgent {
 public:
  struct Answer {
    std::string out, err, failure;  // failure "": the command succeeded
  };
  explicit FakeUpdateAgent(std::string dataDir) : data_(std::move(dataDir)) {}

  Answer run(const std::string& program, const std::vector<std::string>& args);

  // The commands run, each as its program and arguments.
  std::vector<std::vector<std::string>> calls() const;
  bool taskInstalled() const;
  void setTask(bool installed);
  // Makes one kind of command fail with this error output (UTF-8 text,
  // sent in code page 866): "query", "delete", "setup", "task", "start".
  void failWith(const std::string& kind, const std::string& err);
  void clearFailures();

  // UTF-8 Cyrillic and ASCII text in code page 866 (what the console prints).
  static std::string toCP866(const std::string& utf8);

 private:
  std::string data_;
  mutable std::mutex mu_;
  bool task_ = false;
  std::map<std::string, std::string> fail_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace fakes
