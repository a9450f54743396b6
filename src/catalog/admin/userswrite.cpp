/*
 * Handles staff account writes behind the settings.users permission: creating an ordinary account
 * or an assembler, changing an account, deactivating it, setting a new password and issuing a new
 * access code. Handlers that take a body first validate it with the shared helpers here
 * (passwordError, phoneOf, decimalIn, uniqueness lookups, columnsFit). A body they cannot judge,
 * such as a value of the wrong JSON type, goes to toLegacy with the raw bytes instead of being
 * refused. Passwords are hashed only after every other check, because hashPassword asks the bridge
 * for the bcrypt cost. Each successful write is followed by an audit entry, a users:changed event
 * for the branch and a reply.
 */
#include "catalog/admin/userswrite.h"

#include <chrono>
#include <cmath>
#include <regex>
#include <utility>

#include "catalog/auth/perms.h"
#include "catalog/auth/pinelev.h"
#include "catalog/admin/adminutil.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/columnsfit.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/crypto.h"
#include "sqlitedb/seed.h"

namespace catalog {

namespace {

// The five role names accepted on create and update; validRole lists each entry by index, so a new
// role must be added in both places.
const char* const validRoles[] = {"cashier", "manager", "accountant", "merchandiser", "owner"};
const char* const salaryTypes[] = {"fixed", "percent", "mixed"};
// 32 characters, so a random byte taken modulo 32 picks each one with equal chance (256 = 8 × 32).
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

const char* const kNotFound = "Сотрудник не найден";
const char* const kBadPhone = "Проверьте номер телефона: нужен вид +7 (7XX) XXX-XX-XX";
const char* const kOwnerOnlyRole = "Роль «Владелец» может назначить только владелец";
const char* const kOwnerOnlyEdit = "Изменять владельца может только владелец";
const char* const kNotSelf = "Нельзя деактивировать самого себя";
const char* const kLastOwner = "Это последний владелец — без него в программу никто не войдёт";
// A badge signs in by itself: a code the client chooses must not be short
// enough to guess.
const char* const kShortBadge = "Код входа — не короче 8 символов";
// Measured in code points by admin::codePoints, not in bytes.
constexpr size_t kMinBadge = 8;

// Maps a request key to its users column; create pairs pay[i] with payFields[i].column, so the
// order of this table is load-bearing.
struct PayField {
  const char* key;
  const char* column;
};
const PayField payFields[] = {{"salaryFixed", "salary_fixed"},     {"salaryPerShift", "salary_per_shift"},
                              {"salaryPercent", "salary_percent"}, {"varadPercent", "varad_percent"},
                              {"varadPerParcel", "varad_per_parcel"},
                              {"varadPerAssemblyDay", "varad_per_assembly_day"}};

// A non-string value never matches, so null or a number is not a valid role or salary type.
bool inList(const json::Value& v, std::initializer_list<const char*> list) {
  if (!v.isString()) return false;
  for (const char* x : list)
    if (v.asString() == x) return true;
  return false;
}
bool validRole(const json::Value& v) {
  return inList(v, {validRoles[0], validRoles[1], validRoles[2], validRoles[3], validRoles[4]});
}
bool validSalaryType(const json::Value& v) { return inList(v, {salaryTypes[0], salaryTypes[1], salaryTypes[2]}); }

// An elevated user passes every owner-only rule in this file.
bool actsAsOwner(const User& u) { return u.Role == "owner" || u.Elevated; }

// The column name is concatenated into the SQL while the value is bound; callers pass only literal
// column names. The lookup is not limited to a branch.
bool userExists(Products& p, const platform::Context& ctx, const char* column, const std::string& value) {
  return p.db()
      .queryRow(ctx, std::string("SELECT id FROM users WHERE ") + column + " = ? LIMIT 1", value)
      .has_value();
}

// Re-reads the row after the write, so the reply shows what the database holds, defaults included;
// a missing row throws and reaches fail(). Create and access-code pass withBadge true, update
// passes false.
void userReply(Products& p, net::ResponseWriter& w, const platform::Context& ctx, const std::string& id, int status,
               const std::string& message, bool withBadge) {
  auto row = one(ctx, p.db(), "SELECT * FROM users WHERE id = ? LIMIT 1", id);
  if (!row) throw std::runtime_error("сотрудник " + id + " не прочитан после записи");
  auto perms = rowsAsMaps(ctx, p.db(), "SELECT * FROM user_permissions WHERE user_id = ? ORDER BY id", id);
  ok(w, status, publicUser(*row, perms, withBadge), message);
}

// Active owners of the branch, counted inside the write that may remove one.
int64_t activeOwners(sqlitedb::Tx& tx, const platform::Context& ctx, const std::string& branch) {
  // Runs on the transaction, so the count sees the same state as the write that follows; no row
  // counts as 0.
  auto n = tx.queryRow(ctx, "SELECT COUNT(*) FROM users WHERE branch_id = ? AND role = 'owner' AND is_active = 1",
                       branch);
  return n ? (*n)[0].asInt() : 0;
}

}  // namespace

// ------------------------------------------------------------ shared rules

std::string passwordError(const std::string& pw) {
  // Six code points pass whatever they are, so six Cyrillic letters (12 bytes) are accepted.
  if (admin::codePoints(pw) >= 6) return "";
  // Otherwise only an all-ASCII-digit string of at least 4 bytes passes: "1234" is accepted,
  // "12a4" and "123" are refused.
  bool pin = pw.size() >= 4;
  for (char c : pw) pin = pin && c >= '0' && c <= '9';
  return pin ? "" : "Пароль минимум 6 символов (или PIN из 4+ цифр)";
}

std::string makeAccessCode() {
  // 8 random bytes give 8 characters, so every code is 10 characters including the prefix.
  std::string raw = platform::randomBytes(8);
  std::string code = "VQ";
  for (unsigned char b : raw) code += kAlphabet[b % 32];
  return code;
}

std::string uniqueAccessCode(Products& p, const platform::Context& ctx) {
  // Up to 20 draws, each checked against qr_code in the database.
  for (int i = 0; i < 20; ++i) {
    std::string code = makeAccessCode();
    if (!userExists(p, ctx, "qr_code", code)) return code;
  }
  // After 20 taken draws, a fresh code gets the last three base36 digits of the current
  // millisecond time appended, giving 13 characters; if the base36 text is shorter than 3, all of
  // it is used.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string t = admin::base36(uint64_t(ms.count()), true);
  return makeAccessCode() + t.substr(t.size() > 3 ? t.size() - 3 : 0);
}

int bcryptRounds(Products& p, const platform::Context& ctx) {
  // The bridge is asked on every call with an empty object; no cost is cached.
  std::string raw = p.lg().BridgePost(ctx, "auth-config", json::Value(json::Map{}));
  auto v = json::tryParse(raw);
  // ErrUnsupported is what callers catch to route the request to toLegacy.
  if (!v || !v->isAnyObject()) throw ErrUnsupported();
  const json::Value* n = v->get("bcryptRounds");
  if (!n || !(n->isNumber() || n->isNull())) throw ErrUnsupported();
  double d = n->asDouble();
  // The negated range test also rejects NaN; a cost of 10.7 passes and is truncated to 10.
  if (!(d >= 4 && d <= 31)) throw ErrUnsupported();
  return int(std::trunc(d));
}

std::string hashPassword(Products& p, const platform::Context& ctx, const std::string& pw) {
  int cost = bcryptRounds(p, ctx);
  // The bridge is asked before the length check. The limit counts bytes, so a 40-letter Cyrillic
  // password (80 bytes) throws runtime_error, which callers do not catch as ErrUnsupported; it
  // reaches fail().
  if (pw.size() > 72) throw std::runtime_error("bcrypt: password length exceeds 72 bytes");
  return sqlitedb::bcryptHash(pw, cost);
}

// Three outcomes: nullopt when jsStr gives no text, "" when the normalised phone is not 11
// characters starting with 7, and otherwise the normalised phone.
std::optional<std::string> phoneOf(const json::Value& v) {
  auto s = jsStr(v);
  if (!s) return std::nullopt;
  std::string n = normalizePhone(*s);
  if (n.size() == 11 && n[0] == '7') return n;
  return std::string();
}

std::optional<std::string> decimalIn(const json::Value& v) {
  // Any value truthy rejects becomes "0", so an absent pay field on create stores zero.
  if (!truthy(v)) return std::string("0");
  if (v.isNumber()) return decimalArg(v.asDouble());
  if (!v.isString()) return std::nullopt;
  // Accepts forms such as "12", "-3.5", ".5" and "1e3", and rejects "1,5" or "abc"; compiled once
  // because it is static.
  static const std::regex decimalRE(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
  std::string t = jsTrim(v.asString());
  // isfinite refuses an overflowing text such as "1e999". An accepted text is returned as written
  // after trimming, not reformatted.
  if (!std::regex_match(t, decimalRE) || !std::isfinite(jsNumberString(t))) return std::nullopt;
  return t;
}

// ------------------------------------------------------------ routes

bool OwnsUsersWrite(const net::Request& r) {
  // Must accept exactly the routes registered in routeUsersWrite, with the same methods.
  std::string_view path = r.path;
  if (r.method == "POST" && (path == "/api/users" || path == "/api/users/varad-assembler")) return true;
  if (!startsWith(path, "/api/users/")) return false;
  // 11 is the length of "/api/users/"; for "/api/users/abc/access-code" the id is "abc" and the
  // tail "access-code".
  std::string_view rest = path.substr(11);
  size_t slash = rest.find('/');
  std::string_view id = rest.substr(0, slash);
  if (!recordID(id)) return false;
  // A bare "/api/users/{id}" is owned only for PUT or DELETE.
  if (slash == std::string_view::npos) return r.method == "PUT" || r.method == "DELETE";
  std::string_view tail = rest.substr(slash + 1);
  return r.method == "POST" && (tail == "reset-password" || tail == "access-code");
}

void routeUsersWrite(Products& p) {
  // Every route requires the settings.users permission through auth.
  p.mux->handle("POST /api/users", auth(p, "settings.users", userCreate));
  p.mux->handle("POST /api/users/varad-assembler", auth(p, "settings.users", userCreateAssembler));
  p.mux->handle("PUT /api/users/{id}", auth(p, "settings.users", userUpdate));
  p.mux->handle("DELETE /api/users/{id}", auth(p, "settings.users", userDeactivate));
  p.mux->handle("POST /api/users/{id}/reset-password", auth(p, "settings.users", userResetPassword));
  p.mux->handle("POST /api/users/{id}/access-code", auth(p, "settings.users", userAccessCode));
}

void userCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // An unreadable body is forwarded, not refused.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& o = b.obj;
  const json::Value &name = o["name"], &login = o["login"], &password = o["password"], &role = o["role"];
  // The four required fields are checked for presence before role or type checks, so a missing one
  // answers 400.
  if (!truthy(name) || !truthy(login) || !truthy(password) || !truthy(role))
    return bad(w, 400, "Заполните имя, логин, пароль и роль");
  if (!validRole(role)) return bad(w, 403, "Неизвестная роль");
  // Only an owner or elevated user may create another owner.
  if (role.asString() == "owner" && !actsAsOwner(u)) return bad(w, 403, kOwnerOnlyRole);
  // Type checks come after the truthiness checks; a truthy non-string is forwarded.
  if (!name.isString() || !login.isString() || !password.isString()) return toLegacy(p, w, r, b.raw);
  if (std::string e = passwordError(password.asString()); !e.empty()) return bad(w, 400, e);
  try {
    // Login uniqueness spans all branches, since userExists has no branch filter.
    if (userExists(p, r.ctx, "login", login.asString())) return bad(w, 409, "Логин уже занят");
    json::Value phone;
    // The phone is optional: an untextual value is forwarded, an invalid one answers 400 and a
    // taken one 409.
    if (truthy(o["phone"])) {
      auto ph = phoneOf(o["phone"]);
      if (!ph) return toLegacy(p, w, r, b.raw);
      if (ph->empty()) return bad(w, 400, kBadPhone);
      if (userExists(p, r.ctx, "phone", *ph)) return bad(w, 409, "Этот номер уже привязан к другому сотруднику");
      phone = *ph;
    }
    std::string badge;
    const json::Value& qr = o["qrCode"];
    // A badge chosen by the client must be at least 8 code points and unused; without one, a badge
    // is generated at 237.
    if (truthy(qr)) {
      if (!qr.isString()) return toLegacy(p, w, r, b.raw);
      if (admin::codePoints(qr.asString()) < kMinBadge) return bad(w, 400, kShortBadge);
      if (userExists(p, r.ctx, "qr_code", qr.asString())) return bad(w, 409, "Код входа уже используется");
      badge = qr.asString();
    }
    json::Value position, photo;
    // position and photoUrl are optional strings; a falsy value leaves them null.
    for (auto [key, out] : {std::pair{"position", &position}, std::pair{"photoUrl", &photo}}) {
      const json::Value& v = o[key];
      if (!truthy(v)) continue;
      if (!v.isString()) return toLegacy(p, w, r, b.raw);
      *out = v;
    }
    std::string salaryType = "fixed";
    if (truthy(o["salaryType"])) {
      if (!validSalaryType(o["salaryType"])) return toLegacy(p, w, r, b.raw);
      salaryType = o["salaryType"].asString();
    }
    std::vector<std::string> pay;
    // Each pay field is parsed in payFields order, so pay[i] lines up with payFields[i].column
    // below and with the INSERT arguments.
    for (const auto& f : payFields) {
      auto d = decimalIn(o[f.key]);
      if (!d) return toLegacy(p, w, r, b.raw);
      pay.push_back(*d);
    }
    std::vector<std::string> cols{"name", "login", "phone", "qr_code", "position", "photo_url"};
    std::vector<json::Value> vals{name, login, phone, badge.empty() ? json::Value() : json::Value(badge), position,
                                  photo};
    for (size_t i = 0; i < 6; ++i) cols.push_back(payFields[i].column), vals.push_back(pay[i]);
    // Checks the values against the users columns before any hashing or generation; a misfit is
    // forwarded.
    if (!columnsFit(p, r.ctx, "users", cols, vals)) return toLegacy(p, w, r, b.raw);

    std::string hash;
    try {
      hash = hashPassword(p, r.ctx, password.asString());
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, b.raw);
    }
    // The badge is generated only after every check has passed, so a refused request costs no code
    // lookups.
    if (badge.empty()) badge = uniqueAccessCode(p, r.ctx);
    std::string id = mysqldb::NewID();
    // A non-string value, such as an unset phone, becomes SQL NULL.
    auto text = [](const json::Value& v) { return v.isString() ? sqlitedb::Arg(v.asString()) : sqlitedb::Arg(); };
    // The new account joins the acting user's branch; both timestamps are UTC with milliseconds.
    p.db().exec(r.ctx,
                "INSERT INTO users (id, branch_id, name, login, phone, password_hash, role, qr_code, position, "
                "photo_url, salary_type, salary_fixed, salary_per_shift, salary_percent, varad_percent, "
                "varad_per_parcel, varad_per_assembly_day, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                id, u.BranchID, name.asString(), login.asString(), text(phone), hash, role.asString(), badge,
                text(position), text(photo), salaryType, pay[0], pay[1], pay[2], pay[3], pay[4], pay[5]);
    // The audit records login and role, never the password.
    audit(p, r.ctx, "user.create", "user", id, u, json::Value(json::Map{{"login", login}, {"role", role}}));
    emit(p, u.BranchID, "users:changed", json::Map{});
    userReply(p, w, r.ctx, id, 201, "Сотрудник создан", true);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void userCreateAssembler(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& o = b.obj;
  // Both fields are required here; pay fields are optional.
  if (!truthy(o["name"]) || !truthy(o["phone"])) return bad(w, 400, "Укажите ФИО и телефон сборщика");
  auto phone = phoneOf(o["phone"]);
  // An untextual phone or a non-string name is forwarded.
  if (!o["name"].isString() || !phone) return toLegacy(p, w, r, b.raw);
  if (phone->empty()) return bad(w, 400, kBadPhone);
  try {
    if (userExists(p, r.ctx, "phone", *phone)) return bad(w, 409, "Этот номер уже привязан к сотруднику");
    // The login is derived from the phone, e.g. 77011234567 gives "asm_77011234567", so both must
    // be unused.
    std::string login = "asm_" + *phone;
    if (userExists(p, r.ctx, "login", login)) return bad(w, 409, "Сборщик с этим номером уже заведён");
    std::vector<std::string> pay;
    // Only the three varad pay fields apply; absent ones become "0".
    for (const char* k : {"varadPercent", "varadPerParcel", "varadPerAssemblyDay"}) {
      auto d = decimalIn(o[k]);
      if (!d) return toLegacy(p, w, r, b.raw);
      pay.push_back(*d);
    }
    if (!columnsFit(p, r.ctx, "users", {"name", "varad_percent", "varad_per_parcel", "varad_per_assembly_day"},
                    {o["name"], pay[0], pay[1], pay[2]}))
      return toLegacy(p, w, r, b.raw);
    // 18 random bytes become a 36-character hex password that is never returned, so the account
    // signs in by its generated badge.
    std::string secret = platform::randomBytes(18), pw;
    // Each byte gives two hex digits, high nibble first.
    for (unsigned char c : secret) pw += "0123456789abcdef"[c >> 4], pw += "0123456789abcdef"[c & 15];
    std::string hash;
    try {
      hash = hashPassword(p, r.ctx, pw);
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, b.raw);
    }
    std::string badge = uniqueAccessCode(p, r.ctx);
    std::string id = mysqldb::NewID();
    // Role, assembler flag and salary type are fixed in the SQL, not taken from the body.
    p.db().exec(r.ctx,
                "INSERT INTO users (id, branch_id, name, login, phone, password_hash, role, varad_assembler, qr_code, "
                "salary_type, varad_percent, varad_per_parcel, varad_per_assembly_day, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, 'cashier', 1, ?, 'fixed', ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                id, u.BranchID, o["name"].asString(), login, *phone, hash, badge, pay[0], pay[1], pay[2]);
    audit(p, r.ctx, "user.varad_assembler_create", "user", id, u, json::Value(json::Map{{"name", o["name"]}}));
    emit(p, u.BranchID, "users:changed", json::Map{});
    userReply(p, w, r.ctx, id, 201, "Сборщик добавлен", true);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void userUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& o = b.obj;
  const std::string id = r.pathValue("id");
  try {
    // The lookup is limited to the acting user's branch, so an id from another branch answers 404.
    auto acc = one(r.ctx, p.db(), "SELECT id, login, phone, qr_code, role, is_active FROM users WHERE id = ? AND branch_id = ? LIMIT 1",
                   id, u.BranchID);
    if (!acc) return bad(w, 404, kNotFound);
    const json::Value* role = o.get("role");
    // A null role counts as not given.
    bool roleGiven = role && !role->isNull();
    if (roleGiven && !validRole(*role)) return bad(w, 403, "Неизвестная роль");
    if (roleGiven && role->asString() == "owner" && !actsAsOwner(u)) return bad(w, 403, kOwnerOnlyRole);
    std::string currentRole = textOf(*acc, "role");
    // Editing an owner account in any way needs an owner or elevated actor; every refusal happens
    // before any write.
    if (currentRole == "owner" && !actsAsOwner(u)) return bad(w, 403, kOwnerOnlyEdit);

    // updated_at is always set, so even an empty body touches the row.
    std::vector<std::string> sets{"updated_at = UTC_TIMESTAMP(3)"};
    sqlitedb::Args args;
    std::vector<std::string> fitCols;
    std::vector<json::Value> fitVals;
    // Each call adds a SET clause, its bound argument and a column/value pair for columnsFit; fit
    // defaults to null for values that need no size check (role, salary_type, is_active,
    // password_hash, cleared fields). The order of sets and args must stay the same.
    auto set = [&](const char* column, sqlitedb::Arg a, json::Value fit = json::Value()) {
      sets.push_back(std::string(column) + " = ?");
      args.push_back(std::move(a));
      fitCols.push_back(column);
      fitVals.push_back(std::move(fit));
    };

    if (const json::Value* v = o.get("login")) {
      if (!v->isString()) return toLegacy(p, w, r, b.raw);
      const std::string& l = v->asString();
      if (!l.empty() && l != textOf(*acc, "login")) {
        // id <> ? excludes the account itself; an unchanged login skips the lookup.
        auto other = p.db().queryRow(r.ctx, "SELECT id FROM users WHERE login = ? AND id <> ? LIMIT 1", l, id);
        if (other) return bad(w, 409, "Логин уже занят");
      }
      set("login", l, *v);
    }
    if (const json::Value* v = o.get("qrCode")) {
      // A falsy qrCode clears the badge to NULL.
      if (!truthy(*v)) {
        set("qr_code", sqlitedb::Arg());
      } else {
        if (!v->isString()) return toLegacy(p, w, r, b.raw);
        const std::string& q = v->asString();
        if (admin::codePoints(q) < kMinBadge) return bad(w, 400, kShortBadge);
        if (q != textOf(*acc, "qrCode") &&
            p.db().queryRow(r.ctx, "SELECT id FROM users WHERE qr_code = ? AND id <> ? LIMIT 1", q, id))
          return bad(w, 409, "Код входа уже используется");
        set("qr_code", q, *v);
      }
    }
    if (const json::Value* v = o.get("phone")) {
      // A falsy phone clears it to NULL; a valid one is stored normalised.
      if (!truthy(*v)) {
        set("phone", sqlitedb::Arg());
      } else {
        auto ph = phoneOf(*v);
        if (!ph) return toLegacy(p, w, r, b.raw);
        if (ph->empty()) return bad(w, 400, kBadPhone);
        if (*ph != textOf(*acc, "phone") &&
            p.db().queryRow(r.ctx, "SELECT id FROM users WHERE phone = ? AND id <> ? LIMIT 1", *ph, id))
          return bad(w, 409, "Этот номер уже привязан к другому сотруднику");
        set("phone", *ph, *ph);
      }
    }
    if (const json::Value* v = o.get("name")) {
      if (!v->isString()) return toLegacy(p, w, r, b.raw);
      set("name", v->asString(), *v);
    }
    // Applied after the checks near the top, without a fit value.
    if (roleGiven) set("role", role->asString());
    for (auto [key, column] : {std::pair{"position", "position"}, std::pair{"photoUrl", "photo_url"}}) {
      const json::Value* v = o.get(key);
      if (!v) continue;
      if (!truthy(*v)) {
        set(column, sqlitedb::Arg());
      } else {
        if (!v->isString()) return toLegacy(p, w, r, b.raw);
        set(column, v->asString(), *v);
      }
    }
    // An invalid salaryType, null included, is forwarded.
    if (const json::Value* v = o.get("salaryType")) {
      if (!validSalaryType(*v)) return toLegacy(p, w, r, b.raw);
      set("salary_type", v->asString());
    }
    for (const auto& f : payFields) {
      const json::Value* v = o.get(f.key);
      if (!v) continue;
      // Unlike create, null or "" is forwarded rather than turned into "0", so an explicit empty
      // value never zeroes existing pay.
      if (v->isNull() || (v->isString() && v->asString().empty())) return toLegacy(p, w, r, b.raw);
      auto d = decimalIn(*v);
      if (!d) return toLegacy(p, w, r, b.raw);
      set(f.column, *d, *d);
    }
    const json::Value* active = o.get("isActive");
    if (active) {
      // Only a JSON boolean is accepted; 0 or "false" is forwarded.
      if (!active->isBool()) return toLegacy(p, w, r, b.raw);
      set("is_active", active->asBool());
    }
    bool newPassword = false;
    // A falsy password means no change.
    if (const json::Value* v = o.get("password"); v && truthy(*v)) {
      if (!v->isString()) return toLegacy(p, w, r, b.raw);
      if (std::string e = passwordError(v->asString()); !e.empty()) return bad(w, 400, e);
      std::string hash;
      try {
        hash = hashPassword(p, r.ctx, v->asString());
      } catch (const ErrUnsupported&) {
        return toLegacy(p, w, r, b.raw);
      }
      set("password_hash", hash);
      newPassword = true;
    }
    // One size check covers every column gathered above.
    if (!columnsFit(p, r.ctx, "users", fitCols, fitVals)) return toLegacy(p, w, r, b.raw);

    // Taking an account out of use (isActive false, or the owner role taken
    // away) follows the rules of deactivation: never oneself, never the
    // last active owner.
    bool deactivates = active && !active->asBool();
    // Removing the owner role counts as taking the account out of use.
    bool demotes = roleGiven && currentRole == "owner" && role->asString() != "owner";
    std::string sql = "UPDATE users SET ";
    // E.g. sets {updated_at, name} give "UPDATE users SET updated_at = UTC_TIMESTAMP(3), name = ?
    // WHERE id = ?"; the id is bound last to match the WHERE placeholder.
    for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
    sql += " WHERE id = ?";
    args.push_back(id);
    try {
      // The checks run inside the transaction, so the owner count and the update see the same
      // state.
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        if (deactivates || demotes) {
          // HttpError rolls back the transaction and is turned into a plain error reply below.
          if (id == u.ID) throw HttpError(400, kNotSelf);
          // The count includes the target itself: with two active owners it is 2 and the change
          // goes ahead; with one it is refused.
          if (currentRole == "owner" && activeOwners(tx, r.ctx, u.BranchID) < 2) throw HttpError(400, kLastOwner);
        }
        tx.execv(r.ctx, sql, args);
        // A new password ends the account's sign-ins.
        if (newPassword || deactivates) dropRefreshTokens(tx, r.ctx, id);
      });
    } catch (const HttpError& e) {
      return bad(w, e.status, e.msg);
    }
    // The audit entry carries no detail of the changed fields.
    audit(p, r.ctx, "user.update", "user", id, u);
    emit(p, u.BranchID, "users:changed", json::Map{});
    userReply(p, w, r.ctx, id, 200, "Сотрудник обновлён", false);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void userDeactivate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  try {
    // The lookup is limited to the acting user's branch.
    auto acc = one(r.ctx, p.db(), "SELECT id, role, branch_id FROM users WHERE id = ? AND branch_id = ? LIMIT 1", id,
                   u.BranchID);
    if (!acc) return bad(w, 404, kNotFound);
    // Refused before any transaction starts.
    if (id == u.ID) return bad(w, 400, kNotSelf);
    bool owner = textOf(*acc, "role") == "owner";
    try {
      // The count and the write are one step: two deactivations at once
      // cannot remove the last two owners.
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        // Only an owner target needs the count; other roles are deactivated without it.
        if (owner && activeOwners(tx, r.ctx, u.BranchID) < 2) throw HttpError(400, kLastOwner);
        tx.exec(r.ctx, "UPDATE users SET is_active = 0, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", id);
        // Removing refresh tokens in the same transaction ends the account's sign-ins together
        // with the flag.
        dropRefreshTokens(tx, r.ctx, id);
      });
    } catch (const HttpError& e) {
      return bad(w, e.status, e.msg);
    }
    audit(p, r.ctx, "user.deactivate", "user", id, u);
    emit(p, u.BranchID, "users:changed", json::Map{});
    ok(w, 200, json::Value(), "Сотрудник деактивирован");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void userResetPassword(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& pw = std::as_const(b.obj)["password"];
  // A truthy non-string is forwarded; a missing or too-weak password answers 400.
  if (truthy(pw) && !pw.isString()) return toLegacy(p, w, r, b.raw);
  if (!truthy(pw) || !passwordError(pw.asString()).empty())
    return bad(w, 400, "Пароль минимум 6 символов (или PIN из 4+ цифр)");
  const std::string id = r.pathValue("id");
  try {
    auto acc = one(r.ctx, p.db(), "SELECT id, role FROM users WHERE id = ? AND branch_id = ? LIMIT 1", id, u.BranchID);
    if (!acc) return bad(w, 404, kNotFound);
    // An owner's password may be set only by an owner or elevated actor.
    if (textOf(*acc, "role") == "owner" && !actsAsOwner(u)) return bad(w, 403, kOwnerOnlyEdit);
    std::string hash;
    try {
      // Hashed before the transaction, so the bridge call does not run inside it.
      hash = hashPassword(p, r.ctx, pw.asString());
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, b.raw);
    }
    // The new hash, the closing of open reset requests and the token removal commit together or
    // not at all.
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      tx.exec(r.ctx, "UPDATE users SET password_hash = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", hash, id);
      tx.exec(r.ctx,
              "UPDATE password_reset_requests SET is_handled = 1, handled_at = UTC_TIMESTAMP(3) WHERE user_id = ? AND "
              "is_handled = 0",
              id);
      // The old password's sign-ins end with it.
      dropRefreshTokens(tx, r.ctx, id);
    });
    audit(p, r.ctx, "user.password_reset", "user", id, u);
    emit(p, u.BranchID, "users:changed", json::Map{});
    ok(w, 200, json::Value(), "Пароль сброшен");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void userAccessCode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  try {
    // No body is read: the new code is always generated.
    auto acc = one(r.ctx, p.db(), "SELECT id, role FROM users WHERE id = ? AND branch_id = ? LIMIT 1", id, u.BranchID);
    if (!acc) return bad(w, 404, kNotFound);
    // The owner's badge signs in as the owner: only an owner hands it out.
    if (textOf(*acc, "role") == "owner" && !actsAsOwner(u)) return bad(w, 403, kOwnerOnlyEdit);
    std::string code = uniqueAccessCode(p, r.ctx);
    // Overwrites the account's previous badge; no transaction is used because it is a single
    // statement.
    p.db().exec(r.ctx, "UPDATE users SET qr_code = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", code, id);
    audit(p, r.ctx, "user.access_code", "user", id, u);
    emit(p, u.BranchID, "users:changed", json::Map{});
    // The reply includes the new badge.
    userReply(p, w, r.ctx, id, 200, "Код входа обновлён", true);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
