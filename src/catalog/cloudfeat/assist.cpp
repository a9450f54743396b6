// The help screens: support chat, guide and the owner's assistant, each
// route one pass-through to the cloud, and the suggestions' routes.
#include "catalog/cloudfeat/assist.h"

#include <sys/statvfs.h>

#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

#include "catalog/cloud/cloudcfg.h"
#include "catalog/cloudfeat/passthrough.h"
#include "catalog/cloudfeat/suggestions.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "net/router.h"
#include "sqlitedb/tools.h"

namespace catalog {

namespace {

const CloudTexts kSupport{
    "Магазин не подключён к облаку — чат с поддержкой открывается после подключения (Настройки → Облако)",
    "Поддержка сейчас недоступна: ",
    "Чат с поддержкой скоро включится — обновление на нашей стороне ещё не приехало"};
const CloudTexts kGuide{"Магазин не подключён к облаку — Zenk Гид открывается после подключения (Настройки → Облако)",
                        "Гид сейчас недоступен: ",
                        "Zenk Гид скоро включится — обновление на нашей стороне ещё не приехало"};
const CloudTexts kAssistant{
    "Магазин не подключён к облаку — Гид Pro открывается после подключения (Настройки → Облако)",
    "Гид Pro сейчас недоступен: ", "Гид Pro скоро включится — обновление на нашей стороне ещё не приехало"};

constexpr auto kAskWait = std::chrono::seconds(45);

// The assistant is the owner's: the owner or an elevated session; keys are
// not consulted.
net::Handler ownerAssistant(Products& p, RouteFn fn) {
  Products* pp = &p;
  return [pp, fn](net::ResponseWriter& w, net::Request& r) {
    auto u = me(*pp, w, r);
    if (!u) return;
    if (!u->IsOwner()) return bad(w, 403, "Гид Pro — только для владельца магазина");
    fn(*pp, w, r, *u);
  };
}

// Form encoding of pairs already in key order: a blank as "+", everything
// but letters, digits and "-_.~" as %XX.
std::string formQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  auto put = [&](std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += char(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    put(k);
    out += '=';
    put(v);
  }
  return out;
}

// The named query values that are not empty, in the order given.
std::vector<std::pair<std::string, std::string>> copied(const net::Request& r, std::initializer_list<const char*> keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* k : keys)
    if (std::string v = r.query(k); !v.empty()) out.emplace_back(k, v);
  return out;
}

json::Map withContext(Products& p, net::Request& r, const User& u) {
  return json::Map{{"context", supportContext(p, r.ctx, u.BranchID)},
                   {"userName", u.Name.empty() ? json::Value() : json::Value(u.Name)}};
}

const json::Map& ownerRole() {
  static const json::Map m{{"role", "owner"}};
  return m;
}

void supportThread(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  passToCloud(p, w, r, u, "/api/agent/support/thread", false, nullptr, kSupport);
}
void supportMessage(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Map extra = withContext(p, r, u);
  passToCloud(p, w, r, u, "/api/agent/support/messages", true, &extra, kSupport);
}
void guideStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = copied(r, {"screen", "lang"});
  std::sort(q.begin(), q.end());
  std::string path = "/api/agent/guide/status";
  if (!q.empty()) path += "?" + formQuery(q);
  passToCloud(p, w, r, u, path, false, nullptr, kGuide);
}
void guideAsk(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Map extra = withContext(p, r, u);
  passToCloud(p, w, r, u, "/api/agent/guide/ask", true, &extra, kGuide);
}
void guideHandoff(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Map extra = withContext(p, r, u);
  passToCloud(p, w, r, u, "/api/agent/guide/handoff", true, &extra, kGuide);
}
void guideFeedback(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  passToCloud(p, w, r, u, "/api/agent/guide/feedback", true, nullptr, kGuide);
}
void assistantStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = copied(r, {"history", "lang", "peek"});
  q.emplace_back("role", "owner");
  passToCloud(p, w, r, u, "/api/agent/ai-pro/status?" + formQuery(q), false, nullptr, kAssistant);
}
void assistantAsk(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  passToCloudWait(p, w, r, u, "/api/agent/ai-pro/ask", true, &ownerRole(), kAssistant, kAskWait);
}
void assistantFeedback(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  passToCloud(p, w, r, u, "/api/agent/ai-pro/feedback", true, &ownerRole(), kAssistant);
}
void assistantAction(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  passToCloud(p, w, r, u, "/api/agent/ai-pro/action", true, &ownerRole(), kAssistant);
}
void assistantRemember(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  passToCloud(p, w, r, u, "/api/agent/ai-pro/memory", true, &ownerRole(), kAssistant);
}
void assistantForget(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  passToCloud(p, w, r, u, "/api/agent/ai-pro/memory/delete", true, &ownerRole(), kAssistant);
}
void assistantMemory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  passToCloud(p, w, r, u, "/api/agent/ai-pro/memory?role=owner", false, nullptr, kAssistant);
}

std::string ofdText(const json::Map& s) {
  const json::Value* provider = s.get("ofd.provider");
  auto with = [&](std::string name, const char* key) {
    const json::Value* v = s.get(key);
    if (v && truthy(*v)) name += " \u00b7 " + jsAnyString(*v);
    return name;
  };
  if (provider && provider->isString() && provider->asString() == "none") return "Без ОФД (своя касса магазина)";
  if (provider && provider->isString() && provider->asString() == "rekassa") return with("reKassa", "rekassa.number");
  return with("Webkassa", "webkassa.cashbox");
}

