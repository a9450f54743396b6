#pragma once
// Payments, completion and fiscalisation of a receipt: the route family
// ("/api/payments" and the receipt's payments, complete and fiscalize
// paths), the payment methods, the stock deduction of a completed receipt
// and its fiscal and cloud hand-offs.
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

bool OwnsSalePay(const net::Request& r);
void routeSalePay(Products& p);

void paymentCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void paymentRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void paymentTerminalResponse(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleComplete(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleFiscalize(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleEditPayment(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// ---- payment methods

// One built-in payment type: the fiscal payment type number, cash or not,
// and its label.
struct PayType {
  std::string_view code;
  int wk;
  bool cash;
  std::string_view label;
};
const std::vector<PayType>& payTypes();
const PayType* payTypeOf(std::string_view code);

// Method codes are equal when their JSON type and value are; a list or an
// object never equals anything.
bool sameCode(const json::Value& a, const json::Value& b);

// The branch's method list: its own entries in order, then every default
// method whose code it does not list.
json::Array payMethodsAll(Products& p, const platform::Context& ctx, std::string_view branchId);
// The method with that code (codes equal by JSON type and value), a synthetic
// one for a built-in type code the list lacks, else none.
std::optional<json::Value> resolvePayMethod(Products& p, const platform::Context& ctx, std::string_view branchId,
                                            const json::Value& code);
// The method's built-in type: its code when that is one, else by wkType.
std::string toEnumType(const json::Value& method);

// One payment row as the payment answers show it (decimals other than
// amount as decimal texts); none when it is gone.
std::optional<json::Value> paymentRow(Products& p, const platform::Context& ctx, std::string_view id);

// The sum of the receipt's payments through q.
double paidIn(const platform::Context& ctx, const dbtx& q, std::string_view saleId);

// ---- completion

// Takes the stock of the receipt's active lines over the FIFO batches
// inside the caller's transaction (order: a fixed ORDER BY text). Any
// failure propagates, so the caller rolls back.
void deductStockOrder(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view saleId,
                      std::string_view order);
// The register session back to "free"; a falsy id does nothing; failures
// are logged.
void freeSession(const platform::Context& ctx, const dbtx& q, const json::Value& sessionId);
// A cloud queue row of the sale (operation "create" or "update") with its
// receipt number; database failures propagate.
void cloudRow(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view saleId,
              std::string_view receiptNo, std::string_view operation);
// A cloud queue row "update" for a changed sale; failures are logged.
void queueSnapshot(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view saleId,
                   std::string_view receiptNo);

// ---- fiscal hand-off

// The active fiscal operator ("webkassa", "rekassa", "none"); ok false when
// it could not be learned.
struct Provider {
  std::string name;
  bool ok = false;
};
Provider ofdProvider(Products& p, const platform::Context& ctx);

struct FiscalResult {
  json::Value Result;                  // never null: {"success": false} when absent
  std::optional<json::Value> Updated;  // the sales row after a success
};
// One fiscalisation now through "fiscalize" (the 120 s bridge call); a
// failed call or an unreadable answer throws.
FiscalResult fiscalizeViaBridge(Products& p, const platform::Context& ctx, std::string_view branchId,
                                std::string_view saleId, bool markPayments);
// The fiscal queue row of the receipt, unless an unsent one exists; the
// check and the insert run in one transaction when q is the database.
void fiscalOutboxOnce(Products& p, const platform::Context& ctx, const dbtx& q, std::string_view branchId,
                      std::string_view saleId, const json::Value& payload);

// How long a completion with an Idempotency-Key counts as running: longer
// than the fiscal call it may wait for.
inline constexpr int kCompleteRunningSeconds = 130;

}  // namespace catalog
