#pragma once
// The restore of a store from its cloud copy and its finishing after the
// restart (restore.cpp, restorefinish.cpp). installRestore (backup.h) fills
// the agent's restore slots with these.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace cloud {

class CloudNative;
struct CloudTarget;

// ---- the progress record "restore-state.json"
std::string isoNow(CloudNative& a);
// The record (a Map); {"state": "idle"} when missing or unreadable.
json::Value readRestore(CloudNative& a);
void writeRestore(CloudNative& a, json::Value rec);
void setRestore(CloudNative& a, const json::Map& patch);

// ---- the run
// Refusals throw catalog::HttpError (501, 409); {"runId"} otherwise.
json::Value restoreStart(CloudNative& a, const platform::Context& ctx, const json::Value& snapshotId,
                         const json::Value& storeName, const json::Value& snapshotAt);
void restoreRun(CloudNative& a, const platform::Context& ctx);
// The wanted SQLite snapshot, else the first SQLite one; null for none.
json::Value pickSnapshot(const json::Value& list, const json::Value& wanted);
std::map<std::string, int64_t> prepareRestoredDB(CloudNative& a, const platform::Context& ctx,
                                                 const std::string& path, const std::string& oldKey);
void upsertSettingIn(const platform::Context& ctx, const sqlitedb::DB& db, const std::string& branch,
                     const std::string& key, const json::Value& value);

// ---- the finishing
struct RestoreCount {
  int64_t Created = 0, Updated = 0, Skipped = 0;
};
struct RestoreReport {
  std::string Since;
  json::Value Catalog;  // {"pulled", "updated"}
  RestoreCount Mirror, Sales, Returns;
  std::vector<std::string> Notes;  // at most 30
  void note(std::string text);
  json::Value toJSON() const;
  std::string text() const;  // the report with its member names
};
void restoreFinishIfPending(CloudNative& a, const platform::Context& ctx, bool force);
RestoreReport restoreFinish(CloudNative& a, const platform::Context& ctx, const json::Value& rec);
json::Array fetchDelta(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, const std::string& kind,
                       const std::string& since);
// "created", "updated" or "skipped"; a failed statement throws.
std::string restoreUpsert(CloudNative& a, const platform::Context& ctx, const std::string& model,
                          const json::Value& row, bool onlyNew);
bool exists(CloudNative& a, const platform::Context& ctx, const std::string& table, const std::string& id);
void restoreChildren(CloudNative& a, const platform::Context& ctx, const std::string& model, const json::Value& list);
void restoreMirror(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, const std::string& branch,
                   RestoreReport& r);
void restoreSetting(CloudNative& a, const platform::Context& ctx, const std::string& branch, const std::string& key,
                    const json::Value& value);
void restoreSales(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, RestoreReport& r);
void restoreReturns(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, RestoreReport& r);
json::Value restoreRetry(CloudNative& a, const platform::Context& ctx);

}  // namespace cloud
