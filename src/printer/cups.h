#pragma once
// The print queue form of "printer:" addresses on this system: a name that
// is not a printer device file is a CUPS queue. One raw job titled
// "ZENK POS" goes through the system's lp tool, the queue name always one
// argument of its own (never command or shell text). Without CUPS the
// address is refused with a message saying which addresses work here.
#include <chrono>
#include <mutex>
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
// A job of ours still on its queue after this long is stuck.
inline constexpr std::chrono::minutes kStuckAfter{3};

// Whether the name can be a CUPS queue name: 1 to 127 bytes, printable,
// without blanks, "/", "\\", "?", "'", '"' or "#", not starting with "-".
bool isQueueName(std::string_view name);

// The program on PATH, "" when there is none.
std::string findOnPath(std::string_view program);

// The CUPS tools by path ("" when missing). env, when present, runs them
// with LC_ALL=C so that their answers read the same on every system.
struct QueueTools {
  std::string lp, lpstat, cancel, env;
};
QueueTools queueTools();

// The jobs this program handed to CUPS ("<queue>-<n>", all titled
// "ZENK POS") and when. CUPS does not list job titles, so our own jobs are
// the ones noted here; a job still queued past kStuckAfter, or on a stopped
// queue, is cancelled before the next job to that queue, so that it does
// not come out together with the new one. Thread-safe.
class QueueJobs {
 public:
  using Clock = std::chrono::steady_clock;
  void add(const std::string& queue, const std::string& id, Clock::time_point at);
  bool any(std::string_view queue) const;
  // Our jobs among the listed (not completed) ones that are stuck; jobs of
  // the queue no longer listed are forgotten.
  std::vector<std::string> stuck(std::string_view queue, const std::vector<std::string>& listed, bool stopped,
                                 Clock::time_point now);
  void forget(const std::string& id);

 private:
  struct Job {
    std::string queue, id;
    Clock::time_point at;
  };
  mutable std::mutex mu_;
  std::vector<Job> jobs_;
};
QueueJobs& queueJobs();

// Sends buf as one raw job to the queue and gives the job's result lines
// ("PURGED:<n>" when stuck jobs of ours were cancelled first; OK:RAW;
// FAIL:OPEN:1801 unknown queue; FAIL:OPEN:5 not allowed; FAIL:DOC:1804 raw
// refused), or no result line with err set for other failures. The queue
// name and every value are arguments of their own, never shell text.
// Throws PrintError when lp is not installed.
struct QueueRun {
  std::string lines;
  std::string err;
  bool failed = false;
  std::string command;
};
QueueRun sendToQueue(std::string_view buf, std::string_view name, platform::Runner& runner, const QueueTools& tools,
                     std::chrono::milliseconds limit, QueueJobs& jobs = queueJobs(),
                     QueueJobs::Clock::time_point now = QueueJobs::Clock::now());

// The CUPS queues of this computer ("lpstat -e"); none without CUPS.
std::vector<Printer> discoverQueues(platform::Runner& runner, const std::string& lpstat);

}  // namespace printer
