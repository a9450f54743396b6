#pragma once
// The one HTTP exchange of the fiscal operator clients (and of the fiscal
// service's own calls to the cloud), its failure, and the small process-wide
// pieces both clients share: the clock, the pause between retries, the
// per-cashbox serial locks, the VAT amount and the mock numbers.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "json/json.h"
#include "platform/context.h"

namespace net {
class ClientError;
}

namespace catalog {

// A failed exchange of the fiscal operators (its own type: the cloud
// client's AxErr is another shape under the same namespace). The status
// of a non-2xx answer (0 when no answer came),
// the answer's data as read (null when none), and the text (what()).
class OfdAxErr : public std::runtime_error {
 public:
  OfdAxErr(int status, json::Value data, const std::string& msg)
      : std::runtime_error(msg), status(status), data(std::move(data)) {}
  int status;
  json::Value data;
};

using AxHeaders = std::map<std::string, std::string>;

// One exchange: the body (none when null) made JSON-safe and written by the
// answer writer (sorted keys, "<" ">" "&" escaped); "Accept" is
// "application/json, text/plain, */*", "Content-Type" "application/json"
// with a body, then the given headers under their canonical names. It runs
// under its own time-out, not under the caller's cancellation. The answer
// (at most 32 MiB read) is its JSON value when the trimmed body parses,
// else the body text. A 2xx status gives it; any other status throws OfdAxErr
// {status, data, "Request failed with status code N"}; no answer throws
// OfdAxErr {0, null, axNetMessage(...)}; a URL that cannot be used OfdAxErr
// {0, null, "Invalid URL"}. No failure text holds the URL.
json::Value axDo(const platform::Context& ctx, const std::string& method, const std::string& url,
                 const json::Value* body, const AxHeaders& headers, std::chrono::milliseconds timeout);

// The text of a failed exchange: "timeout of Nms exceeded", "getaddrinfo
// ENOTFOUND host", "connect ECONNREFUSED addr:port", "read ECONNRESET",
// "socket hang up", "Invalid URL", else the client's reason without the
// method and URL.
std::string axNetMessage(const net::ClientError& e, std::chrono::milliseconds timeout);

// The clock of the fiscal clients (wall time, read in the local zone where
// a calendar date is needed). Tests replace it; nullptr restores the
// system clock.
using OfdClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point ofdNow();
void setOfdNow(OfdClock c);
// Milliseconds since 1970 of ofdNow().
long long ofdNowMs();

// The pause between retries (a plain sleep). Tests replace it; nullptr
// restores the sleep.
using OfdSleep = std::function<void(std::chrono::milliseconds)>;
void ofdSleep(std::chrono::milliseconds d);
void setOfdSleep(OfdSleep s);

// The process-wide mutex of one cashbox key (the Webkassa cashbox number,
// or "rk:" and the reKassa register number): every document registration
// of that cashbox holds it for its whole exchange. A mutex lives until the
// process ends.
std::mutex& serialLock(const std::string& key);

// The VAT inside a gross amount, to 0.01: sum × rate ÷ (rate + 100) × 100
// rounded as Math.round, ÷ 100 (0, never −0; a non-finite value ÷ 100).
double computeVat(double sum, double rate);

// The prefix and the last nine digits of ofdNowMs().
std::string mockNo(const std::string& prefix);

}  // namespace catalog
