#include "nodestatic/reader.h"

#include "json/utf8.h"

#include <charconv>
#include <string>

namespace nodestatic::reader {
namespace {

constexpr int kMaxDepth = 512;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || c == '\'') {
    static const char* hex = "0123456789abcdef";
    std::string s = "'\\x";
    s += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
    s += hex[static_cast<unsigned char>(c) & 0xF];
    return s + "'";
  }
  return std::string("'") + c + "'";
}

// A cursor over one text; every method advances past what it checked.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  void blanks() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  std::size_t pos() const { return i_; }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  [[noreturn]] void fail(const char* context) const {
    if (atEnd()) throw Error("unexpected end of JSON input");
    throw Error("invalid character " + describe(s_[i_]) + " " + context + " at offset " +
                std::to_string(i_));
  }

  void expect(char c, const char* context) {
    if (peek() != c || atEnd()) fail(context);
    ++i_;
  }

  // Skips one value and returns its raw text.
  std::string_view value(int depth = 0) {
    if (depth > kMaxDepth) throw Error("exceeded max depth");
    blanks();
    std::size_t start = i_;
    if (atEnd()) fail("looking for beginning of value");
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      blanks();
      if (peek() == '}' && !atEnd()) {
        ++i_;
      } else {
        for (;;) {
          blanks();
          if (peek() != '"' || atEnd()) fail("looking for beginning of object key string");
          string(nullptr);
          blanks();
          expect(':', "after object key");
          value(depth + 1);
          blanks();
          if (peek() == ',' && !atEnd()) {
            ++i_;
            continue;
          }
          expect('}', "after object key:value pair");
          break;
        }
      }
    } else if (c == '[') {
      ++i_;
      blanks();
      if (peek() == ']' && !atEnd()) {
        ++i_;
      } else {
        for (;;) {
          value(depth + 1);
          blanks();
          if (peek() == ',' && !atEnd()) {
            ++i_;
            continue;
          }
          expect(']', "after array element");
          break;
        }
      }
    } else if (c == '"') {
      string(nullptr);
    } else if (c == '-' || isDigit(c)) {
      number();
    } else if (c == 't') {
      literal("true");
    } else if (c == 'f') {
      literal("false");
    } else if (c == 'n') {
      literal("null");
    } else {
      fail("looking for beginning of value");
    }
    return s_.substr(start, i_ - start);
  }

  // Reads a string at the cursor; decodes it into `out` unless null.
  void string(std::string* out) {
    expect('"', "looking for beginning of string");
    for (;;) {
      if (atEnd()) fail("in string literal");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("in string literal");
      if (c != '\\') {
        if (out) *out += c;
        ++i_;
        continue;
      }
      ++i_;
      if (atEnd()) fail("in string escape code");
      char e = s_[i_++];
      switch (e) {
        case '"': if (out) *out += '"'; break;
        case '\\': if (out) *out += '\\'; break;
        case '/': if (out) *out += '/'; break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate counts only with the low one right after it.
            if (s_.substr(i_, 2) == "\\u") {
              std::size_t save = i_;
              i_ += 2;
              std::uint32_t lo = hex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                i_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          if (out) json::detail::appendUtf8(*out, cp);
          break;
        }
        default:
          --i_;
          fail("in string escape code");
      }
    }
  }

 private:
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = atEnd() ? -1 : hexValue(s_[i_]);
      if (h < 0) fail("in \\u hexadecimal character escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return v;
  }

  void number() {
    if (peek() == '-') ++i_;
    if (atEnd() || !isDigit(peek())) fail("in numeric literal");
    if (peek() == '0') {
      ++i_;
    } else {
      while (!atEnd() && isDigit(peek())) ++i_;
    }
    if (!atEnd() && peek() == '.') {
      ++i_;
      if (atEnd() || !isDigit(peek())) fail("after decimal point in numeric literal");
      while (!atEnd() && isDigit(peek())) ++i_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++i_;
      if (atEnd() || !isDigit(peek())) fail("in exponent of numeric literal");
      while (!atEnd() && isDigit(peek())) ++i_;
    }
  }

  void literal(std::string_view word) {
    for (char w : word) {
      if (atEnd() || s_[i_] != w) fail("in literal");
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::string_view trimmed(std::string_view raw) {
  while (!raw.empty() && isBlank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
  return raw;
}

}  // namespace

std::string_view Value(std::string_view text) {
  Cursor c(text);
  std::string_view v = c.value();
  c.blanks();
  if (!c.atEnd()) c.fail("after top-level value");
  return v;
}

std::vector<std::pair<std::string, std::string_view>> Members(std::string_view raw) {
  raw = trimmed(raw);
  if (raw.empty() || raw.front() != '{') throw Error("not a JSON object");
  Cursor c(raw);
  c.expect('{', "looking for beginning of object");
  std::vector<std::pair<std::string, std::string_view>> out;
  c.blanks();
  if (c.peek() == '}') return out;
  for (;;) {
    c.blanks();
    std::string key;
    c.string(&key);
    c.blanks();
    c.expect(':', "after object key");
    std::string_view v = c.value(1);
    out.emplace_back(std::move(key), v);
    c.blanks();
    if (c.peek() == ',') {
      c.expect(',', "");
      continue;
    }
    c.expect('}', "after object key:value pair");
    break;
  }
  c.blanks();
  if (!c.atEnd()) c.fail("after object");
  return out;
}

std::vector<std::string_view> Elements(std::string_view raw) {
  raw = trimmed(raw);
  if (raw.empty() || raw.front() != '[') throw Error("not a JSON list");
  Cursor c(raw);
  c.expect('[', "looking for beginning of list");
  std::vector<std::string_view> out;
  c.blanks();
  if (c.peek() == ']') return out;
  for (;;) {
    out.push_back(c.value(1));
    c.blanks();
    if (c.peek() == ',') {
      c.expect(',', "");
      continue;
    }
    c.expect(']', "after array element");
    break;
  }
  c.blanks();
  if (!c.atEnd()) c.fail("after list");
  return out;
}

std::string String(std::string_view raw) {
  raw = trimmed(raw);
  if (raw.empty() || raw.front() != '"') throw Error("not a JSON string");
  Cursor c(raw);
  std::string out;
  c.string(&out);
  if (!c.atEnd()) c.fail("after string");
  return out;
}

bool Bool(std::string_view raw) {
  raw = trimmed(raw);
  if (raw == "true") return true;
  if (raw == "false") return false;
  throw Error("not a JSON boolean");
}

std::optional<std::int64_t> Integer(std::string_view raw) {
  raw = trimmed(raw);
  std::string_view digits = raw;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  for (char ch : digits) {
    if (!isDigit(ch)) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

std::vector<std::string> Strings(std::string_view raw) {
  std::vector<std::string> out;
  for (std::string_view e : Elements(raw)) out.push_back(String(e));
  return out;
}

}  // namespace nodestatic::reader
