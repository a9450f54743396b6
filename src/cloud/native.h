#pragma once
// The cloud agent: the store's one link to the cloud back office. It holds
// everything the link keeps in memory (the circuit breaker, the counters the
// heartbeat brings back, the sync worker's state) behind one lock `mu_`,
// which is held only for short reads and writes of members: never across a
// network call, a database query, an audit row or an event. Nothing of it is
// saved; a restart begins with a closed breaker and empty counters.
//
// The gateway builds one agent per process when the store database opened
// (agent.h); other code reaches it through the bridge operations it
// registers, or through the package's own files.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/errors.h"
#include "cloud/agent.h"
#include "cloud/commands.h"
#include "cloud/slots.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"
#include "platform/worker.h"
#include "sqlitedb/db.h"

namespace catalog {
class Products;
}
namespace legacy {
class Client;
}

namespace cloud {

using TimePoint = std::chrono::system_clock::time_point;

// A resolved call target: the base address, the identity header's name
// ("x-store-key" or "x-api-key") and its value.
struct CloudTarget {
  std::string url;
  std::string hdr;
  std::string key;
};

// The sync worker's state (under the agent's lock).
struct WorkerState {
  bool started = false;
  bool ticking = false;
  bool rewake = false;
  bool wakePending = false;  // the one-slot wake signal
  std::chrono::milliseconds interval{30000};
  int idle = 0;
  double lastOrders = 0, lastVarad = 0, lastB2b = 0;
  std::string lastAtt;
  int64_t lastUrgent = 0;
  bool attInit = false;
};

// One error report for the error table.
struct ErrRecord {
  std::string source, message, stack, route, method, code, branchID;
  json::Value status;
  std::optional<json::Value> context;  // none: no context
};

// The rate limit of the client error route: per address, 30 accepted
// reports in 60 s; the map is emptied past 10 000 addresses.
class ClientErrLimit {
 public:
  bool allow(const std::string& addr, TimePoint now);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<TimePoint>> seen_;
};

class CloudNative : public std::enable_shared_from_this<CloudNative> {
 public:
  CloudNative(const sqlitedb::DB& db, legacy::Client* lg, Config cfg);
  ~CloudNative();
  CloudNative(const CloudNative&) = delete;
  CloudNative& operator=(const CloudNative&) = delete;

  catalog::Products& products() { return *p_; }
  const Config& cfg() const { return cfg_; }
  Slots& slots() { return slots_; }

  // The link's one clock (the system clock unless a test sets another).
  TimePoint now() const;
  platform::Clock& clock() const;
  // The non-cryptographic random source of the pauses and jitters, a
  // number in [0, 1); replaceable in tests.
  double random();
  std::function<double()> randomSource;

  // ---- settings and identity
  // The cloud settings of the branch, or of the default branch when empty;
  // the branch used. Never throws: no branch gives an empty config and "",
  // a failing read an empty config with the branch.
  std::pair<catalog::CloudCfg, std::string> config(const platform::Context& ctx, const std::string& branch);
  // The target of the agent's own calls: none while the breaker pauses;
  // the store key of a connected branch; else CLOUD_API_URL with
  // "x-api-key" (CLOUD_API_KEY, possibly empty); else none.
  std::optional<CloudTarget> resolveCloud(const platform::Context& ctx, const std::string& branch);
  // The first branch by id; "" when none or the query fails.
  std::string firstBranch(const platform::Context& ctx);
  // The decoded value of a settings key (the lowest branch id when no
  // branch is given); null for no row, NULL, a failure or bad JSON.
  json::Value settingAny(const platform::Context& ctx, const std::string& branch, const std::string& key);
  // Stores the value as JSON under the key for the branch. Throws.
  void writeKey(const platform::Context& ctx, const std::string& branch, const std::string& key,
                const json::Value& value);
  // writeKey for the branch, or the first branch; nothing without any.
  void setSyncSetting(const platform::Context& ctx, const std::string& branch, const std::string& key,
                      const json::Value& value);
  // The configuration lookup; "" without one.
  std::string env(const std::string& key) const;

