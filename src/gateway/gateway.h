#pragma once
// The gateway: the one central object of the server process. It owns the
// route table, the reverse proxy to the legacy server, the legacy client, the
// store database and every long-lived service, and it is the HTTP handler
// that the listener serves.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/lanbases.h"
#include "gateway/modules.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace net {
class ServeMux;
class ReverseProxy;
}  // namespace net
namespace legacy {
class Client;
}
namespace sqlitedb {
class DB;
}
namespace platform {
class BoundedPool;
}
namespace journal {
class Journal;
}
namespace ledger {
class Ledger;
}
namespace localhttps {
class Server;
}
namespace tunnel {
class Tunnel;
}
namespace realtime {
using OriginRule = std::function<bool(const std::string&)>;
class Server;
}
namespace catalog {
struct PhoneLinkDeps;
class Products;
}
namespace cloud {
class CloudNative;
}
namespace authstate {
class Pins;
class Codes;
class Revoked;
class Limiter;
}  // namespace authstate

namespace gateway {

class CloudOriginCache;
class SelfCheckRoute;
class LiteMove;

// The build's version text.
extern const char* const Version;

class Gateway {
 public:
  // Builds the gateway. Throws std::runtime_error only when the legacy
  // setting is neither "off" nor an address with a host.
  static std::unique_ptr<Gateway> New(const Config& cfg);
  ~Gateway();

  // The front door: every request of the server enters here.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);
  net::Handler handler();

  // Shutdown: closes `done` once, then runs the closers in list order,
  // ignoring their errors.
  void closeDone();
  void runClosers();
  const platform::Context& done() const { return done_; }

  // Module switching.
  bool ReloadFromSettings(const platform::Context& ctx);
  void WatchSettings(const platform::Context& ctx);
  std::vector<Module> Modules() const;
  bool moduleOn(const std::string& name) const;
  void apply(const std::set<std::string>& names, const std::string& source);
  void allModulesOn();

  // Key lookup: the environment, then the legacy server's ".env".
  std::string nodeEnv(const std::string& key) const;

  std::string appVersion() const;
  void setAppVersion(const std::string& v);

  // Registers a route on the gateway's own table (the subsystems that
  // serve outside the module table: journal, ledger, realtime).
  void handle(const std::string& pattern, net::Handler h);

  legacy::Client& legacyClient() { return *legacy_; }
  std::shared_ptr<realtime::Server> realtimeServer() const { return realtime_; }
  localhttps::Server* localHTTPS() const { return https_.get(); }
  // The authentication state of the process: staff PINs, one-time phone
  // codes, revoked access-token ids, the anonymous per-address limiter.
  authstate::Pins& pins() { return *pins_; }
  authstate::Codes& codes() { return *codes_; }
  authstate::Revoked& revoked() { return *revoked_; }
  authstate::Limiter& limiter() { return *limiter_; }
  std::shared_ptr<sqlitedb::DB> db() const { return db_; }
  journal::Journal* journal() const { return journal_.get(); }  // none when core.db did not open
  // The cloud agent; none without the store database.
  std::shared_ptr<cloud::CloudNative> cloudAgent() const { return cloud_; }
  const Config& config() const { return cfg_; }
  bool offline() const;

  // The till's addresses for other devices (at most four) and the public
  // HTTP port of the listen address.
  std::vector<std::string> lanBases() const;
  std::string publicPort() const;
  // What "phone-link" is given: the one-time codes and the local HTTPS
  // server's base-address test.
  catalog::PhoneLinkDeps phoneLinkDeps() const;

  // The cloud-commanded restart: closes done, runs every closer in list
  // order ignoring their errors, and ends the process with status 0.
  [[noreturn]] void restart();

  // Tests: the clock of the store move, and what runs in place of the
  // restart after a store copy import.
  void setMoveClock(std::function<std::chrono::system_clock::time_point()> now) { moveClock_ = std::move(now); }
  void setImportRestart(std::function<void()> f) { importRestart_ = std::move(f); }

 private:
  Gateway();
  // Runs a background task owned by the gateway; it must end when done closes.
  void spawn(std::function<void()> f);

