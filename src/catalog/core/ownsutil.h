#pragma once
// Small tests that the request predicates share. Paths are the decoded
// request path, compared byte for byte; "GET" is exactly GET (not HEAD).
#include <initializer_list>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace catalog {

// The path with one final "/" dropped ("one trailing slash ignored").
inline std::string_view oneSlash(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

inline bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (s == x) return true;
  return false;
}

// "METHOD /path" of the request is one of the list; with trim, one final
// "/" of the request path is ignored.
inline bool requestIn(const net::Request& r, std::initializer_list<std::string_view> list, bool trim = false) {
  std::string_view path = trim ? oneSlash(r.path) : std::string_view(r.path);
  for (auto x : list) {
    size_t sp = x.find(' ');
    if (x.substr(0, sp) == r.method && x.substr(sp + 1) == path) return true;
  }
  return false;
}

// The path is p or begins with p + "/".
inline bool pathUnder(std::string_view path, std::string_view p) {
  return path == p || (path.size() > p.size() && path.substr(0, p.size()) == p && path[p.size()] == '/');
}

// The record-id shape of a path segment: a lower-case letter, then 19 to 31
// lower-case letters or digits ("^[a-z][a-z0-9]{19,31}$").
inline bool recordID(std::string_view s) {
  if (s.size() < 20 || s.size() > 32 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The safe id shape of a path segment: 1 to 64 ASCII letters, digits, "_"
// or "-" ("^[A-Za-z0-9_-]{1,64}$").
inline bool safeSeg(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

inline bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The parts of a path (or the rest of one below a prefix) split at every
// "/": "a/b" → {"a", "b"}, "a/" → {"a", ""}, "" → {""}.
inline std::vector<std::string_view> segments(std::string_view rest) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace catalog
