#pragma once
// The pattern router: "[METHOD ]/path" patterns with "{name}" (one segment),
// "{name...}" (the rest, last only), a trailing "/" (a subtree) and "{$}"
// (exact end after a slash). The most specific matching pattern wins; two
// patterns that overlap without one being more specific are refused when
// registered. GET patterns also match HEAD.
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"

namespace net {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers a handler. Throws std::invalid_argument for a malformed
  // pattern, a duplicate or a conflict with a registered pattern (the text
  // names both patterns).
  void handle(const std::string& pattern, Handler h);

  // Routes the request: sets r.pattern and r.pathValues and calls the
  // handler; answers 301 for unclean paths and subtree paths without their
  // slash, 405 (with "Allow") when only other methods match, 404 otherwise.
  void serve(ResponseWriter& w, Request& r) const;

  // The pattern the router would choose for the request ("" when none, or
  // when the answer would be a redirect); with `out`, also its handler.
  std::string match(const Request& r, Handler* out = nullptr) const;

  // A handler that routes through this mux (the mux must outlive it).
  Handler handler() const;

  // The registered patterns in registration order.
  std::vector<std::string> patterns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
