#pragma once
// The named slots of the cloud agent: the work that other features build
// and the agent calls — each step of the sync pass, each scheduled job's
// work, the restore finishing at start, the first exchange after a
// registration and the cloud-call operations of the heartbeat, enrolment
// and update features. A slot is set once, before the worker starts; an
// empty slot counts no work (a step), is skipped (a job), or answers the
// operation with 501 "Без старой кассы пока недоступно: <op>" (an op).
// Results are the operations' own maps ({"sent": n}, {"pulled": n, ...}).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "json/json.h"
#include "platform/context.h"

namespace cloud {

using Step = std::function<json::Value(const platform::Context&)>;
using BranchStep = std::function<json::Value(const platform::Context&, const std::string& branch)>;
// An operation of "cloud-call": (context, branch, the whole body) → "r".
using Op = std::function<json::Value(const platform::Context&, const std::string& branch, const json::Value& body)>;

struct Slots {
  // The sync pass, in its order (cloud sync, wholesale, marketplace,
  // supplies, suppliers' market, remote commands).
  Step processOutbox;         // {"sent"}
  Step wsTick;                // nothing counted
  Step pushCatalog;           // answer not used
  Step pushMirror;            // {"sent"}
  Step pushMedia;             // {"uploaded"}
  Step pullPlatformSupplies;  // {"pulled"}
  Step adsSync;               // nothing counted
  Step pullCommands;          // {"total", "applied"}
  Step pullDeviceSales;       // {"pulled", "done"}
  Step pullVaradOrders;       // {"pulled", "fresh"}
  BranchStep backfillCompletedSales;  // a number
  BranchStep processPendingPushes;    // a number
  BranchStep varadAttentionCount;     // {"count", "pack", "ship"}; throws on failure
  BranchStep urgentShipmentCount;     // {"count", "stage"}

  // The schedule's jobs.
  std::function<json::Value(const platform::Context&, const std::string& key, const std::string& condition)>
      enqueueSalesOnce;                   // {"queued"}
  Step pruneOutbox;
  BranchStep reconcileWithCloud;          // 30 days; {"checked", "queued", "sales", "returns", "receipts", "mirror"}
  Step reconcileCatalog;                  // {"removed"}
  Step dictSync;                          // {"total"}
  BranchStep runSnapshot;                 // {"ok", "reason", "error"}
  Step catchUpSnapshot;                   // {"ok", "reason", "error", "skipped", "running"}
  Step catchUpDictionaries;               // {"total"}
  Step runDrill;                          // {"ok", "reason", "error"}
  std::function<json::Value(const platform::Context&, const std::string& branch, bool force)> heartbeat;
  BranchStep pushSecrets;                 // set by the agent itself

  // Start: the restore progress record ({"state"}) and the finishing of a
  // swapped-in restore (force off).
  Step readRestore;
  Step restoreFinishIfPending;
  // The first exchange after "register".
  BranchStep bootstrap;
  // The restore of a store from its cloud copy: the start ({"runId"}) and
  // the retry; empty: 501 "Без старой кассы пока недоступно: restore-start".
  std::function<json::Value(const platform::Context&, const json::Value& snapshotId, const json::Value& storeName,
                            const json::Value& snapshotAt)>
      restoreStart;
  Step restoreRetry;

  // "cloud-call" operations built by later features.
  Op opRegister, opStatus, opStaffTicket, opAutoUpdateStatus, opAutoUpdateSet, opUpdateNow;

  // The heartbeat's pieces of other subsystems. seqBody adds "syncSeq" (and
  // "seqLost" when numbers were lost) to the body; without it "syncSeq" is 0.
  // seqApply takes the answer's "seq" and whether "seqLost" was sent.
  std::function<void(const platform::Context&, const std::string& branch, json::Object& body)> seqBody;
  std::function<void(const platform::Context&, const std::string& branch, const json::Value& seq, bool lostSent)>
      seqApply;
  // Advertising statistics due for the cloud (rows), their receipt, and the
  // advertising sync's nudge.
  std::function<json::Value(const platform::Context&)> adsStatsDue;
  std::function<void(const platform::Context&, const json::Value& rows)> adsStatsAck;
  std::function<void()> adsKick;
  // The wholesale notice check and the accepted order assemblies.
  std::function<void(const platform::Context&, const std::string& branch, int64_t orderNo, bool changed,
                     std::chrono::milliseconds gap)>
      wsWaKick;
  std::function<void(const platform::Context&, const json::Value& accepted)> assemblyAccepted;

  // Sends one stored suggestion; true on success.
  std::function<bool(const platform::Context&, const std::string& id)> suggestionSend;
  // Supplies.
  std::function<void(const platform::Context&, const std::string& branch, const std::string& supplyId,
                     const json::Value& invoiceId, const json::Value& status, const json::Value& reason)>
      reportPlatformSupplyStatus;
  // Approves a pending supply: {"payMethod", "paidNow"} or throws.
  std::function<json::Value(const platform::Context&, const std::string& branch, const std::string& reviewer,
                            const std::string& supplyId)>
      approveSupply;
  std::function<void(const platform::Context&, const std::string& branch, const json::Value& payMethod,
                     const json::Value& amount)>
      syncCashWithdrawal;
};

}  // namespace cloud
