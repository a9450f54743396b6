#include "catalog/auth/phonelinks.h"

#include <utility>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "catalog/admin/adminutil.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/nativejobs.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "legacy/legacy.h"
#include "platform/log.h"

namespace catalog {

namespace {

const std::map<std::string, std::vector<std::string>, std::less<>>& linkTable() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> t = {
      {"/m/home", {}},
      {"/m/receiving", {"stock.arrival", "stock.quick_arrival"}},
      {"/m/photos", {"stock.arrival", "stock.quick_arrival", "products.edit"}},
      {"/m/nkt", {"stock.arrival", "stock.quick_arrival", "products.edit"}},
      {"/m/varad", {"pos.sell"}},
      {"/m/kazpost", {"pos.sell"}},
      {"/m/price", {"products.view"}},
      {"/m/pos-helper", {"pos.sell"}},
  };
  return t;
}

constexpr const char* kScan = "Отсканируйте QR телефоном";
constexpr const char* kNotLocal = "Локальный HTTPS не активен — обновите страницу и попробуйте ещё раз";
constexpr const char* kOthers = "Выдать QR другому сотруднику может только тот, кто управляет сотрудниками";
constexpr const char* kUsersQuery =
    "SELECT id, name FROM users WHERE id = ? AND branch_id = ? AND is_active = 1 LIMIT 1";

// What the route does with an issued link: its audit row and answer.
using Next = std::function<void(json::Value link)>;

// The link of the bridge operation "phone-link" (op "link"); failures are
// answered here.
void phoneLinkTo(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& user,
                 const std::string& branch, const std::optional<json::Value>& payload, const std::string& screen,
                 const json::Value& base, const Next& next) {
  json::Map req{{"op", "link"}, {"userId", user}, {"branchId", branch}, {"path", screen}, {"base", base}};
  if (payload) req.set("payload", *payload);
  json::Value ans;
  try {
    std::string raw = p.lg().BridgePostLong(r.ctx, "phone-link", json::Value(std::move(req)));
    auto v = json::tryParse(raw);
    if (!v || !v->isAnyObject()) throw std::runtime_error("phone-link: ответ не читается");
    ans = std::move(*v);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (const json::Value* err = ans.get("error"); err && !err->isNull()) {
    int status = static_cast<int>((*err)["status"].asInt(0));
    return bad(w, status ? status : 400, jsString((*err)["message"]));
  }
  const json::Value* link = ans.get("link");
  if (!link || !link->isAnyObject()) {
    return fail(p, w, std::runtime_error("phone-link: в ответе нет ссылки"));
  }
  next(*link);
}

// The active staff member of the branch; a failure or no such member is
// answered here (nullopt).
std::optional<json::Value> staffRow(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& id,
                                    const std::string& branch, int missingStatus, const char* missing) {
  std::optional<json::Value> row;
  try {
    row = one(r.ctx, p.db(), kUsersQuery, id, branch);
  } catch (const std::exception& e) {
    fail(p, w, e);
    return std::nullopt;
  }
  if (!row) bad(w, missingStatus, missing);
  return row;
}

const json::Value& member0(const json::Value& body, const char* k) { return body[k]; }

void phoneLinkFor(Products& p, net::ResponseWriter& w, net::Request& r, const json::Value& body,
                  const std::string& screen, const std::optional<json::Value>& payload, const User& u) {
  const std::vector<std::string>* keys = phoneLinkKeys(screen);
  if (!keys) return bad(w, 400, "Этот экран открывается своей кнопкой на кассе");
  if (!keys->empty() && !u.Can(*keys)) return bad(w, 403, "Нет права на этот экран");
  const json::Value& uid = member0(body, "userId");
  std::string target = truthy(uid) ? jsAnyString(uid) : u.ID;
  if (target != u.ID && !u.Can({"settings.users"})) return bad(w, 403, kOthers);
  std::optional<json::Value> row = staffRow(p, w, r, target, u.BranchID, 404, "Сотрудник не найден");
  if (!row) return;
  std::string rowID = textOf(*row, "id");
  json::Value name = member(*row, "name");
  Products* pp = &p;
  phoneLinkTo(p, w, r, rowID, u.BranchID, payload, screen, member0(body, "base"), [&, pp](json::Value link) {
    audit(*pp, r.ctx, "auth.phone_link", "", "", u,
          json::Value(json::Map{{"path", screen},
                                {"mode", link["mode"]},
                                {"forUserId", rowID},
                                {"expiresInSeconds", link["expiresInSeconds"]},
                                {"lite", payload.has_value()}}));
    link["userName"] = name;
    ok(w, 200, std::move(link), kScan);
  });
}

void phoneLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& path = std::as_const(b.obj)["path"];
  std::string screen = truthy(path) ? jsAnyString(path) : "/m/home";
  if (jsProtoKey(screen)) return toLegacy(p, w, r, b.raw);
  std::optional<json::Value> payload;
  if (std::as_const(b.obj)["lite"] == json::Value(true) && screen == "/m/home") payload = json::Value(json::Map{{"lite", true}});
  phoneLinkFor(p, w, r, b.obj, screen, payload, u);
}

void mobileHomeLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& path = std::as_const(b.obj)["path"];
  std::string screen = path.isString() && path.asString() == "/m/kazpost" ? "/m/kazpost" : "/m/home";
  phoneLinkFor(p, w, r, b.obj, screen, std::nullopt, u);
}

