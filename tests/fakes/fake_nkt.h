#pragma once
// The fake national catalogue: a FakeServer on 127.0.0.1 serving the portal
// API under portal() ("X-API-KEY" checked) and the keyless public search at
// search(), both from one small card set, with registration requests that
// move through scripted statuses. It records what it was sent and fails the
// ways the real one does: a delay, a 5xx, an empty 200, plain text, a card
// with a null attribute, a redirect (to a second fake under "localhost"),
// a refused port.
//
//   fakes::FakeNkt nkt;
//   nkt.acceptKey("k1");
//   nkt.card(R"({"gtin":"4600000000013","ntin":"0200000000017","nameRu":"Платье летнее"})");
//   ... point the store at nkt.portal() and nkt.search()
//   nkt.fail("POST " + nkt.searchPath(), fakes::Reply::json(500, "{}"));
//   nkt.requests("GET " + nkt.portalPath() + "/products/4600000000013")[0].headers.get("X-API-KEY")
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "json/json.h"

namespace fakes {

class FakeNkt {
 public:
  FakeNkt();
  ~FakeNkt();

  std::string url() const { return srv_.url(); }
  static std::string portalPath() { return "/gwp/portal/api/v1"; }
  static std::string searchPath() { return "/gw/search/api/v1/search"; }
  std::string portal() const { return url() + portalPath(); }
  std::string search() const { return url() + searchPath(); }
  FakeServer& server() { return srv_; }

  // ---- keys. With a key set, portal calls without "X-API-KEY" answer 403
  // {"message": "Forbidden"} and with another key 401 {"message": text}.
  // Without one (the default) every key, or none, is taken.
  void acceptKey(std::string key, std::string rejectText = "Unauthorized");

  // ---- cards: one search item each (id, gtin, ntin, kztin as text or
  // number, nameRu, nameKk, shortNameRu, categoryCodeL1..4,
  // categoryNameRuL1..4, fullCategoryCode, attributes, images). The portal's
  // "GET /products/<code>" answers the first card whose gtin, ntin or kztin
  // (as text) is the code, else 404 {"code": "NOT_FOUND"}; the search
  // answers the cards whose code is the query, or whose nameRu holds every
  // word of the query (letter case aside), in the order they were added.
  void card(const std::string& itemJson);
  void clearCards();

  // ---- registration requests. "POST /products/requests" answers {"id":
  // "req-<n>"} (or the next scripted answer of create()); moderation and
  // publication answer {} and move the request on; "GET .../details" and
  // ".../status" answer the request's current details: the scripted list
  // of statuses(), one step per details read (the last repeats), else
  // {"id", "status": {"code": "onModeration", "value": "На модерации"},
  // "attributes": the created request's attributes}.
  void statuses(const std::string& requestId, std::vector<std::string> detailsJson);
  // The bodies the portal received for created requests, in order.
  std::vector<json::Value> created() const;

  // ---- failures. A reply for one "METHOD /path" (path as decoded, under
  // portalPath() or searchPath()); it wins over the card set.
  void fail(const std::string& methodPath, Reply r);
  static Reply plainText(int status, const std::string& text);
  static Reply empty(int status = 200);
  static Reply redirect(const std::string& location, int status = 302);
  static Reply slow(std::chrono::milliseconds d, int status = 200, const std::string& body = "{}");

  std::vector<Recorded> requests(const std::string& methodPath) const { return srv_.requests(methodPath); }
  std::vector<Recorded> requests() const { return srv_.requests(); }
  void clear() { srv_.clear(); }
  // Stops listening: later calls are refused.
  void stop() { srv_.stop(); }

 private:
  Reply route(const Recorded& rec);
  Reply portalCall(const Recorded& rec, const std::string& rest);
  Reply searchCall(const Recorded& rec);
  json::Value detailsOf(const std::string& id, bool advance);

  FakeServer srv_;
  mutable std::mutex mu_;
  std::string key_, rejectText_;
  std::vector<json::Value> cards_;
  std::map<std::string, Reply> fails_;
  struct Req {
    json::Value body;
    std::vector<std::string> script;
    size_t step = 0;
    bool published = false;
  };
  std::map<std::string, Req> reqs_;
  std::vector<json::Value> created_;
  int next_ = 0;
};

}  // namespace fakes
