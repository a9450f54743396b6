#pragma once
// Starts the real zenk-core binary for end-to-end tests and reads its log.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class CoreProcess {
 public:
  // Starts the binary with the arguments and exactly this environment
  // (plus PATH and TZ of the test). Standard input is empty.
  CoreProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& stdinText = "");
  // The same for another program (a path, or a name found on PATH).
  struct Program {
    std::string path;
  };
  CoreProcess(const Program& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env);
  ~CoreProcess();

  // Waits until the log (standard error) holds the text; false on time-out.
  bool waitLog(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string log();
  std::string out();  // standard output
  // Waits until standard output holds the text; false on time-out.
  bool waitOut(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit; the exit status, or -1 on time-out (the process is
  // then killed), or 128+signal when a signal ended it.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  void start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& stdinText);
  bool waitIn(const std::string* text, const std::string& needle, std::chrono::milliseconds timeout);
  void pump(int fd, std::string* into);
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::string err_, out_;
  std::thread errTh_, outTh_;
};

// The binary serving on a free loopback port, with fresh data and install
// folders and TZ=UTC; env may name its own CORE_LISTEN, CORE_DATA_DIR or
// CORE_INSTALL_PATH.
struct ServingCore {
  std::string data, install, addr;
  int port = 0;
  std::unique_ptr<CoreProcess> p;
  std::map<std::string, std::string> env;  // the binary's whole environment
};
ServingCore startServing(std::map<std::string, std::string> env = {});
// The same with a store made by init-sqlite in the data folder
// (DATABASE_URL), token secrets, bcrypt cost 4 and the owner's first
// password "2468", unless env gives its own.
ServingCore startServingStore(std::map<std::string, std::string> env = {});
// Starts the binary again with the same environment (after the last one ended).
void startAgain(ServingCore& s);
// Waits for the listen line and a first answer to "GET /api/health".
bool waitServing(ServingCore& s);

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the test program ends (ZK_KEEP_TMP=1 keeps it).
std::string tempDir(const std::string& prefix = "zk");

// The permission bits of a file or folder (0 when it is not there).
unsigned fileMode(const std::string& path);

}  // namespace fakes
