/*
 * Checks the local printer device path: which names are accepted, raw writes, device listing and
 * how job result lines become user messages. Each test makes a temporary folder that stands in for
 * /dev, with FIFOs as the device nodes, and passes it as the root to writeDevice,
 * sendToLocalPrinter or discoverDevices, so "/dev/usb/lp0" resolves to "<root>/usb/lp0".
 * writeDevice answers with a result line such as OK:RAW or FAIL:<step>:<code>, which is compared
 * verbatim. While no reader has opened a FIFO, writeDevice reports FAIL:OPEN:2, so writers retry
 * until the reader side is open.
 */
#include "printer/cups.h"
#include "printer/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "printer/printer.h"
#include "printer/spooler.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A device folder of the test's own, standing in for /dev.
struct DevDir {
  // Path of the fresh folder made by mkdtemp, which rewrites the XXXXXX of tmpl in place, so tmpl
  // must be a writable array.
  fs::path root;
  DevDir() {
    char tmpl[] = "/tmp/zk-printer-dev-XXXXXX";
    root = ::mkdtemp(tmpl);
    // The usb subfolder lets names under /dev/usb/ resolve inside the root.
    fs::create_directories(root / "usb");
  }
  ~DevDir() {
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  // Makes an owner-only FIFO at root/rel, records a test failure if mkfifo fails, and returns the
  // full path.
  std::string fifo(const std::string& rel) const {
    const std::string p = (root / rel).string();
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    return p;
  }
};

// Reads the FIFO until the writer closes it.
std::string readAll(const std::string& path) {
  std::string got;
  // A blocking read-open of a FIFO waits until a writer opens it, which is what lets the writer's
  // retry loop get through.
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "open failed";
  char b[4096];
  ssize_t n;
  while ((n = ::read(fd, b, sizeof b)) > 0) got.append(b, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

}  // namespace

// Only /dev/lpN and /dev/usb/lpN with one to three digits pass; traversal, a trailing slash or
// blank, relative paths, other devices and queue names are refused.
TEST(DevicePrinter, AcceptsOnlyPrinterDeviceNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"/dev/usb/lp0", true},  {"/dev/lp1", true},        {"/dev/usb/lp123", true},
      {"/dev/usb/lp1234", false}, {"/dev/usb/lp", false}, {"/dev/sda", false},
      {"/dev/../etc/lp0", false}, {"/dev/usb/lp0/", false}, {"dev/usb/lp0", false},
      {"/dev/usb/lp0 ", false},  {"/dev/ttyS0", false},    {"XP-80C", false},
  };
  for (const auto& c : cases) EXPECT_EQ(printer::isDeviceName(c.name), c.ok) << c.name;
}

TEST(DevicePrinter, WritesTheBytesAndReportsInTheJobLines) {
  DevDir d;
  const std::string lp0 = d.fifo("usb/lp0");
  std::string job("\x1b\x40" "chek\x00\xff", 8);
  job += std::string(200000, 'x');  // more than a pipe holds at once
  std::string got;
  std::thread reader([&] { got = readAll(lp0); });
  // The reader may not have opened yet: the device is then "not connected".
  std::string res;
  // Up to 200 tries 10 ms apart, about two seconds, for the reader thread's open to make the FIFO
  // writable.
  for (int i = 0; i < 200; ++i) {
    res = printer::writeDevice(job, "/dev/usb/lp0", d.root.string(), 5s);
    if (res != "FAIL:OPEN:2") break;
    std::this_thread::sleep_for(10ms);
  }
  reader.join();
  EXPECT_EQ(res, "OK:RAW");
  EXPECT_EQ(got, job);

  // lp2 is a regular file and lp3 a symlink to the FIFO; both must be refused as devices.
  std::ofstream(d.root / "lp2") << "not a device";
  ::symlink((d.root / "usb/lp0").c_str(), (d.root / "lp3").c_str());
  struct Case {
    std::string name, want;
  } cases[] = {
      {"/dev/usb/lp7", "FAIL:OPEN:2"},     // missing
      {"/dev/usb/lp0", "FAIL:OPEN:2"},     // present, nobody reading
      {"/dev/lp2", "FAIL:OPEN:1801"},      // a plain file
      {"/dev/lp3", "FAIL:OPEN:1801"},      // a link is not followed
      {"/dev/sda", "FAIL:OPEN:1801"},      // not a printer name
  };
  // By now the reader thread has closed usb/lp0, so that FIFO has no reader again.
  for (const auto& c : cases) EXPECT_EQ(printer::writeDevice("x", c.name, d.root.string(), 1s), c.want) << c.name;
}

