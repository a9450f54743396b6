#pragma once
// The light HTTP types every handler sees. No Beast or Asio here: the server,
// the client and the WebSocket code live in src/net/*.cpp.
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"

namespace net {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  std::string get(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces all
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);
// The canonical form of a header name, as Go's CanonicalMIMEHeaderKey:
// the first letter and each letter after "-" in upper case, the others in
// lower case ("x-api-key" → "X-Api-Key"); a name holding a space or a
// character outside the token set comes back unchanged.
std::string canonicalHeaderKey(std::string_view name);

// The request body, read lazily as the handler asks for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes; 0 at the end of the body. Throws std::runtime_error
  // when the connection fails.
  virtual size_t read(char* buf, size_t n) = 0;
};

// A body held in memory (in-process requests, tests).
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  size_t read(char* buf, size_t n) override;

 private:
  std::string s_;
  size_t off_ = 0;
};

struct Request {
  std::string method = "GET";
  std::string target;    // the request URI as sent: path and query
  std::string path;      // the decoded path
  std::string rawPath;   // the path as sent (still escaped)
  std::string rawQuery;  // after "?", without it
  std::string proto = "HTTP/1.1";
  std::string host;        // the Host header (or the authority)
  std::string remoteAddr;  // "ip:port" of the peer
  bool tls = false;        // arrived over local HTTPS
  Headers headers;
  int64_t contentLength = -1;  // -1 when unknown
  std::shared_ptr<BodyReader> body;  // never null for server requests
  platform::Context ctx = platform::Context::background();

  // Values of the matched pattern's wildcards ("{id}" → pathValue("id")).
  std::map<std::string, std::string> pathValues;
  std::string pattern;  // the pattern that matched, set by the router

  std::string pathValue(const std::string& name) const;
  // The first value of a query parameter ("" when absent), decoded.
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> queryPairs() const;
  // Reads the body up to `limit` bytes (the rest stays unread). A read error
  // ends the body there.
  std::string readBody(size_t limit = SIZE_MAX);
};

// Builds a request for in-process use: method, target ("/path?query"), body.
Request makeRequest(std::string method, std::string target, std::string body = "");

// A hijacked connection: the raw byte stream after the HTTP exchange,
// for WebSocket upgrades.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual size_t read(char* buf, size_t n) = 0;  // 0 at end; throws on error
  virtual void write(std::string_view data) = 0;  // throws on error
  virtual void close() = 0;
  // Bytes that were read past the request head and not yet consumed.
  virtual std::string buffered() { return {}; }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (the status becomes 200 when none was set). Returns
  // false when the client has gone away.
  virtual bool write(std::string_view data) = 0;
  virtual void flush() {}
  virtual bool canFlush() const { return false; }
  // Takes over the connection (nullptr when this writer cannot).
  virtual std::unique_ptr<Conn> hijack() { return nullptr; }
  // The wrapped writer, for writers that wrap another one.
  virtual ResponseWriter* unwrap() { return nullptr; }
  // Whether the head has been written.
  virtual bool wroteHeader() const = 0;
  virtual int status() const = 0;  // 0 until set
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A writer that passes every call on to another one: the base of the
// wrappers that watch an answer (they override what they watch and call
// the base). Flushing is passed on only when the wrapped writer can flush.
class PassWriter : public ResponseWriter {
 public:
  explicit PassWriter(ResponseWriter& w) : w_(w) {}
  Headers& header() override { return w_.header(); }
  void writeHeader(int status) override { w_.writeHeader(status); }
  bool write(std::string_view data) override { return w_.write(data); }
  void flush() override {
    if (w_.canFlush()) w_.flush();
  }
  bool canFlush() const override { return w_.canFlush(); }
  std::unique_ptr<Conn> hijack() override { return w_.hijack(); }
  ResponseWriter* unwrap() override { return &w_; }
  bool wroteHeader() const override { return w_.wroteHeader(); }
  int status() const override { return w_.status(); }

 protected:
  ResponseWriter& w_;
};

// Status text of a code ("Not Found").
std::string_view statusText(int code);

// Plain error answers as the platform writes them.
void writeError(ResponseWriter& w, std::string_view text, int status);  // text/plain, text + "\n"
void notFound(ResponseWriter& w, Request& r);  // "404 page not found"
void redirect(ResponseWriter& w, Request& r, std::string_view location, int status);

// Records an answer in memory (in-process calls, tests).
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override;
  bool write(std::string_view data) override;
  void flush() override { flushed = true; }
  bool canFlush() const override { return true; }
  bool wroteHeader() const override { return wrote_; }
  int status() const override { return wrote_ ? code : 0; }

  int code = 200;
  Headers headers;
  std::string body;
  bool flushed = false;

 private:
  bool wrote_ = false;
};

// Thrown by a handler to end the answer abruptly: the server closes the
// connection without logging (a proxied stream that broke midway). Guards
// above the router rethrow it.
struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "net: abort handler"; }
};

// The content type of data by its first bytes (at most 512 are looked at):
// a few well-known signatures, else "text/plain; charset=utf-8" for text and
// "application/octet-stream" for binary data.
std::string detectContentType(std::string_view data);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"). parseHttpDate also takes the
// RFC 850 and asctime forms; nullopt when the text is none of them.
std::string formatHttpDate(std::time_t t);
std::optional<std::time_t> parseHttpDate(std::string_view s);

// Parses a query text as Go's url.ParseQuery does: pairs split on "&", pairs
// holding ";" or a bad escape are skipped, "+" is a blank.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// URL helpers.
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);
std::string unescape(std::string_view s, bool plusIsSpace);  // invalid escapes kept as is
// Go's path.Clean for URL paths: "." and ".." resolved, repeated slashes
// folded, a trailing slash kept; always begins with "/".
std::string cleanPath(std::string_view p);

// Splits "host:port", "[v6]:port" or ":port" into host (without brackets)
// and port (possibly empty), as Go's net.SplitHostPort: false, with both
// left empty, when there is no port part or the host has unbracketed colons.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace net
