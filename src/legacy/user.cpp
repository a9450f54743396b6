#include "legacy/user.h"

#include <algorithm>

namespace legacy {

namespace {

bool hasKey(const std::vector<std::string>& perms, std::string_view k) {
  return std::find(perms.begin(), perms.end(), k) != perms.end();
}

// An entry matches the path itself or any path below it.
bool entryMatches(const std::string& entry, const std::string& path) {
  if (path == entry) return true;
  return path.size() > entry.size() && path.compare(0, entry.size(), entry) == 0 &&
         path[entry.size()] == '/';
}

bool anyMatches(const std::vector<std::string>& list, const std::string& path) {
  for (const auto& e : list)
    if (entryMatches(e, path)) return true;
  return false;
}

}  // namespace

bool User::Can(std::initializer_list<std::string_view> keys) const {
  if (IsOwner()) return true;
  for (auto k : keys)
    if (hasKey(Permissions, k)) return true;
  return false;
}

bool User::Can(const std::vector<std::string>& keys) const {
  if (IsOwner()) return true;
  for (const auto& k : keys)
    if (hasKey(Permissions, k)) return true;
  return false;
}

bool User::MobileAllows(std::string_view method, std::string_view rawPath) const {
  if (!mobile) return true;
  if (rawPath.find("..") != std::string_view::npos || rawPath.find("//") != std::string_view::npos ||
      rawPath.find('\\') != std::string_view::npos)
    return false;
  std::string path(rawPath);
  for (auto& c : path)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path.assign(1, '/');
  const Mobile& m = *mobile;
  if (anyMatches(m.Any, path)) return true;
  if ((method == "GET" || method == "HEAD") && anyMatches(m.Read, path)) return true;
  if (m.Exact) return std::find(m.API.begin(), m.API.end(), path) != m.API.end();
  return anyMatches(m.API, path);
}

}  // namespace legacy

#include "json/json.h"
#include "nodestatic/nodestatic.h"

namespace legacy {

std::shared_ptr<Mobile> mobileFor(const std::string& session, const std::string& scope) {
  auto rules = nodestatic::MobileRules(scope);
  auto m = std::make_shared<Mobile>();
  m->Session = session;
  m->Scope = scope;
  m->API = std::move(rules.api);
  m->Any = std::move(rules.any);
  m->Read = std::move(rules.read);
  m->Exact = rules.exact;
  return m;
}

json::Value userJSON(const User& u) {
  json::Array perms;
  for (const auto& p : u.Permissions) perms.push_back(p);
  json::Object o{{"id", u.ID},     {"name", u.Name}, {"login", u.Login},
                 {"branchId", u.BranchID}, {"role", u.Role}, {"permissions", std::move(perms)}};
  if (u.mobile) {
    auto list = [](const std::vector<std::string>& l) {
      json::Array a;
      for (const auto& s : l) a.push_back(s);
      return json::Value(std::move(a));
    };
    o.append("mobile", json::Object{{"session", u.mobile->Session},
                                    {"scope", u.mobile->Scope},
                                    {"api", list(u.mobile->API)},
                                    {"any", list(u.mobile->Any)},
                                    {"read", list(u.mobile->Read)},
                                    {"exact", u.mobile->Exact}});
  }
  if (u.Elevated) o.append("elevated", true);
  return o;
}

bool userFromJSON(const json::Value& v, User& out) {
  if (!v.isAnyObject()) return false;
  auto str = [&](const char* k) {
    const json::Value* x = v.get(k);
    return x && x->isString() ? x->asString() : std::string();
  };
  auto list = [](const json::Value* x) {
    std::vector<std::string> l;
    if (x && x->isArray())
      for (const auto& e : x->asArray())
        if (e.isString()) l.push_back(e.asString());
    return l;
  };
  out.ID = str("id");
  out.Name = str("name");
  out.Login = str("login");
  out.BranchID = str("branchId");
  out.Role = str("role");
  out.Permissions = list(v.get("permissions"));
  const json::Value* el = v.get("elevated");
  out.Elevated = el && el->asBool();
  const json::Value* m = v.get("mobile");
  if (m && m->isAnyObject()) {
    auto mob = std::make_shared<Mobile>();
    const json::Value* s = m->get("session");
    const json::Value* sc = m->get("scope");
    mob->Session = s && s->isString() ? s->asString() : "";
    mob->Scope = sc && sc->isString() ? sc->asString() : "";
    mob->API = list(m->get("api"));
    mob->Any = list(m->get("any"));
    mob->Read = list(m->get("read"));
    const json::Value* ex = m->get("exact");
    mob->Exact = ex && ex->asBool();
    out.mobile = std::move(mob);
  }
  return true;
}

}  // namespace legacy
