#include "catalog/core/prismarows.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "catalog/core/ecma.h"
#include "jsobj/jsobj.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// One model text: "Name: table field:col:k field:col:k ...".
std::pair<std::string, PmModel> parseModelLine(std::string_view line) {
  const size_t colon = line.find(": ");
  if (colon == std::string_view::npos) throw std::logic_error("model text without a name");
  std::pair<std::string, PmModel> out;
  out.first = std::string(line.substr(0, colon));
  std::string_view rest = line.substr(colon + 2);
  bool first = true;
  while (!rest.empty()) {
    const size_t b = rest.find_first_not_of(" \t\n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const size_t e = std::min(rest.find_first_of(" \t\n"), rest.size());
    const std::string_view word = rest.substr(0, e);
    rest.remove_prefix(e);
    if (first) {
      out.second.table = std::string(word);
      first = false;
      continue;
    }
    const size_t c1 = word.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : word.find(':', c1 + 1);
    if (c2 == std::string_view::npos || c2 + 1 >= word.size())
      throw std::logic_error("model field without a kind: " + std::string(word));
    out.second.fields.push_back(
        PmField{std::string(word.substr(0, c1)), std::string(word.substr(c1 + 1, c2 - c1 - 1)), word[c2 + 1]});
  }
  return out;
}

// A whole text as a base-10 integer with an optional sign.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A whole text as a floating number (decimal or exponent form).
std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD HH:MM:SS" with an optional fraction, read as UTC.
std::optional<mysqldb::Time> parseStoredTime(std::string_view s) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  long long frac = 0;  // nanoseconds
  if (s.size() > 19) {
    if (s[19] != '.' || s.size() == 20) return std::nullopt;
    long long scale = 100000000;
    for (size_t i = 20; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      frac += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                        std::chrono::day(unsigned(d))};
  if (!day.ok()) return std::nullopt;
  auto t = std::chrono::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(se) + std::chrono::nanoseconds(frac);
  return std::chrono::time_point_cast<mysqldb::Time::duration>(t);
}

// The stored number of a DECIMAL column in plain decimal notation.
std::string plainDecimal(const sqlitedb::Value& v) {
  switch (v.kind()) {
    case sqlitedb::Value::Kind::Int:
      return std::to_string(v.i());
    case sqlitedb::Value::Kind::Double:
      return decimalArg(v.d());
    case sqlitedb::Value::Kind::Text:
    case sqlitedb::Value::Kind::Blob: {
      const std::string& s = v.str();
      if (s.find_first_of("eE") != std::string::npos) {
        if (auto d = parseFloat(s)) return decimalArg(*d);
      }
      return s;
    }
    default:
      return v.asText();
  }
}

}  // namespace

const std::map<std::string, PmModel, std::less<>>& prismaModels() {
  static const std::map<std::string, PmModel, std::less<>> models = [] {
    std::map<std::string, PmModel, std::less<>> m;
    for (std::string_view line : prismaModelLines) m.insert(parseModelLine(line));
    return m;
  }();
  return models;
}

const PmModel& prismaModel(std::string_view name) {
  const auto& models = prismaModels();
  auto it = models.find(name);
  if (it == models.end()) throw std::invalid_argument("неизвестная модель данных " + std::string(name));
  return it->second;
}

