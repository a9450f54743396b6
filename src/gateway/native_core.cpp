// The bridge operations that the gateway serves with its own small
// functions: the built-in tables, the sign-in and catalogue configuration,
// the cache invalidations, PINs and token revocation (the core), the
// network facts (net-info, auto-reply addresses, phone links, sign-in
// calls), image saving and Russian sorting.
#include <algorithm>
#include <charconv>
#include <optional>

#include "authstate/authstate.h"
#include "catalog/auth/authextra.h"
#include "catalog/auth/nativeauth.h"
#include "catalog/auth/nativephone.h"
#include "catalog/core/coreswitch.h"
#include "catalog/core/products.h"
#include "gateway/gateway.h"
#include "localhttps/localhttps.h"
#include "gateway/internal.h"
#include "imagepipe/imagepipe.h"
#include "legacy/legacy.h"
#include "net/http.h"
#include "nodestatic/nodestatic.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "rucollate/rucollate.h"
#include "sqlitedb/commands.h"
#include "sqlitedb/db.h"

namespace gateway {

namespace {

using legacy::BridgeError;

// A body that is not a JSON object reads as an empty object.
json::Value bodyObject(const std::string& body) {
  // A failed parse, or any value that is not an object (a list, a string, a number), gives {}, so
  // later member reads simply find nothing.
  auto v = json::tryParse(body);
  return v && v->isAnyObject() ? std::move(*v) : json::Value(json::Map{});
}

// Returns the string member k of o, or "" when it is absent or not a string; a number such as 42
// also reads as "", not "42".
std::string text(const json::Value& o, const char* k) {
  const json::Value* v = o.get(k);
  return v && v->isString() ? v->asString() : std::string();
}

// A decimal integer setting: an optional sign and digits.
std::optional<int64_t> decimalInt(std::string s) {
  // Only one leading "+" is removed, so "+7" gives 7, while "" or "+" leave nothing and give
  // nullopt.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty() || s == "-") return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be digits: "12x", " 12", "1.5" and values beyond int64 all give nullopt
  // rather than a partial number.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The query value of a key in an operation path ("name?key=value").
std::string queryValue(const std::string& path, const std::string& key) {
  // Only the text after the first '?' is parsed, and the first pair whose key matches wins; a path
  // with no query, or without that key, gives "".
  size_t q = path.find('?');
  if (q == std::string::npos) return "";
  for (const auto& [k, v] : net::parseQuery(std::string_view(path).substr(q + 1)))
    if (k == key) return v;
  return "";
}

}  // namespace

// The encoding of an operation's answer: map keys sorted, "<", ">" and "&"
// escaped, no line end.
std::string jsonOut(const json::Value& v) { return json::marshal(v); }

// A decoded value as ECMAScript String() gives it: absent or null
// "undefined", numbers in their shortest plain digits (never an exponent),
// lists and objects as JSON.
std::string jsString(const json::Value* v) {
  // For example, 3 gives "3", 0.5 gives "0.5", true gives "true", a missing member gives
  // "undefined", and [1,2] gives its JSON text.
  if (!v || v->isNull()) return "undefined";
  if (v->isBool()) return v->asBool() ? "true" : "false";
  if (v->isString()) return v->asString();
  if (v->isNumber()) return json::plainNumber(v->asDouble());
  return jsonOut(*v);
}

// The operations that need no database are registered first, so they are served even when db_ is
// null; only sign-in, the module configuration and the self handler wait for the database.
void Gateway::registerNativeCore() {
  Gateway* gp = this;
  auto& lg = *legacy_;

  // The five built-in tables: the body is ignored, the answer is the
  // table's raw JSON byte for byte.
  for (const char* name :
       {"permission-keys", "default-settings", "supplier-cash-methods", "varad-commission-table", "onboarding-data"}) {
    // The name is copied into a std::string so that each lambda owns its own table name after the
    // loop moves on; a table missing from the built-in set throws.
    std::string table = name;
    lg.HandleBridge(table, [table](const platform::Context&, const std::string&, const std::string&) {
      auto t = nodestatic::Get(table);
      if (!t) throw std::runtime_error("нет вшитой таблицы " + table);
      return std::string(*t);
    });
  }

  // Only hiddenKeys and secretKeys are passed on from the table, as null when absent;
  // rekassaAllowed is true unless OFD_REKASSA_ENABLED is exactly "false", so an unset variable
  // allows it.
  lg.HandleBridge("settings-meta", [gp](const platform::Context&, const std::string&, const std::string&) {
    auto t = nodestatic::Get("settings-meta");
    auto meta = t ? json::tryParse(*t) : std::nullopt;
    if (!meta || !meta->isAnyObject()) throw std::runtime_error("нет вшитой таблицы settings-meta");
    const json::Value* hidden = meta->get("hiddenKeys");
    const json::Value* secret = meta->get("secretKeys");
    return jsonOut(json::Map{{"hiddenKeys", hidden ? *hidden : json::Value()},
                             {"rekassaAllowed", gp->nodeEnv("OFD_REKASSA_ENABLED") != "false"},
                             {"secretKeys", secret ? *secret : json::Value()}});
  });

  lg.HandleBridge("b2b-doc", [](const platform::Context&, const std::string&, const std::string& body) {
    json::Value b = bodyObject(body);
    // An absent or null member gives "", and anything else gives its String() form, so {"base": 5}
    // passes "5".
    auto member = [&b](const char* k) {
      const json::Value* v = b.get(k);
      return !v || v->isNull() ? std::string() : jsString(v);
    };
    return nodestatic::B2BDoc(member("base"), member("spec"));
  });

  lg.HandleBridge("auth-config", [gp](const platform::Context&, const std::string&, const std::string&) {
    // An empty setting, whether unset or set to "", falls back to the default; with no
    // JWT_ACCESS_EXPIRES the answer is "8h".
    auto orDefault = [gp](const char* key, const char* def) {
      std::string v = gp->nodeEnv(key);
      return v.empty() ? std::string(def) : v;
    };
    // A cost that no password reader would use (below 10, above 31, not a
    // number) reads as 12, as the store set-up reads it.
    return jsonOut(json::Map{{"accessExpires", orDefault("JWT_ACCESS_EXPIRES", "8h")},
                             {"bcryptRounds", sqlitedb::bcryptCost(gp->nodeEnv("BCRYPT_ROUNDS"))},
                             {"phoneIdleDays", nodestatic::PhoneIdleDays()},
                             {"refreshExpires", orDefault("JWT_REFRESH_EXPIRES", "30d")},
                             {"smoke", gp->nodeEnv("ZENK_SMOKE") == "1"}});
  });

  lg.HandleBridge("nkt-config", [gp](const platform::Context&, const std::string&, const std::string&) {
    // An unset or non-decimal NKT_XTIN_WARN_DAYS gives 5; "+10" gives 10, while " 10" gives 5.
    return jsonOut(json::Map{{"xtinWarnDays", decimalInt(gp->nodeEnv("NKT_XTIN_WARN_DAYS")).value_or(5)}});
  });

  for (const char* name : {"product-types-invalidate", "role-permissions-invalidate", "nkt-groups-invalidate"}) {
    // These handlers only check that branchId is a non-empty string and then confirm; they clear
    // nothing themselves.
    lg.HandleBridge(name, [](const platform::Context&, const std::string&, const std::string& body) {
      if (text(bodyObject(body), "branchId").empty()) throw BridgeError(400, "Нет филиала");
      return jsonOut(json::Map{{"invalidated", true}});
    });
  }

  // Raw pointers are captured, so the lambdas depend on pins_ and revoked_ living as long as the
  // legacy object can call them.
  authstate::Pins* pins = pins_.get();
  authstate::Revoked* revoked = revoked_.get();
  lg.HandleBridge("issue-pin", [pins](const platform::Context&, const std::string&, const std::string& body) {
    json::Value b = bodyObject(body);
    std::string user = text(b, "userId"), branch = text(b, "branchId");
    // Only userId and branchId are required; role is optional and reads as "" when absent.
    if (user.empty() || branch.empty()) throw BridgeError(400, "Нет сотрудника или филиала");
    return jsonOut(pins->Generate(user, branch, text(b, "role")));
  });
  lg.HandleBridge("consume-pin", [pins](const platform::Context&, const std::string&, const std::string& body) {
    json::Value b = bodyObject(body);
    std::string branch = text(b, "branchId");
    if (branch.empty()) throw BridgeError(400, "Нет филиала");
    // The pin goes through jsString, so a numeric pin 1234 is matched as "1234".
    return jsonOut(pins->Consume(jsString(b.get("pin")), branch, text(b, "actorId")));
  });
  lg.HandleBridge("peek-pin", [pins](const platform::Context&, const std::string&, const std::string& body) {
    json::Value b = bodyObject(body);
    std::string branch = text(b, "branchId");
    if (branch.empty()) throw BridgeError(400, "Нет филиала");
    // Reads the pin the same way as consume-pin, but the answer only says whether the pin was
    // found.
    return jsonOut(json::Map{{"found", pins->Peek(jsString(b.get("pin")), branch)}});
  });
  lg.HandleBridge("revoke-access", [revoked](const platform::Context&, const std::string&, const std::string& body) {
    json::Value b = bodyObject(body);
    std::string jti = text(b, "jti");
    if (jti.empty()) throw BridgeError(400, "Нет jti");
    const json::Value* e = b.get("exp");
    // exp is truncated toward zero, so 1700000000.9 gives 1700000000. A missing or non-numeric
    // exp, a NaN, and any value outside ±9e18 (which would overflow int64) all become 0.
    double d = e && e->isNumber() ? e->asDouble() : 0;
    int64_t exp = d > -9e18 && d < 9e18 ? static_cast<int64_t>(d) : 0;
    revoked->Revoke(jti, exp);
    return jsonOut(json::Map{{"revoked", true}});
  });

  // Everything below needs the store database; the operations above stay registered either way.
  if (!db_) {
    platform::logf("[ДВЕРЬ] нет базы кассы — вход и рубильник без Node недоступны");
    return;
  }
  auto core = catalog::NewProducts(*db_, legacy_.get(), back_, cfg_.InstallPath);
  core->NodeEnv = [gp](const std::string& key) { return gp->nodeEnv(key); };
  auto na = std::make_shared<catalog::NativeAuth>();
  na->DB = *db_;
  // The secret is stored as a function that looks it up through nodeEnv whenever NativeAuth calls
  // it; the value is not copied now.
  na->Secret = [gp] { return gp->nodeEnv("JWT_ACCESS_SECRET"); };
  na->Revoked = revoked_->check();
  na->p = core;
  // Hands the legacy object three things: the sign-in check, the module configuration built from
  // the products value, and this gateway's own handler.
  lg.UseAuth([na](const platform::Context& ctx, const net::Request& r) { return na->Me(ctx, r); });
  lg.UseModules([core](const platform::Context& ctx) { return catalog::CoreConfig(*core, ctx); });
  lg.UseSelf(handler());
}

catalog::PhoneLinkDeps Gateway::phoneLinkDeps() const {
  catalog::PhoneLinkDeps deps;
  deps.Codes = codes_.get();
  // A null HTTPS server makes every base non-local.
  localhttps::Server* hs = https_.get();
  deps.IsLocalBase = [hs](const std::string& base) { return hs && hs->IsLocalBase(base); };
  return deps;
}

void Gateway::registerNativeNet() {
  Gateway* gp = this;
  auto& lg = *legacy_;
  lg.HandleBridge("net-info", [gp](const platform::Context&, const std::string&, const std::string&) {
    return jsonOut(json::Map{{"hostname", platform::hostName()},
                             {"https", gp->httpsInfo()},
                             {"ifaces", lanAddrsJSON(lanAddrs())},
                             {"port", gp->publicPort()}});
  });
  lg.HandleBridge("autoreply-local-urls", [gp](const platform::Context&, const std::string&, const std::string&) {
    // Bases are built in order: each LAN address over plain http, then hostname.local. Each then
    // gets the /api/autoreply/catalog path.
    std::string port = gp->publicPort();
    auto addrs = lanAddrs();
    std::vector<std::string> bases;
    for (const auto& a : addrs) bases.push_back("http://" + a.address + ":" + port);
    bases.push_back("http://" + platform::hostName() + ".local:" + port);
    HttpsView https = gp->httpsView();
    if (https.active && !https.zone.empty() && !addrs.empty()) {
      std::string first = addrs[0].address;
      std::replace(first.begin(), first.end(), '.', '-');
      bases.insert(bases.begin(), "https://" + first + "." + https.zone + ":" + std::to_string(https.port));
    }
    json::Array out;
    for (const auto& b : bases) out.push_back(b + "/api/autoreply/catalog");
    return jsonOut(out);
  });
  if (!db_) return;

  // The phone links are served by a products value of their own; demoStartWarning runs once, here
  // at registration.
  auto p = catalog::NewProducts(*db_, legacy_.get(), back_, cfg_.InstallPath);
  p->NodeEnv = [gp](const std::string& key) { return gp->nodeEnv(key); };
  catalog::demoStartWarning(*p);
  catalog::PhoneLinkDeps deps = phoneLinkDeps();
  lg.HandleBridge("phone-link", [p, deps](const platform::Context& ctx, const std::string&, const std::string& body) {
    return catalog::NativePhoneLink(*p, ctx, body, deps);
  });

  authstate::Codes* codes = codes_.get();
  lg.HandleBridge("auth-call", [gp, codes](const platform::Context& ctx, const std::string& path,
                                           const std::string& body) {
    json::Value b = bodyObject(body);
    std::string op = text(b, "op");
    if (op.empty()) throw BridgeError(400, "Нет операции");
    // mobile-consume is answered locally from the codes store even without a cloud agent; a null
    // or absent code is passed as "".
    if (op == "mobile-consume") {
      const json::Value* c = b.get("code");
      std::string code = !c || c->isNull() ? std::string() : jsString(c);
      return jsonOut(json::Map{{"r", codes->Consume(code, text(b, "device"))}});
    }
    // authCallCloud_ is read when the call comes in, not at registration, so it works whether
    // registerNativeCloud ran before or after this.
    if (gp->authCallCloud_) return gp->authCallCloud_(ctx, path, body);
    // Without the cloud agent the caller raises this as its own error.
    return jsonOut(json::Map{
        {"thrown", json::Map{{"message", "Без старой кассы пока недоступно: " + op}, {"status", 501}}}});
  });
}

void Gateway::registerNativeImages() {
  // Files go under <install>/server/uploads, the same folder the offline back end serves at
  // /uploads/.
  std::string uploads = joinPath(joinPath(cfg_.InstallPath, "server"), "uploads");
  legacy_->HandleBridge("image-save", [uploads](const platform::Context&, const std::string& path,
                                                const std::string& body) {
    // The subdir query value picks the folder; when it is absent or empty the folder is
    // "products".
    std::string folder = queryValue(path, "subdir");
    if (folder.empty()) folder = "products";
    try {
      // The pipeline refuses a folder that is absolute or climbs out
      // (".." or a backslash) before it reads anything.
      return jsonOut(json::Map{{"url", imagepipe::Save(body, uploads, folder).URL}});
    } catch (const imagepipe::Error& e) {
      // Pipeline errors come back as an ordinary answer carrying the error message, not as a
      // thrown bridge error; other exceptions are logged and get a fixed message.
      return jsonOut(json::Map{{"error", e.Msg}});
    } catch (const std::exception& e) {
      platform::logf("[ФОТО] {}", e.what());
      return jsonOut(json::Map{{"error", "Не удалось сохранить изображение"}});
    }
  });
}

void Gateway::registerNativeSort() {
  legacy_->HandleBridge("locale-sort", [](const platform::Context&, const std::string&, const std::string& body) {
    json::Value b = bodyObject(body);
    const json::Value* keys = b.get("keys");
    // Every key must be a string; a single non-string fails the whole request with 400.
    if (!keys || !keys->isArray()) throw BridgeError(400, "Нет строк");
    std::vector<std::string> texts;
    texts.reserve(keys->asArray().size());
    for (const auto& k : keys->asArray()) {
      if (!k.isString()) throw BridgeError(400, "Нет строк");
      texts.push_back(k.asString());
    }
    json::Array out;
    // The answer is the list of original indices in sorted order, not the strings themselves:
    // ["б","а"] gives [1,0].
    for (size_t i : rucollate::Order(texts)) out.push_back(static_cast<int64_t>(i));
    return jsonOut(out);
  });
}

}  // namespace gateway
