// Building the modules, registering their patterns and choosing, per
// request, which side answers.
#include "gateway/modules.h"

#include <map>
#include <thread>

#include "catalog/core/owns.h"
#include "catalog/nkt/nktclient.h"
#include "catalog/core/products.h"
#include "catalog/refdata/categories.h"
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "journal/journal.h"
#include "legacy/legacy.h"
#include "net/router.h"
#include "platform/log.h"
#include "receiving/handler.h"
#include "receiving/store.h"
#include "sqlitedb/db.h"

namespace gateway {

namespace {

const char* const kNoDB = "нет адреса базы кассы (DATABASE_URL)";

// The kinds of module handlers.
enum class ModKind { receiving, catalog, camera, whatsapp, terminalDevice, products };

ModKind kindOf(const std::string& name) {
  if (name == "receiving") return ModKind::receiving;
  if (name == "catalog") return ModKind::catalog;
  if (name == "camera") return ModKind::camera;
  if (name == "whatsapp") return ModKind::whatsapp;
  if (name == "terminal-device") return ModKind::terminalDevice;
  return ModKind::products;
}

}  // namespace

Predicate predicateFor(const std::string& name) {
  // The catalog's own predicate of that name; a feature not built yet
  // answers false, so its requests reach the back end unchanged.
  if (Predicate p = catalog::predicateByName(name)) return p;
  return [](const net::Request&) { return false; };
}

Shadow ShadowState::view() {
  std::lock_guard l(mu);
  Shadow s;
  s.Compared = compared.load();
  s.Mismatched = mismatched.load();
  s.Raced = raced.load();
  s.Skipped = skipped.load();
  s.Last = last;
  return s;
}

net::Handler Gateway::startModule(const std::string& name) {
  bool known = false;
  for (const auto& row : knownModules())
    if (name == row.name) known = true;
  if (!known) throw std::runtime_error("неизвестный модуль " + platform::quote(name));
  switch (kindOf(name)) {
    case ModKind::terminalDevice:
      // Only a switch that the terminal code asks; it has no patterns.
      return [](net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); };
    case ModKind::receiving: {
      // The shared receiving drafts: their own handle on core.db (an open
      // failure is the module's start error), pruned at once and every 6 h.
      std::shared_ptr<receiving::Store> store = receiving::Store::Open(cfg_.DataDir);
      closers_.push_back([store] { store->Close(); });
      platform::Context done = done_;
      spawn([store, done] {
        do {
          try {
            store->Prune(done, std::chrono::hours(24 * 5));
          } catch (const std::exception& e) {
            if (done.cancelled()) return;
            platform::logf("[ПРИЁМКА] чистка старых черновиков: {}", e.what());
          }
        } while (!done.waitFor(std::chrono::hours(6)));
      });
      auto h = receiving::NewHandler(store, receiving::clientLegacy(*legacy_));
      // Event tasks end before the legacy client goes.
      closers_.insert(closers_.begin(), [h] { h->wait(std::chrono::seconds(5)); });
      return [h](net::ResponseWriter& w, net::Request& r) { h->serve(w, r); };
    }
    case ModKind::whatsapp:
      // The WhatsApp service arrives with its own package.
      throw std::runtime_error("WhatsApp ещё не перенесён в ядро");
    case ModKind::catalog:
    case ModKind::camera:
    case ModKind::products:
      if (!db_) throw std::runtime_error(dbFault_.empty() ? kNoDB : dbFault_);
      return buildNative(name);
  }
  throw std::runtime_error("неизвестный модуль " + platform::quote(name));
}

