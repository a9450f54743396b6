#pragma once
// The answers of every native route: the one JSON writer, the success and
// failure envelopes, the mapping from an exception to an answer, the reader
// of JSON request bodies, the hand-over to the fallback, and the small
// database helpers (SQL NULL for an empty text, transactions). The row
// readers (rowsAsMaps, one) are in rowmaps.h, included here.
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "catalog/core/rowmaps.h"
#include "json/json.h"
#include "net/http.h"
#include "sqlitedb/db.h"

namespace net {
class BodySpool;
}

namespace catalog {

// Request bodies are read up to 10 MiB.
inline constexpr size_t kBodyLimit = 10 * 1024 * 1024;

// A response writer that must hear about the answer: the idempotency
// recorder implements it. writeJSON hands it the value it writes; toLegacy
// tells it that the request goes to the fallback (its claimed key is
// released and nothing is stored for the request).
class AnswerHooks {
 public:
  virtual ~AnswerHooks() = default;
  virtual void keepValue(const json::Value& v) = 0;
  virtual void handedOff() = 0;
};

// Sets "Content-Type: application/json; charset=utf-8", the status, and the
// value by the answer writer followed by a line feed (json::marshalLine:
// sorted map keys, "<" ">" "&" escaped). A value that cannot be encoded (a
// non-finite number) leaves the body empty after the status.
void writeJSON(net::ResponseWriter& w, int status, const json::Value& v);

// {"success": true, "message": message, "data": data} with the status.
void ok(net::ResponseWriter& w, int status, json::Value data, std::string_view message = "OK");
// {"success": false, "message": message} with the status.
void bad(net::ResponseWriter& w, int status, std::string_view message);

// The answer for an exception: an HttpError in the chain gives its status
// and message (not logged); anything else is logged "[СПРАВОЧНИКИ] %v" and
// answers 409 "Запись с такими данными уже существует" for a duplicate key
// (SqlError 1062 in the chain), 500 "База кассы не ответила" for any other
// database error in the chain (the engine's text only in the log), else 500
// "База кассы не ответила: " + text.
void fail(const Handler& h, net::ResponseWriter& w, const std::exception& e);
inline void fail(const Products& p, net::ResponseWriter& w, const std::exception& e) { fail(*p.Handler, w, e); }
// The current exception (inside a catch block), any type.
void failCurrent(const Products& p, net::ResponseWriter& w);

// An HttpError given directly (not nested) answers its status and message;
// anything else goes to fail.
void failErr(const Products& p, net::ResponseWriter& w, const std::exception& e);

// After a lookup that found nothing: err (not null) goes to fail; no error
// answers 404 {"success": false, "message": message}.
void notFoundOr(const Products& p, net::ResponseWriter& w, const std::exception* err, std::string_view message);

// The failure answer of the national-catalogue routes: an NktAxiosErr in
// the chain answers its status (500 for 0; with NODE_ENV "production" a 500
// reads "Внутренняя ошибка сервера") and reports statuses from 500 up in the
// background through "error-report"; ErrUnsupported hands the request to the
// fallback unchanged; anything else goes to fail.
void nktExpressFail(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& branch,
                    const std::string& route, const std::exception& e);

// A request body as JSON. ok: a blank body (obj: an empty map), or a body of
// at most 10 MiB with media type application/json (charset absent or utf-8)
// and no content encoding that parses as one JSON value (obj: the object
// with nested objects as maps and numbers as doubles, an empty map for any
// other value). Not ok: obj is null. raw holds what was read (never null):
// in memory while small, else in a temporary file (net/body.h).
struct Body {
  json::Value obj;
  std::shared_ptr<net::BodySpool> raw;
  bool ok = false;
};
Body readBody(net::Request& r);

// Hands the request to the fallback with its body restored from raw (and
// its length), the header "X-Core-Fallback: handler" set, and the
// idempotency recorder (when w is one) told first. The body is streamed
// from raw, not copied.
void toLegacy(Products& p, net::ResponseWriter& w, net::Request& r, const std::shared_ptr<net::BodySpool>& raw);
void toLegacy(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& raw);

// The text as an SQL argument; SQL NULL for the empty text.
inline sqlitedb::Arg nullable(std::string_view s) { return s.empty() ? sqlitedb::Arg() : sqlitedb::Arg(s); }

// Begins a transaction on the service's database, runs fn(tx) and commits
// when it returns; an exception rolls back (the roll-back's own error is
// dropped) and propagates. Gives fn's result. A failed begin or commit
// throws.
template <class F>
auto inTx(const Products& p, const platform::Context& ctx, F&& fn) -> std::invoke_result_t<F&, sqlitedb::Tx&> {
  sqlitedb::Tx tx = p.db().begin(ctx);
  if constexpr (std::is_void_v<std::invoke_result_t<F&, sqlitedb::Tx&>>) {
    fn(tx);
    tx.commit();
  } else {
    auto out = fn(tx);
    tx.commit();
    return out;
  }
}

}  // namespace catalog
