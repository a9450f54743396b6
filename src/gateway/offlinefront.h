#pragma once
// Pieces of the offline front that tests reach directly: the security
// headers, the policy text and the cloud origin cache.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "platform/context.h"

namespace gateway {

// Sources one page adds to the policy (space-separated source expressions).
struct PageSources {
  std::string script;
  std::string style;
};

// The Content-Security-Policy of the offline front; `cloud` (an origin or
// empty) is added to the connect sources, `page` to the script and style
// sources.
std::string securityPolicy(const std::string& cloud, const PageSources& page = {});

// The supplier API page: its viewer comes from a public content network and
// starts from a small inline script. Its answer gets a policy of its own:
// the viewer's origin for scripts and styles and the page's own inline
// scripts by their SHA-256 hashes ('unsafe-inline' stays off).
bool supplierDocsPage(const net::Request& r);
// Serves through serve() into a held-back answer, then writes it with that
// policy when it is an HTML page of status 200 (any other answer keeps the
// plain policy).
void withPagePolicy(net::ResponseWriter& w, const std::string& cloud,
                    const std::function<void(net::ResponseWriter&)>& serve);
// The CSP hash sources ('sha256-<base64>') of the inline <script> elements.
std::vector<std::string> inlineScriptHashes(std::string_view html);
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
