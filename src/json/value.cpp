// json::Value, Object and Map: storage, access and equality.
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

#include "json/num.h"

namespace json {

namespace {

const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;
const Map kEmptyMap;
const Value kNull;

// Whether d is an integer that fits int64 / uint64.
bool doubleToInt(double d, std::int64_t& out) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  if (std::trunc(d) != d) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}
bool doubleToUint(double d, std::uint64_t& out) {
  if (!(d >= 0 && d < 18446744073709551616.0)) return false;
  if (std::trunc(d) != d) return false;
  out = static_cast<std::uint64_t>(d);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ Value

Value Value::number(std::string text) noexcept {
  Value v;
  v.kind_ = Kind::Number;
  new (&v.s_) std::string(std::move(text));
  return v;
}

Value Value::decimal(double d) noexcept {
  Value v;
  v.kind_ = Kind::Decimal;
  v.d_ = d;
  return v;
}

Value Value::raw(std::string json) noexcept {
  Value v;
  v.kind_ = Kind::Raw;
  new (&v.s_) std::string(std::move(json));
  return v;
}

Value::Value(float f) noexcept : kind_(Kind::Double) {
  if (!std::isfinite(f)) {
    d_ = f;
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  d_ = 0;
  std::from_chars(buf, r.ptr, d_);
}

Value::Value(const Value& o) : kind_(o.kind_) {
  switch (kind_) {
    case Kind::Null: break;
    case Kind::Bool: b_ = o.b_; break;
    case Kind::Int: i_ = o.i_; break;
    case Kind::Uint: u_ = o.u_; break;
    case Kind::Double:
    case Kind::Decimal: d_ = o.d_; break;
    case Kind::Number:
    case Kind::String:
    case Kind::Raw: new (&s_) std::string(o.s_); break;
    case Kind::Array: new (&a_) Array(o.a_); break;
    case Kind::Object: new (&o_) Object(o.o_); break;
    case Kind::Map: new (&m_) Map(o.m_); break;
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::Number:
    case Kind::String:
    case Kind::Raw: s_.~basic_string(); break;
    case Kind::Array: a_.~Array(); break;
    case Kind::Object: o_.~Object(); break;
    case Kind::Map: m_.~Map(); break;
    default: break;
  }
}

std::int64_t Value::asInt(std::int64_t def) const noexcept {
  std::int64_t out;
  switch (kind_) {
    case Kind::Int: return i_;
    case Kind::Uint: return def;  // Uint is always above INT64_MAX
    case Kind::Double:
    case Kind::Decimal: return doubleToInt(d_, out) ? out : def;
    case Kind::Number: {
      if (!detail::isJsonNumber(s_)) return def;
      auto r = std::from_chars(s_.data(), s_.data() + s_.size(), out);
      if (r.ec == std::errc() && r.ptr == s_.data() + s_.size()) return out;
      return doubleToInt(detail::jsonNumberToDouble(s_), out) ? out : def;
    }
    default: return def;
  }
}

std::uint64_t Value::asUint(std::uint64_t def) const noexcept {
  std::uint64_t out;
  switch (kind_) {
    case Kind::Int: return i_ >= 0 ? static_cast<std::uint64_t>(i_) : def;
    case Kind::Uint: return u_;
    case Kind::Double:
    case Kind::Decimal: return doubleToUint(d_, out) ? out : def;
    case Kind::Number: {
      if (!detail::isJsonNumber(s_)) return def;
      auto r = std::from_chars(s_.data(), s_.data() + s_.size(), out);
      if (r.ec == std::errc() && r.ptr == s_.data() + s_.size()) return out;
      return doubleToUint(detail::jsonNumberToDouble(s_), out) ? out : def;
    }
    default: return def;
  }
}

double Value::asDouble(double def) const noexcept {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    case Kind::Uint: return static_cast<double>(u_);
    case Kind::Double:
    case Kind::Decimal: return d_;
    case Kind::Number: return detail::isJsonNumber(s_) ? detail::jsonNumberToDouble(s_) : def;
    default: return def;
  }
}

const std::string& Value::asString() const noexcept {
  return kind_ == Kind::String ? s_ : kEmptyString;
}
const Array& Value::asArray() const noexcept { return kind_ == Kind::Array ? a_ : kEmptyArray; }
const Object& Value::asObject() const noexcept {
  return kind_ == Kind::Object ? o_ : kEmptyObject;
}
const Map& Value::asMap() const noexcept { return kind_ == Kind::Map ? m_ : kEmptyMap; }

const Value* Value::get(std::string_view key) const noexcept {
  if (kind_ == Kind::Object) return o_.get(key);
  if (kind_ == Kind::Map) return m_.get(key);
  return nullptr;
}

Value* Value::get(std::string_view key) noexcept {
  if (kind_ == Kind::Object) return o_.get(key);
  if (kind_ == Kind::Map) return m_.get(key);
  return nullptr;
}

Value& Value::operator[](std::string_view key) {
  if (kind_ == Kind::Null) *this = Map();
  if (kind_ == Kind::Object) return o_[key];
  if (kind_ == Kind::Map) return m_[key];
  throw std::logic_error("json: member access on a value that is not an object");
}

const Value& Value::operator[](std::string_view key) const noexcept {
  const Value* v = get(key);
  return v ? *v : kNull;
}

Value& Value::operator[](std::size_t i) {
  if (kind_ != Kind::Array || i >= a_.size()) throw std::out_of_range("json: array index out of range");
  return a_[i];
}

const Value& Value::operator[](std::size_t i) const noexcept {
  if (kind_ != Kind::Array || i >= a_.size()) return kNull;
  return a_[i];
}

void Value::push_back(Value v) {
  if (kind_ == Kind::Null) *this = Array();
  if (kind_ != Kind::Array) throw std::logic_error("json: push_back on a value that is not an array");
  a_.push_back(std::move(v));
}

std::size_t Value::size() const noexcept {
  switch (kind_) {
    case Kind::Array: return a_.size();
    case Kind::Object: return o_.size();
    case Kind::Map: return m_.size();
    default: return 0;
  }
}

namespace {

// Compares two numbers of the kinds Int, Uint and Double exactly.
bool numbersEqual(const Value& a, const Value& b) noexcept {
  if (a.kind() == Kind::Double || b.kind() == Kind::Double) {
    const Value& d = a.kind() == Kind::Double ? a : b;
    const Value& o = a.kind() == Kind::Double ? b : a;
    const double x = d.asDouble();
    if (o.kind() == Kind::Double) return x == o.asDouble();
    if (o.kind() == Kind::Int) {
      std::int64_t i;
      return doubleToInt(x, i) && i == o.asInt();
    }
    std::uint64_t u;
    return doubleToUint(x, u) && u == o.asUint();
  }
  if (a.kind() == b.kind()) return a.kind() == Kind::Int ? a.asInt() == b.asInt() : a.asUint() == b.asUint();
  return false;  // Int never holds a value above INT64_MAX, Uint always does
}

bool isBinaryNumber(Kind k) { return k == Kind::Int || k == Kind::Uint || k == Kind::Double; }

}  // namespace

bool operator==(const Value& a, const Value& b) noexcept {
  if (isBinaryNumber(a.kind_) && isBinaryNumber(b.kind_)) return numbersEqual(a, b);
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.b_ == b.b_;
    case Kind::Decimal: return a.d_ == b.d_;
    case Kind::Number:
    case Kind::String:
    case Kind::Raw: return a.s_ == b.s_;
    case Kind::Array: return a.a_ == b.a_;
    case Kind::Object: return a.o_ == b.o_;
    case Kind::Map: return a.m_ == b.m_;
    default: return false;
  }
}

void PrintTo(const Value& v, std::ostream* os) {
  std::string s;
  try {
    stringifyTo(s, v);
  } catch (const std::exception& e) {
    s += "<";
    s += e.what();
    s += ">";
  }
  *os << s;
}

// ----------------------------------------------------------------- Object

Object::Object(std::initializer_list<KVInit> members) {
  m_.reserve(members.size());
  for (const KVInit& kv : members) m_.push_back(KV{kv.K, std::move(kv.V)});
}

Object::Object(Members members) noexcept : m_(std::move(members)) {}

const Value* Object::get(std::string_view key) const noexcept {
  for (const KV& kv : m_) {
    if (kv.K == key) return &kv.V;
  }
  return nullptr;
}

Value* Object::get(std::string_view key) noexcept {
  for (KV& kv : m_) {
    if (kv.K == key) return &kv.V;
  }
  return nullptr;
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = get(key)) return *v;
  m_.push_back(KV{std::string(key), Value()});
  return m_.back().V;
}

