#pragma once
// Outgoing HTTP calls to the cloud and to other web services, with the
// results and error texts of the web client libraries the old server used
// (other code, logs and screens compare those texts, so they are exact):
//
//   ax / axRaw       answer like an axios call: the decoded answer, or an
//                    AxErr {status, data, "Request failed with status code N"}
//   fetchJSON/Text   answer like a fetch call: status and body; errors
//                    "fetch failed" / "The operation was aborted due to timeout"
//
// Two shared clients carry all cloud traffic, both opening a new connection
// for every request: the cloud client (direct, the environment's proxy
// ignored) and the general client (proxy from the environment).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace net {
class HttpClient;
}

namespace catalog {

// The cloud client: no proxy, no keep-alive, no overall time-out (each call
// sets its own deadline), at most 10 redirects.
const net::HttpClient& cloudHttp();
// The general client: the proxy of the environment, no keep-alive.
const net::HttpClient& generalHttp();

// The failure of ax and axRaw. status 0: no answer was received. data: the
// answer decoded as JSON when it is JSON, else its text (null without an
// answer). what() is msg.
struct AxErr : std::runtime_error {
  AxErr(int status, json::Value data, std::string msg)
      : std::runtime_error(msg), status(status), data(std::move(data)), msg(std::move(msg)) {}
  int status;
  json::Value data;
  std::string msg;
};

// Query parameters of ax, in order.
using AxParams = std::vector<std::pair<std::string, std::string>>;

// A request body of axRaw: the bytes, or a stream of known length.
struct AxBody {
  std::string bytes;
  std::shared_ptr<net::BodyReader> reader;
};

// "?name=value&..." (names by encodeURIComponent; values too, then "%3A"
// ":", "%24" "$", "%2C" ",", "%20" "+", "%5B" "[", "%5D" "]" turned back);
// "" for no parameters.
std::string axParams(const AxParams& params);
// One query value as axParams writes it: encodeURIComponent, then ":" "$"
// "," "[" "]" put back and the blank as "+".
std::string axValue(std::string_view v);

// The exchange: a deadline of `timeout` from ctx over the whole exchange;
// Accept "application/json, text/plain, */*", the content type when a body
// is given, the content length when >= 0, then the given headers (names in
// canonical form, replacing earlier ones). The answer is read up to
// 256 MiB and decoded as JSON when it is JSON, else kept as text. A 2xx
// answer gives the value; every failure throws AxErr.
json::Value axRaw(const platform::Context& ctx, const std::string& method, const std::string& url,
                  const net::Headers& headers, const std::optional<AxBody>& body, const std::string& contentType,
                  int64_t contentLength, std::chrono::milliseconds timeout);

// A JSON request: the body (when given) by the answer writer, the
// parameters appended to the URL (which must then carry no query), content
// type "application/json".
json::Value ax(const platform::Context& ctx, const std::string& method, const std::string& url,
               const net::Headers& headers, const json::Value* body, const AxParams& params,
               std::chrono::milliseconds timeout);

// The text of a failed exchange: "timeout of <ms>ms exceeded" for a passed
// deadline, "getaddrinfo ENOTFOUND <host>" for a name that does not resolve,
// "connect ECONNREFUSED <host:port>" for a refused connection, else the
// cause without the URL layer's prefix.
std::string axMessage(const std::exception& e, std::chrono::milliseconds timeout);

// The reason a store-to-cloud call reports to the breaker: as axMessage
// with the fixed 15 s of that call, except that any other failure keeps its
// full text (URL prefix included).
std::string axiosReason(const std::exception& e);

// "The operation was aborted due to timeout" for a passed deadline or a
// network time-out, else "fetch failed".
std::string fetchErr(const std::exception& e);

// A failed fetch; what() is the fetch text ("fetch failed", the time-out
// text, "HTTP <status>").
struct FetchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FetchResult {
  int status = 0;
  json::Value obj;  // the answer as a JSON object (a Map); empty for anything else
};

// Only the given headers go out; the body (when given) as JSON text; a
// timeout below 1 ms sets no deadline of its own. Any HTTP status is a
// result; only building and transport failures throw FetchError. The answer
// is read up to 20 MiB; a read failure keeps what was read.
FetchResult fetchJSON(const platform::Context& ctx, const std::string& method, const std::string& url,
                      const net::Headers& headers, const json::Value* body, std::chrono::milliseconds timeout);

// A GET with Accept "application/json, text/plain": the 2xx answer's text
// up to 1 MiB; another status throws FetchError "HTTP <status>". A read
// failure after a 2xx head throws FetchPartial with the part read.
struct FetchPartial : FetchError {
  FetchPartial(const std::string& what, std::string part) : FetchError(what), part(std::move(part)) {}
  std::string part;
};
std::string fetchText(const platform::Context& ctx, const std::string& url, std::chrono::milliseconds timeout);

// The ECMAScript string form of a truthy value; "" for null, false, 0, NaN
// and "". How text members of bridge bodies and cloud answers are read.
std::string jsOrEmpty(const json::Value& v);

// A time in a text: RFC 3339 (fraction optional, "Z" or an offset); a date
// "T" hours:minutes:seconds (fraction optional) in local time; a date "T"
// hours:minutes in local time; a date alone at midnight UTC. Any other
// text, and anything not a text, is not found.
std::optional<std::chrono::system_clock::time_point> jsDate(const json::Value& v);

// The name in canonical form ("x-store-key" → "X-Store-Key").
std::string canonicalHeader(std::string_view name);

}  // namespace catalog
