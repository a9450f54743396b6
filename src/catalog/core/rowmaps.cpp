#include "catalog/core/rowmaps.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "mysqldb/ids.h"
#include "sqlitedb/rewrite.h"

namespace catalog {

namespace {

// Column names whose key does not follow the camelCase rule.
std::string_view irregular(std::string_view name) {
  if (name == "webkassa_datetime") return "webkassaDateTime";
  return {};
}

// Base-10 integer with an optional sign, the whole text; beyond the 64-bit
// range the nearest limit. False when the text is no such integer.
bool parseInt10(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  unsigned __int128 v = 0;
  bool over = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    if (!over) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) over = true;
    }
  }
  if (neg) {
    if (over || v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1)
      out = std::numeric_limits<int64_t>::min();
    else
      out = static_cast<int64_t>(-static_cast<__int128>(v));
  } else {
    out = over || v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
              ? std::numeric_limits<int64_t>::max()
              : static_cast<int64_t>(v);
  }
  return true;
}

// A decimal floating-point text, the whole text (an optional sign, digits,
// fraction, exponent). False when it does not read or is not finite.
bool parseFloatText(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string_view t = s;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] == '+' || t[0] == '-') return false;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(d)) return false;
  out = neg ? -d : d;
  return true;
}

// An integer-valued double as an integer (clamped to the 64-bit range);
// false for a fraction or a non-finite value.
bool wholeDouble(double d, int64_t& out) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (d >= 9223372036854775808.0)
    out = std::numeric_limits<int64_t>::max();
  else if (d < -9223372036854775808.0)
    out = std::numeric_limits<int64_t>::min();
  else
    out = static_cast<int64_t>(d);
  return true;
}

// The value's text: bytes as they are, numbers in their printed form, times
// as the ISO text.
std::string textOf(const sqlitedb::Value& v) {
  switch (v.kind()) {
    case sqlitedb::Value::Kind::Text:
    case sqlitedb::Value::Kind::Blob: return v.str();
    case sqlitedb::Value::Kind::Int: return std::to_string(v.i());
    case sqlitedb::Value::Kind::Double: return sqlitedb::formatFloat(v.d());
    case sqlitedb::Value::Kind::Time: return mysqldb::JSTime(v.t());
    case sqlitedb::Value::Kind::Null: break;
  }
  return {};
}

int64_t dbInt(const sqlitedb::Value& v) {
  int64_t n = 0;
  switch (v.kind()) {
    case sqlitedb::Value::Kind::Int: return v.i();
    case sqlitedb::Value::Kind::Double: return wholeDouble(v.d(), n) ? n : 0;
    case sqlitedb::Value::Kind::Text:
    case sqlitedb::Value::Kind::Blob: return parseInt10(v.str(), n) ? n : 0;
    default: return 0;
  }
}

std::string upperType(std::string_view t) {
  size_t paren = t.find('(');
  if (paren != std::string_view::npos && paren != 0) t = t.substr(0, paren);
  std::string out(t);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

json::Value convert(std::string_view declType, const sqlitedb::Value& raw) {
  if (raw.isNull()) return nullptr;
  const std::string t = upperType(declType);
  if (t.empty()) {
    if (raw.isInt()) return raw.i();
    if (raw.isDouble()) return raw.d();
    if (raw.isTime()) return mysqldb::JSTime(raw.t());
    return textOf(raw);
  }
  if (t == "INT" || t == "INTEGER" || t == "BIGINT" || t == "SMALLINT" || t == "MEDIUMINT" ||
      t == "UNSIGNED INT" || t == "UNSIGNED BIGINT")
    return dbInt(raw);
  if (t == "TINYINT" || t == "BOOLEAN") return dbInt(raw) != 0;
  if (t == "REAL" || t == "FLOAT" || t == "DOUBLE" || t == "DECIMAL") {
    if (raw.isDouble()) return std::isfinite(raw.d()) ? raw.d() : 0.0;
    double d = 0;
    return parseFloatText(textOf(raw), d) ? d : 0.0;
  }
  if (t == "DATE" || t == "DATETIME" || t == "TIMESTAMP") {
    if (raw.isTime()) return mysqldb::JSTime(raw.t());
    std::string s = textOf(raw);
    if (auto tm = sqlitedb::parseDateTime(s)) return mysqldb::JSTime(*tm);
    return s;
  }
  if (t == "JSON") {
    std::string s = textOf(raw);
    if (s.empty()) return nullptr;
    // Only JSON goes into an answer as JSON; anything else stays a string.
    if (json::valid(s)) return json::Value::raw(std::move(s));
    return s;
  }
  return textOf(raw);
}

std::string camel(std::string_view name) {
  if (auto k = irregular(name); !k.empty()) return std::string(k);
  std::string out;
  out.reserve(name.size());
  bool up = false;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  int32_t n = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < n;) {
    if (name[static_cast<size_t>(i)] == '_') {
      up = true;
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (!up) {
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    up = false;
    if (c < 0) {
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    UChar32 u = u_toupper(c);
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, u, err);
    (void)err;
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

json::Array mapsOf(const sqlitedb::Result& res) {
  json::Array rows;
  const auto& cols = res.columns();
  std::vector<std::string> keys;
  keys.reserve(cols.size());
  for (const auto& c : cols) keys.push_back(camel(c.name));
  rows.reserve(res.size());
  for (const auto& row : res) {
    json::Map m;
    m.reserve(cols.size());
    const auto& vals = row.values();
    for (size_t i = 0; i < cols.size() && i < vals.size(); ++i) m.set(keys[i], convert(cols[i].declType, vals[i]));
    rows.emplace_back(std::move(m));
  }
  return rows;
}

Grouped groupIn(const platform::Context& ctx, const sqlitedb::DB& db, std::string_view head,
                const std::vector<std::string>& values, std::string_view tail, std::string_view key) {
  Grouped out;
  constexpr size_t kChunk = 1000;
  for (size_t at = 0; at < values.size(); at += kChunk) {
    size_t n = std::min(kChunk, values.size() - at);
    std::string sql;
    sql.reserve(head.size() + tail.size() + 2 * n + 2);
    sql.append(head).append("(").append(marks(n)).append(")").append(tail);
    std::vector<sqlitedb::Arg> args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) args.emplace_back(values[at + i]);
    auto rows = rowsAsMapsv(ctx, db, sql, args);
    for (auto& r : rows) {
      const json::Value* k = r.get(key);
      std::string g = k && k->isString() ? k->asString() : std::string();
      out[g].push_back(std::move(r));
    }
  }
  return out;
}

std::string marks(size_t n) {
  std::string s;
  if (n == 0) return s;
  s.reserve(2 * n - 1);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

int64_t asInt(const json::Value& v) {
  int64_t n = 0;
  switch (v.kind()) {
    case json::Kind::Int: return v.asInt();
    case json::Kind::Uint: return std::numeric_limits<int64_t>::max();
    case json::Kind::Double:
    case json::Kind::Decimal:
    case json::Kind::Number: return wholeDouble(v.asDouble(), n) ? n : 0;
    case json::Kind::String: return parseInt10(v.asString(), n) ? n : 0;
    default: return 0;
  }
}

double num(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Int:
    case json::Kind::Uint:
    case json::Kind::Double:
    case json::Kind::Decimal:
    case json::Kind::Number: return v.asDouble();
    case json::Kind::String: {
      double d = 0;
      return parseFloatText(v.asString(), d) ? d : 0;
    }
    default: return 0;
  }
}

}  // namespace catalog