Object& Object::set(std::string_view key, Value value) {
  if (Value* v = get(key)) {
    *v = std::move(value);
  } else {
    m_.push_back(KV{std::string(key), std::move(value)});
  }
  return *this;
}

Object& Object::jsSet(std::string_view key, Value value) {
  if (Value* v = get(key)) {
    *v = std::move(value);
    return *this;
  }
  std::uint32_t n;
  if (!isIndexKey(key, &n)) {
    m_.push_back(KV{std::string(key), std::move(value)});
    return *this;
  }
  auto it = m_.begin();
  for (; it != m_.end(); ++it) {
    std::uint32_t m;
    if (!isIndexKey(it->K, &m) || m > n) break;
  }
  m_.insert(it, KV{std::string(key), std::move(value)});
  return *this;
}

bool Object::erase(std::string_view key) {
  auto it = std::remove_if(m_.begin(), m_.end(), [&](const KV& kv) { return kv.K == key; });
  if (it == m_.end()) return false;
  m_.erase(it, m_.end());
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.m_ == b.m_; }

// -------------------------------------------------------------------- Map

namespace {

struct KeyLess {
  bool operator()(const KV& kv, std::string_view key) const noexcept {
    return std::string_view(kv.K) < key;
  }
};

// Sorts by key and keeps the last value of each repeated key.
void sortUnique(Map::Members& m) {
  if (m.size() < 2) return;
  bool sorted = true;
  for (std::size_t i = 1; i < m.size() && sorted; ++i) sorted = m[i - 1].K < m[i].K;
  if (sorted) return;
  std::stable_sort(m.begin(), m.end(), [](const KV& a, const KV& b) { return a.K < b.K; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].K == m[i].K) continue;  // a later one wins
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.resize(out);
}

}  // namespace