  // ---- circuit breaker
  bool BreakerOpen();
  // Counts one failed exchange; true when this failure opened a pause.
  bool breakerFailure(const std::string& reason);
  void breakerSuccess();
  // "Облако на паузе после сбоев связи — повтор в HH:MM" (local time).
  std::string pausedMessage();
  // {"open", "fails", "pausedUntil", "lastReason", "downSince"}.
  json::Value breakerState();
  int breakerThreshold() const { return brFailsToOpen_; }

  // ---- counters brought back by the heartbeat (read by the worker)
  struct Counters {
    bool hasSupplies = false, hasCommands = false, commandTypesSent = false;
    double ordersCount = 0, supportUnread = 0, varadOrders = 0, deviceSales = 0, b2bUnseen = 0;
    double wholesaleReq = 0, wholesaleJoin = 0, wholesaleShort = 0, wholesaleOrders = 0;
    bool wsBeat = false;
    std::string wholesalerRole;
    double wholesalePaid = 0;
    std::string adsV;
  };
  Counters counters();
  void setCounters(const std::function<void(Counters&)>& change);

  // ---- cloud sync state (sync.h): the queue run's flags and batch limit
  struct SyncState {
    bool syncing = false;  // a queue run is going on
    bool snapRun = false;  // a snapshot is being taken
    bool online = false;   // the last queue run reached the cloud
    std::optional<TimePoint> lastSyncAt;
    int batchLimit = 100;  // 1..100
    // The notice cache of the sync status.
    std::optional<TimePoint> noticeAt;
    json::Value notice;
    // The table mirror's gates of the hash kinds: kind + "|" + branch →
    // (the table's signature at the last full comparison, its time).
    std::map<std::string, std::pair<std::string, TimePoint>> mirrorGate;
  };
  // Runs f on the sync state under the agent's lock; gives f's result.
  template <class F>
  auto withSync(F&& f) {
    std::lock_guard l(mu_);
    return f(sync_);
  }

  // ---- error collection
  void recordError(const platform::Context& ctx, const ErrRecord& rec);
  // "POST /api/client-error" (no sign-in).
  void ClientError(net::ResponseWriter& w, net::Request& r);

  // ---- bridge operations
  void registerBridges(legacy::Client& lg);
  std::string bridgeBreaker(const std::string& body);
  std::string bridgeCloudCall(const platform::Context& ctx, const std::string& body);
  std::string bridgeDeviceToken(const platform::Context& ctx, const std::string& body);
  std::string bridgeReconcile(const platform::Context& ctx, const std::string& body);
  // The enrolment operations of "auth-call".
  std::string AuthCall(const platform::Context& ctx, const std::string& body);

  // ---- cloud-call actions
  json::Value phonePass(const platform::Context& ctx, const std::string& branch);
  json::Value pushToken(const platform::Context& ctx, const std::string& branch, const json::Value& body);

  // ---- secrets and device tokens
  json::Value pushSecrets(const platform::Context& ctx, const std::string& branch);
  // The device's token for the user who asks: the stored one when it went
  // to this user, else a fresh one (the entry keeps "issuedTo").
  json::Value deviceToken(const platform::Context& ctx, const std::string& branch, const std::string& deviceId,
                          const std::string& deviceName, const std::string& userId);

  // ---- worker
  void Start(const platform::Context& done);
  void startWorkers(const platform::Context& done);
  // The first step of startWorkers: marks the worker started with its one
  // wake slot and the 30 s pause; false when it already was.
  bool armWorker(const platform::Context& done);
  int64_t storeSeed() const;
  void Wake(const std::string& reason);
  double tick(const platform::Context& ctx);
  void flushSuggestions(const platform::Context& ctx);
  bool workerStarted();
  WorkerState workerState();
  // The loop of passes (runs on the caller's thread until done).
  void syncLoop(const platform::Context& done, std::chrono::milliseconds firstDelay);
  // The realtime event of a pass, sent on its own task (3 s).
  void emitAll(const std::string& event, json::Value payload);

  // Runs f on a background task of the agent (counted; ends with it).
  void background(std::function<void(const platform::Context& done)> f);

