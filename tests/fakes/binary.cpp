/*
 * Spawns a child program with its standard input, output and error on pipes and gathers its output
 * in the background, for end-to-end tests. start builds argv and an environment, spawns, feeds and
 * closes standard input, then leaves two pump threads appending to err_ and out_ under mu_, which
 * waitLog, waitOut, log and out read under the same lock. wait reaps the child and joins the
 * pumps, and the destructor kills a child still running. The free functions start the server
 * binary on a fresh port and folders, optionally making a SQLite store first, and poll until it
 * answers.
 */
#include "fakes/binary.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <cstring>
#include <stdexcept>

#include "fakes/fake_server.h"
#include "net/client.h"

namespace fakes {

CoreProcess::CoreProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& stdinText) {
  start(ZK_BINARY, args, env, stdinText);
}

CoreProcess::CoreProcess(const Program& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  start(program.path, args, env, "");
}

void CoreProcess::start(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& stdinText) {
  int errPipe[2], outPipe[2], inPipe[2];
  // The pipes are close-on-exec so the parent's ends do not leak into the child; the dup2 actions
  // give the child copies on 0, 1 and 2 without that flag.
  if (pipe2(errPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<std::string> envs;
  // PATH, TZ and HOME come from the test's own environment unless env sets them, so a bare program
  // name still resolves.
  for (const char* keep : {"PATH", "TZ", "HOME"})
    if (const char* v = std::getenv(keep); v && !env.count(keep)) envs.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into envs and argStore, which are complete before the pointers are taken
  // and outlive the spawn call.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the program as given.
  std::vector<std::string> argStore{program};
  for (const auto& a : args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A bare name is looked up on the test's PATH.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data())
               : posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent then closes the child's ends so the pump reads reach end of file once the child
  // exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  ::close(inPipe[0]);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  // Closing the write end afterwards gives the child end of file on standard input, right away
  // when stdinText is empty.
  if (!stdinText.empty()) {
    ssize_t n = ::write(inPipe[1], stdinText.data(), stdinText.size());
    (void)n;
  }
  ::close(inPipe[1]);
  // The pumps capture this, so they must be joined before the members go away, as wait and the
  // destructor do.
  errTh_ = std::thread([this, fd = errPipe[0]] { pump(fd, &err_); });
  outTh_ = std::thread([this, fd = outPipe[0]] { pump(fd, &out_); });
}

CoreProcess::~CoreProcess() {
  // A child still running is killed and reaped, and wait joins the pumps as well.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (errTh_.joinable()) errTh_.join();
  if (outTh_.joinable()) outTh_.join();
}

void CoreProcess::pump(int fd, std::string* into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means end of file and a negative value a read error; either ends the pump.
    if (n <= 0) break;
    std::lock_guard l(mu_);
    into->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

bool CoreProcess::waitLog(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitIn(&err_, needle, timeout);
}

bool CoreProcess::waitOut(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitIn(&out_, needle, timeout);
}

bool CoreProcess::waitIn(const std::string* text, const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard l(mu_);
      // The whole text gathered so far is searched, so a needle split across two reads is still
      // found.
      if (text->find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string CoreProcess::log() {
  std::lock_guard l(mu_);
  return err_;
}

std::string CoreProcess::out() {
  std::lock_guard l(mu_);
  return out_;
}

int CoreProcess::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child ended by a signal reports 128 plus its number: 137 for SIGKILL (128 + 9).
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Joining after the exit lets log and out return everything the child wrote.
      if (errTh_.joinable()) errTh_.join();
      if (outTh_.joinable()) outTh_.join();
      return status_;
    }
    // On time-out the child is killed and reaped with a blocking waitpid and -1 is returned; the
    // destructor joins the pumps later.
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      exited_ = true;
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void CoreProcess::signal(int sig) { ::kill(pid_, sig); }

ServingCore startServing(std::map<std::string, std::string> env) {
  ServingCore s;
  s.data = tempDir("e2e-data");
  s.install = tempDir("e2e-install");
  s.port = freePort();
  s.addr = "127.0.0.1:" + std::to_string(s.port);
  env.emplace("CORE_LISTEN", s.addr);
  env.emplace("CORE_DATA_DIR", s.data);
  env.emplace("CORE_INSTALL_PATH", s.install);
  env.emplace("TZ", "UTC");
  s.addr = env["CORE_LISTEN"];
  s.data = env["CORE_DATA_DIR"];
  s.install = env["CORE_INSTALL_PATH"];
  s.env = env;
  s.p = std::make_unique<CoreProcess>(std::vector<std::string>{}, env);
  return s;
}

// The same env means the same address and data folder, so the new run finds what the previous one
// stored.
void startAgain(ServingCore& s) { s.p = std::make_unique<CoreProcess>(std::vector<std::string>{}, s.env); }

ServingCore startServingStore(std::map<std::string, std::string> env) {
  // A caller's data folder is kept so init-sqlite and the server share it.
  std::string data = env.count("CORE_DATA_DIR") ? env["CORE_DATA_DIR"] : tempDir("e2e-data");
  env["CORE_DATA_DIR"] = data;
  env.emplace("DATABASE_URL", "sqlite:" + data + "/store.db");
  env.emplace("JWT_ACCESS_SECRET", "e2e-access");
  env.emplace("JWT_REFRESH_SECRET", "e2e-refresh");
  env.emplace("BCRYPT_ROUNDS", "4");
  env.emplace("INITIAL_OWNER_PASSWORD", "2468");
  env.emplace("TZ", "UTC");
  CoreProcess init({"init-sqlite", data + "/store.db"}, env);
  // init-sqlite gets the same environment and up to 60 s; a nonzero status, including -1 on
  // time-out, throws with its log.
  if (init.wait(std::chrono::seconds(60)) != 0) throw std::runtime_error("init-sqlite failed: " + init.log());
  return startServing(std::move(env));
}

bool waitServing(ServingCore& s) {
  // After the listen line the health check is tried up to 100 times 50 ms apart; any answer that
  // does not throw counts, whatever its status.
  if (!s.p->waitLog("слушает")) return false;
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  net::HttpClient c(o);
  for (int i = 0; i < 100; ++i) {
    try {
      net::ClientRequest r;
      r.url = "http://" + s.addr + "/api/health";
      c.send(r);
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

namespace {

// The folders tempDir made, removed when the test program ends (a run of
// the whole suite makes tens of thousands; left behind they fill the disk).
// ZK_KEEP_TMP=1 keeps them for a look after a failure.
struct MadeDirs {
  std::mutex mu;
  std::vector<std::string> dirs;
  ~MadeDirs() {
    const char* keep = std::getenv("ZK_KEEP_TMP");
    // Any nonempty value other than "0" keeps the folders.
    if (keep && *keep && std::string(keep) != "0") return;
    std::lock_guard<std::mutex> l(mu);
    for (const auto& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};

MadeDirs& madeDirs() {
  // The function-local static is built on the first tempDir call and destroyed at program exit,
  // which is when the folders go.
  static MadeDirs m;
  return m;
}

}  // namespace

std::string tempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place,
  // hence the writable terminated buffer.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  auto& m = madeDirs();
  std::lock_guard<std::mutex> l(m.mu);
  m.dirs.push_back(buf.data());
  return buf.data();
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Masking with 0777 drops the file type and the setuid, setgid and sticky bits.
  return st.st_mode & 0777;
}

}  // namespace fakes
