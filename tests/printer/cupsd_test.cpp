// "printer:" queues against a real CUPS scheduler: a cupsd of the test's
// own (private server root, loopback port), a raw queue whose device is the
// fake network printer, and the bytes checked there. Skipped where CUPS is
// not installed or the test cannot start a scheduler (not root).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/binary.h"
#include "fakes/fake_printer.h"
#include "platform/process.h"
#include "printer/cups.h"
#include "printer/printer.h"

namespace {

namespace fs = std::filesystem;

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// A scheduler of the test's own, stopped at the end.
class Cupsd {
 public:
  Cupsd() : dir_(fakes::tempDir("cupsd")), port_(freePort()) {
    chmod(dir_.c_str(), 0755);
    for (const char* d : {"spool", "tmp", "cache", "state", "sbin", "sbin/backend"}) fs::create_directories(dir_ + "/" + d);
    // The backend runs as the scheduler's user: it notes the job title here.
    fs::create_directories(dir_ + "/seen");
    chmod((dir_ + "/seen").c_str(), 0777);
    for (const char* d : {"cgi-bin", "daemon", "filter", "notifier"})
      fs::create_symlink(std::string("/usr/lib/cups/") + d, dir_ + "/sbin/" + d);
    // The device of the queue: a backend that hands the job to host:port.
    write(dir_ + "/sbin/backend/zkpipe",
          "#!/bin/bash\n"
          "if [ $# -eq 0 ]; then echo 'network zkpipe \"Unknown\" \"Test printer pipe\"'; exit 0; fi\n"
          "hp=${DEVICE_URI#zkpipe://}\n"
          "printf '%s' \"$3\" > " + dir_ + "/seen/title\n"
          "exec 3<>/dev/tcp/${hp%:*}/${hp##*:} || exit 1\n"
          "if [ -n \"$6\" ]; then cat \"$6\" >&3; else cat >&3; fi\n"
          "exec 3>&-\n",
          0755);
    write(dir_ + "/cupsd.conf", "Listen 127.0.0.1:" + std::to_string(port_) +
                                    "\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n  </Limit>\n"
                                    "</Policy>\n");
    write(dir_ + "/cups-files.conf",
          "ServerRoot " + dir_ + "\nRequestRoot " + dir_ + "/spool\nTempDir " + dir_ + "/tmp\nCacheDir " + dir_ +
              "/cache\nStateDir " + dir_ + "/state\nServerBin " + dir_ + "/sbin\nDataDir /usr/share/cups\n" +
              "AccessLog " + dir_ + "/access_log\nErrorLog " + dir_ + "/error_log\nPageLog " + dir_ +
              "/page_log\nPrintcap " + dir_ + "/printcap\n");
    pid_ = fork();
    if (pid_ == 0) {
      const std::string c = dir_ + "/cupsd.conf", s = dir_ + "/cups-files.conf";
      execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", c.c_str(), "-s", s.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }
  ~Cupsd() {
    unsetenv("CUPS_SERVER");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return accepts(port_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(PrintQueueCupsd, RawJobReachesThePrinter) {
  if (geteuid() != 0 || !fs::exists("/usr/sbin/cupsd") || !fs::exists("/usr/sbin/lpadmin") ||
      !fs::exists("/usr/bin/lp"))
    GTEST_SKIP() << "no CUPS scheduler here";
  Cupsd cupsd;
  ASSERT_TRUE(cupsd.up());
  fakes::FakePrinter pr;
  const platform::RunResult added = platform::systemRunner().run(
      "/usr/sbin/lpadmin", {"-p", "zk-receipts", "-E", "-v", "zkpipe://127.0.0.1:" + std::to_string(pr.port()), "-m", "raw"},
      std::chrono::seconds(10));
  ASSERT_EQ(added.exitCode, 0) << added.output;

  std::string job("\x1b\x40\x1c\x2e raw bytes \x00\xff\x1d\x56\x00", 20);
  job += std::string(100000, 'x');
  printer::SendBuffer(job, "printer:zk-receipts");
  bool got = false;
  for (int i = 0; i < 10 && !got; ++i) got = pr.waitJobs(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(pr.jobs()[0], job);
  // The job carries the program's title (the device is handed it).
  std::ifstream t(cupsd.dir() + "/seen/title");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>()), "ZENK POS");

  try {
    printer::SendBuffer(job, "printer:no-such-queue");
    ADD_FAILURE() << "printed on a queue that does not exist";
  } catch (const printer::PrintError& e) {
    EXPECT_NE(std::string(e.what()).find("«no-such-queue» (код 1801)"), std::string::npos) << e.what();
  }
  bool listed = false;
  for (const auto& p : printer::Discover()) listed = listed || p.Interface == "printer:zk-receipts";
  EXPECT_TRUE(listed);

  // A job of ours stuck on a stopped queue is cancelled before the next
  // one, so only the new receipt comes out once the queue runs again.
  auto tool = [](const std::string& program, std::vector<std::string> args) {
    const platform::RunResult r = platform::systemRunner().run(program, std::move(args), std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.output;
  };
  tool("/usr/sbin/cupsdisable", {"zk-receipts"});
  printer::SendBuffer("stuck receipt", "printer:zk-receipts");
  EXPECT_TRUE(printer::queueJobs().any("zk-receipts"));
  printer::SendBuffer("next receipt", "printer:zk-receipts");
  const platform::RunResult queued =
      platform::systemRunner().run("/usr/bin/lpstat", {"-W", "not-completed", "-o", "zk-receipts"}, std::chrono::seconds(10));
  EXPECT_EQ(std::count(queued.output.begin(), queued.output.end(), '\n'), 1) << queued.output;
  tool("/usr/sbin/cupsenable", {"zk-receipts"});
  got = false;
  for (int i = 0; i < 10 && !got; ++i) got = pr.waitJobs(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(pr.jobs()[1], "next receipt");  // the stuck one would have come first
}