json::Value prismaValue(char kind, const sqlitedb::Value& v, bool decNum) {
  using K = sqlitedb::Value::Kind;
  if (v.isNull()) return nullptr;
  switch (kind) {
    case 'i':
    case 'b':
      if (v.isInt()) return v.i();
      return parseInt(v.asText()).value_or(0);
    case 'd':
      if (decNum) {
        if (v.isInt()) return static_cast<double>(v.i());
        if (v.isDouble()) return v.d();
        return parseFloat(v.asText()).value_or(0.0);
      }
      return decimalJS(plainDecimal(v));
    case 'f':
      if (v.isDouble()) return v.d();
      if (v.isInt()) return static_cast<double>(v.i());
      return parseFloat(v.asText()).value_or(0.0);
    case 'j': {
      const std::string text = v.kind() == K::Text || v.kind() == K::Blob ? v.str() : v.asText();
      try {
        return jsobj::Parse(text);
      } catch (const std::exception&) {
        return text;
      }
    }
    case 'o':
      if (v.isInt()) return v.i() != 0;
      if (v.isDouble()) return v.d() != 0;
      if (v.isText() || v.isBlob()) return v.str() == "1";
      return false;
    case 't':
      if (v.isTime()) return mysqldb::JSTime(v.t());
      if (v.isText() || v.isBlob()) {
        if (auto t = parseStoredTime(v.str())) return mysqldb::JSTime(*t);
        return v.str();
      }
      return v.asText();
    default:
      if (v.isText() || v.isBlob()) return v.str();
      if (v.isTime()) return mysqldb::DBTime(v.t());
      return v.asText();
  }
}

std::string prismaSelect(const PmModel& m, std::string_view where, std::string_view tail) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < m.fields.size(); ++i) {
    if (i) sql += ", ";
    sql += '`';
    sql += m.fields[i].col;
    sql += '`';
  }
  sql += " FROM `";
  sql += m.table;
  sql += '`';
  if (!where.empty()) {
    sql += " WHERE ";
    sql += where;
  }
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  return sql;
}

std::vector<json::Object> prismaRows(const PmModel& m, const sqlitedb::Result& res, bool decNum,
                                     const std::vector<std::string>& omit) {
  std::vector<json::Object> out;
  out.reserve(res.size());
  for (const sqlitedb::Row& row : res) {
    json::Object o;
    o.reserve(m.fields.size());
    for (size_t i = 0; i < m.fields.size() && i < row.size(); ++i) {
      const PmField& f = m.fields[i];
      if (std::find(omit.begin(), omit.end(), f.name) != omit.end()) continue;
      o.append(f.name, prismaValue(f.kind, row[i], decNum));
    }
    out.push_back(std::move(o));
  }
  return out;
}

JoinedUpdate updateJoinSQL(bool sqlite, std::string_view table, std::string_view alias,
                           std::string_view join, std::string_view jalias, std::string_view on,
                           std::span<const sqlitedb::Arg> onArgs, const std::vector<std::string>& sets,
                           std::span<const sqlitedb::Arg> setArgs, std::string_view where,
                           std::span<const sqlitedb::Arg> whereArgs) {
  if (where.empty()) throw std::invalid_argument("updateJoin без условия");
  JoinedUpdate u;
  auto joinSets = [&](bool cut) {
    std::string s;
    const std::string prefix = std::string(alias) + ".";
    for (size_t i = 0; i < sets.size(); ++i) {
      if (i) s += ", ";
      std::string_view a = sets[i];
      if (cut && a.substr(0, prefix.size()) == prefix) a.remove_prefix(prefix.size());
      s += a;
    }
    return s;
  };
  auto add = [&](std::span<const sqlitedb::Arg> a) { u.args.insert(u.args.end(), a.begin(), a.end()); };
  if (sqlite) {
    u.sql = "UPDATE " + std::string(table) + " AS " + std::string(alias) + " SET " + joinSets(true) + " FROM " +
            std::string(join) + " " + std::string(jalias) + " WHERE (" + std::string(on) + ") AND (" +
            std::string(where) + ")";
    add(setArgs);
    add(onArgs);
    add(whereArgs);
  } else {
    u.sql = "UPDATE " + std::string(table) + " " + std::string(alias) + " JOIN " + std::string(join) + " " +
            std::string(jalias) + " ON " + std::string(on) + " SET " + joinSets(false) + " WHERE " +
            std::string(where);
    add(onArgs);
    add(setArgs);
    add(whereArgs);
  }
  return u;
}

}  // namespace catalog
