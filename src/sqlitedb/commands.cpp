#include "sqlitedb/commands.h"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "platform/log.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"
#include "sqlitedb/tools.h"

namespace sqlitedb {

int bcryptCost(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 10 || v > 31) return 12;
  return v;
}

int bcryptCostFromEnv() {
  const char* env = std::getenv("BCRYPT_ROUNDS");
  return env ? bcryptCost(env) : 12;
}

int runInitSqlite(const std::string& path) {
  DB db;
  try {
    db = Open(path);
  } catch (const std::exception& e) {
    platform::logf("[SQLITE] база {} не открылась: {}", path, e.what());
    return 1;
  }
  bool created = false;
  try {
    created = Seed(platform::Context::background(), db, bcryptCostFromEnv());
  } catch (const std::exception& e) {
    db.close();
    platform::logf("[SQLITE] первичные данные не записаны: {}", e.what());
    return 1;
  }
  db.close();
  platform::logf("[SQLITE] база {} готова (первичные данные: {})", path, created ? "записаны" : "уже были");
  return 0;
}

int runSqliteBackup(const std::string& src, const std::string& dst) {
  try {
    Backup(src, dst);
  } catch (const std::exception& e) {
    platform::logf("[SQLITE] копия не снята: {}", e.what());
    return 1;
  }
  platform::logf("[SQLITE] копия: {}", dst);
  return 0;
}

int runSqliteQuery(const std::string& path, const std::string& query) {
  try {
    Query(path, query, std::cout);
    std::cout.flush();
  } catch (const std::exception& e) {
    std::cout.flush();
    platform::logf("[SQLITE] {}", e.what());
    return 1;
  }
  return 0;
}

}  // namespace sqlitedb
