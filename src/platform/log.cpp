#include "platform/log.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace platform {

namespace {

// Longest line written; a longer one is cut with its length.
constexpr size_t kLineMax = 16 * 1024;

// The UTF-8 sequence length at s[i], 0 when the byte there starts no valid
// sequence.
size_t utf8At(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = (c >= 0xc2 && c < 0xe0) ? 2 : (c >= 0xe0 && c < 0xf0) ? 3 : (c >= 0xf0 && c < 0xf5) ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return len;
}

void hexByte(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 15];
}

// The line's own text with every control character but the line breaks and
// tabs that the callers put there escaped (a carriage return could hide a
// line on a terminal), cut at kLineMax.
std::string lineSafe(std::string_view text) {
  std::string out;
  size_t end = std::min(text.size(), kLineMax);
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  out.reserve(end + 32);
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
      hexByte(out, c);
    else
      out += static_cast<char>(c);
  }
  if (end < text.size()) out += "…(" + std::to_string(text.size()) + " байт)";
  return out;
}

}  // namespace

std::string clientText(std::string_view s, size_t max) {
  std::string out;
  out.reserve(std::min(s.size(), max) + 24);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = utf8At(s, i);
    if (i + (len ? len : 1) > max) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (len == 0) {
      hexByte(out, c);
      ++i;
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            hexByte(out, c);
          else
            out += static_cast<char>(c);
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  if (i < s.size()) out += "…(" + std::to_string(s.size()) + " байт)";
  return out;
}

void logLine(std::string_view raw) {
  std::string safe = lineSafe(raw);
  std::string_view text = safe;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(text.size() + 24);
  line += stamp;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write keeps lines of concurrent tasks from interleaving.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void fatalLine(std::string_view text) {
  logLine(text);
  std::_Exit(1);
}

void logFailure(std::string_view what, std::string_view why) noexcept {
  try {
    std::string line(what);
    line += ": ";
    line += why;
    logLine(line);
  } catch (...) {
    // Out of memory while reporting: nothing more can be done here.
  }
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: keep valid printable sequences, escape invalid bytes.
    int len = (c >= 0xf0 && c < 0xf8) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc2 && c < 0xe0) ? 2 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) ok = false;
    if (!ok) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace platform
