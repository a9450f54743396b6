#include "printer/cups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/process.h"

namespace printer {

namespace {

bool containsNoCase(std::string_view hay, std::string_view needle) {
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (needle.size() > hay.size()) return false;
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
  explicit JobFile(std::string_view buf) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zk-print-XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) throw PrintError(std::string("Не удалось подготовить задание печати: ") + std::strerror(errno));
    path_ = tmpl;
    std::size_t off = 0;
    while (off < buf.size()) {
      const ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n <= 0) {
        ::close(fd);
        throw PrintError(std::string("Не удалось подготовить задание печати: ") + std::strerror(errno));
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~JobFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool isQueueName(std::string_view n) {
  if (n.empty() || n.size() > 127 || n.front() == '-') return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#') return false;
  return true;
}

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

QueueRun sendToQueue(std::string_view buf, std::string_view name, platform::Runner& runner, const std::string& lp,
                     std::chrono::milliseconds limit) {
  QueueRun out;
  if (lp.empty())
    throw PrintError(fmt::format(
        "Очередь печати «{}» на этом компьютере недоступна: CUPS не установлен (нет программы lp). Укажите "
        "сетевой адрес принтера tcp://IP:9100 или USB-принтер этого компьютера (printer:/dev/usb/lp0).",
        name));
  if (!isQueueName(name)) {
    out.lines = "FAIL:OPEN:1801";
    return out;
  }
  JobFile job(buf);
  const std::vector<std::string> args = {"-d", std::string(name), "-t", "ZENK POS", "-o", "raw", "--", job.path()};
  out.command = lp;
  for (const auto& a : args) out.command += " " + a;
  const platform::RunResult r = runner.run(lp, args, limit);
  if (r.ok()) {
    out.lines = "OK:RAW";
    return out;
  }
  const std::string& t = r.output;
  if (r.error == "signal: killed")
    out.lines = "FAIL:WRITE:110";
  else if (containsNoCase(t, "does not exist") || containsNoCase(t, "unknown destination") ||
           containsNoCase(t, "not found"))
    out.lines = "FAIL:OPEN:1801";
  else if (containsNoCase(t, "forbidden") || containsNoCase(t, "not authorized") ||
           containsNoCase(t, "permission denied") || containsNoCase(t, "not allowed"))
    out.lines = "FAIL:OPEN:5";
  else if (containsNoCase(t, "raw") && (containsNoCase(t, "unsupported") || containsNoCase(t, "not supported")))
    out.lines = "FAIL:DOC:1804";
  out.err = t.empty() ? r.error : t;
  out.failed = true;
  return out;
}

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
