// The core's JSON value, its parser and its two writers.
//
// One value type serves every answer, request body, setting and stored
// payload. Two writers give byte-exact text:
//   marshal()   - the answer writer (sorted map keys, "<" ">" "&" escaped,
//                 Go-style float text), used by every JSON answer;
//   stringify() - the ECMAScript JSON.stringify writer (no HTML escaping,
//                 ECMAScript number text, non-finite numbers as null).
// Parsing goes through parse() with options for numbers, objects and UTF-8.
//
// This header is included nearly everywhere: it uses the standard library
// only; the parser's Boost dependency stays in parse.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int,     // std::int64_t
  Uint,    // std::uint64_t above INT64_MAX (smaller unsigned values are Int)
  Double,  // IEEE double
  Decimal, // a decimal amount held as a double, written as a JSON string of
           // its plainNumber text (12.5 is written "12.5")
  Number,  // a number kept as its exact JSON text
  String,  // UTF-8 bytes
  Array,   // json::Array
  Object,  // json::Object: members written in list order
  Map,     // json::Map: members written in ascending byte order of the keys
  Raw,     // pre-encoded JSON text, written as JSON (empty raw is null)
};

class Value;
struct KV;
struct KVInit;
using Array = std::vector<Value>;

// Failures of the writers: a non-finite double for marshal(), an invalid
// number text, raw bytes that are not JSON.
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Failure of parse(). what() is the reader's message; code() tells the kind
// of failure and offset() the byte at which it was found.
class ParseError : public std::runtime_error {
 public:
  enum class Code : std::uint8_t {
    Syntax,       // malformed text
    End,          // the text ended inside a value (also: empty text)
    ExtraData,    // something other than white space after the value
    Delimiter,    // a closing "]" or "}" right after a "," (where a value
                  // or key should begin)
    TooDeep,      // nesting deeper than ParseOptions::maxDepth
    Utf8,         // invalid UTF-8 in a string (Utf8::Reject only)
    NumberRange,  // a number beyond the double range (Numbers::Double)
  };
  ParseError(Code code, std::size_t offset, const std::string& message)
      : std::runtime_error(message), code_(code), offset_(offset) {}
  Code code() const noexcept { return code_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  Code code_;
  std::size_t offset_;
};

// An ordered JSON object: a plain list of members, written in list order.
// Used for records (fields in declared order) and for ECMAScript objects
// (jsSet keeps the ECMAScript property order). Look-ups are linear.
// append() and the initializer list do not look for an existing key, so a
// list may hold a key more than once (kept as given).
class Object {
 public:
  using Members = std::vector<KV>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  Object() noexcept = default;
  // Members in the given order, as given. Values are moved out of the list.
  Object(std::initializer_list<KVInit> members);
  explicit Object(Members members) noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  Members& members() noexcept { return m_; }
  const Members& members() const noexcept { return m_; }
  void reserve(std::size_t n);
  void clear() noexcept;

  // The value of the first member with this key (byte for byte), or null.
  const Value* get(std::string_view key) const noexcept;
  Value* get(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return get(key) != nullptr; }
  // The member's value; a missing key is appended with a null value.
  Value& operator[](std::string_view key);
  // Replaces the value of an existing member in place, else appends.
  Object& set(std::string_view key, Value value);
  // ECMAScript property order: an existing key keeps its place; a new array
  // index key (isIndexKey) goes in ascending numeric place among the leading
  // index keys; any other new key is appended.
  Object& jsSet(std::string_view key, Value value);
  // Appends without looking for the key.
  void append(std::string key, Value value);
  // Removes every member with this key; false when there was none.
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  Members m_;
};

// A JSON object with unique keys kept in ascending byte order, written in
// that order (the encoding of a string-keyed map). A repeated key in the
// initializer list or in fromMembers keeps its last value.
class Map {
 public:
  using Members = std::vector<KV>;
  using iterator = Members::iterator;  // do not change K through it
  using const_iterator = Members::const_iterator;

