/*
 * Turns handler results into HTTP answers and reads JSON request bodies. writeJSON is the one
 * place that writes a JSON body; ok and bad build the envelopes on it, and fail, failCurrent,
 * failErr, notFoundOr and nktExpressFail map an exception to one of them. readBody spools the
 * body, checks its media type with parseMediaType and parses it. When a route cannot use the body,
 * toLegacy passes the spooled bytes to the fallback through handOn, which rebuilds the request's
 * body and length. A writer implementing AnswerHooks hears of each written value and of each
 * hand-over.
 */
#include "catalog/core/answers.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "catalog/core/events.h"
#include "net/body.h"
#include "legacy/legacy.h"
#include "platform/log.h"
#include "sqlitedb/value.h"

namespace catalog {

void writeJSON(net::ResponseWriter& w, int status, const json::Value& v) {
  // The hook gets the value before encoding, so a recorder sees it even when encoding then fails.
  if (auto* k = dynamic_cast<AnswerHooks*>(&w)) k->keepValue(v);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  std::string body;
  bool encoded = true;
  // Encoding runs before writeHeader, so a value that cannot be encoded still sends its status,
  // with an empty body.
  try {
    body = json::marshalLine(v);
  } catch (const json::EncodeError&) {
    encoded = false;
  }
  w.writeHeader(status);
  if (encoded) w.write(body);
}

void ok(net::ResponseWriter& w, int status, json::Value data, std::string_view message) {
  writeJSON(w, status, json::Map{{"data", std::move(data)}, {"message", message}, {"success", true}});
}

void bad(net::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, json::Map{{"message", message}, {"success", false}});
}

void fail(const Handler&, net::ResponseWriter& w, const std::exception& e) {
  // An HttpError anywhere in the chain answers its own status and is not logged.
  if (const auto* he = findError<HttpError>(e)) {
    bad(w, he->status, he->msg);
    return;
  }
  // Every other error is logged first, its text limited by clientText to 2048.
  platform::logf("[СПРАВОЧНИКИ] {}", platform::clientText(e.what(), 2048));
  const auto* se = findError<sqlitedb::SqlError>(e);
  // The SqlError check comes before the DbError one, so its 409 answer wins whenever both match.
  if (se && se->number() == 1062) {
    bad(w, 409, "Запись с такими данными уже существует");
    return;
  }
  // The engine's own words (and the statement they may quote) stay in the
  // log; the client learns only that the store did not answer.
  if (findError<sqlitedb::DbError>(e)) {
    bad(w, 500, "База кассы не ответила");
    return;
  }
  // Only an error outside the database types puts its own text in the answer.
  bad(w, 500, std::string("База кассы не ответила: ") + e.what());
}

void failCurrent(const Products& p, net::ResponseWriter& w) {
  // Rethrows the exception being handled, so this must run inside a catch block; a non-standard
  // exception answers as a generic runtime_error.
  try {
    throw;
  } catch (const std::exception& e) {
    fail(p, w, e);
  } catch (...) {
    fail(p, w, std::runtime_error("неизвестная ошибка"));
  }
}

void failErr(const Products& p, net::ResponseWriter& w, const std::exception& e) {
  // Unlike fail, only the exception itself is cast, so an HttpError nested inside another is left
  // to fail's chain search.
  if (const auto* he = dynamic_cast<const HttpError*>(&e)) {
    bad(w, he->status, he->msg);
    return;
  }
  fail(p, w, e);
}

void notFoundOr(const Products& p, net::ResponseWriter& w, const std::exception* err, std::string_view message) {
  if (err) {
    fail(p, w, *err);
    return;
  }
  bad(w, 404, message);
}

