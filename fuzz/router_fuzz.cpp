// The pattern router. The input is lines: the first is a request
// ("METHOD target", or a target alone for GET), every other line a pattern.
// The patterns are registered on a fresh router (each accepted or refused
// with std::invalid_argument), then the request is routed through it and
// through the server's real route table (the module table's patterns and
// the gateway's own). Routing never throws; a chosen handler is the one
// registered for the pattern that match() names; every accepted literal
// pattern routes its own path to a handler.
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz.h"
#include "gateway/modules.h"
#include "net/http.h"
#include "net/router.h"

namespace {

std::string ran;  // the pattern whose handler ran last

net::Handler recorder(std::string pattern) {
  return [pattern](net::ResponseWriter& w, net::Request& r) {
    FUZZ_CHECK(r.pattern == pattern, "the request names the pattern of its handler");
    ran = pattern;
    w.write("ok");
  };
}

bool add(net::ServeMux& mux, const std::string& pattern) {
  try {
    mux.handle(pattern, recorder(pattern));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

const net::ServeMux& realTable() {
  static net::ServeMux* mux = [] {
    auto* m = new net::ServeMux;
    std::set<std::string> seen;
    for (const auto& row : gateway::knownModules())
      for (const char* p : row.prefixes)
        if (seen.insert(p).second) add(*m, p);
    for (const char* p : {"GET /api/health", "GET /api/core/routes", "/"}) add(*m, p);
    return m;
  }();
  return *mux;
}

void route(const net::ServeMux& mux, net::Request r) {
  std::string chosen = mux.match(r);
  net::ResponseRecorder w;
  ran.clear();
  mux.serve(w, r);
  FUZZ_CHECK(ran == chosen, "serve runs the handler of the pattern that match names, or none");
  if (w.code == 301) FUZZ_CHECK(w.headers.has("Location"), "a redirect says where");
  if (w.code == 405) FUZZ_CHECK(w.headers.has("Allow"), "405 lists the methods");
}

// A pattern with no wildcard and a clean path: the request for that very path.
bool literalRequest(const std::string& pattern, net::Request& out) {
  std::string method = "GET", path = pattern;
  size_t sp = pattern.find_first_of(" \t");
  if (sp != std::string::npos) {
    method = pattern.substr(0, sp);
    size_t b = pattern.find_first_not_of(" \t", sp);
    path = b == std::string::npos ? "" : pattern.substr(b);
  }
  if (method == "CONNECT" || path.find_first_of("{}%?#") != std::string::npos) return false;
  if (path.empty() || path[0] != '/' || net::cleanPath(path) != path) return false;
  out = net::makeRequest(method, path);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= in.size()) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    lines.emplace_back(in.substr(at, nl - at));
    at = nl + 1;
  }
  std::string method = "GET", target = lines[0];
  if (size_t sp = lines[0].find(' '); sp != std::string::npos) {
    method = lines[0].substr(0, sp);
    target = lines[0].substr(sp + 1);
  }
  net::Request req = net::makeRequest(method, target);

  net::ServeMux mux;
  std::vector<std::string> accepted;
  for (size_t i = 1; i < lines.size(); ++i)
    if (add(mux, lines[i])) accepted.push_back(lines[i]);
  FUZZ_CHECK(mux.patterns() == accepted, "the router lists what it accepted, in order");
  for (const auto& p : accepted) {
    net::Request own;
    if (literalRequest(p, own)) FUZZ_CHECK(!mux.match(own).empty(), "a literal pattern routes its own path");
  }

  route(mux, req);
  route(realTable(), req);
  return 0;
}
