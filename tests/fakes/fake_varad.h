#pragma once
// The marketplace behind the fake cloud: its orders (status, the buyer's
// code, the waybill) as the cloud's order paths show them. Each order gets
// "POST /api/store/varad/orders/<code>/status" (a push moves the order's
// status; {"status": "COMPLETED", "sendCode": true} with a null code sends
// the code and answers {"codeSent": true}, with the right code completes the
// order and answers {"varad": "COMPLETED"}, with a wrong one answers the
// status it keeps) and "GET /api/store/varad/orders/<code>/waybill" (a small
// PDF holding the code). Scripted answers replace the model's for an
// order's pushes (404 {"message"}, 409, 503, an HTML 500, ...); the queue of
// orders the pull claims is "GET /api/store/varad/orders".
//
//   fakes::FakeCloud cloud;
//   fakes::FakeVarad varad(cloud);
//   varad.order("A-1", "4321");
//   varad.claim({varad.record("r1", "A-1", "APPROVED_BY_BANK", R"({"items":[]})")});
//   ... varad.status("A-1") == "ACCEPTED_BY_MERCHANT"
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_cloud.h"
#include "json/json.h"

namespace fakes {

class FakeVarad {
 public:
  explicit FakeVarad(FakeCloud& cloud) : cloud_(cloud) {}

  // A marketplace order (status "APPROVED_BY_BANK") with the buyer's code.
  void order(const std::string& code, const std::string& buyerCode = "1234");
  std::string status(const std::string& code) const;
  // The push bodies the order received, in arrival order.
  std::vector<json::Value> pushes(const std::string& code) const;
  // The order's next status answers, in turn (the last repeats), instead of
  // the model's; an empty list gives the model back.
  void answers(const std::string& code, std::vector<Reply> replies);
  // Replaces the order's waybill answer.
  void waybillReply(const std::string& code, Reply r);

  // One cloud order record for the pull; payloadJson is the payload object.
  static std::string record(const std::string& id, const std::string& code, const std::string& status,
                            const std::string& payloadJson, const std::string& state = "VARAD_DELIVERY",
                            double totalPrice = 0);
  // The pull's next claim answers these records; acknowledgements succeed.
  void claim(const std::vector<std::string>& records);

  // A one-page PDF whose text is "Varad waybill <code>".
  static std::string waybillPdf(const std::string& code);

 private:
  struct Order {
    std::string status = "APPROVED_BY_BANK";
    std::string buyerCode;
    std::vector<json::Value> pushes;
    std::vector<Reply> scripted;
    size_t next = 0;
  };
  Reply push(const std::string& code, const Recorded& r);

  FakeCloud& cloud_;
  mutable std::mutex mu_;
  std::map<std::string, Order> orders_;
};

}  // namespace fakes