net::Handler Gateway::buildNative(const std::string& name) {
  // A catalog service per module, sharing the database handle and the
  // legacy client; unclaimed requests go to the back end.
  auto p = catalog::NewProducts(*db_, legacy_.get(), back_, cfg_.InstallPath);
  p->NodeEnv = [this](const std::string& key) { return nodeEnv(key); };
  catalog::setNktHosts(*p, {cfg_.NktPortal, cfg_.NktSearch});
  if (name == "catalog") {
    // The category and attribute service answers every request from its
    // own route table.
    return catalog::NewHandler(std::move(p));
  }
  if (name == "camera") {
    // The alert goes through the WhatsApp service, which is not in the core
    // yet; the recorders start with the video feature.
    p->CamAlert = [](const platform::Context&, const std::string&, const std::string&, const std::string&,
                     bool) { throw std::runtime_error("WhatsApp кассы не включён"); };
    return catalog::asHandler(std::move(p));
  }
  p->ModuleOn = [this](const std::string& module) { return moduleOn(module); };
  p->ReloadModules = [this](const platform::Context& ctx) { return ReloadFromSettings(ctx); };
  p->Auth = catalog::AuthSecrets{nodeEnv("JWT_ACCESS_SECRET"), nodeEnv("JWT_REFRESH_SECRET")};
  // The WhatsApp sender comes with the WhatsApp service.
  p->WA = []() -> std::shared_ptr<catalog::WaSender> { return nullptr; };
  return catalog::asHandler(std::move(p));
}

void Gateway::mountModules() {
  std::vector<std::string> order;
  std::map<std::string, std::vector<ModState*>> claims;
  for (const auto& row : knownModules()) {
    auto st = std::make_unique<ModState>();
    st->row = &row;
    if (*row.predicate) st->match = predicateFor(row.predicate);
    try {
      st->handler = startModule(row.name);
      for (const char* p : row.prefixes) {
        auto& list = claims[p];
        if (list.empty()) order.push_back(p);
        list.push_back(st.get());
      }
    } catch (const std::exception& e) {
      platform::logf("[ДВЕРЬ] модуль {} не поднялся, остаётся у старого сервера: {}", row.name, e.what());
      st->error = e.what();
    }
    mods_.push_back(std::move(st));
  }
  for (const auto& p : order) {
    auto& list = claims[p];
    mux_->handle(p, list.size() == 1 ? switchFor(list[0]) : switchAmong(list));
  }
  if (cfg_.Modules) apply(*cfg_.Modules, "env");
}

net::Handler Gateway::switchFor(ModState* m) {
  return [this, m](net::ResponseWriter& w, net::Request& r) {
    if (m->match && !catalog::owns(m->match, r)) {
      back_(w, r);
      return;
    }
    if ((offline() || m->row->coreOnly) && m->hasHandler()) {
      m->handler(w, r);
      return;
    }
    bool on = m->on.load();
    const net::Handler& primary = on ? m->handler : back_;
    const net::Handler& secondary = on ? back_ : m->handler;
    if (m->row->shadowed && m->hasHandler() && r.method == "GET") {
      serveShadowed(m, primary, secondary, w, r);
      return;
    }
    primary(w, r);
  };
}

net::Handler Gateway::switchAmong(std::vector<ModState*> ms) {
  std::vector<net::Handler> each;
  for (auto* m : ms) each.push_back(switchFor(m));
  return [this, ms, each](net::ResponseWriter& w, net::Request& r) {
    for (size_t i = 0; i < ms.size(); ++i) {
      if (!ms[i]->match || catalog::owns(ms[i]->match, r)) {
        each[i](w, r);
        return;
      }
    }
    back_(w, r);
  };
}

void Gateway::apply(const std::set<std::string>& names, const std::string& source) {
  for (auto& m : mods_) {
    bool want = names.count(m->row->name) > 0 && m->hasHandler();
    bool prev = m->on.exchange(want);
    if (prev != want)
      platform::logf("[ДВЕРЬ] модуль {}: {} ({})", m->row->name, want ? "включён" : "выключен", source);
  }
}

void Gateway::allModulesOn() {
  std::set<std::string> all;
  for (const auto& m : mods_) all.insert(m->row->name);
  cfg_.Modules = all;
  apply(all, "касса без Node");
}

