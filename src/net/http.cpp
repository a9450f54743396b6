/*
 * Provides the shared HTTP helpers that the client and server code build on: header storage with
 * case-insensitive lookup, query and percent-escape codecs, path cleaning, redirect and error
 * answers, content-type sniffing and HTTP dates. Headers keeps fields as an ordered list of
 * name/value pairs, so each lookup is a linear scan and repeated names keep their arrival order. A
 * Request built by makeRequest carries both the raw and the unescaped path, and its query is
 * parsed anew on each query call rather than cached. redirect relies on the file-local path
 * cleaning and escaping helpers to make a relative Location absolute and cleaned, with
 * backslashes, control bytes and a leading double slash escaped.
 */
#include "net/http.h"

#include <algorithm>
#include <cstring>

namespace net {

namespace {

// ASCII-only case mapping; bytes outside A–Z and a–z pass through, so UTF-8 bytes are never
// altered.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// c | 0x20 folds an upper-case letter onto its lower-case one, so one range test covers both
// cases.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // c != 0 is needed because strchr also finds the string's terminating NUL, which would otherwise
  // make a zero byte count as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" → "Content-Type";
// names with characters outside the token set are kept as they are.
std::string canonicalKey(std::string_view name) {
  // A single non-token byte, such as a space, a colon or a non-ASCII byte, returns the name
  // untouched rather than half-canonicalised.
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string out(name);
  // Each letter is upper-cased at the start and after a hyphen and lower-cased elsewhere:
  // "x-FORWARDED-for" becomes "X-Forwarded-For".
  bool up = true;
  for (auto& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

// Returns -1 for anything that is not a hex digit, so callers can either reject or keep a bad
// escape.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict unescape: nullopt on a malformed "%" escape.
std::optional<std::string> unescapeStrict(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two bytes must follow the '%': for "%4" (size 2, i 0) i + 2 is 2 >= 2, so the whole value
      // is rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // Example: "%2F" gives h 2 and l 15, so the byte 47, a '/'.
      out.push_back(char(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const char kHex[] = "0123456789ABCDEF";

// Letters, digits and "-_.~" are left as they are by every escaper below.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Go's path.Clean.
std::string pathClean(std::string_view p) {
  // Empty input cleans to ".", never to an empty string.
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Splits on '/', dropping empty and "." segments so runs of slashes collapse.
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." removes the previous real segment; with nothing to remove, a rooted path drops it
      // ("/../x" gives "/x") while a relative one keeps it ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  // A trailing slash is never kept here; callers that need it put it back.
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// Escapes the five characters that are significant in HTML text and attributes; the quotes use
// numeric references.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Keeps ASCII as is and writes each byte of 0x80 or above as %XX with upper-case hex, so one UTF-8
// character becomes several escapes.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// A path on this server as a Location: browsers read a backslash as a slash
// and drop tabs and line breaks, so "/\host" or "/<tab>/host" would lead to
// another host. Those bytes are escaped, and a leading "//" keeps its second
// slash escaped.
std::string localLocation(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Escaping runs byte by byte before the "//" check, so out[1] is '/' only when the input's
    // second byte was a literal slash.
    if (c >= 0x80 || c < 0x20 || c == 0x7f || c == '\\') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  // Example: "//evil/x" becomes "/%2Fevil/x", which reads as a path on this server rather than a
  // host.
  if (out.size() >= 2 && out[0] == '/' && out[1] == '/') out.replace(1, 1, "%2F");
  return out;
}

bool hasSchemeOrHost(std::string_view u) {
  if (u.substr(0, 2) == "//") return true;
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

// ASCII case-insensitive comparison; strings of different lengths are unequal without a scan.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Follows the same rules as the file-local canonicalKey: any byte outside the token set returns
// the name unchanged, otherwise letters are upper-cased at the start and after each hyphen.
std::string canonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kToken = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    kToken.find(c) != std::string_view::npos;
    if (!ok) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- Headers ----

std::string Headers::get(std::string_view name) const {
  // Returns the first field whose name matches case-insensitively, or an empty string when none
  // does, which callers cannot tell from an empty value; has tells them apart.
  for (auto& f : fields_)
    if (iequals(f.first, name)) return f.second;
  return {};
}

// Every matching value, in stored order.
std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& f : fields_)
    if (iequals(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::has(std::string_view name) const {
  for (auto& f : fields_)
    if (iequals(f.first, name)) return true;
  return false;
}

void Headers::set(std::string_view name, std::string_view value) {
  // The first matching field gets the new value and keeps its position and its original name
  // spelling; every later duplicate is erased, so exactly one field of that name remains.
  bool done = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (iequals(it->first, name)) {
      if (!done) {
        it->second = std::string(value);
        done = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  // Only a name not yet present is appended, under its canonical spelling.
  if (!done) fields_.emplace_back(canonicalKey(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  // Always appends, so repeated adds keep every value and values returns them in order.
  fields_.emplace_back(canonicalKey(name), std::string(value));
}

void Headers::del(std::string_view name) {
  // Removes every field with the name, whatever its case.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

// ---- bodies and requests ----

size_t StringBody::read(char* buf, size_t n) {
  // off_ never passes the string's size, so k is 0 once the string is used up, and that 0 signals
  // the end of the body.
  size_t k = std::min(n, s_.size() - off_);
  std::memcpy(buf, s_.data() + off_, k);
  off_ += k;
  return k;
}

std::string Request::pathValue(const std::string& name) const {
  // A missing name gives an empty string.
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  // Pairs are split on '&' only; each key and value is decoded on its own, with '+' as a space.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty parts and parts holding ';' are skipped, as is any pair with a malformed escape.
    // Example: "a=1&b=%zz&c=x+y;z&d" gives (a,"1") and (d,"").
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = unescapeStrict(k, true);
    if (!dk) continue;
    auto dv = unescapeStrict(v, true);
    if (!dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

// Parsed anew from rawQuery on every call; nothing is cached.
std::vector<std::pair<std::string, std::string>> Request::queryPairs() const {
  return parseQuery(rawQuery);
}

// The first value for the key, or empty when it is absent; hasQuery tells an absent key from an
// empty value.
std::string Request::query(std::string_view key) const {
  for (auto& kv : parseQuery(rawQuery))
    if (kv.first == key) return kv.second;
  return {};
}

bool Request::hasQuery(std::string_view key) const {
  for (auto& kv : parseQuery(rawQuery))
    if (kv.first == key) return true;
  return false;
}

// Reads at most limit bytes in chunks of up to 16 KiB and stops at the first zero-byte read; a
// limit of 0 returns an empty string without reading.
std::string Request::readBody(size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  // A read that throws ends the loop and the bytes gathered so far are returned, so the result may
  // be shorter than the body.
  try {
    while (out.size() < limit) {
      size_t want = std::min(sizeof buf, limit - out.size());
      size_t n = body->read(buf, want);
      if (n == 0) break;
      out.append(buf, n);
    }
  } catch (const std::exception&) {
    // A broken connection ends the body where it broke.
  }
  return out;
}

// The target splits at its first '?', and path is the raw path with escapes decoded but '+' kept.
// Example: "/a%20b?x=1&y" gives path "/a b" and rawQuery "x=1&y".
Request makeRequest(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.path = unescape(r.rawPath, false);
  // contentLength is the body's byte size, 0 when empty, and the body can be read once through a
  // StringBody.
  r.contentLength = int64_t(body.size());
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

// ---- recorder ----

void ResponseRecorder::writeHeader(int s) {
  // Only the first status is recorded; later calls, including the implicit one from write, are
  // ignored.
  if (wrote_) return;
  wrote_ = true;
  code = s;
}

bool ResponseRecorder::write(std::string_view data) {
  // Writing before any status records 200.
  if (!wrote_) writeHeader(200);
  body.append(data);
  return true;
}

// ---- status texts and plain answers ----

std::string_view statusText(int code) {
  // Returns an empty view for codes outside the table, such as 299.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void writeError(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.header();
  // The text replaces whatever body was planned, so an earlier Content-Length would be wrong and
  // is removed; the headers are set before writeHeader so they go out with the status.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  // The text is sent with one newline appended, e.g. "404 page not found\n".
  body.push_back('\n');
  w.write(body);
}

void notFound(ResponseWriter& w, Request&) { writeError(w, "404 page not found", 404); }

void redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  std::string url(location);
  // Local targets are made absolute and cleaned; ones with a scheme or a leading "//" only get
  // their non-ASCII bytes escaped.
  bool local = !hasSchemeOrHost(url);
  if (local) {
    std::string oldpath = r.path.empty() ? "/" : r.path;
    // A relative target is resolved against the directory of the request path: from "/a/b",
    // "c?x=1" becomes "/a/c?x=1".
    if (url.empty() || url[0] != '/') {
      std::string olddir = oldpath.substr(0, oldpath.rfind('/') + 1);
      url = olddir + url;
    }
    // The query is split off first so pathClean sees only the path and the query reaches the
    // result unchanged.
    std::string query;
    if (size_t i = url.find('?'); i != std::string::npos) {
      query = url.substr(i);
      url.resize(i);
    }
    // pathClean drops a trailing slash, so it is restored when the target had one: from "/a/b/c",
    // "../d/" becomes "/a/b/../d/", cleans to "/a/d" and ends as "/a/d/".
    bool trailing = !url.empty() && url.back() == '/';
    url = pathClean(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  auto& h = w.header();
  // Checked before Location is set: a Content-Type already chosen by the handler means neither the
  // HTML type nor the link body is added.
  bool hadCT = h.has("Content-Type");
  h.set("Location", local ? localLocation(url) : hexEscapeNonASCII(url));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD"))
    h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  // Only GET gets the short HTML link body; HEAD gets the type without a body. The link uses the
  // cleaned URL HTML-escaped, not the Location escaping.
  if (!hadCT && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    w.write(body);
  }
}

// ---- URL helpers ----

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Keeps unreserved bytes and "$&+,;=:@"; '/' and '?' are escaped, so "a/b c" becomes
    // "a%2Fb%20c". c != 0 stops strchr from matching the terminator.
    if (unreserved(c) || (c != 0 && std::strchr("$&+,;=:@", c) != nullptr)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Form-style escaping: a space becomes '+', so a literal '+' is escaped as "%2B"; "a b+c" becomes
// "a+b%2Bc".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Lenient counterpart of unescapeStrict: a '%' not followed by two hex digits is kept as literal
// text, so "100%" and "%zz" come back unchanged.
std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(char(h * 16 + l));
        i += 2;
        continue;
      }
    }
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits at the last colon, or after the closing bracket for "[v6]:port": "[::1]:80" gives "::1"
// and "80". The colon is required but the port may be empty ("h:" gives ""). No colon, a colon in
// an unbracketed host, or stray brackets return false with both outputs cleared.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  std::string_view h, pt;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    h = addr.substr(1, close - 1);
    pt = addr.substr(close + 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = addr.substr(0, colon);
    if (h.find(':') != std::string_view::npos || h.find_first_of("[]") != std::string_view::npos) return false;
    pt = addr.substr(colon + 1);
  }
  if (pt.find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(pt);
  return true;
}

// Always returns a rooted path: "" gives "/", and "a/../b/" is prefixed to "/a/../b/", cleaned to
// "/b" and given back its trailing slash as "/b/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string q = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = pathClean(q);
  if (q.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// ---- content sniffing ----

namespace {

// Tab, line feed, form feed, carriage return and space.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool startsWith(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

// A case-insensitive HTML tag signature followed by a blank or ">".
bool htmlSig(std::string_view d, std::string_view sig) {
  // Needs one byte beyond the signature for the terminating blank or '>'.
  if (d.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = d[i];
    // Only positions where the signature holds an upper-case letter are folded, so "<html>"
    // matches "<HTML" while punctuation such as "<!--" must match exactly.
    if (sig[i] >= 'A' && sig[i] <= 'Z') c = upper(c);
    if (c != sig[i]) return false;
  }
  char t = d[sig.size()];
  return t == ' ' || t == '>';
}

bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The first four bytes are read as a big-endian box size; the box must fit inside the sniffed
  // bytes and be a multiple of 4.
  uint32_t boxSize = (uint32_t((unsigned char)d[0]) << 24) | (uint32_t((unsigned char)d[1]) << 16) |
                     (uint32_t((unsigned char)d[2]) << 8) | uint32_t((unsigned char)d[3]);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // From offset 8, each 4-byte slot inside the box is checked for an "mp4" prefix.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string detectContentType(std::string_view data) {
  // Only the first 512 bytes are examined; longer data is judged by that prefix alone.
  std::string_view d = data.substr(0, 512);
  size_t ws = 0;
  while (ws < d.size() && isWS((unsigned char)d[ws])) ++ws;
  // Leading whitespace is skipped only for the HTML and XML checks; every other signature must
  // start at byte 0 of d.
  std::string_view t = d.substr(ws);
  static const char* const kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                      "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                      "<B", "<BODY", "<BR", "<P", "<!--"};
  // Each HTML signature needs a blank or '>' right after it, so "<B" does not match "<BODY>" and
  // the table order does not change the answer.
  for (const char* s : kHtml)
    if (htmlSig(t, s)) return "text/html; charset=utf-8";
  if (startsWith(t, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(d, "%PDF-")) return "application/pdf";
  if (startsWith(d, "%!PS-Adobe-")) return "application/postscript";
  if (startsWith(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (startsWith(d, std::string_view("\x00\x00\x01\x00", 4)) ||
      startsWith(d, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (startsWith(d, "BM")) return "image/bmp";
  if (startsWith(d, "GIF87a") || startsWith(d, "GIF89a")) return "image/gif";
  // The size checks come first because substr throws when its start lies past the end, as it would
  // for a bare 4-byte "RIFF" input.
  if (d.size() >= 14 && startsWith(d, "RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  if (startsWith(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(d, "\xFF\xD8\xFF")) return "image/jpeg";
  if (d.size() >= 12 && startsWith(d, "FORM") && d.substr(8, 4) == "AIFF") return "audio/aiff";
  if (startsWith(d, "ID3")) return "audio/mpeg";
  if (startsWith(d, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (startsWith(d, "MThd\x00\x00\x00\x06")) return "audio/midi";
  if (d.size() >= 12 && startsWith(d, "RIFF") && d.substr(8, 4) == "AVI ") return "video/avi";
  if (d.size() >= 12 && startsWith(d, "RIFF") && d.substr(8, 4) == "WAVE") return "audio/wave";
  if (isMP4(d)) return "video/mp4";
  if (startsWith(d, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (d.size() >= 4 && d.substr(0, 4) == std::string_view("\x00\x01\x00\x00", 4)) return "font/ttf";
  if (startsWith(d, "OTTO")) return "font/otf";
  if (startsWith(d, "ttcf")) return "font/collection";
  if (startsWith(d, "wOFF")) return "font/woff";
  if (startsWith(d, "wOF2")) return "font/woff2";
  if (startsWith(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(d, "PK\x03\x04")) return "application/zip";
  if (startsWith(d, "Rar!\x1A\x07\x00") || startsWith(d, "Rar!\x1A\x07\x01\x00"))
    return "application/x-rar-compressed";
  if (startsWith(d, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // Any control byte in the prefix other than tab, line feed, form feed, carriage return or 0x1B
  // makes the data binary; bytes of 0x80 and above still count as text.
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  // Everything else, empty data included, is reported as UTF-8 text.
  return "text/plain; charset=utf-8";
}

// ---- HTTP dates ----

namespace {
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exact, case-sensitive match against the three-letter names; "jan" gives -1.
int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}
}  // namespace

// Always formats in UTC with English names, e.g. 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Tries three layouts in turn; in each, sscanf must convert every field and %n must equal the
// input length, so trailing text rejects the date. Two-digit years: "85" gives 1985, "05" gives
// 2005.
std::optional<std::time_t> parseHttpDate(std::string_view s) {
  std::string str(s);
  char wd[16] = {}, mon[4] = {}, zone[8] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, n = 0;
  std::tm tm{};
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (std::sscanf(str.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wd, &day, mon, &year, &hh, &mm, &ss,
                  zone, &n) == 8 &&
      size_t(n) == str.size() && std::strcmp(zone, "GMT") == 0) {
  } else if (std::sscanf(str.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wd, &day, mon, &year,
                         &hh, &mm, &ss, zone, &n) == 8 &&
             size_t(n) == str.size()) {
    // RFC 850: two-digit year, as Go's time package reads it.
    year += year < 69 ? 2000 : 1900;
  } else if (std::sscanf(str.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wd, mon, &day, &hh, &mm, &ss, &year,
                         &n) == 7 &&
             size_t(n) == str.size()) {
  } else {
    return std::nullopt;
  }
  int mi = monthIndex(mon);
  // A second of 60 is allowed for a leap second, and timegm folds it into the next minute.
  if (mi < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mi;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, so the machine's local time zone does not shift the result.
  return timegm(&tm);
}

}  // namespace net
