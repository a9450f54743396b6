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

class FakeLp : public platform::Runner {
 public:
  platform::RunResult run(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) override {
    ++calls;
    this->program = program;
    this->args = args;
    this->timeout = timeout;
    if (!args.empty()) {
      std::ifstream in(args.back(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      job = ss.str();
    }
    return answer;
  }
  int calls = 0;
  std::string program, job;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{0};
  platform::RunResult answer{0, "", ""};
};

}  // namespace

TEST(PrintQueue, OneRawJobThroughLp) {
  FakeLp lp;
  const std::string bytes("\x1b\x40 raw \x00 job", 12);
  printer::QueueRun r = printer::sendToQueue(bytes, "XP-80; rm -rf /", lp, "/usr/bin/lp", printer::kQueueTimeout);
  EXPECT_EQ(lp.calls, 0);  // not a queue name: never reaches the tool
  EXPECT_EQ(r.lines, "FAIL:OPEN:1801");

  r = printer::sendToQueue(bytes, "XP-80", lp, "/usr/bin/lp", printer::kQueueTimeout);
  EXPECT_EQ(r.lines, "OK:RAW");
  EXPECT_EQ(lp.program, "/usr/bin/lp");
  ASSERT_EQ(lp.args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lp.args.begin(), lp.args.end() - 1),
            (std::vector<std::string>{"-d", "XP-80", "-t", "ZENK POS", "-o", "raw", "--"}));
  EXPECT_EQ(lp.job, bytes);
  EXPECT_NE(::access(lp.args.back().c_str(), F_OK), 0);  // the job file is gone
  EXPECT_EQ(lp.timeout, std::chrono::milliseconds(20000));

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
    r = printer::sendToQueue(bytes, "XP-80", lp, "/usr/bin/lp", printer::kQueueTimeout);
    EXPECT_EQ(r.lines, c.lines) << c.answer.output;
    printer::SpoolerRun run{r.lines, r.err, r.failed, r.command};
    try {
      printer::finishSpoolerJob(run, "XP-80");
      ADD_FAILURE() << "printed: " << c.answer.output;
    } catch (const printer::PrintError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(printer::sendToQueue(bytes, "XP-80", lp, "", printer::kQueueTimeout), printer::PrintError);
  try {
    printer::sendToQueue(bytes, "XP-80", lp, "", printer::kQueueTimeout);
  } catch (const printer::PrintError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Очередь печати «XP-80» на этом компьютере недоступна: CUPS не установлен (нет программы lp). Укажите "
              "сетевой адрес принтера tcp://IP:9100 или USB-принтер этого компьютера (printer:/dev/usb/lp0).");
  }
}

TEST(PrintQueue, NamesAndTheQueueList) {
  for (const char* good : {"XP-80", "Zebra_ZD420", "кухня"}) EXPECT_TRUE(printer::isQueueName(good)) << good;
  for (const char* bad : {"", "-x", "a b", "a/b", "a#b", "a'b", "a\"b", "a?b", "a\\b", "a\tb"})
    EXPECT_FALSE(printer::isQueueName(bad)) << bad;
  EXPECT_FALSE(printer::isQueueName(std::string(128, 'q')));
  FakeLp lpstat;
  lpstat.answer = {0, "XP-80\nZebra_ZD420\nbad name\n", ""};
  const auto qs = printer::discoverQueues(lpstat, "/usr/bin/lpstat");
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(lpstat.args, std::vector<std::string>{"-e"});
  EXPECT_EQ(qs[0].Interface, "printer:XP-80");
  EXPECT_EQ(qs[1].SuggestedLabelType, "zpl");
  EXPECT_TRUE(printer::discoverQueues(lpstat, "").empty());
  EXPECT_EQ(printer::findOnPath("zk-no-such-tool-29"), "");
  EXPECT_NE(printer::findOnPath("sh"), "");
}
