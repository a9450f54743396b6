// The JSON writers and the number texts.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"
#include "json/writejs.h"
#include "json/num.h"
#include "json/parse_internal.h"
#include "json/utf8.h"

namespace json {

namespace {

const char kHex[] = "0123456789abcdef";

// ------------------------------------------------------------ number text

// The shortest decimal digits d1..dk that read back to x, and the exponent
// n with x = 0.d1..dk * 10^n (the k and n of ECMAScript Number::toString).
struct Shortest {
  char d[24];
  int k = 0;
  int n = 0;
  bool neg = false;
};

// x finite and not zero.
void shortest(double x, Shortest& r) {
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  r.neg = *p == '-';
  if (r.neg) ++p;
  r.k = 0;
  r.d[r.k++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') r.d[r.k++] = *p++;
  }
  ++p;  // 'e'
  bool eneg = false;
  if (*p == '+' || *p == '-') eneg = *p++ == '-';
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  r.n = (eneg ? -e : e) + 1;
}

void appendZeros(std::string& out, int count) {
  if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

// ECMAScript Number::toString of a finite non-zero x (without the sign rule
// for zero). The answer writer's float text is the same for these values.
void appendEcma(std::string& out, double x) {
  Shortest s;
  shortest(x, s);
  if (s.neg) out += '-';
  const int k = s.k, n = s.n;
  if (k <= n && n <= 21) {
    out.append(s.d, k);
    appendZeros(out, n - k);
  } else if (0 < n && n <= 21) {
    out.append(s.d, n);
    out += '.';
    out.append(s.d + n, k - n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    appendZeros(out, -n);
    out.append(s.d, k);
  } else {
    const int e = n - 1;
    out += s.d[0];
    if (k > 1) {
      out += '.';
      out.append(s.d + 1, k - 1);
    }
    out += 'e';
    out += e < 0 ? '-' : '+';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, r.ptr);
  }
}

// Shortest digits in plain notation, finite non-zero x.
void appendPlain(std::string& out, double x) {
  Shortest s;
  shortest(x, s);
  if (s.neg) out += '-';
  const int k = s.k, n = s.n;
  if (n >= k) {
    out.append(s.d, k);
    appendZeros(out, n - k);
  } else if (n > 0) {
    out.append(s.d, n);
    out += '.';
    out.append(s.d + n, k - n);
  } else {
    out += "0.";
    appendZeros(out, -n);
    out.append(s.d, k);
  }
}

[[noreturn]] void unsupported(double x) {
  throw EncodeError(std::string("json: unsupported value: ") +
                    (std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf"));
}

void appendGoFloat(std::string& out, double x) {
  if (!std::isfinite(x)) unsupported(x);
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return;
  }
  appendEcma(out, x);
}

// ECMAScript number text with NaN and infinities failing (the ordered
// object writer) or written as null (JSON.stringify).
void appendJsNumber(std::string& out, double x, bool nonFiniteIsNull) {
  if (!std::isfinite(x)) {
    if (!nonFiniteIsNull) unsupported(x);
    out += "null";
    return;
  }
  if (x == 0) {
    out += '0';
    return;
  }
  appendEcma(out, x);
}

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---------------------------------------------------------------- strings

// Bytes below 0x80 written as they are inside a string literal.
constexpr std::array<bool, 128> makeSafe(bool html) {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  if (html) {
    t['<'] = false;
    t['>'] = false;
    t['&'] = false;
  }
  return t;
}
constexpr std::array<bool, 128> kGoSafe = makeSafe(true);
constexpr std::array<bool, 128> kJsSafe = makeSafe(false);

void appendControlEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// JSON.stringify's string literal. With replace, bytes that are not valid
// UTF-8 are written as U+FFFD; without, the first one ends the literal
// early and gives false.
bool appendJsStringImpl(std::string& out, std::string_view s, bool replace) {
  out += '"';
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0, start = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (kJsSafe[c]) {
        ++i;
        continue;
      }
      out.append(p + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendControlEscape(out, c); break;
      }
      start = ++i;
      continue;
    }
    const std::size_t len = detail::utf8Len(s, i);
    if (len == 0) {
      out.append(p + start, i - start);
      if (!replace) return false;
      out += "\xEF\xBF\xBD";
      start = ++i;
      continue;
    }
    i += len;
  }
  out.append(p + start, n - start);
  out += '"';
  return true;
}

// ------------------------------------------------------------------- raw

// Raw JSON as the answer writer writes it: white space outside strings
// dropped, "<", ">", "&", U+2028 and U+2029 escaped; other bytes as they are.
[[gnu::noinline]] void appendCompactRaw(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out += "null";
    return;
  }
  std::string err;
  if (!detail::validate(raw, &err)) {
    throw EncodeError("json: error calling MarshalJSON for type json.RawMessage: " + err);
  }
  const char* p = raw.data();
  const std::size_t n = raw.size();
  bool inString = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        out.append(p + start, i - start);
        start = i + 1;
      } else if (c == '"') {
        inString = true;
      }
      continue;
    }
    if (c == '\\') {
      ++i;  // the escaped character is copied with the run
    } else if (c == '"') {
      inString = false;
    } else if (c == '<' || c == '>' || c == '&') {
      out.append(p + start, i - start);
      appendControlEscape(out, c);
      start = i + 1;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
      out.append(p + start, i - start);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(p[i + 2]) & 0xF];
      i += 2;
      start = i + 1;
    }
  }
  out.append(p + start, n - start);
}

