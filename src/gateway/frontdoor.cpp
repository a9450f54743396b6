// The front door: every request of the server enters here.
#include <unistd.h>

#include <ctime>
#include <thread>

#include "gateway/gateway.h"
#include "gateway/offlinefront.h"
#include "gateway/internal.h"
#include "legacy/legacy.h"
#include "net/router.h"
#include "platform/log.h"

namespace gateway {

namespace {

// Watches an API answer for server failures: the first status and the
// first 2048 bytes of a failing answer.
class FailWatch : public net::PassWriter {
 public:
  using PassWriter::PassWriter;
  void writeHeader(int s) override {
    if (status_ == 0) status_ = s;
    PassWriter::writeHeader(s);
  }
  bool write(std::string_view d) override {
    if (status_ == 0) status_ = 200;
    if (status_ >= 500 && head_.size() < 2048) head_.append(d.substr(0, 2048 - head_.size()));
    return PassWriter::write(d);
  }

  int watched() const { return status_; }
  const std::string& head() const { return head_; }

 private:
  int status_ = 0;
  std::string head_;
};

bool isIdSegment(const std::string& seg) {
  if (seg.empty()) return false;
  bool digits = true, lowerAlnum = true;
  for (char c : seg) {
    if (c < '0' || c > '9') digits = false;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) lowerAlnum = false;
  }
  return digits || (lowerAlnum && seg.size() >= 20);
}

}  // namespace

void stripInternalHeaders(net::Headers& h) {
  // The "X-Core-" headers are the core's own signals between its parts (the
  // fallback marker of a handed-on request, the bridge token): a client
  // never sets them.
  std::erase_if(h.fields(), [](const net::Headers::Field& f) {
    return f.first.size() >= 7 && net::iequals(std::string_view(f.first).substr(0, 7), "X-Core-");
  });
}

std::string failRoute(const std::string& path) {
  // Every segment after a "/" that is all digits, or 20 or more lower-case
  // letters and digits, is an id.
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '/') {
      size_t next = path.find('/', i);
      out.append(path, i, next == std::string::npos ? std::string::npos : next - i);
      if (next == std::string::npos) break;
      i = next;
      continue;
    }
    out += '/';
    size_t next = path.find('/', i + 1);
    std::string seg = path.substr(i + 1, next == std::string::npos ? std::string::npos : next - i - 1);
    out += isIdSegment(seg) ? std::string(":id") : seg;
    if (next == std::string::npos) break;
    i = next;
  }
  return out;
}

void writeJSON(net::ResponseWriter& w, int status, const json::Value& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  std::string body;
  try {
    body = json::marshalLine(v);
  } catch (const std::exception&) {
    return;  // an encoding failure is ignored
  }
  w.write(body);
}

std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string s = buf;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char z[40];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return s + z;
}

void Gateway::ServeHTTP(net::ResponseWriter& wIn, net::Request& r) {
  stripInternalHeaders(r.headers);
  wIn.header().set("X-Core-Version", Version);
  std::string av = appVersion();
  if (!av.empty()) wIn.header().set("X-App-Version", av);

  std::optional<FailWatch> watch;
  net::ResponseWriter* w = &wIn;
  bool api = r.path.rfind("/api/", 0) == 0;
  if (api) {
    watch.emplace(wIn);
    w = &*watch;
  }
  // The request's own context, kept for the failure report: the handler may
  // run on a detached one.
  platform::Context arrived = r.ctx;
  std::string method = r.method, path = r.path;

  try {
    serveInner(*w, r);
  } catch (const net::AbortHandler&) {
    // The server's own signal to drop the connection quietly.
    throw;
  } catch (const std::exception& e) {
    platform::logf("[ДВЕРЬ] паника {} {}: {}\n{}", platform::clientText(method), platform::clientText(path), e.what(),
                   "(стек задачи недоступен)");
    writeJSON(*w, 500, json::Map{{"message", "Внутренняя ошибка сервера"}, {"success", false}});
  } catch (...) {
    platform::logf("[ДВЕРЬ] паника {} {}: {}\n{}", platform::clientText(method), platform::clientText(path),
                   "неизвестное исключение", "(стек задачи недоступен)");
    writeJSON(*w, 500, json::Map{{"message", "Внутренняя ошибка сервера"}, {"success", false}});
  }
  if (watch && watch->watched() >= 500 && watch->watched() != 503 && !arrived.cancelled())
    reportFail(method, path, watch->watched(), watch->head());
}