  Map() noexcept = default;
  Map(std::initializer_list<KVInit> members);
  // Sorts the members by key; of a repeated key the last value is kept.
  static Map fromMembers(Members members);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const Members& members() const noexcept { return m_; }
  void reserve(std::size_t n);
  void clear() noexcept;

  const Value* get(std::string_view key) const noexcept;
  Value* get(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return get(key) != nullptr; }
  // The member's value; a missing key is inserted with a null value.
  Value& operator[](std::string_view key);
  Map& set(std::string_view key, Value value);
  bool erase(std::string_view key);

  friend bool operator==(const Map& a, const Map& b);

 private:
  Members m_;
};

namespace detail {
template <class T>
inline constexpr bool isCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
template <class T>
inline constexpr bool isInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !isCharType<T>;
}  // namespace detail

class Value {
 public:
  constexpr Value() noexcept {}
  constexpr Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::Bool) { b_ = b; }
  template <class T, std::enable_if_t<detail::isInteger<T>, int> = 0>
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(std::uint64_t)) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(n);
    } else if (n <= static_cast<std::uint64_t>(INT64_MAX)) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(n);
    } else {
      kind_ = Kind::Uint;
      u_ = n;
    }
  }
  template <class T, std::enable_if_t<detail::isCharType<T>, int> = 0>
  Value(T) = delete;  // a character is not a number; pass a text
  Value(double d) noexcept : kind_(Kind::Double) { d_ = d; }
  // The double nearest the float's shortest decimal text, so 0.1f is
  // written 0.1 (as a float is written), not 0.10000000149011612.
  Value(float f) noexcept;
  Value(const char* s) : kind_(Kind::String) { new (&s_) std::string(s); }
  Value(std::string_view s) : kind_(Kind::String) { new (&s_) std::string(s); }
  Value(std::string s) noexcept : kind_(Kind::String) { new (&s_) std::string(std::move(s)); }
  Value(Array a) noexcept : kind_(Kind::Array) { new (&a_) Array(std::move(a)); }
  Value(Object o) noexcept;
  Value(Map m) noexcept;
  // An empty optional is null.
  template <class T>
  Value(const std::optional<T>& o) : Value() {
    if (o) *this = Value(*o);
  }
  template <class T>
  Value(std::optional<T>&& o) : Value() {
    if (o) *this = Value(std::move(*o));
  }
  // A list of convertible values becomes an array.
  template <class T, std::enable_if_t<!std::is_same_v<T, Value> &&
                                          std::is_constructible_v<Value, const T&>, int> = 0>
  Value(const std::vector<T>& list) : kind_(Kind::Array) {
    new (&a_) Array(list.begin(), list.end());
  }

  // A number kept as its JSON text ("1.50", "-0", "1e3"), written as is by
  // marshal() (an empty text writes 0; text that is not a JSON number fails).
  static Value number(std::string text) noexcept;
  // Pre-encoded JSON text written as JSON: marshal() writes it compacted,
  // with "<", ">", "&", U+2028 and U+2029 escaped; an empty raw writes null;
  // bytes that are not JSON fail the writer.
  static Value raw(std::string json) noexcept;
  // A decimal amount (a DECIMAL column): a double whose JSON form is the
  // quoted plainNumber text. asDouble() reads it; it equals only a Decimal
  // of the same number.
  static Value decimal(double d) noexcept;

  Value(const Value& o);
  Value(Value&& o) noexcept : kind_(o.kind_) { moveFrom(o); }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value tmp(std::move(o));  // o may live inside *this
      reset();
      kind_ = tmp.kind_;
      moveFrom(tmp);
    }
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::Number) destroy();
  }

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool isBool() const noexcept { return kind_ == Kind::Bool; }
  bool isInt() const noexcept { return kind_ == Kind::Int; }
  bool isUint() const noexcept { return kind_ == Kind::Uint; }
  bool isDouble() const noexcept { return kind_ == Kind::Double; }
  bool isNumberText() const noexcept { return kind_ == Kind::Number; }
  bool isDecimal() const noexcept { return kind_ == Kind::Decimal; }
  // Any number: Int, Uint, Double, Decimal or number text.
  bool isNumber() const noexcept {
    return kind_ >= Kind::Int && kind_ <= Kind::Number;
  }
  bool isString() const noexcept { return kind_ == Kind::String; }
  bool isArray() const noexcept { return kind_ == Kind::Array; }
  bool isObject() const noexcept { return kind_ == Kind::Object; }
  bool isMap() const noexcept { return kind_ == Kind::Map; }
  // An Object or a Map.
  bool isAnyObject() const noexcept { return kind_ == Kind::Object || kind_ == Kind::Map; }
  bool isRaw() const noexcept { return kind_ == Kind::Raw; }

  // Reading with defaults: a value of another kind gives the default.
  bool asBool(bool def = false) const noexcept { return kind_ == Kind::Bool ? b_ : def; }
  // Int; Uint, Double and number text when they hold an integer in range.
  std::int64_t asInt(std::int64_t def = 0) const noexcept;
  std::uint64_t asUint(std::uint64_t def = 0) const noexcept;
  // Any number kind (number text read as the nearest double).
  double asDouble(double def = 0) const noexcept;
  // The text of a String; empty for any other kind.
  const std::string& asString() const noexcept;
  // The bytes of a String, number text or Raw; empty for any other kind.
  std::string_view text() const noexcept {
    return kind_ == Kind::String || kind_ == Kind::Number || kind_ == Kind::Raw
               ? std::string_view(s_)
               : std::string_view();
  }
  // Containers; an empty one for any other kind.
  const Array& asArray() const noexcept;
  const Object& asObject() const noexcept;
  const Map& asMap() const noexcept;

  // Access in place: a pointer to the content, or null for another kind.
  std::string* ifString() noexcept { return kind_ == Kind::String ? &s_ : nullptr; }
  const std::string* ifString() const noexcept { return kind_ == Kind::String ? &s_ : nullptr; }
  Array* ifArray() noexcept { return kind_ == Kind::Array ? &a_ : nullptr; }
  const Array* ifArray() const noexcept { return kind_ == Kind::Array ? &a_ : nullptr; }
  Object* ifObject() noexcept { return kind_ == Kind::Object ? &o_ : nullptr; }
  const Object* ifObject() const noexcept { return kind_ == Kind::Object ? &o_ : nullptr; }
  Map* ifMap() noexcept { return kind_ == Kind::Map ? &m_ : nullptr; }
  const Map* ifMap() const noexcept { return kind_ == Kind::Map ? &m_ : nullptr; }

  // Members of an Object or a Map: the value, or null when the key is
  // missing or this is not an object.
  const Value* get(std::string_view key) const noexcept;
  Value* get(std::string_view key) noexcept;
  // Building: the member of an Object or a Map, added as null when missing;
  // a null value first becomes an empty Map. Other kinds: std::logic_error.
  // (For reading use get() or a const value: this one adds members.)
  Value& operator[](std::string_view key);
  // Reading: the member, or a null value when missing.
  const Value& operator[](std::string_view key) const noexcept;
  // Array elements: the non-const form throws std::out_of_range, the const
  // form gives a null value when out of range or not an array.
  Value& operator[](std::size_t i);
  const Value& operator[](std::size_t i) const noexcept;
  // Appends to an Array; a null value first becomes an empty Array.
  // Other kinds: std::logic_error.
  void push_back(Value v);
  // Elements of an Array, members of an Object or a Map; 0 otherwise.
  std::size_t size() const noexcept;

  void swap(Value& o) noexcept {
    Value tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }

  // Deep equality. Int, Uint and Double are equal when they hold the same
  // number (so NaN is unequal to itself); number text equals number text
  // of the same bytes; Objects compare members in order, Maps by content.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  inline void moveFrom(Value& o) noexcept;
  void reset() noexcept {
    if (kind_ >= Kind::Number) destroy();
    kind_ = Kind::Null;
  }
  void destroy() noexcept;

  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
    Map m_;
  };
  Kind kind_ = Kind::Null;
};

