#pragma once
// The database subcommands of the process entry. Each returns the process
// exit status (0, or 1 after its failure line in the process log).
#include <string>
#include <string_view>

namespace sqlitedb {

// "init-sqlite <path>": open (create or upgrade) and write the first data;
// the bcrypt cost from BCRYPT_ROUNDS (below 10 or not a number: 12).
int runInitSqlite(const std::string& path);

// "sqlite-backup <src> <dst>".
int runSqliteBackup(const std::string& src, const std::string& dst);

// "sqlite-query <path> <query>": the rows on standard output.
int runSqliteQuery(const std::string& path, const std::string& query);

// A bcrypt cost setting as a decimal integer (an optional sign and
// digits); 12 when it is not such an integer, below 10 or above 31 (costs
// no password reader would use).
int bcryptCost(std::string_view text);

// BCRYPT_ROUNDS read as the subcommand reads it (exposed for tests).
int bcryptCostFromEnv();

}  // namespace sqlitedb
