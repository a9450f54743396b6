#include "mysqldb/ids.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace mysqldb {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::uint64_t kCounterSpan = 36ull * 36 * 36 * 36;  // 1679616

std::atomic<std::uint64_t> counter{0};

void appendBase36(std::string& out, std::uint64_t v) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kDigits[v % 36];
    v /= 36;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// Uniform base-36 digits from the cryptographic source: bytes of 252 and
// above are thrown away so that every digit is equally likely.
void appendRandomDigits(std::string& out, size_t count) {
  unsigned char buf[32];
  while (count > 0) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("random source failed");
    for (unsigned char b : buf) {
      if (count == 0) break;
      if (b >= 252) continue;
      out += kDigits[b % 36];
      --count;
    }
  }
}

void formatTime(char* out, size_t size, Time t, char sep, const char* tail) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  std::snprintf(out, size, "%04d-%02u-%02u%c%02d:%02d:%02d.%03d%s", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()),
                tail);
}

}  // namespace

std::string NewID() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::string id;
  id.reserve(25);
  id += 'c';
  appendBase36(id, static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
  std::uint64_t c = (counter.fetch_add(1, std::memory_order_relaxed) + 1) % kCounterSpan;
  std::string part;
  appendBase36(part, c);
  id.append(4 - part.size(), '0');
  id += part;
  if (id.size() < 25) appendRandomDigits(id, 25 - id.size());
  return id;
}

std::string JSTime(Time t) {
  char buf[48];
  formatTime(buf, sizeof buf, t, 'T', "Z");
  return buf;
}

std::string DBTime(Time t) {
  char buf[48];
  formatTime(buf, sizeof buf, t, ' ', "");
  return buf;
}

}  // namespace mysqldb
