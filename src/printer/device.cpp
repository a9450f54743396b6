#include "printer/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace printer {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isDeviceType(mode_t m) { return S_ISCHR(m) || S_ISFIFO(m); }

std::string fail(std::string_view step, long code) { return "FAIL:" + std::string(step) + ":" + std::to_string(code); }

// Devices of one folder whose names are "lp" and digits.
void listFolder(const std::string& dir, const std::string& shown, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.size() < 3 || n.substr(0, 2) != "lp" || !allDigits(n.substr(2))) continue;
    struct stat st;
    if (lstat((dir + "/" + std::string(n)).c_str(), &st) != 0 || !isDeviceType(st.st_mode)) continue;
    names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const auto& n : names) out.push_back(shown + n);
}

// Keeps a write to a device whose reader has gone from raising SIGPIPE in
// this thread: the signal is blocked while writing and a pending one is
// taken away afterwards, so the write fails with EPIPE instead.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!wasPending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace

bool isDeviceName(std::string_view name) {
  if (name.substr(0, 5) != "/dev/") return false;
  name.remove_prefix(5);
  if (name.substr(0, 4) == "usb/") name.remove_prefix(4);
  return name.size() > 2 && name.substr(0, 2) == "lp" && allDigits(name.substr(2));
}

std::string writeDevice(std::string_view buf, std::string_view name, const std::string& devRoot,
                        std::chrono::milliseconds limit) {
  if (!isDeviceName(name)) return fail("OPEN", 1801);
  const std::string path = devRoot + std::string(name.substr(4));
  // Non-blocking, so that a device nobody reads cannot hold the job past
  // its limit; no symbolic links, no controlling terminal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENXIO || e == ENODEV || e == ENOTDIR) return fail("OPEN", 2);
    if (e == EACCES || e == EPERM || e == EROFS) return fail("OPEN", 5);
    if (e == ELOOP) return fail("OPEN", 1801);
    return fail("OPEN", e);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !isDeviceType(st.st_mode)) {
    ::close(fd);
    return fail("OPEN", 1801);
  }
  const NoSigpipe guard;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  std::string result = "OK:RAW";
  bool hangUp = false;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = fail("WRITE", errno);
      break;
    }
    if (hangUp) {  // the device reported an error and still takes nothing
      result = fail("WRITE", EIO);
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      result = done > 0 ? fail("SHORT", static_cast<long>(done)) : fail("WRITE", ETIMEDOUT);
      break;
    }
    // An error or hang-up: the next write reports what it is.
    hangUp = (p.revents & (POLLERR | POLLHUP)) != 0;
  }
  ::close(fd);
  return result;
}

std::vector<Printer> discoverDevices(const std::string& devRoot) {
  std::vector<std::string> names;
  listFolder(devRoot + "/usb", "/dev/usb/", names);
  listFolder(devRoot, "/dev/", names);
  std::vector<Printer> out;
  for (auto& n : names) out.push_back(makePrinter(n, "", ""));
  return out;
}

}  // namespace printer
