// The terminal wake: bank terminals fall asleep on the network unless
// something knocks now and then.
#include <cmath>

#include "catalog/core/settings.h"
#include "catalog/terminal/terminalpay.h"
#include "terminal/client.h"
#include "terminal/probe.h"

namespace catalog {

void terminalWakeTick(Products& p, const platform::Context& ctx,
                      const std::function<void(const std::string& ip, int port)>& dial) {
  try {
    std::string br = defaultBranch(p, ctx);
    if (br.empty()) return;
    json::Map got = settingJSONMap(p, ctx, br, {"terminals.list"});
    const json::Value* list = got.get("terminals.list");
    if (!list || !list->isArray()) return;
    for (const auto& e : list->asArray()) {
      if (ctx.cancelled()) return;
      if (!e.isAnyObject()) continue;
      const json::Value* ip = e.get("ip");
      if (!ip || !ip->isString() || ip->asString().empty()) continue;
      const json::Value* active = e.get("active");
      if (active && active->isBool() && !active->asBool()) continue;
      const json::Value* port = e.get("port");
      double n = port ? terminal::number(*port) : NAN;
      int pt = std::isfinite(n) && std::trunc(n) > 0 && n < 65536 ? int(std::trunc(n)) : 8080;
      if (dial)
        dial(ip->asString(), pt);
      else
        terminal::tcpTouch(ip->asString(), pt, std::chrono::seconds(3));
    }
  } catch (const std::exception&) {
    // every failure of a pass is silent; the next pass tries again
  }
}

}  // namespace catalog

#include "platform/log.h"
#include "platform/worker.h"

namespace catalog {

void terminalWakeLoop(Products& p, const platform::Context& done, platform::Clock& clock) {
  // The first pass 20 s after the start, then one every 60 s; a pass runs
  // on this thread, so passes never overlap (one that falls due while the
  // previous still runs is skipped by the next wait).
  if (clock.wait(done, std::chrono::seconds(20))) return;
  while (!done.cancelled()) {
    auto start = clock.now();
    platform::guarded("[ТЕРМИНАЛ] пробуждение терминалов", [&] { terminalWakeTick(p, platform::Context::background()); });
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    auto period = std::chrono::milliseconds(60000);
    auto wait = period - (spent % period);
    if (clock.wait(done, wait)) return;
  }
}

}  // namespace catalog