void nktExpressFail(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& branch,
                    const std::string& route, const std::exception& e) {
  if (const auto* ne = findError<NktAxiosErr>(e)) {
    // A status of 0 answers 500; in production the client's message is replaced while the report
    // keeps ne->message.
    int status = ne->status == 0 ? 500 : ne->status;
    std::string message = ne->message;
    if (status == 500 && p.env("NODE_ENV") == "production") message = "Внутренняя ошибка сервера";
    if (status >= 500) {
      json::Value report = json::Map{{"message", ne->message},
                                     {"route", route},
                                     {"status", status},
                                     {"branchId", branch},
                                     {"method", r.method}};
      ::legacy::Client* lg = p.Handler->legacy;
      // The report is posted in the background with a 5-second limit so the answer is not held up;
      // lg and a copy of report are captured, and a failed post is only logged.
      runInBackground(*p.Handler, [lg, report](const platform::Context& done) {
        try {
          lg->BridgePost(done.withTimeout(std::chrono::seconds(5)), "error-report", report);
        } catch (const std::exception& err) {
          platform::logf("[НКТ] отчёт об ошибке не отправлен: {}", err.what());
        }
      });
    }
    bad(w, status, message);
    return;
  }
  // ErrUnsupported is cast on the exception itself, not searched in the chain, and the request
  // goes to the fallback untouched.
  if (dynamic_cast<const ErrUnsupported*>(&e)) {
    p.fallback(w, r);
    return;
  }
  fail(p, w, e);
}

namespace {

// Unicode white space as Go's unicode.IsSpace knows it, at s[i]; its length
// in bytes, 0 when the character there is none.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Space and the control range from tab to carriage return take one byte; the longer sequences
  // are compared literally at i, and substr stops at the end so a short tail never matches.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (at("\xc2\x85") || at("\xc2\xa0")) return 2;
  if (at("\xe1\x9a\x80") || at("\xe2\x80\xa8") || at("\xe2\x80\xa9") || at("\xe2\x80\xaf") ||
      at("\xe2\x81\x9f") || at("\xe3\x80\x80"))
    return 3;
  // The size check keeps s[i + 1] and s[i + 2] inside the string.
  if (s.size() - i >= 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8a) return 3;  // U+2000 to U+200A
  }
  return 0;
}

// An empty string counts as blank; the first byte that starts no space character makes the text
// not blank.
bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = spaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Printable ASCII except space and the listed separators, so "application/json" is two tokens
  // split at '/'.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A media type with its parameters, as mime.ParseMediaType reads it: the
// type lower-cased, parameter names lower-cased; false when malformed.
bool parseMediaType(std::string_view v, std::string& type, std::map<std::string, std::string>& params) {
  size_t semi = v.find(';');
  // Only the part before the first ';' is the type; a type without '/' is accepted as a single
  // token.
  std::string_view t = trimSpace(v.substr(0, semi));
  if (t.empty()) return false;
  size_t slash = t.find('/');
  auto tokenOK = [](std::string_view x) {
    if (x.empty()) return false;
    return std::all_of(x.begin(), x.end(), isTokenChar);
  };
  if (slash == std::string_view::npos) {
    if (!tokenOK(t)) return false;
  } else if (!tokenOK(t.substr(0, slash)) || !tokenOK(t.substr(slash + 1))) {
    return false;
  }
  type = lower(t);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (true) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is allowed
    size_t k = 0;
    while (k < rest.size() && isTokenChar(rest[k])) ++k;
    if (k == 0) return false;
    std::string key = lower(rest.substr(0, k));
    rest.remove_prefix(k);
    rest = trimSpace(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    std::string value;
    // Inside quotes a backslash takes the next character as it is, so charset="utf\-8" yields
    // utf-8; a missing closing quote fails.
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
      rest.remove_prefix(i + 1);
    } else {
      size_t n = 0;
      while (n < rest.size() && isTokenChar(rest[n])) ++n;
      if (n == 0) return false;
      value = std::string(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    // Keys are lower-cased first, so "Charset" and "charset" count as the same parameter and fail
    // the parse.
    if (params.count(key)) return false;  // a repeated parameter
    params[key] = value;
  }
  return true;
}

void handOn(Products& p, net::ResponseWriter& w, net::Request& r, std::shared_ptr<net::BodyReader> head,
            size_t headSize) {
  // The hooks hear of the hand-off before any byte reaches the fallback.
  if (auto* k = dynamic_cast<AnswerHooks*>(&w)) k->handedOff();
  // What the reader has not taken yet follows the raw bytes, so a body cut at
  // the size limit still reaches the fallback whole. A keeper of the body
  // need not keep what the fallback reads.
  std::shared_ptr<net::BodyReader> rest = r.body;
  // Reading past the keeping wrapper means bytes taken from here on are not retained a second
  // time.
  if (auto* kb = dynamic_cast<net::KeepingBody*>(rest.get())) rest = kb->inner();
  std::string probe;
  if (rest) {
    char buf[16 * 1024];
    size_t n = 0;
    try {
      // One read of up to 16 KiB shows whether the original body had more than was spooled; a
      // failing read counts as nothing more.
      n = rest->read(buf, sizeof buf);
    } catch (const std::exception&) {
      n = 0;
    }
    probe.assign(buf, n);
  }
  const bool more = !probe.empty();
  int64_t length = static_cast<int64_t>(headSize);
  // With nothing more the length is exactly headSize; otherwise the request's declared length is
  // kept, which may be unknown (negative).
  if (more) length = r.contentLength;  // the declared total, or unknown
  // The raw bytes, the piece read to see whether more follows, then
  // whatever the original body has not given yet.
  r.body = net::chainBodies(std::move(head), net::chainBodies(std::make_shared<net::StringBody>(std::move(probe)),
                                                              more ? rest : nullptr));
  r.contentLength = length;
  // The header is rewritten only when the request had one, and removed when the length is unknown.
  if (r.headers.has("Content-Length")) {
    if (length >= 0)
      r.headers.set("Content-Length", std::to_string(length));
    else
      r.headers.del("Content-Length");
  }
  r.headers.set("X-Core-Fallback", "handler");
  p.fallback(w, r);
}

}  // namespace

