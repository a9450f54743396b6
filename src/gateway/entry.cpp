#include "gateway/entry.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <thread>

#include "gateway/gateway.h"
#include "gateway/tools.h"
#include "net/body.h"
#include "net/server.h"
#include "platform/context.h"
#include "platform/log.h"

namespace gateway {

namespace {

std::string readAllStdin() {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;  // a read failure keeps what was read
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void writeAllStdout(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;  // a write failure is ignored
    off += static_cast<size_t>(n);
  }
}

// Descriptors kept free of connections: the store and its journal, the
// log, outgoing calls, body files, static files being sent.
constexpr rlim_t kReservedFiles = 256;
constexpr size_t kMaxConnsCeiling = 4096;

// Raises the soft limit of open files to the hard one and gives the number
// of connections that leaves room for everything else: each connection may
// hold its socket and up to two request body files (net/body.h).
size_t raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024 - kReservedFiles;
  rlim_t before = rl.rlim_cur;
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY || target > (rlim_t(1) << 20)) target = rlim_t(1) << 20;
  if (target > rl.rlim_cur) {
    rlimit want = rl;
    want.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl.rlim_cur = target;
  }
  platform::logf("[ЯДРО] открытых файлов можно: {} (было {}, предел системы {})", rl.rlim_cur, before,
                 rl.rlim_max == RLIM_INFINITY ? std::string("нет") : std::to_string(rl.rlim_max));
  if (rl.rlim_cur <= kReservedFiles * 2) return std::max<size_t>(size_t(rl.rlim_cur / 6), 1);
  return std::min<size_t>(size_t(rl.rlim_cur - kReservedFiles) / 3, kMaxConnsCeiling);
}

// A whole number from the environment; `def` when unset or not a number.
size_t envCount(const char* name, size_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || v[0] == '-') {
    platform::logf("[ЯДРО] {}={} не число, беру {}", name, v, def);
    return def;
  }
  return size_t(n);
}

}  // namespace

int runEntry(const std::vector<std::string>& args) {
  const size_t n = args.size();
  if (n >= 1 && args[0] == "ofd-ticket") {
    std::string in = readAllStdin();
    auto ctx = platform::Context::background().withTimeout(std::chrono::seconds(75));
    writeAllStdout(ofdTicketOneShot(ctx, in));
    ctx.cancel();
    return 0;
  }
  if (n >= 2 && args[0] == "init-sqlite") return runInitSqlite(args[1]);
  if (n >= 3 && args[0] == "sqlite-backup") return runSqliteBackup(args[1], args[2]);
  if (n >= 3 && args[0] == "sqlite-query") return runSqliteQuery(args[1], args[2]);
  return serve();
}

int serve() {
  // Signals are taken by a dedicated thread through sigwait, so no handler
  // runs on an arbitrary thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a client that went away must not kill the process.
  signal(SIGPIPE, SIG_IGN);

  const size_t fileRoom = raiseFileLimit();
  Config cfg = ConfigFromEnv();
  std::unique_ptr<Gateway> g;
  try {
    g = Gateway::New(cfg);
  } catch (const std::exception& e) {
    platform::fatalf("[ЯДРО] запуск невозможен: {}", e.what());
  }

  // Request bodies: one budget in memory for the process, larger bodies in
  // unnamed files of the data folder.
  net::BodyLimits bl;
  bl.memoryBudget = envCount("CORE_BODY_MEMORY_MB", bl.memoryBudget >> 20) << 20;
  bl.spoolDir = cfg.DataDir;
  net::setBodyLimits(bl);

  net::ServerOptions opts;
  opts.readHeaderTimeout = std::chrono::seconds(10);
  // Never above the room the open files leave (0 would mean no limit).
  const size_t wantConns = envCount("CORE_MAX_CONNECTIONS", fileRoom);
  opts.maxConns = wantConns == 0 ? fileRoom : std::min(wantConns, fileRoom);
  opts.maxConnsPerClient = envCount("CORE_MAX_CONNECTIONS_PER_CLIENT", opts.maxConnsPerClient);
  platform::logf("[ЯДРО] соединений не больше {} всего, {} с одного адреса; тела запросов в памяти до {} МБ",
                 opts.maxConns, opts.maxConnsPerClient, bl.memoryBudget >> 20);
  net::Server srv(g->handler(), opts);

  auto sigCtx = platform::Context::background().withCancel();
  std::thread sigThread([set, sigCtx]() mutable {
    platform::guarded("[ЯДРО] сигналы", [&] {
      int sig = 0;
      sigwait(&set, &sig);
    });
    sigCtx.cancel();
  });
  sigThread.detach();

  std::jthread watch([&g, sigCtx] { g->WatchSettings(sigCtx); });

  std::thread listener([&] {
    platform::logf("[ЯДРО] версия {} слушает {}; старый сервер — {}", Version, cfg.Listen, cfg.Legacy);
    try {
      srv.listen(cfg.Listen);
      srv.serve();
    } catch (const std::exception& e) {
      platform::fatalf("[ЯДРО] порт {}: {}", cfg.Listen, e.what());
    } catch (...) {
      platform::fatalf("[ЯДРО] порт {}: unknown exception", cfg.Listen);
    }
  });

  sigCtx.waitFor(std::chrono::hours(24 * 365 * 100));
  platform::logLine("[ЯДРО] останавливаюсь");
  srv.shutdown(std::chrono::seconds(5));
  g->closeDone();
  g->runClosers();
  watch.join();
  // The listener returns once serving has stopped; a handler still running
  // past the limit is left behind, as the process is about to exit.
  listener.detach();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace gateway
