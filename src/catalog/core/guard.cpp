#include "catalog/core/guard.h"

#include "catalog/core/answers.h"
#include "catalog/core/events.h"
#include "legacy/legacy.h"

namespace catalog {

std::optional<User> me(const Handler& h, net::ResponseWriter& w, net::Request& r) {
  User u;
  try {
    u = h.legacy->Me(r.ctx, r);
  } catch (const std::exception& e) {
    if (const auto* ae = findError<::legacy::AuthError>(e)) {
      bad(w, ::legacy::AuthStatus(*ae), ::legacy::AuthMessage(*ae));
    } else {
      writeJSON(w, 502,
                json::Map{{"code", "legacy_unavailable"},
                          {"message", "Касса перезапускается — подождите несколько секунд"},
                          {"success", false}});
    }
    return std::nullopt;
  }
  if (!u.MobileAllows(r.method, r.path)) {
    bad(w, 403, "Этот экран телефону недоступен");
    return std::nullopt;
  }
  return u;
}

namespace {

handler bind(Products& p, RouteFn fn) {
  Products* pp = &p;
  return [pp, fn](net::ResponseWriter& w, net::Request& r, const User& u) { fn(*pp, w, r, u); };
}

}  // namespace

net::Handler auth(const Handler& h, std::string key, handler fn, std::vector<std::string> alts) {
  std::vector<std::string> keys;
  keys.reserve(alts.size() + 1);
  keys.push_back(std::move(key));
  for (auto& k : alts) keys.push_back(std::move(k));
  const Handler* hp = &h;
  return [hp, keys = std::move(keys), fn = std::move(fn)](net::ResponseWriter& w, net::Request& r) {
    auto u = me(*hp, w, r);
    if (!u) return;
    if (!u->Can(keys)) {
      bad(w, 403, "Недостаточно прав для этой операции");
      return;
    }
    fn(w, r, *u);
  };
}

net::Handler auth(Products& p, std::string key, handler fn, std::vector<std::string> alts) {
  return auth(*p.Handler, std::move(key), std::move(fn), std::move(alts));
}

net::Handler auth(Products& p, std::string key, RouteFn fn, std::vector<std::string> alts) {
  return auth(*p.Handler, std::move(key), bind(p, fn), std::move(alts));
}

net::Handler signedIn(const Handler& h, handler fn) {
  const Handler* hp = &h;
  return [hp, fn = std::move(fn)](net::ResponseWriter& w, net::Request& r) {
    auto u = me(*hp, w, r);
    if (!u) return;
    fn(w, r, *u);
  };
}

net::Handler signedIn(Products& p, handler fn) { return signedIn(*p.Handler, std::move(fn)); }
net::Handler signedIn(Products& p, RouteFn fn) { return signedIn(*p.Handler, bind(p, fn)); }

net::Handler ownerOnly(Products& p, RouteFn fn) {
  Products* pp = &p;
  return [pp, fn](net::ResponseWriter& w, net::Request& r) {
    auto u = me(*pp, w, r);
    if (!u) return;
    if (!u->IsOwner()) {
      bad(w, 403, "Нет доступа для вашей роли");
      return;
    }
    fn(*pp, w, r, *u);
  };
}

void reloadRetry(Products& p) {
  if (!p.ReloadModules) return;
  auto reload = p.ReloadModules;
  runInBackground(*p.Handler, [reload](const platform::Context& done) {
    for (int round = 0; round < 10; ++round) {
      if (done.waitFor(std::chrono::seconds(1))) return;
      if (reload(done.withTimeout(std::chrono::seconds(3)))) return;
    }
  });
}

}  // namespace catalog
