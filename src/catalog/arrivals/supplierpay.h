#pragma once
// Money paid to suppliers: the pay methods, the supplier payment and its
// cash-book withdrawal (inside the caller's transaction), the branch's open
// shift, the report of till cash to the fiscal service (after the commit),
// the supplier's credit from earlier returns and the average purchase price
// of a product receiving goods.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/dbtx.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

class Products;

struct SupplierPayMethod {
  std::string_view key;
  std::string_view title;
  bool cash;  // paid from the till's cash: a cash-book row is written
  bool ofd;   // that withdrawal is reported to the fiscal service
};

// The seven methods in their order: owner, cash, cash_unaccounted, qr,
// transfer, account, debt.
const std::vector<SupplierPayMethod>& supplierPayMethods();
// The method with exactly that key; null for any other text.
const SupplierPayMethod* supplierPayMethod(std::string_view key);

// Records one payment: the amount rounded to whole tenge (Math.round; below
// 0 or NaN counts as 0) or, with exact, to 0.01. Nothing for 0 or "debt".
// With a supplier a supplier_payments row; for a cash method a cash_book row
// ("arrival", "out", to_ofd the method's ofd flag) referring to the payment,
// or to the arrival without a supplier. Gives the payment id ("" when none).
// Database failures propagate.
std::string payToSupplier(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
                          std::string_view userId, std::string_view supplierId, double amount,
                          std::string_view arrivalId, std::string_view method, std::string_view comment,
                          const std::optional<std::string>& shiftId, bool exact = false);

// The lowest id of the branch's open shifts; none when no shift is open.
std::optional<std::string> openShiftID(Products& p, const platform::Context& ctx, std::string_view branchId);
std::optional<std::string> openShiftIn(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId);

// Reports till cash paid out: for a method with the ofd flag and a sum
// (whole tenge) above 0, one money operation "out" tagged "изъятие".
void syncCashWithdrawal(Products& p, const platform::Context& ctx, std::string_view branchId,
                        std::string_view method, double amount);

// One money operation ("in" or "out") through the fiscal service's
// "money-operation"; a failure or a refusal is only logged under
// "[ПОСТАВЩИК]", an "offline" answer (queued) is fine. The caller waits at
// most moneyOpLimit() (30 s): past it the wait is logged and given up, the
// operation goes on in the background and logs its own outcome.
void moneyOp(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view type,
             std::string_view tag, double sum);
std::chrono::milliseconds moneyOpLimit();
void setMoneyOpLimit(std::chrono::milliseconds limit);  // tests shorten it

// The supplier's credit: what the branch's returns to it are owed back
// less the credit already spent on arrivals, never below 0.
double supplierCredit(const platform::Context& ctx, const dbtx& q, std::string_view branchId,
                      std::string_view supplierId);

// The purchase price after qty units at cost join oldQty units at oldPrice,
// to whole tenge (Math.round): stock below 0 counts as none, so the result
// is the cost when nothing is left on hand; else the weighted average. The
// one average of arrival postings and supply approvals.
double averageCost(std::int64_t oldQty, double oldPrice, std::int64_t qty, double cost);

}  // namespace catalog
