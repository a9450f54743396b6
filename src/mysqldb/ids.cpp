#include "mysqldb/ids.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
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

std::string GoTime(Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos > 0) {
    char f[32];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(nanos));
    std::string frac = f;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

bool ParseGoTime(const std::string& s, Time& out) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
  } else {
    return false;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t t = ::timegm(&tm);
  out = std::chrono::system_clock::from_time_t(t - offset) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
  return true;
}

}  // namespace mysqldb
