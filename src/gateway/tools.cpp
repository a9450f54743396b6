#include "gateway/tools.h"

#include "json/json.h"
#include "platform/log.h"
#include "sqlitedb/commands.h"

namespace gateway {

int runInitSqlite(const std::string& path) { return sqlitedb::runInitSqlite(path); }

int runSqliteBackup(const std::string& src, const std::string& dst) { return sqlitedb::runSqliteBackup(src, dst); }

int runSqliteQuery(const std::string& path, const std::string& query) {
  return sqlitedb::runSqliteQuery(path, query);
}

std::string ofdTicketOneShot(const platform::Context&, const std::string&) {
  // The fiscal one-shot arrives with the fiscal service; until then every
  // request is answered with its failure object.
  return json::marshal(json::Map{{"error", "фискализация ещё не перенесена в ядро"}, {"success", false}});
}

}  // namespace gateway