  // ---- heartbeat (heartbeat.cpp)
  // The report to the cloud and what its answer sets; never throws.
  json::Value heartbeat(const platform::Context& ctx, const std::string& branch, bool force);
  // The block gate: the value when it is to be sent (changed, or its hour
  // passed), none when not.
  std::optional<json::Value> onlyIfChanged(const std::string& name, const json::Value& value);
  json::Value heartbeatMeta();
  // (version, build id or null).
  std::pair<std::string, json::Value> appVersionInfo();

  // ---- telemetry (telemetry.cpp)
  struct HeavyTele {
    TimePoint at{};
    double dbMb = 0;
    int64_t sales = 0;
    json::Value dicts;  // null until measured
  };
  HeavyTele heavyTelemetry(const platform::Context& ctx);
  json::Value collectResources(const platform::Context& ctx);
  json::Value collectCashboxes(const platform::Context& ctx);
  json::Value collectIntegrations(const platform::Context& ctx);                             // throws
  int64_t expiringCount(const platform::Context& ctx, const std::string& branch, int days);  // throws
  json::Value deviceHashes(const platform::Context& ctx, const std::string& branch);         // throws
  json::Value autoreplyTokenHash(const platform::Context& ctx, const std::string& branch);
  std::optional<TimePoint> lastSnapshotAt(const platform::Context& ctx, const std::string& branch);
  // (bytes the process holds from the system, bytes of live heap blocks);
  // replaceable in tests.
  std::function<std::pair<double, double>()> memorySource;
  // When the process started (the uptime's origin).
  TimePoint startedAt;

  // ---- heartbeat follow-ups (followups.cpp)
  void applyLocalCert(const platform::Context& ctx, const catalog::CloudCfg& c, const json::Value& certV);
  void reportUpdateFailure(const platform::Context& ctx);
  void sendErrors(const platform::Context& ctx, const catalog::CloudCfg& c);

  // ---- remote commands (commands.cpp)
  // {"applied", "total"} after a run over a non-empty list, else {"applied": 0}.
  json::Value pullCommands(const platform::Context& ctx, const std::string& branch);
  CmdOut applyOne(const platform::Context& ctx, const json::Value& command, const std::string& branch);
  // One in-process request through the gateway's own handler: (status,
  // the answer decoded, or its text). Throws "нет двери кассы" without one,
  // "timeout of 120000ms exceeded" when the handler outlasts selfCallTimeout.
  std::pair<int, json::Value> selfCall(const platform::Context& ctx, const std::string& method,
                                       const std::string& path, const std::string& body, const std::string& token,
                                       const std::string& commandId);
  std::chrono::milliseconds selfCallTimeout{120000};

  // ---- enrolment by code (enroll.cpp)
  json::Value authOp(const platform::Context& ctx, const std::string& op, const json::Value& body);
  json::Value enrollStart(const platform::Context& ctx);
  json::Value enrollPoll(const platform::Context& ctx, const std::string& id);
  json::Value enrollChoose(const platform::Context& ctx, const std::string& id, const std::string& storeId);
  json::Value enrollRegister(const platform::Context& ctx, const std::string& id, const json::Value& form);
  json::Value enrollApply(const platform::Context& ctx, const std::string& id, const std::string& branch,
                          const std::string& wipePassword);
  json::Value restoreStatus();
  json::Value keepEnroll(const std::string& id, const json::Value& data);
  void sweepEnroll();
  bool enrollNeedsWipe(const platform::Context& ctx, const std::string& branch, const json::Value& conf);
  std::string cloudBase() const;
  void writeAgentConfig(const std::string& cloudUrl, const json::Value& agentKey);
  // Set by the restore while it runs.
  std::atomic<bool> restoreBusy{false};

  // ---- staff sign-in by cloud ticket
  json::Value staffTicket(const platform::Context& ctx, const std::string& branch, const json::Value& ticket,
                          const json::Value& deviceId);

