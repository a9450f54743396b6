#pragma once
// The fiscal data operator interface: the documents the fiscal service
// hands to an operator client, and the twelve operations both clients
// (Webkassa, reKassa) offer.
//
// Every operation but cashboxID, isMock and getToken answers a new result
// object (a json::Map) and never throws: failures are told inside it.
//   "success"  true when the operator accepted (or in mock mode)
//   "offline"  true when no usable answer came (keep the document queued)
//   "error"    the Russian message; "errorCode" the operator's code
//   "raw"      the operator's answer (or its part named by the client)
//   "mock"     mock mode; and the fiscal attributes "checkNumber",
//   "dateTime", "regNumber", "ticketUrl", "fiscalSign", "ticketId",
//   "duplicate", "zReportId", "alreadyClosed", "auto", "data", "total",
//   "text", "positions", "ntin", "xtin", "lines", "found", "unsupported".
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

struct VatCfg {
  bool Enabled = false;
  double Rate = 12;
};

struct FiscalItem {
  json::Value Name;  // the product's name (a loose value)
  double Qty = 0;
  double Price = 0;     // unit price charged before the line discount
  double Discount = 0;  // the line's discount (sales; 0 on returns)
  std::string NTIN, XTIN, GTIN, Mark;
};

struct FiscalPay {
  std::string Type;  // a payment method code
  double Amount = 0;
};

// The sold receipt a return refers to.
struct FiscalOrig {
  json::Value CheckNumber, DateTime, RegNumber;
  double Total = 0;
  bool IsOffline = false;
};

struct FiscalDoc {
  json::Value ReceiptNo;  // the sale's receipt number
  json::Value ReturnID;   // the return's id
  std::string External;   // the external check number; may be empty
  double Loyalty = 0;
  std::optional<VatCfg> Vat;
  std::vector<FiscalItem> Items;
  std::vector<FiscalPay> Payments;
  std::optional<FiscalOrig> Original;
};

class OfdAdapter {
 public:
  virtual ~OfdAdapter() = default;
  virtual std::string cashboxID() const = 0;
  virtual json::Map closeShift(const platform::Context& ctx) = 0;
  virtual json::Map fiscalizeReturn(const platform::Context& ctx, const FiscalDoc& d) = 0;
  virtual json::Map fiscalizeSale(const platform::Context& ctx, const FiscalDoc& d) = 0;
  virtual json::Map getLastZReport(const platform::Context& ctx) = 0;
  virtual json::Map getPrintFormat(const platform::Context& ctx, const json::Value& external,
                                   const std::string& lang = "ru-RU") = 0;
  // The access token; throws (OfdAxErr or std::runtime_error) when none.
  virtual json::Value getToken(const platform::Context& ctx, bool force) = 0;
  virtual json::Map getXReport(const platform::Context& ctx) = 0;
  virtual bool isMock() const = 0;
  virtual json::Map moneyOperation(const platform::Context& ctx, const std::string& kind, double sum,
                                   const json::Value& external) = 0;
  virtual json::Map openShift(const platform::Context& ctx) = 0;
  virtual json::Map verifyTicket(const platform::Context& ctx, const json::Value& external,
                                 const json::Value& ticketId) = 0;
};

}  // namespace catalog
