#pragma once
// A stateful stand-in for the Webkassa API v4 on the fake server: sign-in
// with tokens it can expire, receipts registered by ExternalCheckNumber, the
// shift (opened by the first receipt, closed by the Z report), cash, the X
// report, the shift history and the print forms of the receipts it holds.
//
// Answers are {"Data", "Errors": [{"Code", "Text"}]}. Refusals: a repeated
// external number → code 14 (Data null); a shift marked older than 24 h →
// code 11 on receipts and cash; a Z report without an open shift → code 12;
// a withdrawal above the cash → code 8; an unknown or expired token → HTTP
// 401, or code 2 with expireAs(Code2). Any request can be scripted to fail
// once (or n times) with any reply (status, bad JSON, empty body, delay,
// dropped connection), before or after it takes effect.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "json/json.h"

namespace fakes {

class FakeWebkassa {
 public:
  FakeWebkassa(std::string login = "wk-login", std::string password = "wk-password",
               std::string cashbox = "SWK00012345");

  std::string url() const { return srv.url(); }

  // Every token issued so far stops working; the next request is refused
  // with HTTP 401 (or code 2).
  enum class Expiry { Http401, Code2 };
  void expireTokens(Expiry how = Expiry::Http401);
  // The open shift counts as older than 24 hours until the next Z report.
  void shiftOver24h();
  // Replies the next n requests of "POST /api/v4/<path>" with r instead of
  // the operator's answer; afterEffect: the request takes effect first (a
  // receipt is registered, then its answer is lost or late).
  void failNext(const std::string& path, Reply r, int n = 1, bool afterEffect = false);
  // Forgets receipts so that their print forms are not found.
  void forgetPrintForms();

  // Held state.
  struct Receipt {
    std::string external, checkNumber, dateTime;
    int shift = 0;
    int operation = 2;
    json::Value body;
  };
  std::vector<Receipt> receipts() const;
  double cash() const;
  int shiftNumber() const;
  bool shiftOpen() const;
  int closedShifts() const;

  // The recorded requests of one path ("/api/v4/check"), bodies decoded.
  std::vector<json::Value> bodies(const std::string& path) const;
  size_t count(const std::string& path) const { return srv.requests("POST " + path).size(); }

  FakeServer srv;
  const std::string login, password, cashbox;
  const std::string regNumber = "010101234567";

 private:
  Reply handle(const std::string& path, const Recorded& r);
  Reply answer(const std::string& path, const json::Value& body);
  static Reply ok(json::Value data);
  static Reply refuse(int code, const std::string& text);
  std::string printForm(const Receipt& r) const;

  struct Failure {
    Reply reply;
    int left;
    bool afterEffect;
  };
  mutable std::mutex mu_;
  std::set<std::string> tokens_;
  Expiry expiry_ = Expiry::Http401;
  int tokenSeq_ = 0;
  bool over24_ = false;
  bool open_ = false;
  int shift_ = 100;
  int closed_ = 0;
  double cash_ = 0;
  long long checkSeq_ = 9000000000LL;
  std::vector<Receipt> receipts_;
  std::map<std::string, Failure> failures_;
  bool forgetForms_ = false;
};

}  // namespace fakes
