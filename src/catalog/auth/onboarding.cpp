#include "catalog/auth/onboarding.h"

#include "catalog/admin/adminutil.h"
#include "catalog/auth/authme.h"
#include "catalog/auth/authsession.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"

namespace catalog {

namespace {

const std::vector<std::string>& statusKeys() {
  static const std::vector<std::string> k = {
      "receipt.printer_enabled", "printers.list",      "webkassa.login",         "webkassa.cashbox",
      "ofd.provider",            "rekassa.number",     "payments.methods",       "terminals.list",
      "terminals.none",          "shop.url",           "cloud.api_url",          "cloud.store_key",
      "payments.confirmed",      "security.factory_password_changed",           "receipt.printer_interface",
      "barcode.printer_enabled", "setup.receipt_done", "setup.labels_done"};
  return k;
}

bool isTrue(const json::Value& v) { return v == json::Value(true); }

// A list setting; anything else counts as an empty list.
const json::Value& listOf(const json::Map& s, const char* key) {
  static const json::Value empty = json::Array{};
  const json::Value* v = s.get(key);
  return v && v->isArray() ? *v : empty;
}

const json::Value& settingOf(const json::Map& s, const char* key) {
  static const json::Value none;
  const json::Value* v = s.get(key);
  return v ? *v : none;
}

int64_t countOf(Products& p, const platform::Context& ctx, const std::string& sql, const std::string& arg = "") {
  auto row = arg.empty() ? p.db().queryRow(ctx, sql) : p.db().queryRow(ctx, sql, arg);
  return row ? (*row)[0].asInt() : 0;
}

bool active(const json::Value& e) { return e.isAnyObject() && e["active"] != json::Value(false); }

void onboardingStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::optional<json::Value> br;
  json::Map s;
  int64_t products = 0, users = 0, sales = 0;
  try {
    br = one(r.ctx, p.db(), "SELECT * FROM branches WHERE id = ? LIMIT 1", u.BranchID);
    s = settingsJSON(p, r.ctx, u.BranchID, statusKeys());
    products = countOf(p, r.ctx, "SELECT COUNT(*) FROM products");
    users = countOf(p, r.ctx, "SELECT COUNT(*) FROM users WHERE is_active = 1 AND password_hash <> ''");
    sales = countOf(p, r.ctx, "SELECT COUNT(*) FROM sales WHERE branch_id = ? AND status = 'completed'", u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  bool changed = factoryChanged(p, r.ctx, u.BranchID);
  auto set = [&](const char* k) -> const json::Value& { return settingOf(s, k); };
  auto branchHas = [&](const char* k) { return br && truthy((*br)[k]); };

  const json::Value& printers = listOf(s, "printers.list");
  const json::Value& terminals = listOf(s, "terminals.list");
  bool printersOK = isTrue(set("receipt.printer_enabled")) || activeWith(printers, "interface");
  const json::Value& provider = set("ofd.provider");
  bool ofd;
  if (provider.isString() && provider.asString() == "none")
    ofd = true;
  else if (provider.isString() && provider.asString() == "rekassa")
    ofd = truthy(set("rekassa.number"));
  else
    ofd = truthy(set("webkassa.login")) && truthy(set("webkassa.cashbox"));
  bool cashless = false;
  for (const auto& m : listOf(s, "payments.methods").asArray()) {
    if (!active(m)) continue;
    const json::Value& kind = m["kind"];
    const json::Value& code = m["code"];
    if ((kind.isString() && kind.asString() == "cashless") ||
        (truthy(code) && !(code.isString() && code.asString() == "cash")))
      cashless = true;
  }
  bool terminalOn = activeWith(terminals, "ip");
  bool payments = cashless || terminalOn;
  bool terminalsOK = terminalOn || isTrue(set("terminals.none"));

  json::Map steps{
      {"password", changed},
      {"cloud", truthy(set("cloud.api_url")) && truthy(set("cloud.store_key"))},
      {"store", branchHas("name") && (branchHas("bin") || branchHas("address"))},
      {"printers", printersOK},
      {"ofd", ofd},
      {"payments", payments},
      {"terminals", terminalsOK},
      {"products", products > 0},
      {"users", users > 1},
      {"firstsale", sales > 0},
      {"showcase", truthy(set("shop.url"))},
      {"storeFull", branchHas("name") && branchHas("region") && branchHas("city") && branchHas("address") &&
                        branchHas("phone") && branchHas("bin")},
      {"paymentsSet", isTrue(set("payments.confirmed"))},
      {"receiptLayout", isTrue(set("setup.receipt_done"))},
      {"labelLayout", isTrue(set("setup.labels_done"))},
  };
  bool done = true;
  for (const char* k : {"password", "cloud", "store", "printers", "ofd", "payments", "terminals", "users", "firstsale"})
    done = done && isTrue(steps[k]);

  bool receiptOn;
  const json::Value& iface = set("receipt.printer_interface");
  if (isTrue(set("receipt.printer_enabled")) && iface.isString() && !iface.asString().empty() &&
      iface.asString() != "usb")
    receiptOn = true;
  else
    receiptOn = activeWith(printers, "interface");
  json::Array hidden{"password", "cloud", "products", "showcase"};
  if (!receiptOn) hidden.push_back("receiptLayout");
  if (!isTrue(set("barcode.printer_enabled"))) hidden.push_back("labelLayout");
  ok(w, 200, json::Map{{"steps", std::move(steps)}, {"done", done}, {"hidden", std::move(hidden)}});
}

void factoryLogin(Products& p, net::ResponseWriter& w, net::Request& r) {
  auto answer = [&](bool factory, bool enroll) {
    ok(w, 200, json::Map{{"factory", factory}, {"enroll", enroll}});
  };
  std::string first;
  try {
    first = firstBranch(p, r.ctx);
  } catch (const std::exception&) {
    return answer(false, false);
  }
  if (first.empty()) return answer(false, false);
  bool changed = factoryChanged(p, r.ctx, first);
  if (changed) return answer(false, false);
  std::string branch = defaultBranch(p, r.ctx);
  if (branch.empty()) return answer(true, true);
  json::Map s;
  try {
    s = settingsJSON(p, r.ctx, branch, {"cloud.api_url", "cloud.store_key"});
  } catch (const std::exception&) {
    return answer(true, false);
  }
  json::Value url = settingOf(s, "cloud.api_url");
  if (!truthy(url)) url = json::Value(p.env("CLOUD_API_URL"));
  answer(true, !(truthy(url) && truthy(settingOf(s, "cloud.store_key"))));
}

}  // namespace

bool activeWith(const json::Value& list, const char* field) {
  for (const auto& e : list.asArray())
    if (active(e) && truthy(e[field])) return true;
  return false;
}

bool OwnsOnboarding(const net::Request& r) {
  return r.method == "GET" && oneOf(oneSlash(r.path), {"/api/onboarding/status", "/api/onboarding/factory-login"});
}

void routeOnboarding(Products& p) {
  admin::routeBoth(p, "GET /api/onboarding/status", auth(p, "settings.view", onboardingStatus));
  Products* pp = &p;
  admin::routeBoth(p, "GET /api/onboarding/factory-login", [pp](net::ResponseWriter& w, net::Request& r) {
    auto v = factoryLoginLimiter().check(clientIP(r), 30);
    if (!v.allowed) return tooManyText(w, v.retryAfter);
    factoryLogin(*pp, w, r);
  });
}

}  // namespace catalog
