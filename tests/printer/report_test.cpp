/*
 * Checks how printer failures become user-facing text: netErr words a socket failure record,
 * finishSpoolerJob reads a spooler run's result lines, and explain maps a step and a code to a
 * message. The printer list helpers are also checked: the label-type guess, the raw-support check
 * and the JSON form of a printer. Each test is a table of cases run through one function, compared
 * exactly or, for explain, by prefix.
 */
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <string>

#include "json/json.h"
#include "printer/printer.h"
#include "printer/spooler.h"
#include "printer/transport.h"

using printer::NetFailure;

// A lookup failure with EAI_NONAME becomes ENOTFOUND with the host, while other lookup errors keep
// their text. Connect errors name the remote address, or the host and port given to netErr when
// remote is empty. Resets on write and read drop the address, and a failure with no special form
// keeps its text.
TEST(NetErr, WordsSocketFailuresAsTheOlderServer) {
  using Op = NetFailure::Op;
  struct Case {
    Op op;
    int sysErr, lookupErr;
    std::string remote, text, want;
  } cases[] = {
      {Op::Lookup, 0, EAI_NONAME, "", "lookup pr: x", "getaddrinfo ENOTFOUND pr"},
      {Op::Lookup, 0, EAI_AGAIN, "", "lookup pr: temporary", "lookup pr: temporary"},
      {Op::Connect, ECONNREFUSED, 0, "10.0.0.5:9100", "t", "connect ECONNREFUSED 10.0.0.5:9100"},
      {Op::Connect, ECONNREFUSED, 0, "", "t", "connect ECONNREFUSED pr:9101"},
      {Op::Connect, ENETUNREACH, 0, "[fe80::1]:9100", "t", "connect ENETUNREACH [fe80::1]:9100"},
      {Op::Connect, EHOSTUNREACH, 0, "10.0.0.5:9100", "t", "connect EHOSTUNREACH 10.0.0.5:9100"},
      {Op::Write, ECONNRESET, 0, "10.0.0.5:9100", "t", "write ECONNRESET"},
      {Op::Read, ECONNRESET, 0, "10.0.0.5:9100", "t", "read ECONNRESET"},
      {Op::Write, EPIPE, 0, "10.0.0.5:9100", "write 10.0.0.5:9100: Broken pipe",
       "write 10.0.0.5:9100: Broken pipe"},
  };
  for (const auto& c : cases) {
    NetFailure f;
    f.op = c.op;
    f.sysErr = c.sysErr;
    f.lookupErr = c.lookupErr;
    f.remote = c.remote;
    f.text = c.text;
    // The "pr" and 9101 passed here appear only when a failure carries no remote address.
    EXPECT_EQ(printer::netErr(f, "pr", 9101), c.want) << c.want;
  }
}

namespace {
// The PrintError text of finishing the run for printer XP-80, or "" when it succeeds.
std::string finish(const printer::SpoolerRun& run) {
  try {
    printer::finishSpoolerJob(run, "XP-80");
    return "";
  } catch (const printer::PrintError& e) {
    return e.what();
  }
}
}  // namespace

// The cases show the rules: surrounding blanks and CR are ignored; an OPEN failure after a PURGED
// line sets the message; a later OK line clears a DOC failure; a blank code reads as 0, a missing
// or non-numeric one as NaN, and a leading + is accepted; an unknown step such as JOB gets the
// generic form; SHORT wins over a later OPEN. No output means no answer, unless the process
// failed, where the last stderr line or else the command line is shown.
TEST(SpoolerReport, ResultLinesBecomeTheUsersMessage) {
  const std::string notFound1801 =
      "Windows не находит принтер «XP-80» (код 1801). Проверьте, что принтер включён и виден в «Устройства и "
      "принтеры», затем нажмите «Обновить» и выберите его заново.";
  struct Case {
    std::string out, err;
    bool failed;
    std::string want;
  } cases[] = {
      {"PURGED:2\r\nFAIL:OPEN:1801\r\n", "", false, notFound1801},
      {"  OK:RAW\n", "", false, ""},
      {"FAIL:DOC:1804\nOK:XPS_PASS", "", false, ""},
      {"FAIL:DOC:", "", false, "Принтер «XP-80» не принял задание на печать (код 0)."},
      {"FAIL:DOC: \t", "", false, "Принтер «XP-80» не принял задание на печать (код 0)."},
      {"FAIL:DOC", "", false, "Принтер «XP-80» не принял задание на печать (код NaN)."},
      {"FAIL:DOC:x1", "", false, "Принтер «XP-80» не принял задание на печать (код NaN)."},
      {"FAIL:PAGE:+7", "", false, "Принтер «XP-80» не принял задание на печать (код 7)."},
      {"FAIL:JOB:-3", "", false, "Ошибка печати на «XP-80» (JOB:-3)."},
      {"FAIL:SHORT:10\nFAIL:OPEN:5", "", false, "Принтер «XP-80» принял не все данные — повторите печать."},
      {"", "", false, "Печать не выполнена: принтер не ответил"},
      {"", "", true, "Печать не выполнена: Command failed: powershell.exe -File a.ps1"},
      {"noise\n", "first\nAt line:3\r\nAccess denied.\r\n", true, "Печать не выполнена: Access denied."},
  };
  for (const auto& c : cases) {
    // Fields in order: stdout, stderr, whether the process failed, and the command line quoted
    // when nothing else explains the failure.
    printer::SpoolerRun run{c.out, c.err, c.failed, "powershell.exe -File a.ps1"};
    EXPECT_EQ(finish(run), c.want) << c.out;
  }
}

