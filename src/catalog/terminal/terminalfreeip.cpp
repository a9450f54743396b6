// "GET /api/payments/terminal/free-ips": free addresses of the till's
// network for a new terminal. Only private IPv4 networks are scanned.
#include <mutex>

#include "catalog/core/answers.h"
#include "catalog/printing/printraw.h"
#include "catalog/terminal/terminalpay.h"
#include "terminal/lanscan.h"

namespace catalog {

namespace {
// Guards the hook both when it is replaced and when it is read and called, so a scan never runs a
// half-assigned function.
std::mutex envMu;
// A function-local static, so the hook exists on first use; it stays empty until setLanEnv fills
// it.
std::function<terminal::LanEnv()>& envHook() {
  static std::function<terminal::LanEnv()> f;
  return f;
}
}  // namespace

// Replaces how the scan learns its network setup; an empty function returns it to
// terminal::systemLan.
void setLanEnv(std::function<terminal::LanEnv()> f) {
  std::lock_guard l(envMu);
  envHook() = std::move(f);
}

// Gathers the addresses of the branch's listed terminals and scans the private network for free
// ones. A failing or unreadable list only leaves known empty. When the report has no network, the
// answer is 503.
void terminalFreeIPs(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The list lookup and the scan share one 20-second deadline.
  platform::Context ctx = r.ctx.withTimeout(std::chrono::seconds(20));
  std::vector<std::string> known;
  try {
    if (auto list = terminalsOf(p, ctx, u.BranchID))
      for (const auto& e : *list) {
        const json::Value* ip = e.isAnyObject() ? e.get("ip") : nullptr;
        // An entry without a string "ip" adds an empty string, so each listed terminal keeps one
        // slot.
        known.push_back(ip && ip->isString() ? ip->asString() : std::string());
      }
  } catch (const std::exception&) {
    // the list only adds known addresses; the scan goes on without it
  }
  terminal::LanEnv env;
  {
    std::lock_guard l(envMu);
    // The hook is called while the lock is held, so a concurrent setLanEnv waits for it.
    env = envHook() ? envHook()() : terminal::systemLan();
  }
  // Overrides whatever filter the environment set, so only private IPv4 addresses are scanned.
  env.allowed = [](const std::string& ip) { return isPrivateIPv4(ip); };
  terminal::FreeIPReport rep = terminal::freeIPs(ctx, known, env);
  if (rep.Network.empty()) {
    return bad(w, 503, "Сеть кассы не найдена: компьютер не подключён к роутеру (кабель или Wi-Fi)");
  }
  json::Object data{{"network", rep.Network},
                    {"myIp", rep.MyIP},
                    {"gateway", rep.Gateway},
                    {"scanned", rep.Scanned},
                    {"busy", rep.Busy},
                    {"used", json::Value(rep.Used)},
                    {"suggested", json::Value(rep.Suggested)},
                    {"tookMs", rep.TookMs}};
  // Empty lists are set to JSON arrays explicitly, so the till always gets an array here.
  if (rep.Used.empty()) data["used"] = json::Array{};
  if (rep.Suggested.empty()) data["suggested"] = json::Array{};
  ok(w, 200, json::Value(std::move(data)));
}

}  // namespace catalog
