#include "net/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace net {

namespace {

// Reads up to n bytes at offset; returns the count (0 at the end or on error).
using ReadAt = std::function<size_t(int64_t off, char* buf, size_t n)>;

enum class Cond { none, yes, no };

std::string trimOWS(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond checkIfMatch(const Request& r) {
  std::string im = r.headers.get("If-Match");
  if (im.empty()) return Cond::none;
  // No entity tags are produced here, so only "*" can match.
  size_t i = 0;
  while (i < im.size()) {
    size_t j = im.find(',', i);
    if (j == std::string::npos) j = im.size();
    if (trimOWS(std::string_view(im).substr(i, j - i)) == "*") return Cond::yes;
    i = j + 1;
  }
  return Cond::no;
}

Cond checkIfUnmodifiedSince(const Request& r, std::time_t mod) {
  std::string ius = r.headers.get("If-Unmodified-Since");
  if (ius.empty() || mod <= 0) return Cond::none;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::none;
  return mod <= *t ? Cond::yes : Cond::no;
}

Cond checkIfNoneMatch(const Request& r) {
  std::string inm = r.headers.get("If-None-Match");
  if (inm.empty()) return Cond::none;
  size_t i = 0;
  while (i < inm.size()) {
    size_t j = inm.find(',', i);
    if (j == std::string::npos) j = inm.size();
    if (trimOWS(std::string_view(inm).substr(i, j - i)) == "*") return Cond::no;
    i = j + 1;
  }
  return Cond::yes;
}

Cond checkIfModifiedSince(const Request& r, std::time_t mod) {
  if (!isGetOrHead(r)) return Cond::none;
  std::string ims = r.headers.get("If-Modified-Since");
  if (ims.empty() || mod <= 0) return Cond::none;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::none;
  return mod <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(const Request& r, std::time_t mod) {
  if (!isGetOrHead(r)) return Cond::none;
  std::string ir = r.headers.get("If-Range");
  if (ir.empty()) return Cond::none;
  if (ir[0] == '"' || ir.rfind("W/", 0) == 0) return Cond::no;  // an entity tag: none here
  if (mod <= 0) return Cond::no;
  auto t = parseHttpDate(ir);
  if (!t) return Cond::no;
  return *t == mod ? Cond::yes : Cond::no;
}

void writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  w.writeHeader(304);
}

struct Range {
  int64_t start = 0, length = 0;
};

struct RangeError {
  std::string text;
  bool noOverlap;
};

std::optional<int64_t> parseInt(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parses a Range header against a size; throws RangeError.
std::vector<Range> parseRanges(const std::string& s, int64_t size) {
  std::vector<Range> out;
  if (s.empty()) return out;
  const std::string b = "bytes=";
  if (s.compare(0, b.size(), b) != 0) throw RangeError{"invalid range", false};
  bool noOverlap = false;
  std::string_view rest = std::string_view(s).substr(b.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string ra = trimOWS(rest.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string::npos) throw RangeError{"invalid range", false};
      std::string st = trimOWS(std::string_view(ra).substr(0, dash));
      std::string en = trimOWS(std::string_view(ra).substr(dash + 1));
      Range r;
      if (st.empty()) {
        if (en.empty() || en[0] == '-') throw RangeError{"invalid range", false};
        auto i = parseInt(en);
        if (!i) throw RangeError{"invalid range", false};
        int64_t n = std::min(*i, size);
        if (n == 0) {
          // The last zero bytes (or any suffix of an empty file) are no
          // range that can be sent.
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        r.start = size - n;
        r.length = size - r.start;
      } else {
        auto i = parseInt(st);
        if (!i) throw RangeError{"invalid range", false};
        if (*i >= size) {
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        r.start = *i;
        if (en.empty()) {
          r.length = size - r.start;
        } else {
          auto e = parseInt(en);
          if (!e || r.start > *e) throw RangeError{"invalid range", false};
          int64_t end = std::min(*e, size - 1);
          r.length = end - r.start + 1;
        }
      }
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (noOverlap && out.empty()) throw RangeError{"invalid range: failed to overlap", true};
  return out;
}

void serveImpl(ResponseWriter& w, Request& r, std::string_view name, std::time_t mod, int64_t size,
               const ReadAt& readAt) {
  auto& h = w.header();
  if (mod > 0) h.set("Last-Modified", formatHttpDate(mod));

  // Preconditions.
  Cond c = checkIfMatch(r);
  if (c == Cond::none) c = checkIfUnmodifiedSince(r, mod);
  if (c == Cond::no) {
    w.writeHeader(412);
    return;
  }
  switch (checkIfNoneMatch(r)) {
    case Cond::no:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return;
    case Cond::none:
      if (checkIfModifiedSince(r, mod) == Cond::no) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::yes: break;
  }
  std::string rangeHeader = r.headers.get("Range");
  if (!rangeHeader.empty() && checkIfRange(r, mod) == Cond::no) rangeHeader.clear();

  if (!h.has("Content-Type")) {
    std::string ct = contentTypeByExtension(name);
    if (ct.empty()) {
      char buf[512];
      size_t n = readAt(0, buf, sizeof buf);
      ct = detectContentType(std::string_view(buf, n));
    }
    h.set("Content-Type", ct);
  }

  int code = 200;
  int64_t offset = 0, sendSize = size;
  std::vector<Range> ranges;
  try {
    ranges = parseRanges(rangeHeader, size);
  } catch (const RangeError& e) {
    if (e.noOverlap) h.set("Content-Range", "bytes */" + std::to_string(size));
    writeError(w, e.text, 416);
    return;
  }
  int64_t sum = 0;
  for (auto& rg : ranges) sum += rg.length;
  if (sum > size) ranges.clear();
  if (ranges.size() == 1) {
    code = 206;
    offset = ranges[0].start;
    sendSize = ranges[0].length;
    h.set("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + sendSize - 1) + "/" +
                               std::to_string(size));
  }
  // Several ranges: the whole file with 200.
  h.set("Accept-Ranges", "bytes");
  if (!h.has("Content-Encoding")) h.set("Content-Length", std::to_string(sendSize));
  w.writeHeader(code);
  if (r.method == "HEAD") return;
  std::vector<char> buf(32 * 1024);
  int64_t left = sendSize, off = offset;
  while (left > 0) {
    size_t want = size_t(std::min<int64_t>(left, int64_t(buf.size())));
    size_t n = readAt(off, buf.data(), want);
    if (n == 0) break;
    if (!w.write(std::string_view(buf.data(), n))) break;
    off += int64_t(n);
    left -= int64_t(n);
  }
}

bool containsDotDot(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

}  // namespace

std::string contentTypeByExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = char(std::tolower((unsigned char)c));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"webmanifest", "application/manifest+json"},
  };
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "";
}

void serveContent(ResponseWriter& w, Request& r, std::string_view name, std::time_t modified,
                  std::string_view content) {
  ReadAt readAt = [content](int64_t off, char* buf, size_t n) -> size_t {
    if (off >= int64_t(content.size())) return 0;
    size_t k = std::min(n, content.size() - size_t(off));
    std::memcpy(buf, content.data() + off, k);
    return k;
  };
  serveImpl(w, r, name, modified, int64_t(content.size()), readAt);
}

void serveFile(ResponseWriter& w, Request& r, const std::string& filePath) {
  if (endsWith(r.path, "/index.html")) {
    std::string loc = "./";
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    w.header().set("Location", loc);
    w.writeHeader(301);
    return;
  }
  if (containsDotDot(r.path)) {
    writeError(w, "invalid URL path", 400);
    return;
  }
  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG) {
      writeError(w, "404 page not found", 404);
    } else if (e == EACCES || e == EPERM) {
      writeError(w, "403 Forbidden", 403);
    } else {
      writeError(w, "500 Internal Server Error", 500);
    }
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    writeError(w, "404 page not found", 404);
    return;
  }
  ReadAt readAt = [fd](int64_t off, char* buf, size_t n) -> size_t {
    for (;;) {
      ssize_t k = ::pread(fd, buf, n, off);
      if (k < 0 && errno == EINTR) continue;
      return k < 0 ? 0 : size_t(k);
    }
  };
  try {
    serveImpl(w, r, filePath, st.st_mtime, int64_t(st.st_size), readAt);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::string safeJoin(const std::string& root, std::string_view urlPath) {
  if (urlPath.find('\0') != std::string_view::npos || urlPath.find('\\') != std::string_view::npos) return "";
  std::string c = cleanPath("/" + std::string(urlPath));
  while (!c.empty() && c.back() == '/') c.pop_back();
  std::string base = root.empty() ? "." : root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (c.empty()) return base;
  if (base == "/") return c;
  return base + c;
}

}  // namespace net
