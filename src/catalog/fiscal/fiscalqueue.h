#pragma once
// The fiscal queue: documents the operator did not take when they happened
// (sale receipts, return receipts, cash in and out) kept as rows of
// sync_outbox with queue_type 'fiscal', and the drain that sends them,
// oldest first, one drain at a time in the process.
#include <functional>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;
class dbtx;

// One pending fiscal row: "webkassa_fiscalize" (sale id), "webkassa_return"
// (return id) or "webkassa_money" (external check number) with its payload
// (made JSON-safe, keys sorted).
void outboxFiscal(Products& p, const platform::Context& ctx, const dbtx& q, const std::string& branch,
                  const std::string& kind, const std::string& recordId, json::Value payload);

// A cash deposit ("in") or withdrawal ("out") on the active operator;
// queued when the operator is unreachable. sumAsGiven goes into a queued
// row, sum to the operator; external may be absent (null pointer). The
// answer is the operator's, or the disabled answer with the provider
// "none". Throws only when the queue row cannot be written.
json::Map sendMoneyOperation(Products& p, const platform::Context& ctx, const std::string& branch,
                             const std::string& type, const json::Value& sumAsGiven, double sum,
                             const json::Value* external);

// The outcome of one row.
struct FlushRes {
  bool success = false, alreadyDone = false, skipped = false, duplicate = false, failed = false;
  bool offline = false;  // with failed: the drain stops
  std::string message;
};

struct OutboxRec {
  std::string id, branchID, table, recordID;
  json::Value payload;
};

struct QueueCounts {
  int sent = 0, failed = 0, fiscalized = 0;
};

// Runs the rows one after another: a flush error is logged and counted
// failed; the operator's going away and coming back are audited once each
// ("ofd.offline", "ofd.online"); a failed-and-offline outcome stops the run.
QueueCounts runQueue(const platform::Context& ctx, const std::vector<OutboxRec>& rows,
                     const std::function<FlushRes(const OutboxRec&)>& flush,
                     const std::function<void(const std::string& branch, const std::string& action,
                                              const json::Value* details)>& audit);

// One row by its kind.
FlushRes flushRecord(Products& p, const platform::Context& ctx, const OutboxRec& rec);

// One drain of at most 50 pending rows (all branches when branch is empty);
// emit allows "webkassa:flushed". {"processed", "sent", "failed",
// "fiscalized"}, plus "disabled" (provider "none") or "skipped" (a drain
// already runs). Throws only when the queue cannot be read.
json::Map processQueue(Products& p, const platform::Context& ctx, const std::string& branch, bool emit);

// Forgets the operator state the drain last saw (tests).
void resetQueueState();

}  // namespace catalog