json::Array printerTexts(const json::Map& s) {
  json::Array out;
  const json::Value* type = s.get("receipt.printer_type");
  if (type && truthy(*type)) {
    const json::Value* via = s.get("receipt.printer_interface");
    out.push_back(jsTrim("чек: " + jsAnyString(*type) + " " + (via && truthy(*via) ? jsAnyString(*via) : std::string())));
  }
  const json::Value* label = s.get("barcode.printer_type");
  if (label && truthy(*label)) out.push_back("этикетки: " + jsAnyString(*label));
  return out;
}

json::Array terminalTexts(const json::Map& s) {
  json::Array out;
  const json::Value* list = s.get("terminals.list");
  if (!list || !list->isArray()) return out;
  for (const auto& t : list->asArray()) {
    if (t.isNull()) return json::Array{};
    if (t.isAnyObject() && t["active"].isBool() && !t["active"].asBool()) continue;
    std::string name;
    if (t.isAnyObject() && truthy(t["name"])) {
      name = jsAnyString(t["name"]);
    } else {
      const json::Value* type = t.isAnyObject() ? t.get("type") : nullptr;
      name = type ? jsAnyString(*type) : std::string("undefined");
    }
    const json::Value& ip = t.isAnyObject() ? t["ip"] : json::Value();
    name += truthy(ip) ? " \u00b7 " + jsAnyString(ip) : std::string(" \u00b7 без IP");
    out.push_back(std::move(name));
  }
  return out;
}

std::string programFolder(const Products& p) {
  if (!p.installPath.empty()) return p.installPath;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

std::optional<double> diskFreeMB(const std::string& folder) {
  struct statvfs st {};
  if (folder.empty() || statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / 1048576.0;
}

json::Map supportContext(Products& p, const platform::Context& ctx, const std::string& branch) {
  std::string version = appVersion(p);
  json::Map out{{"ofd", nullptr},
                {"dbSizeMb", nullptr},
                {"version", version == "0.0.0" ? json::Value() : json::Value(version)},
                {"printers", json::Array{}},
                {"terminals", json::Array{}}};
  std::optional<json::Map> s;
  try {
    s = settingJSONMap(p, ctx, branch,
                       {"ofd.provider", "webkassa.cashbox", "rekassa.number", "receipt.printer_type",
                        "receipt.printer_interface", "barcode.printer_type", "terminals.list"});
  } catch (const std::exception&) {
  }
  if (s) {
    out.set("ofd", ofdText(*s));
    out.set("printers", printerTexts(*s));
    out.set("terminals", terminalTexts(*s));
  }
  // The store runs on SQLite only (a MySQL store is refused at open).
  try {
    out.set("dbSizeMb", sqlitedb::SizeMB(ctx, p.db()));
  } catch (const std::exception&) {
  }
  if (auto free = diskFreeMB(programFolder(p))) out.set("diskFreeMb", std::round(*free));
  return out;
}

bool OwnsCloudAssist(const net::Request& r) {
  if (requestIn(r, {"GET /api/support/thread", "POST /api/support/messages", "GET /api/guide/status",
                    "POST /api/guide/ask", "POST /api/guide/handoff", "POST /api/guide/feedback",
                    "GET /api/ai-pro/status", "POST /api/ai-pro/ask", "POST /api/ai-pro/feedback",
                    "POST /api/ai-pro/action", "GET /api/ai-pro/memory", "POST /api/ai-pro/memory",
                    "POST /api/ai-pro/memory/delete", "GET /api/suggestions", "GET /api/suggestions/",
                    "POST /api/suggestions", "POST /api/suggestions/", "POST /api/suggestions/flush"}))
    return true;
  constexpr std::string_view prefix = "/api/suggestions/";
  if (r.method != "POST" || !startsWith(r.path, prefix)) return false;
  std::string_view rest = std::string_view(r.path).substr(prefix.size());
  size_t cut = rest.find('/');
  return cut != std::string_view::npos && safeSeg(rest.substr(0, cut)) && rest.substr(cut + 1) == "vote";
}

void routeCloudAssist(Products& p) {
  auto& m = *p.mux;
  m.handle("GET /api/support/thread", signedIn(p, supportThread));
  m.handle("POST /api/support/messages", signedIn(p, supportMessage));
  m.handle("GET /api/guide/status", signedIn(p, guideStatus));
  m.handle("POST /api/guide/ask", signedIn(p, guideAsk));
  m.handle("POST /api/guide/handoff", signedIn(p, guideHandoff));
  m.handle("POST /api/guide/feedback", signedIn(p, guideFeedback));
  m.handle("GET /api/ai-pro/status", ownerAssistant(p, assistantStatus));
  m.handle("POST /api/ai-pro/ask", ownerAssistant(p, assistantAsk));
  m.handle("POST /api/ai-pro/feedback", ownerAssistant(p, assistantFeedback));
  m.handle("POST /api/ai-pro/action", ownerAssistant(p, assistantAction));
  m.handle("POST /api/ai-pro/memory", ownerAssistant(p, assistantRemember));
  m.handle("POST /api/ai-pro/memory/delete", ownerAssistant(p, assistantForget));
  m.handle("GET /api/ai-pro/memory", ownerAssistant(p, assistantMemory));
  m.handle("GET /api/suggestions", signedIn(p, suggestionsList));
  m.handle("GET /api/suggestions/{$}", signedIn(p, suggestionsList));
  m.handle("POST /api/suggestions", signedIn(p, suggestionCreate));
  m.handle("POST /api/suggestions/{$}", signedIn(p, suggestionCreate));
  m.handle("POST /api/suggestions/flush", auth(p, "settings.edit", suggestionsFlushRoute));
  m.handle("POST /api/suggestions/{id}/vote", signedIn(p, suggestionVote));
}

}  // namespace catalog