TEST(DevicePrinter, StuckDeviceEndsAtTheLimit) {
  DevDir d;
  const std::string lp1 = d.fifo("lp1");
  // A reader that opens and never reads: the pipe fills, then the limit.
  const int rd = ::open(lp1.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string res = printer::writeDevice(std::string(1 << 20, 'x'), "/dev/lp1", d.root.string(), 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The bytes accepted before the stall equal the pipe capacity, so that count is the SHORT code.
  const int cap = ::fcntl(rd, F_GETPIPE_SZ);
  EXPECT_EQ(res, "FAIL:SHORT:" + std::to_string(cap));
  // An empty job writes nothing, so it succeeds even on the full pipe.
  EXPECT_EQ(printer::writeDevice("", "/dev/lp1", d.root.string(), 200ms), "OK:RAW");
  // One more byte cannot enter the full pipe, so the write fails once the 100 ms limit passes.
  EXPECT_EQ(printer::writeDevice("y", "/dev/lp1", d.root.string(), 100ms), "FAIL:WRITE:110");
  ::close(rd);
  // A reader that goes away mid-job: the write fails (and the test process lives on).
  std::thread quitter([&] {
    // Takes ten bytes and closes, leaving the writer with no reader partway through the 1 MiB job.
    const int fd = ::open(lp1.c_str(), O_RDONLY);
    char b[10];
    if (fd >= 0) {
      (void)::read(fd, b, sizeof b);
      ::close(fd);
    }
  });
  std::string res2;
  for (int i = 0; i < 200; ++i) {
    res2 = printer::writeDevice(std::string(1 << 20, 'z'), "/dev/lp1", d.root.string(), 5s);
    if (res2 != "FAIL:OPEN:2") break;
    std::this_thread::sleep_for(10ms);
  }
  quitter.join();
  EXPECT_EQ(res2, "FAIL:WRITE:32");
}

TEST(DevicePrinter, JobLinesBecomeTheUsersMessages) {
  DevDir d;
  try {
    // A missing device gets the complete user message, not the bare result line.
    printer::sendToLocalPrinter("x", "/dev/usb/lp4", d.root.string(), 1s);
    FAIL() << "a missing device printed";
  } catch (const printer::PrintError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Windows не находит принтер «/dev/usb/lp4» (код 2). Проверьте, что принтер включён и виден в "
              "«Устройства и принтеры», затем нажмите «Обновить» и выберите его заново.");
  }
  try {
    // The blanks around the value and after "printer:" are trimmed, since the message names
    // «XP-80C» alone.
    printer::SendBuffer("x", " printer: XP-80C ");
    FAIL() << "a queue name printed";
  } catch (const printer::PrintError& e) {
    // Any other name is a print queue: refused without CUPS, unknown to the
    // scheduler here.
    EXPECT_NE(std::string(e.what()).find("«XP-80C»"), std::string::npos) << e.what();
    // The expected text depends on lp being on PATH: without it the message points to a device
    // example, with it the scheduler's 1801 code appears.
    EXPECT_NE(std::string(e.what()).find(printer::findOnPath("lp").empty() ? "printer:/dev/usb/lp0" : "(код 1801)"),
              std::string::npos)
        << e.what();
  }
}

TEST(DevicePrinter, ListsPresentDevicesOnly) {
  DevDir d;
  d.fifo("usb/lp10");
  d.fifo("usb/lp2");
  d.fifo("lp0");
  d.fifo("lpx");
  std::ofstream(d.root / "lp5") << "plain";
  // Only FIFOs named lpN are listed; lpx and the plain file lp5 are skipped, and the usb entries
  // come first, ordered by number (lp2 before lp10).
  const auto list = printer::discoverDevices(d.root.string());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "/dev/usb/lp2");
  EXPECT_EQ(list[1].Name, "/dev/usb/lp10");
  EXPECT_EQ(list[2].Name, "/dev/lp0");
  EXPECT_EQ(list[2].Interface, "printer:/dev/lp0");
  // Devices found this way are suggested the tspl label type.
  EXPECT_EQ(list[2].SuggestedLabelType, "tspl");
  // A root that does not exist yields an empty list, not an error.
  EXPECT_TRUE(printer::discoverDevices((d.root / "none").string()).empty());
}
