// The circuit breaker of the cloud link: after a run of failed exchanges
// the link pauses for 10 to 11 minutes; the first success clears it. Each
// pause that opens and each recovery after a pause is an audit row.
#include <fmt/format.h>

#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "cloud/native.h"
#include "mysqldb/ids.h"

namespace cloud {

namespace {
// random() times 60e9 nanoseconds is added on top of kPause, which gives the 10 to 11 minute
// spread of a pause.
constexpr auto kPause = std::chrono::minutes(10);
constexpr auto kAuditLimit = std::chrono::seconds(10);
}  // namespace

// Callers must hold mu_. A cleared brOpenUntil_ is the default TimePoint, which lies in the past,
// so a cleared breaker reads as closed.
bool CloudNative::brIsOpenLocked() const { return now() < brOpenUntil_; }

bool CloudNative::BreakerOpen() {
  std::lock_guard l(mu_);
  return brIsOpenLocked();
}

bool CloudNative::breakerFailure(const std::string& reason) {
  std::string kept;
  {
    std::lock_guard l(mu_);
    ++brFails_;
    brReason_ = catalog::jsSlice(reason, 120);
    // Every failure counts and replaces the reason. A failure during a pause neither extends it
    // nor audits again. With brFailsToOpen_ at 3, the third failure opens and a fourth inside the
    // pause returns false. The count is not reset when a pause runs out, so the first failure
    // after it opens a new pause at once.
    if (brFails_ < brFailsToOpen_ || brIsOpenLocked()) return false;
    TimePoint t = now();
    auto extra = std::chrono::nanoseconds(int64_t(random() * 60e9));
    brOpenUntil_ = t + std::chrono::duration_cast<TimePoint::duration>(kPause + extra);
    brOpened_ = true;
    // brDownSince_ keeps the first opening until a success clears it, so a reopening keeps the
    // older time.
    if (brDownSince_ == TimePoint{}) brDownSince_ = t;
    kept = *brReason_;
  }
  // The audit is queued only after mu_ is released, from the reason copied under the lock.
  breakerEvent("network.offline", kept);
  return true;
}

void CloudNative::breakerSuccess() {
  bool opened;
  {
    std::lock_guard l(mu_);
    // Only a success that ends an opened pause writes network.online. A success that clears
    // failures which never opened stays silent.
    opened = brOpened_;
    brFails_ = 0;
    brOpenUntil_ = TimePoint{};
    brDownSince_ = TimePoint{};
    brReason_.reset();
    brOpened_ = false;
  }
  if (opened) breakerEvent("network.online", "");
}

void CloudNative::breakerEvent(const std::string& action, const std::string& reason) {
  // The audit runs as a background task with its own 10-second context, not the caller's. It
  // writes nothing when no default branch is found. The task captures this as a raw pointer.
  background([a = this, action, reason](const platform::Context&) {
    platform::Context ctx = platform::Context::background().withTimeout(kAuditLimit);
    std::string branch = catalog::defaultBranch(a->products(), ctx);
    if (branch.empty()) return;
    catalog::User u;
    u.BranchID = branch;
    std::optional<json::Value> details;
    if (!reason.empty()) details = json::Map{{"reason", reason}};
    catalog::audit(a->products(), ctx, action, "system", "", u, details);
  });
}

std::string CloudNative::pausedMessage() {
  TimePoint until;
  {
    std::lock_guard l(mu_);
    until = brOpenUntil_;
  }
  platform::LocalTime t = platform::localTime(until);
  return fmt::format("Облако на паузе после сбоев связи — повтор в {:02}:{:02}", t.hour, t.minute);
}

json::Value CloudNative::breakerState() {
  std::lock_guard l(mu_);
  bool open = brIsOpenLocked();
  return json::Map{
      {"open", open},
      {"fails", brFails_},
      {"pausedUntil", open ? json::Value(mysqldb::JSTime(brOpenUntil_)) : json::Value()},
      {"lastReason", brReason_ ? json::Value(*brReason_) : json::Value()},
      {"downSince", brDownSince_ == TimePoint{} ? json::Value() : json::Value(mysqldb::JSTime(brDownSince_))},
  };
}

}  // namespace cloud
