#include "catalog/cloud/wipe.h"

#include <filesystem>

#include "catalog/admin/userswrite.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "platform/log.h"
#include "sqlitedb/seed.h"

namespace catalog {

std::optional<std::string> ownerPasswordHash(Products& p, const platform::Context& ctx, const std::string& password) {
  if (password.empty()) return std::nullopt;
  sqlitedb::Result rows;
  try {
    rows = p.db().query(ctx, "SELECT password_hash FROM users WHERE role = 'owner' AND is_active = 1");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& r : rows) {
    if (!r[0].isText()) continue;
    const std::string& hash = r[0].asText();
    if (!hash.empty() && sqlitedb::bcryptCheck(password, hash)) return hash;
  }
  return std::nullopt;
}

bool ownerPasswordOK(Products& p, const platform::Context& ctx, const std::string& password) {
  return ownerPasswordHash(p, ctx, password).has_value();
}

std::string shopName(Products& p, const platform::Context& ctx) {
  try {
    auto row = p.db().queryRow(ctx, "SELECT name FROM branches ORDER BY created_at LIMIT 1");
    return row && (*row)[0].isText() ? (*row)[0].asText() : std::string();
  } catch (const std::exception&) {
    return "";
  }
}

void wipeStore(Products& p, const platform::Context& ctx, const std::string& dataDir, const std::string& ownerHash) {
  if (ownerHash.empty()) throw std::runtime_error("нет пароля владельца прежнего магазина");
  sqlitedb::Tx tx = p.db().begin(ctx);
  // Every table is emptied at once: the references among them are checked
  // only at the commit, when nothing is left to refer to.
  tx.exec(ctx, "PRAGMA defer_foreign_keys = ON");
  std::vector<std::string> tables, virtuals;
  for (const auto& r :
       tx.query(ctx, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    if (!r[0].isText()) continue;
    tables.push_back(r[0].asText());
    if (r[1].isText() && r[1].asText().rfind("CREATE VIRTUAL TABLE", 0) == 0) virtuals.push_back(r[0].asText());
  }
  // A full-text index is emptied through its own table: its shadow tables
  // (name_data, name_config, ...) hold its format and are not touched.
  auto shadow = [&](const std::string& t) {
    for (const auto& v : virtuals)
      if (t.size() > v.size() + 1 && t.compare(0, v.size() + 1, v + "_") == 0) return true;
    return false;
  };
  std::string branch = defaultBranch(p, ctx);
  // A restricting reference is checked at once even so: a table whose
  // rows are still referred to waits for the next pass.
  std::vector<std::string> left;
  for (const auto& t : tables)
    if (!shadow(t)) left.push_back(t);
  while (!left.empty()) {
    std::vector<std::string> again;
    std::string firstError;
    for (const auto& t : left) {
      std::string quoted = "`";
      for (char c : t) quoted += c == '`' ? std::string("``") : std::string(1, c);
      quoted += "`";
      tx.exec(ctx, "SAVEPOINT wipe_table");
      try {
        tx.exec(ctx, "DELETE FROM " + quoted);
        tx.exec(ctx, "RELEASE wipe_table");
      } catch (const std::exception& e) {
        tx.exec(ctx, "ROLLBACK TO wipe_table");
        tx.exec(ctx, "RELEASE wipe_table");
        if (firstError.empty()) firstError = e.what();
        again.push_back(t);
      }
    }
    if (again.size() == left.size()) throw std::runtime_error(firstError);
    left = std::move(again);
  }
  if (!branch.empty())
    tx.exec(ctx,
            "INSERT INTO branches (id, name, address, phone, bin, prefix, updated_at) VALUES (?, 'Мой магазин', '', '', "
            "'', 'M1', UTC_TIMESTAMP(3))",
            branch);
  tx.commit();
  sqlitedb::Seed(ctx, p.db(), 12);
  // The factory password is never left to open the wiped till: the owner
  // signs in with the password that allowed the wipe.
  try {
    p.db().exec(ctx, "UPDATE users SET password_hash = ? WHERE role = 'owner'", ownerHash);
  } catch (const std::exception&) {
    try {
      p.db().exec(ctx, "UPDATE users SET is_active = 0 WHERE role = 'owner'");
    } catch (const std::exception&) {
    }
    throw;
  }
  try {
    p.db().exec(ctx, "VACUUM");
  } catch (const std::exception& e) {
    platform::logf("[НОВЫЙ МАГАЗИН] VACUUM: {}", e.what());
  }
  if (!dataDir.empty()) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> gone;
    for (fs::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(".before-") != std::string::npos) gone.push_back(it->path());
    for (fs::directory_iterator it(fs::path(dataDir) / "backups", ec), end; !ec && it != end; it.increment(ec))
      gone.push_back(it->path());
    for (const auto& g : gone) fs::remove_all(g, ec);
  }
  platform::logf("[НОВЫЙ МАГАЗИН] прежняя база стёрта ({} таблиц), заводские данные записаны", tables.size());
}

}  // namespace catalog
