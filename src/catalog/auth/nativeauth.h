#pragma once
// The in-process resolution of the signed-in user: the bearer token is
// checked (signature, expiry, kind, revocation), the user is loaded from the
// store, a phone session's screen rules are applied, the permission keys are
// computed and an owner elevation is marked. The gateway installs Me on the
// legacy client with UseAuth when the main database is open.
#include <functional>
#include <memory>
#include <string>

#include "catalog/core/products.h"
#include "net/http.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

struct NativeAuth {
  sqlitedb::DB DB;
  // The current access-token key, read on every call.
  std::function<std::string()> Secret;
  // Whether a token id is revoked (may be empty).
  std::function<bool(const std::string&)> Revoked;
  std::shared_ptr<Products> p;

  // Failures: legacy::AuthError (status 0) with "Требуется авторизация",
  // "Токен истёк", "Недействительный токен", "Сессия завершена — войдите
  // заново", "Пользователь не найден или деактивирован" or "Телефон
  // отключён. Отсканируйте новый QR на компьютере."; a plain error "нет
  // JWT_ACCESS_SECRET — вход проверить нечем"; database errors unchanged.
  User Me(const platform::Context& ctx, const net::Request& r) const;
};

// Whether an "X-Elevation" token opens full access for a user of this
// branch: it verifies with the key, its "typ" is "elev", its "br" is the
// branch, and its subject is still an active owner of that branch.
bool elevationValid(Products& p, const platform::Context& ctx, const std::string& token, const std::string& key,
                    const std::string& branch);

}  // namespace catalog