// ---------------------------------------------------------------- writers

enum class Mode {
  Go,     // marshal(): answer writer
  JsObj,  // jsobj::MarshalJSON: answer writer, ECMAScript doubles
  Js,     // stringify(): JSON.stringify
};

template <Mode M>
void appendString(std::string& out, std::string_view s) {
  if constexpr (M == Mode::Js) {
    appendJsStringImpl(out, s, true);
  } else {
    appendGoString(out, s);
  }
}

template <Mode M>
void write(std::string& out, const Value& v);

template <Mode M>
void writeMembers(std::string& out, const std::vector<KV>& members) {
  out += '{';
  bool first = true;
  for (const KV& kv : members) {
    if (!first) out += ',';
    first = false;
    appendString<M>(out, kv.K);
    out += ':';
    write<M>(out, kv.V);
  }
  out += '}';
}

template <Mode M>
[[gnu::noinline]] void writeNumberText(std::string& out, std::string_view t) {
  if (t.empty()) {
    out += '0';
    return;
  }
  if (!detail::isJsonNumber(t)) {
    throw EncodeError("json: invalid number literal \"" + std::string(t) + "\"");
  }
  if constexpr (M == Mode::Js) {
    appendJsNumber(out, detail::jsonNumberToDouble(t), true);
  } else {
    out.append(t);
  }
}

[[gnu::noinline]] void writeDecimal(std::string& out, double d) {
  out += '"';
  out += plainNumber(d);
  out += '"';
}

// Raw JSON for JSON.stringify: read as ECMAScript would, then written.
// Kept out of write() so that its locals do not weigh on every level of a
// deeply nested value.
[[gnu::noinline]] void writeRawJs(std::string& out, std::string_view raw);

template <Mode M>
void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    // Integers exactly, in every writer: a counter or id past 2^53 keeps
    // its digits.
    case Kind::Int: appendInt(out, v.asInt()); return;
    case Kind::Uint: appendInt(out, v.asUint()); return;
    case Kind::Double:
      if constexpr (M == Mode::Go) {
        appendGoFloat(out, v.asDouble());
      } else {
        appendJsNumber(out, v.asDouble(), M == Mode::Js);
      }
      return;
    case Kind::Decimal: writeDecimal(out, v.asDouble()); return;
    case Kind::Number: writeNumberText<M>(out, v.text()); return;
    case Kind::String: appendString<M>(out, v.asString()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.ifArray()) {
        if (!first) out += ',';
        first = false;
        write<M>(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Object: writeMembers<M>(out, v.ifObject()->members()); return;
    case Kind::Map: writeMembers<M>(out, v.ifMap()->members()); return;
    case Kind::Raw:
      if constexpr (M == Mode::Js) {
        writeRawJs(out, v.text());
      } else {
        appendCompactRaw(out, v.text());
      }
      return;
  }
}

void writeRawJs(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out += "null";
    return;
  }
  ParseOptions o;
  o.objects = Objects::Ordered;
  Value parsed;
  // Raw text that does not decode is written null: the writer feeds hashes
  // and files and never fails on what it was handed.
  try {
    parsed = parse(raw, o);
  } catch (const ParseError&) {
    out += "null";
    return;
  }
  write<Mode::Js>(out, parsed);
}

}  // namespace

// ------------------------------------------------------------ public API

void appendGoString(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0, start = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (kGoSafe[c]) {
        ++i;
        continue;
      }
      out.append(p + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendControlEscape(out, c); break;
      }
      start = ++i;
      continue;
    }
    const std::size_t len = detail::utf8Len(s, i);
    if (len == 0) {
      out.append(p + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
      out.append(p + start, i - start);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(p[i + 2]) & 0xF];
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(p + start, n - start);
  out += '"';
}

bool appendJSString(std::string& out, std::string_view s) {
  return appendJsStringImpl(out, s, false);
}

std::string marshal(const Value& v) {
  std::string out;
  marshalTo(out, v);
  return out;
}

void marshalTo(std::string& out, const Value& v) { write<Mode::Go>(out, v); }

std::string marshalLine(const Value& v) {
  std::string out;
  write<Mode::Go>(out, v);
  out += '\n';
  return out;
}

std::string stringify(const Value& v) {
  std::string out;
  stringifyTo(out, v);
  return out;
}

void stringifyTo(std::string& out, const Value& v) { write<Mode::Js>(out, v); }

void writeJSJSON(std::string& b, const Value& v) { write<Mode::Js>(b, v); }

std::string jsNumberOut(double f) {
  std::string out;
  appendJsNumber(out, f, true);
  return out;
}

std::string jsNumberToString(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (x == 0) return "0";
  std::string out;
  appendEcma(out, x);
  return out;
}

std::string goFloat(double x) {
  std::string out;
  appendGoFloat(out, x);
  return out;
}

std::string plainNumber(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  std::string out;
  appendPlain(out, x);
  return out;
}

void marshalJsNumbersTo(std::string& out, const Value& v) { write<Mode::JsObj>(out, v); }

}  // namespace json
