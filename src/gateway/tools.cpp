#include "gateway/tools.h"

#include "catalog/fiscal/oneshot.h"
#include "json/json.h"
#include "platform/log.h"
#include "sqlitedb/commands.h"

namespace gateway {

int runInitSqlite(const std::string& path) { return sqlitedb::runInitSqlite(path); }

int runSqliteBackup(const std::string& src, const std::string& dst) { return sqlitedb::runSqliteBackup(src, dst); }

int runSqliteQuery(const std::string& path, const std::string& query) {
  return sqlitedb::runSqliteQuery(path, query);
}

std::string ofdTicketOneShot(const platform::Context& ctx, const std::string& in) {
  return catalog::OfdTicketOneShot(ctx, in);
}

}  // namespace gateway
