// The JSON reader: Boost.JSON's event parser feeding json::Value.
//
// Boost reads the syntax; number values are taken from their source text
// (Boost's own double conversion is not always the nearest double), strings
// are checked for UTF-8 here so that every mode uses the same definition.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "json/json.h"
#include "json/num.h"
#include "json/parse_internal.h"
#include "json/utf8.h"

namespace json {

namespace {

namespace bj = boost::json;

enum class Ctx : std::uint8_t { Array, Object };

// What the handlers of both readers share: the open containers, so that a
// failure can be described.
struct Frames {
  std::vector<Ctx> ctx;
  bool afterKey = false;  // a key was read, its value not yet

  // A failure found by a handler (not by the syntax reader).
  bool failed = false;
  ParseError::Code failCode = ParseError::Code::Syntax;
  std::string failMessage;

  bool fail(bj::error_code& ec, ParseError::Code code, std::string message) {
    failed = true;
    failCode = code;
    failMessage = std::move(message);
    ec = bj::error::exception;
    return false;
  }
};

// Builds a Value.
class Builder : public Frames {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Builder(const ParseOptions& opt) : opt_(opt) {}

  Value result;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    open(Ctx::Array);
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    Array a;
    a.reserve(n);
    const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != stack_.end(); ++it) a.push_back(std::move(it->V));
    stack_.erase(first, stack_.end());
    close();
    push(Value(std::move(a)));
    return true;
  }

