#pragma once
// Values that cross the data layer: bound arguments (Arg), result values
// (Value), rows and result sets, and the two error types.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sqlitedb {

// A point in time (nanoseconds on this toolchain; years 1678–2261).
using Time = std::chrono::system_clock::time_point;

// Bytes bound or read as a blob.
struct Blob {
  std::string bytes;
};

// Raw JSON text: bound as text, never as a blob.
struct RawJson {
  std::string text;
};

// One bound argument. Constructible from the usual C++ values and from
// std::optional of them (empty → NULL). NormalizeArg decides how it is stored.
class Arg {
 public:
  enum class Kind { Null, Bool, Int, Double, Text, Blob, Time, Json };

  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::Int), i_(static_cast<std::int64_t>(v)) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::Double), d_(static_cast<double>(v)) {}
  Arg(const char* s) : kind_(s ? Kind::Text : Kind::Null), s_(s ? s : "") {}
  Arg(std::string s) : kind_(Kind::Text), s_(std::move(s)) {}
  Arg(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Arg(Blob b) : kind_(Kind::Blob), s_(std::move(b.bytes)) {}
  Arg(RawJson j) : kind_(Kind::Json), s_(std::move(j.text)) {}
  template <class D>
  Arg(std::chrono::time_point<std::chrono::system_clock, D> t)
      : kind_(Kind::Time), t_(std::chrono::time_point_cast<Time::duration>(t)) {}
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg()) {}

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  std::int64_t intValue() const { return i_; }  // Bool and Int
  double doubleValue() const { return d_; }
  const std::string& textValue() const { return s_; }  // Text, Blob and Json
  Time timeValue() const { return t_; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  Time t_{};
};

using Args = std::vector<Arg>;

// One value of a result row. Text of DATETIME columns (and of expression
// columns without a declared type) that reads as a stored time arrives as Time.
class Value {
 public:
  enum class Kind { Null, Int, Double, Text, Blob, Time };

  Value() = default;
  static Value null() { return Value(); }
  static Value integer(std::int64_t v) { Value x; x.kind_ = Kind::Int; x.i_ = v; return x; }
  static Value real(double v) { Value x; x.kind_ = Kind::Double; x.d_ = v; return x; }
  static Value text(std::string v) { Value x; x.kind_ = Kind::Text; x.s_ = std::move(v); return x; }
  static Value blob(std::string v) { Value x; x.kind_ = Kind::Blob; x.s_ = std::move(v); return x; }
  static Value time(Time t) { Value x; x.kind_ = Kind::Time; x.t_ = t; return x; }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isInt() const { return kind_ == Kind::Int; }
  bool isDouble() const { return kind_ == Kind::Double; }
  bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Double; }
  bool isText() const { return kind_ == Kind::Text; }
  bool isBlob() const { return kind_ == Kind::Blob; }
  bool isTime() const { return kind_ == Kind::Time; }

  // Raw payloads (no conversion): the integer, the double, the text or blob
  // bytes, the time. Zero values for other kinds.
  std::int64_t i() const { return i_; }
  double d() const { return d_; }
  const std::string& str() const { return s_; }
  Time t() const { return t_; }

  // Conversions. asInt: integers as they are, doubles cut toward zero, texts
  // read as a decimal integer prefix (0 when none), NULL 0. asDouble: numbers,
  // texts read as a number (0 when not). asText: the engine's text form
  // (NULL → "", numbers in decimal or shortest exponent form, times as
  // "YYYY-MM-DD HH:MM:SS.mmm"). asBool: a non-zero number, or the text
  // "1"/"true". time(): the time of a Time value, or of a text that
  // parseDateTime accepts.
  std::int64_t asInt() const;
  double asDouble() const;
  std::string asText() const;
  bool asBool() const;
  std::optional<Time> time() const;

  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::Null;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  Time t_{};
};

// A result column: its name and its declared type as written in the schema
// (TEXT, INTEGER, BIGINT, REAL, DECIMAL, BOOLEAN, DATETIME, JSON; empty for an
// expression).
struct Column {
  std::string name;
  std::string declType;
};

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<Column>> cols, std::vector<Value> vals)
      : cols_(std::move(cols)), vals_(std::move(vals)) {}

  std::size_t size() const { return vals_.size(); }
  const Value& operator[](std::size_t i) const { return vals_.at(i); }
  // The value of the last column of that name; throws DbError when none.
  const Value& operator[](std::string_view name) const;
  const Value* find(std::string_view name) const;  // nullptr when none
  const std::vector<Column>& columns() const;
  const std::vector<Value>& values() const { return vals_; }

 private:
  std::shared_ptr<const std::vector<Column>> cols_;
  std::vector<Value> vals_;
};

class Result {
 public:
  Result() = default;
  explicit Result(std::shared_ptr<const std::vector<Column>> cols) : cols_(std::move(cols)) {}

  const std::vector<Column>& columns() const;
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_.at(i); }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }
  std::vector<Row>& rows() { return rows_; }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::shared_ptr<const std::vector<Column>> cols_;
  std::vector<Row> rows_;
};

struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

// Any database failure: the engine's text (or the context's "context
// canceled" / "context deadline exceeded"), with the engine's result code
// (0 when not from the engine).
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& msg, int code = 0) : std::runtime_error(msg), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The MySQL form of a failure; what() is "Error %d: %s". The only number
// made by this layer is 1062 (duplicate key).
class SqlError : public DbError {
 public:
  SqlError(int number, std::string message, int code = 0);
  int number() const { return number_; }
  const std::string& message() const { return message_; }

 private:
  int number_;
  std::string message_;
};

}  // namespace sqlitedb
