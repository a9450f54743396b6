#include "catalog/cloudbackup/updateagent.h"

#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "platform/child.h"
#include "platform/crypto.h"

namespace catalog {

namespace {

constexpr char16_t kCP866High[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C,
    0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
    0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436,
    0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407,
    0x0457, 0x040E, 0x045E, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0};

void utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ExecRunner execRun = [](const platform::Context& ctx, const std::string& program,
                        const std::vector<std::string>& args) {
  platform::ChildCommand s;
  s.program = program;
  s.args = args;
  platform::ChildExit x = platform::runChild(s, ctx);
  return ExecOut{x.out, x.err, x.ok() ? std::string() : (x.error.empty() ? std::string("failed") : x.error)};
};

RunResult run(const platform::Context& ctx, std::chrono::milliseconds timeout, const std::string& program,
              const std::vector<std::string>& args) {
  const ExecOut x = execRun(ctx.withTimeout(timeout), program, args);
  RunResult r;
  r.ok = x.failure.empty();
  r.out = decodeCP866(x.out);
  r.err = decodeCP866(x.err);
  if (r.err.empty() && !r.ok) r.err = x.failure;
  return r;
}

std::string decodeCP866(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) utf8(out, c < 0x80 ? char32_t(c) : char32_t(kCP866High[c - 0x80]));
  return out;
}

std::optional<int> toMinutes(const json::Value& v) {
  const std::string s = jsTrim(jsOrEmpty(v));
  const size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  const std::string h = s.substr(0, colon), m = s.substr(colon + 1);
  for (char c : h + m)
    if (!digit(c)) return std::nullopt;
  const int hh = std::stoi(h), mm = std::stoi(m);
  if (hh > 23 || mm > 59) return std::nullopt;
  return hh * 60 + mm;
}

std::string newRunID(std::chrono::system_clock::time_point now) {
  static const char* const kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string t;
  if (ms <= 0) t = "0";
  while (ms > 0) {
    t.insert(t.begin(), kDigits[ms % 36]);
    ms /= 36;
  }
  const std::string r = platform::randomBytes(6);
  std::string tail;
  for (unsigned char c : r) tail += kDigits[c % 36];
  return t + "-" + tail;
}

std::vector<std::string> tailLines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace catalog
