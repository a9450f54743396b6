#include "catalog/auth/loginusers.h"

#include <algorithm>

#include "catalog/auth/authsession.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "mysqldb/ids.h"

namespace catalog {

void loginUsers(Products& p, net::ResponseWriter& w, net::Request& r) {
  json::Array rows;
  try {
    rows = rowsAsMaps(r.ctx, p.db(),
                      "SELECT id, name, role, position, photo_url FROM users WHERE is_active = 1 AND password_hash <> '' "
                      "ORDER BY role ASC, name ASC, id ASC");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  std::stable_partition(rows.begin(), rows.end(), [](const json::Value& row) {
    const json::Value* role = row.get("role");
    return role && role->isString() && role->asString() == "owner";
  });
  ok(w, 200, std::move(rows));
}

void authForgot(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& login = b.obj["login"];
  bool empty = login.isNull() || (login.isString() && login.asString().empty()) ||
               (login.isArray() && login.asArray().empty());
  if (empty)
    return writeJSON(w, 422,
                     json::Map{{"success", false},
                               {"message", "Ошибка валидации"},
                               {"errors", json::Array{json::Map{{"field", "login"}, {"message", "Укажите логин"}}}}});
  if (!login.isString()) return toLegacy(p, w, r, b.raw);
  try {
    auto user = p.db().queryRow(r.ctx, "SELECT id, branch_id FROM users WHERE login = ? LIMIT 1", login.asString());
    if (user) {
      std::string id = (*user)["id"].asText(), branch = (*user)["branch_id"].asText();
      // One open request per user: the check and the insert hold the write
      // lock together.
      bool written = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        auto open = tx.queryRow(r.ctx,
                                "SELECT id FROM password_reset_requests WHERE user_id = ? AND is_handled = 0 ORDER BY "
                                "id LIMIT 1",
                                id);
        if (open) return false;
        tx.exec(r.ctx,
                "INSERT INTO password_reset_requests (id, user_id, branch_id, is_handled, created_at) VALUES (?, ?, "
                "?, 0, UTC_TIMESTAMP(3))",
                mysqldb::NewID(), id, branch);
        return true;
      });
      if (written)
        auditRow(p, r.ctx, branch, id, "password.reset_requested", "", "", std::nullopt, clientIP(r));
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  ok(w, 200, json::Value(), "Запрос на сброс пароля отправлен администратору");
}

}  // namespace catalog
