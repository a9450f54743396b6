#pragma once
// Pieces of the offline front that tests reach directly: the security
// headers, the policy text and the cloud origin cache.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "net/http.h"
#include "platform/context.h"

namespace gateway {

// The Content-Security-Policy of the offline front; `cloud` (an origin or
// empty) is added to the connect sources.
std::string securityPolicy(const std::string& cloud);
// Sets the twelve security headers, replacing earlier values.
void helmet(net::Headers& h, const std::string& cloud);

// The origin ("scheme://host[:port]") of an absolute address; empty when it
// has no scheme or no host.
std::string originOf(const std::string& address);

// The cloud's origin for the connect sources, worked out at most once a
// minute (an empty answer is kept as long). A stale value is refreshed in
// the background while every caller, the one that noticed too, goes on
// with the previous value: no request waits for the lookup.
class CloudOriginCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The cloud's address (any form; "" for none), under the given context.
  using Lookup = std::function<std::string(const platform::Context&)>;
  // Runs a task in the background.
  using Runner = std::function<void(std::function<void()>)>;

  CloudOriginCache(Lookup lookup, Runner run, Clock now = std::chrono::steady_clock::now);
  std::string get();

 private:
  Lookup lookup_;
  Runner run_;
  Clock now_;
  std::mutex mu_;
  std::string value_;
  bool known_ = false;
  bool refreshing_ = false;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace gateway
