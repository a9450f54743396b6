#pragma once
// The fake cloud back office: a FakeServer on 127.0.0.1 that answers the
// cloud's envelope {"success", "message", "data"} per path, records what it
// was sent (identity headers, bodies) and can fail the ways a real cloud
// fails: silence, 5xx, an HTML error page, bad JSON, an answer cut short of
// its declared length, a refused port.
//
//   fakes::FakeCloud cloud;
//   cloud.ok("POST /api/store/phone-pass", R"({"url":"https://x","pass":"p"})");
//   cloud.fail("GET /api/store/bio", 404, "Нет витрины");
//   ... cloud.requests("POST /api/store/phone-pass")[0].headers.get("x-store-key")
#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace fakes {

class FakeCloud {
 public:
  FakeCloud();

  std::string url() const { return srv_.url(); }
  FakeServer& server() { return srv_; }

  // 200 (or status) {"success": true, "message": message, "data": <dataJson>};
  // an empty dataJson leaves "data" out.
  void ok(const std::string& methodPath, const std::string& dataJson, const std::string& message = "OK",
          int status = 200);
  // status {"success": false, "message": message}.
  void fail(const std::string& methodPath, int status, const std::string& message);
  // status with an HTML page (a proxy's error page).
  void html(const std::string& methodPath, int status);
  // status with a body that is not JSON.
  void badJSON(const std::string& methodPath, int status);
  // A 200 head declaring more bytes than are sent, then the connection closes.
  void cutShort(const std::string& methodPath);
  // No answer for `d` (the caller's time-out ends the exchange first).
  void silent(const std::string& methodPath, std::chrono::milliseconds d);
  // The replies in turn; the last one repeats.
  void sequence(const std::string& methodPath, std::vector<Reply> replies);

  std::vector<Recorded> requests(const std::string& methodPath) const { return srv_.requests(methodPath); }
  std::vector<Recorded> requests() const { return srv_.requests(); }

  // Reply builders for sequence().
  static Reply envelope(int status, const std::string& dataJson, const std::string& message = "OK");
  static Reply failure(int status, const std::string& message);
  static Reply htmlPage(int status);
  static Reply cut();

  // A loopback address on which nothing listens (connections are refused).
  static std::string refusedURL();

 private:
  FakeServer srv_;
};

}  // namespace fakes
