#pragma once
// The first data of a new store: one branch, its default settings, the five
// system roles with their permission rows, the owner, four staff blanks
// without a password and four loyalty tiers; all in one transaction.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "sqlitedb/db.h"

namespace sqlitedb {

// Writes the first data unless the database already has users. Returns true
// when it wrote them. `bcryptCost` is the bcrypt cost of the owner's hash.
//
// The owner's first password: INITIAL_OWNER_PASSWORD from the environment
// (exactly four digits), or else a random four-digit value for this store,
// written once to the process log after the commit. Only its bcrypt hash is
// stored. Staff blanks get an empty password_hash: no password, no sign-in.
bool Seed(const platform::Context& ctx, const DB& db, int bcryptCost);

// The owner's first password as Seed chooses it: INITIAL_OWNER_PASSWORD
// (exactly four digits, other text throws), else a random four-digit value
// (drawn is then true: the caller shows it once).
std::string firstOwnerPassword(bool& drawn);

// Where Seed reads the built-in static tables "default-settings" and
// "permission-keys": a function from a table name to its raw JSON text
// (nullopt when there is no such table).
using StaticTableSource = std::function<std::optional<std::string>(std::string_view name)>;

// The source is the built-in static document (nodestatic::Get) unless
// replaced here (tests of missing or broken tables). An empty function means
// no tables: Seed then fails with
// "нет вшитых настроек по умолчанию или шаблонов прав".
void setStaticTableSource(StaticTableSource source);
// Back to the built-in static document.
void resetStaticTableSource();

// bcrypt ("$2b$") hash of a password at a cost; throws std::runtime_error.
std::string bcryptHash(std::string_view password, int cost);
// Whether the password matches a bcrypt hash (false for an empty hash).
bool bcryptCheck(std::string_view password, const std::string& hash);

}  // namespace sqlitedb
