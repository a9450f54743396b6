#pragma once
// The Webkassa client: version 4 of the operator's HTTPS JSON API for one
// cashbox. Every answer is {"Data", "Errors": [{"Code", "Text"}]}; an
// operation is refused when "Errors" is a non-empty list (its first element
// counts).
#include <mutex>
#include <string>

#include "catalog/ofd/ofdadapter.h"
#include "catalog/ofd/ofdexchange.h"

namespace catalog {

struct WkConfig {
  std::string URL, Login, Password, Cashbox, APIKey;
};

class Webkassa final : public OfdAdapter {
 public:
  // An empty URL gives the test endpoint; one trailing "/" is dropped.
  // Mock mode when login, password or cashbox is empty.
  explicit Webkassa(const WkConfig& c);

  // The configuration, fixed at construction.
  const std::string url, login, password, cashbox, apiKey;
  const bool mock;

  std::string cashboxID() const override { return cashbox; }
  bool isMock() const override { return mock; }
  json::Value getToken(const platform::Context& ctx, bool force) override;
  json::Map fiscalizeSale(const platform::Context& ctx, const FiscalDoc& d) override;
  json::Map fiscalizeReturn(const platform::Context& ctx, const FiscalDoc& d) override;
  json::Map verifyTicket(const platform::Context& ctx, const json::Value& external,
                         const json::Value& ticketId) override;
  json::Map openShift(const platform::Context& ctx) override;
  json::Map closeShift(const platform::Context& ctx) override;
  json::Map moneyOperation(const platform::Context& ctx, const std::string& kind, double sum,
                           const json::Value& external) override;
  json::Map getXReport(const platform::Context& ctx) override;
  json::Map getLastZReport(const platform::Context& ctx) override;
  json::Map getPrintFormat(const platform::Context& ctx, const json::Value& external,
                           const std::string& lang = "ru-RU") override;

  // The request path of the calls that act on the cashbox, under its serial
  // lock: re-sign-in on HTTP 401 or code 2, and with allowShiftRetry the
  // automatic Z report and one retry on code 11. Throws the exchange's or
  // the sign-in's failure; a refused answer is returned.
  json::Value post(const platform::Context& ctx, const std::string& path, const json::Map& payload,
                   bool allowShiftRetry);
  // The read-only calls: no lock, no token renewal; up to three attempts on
  // HTTP 503, 1.5 s apart.
  json::Value postRetry503(const platform::Context& ctx, const std::string& path, const json::Map& body,
                           const std::string& lang);

 private:
  json::Value attempt(const platform::Context& ctx, const std::string& path, const json::Map& payload);
  json::Map recoverDuplicate(const platform::Context& ctx, const std::string& external, const std::string& message,
                             const json::Value& D);

  std::mutex mu_;
  json::Value token_;
  std::chrono::system_clock::time_point tokenAt_{};
};

// The message of a refused answer's error element (Part of the table of
// Webkassa codes, with the operator's text after " · ").
std::string wkErrorMessage(const json::Value& e);

// The Webkassa payment type of a payment method code (1 with a log line for
// an empty or unknown code).
int mapPayment(const std::string& code);

// A print form's numbered positions: {"index", "name", "ntin", "xtin"}.
json::Array parsePositions(const std::string& text);

// The digits of a code as an XTIN ("004" + 10 digits) or an NTIN ("02" +
// 11 digits); both empty when neither.
struct NktCode {
  std::string ntin, xtin;
};
NktCode classifyNktCode(const std::string& code);

}  // namespace catalog
