#include "catalog/auth/nativeauth.h"

#include <chrono>

#include "catalog/auth/jwt.h"
#include "catalog/auth/perms.h"
#include "catalog/core/events.h"
#include "legacy/legacy.h"
#include "platform/log.h"

namespace catalog {

namespace {

std::string claimText(const json::Value& claims, const char* k) {
  const json::Value* v = claims.get(k);
  return v && v->isString() ? v->asString() : std::string();
}

std::string colText(const sqlitedb::Row& r, const char* k) {
  const sqlitedb::Value* v = r.find(k);
  return v && v->isText() ? v->str() : std::string();
}

}  // namespace

bool elevationValid(Products& p, const platform::Context& ctx, const std::string& token, const std::string& key,
                    const std::string& branch) {
  if (token.empty() || key.empty()) return false;
  JwtResult e = jwtVerify(token, key);
  if (!e.ok()) return false;
  const json::Value* typ = e.claims.get("typ");
  if (!typ || !typ->isString() || typ->asString() != "elev") return false;
  const json::Value* br = e.claims.get("br");
  if (!br || !br->isString() || br->asString() != branch) return false;
  // The badge's owner must still be an active owner of this branch: a
  // demoted or deactivated owner's elevation ends at once.
  std::string sub = claimText(e.claims, "sub");
  if (sub.empty()) return false;
  auto row = p.db().queryRow(ctx,
                             "SELECT id FROM users WHERE id = ? AND branch_id = ? AND role = 'owner' AND is_active = 1 "
                             "LIMIT 1",
                             sub, branch);
  return row.has_value();
}

User NativeAuth::Me(const platform::Context& ctx, const net::Request& r) const {
  std::string authz = r.headers.get("Authorization");
  if (authz.size() <= 7 || authz.compare(0, 7, "Bearer ") != 0) throw legacy::AuthError("Требуется авторизация");
  std::string token = authz.substr(7);

  std::string key = Secret ? Secret() : std::string();
  if (key.empty()) throw std::runtime_error("нет JWT_ACCESS_SECRET — вход проверить нечем");

  JwtResult v = jwtVerify(token, key);
  if (v.expired()) throw legacy::AuthError("Токен истёк");
  if (!v.ok()) throw legacy::AuthError("Недействительный токен");
  if (jwtTruthy(v.claims.get("typ"))) throw legacy::AuthError("Недействительный токен");
  std::string jti = claimText(v.claims, "jti");
  if (!jti.empty() && Revoked && Revoked(jti)) throw legacy::AuthError("Сессия завершена — войдите заново");

  auto row = DB.queryRow(ctx, "SELECT id, branch_id, role, name, login, is_active FROM users WHERE id = ? LIMIT 1",
                         claimText(v.claims, "sub"));
  if (!row || (*row)["is_active"].isNull() || !(*row)["is_active"].asBool())
    throw legacy::AuthError("Пользователь не найден или деактивирован");

  User u;
  u.ID = colText(*row, "id");
  u.BranchID = colText(*row, "branch_id");
  u.Role = colText(*row, "role");
  u.Name = colText(*row, "name");
  u.Login = colText(*row, "login");

  std::string msid = claimText(v.claims, "msid");
  if (!msid.empty()) {
    auto s = DB.queryRow(ctx, "SELECT revoked_at, last_seen_at FROM mobile_sessions WHERE id = ? LIMIT 1", msid);
    if (!s || !(*s)["revoked_at"].isNull())
      throw legacy::AuthError("Телефон отключён. Отсканируйте новый QR на компьютере.");
    u.mobile = legacy::mobileFor(msid, claimText(v.claims, "scope"));
    auto seen = (*s)["last_seen_at"].time();
    if (!seen || std::chrono::system_clock::now() - *seen > std::chrono::seconds(60)) {
      sqlitedb::DB db = DB;
      runInBackground(*p->Handler, [db, msid](const platform::Context& done) {
        try {
          db.exec(done.withTimeout(std::chrono::seconds(5)),
                  "UPDATE mobile_sessions SET last_seen_at = UTC_TIMESTAMP(3) WHERE id = ?", msid);
        } catch (const std::exception& e) {
          platform::logf("[ВХОД] отметка телефона {}: {}", msid, e.what());
        }
      });
    }
  }

  u.Permissions = grantedKeys(*p, ctx, u.BranchID, u.Role, u.ID);

  std::string elev = r.headers.get("X-Elevation");
  if (!elev.empty() && elevationValid(*p, ctx, elev, key, u.BranchID)) u.Elevated = true;
  return u;
}

}  // namespace catalog
