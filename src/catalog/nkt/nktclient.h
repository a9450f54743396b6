#pragma once
// The one HTTP layer between the store and the national catalogue: a
// branch's connection (portal address, key, mock flag), the query encoding
// of the old server's HTTP library, and the calls with their fixed headers,
// time-outs, 50 MiB answer cap and axios-style failure texts.
//
//   NktConf c = nktConfig(p, ctx, branch);
//   NktReply a = nktGet(p, ctx, c, "/dictionaries", {}, false);   // throws NktCallErr
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "catalog/core/errors.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// The built-in addresses of the national catalogue: the portal API (the
// base of every keyed call) and the public search. They are written here
// only; the gateway hands them to each service (setNktHosts), and tests
// point them at fakes.
inline constexpr const char* kNktPortalDefault = "https://nationalcatalog.kz/gwp/portal/api/v1";
inline constexpr const char* kNktSearchDefault = "https://nationalcatalog.kz/gw/search/api/v1/search";

struct NktHosts {
  std::string portal = kNktPortalDefault;
  std::string search = kNktSearchDefault;
};
// Sets the service's built-in addresses (an empty one keeps its default).
void setNktHosts(Products& p, const NktHosts& h);
NktHosts nktHosts(const Products& p);

// A branch's connection to the portal API.
struct NktConf {
  std::string base;  // without a trailing "/"
  std::string key;   // in the clear; "" when none
  bool mock = true;  // no key: only the keyless public search is used
};

// Reads "nkt.api_url" and "nkt.api_token" of the branch (one query), else
// NKT_API_URL / NKT_API_TOKEN, else the built-in portal address. A sealed
// token that cannot be opened counts as none. A truthy value that is not a
// text throws ErrUnsupported; database errors propagate.
NktConf nktConfig(Products& p, const platform::Context& ctx, const std::string& branch);

// The first branch in id order; "" when there is none or the query fails.
std::string firstBranchID(Products& p, const platform::Context& ctx);

// The query text (no "?") of ordered pairs: names and values alike by
// encodeURIComponent with ":" "$" "," "[" "]" put back and blanks as "+".
using NktParams = std::vector<std::pair<std::string, std::string>>;
std::string axiosParams(const NktParams& kv);

// One answer: the status, the decoded body (JSON, else its text; "" for a
// blank body) and the bytes as they came (at most 50 MiB).
struct NktReply {
  int status = 0;
  json::Value value;
  std::string raw;
};

// A failed call: an NktAxiosErr (status 0 without an answer) that also keeps
// the answer that came with a refused status.
struct NktCallErr : NktAxiosErr {
  NktCallErr(int status, std::string message, json::Value value = {}, std::string raw = {})
      : NktAxiosErr(status, std::move(message)), value(std::move(value)), raw(std::move(raw)) {}
  json::Value value;
  std::string raw;
};

// One call to the address u: "Accept" always, "Content-Type" with a body
// (the answer writer's JSON), "X-API-KEY" with a key, "Accept-Language: ru"
// without one; a fresh connection, no proxy. Redirects are followed up to
// 10 hops; the key goes only to the scheme, host and port of u. Failures
// throw NktCallErr: status 0 with "timeout of <timeout>ms exceeded",
// "getaddrinfo ENOTFOUND <host>", "connect ECONNREFUSED <addr>" or the
// platform's text; with validateAll false, a status outside 200-299 with
// "Request failed with status code <status>".
NktReply nktDoRaw(const platform::Context& ctx, const std::string& method, const std::string& u,
                  const std::string& key, const json::Value* body, std::chrono::milliseconds timeout,
                  bool validateAll);
inline NktReply nktDo(const platform::Context& ctx, const std::string& method, const std::string& u,
                      const std::string& key, const json::Value* body, std::chrono::milliseconds timeout,
                      bool validateAll) {
  return nktDoRaw(ctx, method, u, key, body, timeout, validateAll);
}

// A GET of c.base + path (+ "?" and the params), made safe by whatwgURL,
// with c's key and 20 s.
NktReply nktGet(const platform::Context& ctx, const NktConf& c, const std::string& path, const NktParams& params,
                bool validateAll);

}  // namespace catalog
