#pragma once
// Clearing a shift at its close and sweeping receipts left open in closed
// shifts: open receipts with lines or payments block a close; empty ones
// and the shift's till sessions go with it.
#include <string>
#include <vector>

#include "catalog/dayclose/daytexts.h"  // shortName, kept reachable here
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

struct ShiftBusy {
  int blocking = 0;
  std::vector<std::string> receipts;  // of the blocking receipts, by id
};

// The blocking receipts of the shift; none and not a dry run: the shift's
// empty open receipts and all its till sessions deleted in one transaction
// (a receipt that gained a line or a payment meanwhile is kept). Database
// failures propagate.
ShiftBusy closeShiftSessions(Products& p, const platform::Context& ctx, const std::string& shiftId, bool dryRun);

// "Есть незавершённые чеки: N (up to five numbers) — закройте или …".
std::string busySalesMessage(int count, const std::vector<std::string>& receipts);

// Deletes up to 200 open receipts of closed shifts without payments and
// without deducted stock, with their lines; reports to the log only.
void dropOrphanSales(Products& p, const platform::Context& ctx);

}  // namespace catalog
