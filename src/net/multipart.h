#pragma once
// A streaming reader of multipart/form-data request bodies: parts one after
// the other, each part's content read in pieces, so a large file upload is
// never held twice. Limits are the caller's: it decides how much of a part
// it keeps.
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/http.h"

namespace net {

// A malformed body: no boundary, a part head that never ends, a body cut
// short before the closing delimiter.
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A header value read as a media type with parameters ("form-data;
// name=\"file\"; filename*=UTF-8''%D0%B0.xlsx"), by the strict rules of
// RFC 2045/2183: the type (or type/subtype) in lower case, parameter names
// in lower case, values as tokens or quoted strings, a trailing ";"
// allowed. The RFC 2231 forms are decoded into the plain name: the
// extended value ("name*", charset us-ascii or utf-8, percent escapes) and
// continuations ("name*0", "name*1*", ...) win over a plain "name"; an
// extended value that does not decode is dropped. nullopt when the value
// does not parse (no type, junk after it or between parameters, a
// parameter given twice).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
  const std::string* param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
  }
};
std::optional<MediaType> parseMediaType(std::string_view value);

// The boundary of a "multipart/form-data" Content-Type ("" when the type is
// another one or names no boundary).
std::string multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  struct Part {
    Headers headers;
    std::string name;      // the "name" of its Content-Disposition
    std::string filename;  // its "filename" (RFC 2231 forms decoded; "" for a plain field)
    // The Content-Disposition read strictly (parseMediaType); nullopt when
    // it is missing or does not parse, and then name and filename are read
    // leniently from the raw header.
    std::optional<MediaType> disposition;
  };

  // Reads `body` (at most `limit` bytes of it; more is a MultipartError).
  MultipartReader(BodyReader& body, std::string boundary, size_t limit = SIZE_MAX);

  // Moves to the next part, skipping what is left of the current one.
  // False after the closing delimiter. Throws MultipartError.
  bool next(Part& out);
  // Reads the current part's content; 0 at its end. Throws MultipartError.
  size_t read(char* buf, size_t n);
  // The rest of the current part, at most max bytes; a longer part throws
  // MultipartError.
  std::string readAll(size_t max);

 private:
  bool fill();  // more bytes into buf_; false at the end of the body
  void compact();

  BodyReader& body_;
  std::string delim_;  // CR LF "--" boundary
  size_t limit_;
  size_t taken_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool inPart_ = false;   // the current part's content is being read
  bool finished_ = false;  // the closing delimiter was seen
};

}  // namespace net
