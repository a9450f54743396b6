#pragma once
// The native API service of the catalog package.
//
// Products holds state only: the shared database handle and legacy client
// (in its Handler), the fallback for requests the native code does not
// serve, the route table of every native route, and the hooks the gateway
// hands in. Every feature's handlers are free functions in namespace catalog
// taking the service first, declared in the feature's own header:
//
//   void list(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
//
// and registered by the feature's registrar (registrars.h) through the guard
// (guard.h). The request dispatcher is ServeHTTP below.
#include <functional>
#include <memory>
#include <string>

#include "legacy/user.h"
#include "net/http.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace net {
class ServeMux;
}
namespace legacy {
class Client;
}

namespace catalog {

class WaSender;
class NktCodes;  // the national-catalogue side of the product card (product/cardseams.h)
class Camera;  // the camera recorder of the video feature
struct Life;   // background-task bookkeeping of one service (events.h)

using User = legacy::User;

// The shape of every native route function once bound to its service: the
// answer writer, the request and the signed-in user.
using handler = std::function<void(net::ResponseWriter&, net::Request&, const User&)>;

// The shared part of every catalog service: database handle, legacy client
// and, for the category service, its route table. Its background tasks
// (events, notices, reload retries) are counted in `life`; the destructor
// stops new ones and waits for the running ones, so none outlives the
// legacy client.
struct Handler {
  Handler(sqlitedb::DB db, ::legacy::Client* lg);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  sqlitedb::DB db;
  ::legacy::Client* legacy = nullptr;  // owned by the gateway; outlives every service
  std::shared_ptr<net::ServeMux> mux;  // the category service's table; unset in Products
  std::shared_ptr<Life> life;
};

// The access-token and refresh-token secrets.
struct AuthSecrets {
  std::string Access;
  std::string Refresh;
};

class Products;
// A route function of a feature, before it is bound to its service.
using RouteFn = void (*)(Products&, net::ResponseWriter&, net::Request&, const User&);

class Products {
 public:
  ~Products();
  Products(const Products&) = delete;
  Products& operator=(const Products&) = delete;

  std::shared_ptr<catalog::Handler> Handler;
  // Every request that no predicate claims: the reverse proxy to the legacy
  // server, or the offline back end.
  net::Handler fallback;
  // All native routes, keyed by method and path pattern.
  std::unique_ptr<net::ServeMux> mux;
  std::string installPath;

  // Set by the gateway after construction; empty when not set (check first).
  std::function<bool(const std::string& module)> ModuleOn;
  AuthSecrets Auth;
  std::function<std::string(const std::string& key)> NodeEnv;
  std::function<bool(const platform::Context&)> ReloadModules;
  std::function<std::shared_ptr<WaSender>()> WA;  // null result: no sender
  std::function<void(const platform::Context& ctx, const std::string& text, const std::string& video,
                     const std::string& receiptImage, bool toGroups)>
      CamAlert;  // throws on failure
  std::shared_ptr<Camera> cam, cam2;
  std::shared_ptr<NktCodes> nkt;  // null until the national-catalogue features set it

  // Shorthands for the shared handles.
  const sqlitedb::DB& db() const { return Handler->db; }
  ::legacy::Client& lg() const { return *Handler->legacy; }
  // The environment lookup, "" when NodeEnv is not set.
  std::string env(const std::string& key) const { return NodeEnv ? NodeEnv(key) : std::string(); }


 private:
  Products();
  friend std::shared_ptr<Products> NewProducts(const sqlitedb::DB& db, ::legacy::Client* lg,
                                               net::Handler fallback, std::string installPath);
};

// Builds the service: the route table with the product reads and every
// feature registrar called once in fixed order. db is the main database, lg
// the legacy client (not owned), fallback the handler for unclaimed requests.
std::shared_ptr<Products> NewProducts(const sqlitedb::DB& db, ::legacy::Client* lg, net::Handler fallback,
                                      std::string installPath);

// The dispatcher: the first feature predicate of the fixed chain that claims
// the request sends it to the route table; none hands it, unchanged, to the
// fallback.
void ServeHTTP(Products& p, net::ResponseWriter& w, net::Request& r);

// The service as an HTTP handler (keeps the service alive).
net::Handler asHandler(std::shared_ptr<Products> p);

}  // namespace catalog
