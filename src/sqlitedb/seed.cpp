#include "sqlitedb/seed.h"

#include "json/utf8.h"

#include <crypt.h>
#include <exception>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mysqldb/ids.h"
#include "nodestatic/nodestatic.h"
#include "platform/log.h"

namespace sqlitedb {
namespace {

std::mutex sourceMu;
std::optional<std::string> builtinTable(std::string_view name) {
  auto raw = nodestatic::Get(name);
  if (!raw) return std::nullopt;
  return std::string(*raw);
}

// By default the built-in static document.
StaticTableSource& source() {
  static StaticTableSource s = builtinTable;
  return s;
}

std::optional<std::string> staticTable(std::string_view name) {
  StaticTableSource s;
  {
    std::lock_guard<std::mutex> l(sourceMu);
    s = source();
  }
  if (!s) return std::nullopt;
  return s(name);
}

// ---- a small reader of JSON objects that keeps each member's raw text ----

struct RawObject {
  std::vector<std::pair<std::string, std::string>> members;  // key, raw value text
};

void skipWs(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

bool readString(std::string_view s, size_t& i, std::string* out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return true;
    if (c != '\\') {
      if (out) *out += c;
      continue;
    }
    if (i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case '"': case '\\': case '/': if (out) *out += e; break;
      case 'b': if (out) *out += '\b'; break;
      case 'f': if (out) *out += '\f'; break;
      case 'n': if (out) *out += '\n'; break;
      case 'r': if (out) *out += '\r'; break;
      case 't': if (out) *out += '\t'; break;
      case 'u': {
        if (i + 4 > s.size()) return false;
        unsigned cp = static_cast<unsigned>(std::strtoul(std::string(s.substr(i, 4)).c_str(), nullptr, 16));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          unsigned lo = static_cast<unsigned>(std::strtoul(std::string(s.substr(i + 2, 4)).c_str(), nullptr, 16));
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (out) json::detail::appendUtf8(*out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// Skips one JSON value; false when it is malformed.
bool skipValue(std::string_view s, size_t& i) {
  skipWs(s, i);
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '"') return readString(s, i, nullptr);
  if (c == '{' || c == '[') {
    char close = c == '{' ? '}' : ']';
    ++i;
    skipWs(s, i);
    if (i < s.size() && s[i] == close) {
      ++i;
      return true;
    }
    for (;;) {
      if (c == '{') {
        skipWs(s, i);
        if (!readString(s, i, nullptr)) return false;
        skipWs(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
      }
      if (!skipValue(s, i)) return false;
      skipWs(s, i);
      if (i >= s.size()) return false;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == close) {
        ++i;
        return true;
      }
      return false;
    }
  }
  size_t st = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' || s[i] == '.')) ++i;
  std::string_view w = s.substr(st, i - st);
  if (w == "true" || w == "false" || w == "null") return true;
  if (w.empty()) return false;
  char* end = nullptr;
  std::string ws(w);
  std::strtod(ws.c_str(), &end);
  return end == ws.c_str() + ws.size();
}

std::optional<RawObject> readObject(std::string_view s) {
  RawObject o;
  size_t i = 0;
  skipWs(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  skipWs(s, i);
  if (i < s.size() && s[i] == '}') return o;
  for (;;) {
    skipWs(s, i);
    std::string key;
    if (!readString(s, i, &key)) return std::nullopt;
    skipWs(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    skipWs(s, i);
    size_t st = i;
    if (!skipValue(s, i)) return std::nullopt;
    o.members.emplace_back(std::move(key), std::string(s.substr(st, i - st)));
    skipWs(s, i);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == '}') return o;
    return std::nullopt;
  }
}

struct Role {
  std::string key;
  std::vector<std::pair<std::string, bool>> perms;
};

struct Templates {
  std::vector<std::pair<std::string, std::string>> defaults;  // key → raw JSON value
  std::vector<Role> roles;
};

std::optional<Templates> readTemplates() {
  auto ds = staticTable("default-settings");
  auto pk = staticTable("permission-keys");
  if (!ds || !pk) return std::nullopt;
  auto defs = readObject(*ds);
  auto perms = readObject(*pk);
  if (!defs || !perms) return std::nullopt;
  Templates t;
  t.defaults = std::move(defs->members);
  for (auto& [k, v] : perms->members) {
    if (k != "roleDefaults") continue;
    auto roles = readObject(v);
    if (!roles) return std::nullopt;
    t.roles.clear();
    for (auto& [role, raw] : roles->members) {
      auto p = readObject(raw);
      if (!p) return std::nullopt;
      Role r{role, {}};
      for (auto& [perm, allowed] : p->members) {
        if (allowed != "true" && allowed != "false") return std::nullopt;
        r.perms.emplace_back(perm, allowed == "true");
      }
      t.roles.push_back(std::move(r));
    }
  }
  if (t.roles.empty()) return std::nullopt;
  return t;
}

const std::map<std::string, std::string>& roleNames() {
  static const std::map<std::string, std::string> m = {
      {"owner", "Владелец"}, {"manager", "Менеджер"}, {"cashier", "Кассир"},
      {"accountant", "Бухгалтер"}, {"merchandiser", "Товаровед"}};
  return m;
}

struct Blank {
  const char* login;
  const char* name;
  const char* role;
};
const Blank kStaffBlanks[] = {
    {"prodavec1", "Продавец 1", "cashier"},
    {"prodavec2", "Продавец 2", "cashier"},
    {"buhgalter", "Бухгалтер", "accountant"},
    {"tovaroved", "Товаровед", "merchandiser"},
};

const std::pair<int, int> kTiers[] = {{50000, 3}, {150000, 5}, {300000, 7}, {500000, 10}};

// Uniform 0000–9999 from the cryptographic source.
std::string randomPin() {
  for (;;) {
    unsigned char b[2];
    if (RAND_bytes(b, 2) != 1) throw std::runtime_error("random source failed");
    unsigned v = (static_cast<unsigned>(b[0]) << 8) | b[1];
    if (v >= 60000) continue;  // 60000 = 6 × 10000: no bias
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", v % 10000);
    return buf;
  }
}

}  // namespace

void setStaticTableSource(StaticTableSource s) {
  std::lock_guard<std::mutex> l(sourceMu);
  source() = std::move(s);
}

void resetStaticTableSource() { setStaticTableSource(builtinTable); }

std::string bcryptHash(std::string_view password, int cost) {
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) throw std::runtime_error("random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(rnd), sizeof rnd,
                        setting, sizeof setting))
    throw std::runtime_error("bcrypt: cost " + std::to_string(cost) + " refused");
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password);
  const char* h = crypt_r(pw.c_str(), setting, &data);
  if (!h || h[0] == '*') throw std::runtime_error("bcrypt: hashing failed");
  return h;
}

bool bcryptCheck(std::string_view password, const std::string& hash) {
  if (hash.empty()) return false;
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password);
  const char* h = crypt_r(pw.c_str(), hash.c_str(), &data);
  if (!h || h[0] == '*') return false;
  size_t n = std::strlen(h);
  if (n != hash.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(h[i] ^ hash[i]);
  return diff == 0;
}

std::string firstOwnerPassword(bool& drawn) {
  drawn = false;
  if (const char* env = std::getenv("INITIAL_OWNER_PASSWORD"); env && *env) {
    std::string password = env;
    bool ok = password.size() == 4;
    for (char c : password) ok = ok && c >= '0' && c <= '9';
    if (!ok) throw std::runtime_error("INITIAL_OWNER_PASSWORD: нужны ровно четыре цифры");
    return password;
  }
  drawn = true;
  return randomPin();
}

bool Seed(const platform::Context& ctx, const DB& db, int bcryptCost) {
  auto n = db.queryRow(ctx, "SELECT COUNT(*) FROM users");
  if (n && (*n)[0].asInt() > 0) return false;

  auto tpl = readTemplates();
  if (!tpl) throw std::runtime_error("нет вшитых настроек по умолчанию или шаблонов прав");

  bool announce = false;
  std::string password = firstOwnerPassword(announce);
  std::string hash = bcryptHash(password, bcryptCost);

  Tx tx = db.begin(ctx);
  // A failed insert is remembered; later inserts are skipped, reads go on.
  std::exception_ptr insertErr;
  auto insert = [&](std::string_view sql, auto&&... args) {
    if (insertErr) return;
    try {
      tx.exec(ctx, sql, std::forward<decltype(args)>(args)...);
    } catch (const DbError&) {
      insertErr = std::current_exception();
    }
  };

  std::string branch;
  if (auto r = tx.queryRow(ctx, "SELECT id FROM branches ORDER BY created_at LIMIT 1")) {
    branch = (*r)[0].asText();
  } else {
    branch = mysqldb::NewID();
    insert("INSERT INTO branches (id, name, address, phone, bin, prefix, updated_at) "
           "VALUES (?, 'Мой магазин', '', '', '', 'M1', UTC_TIMESTAMP(3))",
           branch);
  }

  std::set<std::string> haveKeys;
  for (const Row& r : tx.query(ctx, "SELECT `key` FROM settings WHERE branch_id = ?", branch))
    haveKeys.insert(r[0].asText());
  for (const auto& [key, raw] : tpl->defaults) {
    if (haveKeys.count(key)) continue;
    insert("INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3))",
           mysqldb::NewID(), branch, key, RawJson{raw});
  }

  for (const Role& role : tpl->roles) {
    std::string roleId;
    if (auto r = tx.queryRow(ctx, "SELECT id FROM roles WHERE branch_id = ? AND `key` = ?", branch, role.key)) {
      roleId = (*r)[0].asText();
    } else {
      roleId = mysqldb::NewID();
      auto nm = roleNames().find(role.key);
      insert("INSERT INTO roles (id, branch_id, `key`, name, is_system, full_access, updated_at) "
             "VALUES (?, ?, ?, ?, 1, ?, UTC_TIMESTAMP(3))",
             roleId, branch, role.key, nm != roleNames().end() ? nm->second : role.key, role.key == "owner" ? 1 : 0);
    }
    if (role.key == "owner") continue;  // full access stands for every permission
    for (const auto& [perm, allowed] : role.perms)
      insert("INSERT OR IGNORE INTO role_permissions (id, role_id, permission_key, is_allowed) VALUES (?, ?, ?, ?)",
             mysqldb::NewID(), roleId, perm, allowed);
  }

  const char* userSql =
      "INSERT INTO users (id, branch_id, name, login, password_hash, role, salary_type, salary_fixed, "
      "salary_percent, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'fixed', 0, 0, UTC_TIMESTAMP(3))";
  insert(userSql, mysqldb::NewID(), branch, "Владелец", "owner", hash, "owner");
  for (const Blank& b : kStaffBlanks) insert(userSql, mysqldb::NewID(), branch, b.name, b.login, "", b.role);

  auto tiers = tx.queryRow(ctx, "SELECT COUNT(*) FROM loyalty_tiers");
  if (tiers && (*tiers)[0].asInt() == 0)
    for (const auto& [from, pct] : kTiers)
      insert("INSERT INTO loyalty_tiers (id, branch_id, amount_from, discount_percent) VALUES (?, ?, ?, ?)",
             mysqldb::NewID(), branch, from, pct);

  if (insertErr) {
    tx.rollback();
    std::rethrow_exception(insertErr);
  }
  tx.commit();
  if (announce)
    platform::logf("[SQLITE] первый вход владельца: логин owner, пароль {} (показан один раз; смените его)", password);
  return true;
}

}  // namespace sqlitedb