  // Front door pieces.
  void serveInner(net::ResponseWriter& w, net::Request& r);
  // The store copy routes (liteexport.cpp, liteimport.cpp, litemove.cpp).
  void liteExport(net::ResponseWriter& w, net::Request& r);
  void liteImport(net::ResponseWriter& w, net::Request& r);
  void liteMoveRoute(net::ResponseWriter& w, net::Request& r);
  std::chrono::system_clock::time_point moveNow() const {
    return moveClock_ ? moveClock_() : std::chrono::system_clock::now();
  }
  void restartAfterImport() {
    if (importRestart_) return importRestart_();
    restart();
  }
  bool offlineFront(net::ResponseWriter& w, net::Request& r);
  realtime::OriginRule allowOrigin() const;
  std::string localZone() const;
  std::string cloudOrigin();
  std::string tunnelCloud(const platform::Context& ctx);
  static void keepWrite(net::Request& r);
  void reportFail(const std::string& method, const std::string& path, int status, const std::string& head);
  void health(net::ResponseWriter& w, net::Request& r);
  void healthOffline(net::ResponseWriter& w);
  void routes(net::ResponseWriter& w, net::Request& r);
  void offlineBack(net::ResponseWriter& w, net::Request& r);
  void serveStatic(net::ResponseWriter& w, net::Request& r);
  std::string clientDist() const;

  // Modules.
  void mountModules();
  net::Handler startModule(const std::string& name);  // throws on failure
  net::Handler buildNative(const std::string& name);
  net::Handler switchFor(ModState* m);
  net::Handler switchAmong(std::vector<ModState*> ms);
  void serveShadowed(ModState* m, const net::Handler& primary, const net::Handler& secondary,
                     net::ResponseWriter& w, net::Request& r);

  // Native bridge registrations, in the start order.
  void registerNativeCloud();
  void registerNativeNKT();
  void registerNativeKazpost();
  void registerNativeCore();
  void registerNativeNet();
  void registerNativeImages();
  void registerNativeSort();
  void registerNativeOFD();
  void registerNativeVarad();
  // The cloud tunnel (tunnelstart.cpp).
  void startTunnel();
  // The service value the tunnel's cloud lookups read through: the store
  // database and the setting lookup only (made on first use; none without
  // the database).
  std::shared_ptr<catalog::Products> cloudLookup();
  // The store's background jobs (last step of New).
  void startNativeJobs();
  // The local HTTPS server as the address functions and "net-info" see it.
  HttpsView httpsView() const;
  json::Value httpsInfo() const;
  // The store database: opened at start, or in the background while another
  // program holds the file; what is wrong with it ("" when it serves).
  void openStore();
  void retryStore(std::shared_ptr<sqlitedb::DB> db, std::string path);
  std::string dbProblem() const;

  // The legacy server.
  void buildProxy();
  void reloadWithRetry();
  std::map<std::string, std::string> storedJournalKeep(const platform::Context& ctx);
  void watchAppVersion();
  bool legacyHealthCtx(const platform::Context& ctx, std::string& bodyOut);

  Config cfg_;
  std::unique_ptr<net::ServeMux> mux_;
  std::unique_ptr<net::ReverseProxy> proxy_;
  net::Handler back_;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<legacy::Client> legacy_;
  std::unique_ptr<authstate::Pins> pins_;
  std::unique_ptr<authstate::Codes> codes_;
  std::unique_ptr<authstate::Revoked> revoked_;
  std::unique_ptr<authstate::Limiter> limiter_;
  std::unique_ptr<CloudOriginCache> cloudOrigin_;
  std::unique_ptr<SelfCheckRoute> selfCheck_;
  std::unique_ptr<localhttps::Server> https_;
  std::shared_ptr<realtime::Server> realtime_;  // in-process realtime channel, when served
  std::shared_ptr<sqlitedb::DB> db_;
  std::unique_ptr<journal::Journal> journal_;  // absent when core.db did not open
  std::unique_ptr<ledger::Ledger> ledger_;     // only with the store database
  std::shared_ptr<cloud::CloudNative> cloud_;  // only with the store database
  std::string dbFault_;  // why there is no database (set before serving)
  std::vector<std::unique_ptr<ModState>> mods_;
  // Runs the shadow comparisons (kShadowWorkers at once, the rest skipped).
  std::unique_ptr<platform::BoundedPool> shadowPool_;
  std::vector<std::function<void()>> closers_;
  net::Handler handler_;
  platform::Context done_;
  mutable std::shared_mutex appMu_;
  std::string appVer_;
  struct Task {
    std::jthread th;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Task> tasks_;
  mutable std::mutex tasksMu_;
  std::atomic<bool> closed_{false};
  // The store move record, and the one import at a time.
  std::unique_ptr<LiteMove> move_;
  std::atomic<bool> importBusy_{false};
  std::function<std::chrono::system_clock::time_point()> moveClock_;
  std::function<void()> importRestart_;
  std::mutex cloudLookupMu_;
  std::shared_ptr<catalog::Products> cloudLookup_;
  // Last, so that it stops first when the gateway goes.
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  // The cloud agent's sign-in calls ("auth-call" operations other than
  // "mobile-consume"); empty until the cloud link registers them.
  std::function<std::string(const platform::Context&, const std::string&, const std::string&)> authCallCloud_;
};

}  // namespace gateway