std::map<std::string, std::string> Gateway::storedJournalKeep(const platform::Context& ctx) {
  // The setting's latest row in any branch: an object from kind to policy;
  // only the journal's five kinds are taken (SetKeep checks the policies).
  std::map<std::string, std::string> keep;
  try {
    auto row = db_->queryRow(ctx,
                             "SELECT value FROM settings WHERE `key` = ? ORDER BY updated_at DESC, id ASC LIMIT 1",
                             "core.journal_keep");
    if (!row) return keep;
    auto v = json::tryParse((*row)[0].asText());
    if (!v || !v->isAnyObject()) return keep;
    for (const char* kind : {"sale", "return", "shift", "receiving", "product"}) {
      const json::Value* p = v->get(kind);
      if (p && p->isString()) keep[kind] = p->asString();
    }
  } catch (const std::exception& e) {
    platform::logf("[ДВЕРЬ] срок хранения журнала не прочитан: {}", e.what());
  }
  return keep;
}

bool Gateway::ReloadFromSettings(const platform::Context& ctx) {
  legacy::CoreConfig cc;
  try {
    cc = legacy_->CoreModules(ctx);
  } catch (const legacy::NotPorted&) {
    // Offline while the module configuration is not served in-process: the
    // journal still takes its retention from the store's setting.
    if (journal_ && db_) journal_->SetKeep(storedJournalKeep(ctx));
    return false;
  } catch (const std::exception&) {
    return false;
  }
  if (journal_) journal_->SetKeep(cc.JournalKeep);
  if (cfg_.Modules) return true;
  apply(std::set<std::string>(cc.Modules.begin(), cc.Modules.end()), "settings");
  return true;
}

void Gateway::WatchSettings(const platform::Context& ctx) {
  bool ever = false;
  while (true) {
    // A failing round is logged; the next one tries again.
    platform::guarded("[ЯДРО] настройки модулей", [&] {
      if (ReloadFromSettings(ctx.withTimeout(std::chrono::seconds(3)))) ever = true;
    });
    if (ctx.waitFor(ever ? std::chrono::seconds(30) : std::chrono::seconds(2))) return;
  }
}

std::vector<Module> Gateway::Modules() const {
  std::vector<Module> out;
  out.reserve(mods_.size());
  std::string source = cfg_.Modules ? "env" : "settings";
  for (const auto& m : mods_) {
    Module x;
    x.Name = m->row->name;
    for (const char* p : m->row->prefixes) x.Prefixes.push_back(p);
    x.Enabled = m->on.load();
    x.Source = source;
    x.Error = m->error;
    if (m->row->shadowed) x.ShadowView = m->shadow.view();
    out.push_back(std::move(x));
  }
  return out;
}

bool Gateway::moduleOn(const std::string& name) const {
  for (const auto& m : mods_)
    if (name == m->row->name) return m->on.load();
  return false;
}

json::Value modulesJSON(const std::vector<Module>& mods) {
  json::Array list;
  list.reserve(mods.size());
  for (const auto& m : mods) {
    json::Object o;
    o.append("name", m.Name);
    if (m.Prefixes.empty()) {
      o.append("prefixes", nullptr);
    } else {
      json::Array ps;
      for (const auto& p : m.Prefixes) ps.push_back(p);
      o.append("prefixes", std::move(ps));
    }
    o.append("enabled", m.Enabled);
    o.append("source", m.Source);
    if (!m.Error.empty()) o.append("error", m.Error);
    if (m.ShadowView) {
      const Shadow& s = *m.ShadowView;
      json::Object so;
      so.append("compared", s.Compared);
      so.append("mismatched", s.Mismatched);
      if (s.Raced != 0) so.append("raced", s.Raced);
      if (s.Skipped != 0) so.append("skipped", s.Skipped);
      if (!s.Last.empty()) {
        json::Array l;
        for (const auto& t : s.Last) l.push_back(t);
        so.append("last", std::move(l));
      }
      o.append("shadow", std::move(so));
    }
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace gateway