// The receiving, marketplace and fiscal operator links: the signed-in
// user's own link for one screen, no payload.
void ownLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const json::Value& body,
             const std::string& screen, const std::string& action, bool withPathAndMode) {
  Products* pp = &p;
  phoneLinkTo(p, w, r, u.ID, u.BranchID, std::nullopt, screen, member0(body, "base"), [&, pp](json::Value link) {
    json::Map details{{"expiresInSeconds", link["expiresInSeconds"]}};
    if (withPathAndMode) {
      details.set("mode", link["mode"]);
      details.set("path", screen);
    }
    audit(*pp, r.ctx, action, "", "", u, json::Value(std::move(details)));
    ok(w, 200, std::move(link), kScan);
  });
}

void receivingMobileLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& path = std::as_const(b.obj)["path"];
  std::string screen = "/m/receiving";
  if (path.isString() && oneOf(path.asString(), {"/m/receiving", "/m/photos", "/m/inventory", "/m/nkt"}))
    screen = path.asString();
  ownLink(p, w, r, u, b.obj, screen, "receiving.mobile_link", true);
}

void varadMobileLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  ownLink(p, w, r, u, b.obj, "/m/varad", "varad.mobile_link", true);
}

void rekassaMobileLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  ownLink(p, w, r, u, b.obj, "/m/rekassa", "rekassa.mobile_link", false);
}

void varadAssemblyLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& bv = std::as_const(b.obj)["base"];
  std::string base = truthy(bv) ? jsAnyString(bv) : std::string();
  try {
    std::string raw = p.lg().BridgePost(r.ctx, "phone-link", json::Value(json::Map{{"op", "base"}, {"base", base}}));
    auto v = json::tryParse(raw);
    if (!v || !v->isAnyObject() || (*v)["local"] != json::Value(true)) return bad(w, 400, kNotLocal);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  const json::Value& av = std::as_const(b.obj)["assemblerId"];
  std::string assembler = truthy(av) ? jsAnyString(av) : std::string();
  if (assembler.empty()) return bad(w, 400, "Выберите сборщика");
  std::optional<json::Value> row = staffRow(p, w, r, assembler, u.BranchID, 404, "Сборщик не найден");
  if (!row) return;
  json::Value code, expires;
  try {
    std::string raw = p.lg().BridgePost(
        r.ctx, "phone-link",
        json::Value(json::Map{{"op", "issue"},
                              {"userId", textOf(*row, "id")},
                              {"branchId", u.BranchID},
                              {"payload", json::Map{{"path", "/m/varad-assembly"}}}}));
    auto v = json::tryParse(raw);
    if (!v || !v->isAnyObject() || !(*v)["code"].isString() || !(*v)["expiresInSeconds"].isNumber())
      throw std::runtime_error("phone-link: ответ не читается");
    code = (*v)["code"];
    expires = (*v)["expiresInSeconds"];
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Value name = member(*row, "name");
  audit(p, r.ctx, "varad.assembly_link", "", "", u,
        json::Value(json::Map{{"assembler", name}, {"expiresInSeconds", expires}}));
  std::string nameText = name.isString() ? name.asString() : std::string();
  ok(w, 200,
     json::Map{{"url", base + "/m/varad-assembly#c=" + code.asString()},
               {"code", code},
               {"expiresInSeconds", expires},
               {"assembler", name}},
     "QR для «" + nameText + "» готов");
}

void inventoryMobileCode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& uid = std::as_const(b.obj)["userId"];
  if (truthy(uid) && !uid.isString()) return toLegacy(p, w, r, b.raw);
  std::string countID;
  try {
    auto c = p.db().queryRow(r.ctx,
                             "SELECT id FROM inventories WHERE id = ? AND branch_id = ? AND status = 'draft' LIMIT 1",
                             r.pathValue("id"), u.BranchID);
    if (!c) return bad(w, 404, "Открытая инвентаризация не найдена");
    countID = (*c)[0].asText();
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  const json::Value& rv = std::as_const(b.obj)["role"];
  std::string role = rv.isString() && rv.asString() == "screen" ? "screen" : "standalone";

  // The count's present second screen; it is replaced once the new link is out.
  std::optional<sqlitedb::Row> earlier;
  if (role == "screen") {
    try {
      earlier = p.db().queryRow(r.ctx,
                                "SELECT d.id, d.mobile_session_id, u.name AS u_name FROM inventory_devices d LEFT JOIN "
                                "users u ON u.id = d.user_id WHERE d.inventory_id = ? AND d.role = 'screen' AND "
                                "d.revoked_at IS NULL ORDER BY d.id LIMIT 1",
                                countID);
    } catch (const std::exception& e) {
      return fail(p, w, e);
    }
  }

  const json::Value& zv = std::as_const(b.obj)["zone"];
  json::Value zone = truthy(zv) ? json::Value(jsSlice(jsTrim(jsAnyString(zv)), 120)) : json::Value();
  std::string target = truthy(uid) ? uid.asString() : u.ID;
  if (target != u.ID && !u.Can({"settings.users"})) return bad(w, 403, kOthers);
  std::optional<json::Value> row = staffRow(p, w, r, target, u.BranchID, 400, "Выберите сотрудника, которому выдаёте QR");
  if (!row) return;
  bool blind = std::as_const(b.obj)["blind"] == json::Value(true);
  std::string rowID = textOf(*row, "id");
  json::Value name = member(*row, "name");
  json::Value payload = json::Map{{"inventoryId", countID}, {"role", role}, {"zone", zone}, {"blind", blind}};
  Products* pp = &p;
  phoneLinkTo(p, w, r, rowID, u.BranchID, payload, "/m/inventory", std::as_const(b.obj)["base"], [&, pp](json::Value link) {
    json::Value replaced;
    if (earlier) {
      std::string devID = (*earlier)["id"].asText();
      std::string session = (*earlier)["mobile_session_id"].asText();
      try {
        pp->db().exec(r.ctx, "UPDATE inventory_devices SET revoked_at = UTC_TIMESTAMP(3) WHERE id = ? AND revoked_at IS NULL",
                      devID);
        if (!session.empty())
          pp->db().exec(r.ctx,
                        "UPDATE mobile_sessions SET revoked_at = UTC_TIMESTAMP(3), revoked_by = ? WHERE id = ? AND "
                        "revoked_at IS NULL",
                        u.ID, session);
      } catch (const std::exception& e) {
        platform::logf("[МОБ] прежний второй экран {}: {}", devID, e.what());
      }
      std::string prev = (*earlier)["u_name"].asText();
      replaced = prev.empty() ? std::string("прежний телефон") : prev;
    }
    audit(*pp, r.ctx, "inventory.mobile_link", "inventory", countID, u,
          json::Value(json::Map{{"role", role},
                                {"zone", zone},
                                {"expiresInSeconds", link["expiresInSeconds"]},
                                {"forUserId", rowID}}));
    std::string nameText = name.isString() ? name.asString() : std::string();
    std::string msg = replaced.isNull()
                          ? "QR для " + nameText + " — пусть отсканирует своим телефоном"
                          : "QR для " + nameText + ". Прежний второй экран (" + replaced.asString() +
                                ") отключён — вторым экраном работает один телефон.";
    ok(w, 200,
       json::Map{{"url", link["url"]},
                 {"code", link["code"]},
                 {"role", role},
                 {"zone", zone},
                 {"blind", blind},
                 {"expiresInSeconds", link["expiresInSeconds"]},
                 {"userId", rowID},
                 {"userName", name},
                 {"replaced", replaced}},
       msg);
  });
}

}  // namespace