  // ---- registration and status (register.cpp)
  json::Value registerStore(const platform::Context& ctx, const std::string& branch, const json::Value& url,
                            const json::Value& enrollKey, const json::Value& name);
  void saveConnectFile(const std::string& url, const std::string& storeKey, const json::Value& storeId);
  // After a branch got connected: one heartbeat, then the key push, both
  // waited for and best effort.
  void announceConnected(const platform::Context& ctx, const std::string& branch);
  // The first exchange of a newly connected branch, in the background.
  void startBootstrap(const std::string& branch);
  json::Value status(const platform::Context& ctx, const std::string& branch);

 private:
  void breakerEvent(const std::string& action, const std::string& reason);
  bool brIsOpenLocked() const;
  // The next wait of the loop (under mu_), after a pass.
  std::chrono::milliseconds jitter(std::chrono::milliseconds d);

  std::shared_ptr<catalog::Products> p_;
  Config cfg_;
  Slots slots_;
  int brFailsToOpen_ = 3;
  std::mutex randMu_;
  uint64_t randState_;

  ClientErrLimit clientErrLimit_;
  struct BlockStamp {
    std::string hash;
    TimePoint at{};
  };

  std::mutex mu_;
  // circuit breaker
  int brFails_ = 0;
  TimePoint brOpenUntil_{};
  std::optional<std::string> brReason_;
  TimePoint brDownSince_{};
  bool brOpened_ = false;
  Counters c_;
  std::map<std::string, BlockStamp> blockHash_;
  HeavyTele heavy_;
  TimePoint uploadsAt_{};
  double uploadsMb_ = 0;
  // The active-products count and the store's change number it was taken
  // at: kept while that number stays.
  std::optional<std::int64_t> productsAt_;
  std::int64_t products_ = 0;
  std::string lastFailedRun_;
  struct EnrollRec {
    TimePoint at{};
    json::Value data;
  };
  std::map<std::string, EnrollRec> enroll_;
  WorkerState w_;
  SyncState sync_;
  platform::Context waitCtx_ = platform::Context::background();  // the loop's current wait; a wake cancels it
  platform::Context stop_ = platform::Context::background();  // the worker's shutdown signal
};

// The bridge answer of a failed action: {"thrown": {"message", "status"}}
// (the status of an error that carries one, else 500).
std::string thrown(const std::exception& e);
// {"thrown": ...} of an operation whose feature is not built yet (501).
std::string notBuilt(const std::string& op);

// The agent whose worker runs, or null (read by the marketplace and the
// supplier market).
CloudNative* nativeVaradPull();

// The number of failures that opens a pause: CLOUD_BREAKER_FAILS as a
// decimal integer of at least 1, else 3.
int breakerFailsFromEnv(const char* value);

// https (any case), or plain http to localhost or 127.0.0.1 only.
bool secureCloudURL(const std::string& url);

// JSON with two-space indentation, no HTML escaping, no final newline (the
// files the restore and the update agent read).
std::string writeIndented(const json::Value& v);

// The masked phone for display: first 5 characters, " ••• ", last 4 (texts
// under 9 characters unchanged; falsy values "").
std::string maskPhone(const json::Value& v);
// The status error of a refused or failed cloud answer of the enrolment.
catalog::HttpError enrollFail(int status, const json::Value& answer);
// The confirmed view of an enrolment confirmation.
json::Value confirmView(const json::Value& data);

// Whether version text a is newer than b (the first three dotted parts).
bool verNewer(const std::string& a, const std::string& b);
// The store's zone name for the cloud: TZ when the zone database knows it,
// else the Windows zone mapped to its IANA name, else null.
json::Value localTimezone();
// The Windows zone name ("tzutil /g", asked once per process); "" where the
// system does not tell it (always on Linux).
std::string windowsZoneName();
// The IANA name reported for a Windows zone name as "tzutil /g" prints it
// (the "_dstoff" ending dropped); "" for an unlisted zone.
std::string zoneOfWindows(const std::string& tzutilOutput);

// The fold key of an error report (40 lower-case hex digits).
std::string errFingerprint(const std::string& source, const std::string& route, const std::string& message,
                           const std::string& code);

}  // namespace cloud
