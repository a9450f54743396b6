// The offline back end: without a legacy server it serves the web client
// and the uploaded files, and answers every API request that no native
// handler took with a JSON error.
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "net/body.h"
#include "net/router.h"
#include "net/static.h"
#include "platform/log.h"
#include "sqlitedb/db.h"

namespace gateway {

namespace {

constexpr size_t kBodyLimit = 10 * 1024 * 1024;

// Anything that exists and is not a directory counts as a file; an empty path is refused before
// stat is called.
bool isRegularFile(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void routeNotFound(net::ResponseWriter& w, const net::Request& r) {
  writeJSON(w, 404, json::Map{{"message", "Маршрут " + r.target + " не найден"}, {"success", false}});
}

}  // namespace

std::string Gateway::clientDist() const {
  std::string d = nodeEnv("CLIENT_DIST");
  if (!d.empty()) return d;
  return joinPath(joinPath(cfg_.InstallPath, "client"), "dist");
}

void Gateway::offlineBack(net::ResponseWriter& w, net::Request& r) {
  // The checks run in this order: internal paths are refused, non-API paths are served as files,
  // unclaimed routes get a 404, bad JSON gets a 400, then the fallback header is checked, and
  // otherwise a plain not-found is sent. "/api" itself goes to routing, while "/apix" is treated
  // as a file path.
  if (r.path.rfind("/api/internal", 0) == 0) {
    writeJSON(w, 403, json::Map{{"message", "Нет доступа"}, {"success", false}});
    return;
  }
  if (r.path.rfind("/api/", 0) != 0 && r.path != "/api") {
    serveStatic(w, r);
    return;
  }
  std::string pattern = mux_->match(r);
  // Only paths that some registered pattern claims go further; a match of just "/" counts as no
  // match.
  if (pattern.empty() || pattern == "/") {
    routeNotFound(w, r);
    return;
  }
  // The first 10 MiB of the body, spooled (net/body.h): a slow upload holds
  // a file, not memory. Only a JSON one is read whole, to be checked.
  auto body = net::spoolBody(r.body.get(), kBodyLimit - 1);
  if (body->size() > 0 && r.headers.get("Content-Type").find("json") != std::string::npos &&
      !json::valid(body->text(r.ctx))) {
    writeJSON(w, 400, json::Map{{"message", "Некорректный JSON в теле запроса"}, {"success", false}});
    return;
  }
  // A request carrying X-Core-Fallback: handler is logged and answered 400 with code
  // core_unsupported, which sets it apart from the plain 404 below.
  if (r.headers.get("X-Core-Fallback") == "handler") {
    platform::logf("[БЕЗ NODE] модуль не умеет: {} {}", platform::clientText(r.method), platform::clientText(r.path));
    writeJSON(w, 400,
              json::Map{{"code", "core_unsupported"},
                        {"message", "Эта операция пока не поддерживается новым ядром — сообщите в поддержку"},
                        {"success", false}});
    return;
  }
  writeJSON(w, 404, json::Map{{"message", "Запись не найдена"}, {"success", false}});
}

void Gateway::serveStatic(net::ResponseWriter& w, net::Request& r) {
  // Other methods get the JSON route-not-found answer, not a file.
  if (r.method != "GET" && r.method != "HEAD") {
    routeNotFound(w, r);
    return;
  }
  std::string clean = net::cleanPath("/" + r.path);
  auto plain404 = [&] { net::notFound(w, r); };
  // Uploads never fall back to index.html: nosniff is set, and a missing file gets a plain 404.
  if (clean.rfind("/uploads/", 0) == 0) {
    w.header().set("X-Content-Type-Options", "nosniff");
    std::string uploads = joinPath(joinPath(cfg_.InstallPath, "server"), "uploads");
    std::string file = net::safeJoin(uploads, clean.substr(std::string("/uploads").size()));
    if (isRegularFile(file)) {
      net::serveFile(w, r, file);
      return;
    }
    plain404();
    return;
  }
  std::string dist = clientDist();
  // Any path that is not a file in dist, and "/" itself, is answered with index.html, marked with
  // max-age=0.
  if (clean != "/") {
    std::string file = net::safeJoin(dist, clean);
    if (isRegularFile(file)) {
      net::serveFile(w, r, file);
      return;
    }
  }
  std::string index = joinPath(dist, "index.html");
  if (isRegularFile(index)) {
    w.header().set("Cache-Control", "public, max-age=0");
    net::serveFile(w, r, index);
    return;
  }
  plain404();
}

void Gateway::healthOffline(net::ResponseWriter& w) {
  // ok stays false when there is no database or the ping fails within 3 seconds; the status is
  // then 503, with a message from dbProblem or a fixed text.
  bool ok = false;
  if (db_) {
    try {
      db_->ping(platform::Context::background(), std::chrono::seconds(3));
      ok = true;
    } catch (const std::exception&) {
      ok = false;
    }
  }
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  json::Map ans{
      {"core", json::Map{{"db", db_ ? "sqlite" : "none"},
                         {"legacy", false},
                         {"mode", "off"},
                         {"modules", modulesJSON(Modules())},
                         {"uptimeSec", static_cast<int64_t>(up)},
                         {"version", Version}}},
      {"features", json::Array{"invoiceOcr"}},
      {"installPath", cfg_.InstallPath},
      {"pid", static_cast<int64_t>(::getpid())},
      {"schemaMissing", json::Array{}},
      {"schemaOk", ok},
      {"success", ok},
      {"timestamp", rfc3339Now()},
      {"version", Version},
  };
  std::string env = nodeEnv("NODE_ENV");
  if (!env.empty()) ans.set("env", env);
  if (!ok) {
    std::string why = dbProblem();
    ans.set("message", why.empty() ? std::string("база кассы не отвечает") : why);
  }
  // An unset NODE_ROLE reports "local", while NODE_ENV is only added when it is set.
  std::string role = nodeEnv("NODE_ROLE");
  ans.set("role", role.empty() ? "local" : role);
  writeJSON(w, ok ? 200 : 503, ans);
}

}  // namespace gateway
