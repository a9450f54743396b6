#pragma once
// The terminal service: charge, refund, settle, test and register a bank
// terminal, the bank chosen from the call and the terminal's settings
// entry; the process-wide store of pending operations (a charge whose
// outcome is open), which the next charge on the terminal resolves first;
// and the per-terminal lock that keeps two charges of one terminal apart.
//
// Without a terminal address nothing is charged or refunded: the answer is
// {"approved": false, "error": "Не указан IP терминала"}. Only the demo
// switch (ZENK_DEMO=1) answers simulated approvals instead, whose
// "response" carries "mock": true.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context.h"
#include "terminal/client.h"
#include "terminal/varad.h"

namespace terminal {

// ZENK_DEMO is "1".
bool demoMode();
extern const char* const kNoIP;  // "Не указан IP терминала"

struct Args {
  std::string PaymentType;
  Value TerminalType, Term, Amount, SaleID, ReceiptNo;
  std::string BranchID;
  Value TerminalID, IP, Name;
  TokenStore* Tokens = nullptr;
  Value Secure;
  bool Force = false;
  Value TransactionID, Method, Channel, XlsID, BonusAmount, EPayID, InvoiceID;

  std::string bank() const;
  std::string host() const;
};

Value Charge(const platform::Context& ctx, const Args& a);
Value Refund(const platform::Context& ctx, const Args& a);
json::Map Settle(const platform::Context& ctx, const Value& entry, bool print);
json::Map TestConnection(const platform::Context& ctx, const Value& entry, TokenStore* tokens, const Value& name);
json::Map RegisterVarad(const platform::Context& ctx, const Value& ip, const Value& name, TokenStore* tokens,
                        bool secure);
std::string VaradCashName(const Value& entry);

// Pending operations, per branch and terminal id ("branch:" + jsString of
// the id), each living 10 minutes from its first store. Copies only.
class PendingStore {
 public:
  std::optional<json::Map> Get(const std::string& branch, const Value& terminalId);
  void Set(const std::string& branch, const Value& terminalId, const json::Map& fields);
  void Clear(const std::string& branch, const Value& terminalId);
  std::optional<json::Map> Take(const std::string& branch, const Value& terminalId);
  // The branch's live entries with "terminalId" and "ageMs", oldest first.
  json::Array List(const std::string& branch);
  std::optional<json::Map> ForSale(const std::string& branch, const std::string& saleId);
  void reset();  // tests

 private:
  json::Map* getLocked(const std::string& key);
  std::mutex mu_;
  std::map<std::string, json::Map> m_;
};
PendingStore& Pending();

// The pending key of a branch and terminal id.
std::string pendingKey(const std::string& branch, const Value& terminalId);

}  // namespace terminal
