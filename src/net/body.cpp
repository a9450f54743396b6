#include "net/body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace net {

namespace {

// The process's one account of body bytes in memory.
struct Budget {
  std::mutex mu;
  std::condition_variable cv;
  BodyLimits limits;
  size_t used = 0;

  bool tryTake(size_t n) {
    std::lock_guard<std::mutex> l(mu);
    if (used + n > limits.memoryBudget) return false;
    used += n;
    return true;
  }
  // Waits for room; a piece larger than the whole budget waits for an
  // empty one. False when ctx ended first.
  bool take(size_t n, const platform::Context& ctx) {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      if (used + n <= limits.memoryBudget || used == 0) {
        used += n;
        return true;
      }
      if (ctx.cancelled()) return false;
      cv.wait_for(l, std::chrono::milliseconds(50));
    }
  }
  void give(size_t n) {
    if (n == 0) return;
    {
      std::lock_guard<std::mutex> l(mu);
      used -= std::min(used, n);
    }
    cv.notify_all();
  }
};

Budget& budget() {
  static Budget* b = new Budget();  // used by connection threads until the process ends
  return *b;
}

[[noreturn]] void fileError(const std::string& what) {
  throw std::runtime_error("net: request body file: " + what + ": " + std::strerror(errno));
}

// An unnamed file (mode 0600) in the folder; where the file system cannot
// make one, a named one removed at once.
int openSpoolFile(const std::string& dir) {
  std::string d = dir;
  if (d.empty()) {
    const char* t = std::getenv("TMPDIR");
    d = t && *t ? t : "/tmp";
  }
  int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = d + "/.body-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) fileError("create in " + d);
  ::unlink(tmpl.c_str());
  return fd;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) fileError("write");
    p += k;
    n -= size_t(k);
  }
}

class SpoolReader : public BodyReader {
 public:
  SpoolReader(std::shared_ptr<BodySpool> s, size_t length)
      : s_(std::move(s)), end_(std::min(length, s_->size())) {}
  size_t read(char* buf, size_t n) override {
    if (off_ >= end_) return 0;
    size_t k = s_->readAt(off_, buf, std::min(n, end_ - off_));
    off_ += k;
    return k;
  }

 private:
  std::shared_ptr<BodySpool> s_;
  size_t end_;
  size_t off_ = 0;
};

class ChainedBody : public BodyReader {
 public:
  ChainedBody(std::shared_ptr<BodyReader> head, std::shared_ptr<BodyReader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  size_t read(char* buf, size_t n) override {
    if (head_) {
      if (size_t k = head_->read(buf, n)) return k;
      head_.reset();
    }
    return rest_ ? rest_->read(buf, n) : 0;
  }

 private:
  std::shared_ptr<BodyReader> head_, rest_;
};

}  // namespace

std::shared_ptr<BodyReader> chainBodies(std::shared_ptr<BodyReader> head, std::shared_ptr<BodyReader> rest) {
  return std::make_shared<ChainedBody>(std::move(head), std::move(rest));
}

void setBodyLimits(const BodyLimits& l) {
  auto& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  b.limits = l;
}

BodyLimits bodyLimits() {
  auto& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  return b.limits;
}

size_t bodyMemoryInUse() {
  auto& b = budget();
  std::lock_guard<std::mutex> g(b.mu);
  return b.used;
}

void BodySpool::Pages::reserve(size_t n) {
  if (n <= cap) return;
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  n = (n + page - 1) / page * page;
  void* q = p ? ::mremap(p, cap, n, MREMAP_MAYMOVE) : ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (q == MAP_FAILED) throw std::bad_alloc();
  p = static_cast<char*>(q);
  cap = n;
}

void BodySpool::Pages::append(std::string_view d) {
  std::memcpy(p + size, d.data(), d.size());
  size += d.size();
}

void BodySpool::Pages::release() {
  if (p) ::munmap(p, cap);
  p = nullptr;
  size = cap = 0;
}

BodySpool::BodySpool() = default;

BodySpool::~BodySpool() {
  budget().give(charged_);
  if (fd_ >= 0) ::close(fd_);
}

void BodySpool::spill() {
  fd_ = openSpoolFile(bodyLimits().spoolDir);
  writeAll(fd_, mem_.p, mem_.size);
  mem_.release();
  budget().give(charged_);
  charged_ = 0;
}