void Gateway::serveInner(net::ResponseWriter& w, net::Request& r) {
  // The store-copy routes are answered before the offline front and outside
  // the journal.
  if (r.path == "/api/setup/export-lite") return liteExport(w, r);
  if (r.path == "/api/setup/import-lite") return liteImport(w, r);
  if (r.path.rfind("/api/setup/import-lite/", 0) == 0) return liteMoveRoute(w, r);
  if (offline() && offlineFront(w, r)) return;
  keepWrite(r);
  if (offline() && supplierDocsPage(r))
    return withPagePolicy(w, cloudOrigin(), [&](net::ResponseWriter& pw) { handler_(pw, r); });
  handler_(w, r);
}

void Gateway::keepWrite(net::Request& r) {
  if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS" && r.path.rfind("/api/", 0) == 0)
    r.ctx = platform::Context::background();
}

void Gateway::reportFail(const std::string& method, const std::string& path, int status,
                         const std::string& head) {
  std::string message;
  if (auto v = json::tryParse(head); v && v->isAnyObject()) {
    const json::Value* m = v->get("message");
    if (m && m->isString()) message = m->asString();
  }
  if (message.empty()) message = "Ответ " + std::to_string(status) + " без текста";
  std::string route = path.rfind("/api", 0) == 0 ? path.substr(4) : path;
  route = failRoute(route);
  json::Value report = json::Map{{"message", message}, {"route", route}, {"method", method}, {"status", status}};
  legacy::Client* lc = legacy_.get();
  spawn([lc, report = std::move(report), status, route] {
    try {
      lc->BridgePost(platform::Context::background().withTimeout(std::chrono::seconds(5)), "error-report", report);
    } catch (const std::exception& e) {
      platform::logf("[ДВЕРЬ] ошибка {} {} не записана в сбор: {}", status, platform::clientText(route), e.what());
    }
  });
}

void Gateway::health(net::ResponseWriter& w, net::Request& r) {
  if (offline()) {
    healthOffline(w);
    return;
  }
  std::string body;
  bool answered = legacyHealthCtx(r.ctx.withTimeout(std::chrono::seconds(3)), body);
  std::optional<json::Value> lh;
  if (answered) {
    lh = json::parse(body, {json::Numbers::Text, json::Objects::Map});
    const json::Value* v = lh->get("version");
    if (v && v->isString() && !v->asString().empty()) setAppVersion(v->asString());
  }
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  json::Map ans{
      {"success", true},
      {"role", "local"},
      {"version", Version},
      {"core", json::Map{{"version", Version},
                         {"uptimeSec", static_cast<int64_t>(up)},
                         {"legacy", answered},
                         {"mode", "on"},
                         {"db", db_ ? "sqlite" : "none"},
                         {"modules", modulesJSON(Modules())}}},
      {"installPath", cfg_.InstallPath},
      {"pid", static_cast<int64_t>(::getpid())},
      {"timestamp", rfc3339Now()},
  };
  // The store's own fault (missing, damaged, held by another program) is
  // told beside the legacy server's health: the modules served here use it.
  std::string storeFault = dbProblem();
  if (!storeFault.empty()) ans["core"]["dbProblem"] = storeFault;
  if (answered) {
    if (!storeFault.empty()) ans.set("message", storeFault);
    for (const char* k : {"version", "features", "schemaOk", "schemaMissing", "env"})
      if (const json::Value* v = lh->get(k)) ans.set(k, *v);
    const json::Value* pid = lh->get("pid");
    ans.set("legacyPid", pid ? *pid : json::Value());
    writeJSON(w, 200, ans);
    return;
  }
  ans.set("success", false);
  ans.set("schemaOk", false);
  ans.set("message", "старый сервер не отвечает");
  writeJSON(w, 503, ans);
}

void Gateway::routes(net::ResponseWriter& w, net::Request&) {
  writeJSON(w, 200, json::Map{{"data", modulesJSON(Modules())}, {"success", true}});
}

}  // namespace gateway