Body readBody(net::Request& r) {
  Body b;
  bool readFailed = false;
  // A body file that cannot be written (a full disk) fails the request.
  b.raw = net::spoolBody(r.body.get(), kBodyLimit, &readFailed);
  // A failed or oversized spool returns not ok with raw set, so the caller can still hand the
  // bytes on.
  if (readFailed || b.raw->size() > kBodyLimit) return b;
  // A body in a file is read whole into memory once here, within the
  // process's budget for bodies, and given back after the parse.
  std::string_view text;
  std::string type;
  std::map<std::string, std::string> params;
  // A missing or malformed Content-Type makes media false, which matters only once the body turns
  // out not blank.
  bool media = parseMediaType(r.headers.get("Content-Type"), type, params) && type == "application/json";
  try {
    text = b.raw->text(r.ctx);
  } catch (const std::exception&) {
    return b;
  }
  // DropText frees the in-memory text on every return after this point, including one by
  // exception.
  struct DropText {
    net::BodySpool& s;
    ~DropText() { s.dropText(); }
  } dropAfter{*b.raw};
  // A blank body is ok whatever its Content-Type or encoding.
  if (blank(text)) {
    b.obj = json::Map{};
    b.ok = true;
    return b;
  }
  if (!media) return b;
  // The charset is compared lower-cased: "UTF-8" passes, "latin1" makes the body not ok.
  if (auto it = params.find("charset"); it != params.end() && lower(it->second) != "utf-8") return b;
  // Any non-empty Content-Encoding value, "identity" included, makes the body not ok.
  for (const auto& v : r.headers.values("Content-Encoding"))
    if (!v.empty()) return b;
  auto v = json::tryParse(text);
  if (!v) return b;
  if (v->isMap()) {
    b.obj = std::move(*v);
  } else {
    b.obj = json::Map{};
  }
  b.ok = true;
  return b;
}

void toLegacy(Products& p, net::ResponseWriter& w, net::Request& r, const std::shared_ptr<net::BodySpool>& raw) {
  // Without raw there are no head bytes; the fallback gets only what the original body has not
  // given yet.
  if (!raw) return handOn(p, w, r, nullptr, 0);
  handOn(p, w, r, net::spoolReader(raw, raw->size()), raw->size());
}

void toLegacy(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& raw) {
  // The text itself becomes the head and its size the head length; an empty string gives a
  // zero-length head.
  handOn(p, w, r, std::make_shared<net::StringBody>(raw), raw.size());
}

}  // namespace catalog
