#include "gateway/gateway.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "authstate/authstate.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/products.h"
#include "gateway/appicon.h"
#include "gateway/internal.h"
#include "gateway/liteimport.h"
#include "gateway/litemove.h"
#include "gateway/offlinefront.h"
#include "gateway/selfcheck.h"
#include "realtime/server.h"
#include "localhttps/localhttps.h"
#include "catalog/auth/jwt.h"
#include "journal/journal.h"
#include "ledger/ledger.h"
#include "legacy/legacy.h"
#include "net/client.h"
#include "net/proxy.h"
#include "net/router.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/pool.h"
#include "sqlitedb/db.h"
#include "sqlitedb/tools.h"
#include "tunnel/tunnel.h"

namespace gateway {

const char* const Version = ZENK_VERSION;

namespace {

// A legacy setting must be an absolute URL with a host: "scheme://host[:port]...".
bool legacyAddressOK(const std::string& s) {
  size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (i == 0 ? !alpha : !(alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  std::string rest = s.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, end);
  size_t at = auth.rfind('@');
  if (at != std::string::npos) auth = auth.substr(at + 1);
  std::string host = auth;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) host = host.substr(0, colon);
  }
  for (char c : auth)
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}')
      return false;
  return !host.empty();
}

std::string trimRightSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Gateway::Gateway()
    : shadowPool_(std::make_unique<platform::BoundedPool>(kShadowWorkers, "[ПЕРЕЕЗД]")),
      done_(platform::Context::background().withCancel()),
      move_(std::make_unique<LiteMove>()) {}

