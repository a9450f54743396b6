#pragma once
// The database subcommands of the process entry. Each returns the process
// exit status (0, or 1 after its failure line in the process log).
#include <string>

namespace sqlitedb {

// "init-sqlite <path>": open (create or upgrade) and write the first data;
// the bcrypt cost from BCRYPT_ROUNDS (below 10 or not a number: 12).
int runInitSqlite(const std::string& path);

// "sqlite-backup <src> <dst>".
int runSqliteBackup(const std::string& src, const std::string& dst);

// "sqlite-query <path> <query>": the rows on standard output.
int runSqliteQuery(const std::string& path, const std::string& query);

// BCRYPT_ROUNDS read as the subcommand reads it (exposed for tests).
int bcryptCostFromEnv();

}  // namespace sqlitedb
