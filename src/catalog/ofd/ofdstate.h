#pragma once
// The fiscal operator state of the process: the active operator
// ("webkassa", "rekassa" or "none"), one client of each operator built
// from the followed branch's stored settings (with the environment and the
// cloud's program key as fallbacks), and the snapshots of the settings they
// were built from. Every fiscal feature asks it for the active client.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "catalog/ofd/rekassa.h"
#include "catalog/ofd/webkassa.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// Brings the state up to date with the followed branch's settings (the
// first branch until ofdApplied names another): a client is rebuilt only
// when the snapshot of its own keys changed. Failures are absorbed.
void ofdEnsure(Products& p, const platform::Context& ctx);
// After a settings change: follow the branch, forget the snapshots whose
// flag is set, ensure.
void ofdApplied(Products& p, const platform::Context& ctx, const std::string& branch, bool webkassa, bool rekassa);
// Ensures once, until the state has read a branch's settings.
void ofdInit(Products& p, const platform::Context& ctx);
// "webkassa", "rekassa" or "none".
std::string ofdProv(Products& p, const platform::Context& ctx);
// The reKassa client when the provider is "rekassa", else the Webkassa one
// (also for "none": callers that must not fiscalise test ofdProv first).
std::shared_ptr<OfdAdapter> ofdActive(Products& p, const platform::Context& ctx);

// The current clients, for readers of their configuration (the offline
// tills' device configuration). Never null once the state was used.
struct OfdClients {
  std::string provider;
  std::shared_ptr<Webkassa> wk;
  std::shared_ptr<Rekassa> rk;
  std::string branch;  // the branch whose settings the clients were built from
};
OfdClients ofdClients(Products& p, const platform::Context& ctx);

// The environment's configuration of each operator.
WkConfig wkEnv(const Products& p);
RkConfig rkEnv(const Products& p, std::function<void(const json::Value&)> onFdo);

// Rebuild one client from the branch's settings (the first branch when
// branch is empty).
void applyWebkassa(Products& p, const platform::Context& ctx, const std::string& branch);
void applyRekassa(Products& p, const platform::Context& ctx, const std::string& branch);

// The program key from the cloud ("GET /api/agent/platform-config" with the
// store key of the branch's cloud settings, cloudConfig), stored sealed under prefix + ".api_key" (and the URL under
// prefix + ".url"); {"", ""} on any failure or without ENCRYPTION_KEY.
std::pair<std::string, std::string> platformKey(Products& p, const platform::Context& ctx, const std::string& branch,
                                                const std::string& prefix, const std::string& keyMember,
                                                const std::string& urlMember);

// Records "ofd.info" {"name", "site"} from a receipt's fdo record, in a
// background task of its own (10 s), when it changed.
void saveFdo(Products& p, const std::string& branch, const json::Value& fdo);
// The same, run on the caller's task (the background task's body).
void saveFdoNow(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& fdo);

// Settings readers over a settingJSONMap answer: "" for an absent or falsy
// value; other values by String(); secretSetting opens a sealed text ("" when
// it does not open).
std::string strSetting(const json::Map& m, const std::string& key);
std::string secretSetting(const Products& p, const json::Map& m, const std::string& key);
// One branch setting decoded: the default without a row (or, with
// nullIsDefault, for a stored "null"); a text that does not decode is null.
json::Value ofdSettingOr(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& key,
                         const json::Value& def, bool nullIsDefault);

// Forgets the whole state (tests).
void resetOfdState();

}  // namespace catalog