Gateway::~Gateway() {
  closeDone();
  shadowPool_.reset();  // waits for running comparisons, which use the modules
  std::vector<Task> tasks;
  {
    std::lock_guard l(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

bool Gateway::offline() const { return legacy_->Off(); }

std::string Gateway::appVersion() const {
  std::shared_lock l(appMu_);
  return appVer_;
}

void Gateway::setAppVersion(const std::string& v) {
  if (v.empty()) return;
  std::unique_lock l(appMu_);
  appVer_ = v;
}

std::string Gateway::nodeEnv(const std::string& key) const {
  auto file = envFile(joinPath(joinPath(cfg_.InstallPath, "server"), ".env"));
  auto it = file.find(key);
  return envOr(key, it == file.end() ? std::string() : it->second);
}

net::Handler Gateway::handler() {
  return [this](net::ResponseWriter& w, net::Request& r) { ServeHTTP(w, r); };
}

void Gateway::handle(const std::string& pattern, net::Handler h) { mux_->handle(pattern, std::move(h)); }

void Gateway::spawn(std::function<void()> f) {
  std::lock_guard l(tasksMu_);
  // Finished tasks are dropped here, so short tasks (failure reports,
  // comparisons) do not pile up.
  std::erase_if(tasks_, [](Task& t) { return t.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([f = std::move(f), finished] {
                          try {
                            f();
                          } catch (const std::exception& e) {
                            platform::logf("[ДВЕРЬ] фоновая задача упала: {}", e.what());
                          } catch (...) {
                            platform::logLine("[ДВЕРЬ] фоновая задача упала: unknown exception");
                          }
                          finished->store(true);
                        }),
                        finished});
}

void Gateway::closeDone() { done_.cancel(); }

void Gateway::runClosers() {
  if (closed_.exchange(true)) return;
  for (auto& c : closers_) {
    try {
      c();
    } catch (...) {
      // A failing closer does not stop the next one.
    }
  }
}

std::unique_ptr<Gateway> Gateway::New(const Config& cfgIn) {
  // 1. The build version is known to the catalog from here on.
  catalog::setBuildVersion(Version);
  // 2. The legacy setting.
  bool off = cfgIn.Legacy == "off";
  if (!off && !legacyAddressOK(cfgIn.Legacy))
    throw std::runtime_error("CORE_LEGACY=" + platform::quote(cfgIn.Legacy) + ": не адрес");

  std::unique_ptr<Gateway> g(new Gateway());
  // 3. Route table and start time.
  g->mux_ = std::make_unique<net::ServeMux>();
  g->started_ = std::chrono::steady_clock::now();
  // 4. The legacy client.
  g->legacy_ = std::make_unique<legacy::Client>(off ? std::string("off") : trimRightSlash(cfgIn.Legacy),
                                                cfgIn.DataDir);
  // 5-6. Shutdown signal (made in the constructor), authentication state,
  //      the configuration. Revoked access-token ids are kept in a small
  //      file of the data folder so that a sign-out survives a restart.
  g->pins_ = std::make_unique<authstate::Pins>();
  g->codes_ = std::make_unique<authstate::Codes>();
  {
    std::string revokedFile;
    if (!cfgIn.DataDir.empty()) {
      platform::makePrivateDirs(cfgIn.DataDir);
      revokedFile = joinPath(cfgIn.DataDir, "revoked-tokens.json");
    }
    g->revoked_ = std::make_unique<authstate::Revoked>(authstate::systemNow, revokedFile);
  }
  g->limiter_ = std::make_unique<authstate::Limiter>(std::chrono::minutes(15), 300);
  {
    Gateway* gp = g.get();
    g->cloudOrigin_ = std::make_unique<CloudOriginCache>(
        [gp](const platform::Context& ctx) { return gp->db_ ? gp->tunnelCloud(ctx) : std::string(); },
        [gp](std::function<void()> f) { gp->spawn(std::move(f)); });
  }
  g->cfg_ = cfgIn;

  // 7. The desktop icon, in the background.
  std::string install = g->cfg_.InstallPath;
  auto desktop = publicDesktop();
  g->spawn([install, desktop] { syncAppIcon(install, desktop); });

  // 8. The application version.
  if (off) {
    g->setAppVersion(Version);
  } else {
    Gateway* gp = g.get();
    g->spawn([gp] { gp->watchAppVersion(); });
  }

  // 9-10. The reverse proxy and the back end.
  if (!off) g->buildProxy();
  if (off) {
    g->back_ = [gp = g.get()](net::ResponseWriter& w, net::Request& r) { gp->offlineBack(w, r); };
  } else {
    g->back_ = g->proxy_->handler();
  }

  // 11. The in-process realtime server on "/socket.io/"; the legacy
  //     client's events are delivered to it.
  if (off || g->cfg_.Realtime) {
    auto rt = std::make_shared<realtime::Server>();
    rt->Auth = catalog::SocketAuth(g->nodeEnv("JWT_ACCESS_SECRET"), g->revoked_->check());
    rt->AllowOrigin = g->allowOrigin();
    g->mux_->handle("/socket.io/", [rt](net::ResponseWriter& w, net::Request& r) { rt->ServeHTTP(w, r); });
    g->legacy_->setEmitter(rt);
    g->realtime_ = rt;
  }

  // 12. The gateway's own routes.
  g->mux_->handle("GET /api/health", [gp = g.get()](net::ResponseWriter& w, net::Request& r) { gp->health(w, r); });
  g->mux_->handle("GET /api/core/routes",
                  [gp = g.get()](net::ResponseWriter& w, net::Request& r) { gp->routes(w, r); });
  if (off) {
    Gateway* gp = g.get();
    std::string schema = joinPath(joinPath(joinPath(g->cfg_.InstallPath, "server"), "prisma"), "schema.prisma");
    g->selfCheck_ = std::make_unique<SelfCheckRoute>([gp, schema](const platform::Context& ctx) {
      return runSelfCheck(ctx, gp->db_.get(), schema, Version);
    });
    g->mux_->handle("GET /api/self-check",
                    [gp](net::ResponseWriter& w, net::Request& r) { gp->selfCheck_->serve(w, r); });
  }

  // 13. Pending store-copy import, then a pending cloud restore, both
  //     before the store database opens.
  applyLiteImport(g->cfg_);
  applyRestore(g->cfg_);

  // 14. The store database (store.cpp).
  g->openStore();

  // 15. The modules.
  g->mountModules();

  // 16. Native bridge registrations of the cloud, the national catalogue
  //     and parcels.
  g->registerNativeCloud();
  g->registerNativeNKT();
  g->registerNativeKazpost();

  // 17. Local HTTPS, serving the gateway itself.
  g->https_ = std::make_unique<localhttps::Server>(g->cfg_.DataDir, g->handler());

  // 18-20. Native bridge registrations of the core, the network, images,
  //        sorting, fiscalisation and the marketplace.
  g->registerNativeCore();
  g->registerNativeNet();
  g->registerNativeImages();
  g->registerNativeSort();
  g->registerNativeOFD();
  g->registerNativeVarad();

  // 21. Offline: every module on for good, and local HTTPS.
  if (off) {
    g->allModulesOn();
    g->https_->Start();
    localhttps::Server* hs = g->https_.get();
    g->closers_.push_back([hs] { hs->Close(); });
  }

  // 22. The catch-all and the handler.
  g->mux_->handle("/", g->back_);
  g->handler_ = g->mux_->handler();

  // 23. The action journal around the route table, its read route and its
  //     clean-up: at once, then every 6 hours until done.
  try {
    g->journal_ = journal::Journal::Open(g->cfg_.DataDir, g->legacy_.get());
    journal::Journal* j = g->journal_.get();
    g->closers_.push_back([j] { j->Close(); });
    g->mux_->handle("GET /api/journal", j->ReadHandler());
    g->handler_ = j->Wrap(g->mux_->handler());
    const platform::Context done = g->done_;
    g->spawn([j, done] {
      do {
        try {
          j->Prune(done);
        } catch (const std::exception& e) {
          if (done.cancelled()) return;
          platform::logf("[ЖУРНАЛ] чистка старых записей: {}", e.what());
        }
      } while (!done.waitFor(std::chrono::hours(6)));
    });
  } catch (const std::exception& e) {
    platform::logf("[ДВЕРЬ] журнал действий не открылся: {}", e.what());
  }

  // 24. With the store database: the stock and money ledger, its routes and
  //     its nightly watch.
  if (g->db_) {
    g->ledger_ = std::make_unique<ledger::Ledger>(*g->db_, g->cfg_.DataDir, g->legacy_.get());
    g->mux_->handle("/api/ledger/", g->ledger_->Handler());
    ledger::Ledger* l = g->ledger_.get();
    const platform::Context done = g->done_;
    g->spawn([l, done] { l->Watch(done); });
  }

  // 25. The cloud tunnel.
  g->startTunnel();

  // 26. The store's background jobs.
  g->startNativeJobs();
  return g;
}

std::shared_ptr<sqlitedb::DB> openDB(const std::string& addr) {
  std::string path = sqlitedb::Path(addr);
  if (path.empty())
    throw std::runtime_error("DATABASE_URL=" + platform::quote(addr) +
                             ": ожидается sqlite:<файл> — MySQL больше не поддерживается");
  return std::make_shared<sqlitedb::DB>(sqlitedb::OpenExisting(path));
}

void Gateway::buildProxy() {
  proxy_ = std::make_unique<net::ReverseProxy>(legacy_->base());
  proxy_->modifyResponse = [this](net::ProxyResponse& resp, const net::Request& r) {
    std::string v = resp.headers.get("X-App-Version");
    if (!v.empty()) {
      setAppVersion(v);
    }
    resp.headers.del("X-App-Version");
    resp.headers.set("X-Served-By", "legacy");
    if (r.method == "PUT" && r.path == "/api/core-modules" && resp.status < 300) reloadWithRetry();
  };
  proxy_->errorHandler = [](net::ResponseWriter& w, net::Request& r, const std::exception& e) {
    platform::logf("[ДВЕРЬ] старый сервер недоступен ({} {}): {}", platform::clientText(r.method),
                   platform::clientText(r.path), e.what());
    writeJSON(w, 502,
              json::Map{{"code", "legacy_unavailable"},
                        {"message", "Касса перезапускается — подождите несколько секунд"},
                        {"success", false}});
  };
}

void Gateway::reloadWithRetry() {
  auto ctx = platform::Context::background().withTimeout(std::chrono::seconds(10));
  if (ReloadFromSettings(ctx)) return;
  spawn([this] {
    for (int i = 0; i < 10; ++i) {
      if (done_.waitFor(std::chrono::seconds(1))) return;
      if (ReloadFromSettings(platform::Context::background().withTimeout(std::chrono::seconds(3)))) return;
    }
  });
}

void Gateway::watchAppVersion() {
  bool seen = false;
  while (true) {
    std::string body;
    if (legacyHealthCtx(platform::Context::background().withTimeout(std::chrono::seconds(3)), body)) {
      auto v = json::tryParse(body);
      const json::Value* ver = v ? v->get("version") : nullptr;
      if (ver && ver->isString() && !ver->asString().empty()) {
        setAppVersion(ver->asString());
        seen = true;
      }
    }
    if (done_.waitFor(seen ? std::chrono::seconds(60) : std::chrono::seconds(1))) return;
  }
}

bool Gateway::legacyHealthCtx(const platform::Context& ctx, std::string& bodyOut) {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(3);
  o.followRedirects = false;
  net::HttpClient c(o);
  try {
    auto resp = c.get(trimRightSlash(cfg_.Legacy) + "/api/health", ctx);
    auto v = json::tryParse(resp.body);
    if (!v || !v->isAnyObject()) return false;
    bodyOut = std::move(resp.body);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gateway