// One member of an Object or a Map: the key K and the value V.
struct KV {
  std::string K;
  Value V;
  friend bool operator==(const KV& a, const KV& b) noexcept { return a.K == b.K && a.V == b.V; }
};

// An element of the initializer lists of Object and Map: {"key", value}.
// The value is moved into the container (an initializer list is const, so
// the value is held mutable for that).
struct KVInit {
  KVInit(std::string k, Value v) noexcept : K(std::move(k)), V(std::move(v)) {}
  KVInit(KV kv) noexcept : K(std::move(kv.K)), V(std::move(kv.V)) {}
  std::string K;
  mutable Value V;
};

inline std::size_t Object::size() const noexcept { return m_.size(); }
inline bool Object::empty() const noexcept { return m_.empty(); }
inline Object::iterator Object::begin() noexcept { return m_.begin(); }
inline Object::iterator Object::end() noexcept { return m_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return m_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return m_.end(); }
inline void Object::reserve(std::size_t n) { m_.reserve(n); }
inline void Object::clear() noexcept { m_.clear(); }
inline void Object::append(std::string key, Value value) {
  m_.push_back(KV{std::move(key), std::move(value)});
}

inline std::size_t Map::size() const noexcept { return m_.size(); }
inline bool Map::empty() const noexcept { return m_.empty(); }
inline Map::iterator Map::begin() noexcept { return m_.begin(); }
inline Map::iterator Map::end() noexcept { return m_.end(); }
inline Map::const_iterator Map::begin() const noexcept { return m_.begin(); }
inline Map::const_iterator Map::end() const noexcept { return m_.end(); }
inline void Map::reserve(std::size_t n) { m_.reserve(n); }
inline void Map::clear() noexcept { m_.clear(); }

