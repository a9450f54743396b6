// The print queue form of "printer:" addresses: the lp call (one argument
// per value, the job in a file of its own) and what its answers become,
// with a fake runner standing in for the CUPS tools.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/process.h"
#include "printer/cups.h"
#include "printer/spooler.h"

namespace {

// Stands in for lp, lpstat and cancel (called as "env LC_ALL=C <tool>").
class FakeLp : public platform::Runner {
 public:
  // Records every call as one line and answers lpstat -p, lpstat -W and cancel from set results.
  // For any other program it keeps the path, arguments and timeout, and reads the job file named
  // by the last argument, before returning answer.
  platform::RunResult run(const std::string& program, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) override {
    std::string prog = program;
    std::vector<std::string> args = argv;
    // Strips the env wrapper after checking the locale setting, so the checks below see the real
    // tool and only its own arguments.
    if (prog == "/usr/bin/env") {
      EXPECT_GE(args.size(), 2u);
      EXPECT_EQ(args[0], "LC_ALL=C");
      prog = args[1];
      args.erase(args.begin(), args.begin() + 2);
    }
    // Keeps the tool's base name and its arguments on one line, such as "cancel XP-80-41", which
    // the tests match on.
    calls.push_back(prog.substr(prog.rfind('/') + 1) + (args.empty() ? "" : " " + join(args)));
    // lpstat -p returns the printer state and lpstat -W the job list; lpstat -e, used by
    // discovery, falls through to the general path and gets answer.
    if (prog.ends_with("/lpstat") && !args.empty() && args[0] == "-p") return printers;
    if (prog.ends_with("/lpstat") && !args.empty() && args[0] == "-W") return queued;
    if (prog.ends_with("/cancel")) return {0, "", ""};
    this->program = prog;
    this->args = args;
    this->timeout = timeout;
    if (!args.empty()) {
      // The job file has to be read during the call, because it is already gone once sendToQueue
      // returns.
      std::ifstream in(args.back(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      job = ss.str();
    }
    return answer;
  }
  static std::string join(const std::vector<std::string>& a) {
    std::string out;
    for (const auto& s : a) out += (out.empty() ? "" : " ") + s;
    return out;
  }
  std::vector<std::string> calls;
  std::string program, job;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{0};
  platform::RunResult answer{0, "", ""};
  // By default nothing is queued and the printer reads as idle and enabled.
  platform::RunResult queued{0, "", ""}, printers{0, "printer XP-80 is idle.  enabled since now\n", ""};
};

// Paths of lp, lpstat, cancel and env; the default-constructed QueueTools used further down has
// none of them.
const printer::QueueTools kTools{"/usr/bin/lp", "/usr/bin/lpstat", "/usr/bin/cancel", "/usr/bin/env"};

}  // namespace

TEST(PrintQueue, OneRawJobThroughLp) {
  FakeLp lp;
  printer::QueueJobs jobs;
  const std::string bytes("\x1b\x40 raw \x00 job", 12);
  // A destination with spaces and a semicolon is not a queue name; it is reported with the
  // not-found code, and no tool is run.
  printer::QueueRun r = printer::sendToQueue(bytes, "XP-80; rm -rf /", lp, kTools, printer::kQueueTimeout, jobs);
  EXPECT_TRUE(lp.calls.empty());  // not a queue name: never reaches the tool
  EXPECT_EQ(r.lines, "FAIL:OPEN:1801");

  r = printer::sendToQueue(bytes, "XP-80", lp, kTools, printer::kQueueTimeout, jobs);
  EXPECT_EQ(r.lines, "OK:RAW");
  EXPECT_EQ(lp.program, "/usr/bin/lp");
  ASSERT_EQ(lp.args.size(), 8u);
  // Every value is its own argument, and -- comes before the job file path, so neither the name
  // nor the path is read as an option.
  EXPECT_EQ(std::vector<std::string>(lp.args.begin(), lp.args.end() - 1),
            (std::vector<std::string>{"-d", "XP-80", "-t", "ZENK POS", "-o", "raw", "--"}));
  EXPECT_EQ(lp.job, bytes);
  // The temporary job file is removed after lp returns.
  EXPECT_NE(::access(lp.args.back().c_str(), F_OK), 0);  // the job file is gone
  // kQueueTimeout reaches the runner unchanged, as 20 seconds.
  EXPECT_EQ(lp.timeout, std::chrono::milliseconds(20000));

  // Each lp answer maps to a status line, and finishSpoolerJob turns it into an error containing
  // message. A killed run counts as a write failure, and an unrecognised error gives no status
  // line, only the last line of lp's output.
  struct Case {
    platform::RunResult answer;
    std::string lines, message;
  } cases[] = {
      {{1, "lp: The printer or class does not exist.\n", "exit status 1"}, "FAIL:OPEN:1801", "Windows не находит"},
      {{1, "lp: Forbidden\n", "exit status 1"}, "FAIL:OPEN:5", "Нет доступа к принтеру «XP-80» (код 5)"},
      {{1, "lp: Unsupported document-format \"application/vnd.cups-raw\".\n", "exit status 1"}, "FAIL:DOC:1804",
       "не принимает прямую печать (RAW, код 1804)"},
      {{-1, "", "signal: killed"}, "FAIL:WRITE:110", "Ошибка передачи данных на принтер «XP-80» (код 110)"},
      {{1, "lp: Error - scheduler not responding.\nlp: last words\n", "exit status 1"}, "",
       "Печать не выполнена: lp: last words"},
  };
  for (const auto& c : cases) {
    lp.answer = c.answer;
    r = printer::sendToQueue(bytes, "XP-80", lp, kTools, printer::kQueueTimeout, jobs);
    EXPECT_EQ(r.lines, c.lines) << c.answer.output;
    // Rebuilds a spooler result from the queue result, so finishSpoolerJob turns each status line
    // into the user-facing error.
    printer::SpoolerRun run{r.lines, r.err, r.failed, r.command};
    try {
      printer::finishSpoolerJob(run, "XP-80");
      // Reached only if nothing was thrown; every case here must fail.
      ADD_FAILURE() << "printed: " << c.answer.output;
    } catch (const printer::PrintError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // With empty tool paths the call throws instead of returning a FAIL line; the block below checks
  // the exact text.
  EXPECT_THROW(printer::sendToQueue(bytes, "XP-80", lp, printer::QueueTools{}, printer::kQueueTimeout, jobs), printer::PrintError);
  try {
    printer::sendToQueue(bytes, "XP-80", lp, printer::QueueTools{}, printer::kQueueTimeout, jobs);
  } catch (const printer::PrintError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Очередь печати «XP-80» на этом компьютере недоступна: CUPS не установлен (нет программы lp). Укажите "
              "сетевой адрес принтера tcp://IP:9100 или USB-принтер этого компьютера (printer:/dev/usb/lp0).");
  }
}

TEST(PrintQueue, NamesAndTheQueueList) {
  // Non-ASCII letters are allowed. An empty name, a leading dash, whitespace, slashes, quotes, the
  // other listed marks and a 128-character name are all refused.
  for (const char* good : {"XP-80", "Zebra_ZD420", "кухня"}) EXPECT_TRUE(printer::isQueueName(good)) << good;
  for (const char* bad : {"", "-x", "a b", "a/b", "a#b", "a'b", "a\"b", "a?b", "a\\b", "a\tb"})
    EXPECT_FALSE(printer::isQueueName(bad)) << bad;
  EXPECT_FALSE(printer::isQueueName(std::string(128, 'q')));
  FakeLp lpstat;
  lpstat.answer = {0, "XP-80\nZebra_ZD420\nbad name\n", ""};
  // Discovery runs lpstat -e and keeps only the lines that pass isQueueName, so "bad name" is
  // dropped.
  const auto qs = printer::discoverQueues(lpstat, "/usr/bin/lpstat");
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(lpstat.args, std::vector<std::string>{"-e"});
  EXPECT_EQ(qs[0].Interface, "printer:XP-80");
  EXPECT_EQ(qs[1].SuggestedLabelType, "zpl");
  // An empty lpstat path gives no queues rather than an error.
  EXPECT_TRUE(printer::discoverQueues(lpstat, "").empty());
  // A tool that is not on PATH gives an empty string.
  EXPECT_EQ(printer::findOnPath("zk-no-such-tool-29"), "");
  EXPECT_NE(printer::findOnPath("sh"), "");
}

TEST(PrintQueue, OwnStuckJobsAreCancelledFirst) {
  using namespace std::chrono_literals;
  const std::string bytes = "receipt";
  // The times are passed in explicitly, so the test sets each job's age rather than the wall
  // clock.
  const auto t0 = printer::QueueJobs::Clock::now();
  FakeLp lp;
  printer::QueueJobs jobs;
  // Nothing of ours on the queue: no look at it at all.
  lp.answer = {0, "request id is XP-80-41 (1 file(s))\n", ""};
  // With no tracked jobs, only lp is called; no lpstat query comes before it.
  printer::QueueRun r = printer::sendToQueue(bytes, "XP-80", lp, kTools, printer::kQueueTimeout, jobs, t0);
  EXPECT_EQ(r.lines, "OK:RAW");
  EXPECT_EQ(lp.calls, std::vector<std::string>{"lp -d XP-80 -t ZENK POS -o raw -- " + lp.args.back()});
  // The request id from the previous answer is now tracked, so this send queries the queue, but a
  // job one minute old is left alone.
  lp.answer = {0, "request id is XP-80-42 (1 file(s))\n", ""};
  lp.queued = {0, "XP-80-41 root 1024 Tue\n", ""};
  r = printer::sendToQueue(bytes, "XP-80", lp, kTools, printer::kQueueTimeout, jobs, t0 + 1min);
  EXPECT_EQ(r.lines, "OK:RAW");  // 41 is queued for a minute only: left alone

  // Only ids this program sent are cancelled, so anna's job 7 stays. Tracked jobs over three
  // minutes old are cancelled, and a disabled printer gets all tracked jobs cancelled. An empty
  // list makes the tracked ids be forgotten. Each run's lp answer adds XP-80-43, so tracking
  // carries over from case to case.
  struct Case {
    std::string what;
    std::string queued;  // lpstat -W not-completed -o XP-80
    bool stopped;
    std::chrono::steady_clock::duration after;
    std::vector<std::string> cancelled;
  } cases[] = {
      {"over three minutes, only ours", "XP-80-41 root 1024 Tue\nXP-80-7 anna 1024 Tue\nXP-80-42 root 1024 Tue\n", false,
       3min + 30s, {"XP-80-41"}},
      {"a stopped queue: all of ours", "XP-80-42 root 1024 Tue\nXP-80-43 root 1024 Tue\n", true, 2min,
       {"XP-80-42", "XP-80-43"}},
      {"printed meanwhile: forgotten", "", false, 10min, {}},
  };
  for (const auto& c : cases) {
    lp.calls.clear();
    lp.queued = {0, c.queued, ""};
    lp.printers = {0, c.stopped ? "printer XP-80 disabled since Tue -\n\tPaused\n" : "printer XP-80 is idle.\n", ""};
    lp.answer = {0, "request id is XP-80-43 (1 file(s))\n", ""};
    r = printer::sendToQueue(bytes, "XP-80", lp, kTools, printer::kQueueTimeout, jobs, t0 + c.after);
    std::vector<std::string> cancels;
    for (const auto& call : lp.calls)
      if (call.starts_with("cancel ")) cancels.push_back(call.substr(7));
    EXPECT_EQ(cancels, c.cancelled) << c.what << "\n" << FakeLp::join(lp.calls);
    // A purge puts a PURGED:<count> line before the job's own status line.
    EXPECT_EQ(r.lines, c.cancelled.empty() ? "OK:RAW" : "PURGED:" + std::to_string(c.cancelled.size()) + "\nOK:RAW")
        << c.what;
    // When the queue is queried, the first call asks lpstat for this queue's unfinished jobs only.
    if (!lp.calls.empty() && lp.calls[0].starts_with("lpstat")) {
      EXPECT_EQ(lp.calls[0], "lpstat -W not-completed -o XP-80") << c.what;
    }
  }
  // Another queue's jobs and a purge before a failed job: the failure still reads.
  jobs.add("XP-80", "XP-80-50", t0);
  lp.queued = {0, "XP-80-50 root 1 Tue\n", ""};
  lp.answer = {1, "lp: The printer or class does not exist.\n", "exit status 1"};
  r = printer::sendToQueue(bytes, "XP-80", lp, kTools, printer::kQueueTimeout, jobs, t0 + 20min);
  // The purge line comes first, and the failed lp still yields its FAIL line.
  EXPECT_EQ(r.lines, "PURGED:1\nFAIL:OPEN:1801");
  // A queue that was never sent to has no tracked jobs.
  EXPECT_FALSE(jobs.any("Kitchen"));
}