TEST(SpoolerReport, ExplainCoversEveryStep) {
  using printer::explain;
  using printer::kNanCode;
  struct Case {
    std::string step;
    std::int64_t code;
    std::string prefix;
  } cases[] = {
      {"OPEN", 2, "Windows не находит принтер «P» (код 2)."},
      {"OPEN", 1905, "Windows не находит принтер «P» (код 1905)."},
      {"OPEN", 5, "Нет доступа к принтеру «P» (код 5). Программа работает как служба Windows"},
      {"OPEN", kNanCode, "Не удалось открыть принтер «P» (код NaN)."},
      {"DOC", 5, "Нет прав на печать на принтере «P» (код 5) — см. «Безопасность» в свойствах принтера."},
      {"PAGE", 50, "Драйвер принтера «P» не принимает прямую печать (RAW, код 50)."},
      {"DOC", 1804, "Драйвер принтера «P» не принимает прямую печать (RAW, код 1804)."},
      {"PAGE", 6, "Принтер «P» не принял задание на печать (код 6)."},
      {"WRITE", 31, "Ошибка передачи данных на принтер «P» (код 31). Проверьте кабель/питание принтера."},
      {"open", 2, "Ошибка печати на «P» (open:2)."},
  };
  // Only the prefix is compared, since most messages go on with advice; step names are
  // case-sensitive, so "open" falls to the generic "step:code" form.
  for (const auto& c : cases) {
    const std::string got = explain(c.step, c.code, "P");
    EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix) << got;
  }
}

// The guess looks at both name and driver; "BZPL" shows that a name merely containing ZPL does not
// make it zpl. PDF, IPP class, Universal Print and OneNote printers are marked as not taking raw
// jobs.
TEST(PrinterList, LabelTypeRawSupportAndJson) {
  struct Case {
    std::string name, driver, label;
    bool raw;
  } cases[] = {
      {"Zebra GK420d", "", "zpl", false},
      {"Label", "ZDesigner ZD420-203dpi ZPL", "zpl", false},
      {"Label", "zd410", "zpl", false},
      {"GX430t", "", "zpl", false},
      {"XP-365B", "XPrinter", "tspl", false},
      {"TSC TE200", "TSC", "tspl", false},
      {"BZPL", "", "tspl", false},
      {"Microsoft Print to PDF", "Microsoft Print To PDF", "tspl", true},
      {"Office", "Microsoft IPP Class Driver", "tspl", true},
      {"Office", "Universal Print Class Driver", "tspl", true},
      {"OneNote (Desktop)", "", "tspl", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printer::GuessLabelType(c.name, c.driver), c.label) << c.name << " / " << c.driver;
    EXPECT_EQ(printer::rawUnsupported(c.name, c.driver), c.raw) << c.name << " / " << c.driver;
  }
  // Keys come in this fixed order, the interface is "printer:" plus the name, and the label type
  // comes from the guess on name and driver.
  EXPECT_EQ(json::stringify(printer::toJson(printer::makePrinter("Zebra ZD220", "ZDesigner", "USB001"))),
            R"({"name":"Zebra ZD220","interface":"printer:Zebra ZD220","driver":"ZDesigner","port":"USB001",)"
            R"("suggestedLabelType":"zpl","rawUnsupported":false})");
}
