#pragma once
// The cloud sync of the agent: the numbered outbound queue of sales and
// returns, the catalogue exchange, the status and the "sync-call" bridge.
// installSync fills the agent's slots with these (NewAgent calls it).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace legacy {
class Client;
struct User;
}
namespace catalog {
using User = legacy::User;
struct MirrorEntry;
}

namespace cloud {

class CloudNative;
struct CloudTarget;

// One queue row in memory during a push.
struct OutRec {
  std::string id, branchID, table, recordID, op;
  json::Value payload;  // null when the column is not JSON
  int64_t attempts = 0;
  int64_t seq = 0;  // 0: unnumbered
};

// One row for insertOutbox: branch, table, record id, payload.
struct OutRow {
  std::string branch, table, recordID;
  json::Value payload;
};

// ---- the queue (syncqueue.cpp)
// One batch to the cloud; never throws; {"skipped": true} while another runs.
json::Value processOutbox(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// Throws on a failed push (the error text is answered by processOutbox).
json::Value processOutboxInner(CloudNative& a, const platform::Context& ctx, const std::string& branch);
void countRejection(CloudNative& a, const platform::Context& ctx, const std::vector<OutRec>& rows, int status,
                    const std::string& message);
// "update" rows for re-sends, 500 to a statement; the first failure throws.
void insertOutbox(CloudNative& a, const platform::Context& ctx, const std::vector<OutRow>& rows);
// The first column of the first row as a number; 0 on any failure.
int64_t count(CloudNative& a, const platform::Context& ctx, const std::string& sql,
              std::vector<sqlitedb::Arg> args = {});
// settingAny, given back only when truthy; null otherwise.
json::Value getSyncSetting(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                           const std::string& key);

// ---- sequence numbers (syncseq.cpp)
// Numbers the unnumbered rows in place; the numbers and each branch's
// "sync.seq" commit in one transaction. Throws.
void seqAssign(CloudNative& a, const platform::Context& ctx, std::vector<OutRec>& rows);
// Appends "syncSeq" and, when there are lost numbers, "seqLost"; true when
// "seqLost" was added.
bool seqBody(CloudNative& a, const platform::Context& ctx, const std::string& branch, int64_t known,
             json::Object& body);
// Applies the cloud's {"next", "missing"} answer; never throws. seqMember
// is null when the answer had no "seq" member.
void seqApply(CloudNative& a, const platform::Context& ctx, const std::string& branch, const json::Value* seqMember,
              bool lostSent);

// ---- catalogue, master data, reconciliation (synccatalog.cpp, syncreconcile.cpp)
// Each gives its result map and never throws.
json::Value pushCatalog(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// Finds or creates the category (under its top-level parent when a parent
// name is given); its id. Throws.
std::string ensureCategory(CloudNative& a, const platform::Context& ctx, const std::string& parentName,
                           const std::string& name, const std::string& branch);
json::Value pullCatalog(CloudNative& a, const platform::Context& ctx, const std::string& branch, bool overwrite);
json::Value pullMasterData(CloudNative& a, const platform::Context& ctx, const std::string& branch);
json::Value reconcileWithCloud(CloudNative& a, const platform::Context& ctx, const std::string& branch, double days);
// The mirrored kinds the cloud lacks: each one's cursor moved back; kind → count.
json::Value reconcileMirror(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                            std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to,
                            const json::Value& mirror);

// The daily check of the cloud's product list (06:MM job).
json::Value reconcileCatalog(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// The number of ids and the SHA-256 (hex) of them sorted by bytes, joined by ",".
std::pair<std::size_t, std::string> idsFingerprint(std::vector<std::string> ids);
// The SHA-256 (hex) of "id:qty" pairs sorted by id, joined by ",".
std::string qtyFingerprint(const json::Array& rows);

// ---- upkeep (syncupkeep.cpp)
// Sent rows older than 14 days, then the service logs; the number deleted.
int64_t pruneOutbox(CloudNative& a, const platform::Context& ctx, const std::string& branch);
void pruneServiceLogs(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// table and condition are fixed texts of the caller.
int64_t deleteInBatches(CloudNative& a, const platform::Context& ctx, const std::string& table,
                        const std::string& condition, const std::vector<sqlitedb::Arg>& args);
// Throw on a failed read or queue write (the once-only key stays unwritten).
json::Value enqueueHistory(CloudNative& a, const platform::Context& ctx, const std::string& branch, bool force);
json::Value enqueueSalesOnce(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                             const std::string& key, const std::string& condition);

// ---- status and the bridge (syncbridge.cpp)
json::Value getStatus(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// The published notice (cached 5 minutes), or null.
json::Value cloudNotice(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// The native handler of "sync-call": {"r": result}; refusals throw
// legacy::BridgeError 400.
std::string bridgeSyncCall(CloudNative& a, const platform::Context& ctx, const std::string& body);

// ---- the table mirror (syncmirror.cpp)
// One pass over the registry's kinds: {"sent", "perKind", "online"};
// {"sent": 0, "online": false} without a target. Never throws.
json::Value pushMirror(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// One kind: the number the cloud accepted (0 when nothing changed). Throws.
int64_t mirrorKind(CloudNative& a, const platform::Context& ctx, const std::string& branch, const CloudTarget& t,
                   const catalog::MirrorEntry& e);
// POST "/api/sync/mirror" {kind, items, full}: the answer's "accepted". Throws.
int64_t mirrorSend(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, const std::string& kind,
                   json::Array items, bool full);
// A copy of a settings row whose secret value is sealed ("enc:v1:"; null
// when it cannot be sealed); any other row unchanged.
json::Object protectSecrets(CloudNative& a, const json::Object& row);

// ---- the photo upload (syncmedia.cpp)
// The upload folder's files to the cloud by their hashes: {"files",
// "uploaded", "skipped", "bytes", "online"} (+ "error" in a quota pause).
// Throws a failed manifest, upload, hashing or cache write.
json::Value pushMedia(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// The SHA-256 of a file's contents, 64 lower-case hex digits. Throws.
std::string sha256File(const std::string& path);

// ---- national catalogue dictionaries and TNVED pairs (syncdicts.cpp)
// One pull of the nine dictionaries: {"result", "total"} or {"skipped"};
// failures are per dictionary. Never throws.
json::Value DictSync(CloudNative& a, const platform::Context& ctx, const std::string& branch, bool full);
// DictSync when the last pull is a day old, else {"skipped": true, "ageMs"}.
json::Value catchUpDictionaries(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// Inserts or updates the items, 500 to a statement. Throws.
void upsertDictItems(CloudNative& a, const platform::Context& ctx, const std::string& dict, const json::Array& items);
// Deletes the branch's pairs whose TNVED code is not live (nothing while
// the TNVED dictionary is empty); the number deleted. Throws.
int64_t dropRetiredTnved(CloudNative& a, const platform::Context& ctx, const std::string& branch);
struct TnvedShare {
  int64_t sent = 0, shared = 0, fresh = 0, removed = 0;
};
// Posts the branch's own pairs when they changed and merges the cloud's
// shared pairs. Throws.
TnvedShare shareTnved(CloudNative& a, const platform::Context& ctx, const std::string& branch, const CloudTarget& t);

// ---- platform invoices (syncsupplies.cpp)
// One pull of the invoices and visits waiting on the platform; never throws.
json::Value pullPlatformSupplies(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// The card of a sales representative's company (found by BIN, then by name
// without case; made when missing; only empty details are filled). Throws.
std::string tpSupplierCard(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                           const json::Value& who);
// Tells the platform the later status of a supply made from its invoice, in
// the background; nothing for a supply without a platform invoice id.
void reportPlatformSupplyStatus(CloudNative& a, const std::string& branch, const json::Value& supplyId,
                                const json::Value& invoiceId, const json::Value& status, const json::Value& reason);
// The supply's lines for the "accepted" report; none on a read failure.
std::optional<json::Array> acceptedSupplyItems(CloudNative& a, const platform::Context& ctx,
                                               const std::string& supplyId);
// The native handler of "platform-supply-status": {"r": {"sent"}}.
std::string bridgePlatformStatus(CloudNative& a, const platform::Context& ctx, const std::string& body);

// ---- device sales (syncdevices.cpp)
// Books the sales devices handed to the cloud: {"pulled", "errors", "done"}
// (+ "reason" when it did not run). Throws a failed call or import.
json::Value pullDeviceSales(CloudNative& a, const platform::Context& ctx, const std::string& branch);
// The user who books a seller's sales: the active seller of the branch, else
// the branch's earliest active owner in the role "cashier" with that role's
// rights; none without either. Throws a database failure.
std::optional<catalog::User> actorFor(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                                      const std::string& sellerId);

// The first exchange after the store was connected: the cloud's catalogue
// down, the store's up, the sales history queued. Never throws.
void bootstrap(CloudNative& a, const std::string& branch);

// Fills the agent's sync slots and registers "sync-call" on lg.
void installSync(CloudNative& a, legacy::Client* lg);

}  // namespace cloud
