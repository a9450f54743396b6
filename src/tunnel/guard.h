#pragma once
// The policy for requests that reach the till from afar (the cloud tunnel
// and the cloud's remote commands): anything may be read; selling, money,
// cash, shifts, stock counts, printing and device set-up stay at the till;
// settings that bind the till to its devices, its fiscal account or the
// cloud are not changed remotely, nor a product's on-hand quantity. Pure
// functions over tables compiled once.
#include <string>
#include <string_view>

namespace tunnel {

struct Verdict {
  bool allowed = false;
  std::string reason;  // the message for the caller when refused
  std::string body;    // the body to send on when allowed (possibly changed)
};

// A request with a text body.
Verdict Check(std::string_view method, std::string_view path, std::string_view body);
// A request whose body is raw bytes (a file upload) the guard cannot read.
Verdict CheckRaw(std::string_view method, std::string_view path);

// The path (query and fragment cut off) decoded, lower-cased, without
// trailing "/"; false for a path with "..", "//", a backslash or their
// escapes, or one that is no URL path.
bool normalizePath(std::string_view raw, std::string& out);

// A bearer token of the cloud's own cabinet in an Authorization value:
// "Bearer", white space, then the cabinet tokens' prefix (two letters and a
// dot), letter case ignored. The prefix is a setting (see tunnel.h).
bool cabinetAuth(std::string_view authorization, std::string_view prefix);

}  // namespace tunnel
