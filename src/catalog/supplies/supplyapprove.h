#pragma once
// Supply approval: the one road by which a pending supply reaches products,
// batches, stock, prices and the supplier's money.
#include <cstdint>
#include <functional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "sqlitedb/db.h"

namespace catalog {

struct ApproveResult {
  std::int64_t created = 0, updated = 0, batches = 0;
  std::string payMethod;
  double paidNow = 0;
};

// The supplier's money at approval: empty slots use the goods arrivals'
// payToSupplier and syncCashWithdrawal (catalog/arrivals/supplierpay.h);
// tests set them to record the calls.
struct SupplyMoney {
  // A payment to the supplier inside the approval's transaction (the
  // supplier payment and, for cash, the till's cash book).
  std::function<void(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branch,
                     const std::string& userId, const std::string& supplierId, double total,
                     const std::string& method, const std::string& comment)>
      payToSupplier;
  // After commit: the till's report of a cash withdrawal (method "cash").
  std::function<void(const platform::Context& ctx, const std::string& branch, const std::string& method,
                     double paid)>
      syncCashWithdrawal;
};
SupplyMoney& supplyMoney();

// The whole approval in one transaction. HttpError 400 for refusals,
// ErrUnsupported when a card cannot be made natively.
ApproveResult approveSupply(Products& p, const platform::Context& ctx, const std::string& branch,
                            const std::string& reviewer, const std::string& supplyId);
// The steps after commit of the approve route.
void afterApprove(Products& p, const platform::Context& ctx, const std::string& supplyId, const ApproveResult& res,
                  const std::string& action, const User& u);
// Reports a supply's status to the platform in the background
// ("platform-supply-status", 15 s).
void platformSupplyStatus(Products& p, const std::string& supplyId, const std::string& status, json::Value reason);

void supplyApprove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