const std::vector<std::string>* phoneLinkKeys(std::string_view screen) {
  const auto& t = linkTable();
  auto it = t.find(screen);
  return it == t.end() ? nullptr : &it->second;
}

bool jsProtoKey(std::string_view s) {
  return oneOf(s, {"constructor", "hasOwnProperty", "isPrototypeOf", "propertyIsEnumerable", "toLocaleString",
                   "toString", "valueOf", "__proto__", "__defineGetter__", "__defineSetter__", "__lookupGetter__",
                   "__lookupSetter__"});
}

bool OwnsPhoneLinks(const net::Request& r) {
  if (r.method != "POST") return false;
  std::string_view path = oneSlash(r.path);
  if (oneOf(path, {"/api/auth/phone-link", "/api/auth/mobile-home-link", "/api/receiving/mobile-link",
                   "/api/integrations/varad/mobile-link", "/api/integrations/varad/assembly-link",
                   "/api/integrations/rekassa/mobile-link"}))
    return true;
  constexpr std::string_view head = "/api/inventory/", tail = "/mobile-code";
  if (!startsWith(path, head) || path.size() <= head.size() + tail.size()) return false;
  if (path.substr(path.size() - tail.size()) != tail) return false;
  std::string_view id = path.substr(head.size(), path.size() - head.size() - tail.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

void routePhoneLinks(Products& p) {
  using admin::routeBoth;
  routeBoth(p, "POST /api/auth/mobile-home-link", signedIn(p, mobileHomeLink));
  routeBoth(p, "POST /api/auth/phone-link", signedIn(p, phoneLink));
  routeBoth(p, "POST /api/receiving/mobile-link",
            auth(p, "stock.arrival", receivingMobileLink, {"stock.quick_arrival"}));
  routeBoth(p, "POST /api/inventory/{id}/mobile-code", auth(p, "stock.inventory", inventoryMobileCode));
  routeBoth(p, "POST /api/integrations/varad/mobile-link", auth(p, "pos.sell", varadMobileLink));
  routeBoth(p, "POST /api/integrations/varad/assembly-link", auth(p, "settings.users", varadAssemblyLink));
  routeBoth(p, "POST /api/integrations/rekassa/mobile-link", auth(p, "settings.edit", rekassaMobileLink));
}

void SweepPhones(Products& p, const platform::Context& ctx, int64_t idleDays) {
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * idleDays;
  try {
    auto res = p.db().exec(ctx,
                           "UPDATE mobile_sessions SET revoked_at = UTC_TIMESTAMP(3) WHERE revoked_at IS NULL AND "
                           "last_seen_at < ?",
                           cutoff);
    if (res.rowsAffected > 0) platform::logf("[МОБ] закрыто молчащих телефонов: {}", res.rowsAffected);
  } catch (const std::exception& e) {
    platform::logf("[МОБ] чистка телефонов: {}", e.what());
  }
}

}  // namespace catalog
