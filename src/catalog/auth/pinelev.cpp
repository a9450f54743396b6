#include "catalog/auth/pinelev.h"

#include <cmath>

#include "catalog/auth/authme.h"
#include "catalog/auth/authsession.h"
#include "catalog/auth/jwt.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/settings.h"
#include "legacy/legacy.h"
#include "sqlitedb/seed.h"

namespace catalog {

namespace {

bool hasKey(const User& u, std::string_view k) {
  for (const auto& x : u.Permissions)
    if (x == k) return true;
  return false;
}

// UTF-16 code units of a UTF-8 text (four-byte sequences count two).
size_t utf16Len(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// "^/[a-z-]{1,30}$"
bool pagePath(const std::string& s) {
  if (s.size() < 2 || s.size() > 31 || s[0] != '/') return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!((s[i] >= 'a' && s[i] <= 'z') || s[i] == '-')) return false;
  return true;
}

// String() of a member where null or absence gives "" (a list or object:
// nullopt).
std::optional<std::string> textArg(const json::Value& v) {
  if (v.isNull()) return std::string();
  return jsStr(v);
}

}  // namespace

void dropRefreshTokens(sqlitedb::Tx& tx, const platform::Context& ctx, const std::string& userId,
                       const std::string& keepRefreshToken) {
  std::string keepHash = keepRefreshToken.empty() ? std::string() : hashToken(keepRefreshToken);
  tx.exec(ctx, "DELETE FROM refresh_tokens WHERE user_id = ? AND token <> ?", userId, keepHash);
}

void requestPin(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!(u.Role == "owner" || u.Elevated || u.Role == "manager" || hasKey(u, "pos.discount_over_limit") ||
        hasKey(u, "returns.over_limit")))
    return bad(w, 403, "Недостаточно прав для выпуска PIN");
  std::string raw;
  try {
    raw = p.lg().BridgePost(r.ctx, "issue-pin",
                            json::Map{{"userId", u.ID}, {"branchId", u.BranchID}, {"role", u.Role}});
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auto v = json::tryParse(raw);
  const json::Value* pin = v && v->isAnyObject() ? v->get("pin") : nullptr;
  const json::Value* exp = v && v->isAnyObject() ? v->get("expiresInSeconds") : nullptr;
  bool decoded = v && v->isAnyObject() && (!pin || pin->isString() || pin->isNull()) &&
                 (!exp || exp->isNumber() || exp->isNull());
  if (!decoded) return fail(p, w, std::runtime_error("мост issue-pin: ответ не разобран"));
  if (!pin || pin->asString().empty()) return fail(p, w, std::runtime_error("мост issue-pin: <nil>"));
  auditRow(p, r.ctx, u.BranchID, u.ID, "pin.issued", "", "", std::nullopt, "");
  ok(w, 201, json::Map{{"pin", *pin}, {"expiresInSeconds", exp ? *exp : json::Value(0)}},
     "PIN сгенерирован (действует 5 минут)");
}

void verifyPin(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& pin = b.obj["pin"];
  if (!truthy(pin)) return bad(w, 400, "Укажите PIN");
  std::optional<json::Value> ans;
  try {
    // The caller (user and address) is named, so that wrong PINs block
    // that caller rather than every till of the branch.
    std::string raw = p.lg().BridgePost(
        r.ctx, "consume-pin",
        json::Map{{"pin", pin}, {"branchId", u.BranchID}, {"actorId", u.ID + "@" + clientIP(r)}});
    ans = json::tryParse(raw);
    if (!ans || !ans->isAnyObject()) throw std::runtime_error("мост consume-pin: ответ не разобран");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  const json::Value* valid = ans->get("valid");
  if (valid && valid->isBool() && valid->asBool()) {
    auditRow(p, r.ctx, u.BranchID, u.ID, "pin.verified", "", "", std::nullopt, "");
    return ok(w, 200, json::Map{{"valid", true}}, "PIN подтверждён");
  }
  const json::Value* reason = ans->get("reason");
  std::string msg = reason && reason->isString() ? reason->asString() : std::string();
  bad(w, 403, msg.empty() ? "PIN неверный" : msg);
}

void authElevate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto codeText = jsStringOr(b.obj["code"]);
  if (!codeText) return toLegacy(p, w, r, b.raw);
  std::string code = jsTrim(*codeText);
  if (code.empty()) return bad(w, 400, "Отсканируйте бейдж владельца");
  std::string alt = fixScanLayout(code);
  try {
    auto owner = p.db().queryRow(r.ctx,
                                 "SELECT id, name FROM users WHERE branch_id = ? AND (qr_code = ? OR qr_code = ?) "
                                 "AND is_active = 1 AND role = 'owner' ORDER BY id LIMIT 1",
                                 u.BranchID, code, alt);
    if (!owner) return bad(w, 403, "Это не бейдж владельца");
    std::string id = (*owner)["id"].asText(), name = (*owner)["name"].asText();
    jwtClaims c;
    c.Sub = id;
    c.Br = u.BranchID;
    c.Nm = name;
    c.Typ = "elev";
    std::string token = jwtSign(p.Auth.Access, kElevationLife, c);
    auditRow(p, r.ctx, u.BranchID, u.ID, "auth.elevate", "", "", json::Value(json::Map{{"badgeOf", id}}),
             clientIP(r));
    ok(w, 200, json::Map{{"token", token}, {"name", name}, {"expiresInMin", 30}}, "Полный доступ открыт: " + name);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void changePassword(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto current = textArg(b.obj["current"]);
  auto next = textArg(b.obj["next"]);
  if (!current || !next) return toLegacy(p, w, r, b.raw);
  if (current->empty()) return bad(w, 400, "Укажите текущий пароль");
  if (utf16Len(*next) < 6) return bad(w, 400, "Новый пароль — минимум 6 символов");
  // bcrypt reads at most 72 bytes; a longer password would be cut silently.
  if (next->size() > 72) return bad(w, 400, "Новый пароль слишком длинный — не больше 72 байт");
  if (*next == *current) return bad(w, 400, "Новый пароль совпадает с текущим");
  if (auto initial = initialOwnerPassword(); initial && *next == *initial)
    return bad(w, 400, "Этот пароль заводской, его знает каждый — придумайте свой");

  try {
    auto row = one(r.ctx, p.db(), "SELECT * FROM users WHERE id = ? LIMIT 1", u.ID);
    if (!row || !truthy((*row)["isActive"])) return bad(w, 401, "Сотрудник больше не работает в системе");
    std::string branch = str((*row)["branchId"]);
    // The account's password checks are limited here as at sign-in.
    if (auto wait = accountCheck("user:" + u.ID, clientIP(r))) return tooManyLogins(w, *wait);
    if (!passwordMatches(*current, row->get("passwordHash"))) {
      auditRow(p, r.ctx, branch, u.ID, "user.password_change_failed", "", "", std::nullopt, clientIP(r));
      return bad(w, 401, "Текущий пароль неверный");
    }
    std::string newHash;
    try {
      newHash = sqlitedb::bcryptHash(*next, authConfig(p, r.ctx).rounds);
    } catch (const std::exception& e) {
      return failErr(p, w, e);
    }
    // The new hash and the end of the other sign-ins go together: every
    // refresh row of the user is removed except the one of the refresh
    // token the caller sends along, if any.
    const json::Value& keep = b.obj["refreshToken"];
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      tx.exec(r.ctx, "UPDATE users SET password_hash = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", newHash,
              u.ID);
      dropRefreshTokens(tx, r.ctx, u.ID, keep.isString() ? keep.asString() : std::string());
    });
    if (str((*row)["login"]) == "owner") {
      try {
        upsertSettingJSON(p, r.ctx, branch, "security.factory_password_changed", "true");
      } catch (const std::exception&) {
      }
    }
    auditRow(p, r.ctx, branch, u.ID, "user.password_changed", "user", u.ID, std::nullopt, clientIP(r));
    ok(w, 200, json::Map{{"mustChangePassword", false}}, "Пароль изменён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void saveUIPrefs(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  json::Map prefs;
  const json::Value& theme = b.obj["theme"];
  if (theme.isString() && (theme.asString() == "dark" || theme.asString() == "light")) prefs.set("theme", theme);
  const json::Value& scales = b.obj["pageScales"];
  if (scales.isAnyObject()) {
    if (scales.size() > 30) return toLegacy(p, w, r, b.raw);
    json::Map accepted;
    auto take = [&](const std::string& path, const json::Value& v) -> bool {
      auto n = jsNumber(v);
      if (!n) return false;
      if (pagePath(path) && std::isfinite(*n) && *n >= 80 && *n <= 180) accepted.set(path, jsRound(*n));
      return true;
    };
    if (const json::Map* m = scales.ifMap()) {
      for (const auto& kv : *m)
        if (!take(kv.K, kv.V)) return toLegacy(p, w, r, b.raw);
    } else {
      for (const auto& kv : scales.asObject())
        if (!take(kv.K, kv.V)) return toLegacy(p, w, r, b.raw);
    }
    prefs.set("pageScales", std::move(accepted));
  }
  try {
    p.db().exec(r.ctx, "UPDATE users SET ui_prefs = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                sqlitedb::RawJson{json::marshal(json::Value(std::move(prefs)))}, u.ID);
    auto back = p.db().queryRow(r.ctx, "SELECT ui_prefs FROM users WHERE id = ?", u.ID);
    json::Value data;
    if (back && !(*back)["ui_prefs"].isNull()) {
      auto parsed = json::tryParse((*back)["ui_prefs"].asText());
      if (parsed) data = std::move(*parsed);
    }
    ok(w, 200, std::move(data));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
