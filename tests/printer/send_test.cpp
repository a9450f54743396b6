/*
 * Checks SendBuffer, which parses a printer address and sends a byte buffer there, throwing
 * PrintError with a user message on any failure. Network cases run against FakePrinter, a loopback
 * listener whose mode decides whether it accepts, answers, stalls, refuses or closes. Its jobs()
 * holds what each connection received, and waitJobs(n) waits for n of them. sendError turns each
 * send into its error text so that cases compare plain strings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/fake_printer.h"
#include "printer/cups.h"
#include "printer/printer.h"

using fakes::FakePrinter;
using printer::PrintError;
using printer::SendBuffer;
using namespace std::chrono_literals;

namespace {

// The error text of one send, "" on success.
std::string sendError(std::string_view buf, const std::string& iface, std::chrono::milliseconds limit = 2000ms) {
  // limit bounds the whole send; the default is two seconds.
  try {
    SendBuffer(buf, iface, limit);
    return "";
  } catch (const PrintError& e) {
    return e.what();
  }
}

// The start of the "not configured" message; the trimmed value, or a word for empty, follows in
// quotes.
const std::string kNotSet =
    "Принтер не настроен. Откройте Настройки → Принтеры и выберите принтер этого компьютера (USB) или укажите "
    "сетевой адрес tcp://IP:9100. Текущее значение: ";

}  // namespace

TEST(SendBuffer, RefusesAddressesItCannotUse) {
  struct Case {
    std::string iface, error;
  } cases[] = {
      {"", kNotSet + "\"пусто\"."},
      {" \t\u00a0\u3000", kNotSet + "\"пусто\"."},
      {"usb", kNotSet + "\"usb\"."},
      {"  lpt1 \n", kNotSet + "\"lpt1\"."},
      {"printer:", "Не выбран принтер"},
      {"PRINTER:   ", "Не выбран принтер"},
      {" Printer:\u00a0", "Не выбран принтер"},
      {"tcp://", "Неверный адрес принтера: tcp://"},
      {"tcp://:9101", "Неверный адрес принтера: tcp://:9101"},
      {"  TCP:///x ", "Неверный адрес принтера: TCP:///x"},
      {"tcp://127.0.0.1:0", "Нет связи с принтером 127.0.0.1:0 — address 0: invalid port"},
      {"tcp://127.0.0.1:65536", "Нет связи с принтером 127.0.0.1:65536 — address 65536: invalid port"},
  };
  for (const auto& c : cases) EXPECT_EQ(sendError("x", c.iface), c.error) << c.iface;
}

TEST(SendBuffer, SpoolerPrintersAreRefusedOnThisSystem) {
  const std::string err = sendError("x", " printer: Kitchen XP-80 ");
  EXPECT_NE(err.find("«Kitchen XP-80»"), std::string::npos) << err;
  // Not a queue name either: refused without CUPS, unknown with it.
  EXPECT_NE(err.find(printer::findOnPath("lp").empty() ? "tcp://IP:9100" : "(код 1801)"), std::string::npos) << err;
}

TEST(SendBuffer, NetworkPrinterGetsTheBytesUnchanged) {
  std::string big(1 << 20, '\0');
  // Every byte value occurs, so any changed, dropped or reordered byte fails the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  const std::string withNul("\x1b@\0\x1dV\x00\xff", 7);

  FakePrinter fake;
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string iface, buf;
  } cases[] = {
      {fake.address(), withNul},
      {"  TCP://127.0.0.1:" + port + " \u00a0", "upper case and blanks"},
      {"tcp://127.0.0.1:" + port + "/queue/raw?x=1", "a path behind the port"},
      {fake.address(), big},
      {fake.address(), ""},
  };
  // Counts the jobs so far; each case must add exactly one, so even the empty buffer opens a
  // connection.
  std::size_t n = 0;
  // The path and query after the port are ignored, and trailing blanks and upper case still reach
  // the same printer.
  for (const auto& c : cases) {
    EXPECT_EQ(sendError(c.buf, c.iface), "") << c.iface;
    ASSERT_TRUE(fake.waitJobs(++n));
    EXPECT_TRUE(fake.jobs().back() == c.buf) << c.iface << " size " << fake.jobs().back().size();
  }
}

TEST(SendBuffer, StatusBytesFromThePrinterAreReadAndDropped) {
  FakePrinter fake(FakePrinter::Mode::Answer);
  // 5000 status bytes come back; the send has to read and drop them, and they do not change what
  // the printer recorded.
  fake.setAnswer(std::string(5000, '\x12'));
  EXPECT_EQ(sendError("\x10\x04\x01", fake.address()), "");
  ASSERT_TRUE(fake.waitJobs(1));
  EXPECT_EQ(fake.jobs()[0], "\x10\x04\x01");
}

TEST(SendBuffer, PrinterThatNeverClosesTimesOut) {
  FakePrinter fake(FakePrinter::Mode::Stall);
  // In Stall mode the printer never closes, so only the 200 ms limit ends the send, and the job
  // bytes still arrive.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendError("job", fake.address(), 200ms),
            "Принтер 127.0.0.1:" + std::to_string(fake.port()) +
                " не отвечает (таймаут). Проверьте IP-адрес и сеть.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_TRUE(fake.waitJobs(1));
  EXPECT_EQ(fake.jobs()[0], "job");
}

TEST(SendBuffer, RefusedConnectionNamesTheAddress) {
  FakePrinter fake(FakePrinter::Mode::Refuse);
  const std::string a = "127.0.0.1:" + std::to_string(fake.port());
  // The address appears twice: once as the target, once inside the connect error.
  EXPECT_EQ(sendError("x", fake.address()), "Нет связи с принтером " + a + " — connect ECONNREFUSED " + a);
}

TEST(SendBuffer, PortDefaultsTo9100) {
  std::unique_ptr<FakePrinter> fake;
  try {
    // The constructor throws when port 9100 cannot be bound, and the test is then skipped.
    fake = std::make_unique<FakePrinter>(FakePrinter::Mode::Close, 9100);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 9100 is taken on this machine";
  }
  // With no port in the address, the send goes to 9100.
  EXPECT_EQ(sendError("default port", "tcp://127.0.0.1"), "");
  ASSERT_TRUE(fake->waitJobs(1));
  EXPECT_EQ(fake->jobs()[0], "default port");
}