inline Value::Value(Object o) noexcept : kind_(Kind::Object) { new (&o_) Object(std::move(o)); }
inline Value::Value(Map m) noexcept : kind_(Kind::Map) { new (&m_) Map(std::move(m)); }
inline void Value::moveFrom(Value& o) noexcept {
  switch (kind_) {
    case Kind::Null: break;
    case Kind::Bool: b_ = o.b_; break;
    case Kind::Int: i_ = o.i_; break;
    case Kind::Uint: u_ = o.u_; break;
    case Kind::Double:
    case Kind::Decimal: d_ = o.d_; break;
    case Kind::Number:
    case Kind::String:
    case Kind::Raw: new (&s_) std::string(std::move(o.s_)); break;
    case Kind::Array: new (&a_) Array(std::move(o.a_)); break;
    case Kind::Object: new (&o_) Object(std::move(o.o_)); break;
    case Kind::Map: new (&m_) Map(std::move(o.m_)); break;
  }
}

inline void swap(Value& a, Value& b) noexcept { a.swap(b); }

// Google Test printer (found by argument-dependent look-up): the value as
// stringify() writes it, with raw and number texts as they are.
void PrintTo(const Value& v, std::ostream* os);

// ---------------------------------------------------------------- parsing

enum class Numbers : std::uint8_t {
  Double,       // every number as the nearest double (JSON.parse, and the
                // float64 decoding of a loosely typed value); a magnitude
                // beyond the double range fails with NumberRange
  IntOrDouble,  // an integer literal that fits int64 (uint64) as Int (Uint),
                // any other number as Double; "-0" stays the Double -0
  Text,         // every number as number text, exactly as in the source
};

enum class Objects : std::uint8_t {
  Map,       // Map; a repeated key keeps its last value
  Ordered,   // Object in ECMAScript property order (jsSet): array index
             // keys ascending first, then first-appearance order; a
             // repeated key keeps its first place and takes the last value
  Repeated,  // Object with the members exactly as in the text, repeated
             // keys included
};

enum class Utf8 : std::uint8_t {
  Replace,  // every byte that does not start a valid UTF-8 sequence becomes
            // U+FFFD (one per byte)
  Reject,   // invalid UTF-8 in a string or key fails with Code::Utf8
  Keep,     // bytes kept as they are
};

