#pragma once
// Request bodies kept to be read more than once (a handler reads the body,
// then hands the request on) or whole (a JSON body). Small ones stay in
// memory within one budget for the whole process; a larger one, or any once
// the budget is spent, goes to an unnamed temporary file that disappears
// when it is closed, also when the process dies. Nothing here times out: a
// slow upload costs a file, not memory.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"
#include "platform/context.h"

namespace net {

struct BodyLimits {
  // Request body bytes all requests together may hold in memory.
  size_t memoryBudget = size_t(64) << 20;
  // One body past this size goes to a file.
  size_t inMemoryMax = size_t(1) << 20;
  // The folder of the files; empty: the system's temporary folder.
  std::string spoolDir;
};
void setBodyLimits(const BodyLimits& l);
BodyLimits bodyLimits();
// Request body bytes held in memory now (tests, diagnostics).
size_t bodyMemoryInUse();

class BodySpool {
 public:
  BodySpool();
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // Adds bytes at the end. Throws std::runtime_error when the file cannot
  // be made or written.
  void append(std::string_view data);
  size_t size() const { return size_; }
  bool inFile() const { return fd_ >= 0; }
  // Copies up to n bytes from offset off; 0 at or past the end.
  size_t readAt(size_t off, char* buf, size_t n) const;
  // The whole content as one text. A body in a file is read into memory
  // charged to the budget, waiting for room while ctx lasts (throws
  // platform's cancellation error when it ends first). The view stays valid
  // until the next append or the end of the spool.
  std::string_view text(const platform::Context& ctx);
  // Gives back the memory of a text() read from the file.
  void dropText();
  // The content as a std::string (tests, small bodies).
  std::string copy() const;

 private:
  // Pages of its own, given back to the system when freed: freed heap
  // memory of many large bodies would stay with the process.
  struct Pages {
    char* p = nullptr;
    size_t size = 0, cap = 0;
    Pages() = default;
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    ~Pages() { release(); }
    void reserve(size_t n);  // throws std::bad_alloc
    void append(std::string_view d);  // within the reserved room
    void release();
    std::string_view view() const { return {p, size}; }
  };

  void spill();
  Pages mem_;
  size_t charged_ = 0;  // bytes charged to the budget: mem_'s room, or in a file the loaded text
  Pages loaded_;        // the file's content once text() asked for it
  int fd_ = -1;
  size_t size_ = 0;
};

// A reader over a spool's first `length` bytes (all when npos).
std::shared_ptr<BodyReader> spoolReader(std::shared_ptr<BodySpool> s, size_t length = std::string::npos);

// A reader giving head's bytes, then rest's (either may be null).
std::shared_ptr<BodyReader> chainBodies(std::shared_ptr<BodyReader> head, std::shared_ptr<BodyReader> rest);

// Reads r up to `limit` bytes (one more tells that the body was longer)
// into a spool. A failing read ends the body there and sets *failed.
std::shared_ptr<BodySpool> spoolBody(BodyReader* r, size_t limit, bool* failed = nullptr);

// Passes reads through and keeps the first `keepLimit` bytes read, so that
// a request a handler has begun to read can be handed on whole.
class KeepingBody : public BodyReader {
 public:
  KeepingBody(std::shared_ptr<BodyReader> in, size_t keepLimit);
  size_t read(char* buf, size_t n) override;
  // Everything read so far was kept.
  bool whole() const { return whole_; }
  size_t keepLimit() const { return limit_; }
  const std::shared_ptr<BodySpool>& kept() const { return kept_; }
  const std::shared_ptr<BodyReader>& inner() const { return in_; }

 private:
  std::shared_ptr<BodyReader> in_;
  std::shared_ptr<BodySpool> kept_;
  size_t limit_;
  bool whole_ = true;
};

}  // namespace net
