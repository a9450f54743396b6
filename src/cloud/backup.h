#pragma once
// The store's cloud backup: encrypted database snapshots (build, upload,
// catch-up), their download and decryption, the weekly restore drill, the
// restore of a store onto a clean till with its day delta, and the control
// of the outside update agent. installBackup fills the agent's slots with
// these (NewAgent calls it). The pieces that do not need the agent are in
// catalog/cloudbackup.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/context.h"

namespace platform {
class GcmStream;
}

namespace cloud {

class CloudNative;
struct CloudTarget;

// One built snapshot: the encrypted file and what the cloud is told of it.
struct Snapshot {
  std::string file, sha256, iv, authTag, dbName;
  int64_t size = 0;
};

// Whether the main database is the data layer's SQLite store. It always is
// in this build (a MySQL store is refused at open); tests replace it to
// reach the MySQL branches.
extern std::function<bool(CloudNative&)> sqliteStore;

// ---- snapshots (backup.cpp)
// Builds the encrypted file in the backup's private scratch folder; throws
// with the refusal texts. Only a successful build leaves a file.
Snapshot buildSnapshot(CloudNative& a, const platform::Context& ctx, const std::string& keyHex);
Snapshot buildSnapshotSQLite(CloudNative& a, const platform::Context& ctx, const std::string& iv,
                             platform::GcmStream& g);
Snapshot buildSnapshotMySQL(CloudNative& a, const platform::Context& ctx, const std::string& iv,
                            platform::GcmStream& g);
// One snapshot to the cloud, one at a time; never throws.
json::Value runSnapshot(CloudNative& a, const platform::Context& ctx, const std::string& branch);
void rememberSnapshot(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// A snapshot when the last one is a day old and no customer is being served.
json::Value catchUpSnapshot(CloudNative& a, const platform::Context& ctx, const std::string& branch);

// The snapshot's restore information and the encrypted file downloaded
// into path (hashed while written). Throws.
struct Downloaded {
  json::Value info;
  int64_t bytes = 0;
};
Downloaded downloadSnapshot(CloudNative& a, const platform::Context& ctx, const CloudTarget& t,
                            const json::Value& id, const std::string& path);

// ---- restore drills (drill.cpp); never throw
json::Value runDrill(CloudNative& a, const platform::Context& ctx, const std::string& branch);
json::Value runDrillSQLite(CloudNative& a, const platform::Context& ctx, const CloudTarget& t);
json::Value runDrillMySQL(CloudNative& a, const platform::Context& ctx, const CloudTarget& t);
// Runs the "mysql" client on a statement or an SQL file. Throws.
void mysqlExec(CloudNative& a, const platform::Context& ctx, const std::string& database,
               const std::string& statementOrFile, bool isFile);

// The "/api/sync/snapshot/<id>" path of a snapshot id as the cloud sent it.
std::string snapshotPath(const json::Value& id, const std::string& tail);

void installBackup(CloudNative& a);
void installRestore(CloudNative& a);
void installUpdate(CloudNative& a);

}  // namespace cloud
