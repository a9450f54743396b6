#pragma once
// A stateful stand-in for the reKassa partner API on the fake server, under
// the base "<url>/partner": sign-in with the partner key in the query,
// "/api/crs" with the register, tickets de-duplicated by "X-Request-ID"
// (a repeat → 400 "INVALID_RETRY_REQUEST"), OPEN_SHIFT_TIMEOUT_EXPIRED for a
// shift marked older than 24 hours, the receipt-issue registration, ticket
// lookup, the shift close that needs the PIN header, cash placements, the X
// report, the closed shifts list and the national-catalogue search
// ("<url>/nct/search"). Any request can be scripted to fail once or n times
// (status, bad JSON, empty body, delay, dropped connection), before or after
// it takes effect.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "json/json.h"

namespace fakes {

class FakeRekassa {
 public:
  FakeRekassa(std::string apiKey = "rk-partner-key", std::string number = "RK-000777",
              std::string password = "rk-password", std::string pin = "2468");

  // The partner API base and the national-catalogue search address.
  std::string url() const { return srv.url() + "/partner"; }
  std::string nctSearch() const { return srv.url() + "/nct/search"; }

  void expireTokens();
  void shiftOver24h();
  // "METHOD /path" as the fake sees it, without "/partner" and with the
  // register id and numbers as "*": "POST /api/crs/*/tickets",
  // "POST /api/crs/*/shifts/*/close", "GET /api/crs/*/tickets/*", ...
  void failNext(const std::string& route, Reply r, int n = 1, bool afterEffect = false);
  // Codes the national-catalogue search knows: barcode digits → XTIN.
  void knowXtin(const std::string& digits, const std::string& xtin);
  // Closed shifts listed by the shifts route (in this order).
  void setClosedShifts(json::Array rows, bool withPage = true);

  struct Ticket {
    std::string id, requestId, number;
    json::Value body;
  };
  std::vector<Ticket> tickets() const;
  std::vector<std::string> receiptsRegistered() const;
  double cash() const;
  bool shiftOpen() const;
  int shiftNumber() const;
  int closes() const;

  // Requests of one route (as failNext names it).
  std::vector<Recorded> requests(const std::string& route) const;

  FakeServer srv;
  const std::string apiKey, number, password, pin;
  const std::string crsId = "4242", regNumber = "620300012345";

 private:
  Reply handle(const Recorded& r);
  Reply answer(const std::string& route, const std::vector<std::string>& parts, const Recorded& r);
  static std::string routeOf(const std::string& method, const std::string& path, std::vector<std::string>& parts);

  struct Failure {
    Reply reply;
    int left;
    bool afterEffect;
  };
  mutable std::mutex mu_;
  std::set<std::string> tokens_;
  int tokenSeq_ = 0;
  bool over24_ = false;
  bool open_ = false;
  int shift_ = 41;
  int closes_ = 0;
  double cash_ = 0;
  int ticketSeq_ = 500;
  std::vector<Ticket> tickets_;
  std::set<std::string> cashIds_;
  std::vector<std::string> receipts_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, std::string> xtins_;
  json::Array closed_;
  bool withPage_ = true;
};

}  // namespace fakes
