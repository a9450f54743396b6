#pragma once
// The print queue form of "printer:" addresses on this system: a name that
// is not a printer device file is a CUPS queue. One raw job titled
// "ZENK POS" goes through the system's lp tool, the queue name always one
// argument of its own (never command or shell text). Without CUPS the
// address is refused with a message saying which addresses work here.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "printer/printer.h"

namespace platform {
class Runner;
}

namespace printer {

// The limit of one queue job.
inline constexpr std::chrono::milliseconds kQueueTimeout{20000};

// Whether the name can be a CUPS queue name: 1 to 127 bytes, printable,
// without blanks, "/", "\\", "?", "'", '"' or "#", not starting with "-".
bool isQueueName(std::string_view name);

// The program on PATH, "" when there is none.
std::string findOnPath(std::string_view program);

// Sends buf as one raw job to the queue and gives the job's result lines
// (OK:RAW; FAIL:OPEN:1801 unknown queue; FAIL:OPEN:5 not allowed;
// FAIL:DOC:1804 raw refused), or "" with run.err set for other failures.
// Throws PrintError when lp is not installed.
struct QueueRun {
  std::string lines;
  std::string err;
  bool failed = false;
  std::string command;
};
QueueRun sendToQueue(std::string_view buf, std::string_view name, platform::Runner& runner, const std::string& lp,
                     std::chrono::milliseconds limit);

// The CUPS queues of this computer ("lpstat -e"); none without CUPS.
std::vector<Printer> discoverQueues(platform::Runner& runner, const std::string& lpstat);

}  // namespace printer
