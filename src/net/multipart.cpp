#include "net/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace net {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxHead = 16 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value ("type; a=b; c=\"d\""): the value of one
// of them, names compared without letter case; nullopt-like "" when absent.
std::string param(std::string_view value, std::string_view want, bool* found = nullptr) {
  size_t i = value.find(';');
  if (found) *found = false;
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return "";
    std::string name = lower(trim(value.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      if (j < value.size()) ++j;  // the closing quote
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (name == want) {
      if (found) *found = true;
      return v;
    }
  }
  return "";
}


bool tspecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
bool tokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !tspecial(c);
}
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
std::string_view skipSpace(std::string_view v) {
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  return v;
}
std::string_view token(std::string_view& v) {
  size_t i = 0;
  while (i < v.size() && tokenChar(v[i])) ++i;
  std::string_view t = v.substr(0, i);
  v.remove_prefix(i);
  return t;
}

// A token or a quoted string; false when neither stands at the front (a
// quoted string without its end, or with a bare line break).
bool paramValue(std::string_view& v, std::string& out) {
  out.clear();
  if (v.empty()) return false;
  if (v.front() != '"') {
    out = std::string(token(v));
    return !out.empty();
  }
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < v.size() && tspecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = hexVal(v[i + 1]), lo = hexVal(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// charset'language'value with charset us-ascii or utf-8.
std::optional<std::string> decodeExtended(std::string_view v) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentDecode(v.substr(b + 1));
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string_view base = value.substr(0, semi == std::string_view::npos ? value.size() : semi);
  {
    std::string_view t = skipSpace(base);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    std::string_view rest = t;
    if (token(rest).empty()) return std::nullopt;
    if (!rest.empty()) {
      if (rest.front() != '/') return std::nullopt;
      rest.remove_prefix(1);
      if (token(rest).empty() || !rest.empty()) return std::nullopt;
    }
    mt.type = lower(t);
  }
  std::string_view v = value.substr(base.size());
  std::map<std::string, std::map<std::string, std::string>> continued;
  for (;;) {
    v = skipSpace(v);
    if (v.empty()) break;
    std::string_view start = v;
    std::string key, val;
    bool good = false;
    if (v.front() == ';') {
      std::string_view r = skipSpace(v.substr(1));
      key = lower(token(r));
      r = skipSpace(r);
      if (!key.empty() && !r.empty() && r.front() == '=') {
        r = skipSpace(r.substr(1));
        if (paramValue(r, val)) {
          good = true;
          v = r;
        }
      }
    }
    if (!good) {
      // A lone trailing ";" is allowed.
      std::string_view t = skipSpace(start);
      while (!t.empty() && space(t.back())) t.remove_suffix(1);
      if (t == ";") break;
      return std::nullopt;
    }
    auto& into = key.find('*') != std::string::npos ? continued[key.substr(0, key.find('*'))] : mt.params;
    if (into.count(key)) return std::nullopt;
    into[key] = val;
  }
  for (auto& [name, pieces] : continued) {
    if (auto it = pieces.find(name + "*"); it != pieces.end()) {
      if (auto d = decodeExtended(it->second)) mt.params[name] = *d;
      continue;
    }
    std::string joined;
    bool any = false;
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      any = true;
      if (n == 0) {
        if (auto d = decodeExtended(it->second)) joined += *d;
      } else if (auto d = percentDecode(it->second)) {
        joined += *d;
      }
    }
    if (any) mt.params[name] = joined;
  }
  return mt;
}

std::string multipartBoundary(std::string_view contentType) {
  size_t semi = contentType.find(';');
  std::string type = lower(trim(contentType.substr(0, semi)));
  if (type != "multipart/form-data") return "";
  std::string b = param(contentType, "boundary");
  if (b.size() > 70) return "";
  return b;
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary, size_t limit)
    : body_(body), delim_("\r\n--" + boundary), limit_(limit) {
  if (boundary.empty()) throw MultipartError("multipart: нет границы частей");
  // The first delimiter has no line end before it: one is put in front so
  // every delimiter reads alike.
  buf_ = "\r\n";
}