void BodySpool::append(std::string_view data) {
  if (data.empty()) return;
  dropText();  // a text handed out before no longer covers the content
  if (fd_ < 0) {
    size_t want = mem_.size + data.size();
    size_t max = bodyLimits().inMemoryMax;
    if (want <= max) {
      if (want <= charged_) {
        mem_.append(data);
        size_ = mem_.size;
        return;
      }
      // Grow in steps charged ahead, so the budget counts what is held.
      size_t cap = std::min(max, std::max({want, charged_ * 2, size_t(16 * 1024)}));
      if (budget().tryTake(cap - charged_)) {
        try {
          mem_.reserve(cap);
        } catch (...) {
          budget().give(cap - charged_);
          throw;
        }
        charged_ = cap;
        mem_.append(data);
        size_ = mem_.size;
        return;
      }
    }
    spill();
  }
  if (::lseek(fd_, 0, SEEK_END) < 0) fileError("seek");
  writeAll(fd_, data.data(), data.size());
  size_ += data.size();
}

size_t BodySpool::readAt(size_t off, char* buf, size_t n) const {
  if (off >= size_ || n == 0) return 0;
  n = std::min(n, size_ - off);
  if (fd_ < 0) {
    std::memcpy(buf, mem_.p + off, n);
    return n;
  }
  for (;;) {
    ssize_t k = ::pread(fd_, buf, n, off_t(off));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) fileError("read");
    return size_t(k);
  }
}

std::string_view BodySpool::text(const platform::Context& ctx) {
  if (fd_ < 0) return mem_.view();
  if (loaded_.size == size_) return loaded_.view();
  if (!budget().take(size_, ctx)) throw std::runtime_error("net: request body: cancelled while waiting for memory");
  charged_ += size_;
  try {
    loaded_.reserve(size_);
  } catch (...) {
    dropText();
    throw;
  }
  while (loaded_.size < size_) {
    size_t k = readAt(loaded_.size, loaded_.p + loaded_.size, size_ - loaded_.size);
    if (k == 0) {
      dropText();
      fileError("short read");
    }
    loaded_.size += k;
  }
  return loaded_.view();
}

void BodySpool::dropText() {
  // In a file the only memory charged is the text read from it.
  if (fd_ < 0) return;
  budget().give(charged_);
  charged_ = 0;
  loaded_.release();
}

std::string BodySpool::copy() const {
  std::string out(size_, '\0');
  size_t got = 0;
  while (got < size_) {
    size_t k = readAt(got, out.data() + got, size_ - got);
    if (k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

std::shared_ptr<BodyReader> spoolReader(std::shared_ptr<BodySpool> s, size_t length) {
  return std::make_shared<SpoolReader>(std::move(s), length);
}

std::shared_ptr<BodySpool> spoolBody(BodyReader* r, size_t limit, bool* failed) {
  if (failed) *failed = false;
  auto* k = dynamic_cast<KeepingBody*>(r);
  if (k && k->whole() && k->kept()->size() == 0 && limit < k->keepLimit()) {
    // Nothing read yet: read through the keeper and share what it keeps,
    // one copy instead of two.
    const auto& kept = k->kept();
    {
      char buf[64 * 1024];
      try {
        while (kept->size() <= limit) {
          size_t n = k->read(buf, std::min(sizeof buf, limit + 1 - kept->size()));
          if (n == 0) break;
        }
      } catch (const std::exception&) {
        if (failed) *failed = true;
      }
      if (k->whole()) return kept;
    }
  }
  auto s = std::make_shared<BodySpool>();
  if (!r) return s;
  char buf[64 * 1024];
  try {
    while (s->size() <= limit) {
      size_t want = limit == SIZE_MAX ? sizeof buf : std::min(sizeof buf, limit + 1 - s->size());
      size_t n = r->read(buf, want);
      if (n == 0) break;
      s->append(std::string_view(buf, n));
    }
  } catch (const std::exception&) {
    if (failed) *failed = true;
  }
  return s;
}

KeepingBody::KeepingBody(std::shared_ptr<BodyReader> in, size_t keepLimit)
    : in_(std::move(in)), kept_(std::make_shared<BodySpool>()), limit_(keepLimit) {}

size_t KeepingBody::read(char* buf, size_t n) {
  size_t k = in_->read(buf, n);
  if (whole_ && k > 0) {
    if (kept_->size() + k > limit_) {
      whole_ = false;
    } else {
      kept_->append(std::string_view(buf, k));
    }
  }
  return k;
}

}  // namespace net
