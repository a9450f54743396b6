#include "catalog/auth/nativephone.h"

#include <chrono>

#include "authstate/authstate.h"
#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/ecma.h"
#include "legacy/legacy.h"
#include "net/http.h"

namespace catalog {

namespace {

const char* const kPhonePaths[] = {"/m/home",    "/m/receiving", "/m/photos",          "/m/inventory",
                                   "/m/nkt",     "/m/varad",     "/m/kazpost",         "/m/price",
                                   "/m/rekassa", "/m/varad-assembly", "/m/pos-helper"};
const char* const kLocalOnly[] = {"/m/photos", "/m/rekassa", "/m/varad-assembly", "/m/pos-helper"};

template <size_t N>
bool among(const std::string& s, const char* const (&list)[N]) {
  for (const char* x : list)
    if (s == x) return true;
  return false;
}

constexpr auto kCloudRegister = std::chrono::seconds(15);

std::string textMember(const json::Value& b, const char* k) {
  const json::Value* v = b.get(k);
  return v && v->isString() ? v->asString() : std::string();
}

json::Value linkOf(const std::string& url, const json::Value& issued, const char* mode) {
  return json::Map{{"url", url}, {"code", issued["code"]}, {"expiresInSeconds", issued["expiresInSeconds"]},
                   {"mode", mode}};
}

}  // namespace

std::string phoneStr(const json::Value* v) {
  if (!v || v->isNull()) return std::string();
  if (v->isString()) return v->asString();
  return json::marshal(*v);
}

PhoneLinkResult issuePhoneLinkNative(Products& p, const platform::Context& ctx, authstate::Codes& codes,
                                     const std::function<bool(const std::string&)>& isLocal,
                                     const std::string& user, const std::string& branch, const std::string& screen,
                                     const std::optional<json::Value>& payload, const std::string& base) {
  PhoneLinkResult out;
  if (!among(screen, kPhonePaths)) {
    out.err = PhoneErr{"Неизвестный экран телефона", 400};
    return out;
  }
  json::Value carried = payload && payload->isAnyObject() ? *payload : json::Value(json::Map{});
  carried["path"] = screen;

  if (!base.empty()) {
    if (!isLocal || !isLocal(base)) {
      out.err = PhoneErr{"Локальный HTTPS не активен — обновите страницу и попробуйте ещё раз", 400};
      return out;
    }
    json::Value issued = codes.Issue(user, branch, carried);
    std::string url = base + screen + "#c=" + issued["code"].asString();
    try {
      CloudCfg c = cloudConfig(p, ctx, branch);
      if (c.configured && truthy(c.storeID)) url += "&s=" + net::queryEscape(jsAnyString(c.storeID));
    } catch (const std::exception&) {
      // Without readable cloud settings the link just has no store id.
    }
    out.link = linkOf(url, issued, "local");
    return out;
  }

  if (among(screen, kLocalOnly)) {
    out.err = PhoneErr{
        "Этот экран открывается только в Wi-Fi магазина: подключите телефон к сети магазина и откройте QR заново",
        400};
    return out;
  }
  CloudCfg c;
  bool read = true;
  try {
    c = cloudConfig(p, ctx, branch);
  } catch (const std::exception&) {
    read = false;
  }
  if (!read || !c.configured || !truthy(c.storeID)) {
    out.err = PhoneErr{
        "Магазин не подключён к облаку — через интернет не открыть. Подключите телефон к Wi-Fi магазина.", 400};
    return out;
  }
  json::Value issued = codes.Issue(user, branch, carried);
  json::Value send = json::Map{{"hash", issued["hash"]}, {"path", screen}, {"ttlSeconds", issued["expiresInSeconds"]}};
  net::Headers h;
  h.set("x-store-key", c.storeKey);
  try {
    ax(ctx, "POST", c.url + "/api/agent/mobile-code", h, &send, {}, kCloudRegister);
  } catch (const AxErr& e) {
    if (e.status == 0) {
      out.err = PhoneErr{"Облако недоступно (" + e.msg + "). Подключите телефон к Wi-Fi магазина.", 503};
      return out;
    }
    std::string msg;
    if (e.data.isAnyObject() && e.data["message"].isString()) msg = e.data["message"].asString();
    if (msg.empty()) msg = "Облако не приняло код — попробуйте ещё раз";
    out.err = PhoneErr{msg, 502};
    return out;
  }
  out.link = linkOf(c.url + "/m/" + issued["code"].asString(), issued, "cloud");
  return out;
}

std::string NativePhoneLink(Products& p, const platform::Context& ctx, const std::string& body,
                            const PhoneLinkDeps& deps) {
  auto parsed = json::tryParse(body);
  json::Value b = parsed && parsed->isAnyObject() ? std::move(*parsed) : json::Value(json::Map{});
  std::string op = textMember(b, "op");
  if (op == "base") {
    std::string base = phoneStr(b.get("base"));
    bool local = deps.IsLocalBase && deps.IsLocalBase(base);
    return json::marshal(json::Map{{"local", local}});
  }
  std::string user = textMember(b, "userId"), branch = textMember(b, "branchId");
  if (user.empty() || branch.empty()) throw legacy::BridgeError(400, "Нет сотрудника");
  std::optional<json::Value> payload;
  if (const json::Value* pl = b.get("payload"); pl && pl->isAnyObject()) payload = *pl;
  if (!deps.Codes) throw legacy::BridgeError(500, "нет хранилища одноразовых кодов");
  if (op == "issue") {
    json::Value issued = deps.Codes->Issue(user, branch, payload);
    return json::marshal(json::Map{{"code", issued["code"]}, {"expiresInSeconds", issued["expiresInSeconds"]}});
  }
  if (op == "link") {
    PhoneLinkResult res = issuePhoneLinkNative(p, ctx, *deps.Codes, deps.IsLocalBase, user, branch,
                                               phoneStr(b.get("path")), payload, phoneStr(b.get("base")));
    if (res.err) return json::marshal(json::Map{{"error", json::Map{{"message", res.err->msg}, {"status", res.err->status}}}});
    return json::marshal(json::Map{{"link", std::move(res.link)}});
  }
  throw legacy::BridgeError(400, "Нет операции");
}

}  // namespace catalog
