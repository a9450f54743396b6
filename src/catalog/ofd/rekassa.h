#pragma once
// The reKassa client: one cash register at the operator's partner API
// (HTTPS JSON): sign-in with the partner key, tickets, shift close with the
// register's PIN, cash placements and shift reports in the Webkassa shape.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/ofd/ofdadapter.h"
#include "catalog/ofd/ofdexchange.h"

namespace catalog {

struct RkConfig {
  std::string URL, APIKey, Number, Password, PIN;
  // Receives the "fdo" record of each accepted ticket; may be empty.
  std::function<void(const json::Value&)> OnFdo;
};

class Rekassa final : public OfdAdapter {
 public:
  // An empty URL gives the test partner endpoint; one trailing "/" is
  // dropped. Mock mode when the API key, number or password is empty,
  // unless ZENK_LITE is exactly "1" in the process environment.
  explicit Rekassa(RkConfig c);

  const std::string url, apiKey, number, password, pin;
  const bool mock;

  std::string cashboxID() const override { return number; }
  bool isMock() const override { return mock; }
  json::Value getToken(const platform::Context& ctx, bool force) override;
  json::Map fiscalizeSale(const platform::Context& ctx, const FiscalDoc& d) override;
  json::Map fiscalizeReturn(const platform::Context& ctx, const FiscalDoc& d) override;
  json::Map verifyTicket(const platform::Context& ctx, const json::Value& external,
                         const json::Value& ticketId) override;
  json::Map getPrintFormat(const platform::Context& ctx, const json::Value& external,
                           const std::string& lang = "ru-RU") override;
  json::Map openShift(const platform::Context& ctx) override;
  json::Map closeShift(const platform::Context& ctx) override;
  json::Map moneyOperation(const platform::Context& ctx, const std::string& kind, double sum,
                           const json::Value& external) override;
  json::Map getXReport(const platform::Context& ctx) override;
  json::Map getLastZReport(const platform::Context& ctx) override;

  // The authenticated request: one forced sign-in and one repeat on 401.
  json::Value call(const platform::Context& ctx, const std::string& method, const std::string& path,
                   const json::Value* body, const AxHeaders& headers, std::chrono::milliseconds timeout);
  // The register object of "/api/crs" (its "userCashRegisterRoles" member);
  // keeps the registration number.
  json::Value getRegister(const platform::Context& ctx);
  json::Value regNumber(const platform::Context& ctx);
  // The shift close without the register lock (inside a ticket post or
  // under closeShift's lock). Throws the exchange's failure.
  json::Map closeShiftInner(const platform::Context& ctx);

  // Waits for the receipt-issue posts started so far (tests).
  void waitBackground();

 private:
  json::Value postTicket(const platform::Context& ctx, const json::Value& ticket, const std::string& external);
  json::Map ticketResult(const json::Value& answer);
  void registerReceipt(const json::Value& ticketId);
  json::Map finishTicket(const platform::Context& ctx, const json::Value& ticket, const std::string& external,
                         const std::string& label, const std::string& logWhat, const json::Value& logNo);

  std::function<void(const json::Value&)> onFdo_;
  std::mutex mu_;
  json::Value token_, crsID_, regNo_;
  std::chrono::system_clock::time_point tokenAt_{};
  struct Background;
  std::shared_ptr<Background> bg_;
};

// The operator's code table text, with its message after " · ".
std::string rkErrorMessage(const json::Value* code, const json::Value* text);
// The failure result of a refused (1..499) or unreachable exchange, logged.
json::Map failFrom(const std::exception& e, const std::string& label);
// The request id of an external number: SHA-1 of "zenk-pos:" + it, the
// first 32 hex digits as 8-4-4-4-12.
std::string rkRequestID(const std::string& external);
// A random version-4 UUID.
std::string randomUUID();
// {"bills": whole tenge as text, "coins": tiyn} of an amount.
json::Value rkMoney(double amount);
double rkMoneyToNum(const json::Value& m);
// {"date": {year, month, day}, "time": {hour, minute, second}} of a time's
// local wall clock.
json::Value protoDateTime(std::chrono::system_clock::time_point t);
// A date text read as the operator's stored dates are: ISO forms, then
// "DD.MM.YYYY[ HH:MM[:SS]]" day first, in the local zone. Not ok for any
// other text.
std::optional<std::chrono::system_clock::time_point> jsDateParse(const std::string& text);
// A stored date (any value) or ofdNow() when it reads as none.
std::chrono::system_clock::time_point parseStoredDate(const json::Value& v);
// The report of the operator in the Webkassa shape.
json::Map mapZxToWk(const json::Value& report, const json::Value& shiftNumber, bool shiftGiven,
                    const json::Value& startOn);
// The consumer's receipt link of a ticket answer (null when none).
json::Value ticketURLOf(const json::Value& answer);
// The XTIN the operator's national-catalogue search knows for a barcode;
// "" when none.
std::string fetchXtin(const platform::Context& ctx, const std::string& barcode);

}  // namespace catalog
