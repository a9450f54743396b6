/*
 * Sends raw print jobs to CUPS queues by running the lp, lpstat and cancel tools with separate
 * argument lists, optionally under env LC_ALL=C so their output can be matched against the phrases
 * searched here. sendToQueue checks the queue name and first asks purgeStuck to cancel this
 * program's earlier jobs that are still queued, either too long or on a disabled queue. It then
 * writes the bytes to a private temporary file, runs lp on it and records the returned job id in
 * QueueJobs. QueueJobs is the shared, mutex-guarded record of those ids: lp success adds to it,
 * and stuck and forget prune it. Failures of lp are turned into result lines by searching its
 * output for known phrases.
 */
#include "printer/cups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"

namespace printer {

namespace {

// Case-insensitive substring search that folds ASCII letters only, so other bytes, UTF-8 included,
// must match exactly; an empty needle always matches.
bool containsNoCase(std::string_view hay, std::string_view needle) {
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (needle.size() > hay.size()) return false;
  // Tries every start where the needle still fits: for a 5-byte hay and a 3-byte needle, i runs 0
  // to 2.
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && low(hay[i + k]) == low(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// The job in a file of its own (owner only), removed when done.
class JobFile {
 public:
  // mkstemp replaces the X's with a unique name and opens the file. The loop writes all of buf
  // because one write may take fewer bytes than asked.
  explicit JobFile(std::string_view buf) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zk-print-XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) throw PrintError(std::string("Не удалось подготовить задание печати: ") + std::strerror(errno));
    path_ = tmpl;
    std::size_t off = 0;
    while (off < buf.size()) {
      const ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      // A return of 0 also counts as failure, so a write that makes no progress ends the loop
      // instead of spinning.
      if (n <= 0) {
        ::close(fd);
        throw PrintError(std::string("Не удалось подготовить задание печати: ") + std::strerror(errno));
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // Removes the file once the job object goes out of scope, after lp has run on its path.
  ~JobFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs one CUPS tool, under env LC_ALL=C when env is there.
platform::RunResult runTool(platform::Runner& runner, const QueueTools& t, const std::string& program,
                            std::vector<std::string> args, std::chrono::milliseconds limit) {
  // With env the call becomes env LC_ALL=C program args, e.g. env LC_ALL=C /usr/bin/lpstat -p q;
  // args is a local copy, so the insert does not reach the caller.
  if (t.env.empty()) return runner.run(program, args, limit);
  args.insert(args.begin(), {"LC_ALL=C", program});
  return runner.run(t.env, args, limit);
}

// Splits on '\n' without copying, so the views point into t's text, which must outlive them.
// "a\nb\n" gives a and b with no empty last line; carriage returns stay in.
std::vector<std::string_view> outputLines(std::string_view t) {
  std::vector<std::string_view> out;
  while (!t.empty()) {
    const std::size_t nl = t.find('\n');
    out.push_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

// "<queue>-<digits>" of that queue.
bool isJobOf(std::string_view id, std::string_view queue) {
  // At least one digit must follow the dash: for queue "q", "q-12" passes, while "q-", "q-1a" and
  // "qq-1" fail.
  if (id.size() <= queue.size() + 1 || !id.starts_with(queue) || id[queue.size()] != '-') return false;
  for (char c : id.substr(queue.size() + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Limits each lpstat and cancel call, separately from the lp job's own limit.
constexpr std::chrono::seconds kToolTimeout{5};

// Cancels our stuck jobs on the queue; how many were cancelled.
int purgeStuck(std::string_view name, platform::Runner& runner, const QueueTools& t, QueueJobs& jobs,
               QueueJobs::Clock::time_point now) {
  // Skips the purge when a tool is missing or no job of ours is recorded for this queue, so most
  // prints run no lpstat at all.
  if (t.lpstat.empty() || t.cancel.empty() || !jobs.any(name)) return 0;
  const std::string q(name);
  const platform::RunResult listed = runTool(runner, t, t.lpstat, {"-W", "not-completed", "-o", q}, kToolTimeout);
  // If listing fails, nothing is cancelled or forgotten.
  if (!listed.ok()) return 0;
  std::vector<std::string> ids;
  for (std::string_view l : outputLines(listed.output)) {
    // The id is the first field of each line; a line without blanks is taken whole.
    const std::string_view id = l.substr(0, l.find_first_of(" \t"));
    if (isJobOf(id, name)) ids.emplace_back(id);
  }
  const platform::RunResult state = runTool(runner, t, t.lpstat, {"-p", q}, kToolTimeout);
  // A failed state query counts as not stopped; on a disabled queue every listed job of ours
  // counts as stuck, whatever its age.
  const bool stopped = state.ok() && containsNoCase(state.output, " disabled since");
  int purged = 0;
  for (const std::string& id : jobs.stuck(name, ids, stopped, now)) {
    if (runTool(runner, t, t.cancel, {id}, kToolTimeout).ok()) ++purged;
    // Forgotten whether or not cancel succeeded, so each job is tried once; only successful
    // cancels count toward PURGED.
    jobs.forget(id);
  }
  return purged;
}

}  // namespace

void QueueJobs::add(const std::string& queue, const std::string& id, Clock::time_point at) {
  std::lock_guard l(mu_);
  jobs_.push_back(Job{queue, id, at});
}

bool QueueJobs::any(std::string_view queue) const {
  std::lock_guard l(mu_);
  for (const Job& j : jobs_)
    if (j.queue == queue) return true;
  return false;
}

// One pass under the lock. Other queues' jobs are kept; this queue's jobs missing from listed are
// dropped. The rest are kept and also returned when the queue is stopped or they are older than
// kStuckAfter. E.g. a job added at t and listed at t+4min is returned, but at t+2min only on a
// stopped queue.
std::vector<std::string> QueueJobs::stuck(std::string_view queue, const std::vector<std::string>& listed,
                                          bool stopped, Clock::time_point now) {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  std::vector<Job> keep;
  for (Job& j : jobs_) {
    if (j.queue != queue) {
      keep.push_back(std::move(j));
      continue;
    }
    bool queued = false;
    for (const std::string& id : listed) queued = queued || id == j.id;
    if (!queued) continue;  // printed or cancelled meanwhile
    if (stopped || now - j.at > kStuckAfter) out.push_back(j.id);
    keep.push_back(std::move(j));
  }
  jobs_ = std::move(keep);
  return out;
}

void QueueJobs::forget(const std::string& id) {
  std::lock_guard l(mu_);
  // Drops every record with this id, whatever its queue.
  std::erase_if(jobs_, [&](const Job& j) { return j.id == id; });
}

QueueJobs& queueJobs() {
  // One process-wide record, created on first use and the default for sendToQueue, so separate
  // calls see each other's jobs.
  static QueueJobs jobs;
  return jobs;
}

QueueTools queueTools() { return QueueTools{findOnPath("lp"), findOnPath("lpstat"), findOnPath("cancel"), findOnPath("env")}; }

bool isQueueName(std::string_view n) {
  // Bytes from 0x80 up pass because c is unsigned, so UTF-8 names are accepted.
  if (n.empty() || n.size() > 127 || n.front() == '-') return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#') return false;
  return true;
}

// Returns the first dir/program that access reports executable, in PATH order. Empty entries are
// skipped, and /usr/bin:/bin is used when PATH is unset.
std::string findOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "/usr/bin:/bin";
  while (!p.empty()) {
    const std::size_t colon = p.find(':');
    const std::string_view dir = p.substr(0, colon);
    if (!dir.empty()) {
      const std::string full = std::string(dir) + "/" + std::string(program);
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return "";
}

QueueRun sendToQueue(std::string_view buf, std::string_view name, platform::Runner& runner, const QueueTools& tools,
                     std::chrono::milliseconds limit, QueueJobs& jobs, QueueJobs::Clock::time_point now) {
  QueueRun out;
  // Without lp no queue can be reached, so this throws rather than returning a result line.
  if (tools.lp.empty())
    throw PrintError(fmt::format(
        "Очередь печати «{}» на этом компьютере недоступна: CUPS не установлен (нет программы lp). Укажите "
        "сетевой адрес принтера tcp://IP:9100 или USB-принтер этого компьютера (printer:/dev/usb/lp0).",
        name));
  if (!isQueueName(name)) {
    // An invalid name reads as an unknown queue, and no tool is run.
    out.lines = "FAIL:OPEN:1801";
    return out;
  }
  // Stuck jobs are cancelled before the new one is queued, and their count leads the result lines.
  const int purged = purgeStuck(name, runner, tools, jobs, now);
  const std::string head = purged > 0 ? fmt::format("PURGED:{}\n", purged) : std::string();
  JobFile job(buf);
  // "--" ends the options, so the file path is never read as one.
  const std::vector<std::string> args = {"-d", std::string(name), "-t", "ZENK POS", "-o", "raw", "--", job.path()};
  // Text for reporting only; it leaves out the env prefix that runTool may add.
  out.command = tools.lp;
  for (const auto& a : args) out.command += " " + a;
  const platform::RunResult r = runTool(runner, tools, tools.lp, args, limit);
  if (r.ok()) {
    // "request id is <queue>-<n> (1 file(s))": the job is ours.
    constexpr std::string_view said = "request id is ";
    // When no matching id is found, the job still reports OK but is not tracked for purging.
    if (const std::size_t at = r.output.find(said); at != std::string::npos) {
      const std::string_view rest = std::string_view(r.output).substr(at + said.size());
      const std::string_view id = rest.substr(0, rest.find_first_of(" \t\r\n"));
      if (isJobOf(id, name)) jobs.add(std::string(name), std::string(id), now);
    }
    out.lines = head + "OK:RAW";
    return out;
  }
  const std::string& t = r.output;
  std::string line;
  if (r.error == "signal: killed")
    line = "FAIL:WRITE:110";
  else if (containsNoCase(t, "does not exist") || containsNoCase(t, "unknown destination") ||
           containsNoCase(t, "not found"))
    line = "FAIL:OPEN:1801";
  else if (containsNoCase(t, "forbidden") || containsNoCase(t, "not authorized") ||
           containsNoCase(t, "permission denied") || containsNoCase(t, "not allowed"))
    line = "FAIL:OPEN:5";
  else if (containsNoCase(t, "raw") && (containsNoCase(t, "unsupported") || containsNoCase(t, "not supported")))
    line = "FAIL:DOC:1804";
  // An unmatched failure leaves line empty, so lines holds only the PURGED head or nothing. err
  // then carries lp's output, or the runner's error when lp printed nothing.
  out.lines = head + line;
  out.err = t.empty() ? r.error : t;
  out.failed = true;
  return out;
}

// Takes one queue name per line of lpstat -e and skips any line that fails isQueueName, blank or
// carriage-return lines included. Having no driver, each printer's label type and raw flag rest on
// its name alone.
std::vector<Printer> discoverQueues(platform::Runner& runner, const std::string& lpstat) {
  std::vector<Printer> out;
  if (lpstat.empty()) return out;
  const platform::RunResult r = runner.run(lpstat, {"-e"}, std::chrono::seconds(5));
  if (!r.ok()) return out;
  std::size_t from = 0;
  while (from < r.output.size()) {
    std::size_t nl = r.output.find('\n', from);
    if (nl == std::string::npos) nl = r.output.size();
    const std::string name = r.output.substr(from, nl - from);
    if (isQueueName(name)) out.push_back(makePrinter(name, "", ""));
    from = nl + 1;
  }
  return out;
}

}  // namespace printer
