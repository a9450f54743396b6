#pragma once
// Row ids and the answer form of times, shared by every writer of the store
// database.
#include <chrono>
#include <string>

namespace mysqldb {

using Time = std::chrono::system_clock::time_point;

// A new 25-character id: "c", the current Unix time in milliseconds in base
// 36, a four-digit base-36 counter (process-wide, modulo 36^4) and random
// base-36 digits from a cryptographic source. Matches ^c[0-9a-z]{24}$.
std::string NewID();

// The ECMAScript ISO form of a time: YYYY-MM-DDTHH:MM:SS.mmmZ in UTC,
// milliseconds cut, not rounded.
std::string JSTime(Time t);

// The stored form of a time: UTC "YYYY-MM-DD HH:MM:SS.mmm", milliseconds cut.
std::string DBTime(Time t);

// The Go answer form of a time (RFC 3339 with nanoseconds) in UTC:
// YYYY-MM-DDTHH:MM:SS, up to nine fraction digits with trailing zeros (and
// a bare point) dropped, then "Z".
std::string GoTime(Time t);
// Reads that form back (also with a "+hh:mm"/"-hh:mm" offset instead of
// "Z"); false when the text is not one.
bool ParseGoTime(const std::string& s, Time& out);

}  // namespace mysqldb