Map::Map(std::initializer_list<KVInit> members) {
  m_.reserve(members.size());
  for (const KVInit& kv : members) m_.push_back(KV{kv.K, std::move(kv.V)});
  sortUnique(m_);
}

Map Map::fromMembers(Members members) {
  Map m;
  m.m_ = std::move(members);
  sortUnique(m.m_);
  return m;
}

const Value* Map::get(std::string_view key) const noexcept {
  auto it = std::lower_bound(m_.begin(), m_.end(), key, KeyLess());
  return it != m_.end() && it->K == key ? &it->V : nullptr;
}

Value* Map::get(std::string_view key) noexcept {
  auto it = std::lower_bound(m_.begin(), m_.end(), key, KeyLess());
  return it != m_.end() && it->K == key ? &it->V : nullptr;
}

Value& Map::operator[](std::string_view key) {
  auto it = std::lower_bound(m_.begin(), m_.end(), key, KeyLess());
  if (it != m_.end() && it->K == key) return it->V;
  return m_.insert(it, KV{std::string(key), Value()})->V;
}

Map& Map::set(std::string_view key, Value value) {
  (*this)[key] = std::move(value);
  return *this;
}

bool Map::erase(std::string_view key) {
  auto it = std::lower_bound(m_.begin(), m_.end(), key, KeyLess());
  if (it == m_.end() || it->K != key) return false;
  m_.erase(it);
  return true;
}

bool operator==(const Map& a, const Map& b) { return a.m_ == b.m_; }

// ------------------------------------------------------------- index keys

bool isIndexKey(std::string_view key, std::uint32_t* index) noexcept {
  if (key.empty() || key.size() > 10) return false;
  if (key[0] == '0' && key.size() > 1) return false;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n >= 4294967295ULL) return false;
  if (index) *index = static_cast<std::uint32_t>(n);
  return true;
}

}  // namespace json
