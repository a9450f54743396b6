#pragma once
// The Halyk terminal: JSON tasks POSTed to "/" ("echo", "preResp",
// "purchase", "refund", "settle"), the answer normalised into the terminal
// result, and the recovery of a purchase whose answer was lost (the
// terminal's last-operation record before and after).
#include <functional>
#include <optional>
#include <string>

#include "terminal/client.h"

namespace terminal {

inline constexpr ms halykReqTimeout{12000};
inline constexpr ms halykTxnTimeout{250000};
inline constexpr ms halykSettleTimeout{90000};

// The payment codes of each bank.
bool isHalykType(std::string_view code);
bool isVaradType(std::string_view code);
// Channel number → method name ("card", "qr", ...), "" when unknown.
std::string halykChannelName(double channel);

struct RefundArgs {
  Value Amount, TransactionID, Channel, Method, XlsID, BonusAmount, EPayID, InvoiceID;
};

class Halyk {
 public:
  // entry: the terminal's settings entry (null: none).
  Halyk(const std::string& ip, const Value& entry);

  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  const std::string& bankTID() const { return bankTID_; }
  bool secure() const { return secure_; }
  bool printSlip() const { return printSlip_; }
  ms txnTimeout() const { return txnTimeout_; }
  ms reqTimeout() const { return reqTimeout_; }

  // {"bankTerminalId", "msg"}; throws std::runtime_error with the cashier's text.
  Value Echo() const;
  // The preResp answer, or none (logged).
  std::optional<Value> preResp() const;
  Value Charge(const Value& amount, const std::function<void(const Value& resumeCtx)>& onStart) const;
  Value Resume(const Value& resumeCtx) const;
  Value Refund(const RefundArgs& a) const;
  // {"receiptInfo", "bankTerminalId", "msg"}; throws with the cashier's text.
  Value Settle(bool print) const;

  // One task; the answer's truthy "data", else the answer, else {}.
  Value post(const std::string& task, json::Object members, ms timeout) const;

 private:
  std::string ip_;
  int port_ = 8080;
  std::string bankTID_;
  bool secure_ = false, printSlip_ = false;
  ms txnTimeout_ = halykTxnTimeout, reqTimeout_ = halykReqTimeout;
  Client c_;
};

Value normalizeHalyk(const Value& d);
bool isBusyResponse(const Value& d);
std::optional<std::string> fingerprint(const Value& d);
std::optional<double> parseAmount(const Value& v);
Value mockHalykCharge(const Value& amount);
Value mockHalykRefund(const Value& amount);

}  // namespace terminal
