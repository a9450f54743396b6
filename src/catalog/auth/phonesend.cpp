#include "catalog/auth/phonesend.h"

#include <utility>
#include <vector>

#include "catalog/auth/phonelinks.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

// ------------------------------------------------------------ the box

void PhoneBox::sweep(Time now) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second.at > kOnline)
      it = seen_.erase(it);
    else
      ++it;
  }
  for (auto it = items_.begin(); it != items_.end();) {
    if (now - it->second.at > kItemLife)
      it = items_.erase(it);
    else
      ++it;
  }
}

std::optional<PhoneBox::Item> PhoneBox::poll(Time now, const std::string& key, Seen phone) {
  std::lock_guard l(mu_);
  sweep(now);
  std::string user = phone.user;
  if (seen_.count(key) || seen_.size() < kMaxPhones) {
    phone.at = now;
    seen_[key] = std::move(phone);
  }
  for (auto& [id, item] : items_) {
    if (item.key == key && item.user == user && !item.got) {
      item.got = true;
      return item;
    }
  }
  return std::nullopt;
}

json::Array PhoneBox::online(Time now, const std::string& branch, const std::string& screen) {
  std::lock_guard l(mu_);
  sweep(now);
  json::Array out;
  for (const auto& [key, s] : seen_) {
    if (s.branch != branch) continue;
    auto it = s.allowed.find(screen);
    if (it == s.allowed.end() || !it->second) continue;
    out.push_back(json::Map{{"id", key}, {"name", s.name}, {"device", s.dev}});
  }
  return out;
}

PhoneBox::Sent PhoneBox::send(Time now, const std::string& branch, const std::string& key, const std::string& screen,
                              const std::string& from) {
  std::lock_guard l(mu_);
  sweep(now);
  auto ph = seen_.find(key);
  if (ph == seen_.end() || ph->second.branch != branch) return {};
  auto al = ph->second.allowed.find(screen);
  if (al == ph->second.allowed.end() || !al->second) return {};
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.key == key && !it->second.got)
      it = items_.erase(it);
    else
      ++it;
  }
  if (items_.size() >= kMaxItems) return Sent{"", ph->second.name, true};
  Item item{mysqldb::NewID(), key, ph->second.user, branch, screen, from, now, false};
  std::string id = item.id;
  items_.emplace(id, std::move(item));
  return Sent{id, ph->second.name, false};
}

std::string PhoneBox::status(Time now, const std::string& branch, const std::string& id) {
  std::lock_guard l(mu_);
  sweep(now);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.branch != branch) return "expired";
  return it->second.got ? "delivered" : "pending";
}

namespace {

PhoneBox::Time boxNow() { return std::chrono::system_clock::now(); }

// The pushable screens and the keys of which a user needs one.
const std::vector<std::pair<std::string, std::vector<std::string>>>& sendPaths() {
  // The inventory screen, then the key lists of the phone-link table.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> t = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> out = {{"/m/inventory", {"stock.inventory"}}};
    for (const char* s : {"/m/receiving", "/m/photos", "/m/nkt", "/m/varad", "/m/kazpost"})
      out.emplace_back(s, *phoneLinkKeys(s));
    return out;
  }();
  return t;
}

const std::vector<std::string>* sendKeys(const std::string& screen) {
  for (const auto& [path, keys] : sendPaths())
    if (path == screen) return &keys;
  return nullptr;
}

bool throughTunnel(const net::Request& r) { return !r.headers.get("X-Zenk-Tunnel").empty(); }

std::string phoneKey(const net::Request& r, const User& u) {
  return jsSlice(r.headers.get("X-Mobile-Device"), 64) + ":" + u.ID;
}

std::string displayName(const User& u) { return jsTrim(u.Name).empty() ? u.Login : u.Name; }

void phoneInbox(Products&, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (throughTunnel(r) || u.mobile) return bad(w, 403, "Только приложение по Wi-Fi магазина");
  PhoneBox::Seen s;
  s.user = u.ID;
  s.name = displayName(u);
  s.branch = u.BranchID;
  s.dev = jsSlice(jsTrim(r.query("dev")), 24);
  for (const auto& [path, keys] : sendPaths()) s.allowed[path] = u.Can(keys);
  auto item = phoneBoxes().poll(boxNow(), phoneKey(r, u), std::move(s));
  if (!item) return ok(w, 200, json::Value());
  ok(w, 200, json::Map{{"id", item->id}, {"path", item->path}, {"from", item->from}});
}

void phonesOnline(Products&, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::string screen = r.query("path");
  const std::vector<std::string>* keys = sendKeys(screen);
  if (!keys || !u.Can(*keys)) return bad(w, 403, "Нет права на этот экран");
  if (throughTunnel(r)) return ok(w, 200, json::Array{});
  ok(w, 200, phoneBoxes().online(boxNow(), u.BranchID, screen));
}

void phoneSend(Products&, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  std::string device, screen;
  if (b.ok) {
    if (std::as_const(b.obj)["deviceId"].isString()) device = std::as_const(b.obj)["deviceId"].asString();
    if (std::as_const(b.obj)["path"].isString()) screen = std::as_const(b.obj)["path"].asString();
  }
  if (throughTunnel(r)) return bad(w, 403, "Отправить на телефон можно только с кассы в магазине");
  const std::vector<std::string>* keys = sendKeys(screen);
  if (!keys || !u.Can(*keys)) return bad(w, 403, "Нет права на этот экран");
  PhoneBox::Sent s = phoneBoxes().send(boxNow(), u.BranchID, device, screen, displayName(u));
  if (s.full) return bad(w, 503, "Касса занята — попробуйте через минуту");
  if (s.id.empty()) return bad(w, 409, "Телефон не на связи — отсканируйте QR");
  ok(w, 200, json::Map{{"id", s.id}, {"name", s.name}}, "Отправлено");
}

void phoneSendStatus(Products&, net::ResponseWriter& w, net::Request& r, const User& u) {
  ok(w, 200, json::Map{{"status", phoneBoxes().status(boxNow(), u.BranchID, r.pathValue("id"))}});
}

}  // namespace

PhoneBox& phoneBoxes() {
  static PhoneBox box;
  return box;
}

bool OwnsPhoneSend(const net::Request& r) { return startsWith(r.path, "/api/phones/"); }

void routePhoneSend(Products& p) {
  p.mux->handle("GET /api/phones/inbox", signedIn(p, phoneInbox));
  p.mux->handle("GET /api/phones/online", signedIn(p, phonesOnline));
  p.mux->handle("POST /api/phones/send", signedIn(p, phoneSend));
  p.mux->handle("GET /api/phones/send/{id}", signedIn(p, phoneSendStatus));
}

}  // namespace catalog