  bool on_object_begin(bj::error_code&) {
    open(Ctx::Object);
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
    Object::Members members(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
    stack_.erase(first, stack_.end());
    close();
    switch (opt_.objects) {
      case Objects::Map: push(Map::fromMembers(std::move(members))); break;
      case Objects::Repeated: push(Object(std::move(members))); break;
      case Objects::Ordered: push(Object(ecmaOrder(std::move(members)))); break;
    }
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    std::string v;
    if (str_.empty()) {
      v.assign(s.data(), s.size());
    } else {
      str_.append(s.data(), s.size());
      v = std::move(str_);
      str_.clear();
    }
    if (!checkUtf8(v, ec)) return false;
    push(Value(std::move(v)));
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    key_.append(s.data(), s.size());
    if (!checkUtf8(key_, ec)) return false;
    afterKey = true;
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
    const std::string_view t = numberText(s);
    const bool negZero = i == 0 && t[0] == '-';
    switch (opt_.numbers) {
      case Numbers::Double: pushNumber(Value(negZero ? -0.0 : static_cast<double>(i))); break;
      case Numbers::IntOrDouble: pushNumber(negZero ? Value(-0.0) : Value(i)); break;
      case Numbers::Text: pushNumber(Value::number(std::string(t))); break;
    }
    (void)ec;
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
    const std::string_view t = numberText(s);
    switch (opt_.numbers) {
      case Numbers::Double: pushNumber(Value(static_cast<double>(u))); break;
      case Numbers::IntOrDouble: pushNumber(Value(u)); break;
      case Numbers::Text: pushNumber(Value::number(std::string(t))); break;
    }
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    const std::string_view t = numberText(s);
    if (opt_.numbers == Numbers::Text) {
      pushNumber(Value::number(std::string(t)));
      return true;
    }
    const double d = detail::jsonNumberToDouble(t);
    if (std::isinf(d)) {
      return fail(ec, ParseError::Code::NumberRange,
                  "number " + std::string(t) + " is out of the range of a double");
    }
    pushNumber(Value(d));
    return true;
  }

  bool on_bool(bool b, bj::error_code&) {
    push(Value(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    push(Value());
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  void open(Ctx c) {
    keys_.push_back(std::move(key_));
    key_.clear();
    afterKey = false;
    ctx.push_back(c);
  }
  void close() {
    ctx.pop_back();
    key_ = std::move(keys_.back());
    keys_.pop_back();
  }
  void push(Value&& v) {
    afterKey = false;
    if (ctx.empty()) {
      result = std::move(v);
      return;
    }
    stack_.push_back(KV{std::move(key_), std::move(v)});
    key_.clear();
  }
  void pushNumber(Value&& v) {
    num_.clear();
    push(std::move(v));
  }
  std::string_view numberText(bj::string_view s) {
    if (num_.empty()) return {s.data(), s.size()};
    num_.append(s.data(), s.size());
    return num_;
  }

  bool checkUtf8(std::string& s, bj::error_code& ec) {
    if (opt_.utf8 == Utf8::Keep) return true;
    const std::size_t bad = detail::firstInvalidUtf8(s);
    if (bad == std::string_view::npos) return true;
    if (opt_.utf8 == Utf8::Reject) return fail(ec, ParseError::Code::Utf8, "invalid UTF-8 in string");
    s = detail::replaceInvalidUtf8(s, bad);
    return true;
  }

  // ECMAScript property order of the members of one object: a repeated key
  // keeps its first place and takes the last value; array index keys come
  // first in ascending order, the other keys keep their order.
  static Object::Members ecmaOrder(Object::Members m) {
    if (m.size() < 2) {
      return m;
    }
    Object::Members out = hasRepeatedKey(m) ? firstPlaceLastValue(std::move(m)) : std::move(m);
    std::vector<std::pair<std::uint32_t, std::size_t>> index;
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t n;
      if (isIndexKey(out[i].K, &n)) index.emplace_back(n, i);
    }
    if (index.empty()) return out;
    bool inPlace = true;  // already first and ascending
    for (std::size_t j = 0; j < index.size() && inPlace; ++j) {
      inPlace = index[j].second == j && (j == 0 || index[j - 1].first < index[j].first);
    }
    if (inPlace) return out;
    std::sort(index.begin(), index.end());
    Object::Members ordered;
    ordered.reserve(out.size());
    std::vector<bool> taken(out.size(), false);
    for (const auto& [n, i] : index) {
      ordered.push_back(std::move(out[i]));
      taken[i] = true;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!taken[i]) ordered.push_back(std::move(out[i]));
    }
    return ordered;
  }

  static bool hasRepeatedKey(const Object::Members& m) {
    if (m.size() <= 32) {
      for (std::size_t i = 1; i < m.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (m[i].K == m[j].K) return true;
        }
      }
      return false;
    }
    std::vector<std::string_view> k;
    k.reserve(m.size());
    for (const KV& kv : m) k.emplace_back(kv.K);
    std::sort(k.begin(), k.end());
    return std::adjacent_find(k.begin(), k.end()) != k.end();
  }

  // A repeated key keeps its first place and takes the last value.
  static Object::Members firstPlaceLastValue(Object::Members m) {
    Object::Members out;
    out.reserve(m.size());
    // Keys point into `out`, which never reallocates (reserved above).
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(m.size());
    for (KV& kv : m) {
      auto it = seen.find(kv.K);
      if (it != seen.end()) {
        out[it->second].V = std::move(kv.V);
      } else {
        out.push_back(std::move(kv));
        seen.emplace(out.back().K, out.size() - 1);
      }
    }
    return out;
  }

  const ParseOptions& opt_;
  std::vector<KV> stack_;         // values of the open containers (K: member key)
  std::vector<std::string> keys_;  // the key of each open container
  std::string key_;               // the key of the next member
  std::string str_;               // string parts
  std::string num_;               // number parts
};

// Only checks the syntax.
class Checker : public Frames {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return open(Ctx::Array); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) { return open(Ctx::Object); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return value(); }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) {
    afterKey = true;
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return value(); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return value(); }
  bool on_double(double, bj::string_view, bj::error_code&) { return value(); }
  bool on_bool(bool, bj::error_code&) { return value(); }
  bool on_null(bj::error_code&) { return value(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool open(Ctx c) {
    ctx.push_back(c);
    afterKey = false;
    return true;
  }
  bool close() {
    ctx.pop_back();
    return value();
  }
  bool value() {
    afterKey = false;
    return true;
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string quoteChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + ch + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  const char hex[] = "0123456789abcdef";
  return std::string("'\\x") + hex[c >> 4] + hex[c & 0xF] + "'";
}

// Describes a failure of the reader at offset `at`.
ParseError describe(std::string_view text, std::size_t at, const bj::error_code& ec, const Frames& f) {
  using Code = ParseError::Code;
  if (f.failed) return ParseError(f.failCode, at, f.failMessage);
  if (ec == bj::error::too_deep) return ParseError(Code::TooDeep, at, "exceeded max depth");
  if (ec == bj::error::incomplete || at >= text.size()) {
    return ParseError(Code::End, at, "unexpected end of JSON input");
  }
  if (ec == bj::error::exponent_overflow) {
    return ParseError(Code::NumberRange, at, "number exponent out of range");
  }
  const char c = text[at];
  std::size_t p = at;
  while (p > 0 && isSpace(text[p - 1])) --p;
  const char prev = p > 0 ? text[p - 1] : '\0';
  const bool inArray = !f.ctx.empty() && f.ctx.back() == Ctx::Array;
  const bool inObject = !f.ctx.empty() && f.ctx.back() == Ctx::Object;
  if (prev == ',' && ((c == ']' && inArray) || (c == '}' && inObject))) {
    return ParseError(Code::Delimiter, at,
                      "invalid character " + quoteChar(c) +
                          (inArray ? " looking for beginning of value"
                                   : " looking for beginning of object key string"));
  }
  std::string context;
  if (inObject && (prev == '{' || prev == ',')) {
    context = "looking for beginning of object key string";
  } else if (prev == '\0' || prev == '[' || prev == ',' || prev == ':') {
    context = "looking for beginning of value";
  } else if (inArray) {
    context = "after array element";
  } else if (inObject) {
    context = f.afterKey ? "after object key" : "after object key:value pair";
  } else {
    context = "after top-level value";
  }
  return ParseError(Code::Syntax, at, "invalid character " + quoteChar(c) + " " + context);
}

// Boost refuses escaped lone surrogates; the text with each of them
// replaced by \ufffd (same length, so offsets stay) reads as U+FFFD.
// False when there is none.
bool replaceLoneSurrogates(std::string_view text, std::string& out) {
  auto hex4 = [&](std::size_t i, unsigned& v) {
    if (i + 4 > text.size()) return false;
    v = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      const char c = text[j];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      v = v * 16 + d;
    }
    return true;
  };
  bool changed = false;
  bool inString = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= n) {
      ++i;
      continue;
    }
    unsigned u;
    if (text[i + 1] != 'u' || !hex4(i + 2, u)) {
      i += 2;
      continue;
    }
    if (u < 0xD800 || u > 0xDFFF) {
      i += 6;
      continue;
    }
    unsigned lo;
    if (u <= 0xDBFF && i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u' && hex4(i + 8, lo) &&
        lo >= 0xDC00 && lo <= 0xDFFF) {
      i += 12;  // a proper pair
      continue;
    }
    if (!changed) {
      out.assign(text.data(), text.size());
      changed = true;
    }
    out.replace(i, 6, "\\ufffd");
    i += 6;
  }
  return changed;
}