bool MultipartReader::fill() {
  if (eof_) return false;
  compact();
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  size_t n = body_.read(buf_.data() + old, kChunk);
  buf_.resize(old + n);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  taken_ += n;
  if (taken_ > limit_) throw MultipartError("multipart: тело запроса больше допустимого");
  return true;
}

void MultipartReader::compact() {
  if (pos_ > kChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

size_t MultipartReader::read(char* out, size_t n) {
  if (!inPart_ || n == 0) return 0;
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    size_t at = avail.find(delim_);
    if (at != std::string_view::npos) {
      if (at == 0) {
        inPart_ = false;  // the delimiter stays for next()
        return 0;
      }
      size_t k = std::min(n, at);
      std::memcpy(out, avail.data(), k);
      pos_ += k;
      return k;
    }
    // Everything but a tail that may be the start of a delimiter is content.
    size_t safe = avail.size() >= delim_.size() ? avail.size() - delim_.size() + 1 : 0;
    if (safe > 0) {
      size_t k = std::min(n, safe);
      std::memcpy(out, avail.data(), k);
      pos_ += k;
      return k;
    }
    if (!fill()) throw MultipartError("multipart: тело оборвалось внутри части");
  }
}

std::string MultipartReader::readAll(size_t max) {
  std::string out;
  char tmp[16 * 1024];
  for (;;) {
    size_t k = read(tmp, sizeof tmp);
    if (k == 0) return out;
    if (out.size() + k > max) throw MultipartError("multipart: часть больше допустимого");
    out.append(tmp, k);
  }
}

bool MultipartReader::next(Part& p) {
  if (finished_) return false;
  // The rest of the current part (or the preamble) is skipped.
  if (!inPart_) inPart_ = true;
  char skip[16 * 1024];
  while (read(skip, sizeof skip) > 0) {
  }
  // At the delimiter now.
  pos_ += delim_.size();
  while (buf_.size() - pos_ < 2)
    if (!fill()) throw MultipartError("multipart: тело оборвалось после границы");
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    return false;
  }
  // Blanks may follow the boundary before the line end.
  for (;;) {
    while (pos_ >= buf_.size())
      if (!fill()) throw MultipartError("multipart: тело оборвалось после границы");
    char c = buf_[pos_];
    if (c == ' ' || c == '\t') {
      ++pos_;
      continue;
    }
    break;
  }
  while (buf_.size() - pos_ < 2)
    if (!fill()) throw MultipartError("multipart: тело оборвалось после границы");
  if (buf_.compare(pos_, 2, "\r\n") != 0) throw MultipartError("multipart: после границы нет конца строки");
  pos_ += 2;
  // The part head, up to an empty line.
  size_t end;
  for (;;) {
    end = buf_.find("\r\n\r\n", pos_ > 0 ? pos_ - 2 : 0);
    if (end != std::string::npos && end + 2 >= pos_) break;
    if (buf_.size() - pos_ > kMaxHead) throw MultipartError("multipart: заголовок части слишком длинный");
    if (!fill()) throw MultipartError("multipart: тело оборвалось в заголовке части");
  }
  p = Part{};
  std::string_view head(buf_.data() + pos_, end + 2 >= pos_ ? end + 2 - pos_ : 0);
  pos_ = end + 4;
  while (!head.empty()) {
    size_t nl = head.find("\r\n");
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw MultipartError("multipart: строка заголовка без двоеточия");
    p.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  std::string cd = p.headers.get("Content-Disposition");
  p.disposition = parseMediaType(cd);
  if (p.disposition) {
    if (auto* n = p.disposition->param("name")) p.name = *n;
    if (auto* f = p.disposition->param("filename")) p.filename = *f;
  } else {
    p.name = param(cd, "name");
    p.filename = param(cd, "filename");
  }
  inPart_ = true;
  return true;
}

}  // namespace net