struct ParseOptions {
  Numbers numbers = Numbers::Double;
  Objects objects = Objects::Map;
  Utf8 utf8 = Utf8::Replace;
  // Nesting limit of arrays and objects. At the default the reader needs
  // about 1 MiB of stack.
  std::size_t maxDepth = 10000;
};

// One JSON value: the whole text, with only JSON white space (space, tab,
// line feed, carriage return) around it. Escaped lone surrogates (\ud800)
// are read as U+FFFD. Throws ParseError.
Value parse(std::string_view text, const ParseOptions& options = {});
// As parse(), without the exception: no value on any failure.
std::optional<Value> tryParse(std::string_view text, const ParseOptions& options = {});
// Whether the text is one JSON value (strings may hold any bytes).
bool valid(std::string_view text) noexcept;

// ---------------------------------------------------------------- writers

// The answer writer: maps with keys in ascending byte order, ordered objects
// in list order, strings by appendGoString, doubles by goFloat, integers in
// decimal, number text as is, raw compacted. No white space. Throws
// EncodeError (a non-finite double, an invalid number text, raw bytes that
// are not JSON); marshalTo() may then have appended part of the text.
std::string marshal(const Value& v);
void marshalTo(std::string& out, const Value& v);
// marshal() followed by a line feed: the body of a JSON answer.
std::string marshalLine(const Value& v);
// The answer writer with ECMAScript text for doubles (negative zero written
// as 0, non-finite doubles still fail): how ordered ECMAScript objects are
// written (jsobj::MarshalJSON).
void marshalJsNumbersTo(std::string& out, const Value& v);

// ECMAScript JSON.stringify: strings by JSON.stringify's escaping (see
// appendJSString; bytes that are not valid UTF-8 are written as U+FFFD),
// doubles by jsNumberToString with NaN and infinities as null, integers
// exactly, number texts as the nearest double would be written, maps by
// ascending key bytes, ordered objects in list order, raw JSON parsed
// (Objects::Ordered, Numbers::Double) and written by these rules, raw that
// does not parse as null (writejs.h: the same as writeJSJSON). No white
// space. Throws EncodeError only for an invalid number text.
std::string stringify(const Value& v);
void stringifyTo(std::string& out, const Value& v);

// Appends a JSON string literal as the answer writer writes it: \" \\ \n
// \r \t, other bytes below 0x20 as \u00XX (lower-case hex), "<" ">" "&" as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, each byte that
// is not valid UTF-8 as \ufffd; everything else as it is.
void appendGoString(std::string& out, std::string_view s);
// Appends a JSON string literal as JSON.stringify writes it: \" \\ \b \f \n
// \r \t, other bytes below 0x20 as \u00xx (lower-case hex), everything else
// as it is ("<", ">", "&", U+2028, U+2029, non-ASCII). At a byte that is not
// valid UTF-8 it stops and gives false (what was appended so far stays);
// a genuine U+FFFD is written as it is.
bool appendJSString(std::string& out, std::string_view s);

// ------------------------------------------------------------ number text

// ECMAScript Number::toString: the shortest digits that read back to the
// same double; plain notation for 1e-6 <= |x| < 1e21, else the exponent
// form (1e+21, 1.5e-7); "0" for either zero; "NaN", "Infinity", "-Infinity".
std::string jsNumberToString(double x);
// A double as the answer writer writes it: as jsNumberToString for finite
// non-zero values, "0" and "-0" for the zeros. A non-finite value throws
// EncodeError ("json: unsupported value: NaN", "+Inf", "-Inf").
std::string goFloat(double x);
// The shortest digits that read back to the same double, always in plain
// notation (1e21 is a 1 and 21 zeros, 1e-7 is 0.0000001); "-0" for the
// negative zero; "NaN", "+Inf", "-Inf" for the non-finite values.
std::string plainNumber(double x);

// An ECMAScript array index key: 1 to 10 ASCII digits, no leading "0"
// unless the key is "0", value at most 4294967294. Gives the value in
// *index when asked.
bool isIndexKey(std::string_view key, std::uint32_t* index = nullptr) noexcept;

}  // namespace json