bj::parse_options boostOptions(std::size_t maxDepth) {
  bj::parse_options po;
  po.max_depth = maxDepth;
  po.allow_invalid_utf8 = true;  // checked by the handler, per mode
  return po;
}

Value parseOnce(std::string_view text, const ParseOptions& opt) {
  bj::basic_parser<Builder> p(boostOptions(opt.maxDepth), opt);
  bj::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) throw describe(text, n, ec, p.handler());
  if (n < text.size()) {
    throw ParseError(ParseError::Code::ExtraData, n,
                     "invalid character " + quoteChar(text[n]) + " after top-level value");
  }
  return std::move(p.handler().result);
}

bool checkOnce(std::string_view text, std::string* err) {
  bj::basic_parser<Checker> p(boostOptions(10000));
  bj::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (err) *err = describe(text, n, ec, p.handler()).what();
    return false;
  }
  if (n < text.size()) {
    if (err) *err = "invalid character " + quoteChar(text[n]) + " after top-level value";
    return false;
  }
  return true;
}

}  // namespace

Value parse(std::string_view text, const ParseOptions& options) {
  try {
    return parseOnce(text, options);
  } catch (const ParseError&) {
    std::string fixed;
    if (!replaceLoneSurrogates(text, fixed)) throw;
    return parseOnce(fixed, options);
  }
}

std::optional<Value> tryParse(std::string_view text, const ParseOptions& options) {
  try {
    return parse(text, options);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

bool valid(std::string_view text) noexcept {
  try {
    return detail::validate(text, nullptr);
  } catch (...) {
    return false;  // out of memory
  }
}

namespace detail {

bool validate(std::string_view text, std::string* err) {
  if (checkOnce(text, err)) return true;
  std::string fixed;
  if (!replaceLoneSurrogates(text, fixed)) return false;
  return checkOnce(fixed, err);
}

}  // namespace detail

}  // namespace json
