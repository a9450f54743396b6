#pragma once
// The tills' phone helpers, kept in process memory only: the code a helper
// phone reported unknown, the name of the helper who last scanned into a
// till, the receipt each till has on screen, and the lines ticked off on
// open receipts. A till is its branch and device id.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace catalog {

class Products;

// The helper's unknown code of the till, when reported at most 10 minutes
// ago; an older report is dropped and "" given.
std::string helperGet(std::string_view branchId, std::string_view deviceId);

// The phone helper who last scanned into the till, when noted within the
// last 120 s; an older note is dropped and "" given. Reading keeps it.
std::string helperNoteGet(std::string_view branchId, std::string_view deviceId);

// The receipt the till declared on screen, "" when none (no age limit).
std::string currentSaleGet(std::string_view branchId, std::string_view deviceId);

// Whether the line is ticked off on the receipt.
bool itemChecked(std::string_view saleId, std::string_view itemId);

// The clock of the ages above (the steady clock unless a test sets one; an
// empty function restores it).
void setHelperClock(std::function<std::chrono::steady_clock::time_point()> now);

// Mounts "/api/pos/remote-scan", "/api/pos/helper-unknown",
// "/api/pos/current-sale" and "/api/pos/item-check" ("pos.sell").
void routePhoneHelpers(Products& p);

}  // namespace catalog
