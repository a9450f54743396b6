#pragma once
// Fake bank terminals on loopback, built on FakeServer.
//
// FakeHalyk: POST "/" with {"task", "data"}; each task answers its scripted
// reply (a queue of one-off replies first, then the task's standing one):
// a JSON body, a silence (held, then the connection dropped), a busy
// terminal (-255). HTTP or HTTPS.
//
// FakeVarad: the seven GET "/v2/" paths on port 8080 of an address of its
// own (127.0.0.N, so tests do not share the fixed port), over HTTPS with a
// certificate made for the test (or plain HTTP). Registration issues
// tokens, one 401 can be scripted, the status answers follow a sequence.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "json/json.h"

namespace fakes {

class FakeHalyk {
 public:
  // tls: HTTPS with a certificate made in certDir.
  explicit FakeHalyk(bool tls = false, const std::string& certDir = "");
  std::string ip() const { return "127.0.0.1"; }
  int port() const { return srv_->port(); }

  // The standing answer of a task ("purchase", "preResp", ...): a JSON text.
  void answer(const std::string& task, const std::string& json);
  // One-off replies, used before the standing one.
  void once(const std::string& task, Reply r);
  // A task never answered: held for `hold`, then the connection is dropped.
  void silence(const std::string& task, std::chrono::milliseconds hold = std::chrono::milliseconds(50));

  // The decoded bodies received, in order; of one task only.
  std::vector<json::Value> bodies() const;
  std::vector<json::Value> bodies(const std::string& task) const;
  void stop() { srv_->stop(); }

 private:
  Reply reply(const Recorded& r);
  std::unique_ptr<FakeServer> srv_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> once_;
  std::map<std::string, Reply> standing_;
};

class FakeVarad {
 public:
  // host: a loopback address of its own, "127.0.0.N"; tls: HTTPS with a
  // certificate made in certDir (a new one per instance).
  FakeVarad(const std::string& host, bool tls, const std::string& certDir = "");
  std::string ip() const { return host_; }

  // Tokens issued by register and revoke ("tok1", "tok2", ...), with this expiry.
  void expiry(const std::string& expirationDate);
  // The next request to path answers 401.
  void unauthorizedOnce(const std::string& path);
  // The "data" of successive "/v2/status" answers (the last one repeats).
  void statuses(std::vector<std::string> dataJson);
  void actualize(const std::string& dataJson);
  // The answer of "/v2/payment" (default: processId "p1").
  void payment(const std::string& json);
  void deviceInfo(const std::string& dataJson);

  std::vector<Recorded> requests(const std::string& path) const;
  void stop() { srv_->stop(); }

 private:
  Reply reply(const Recorded& r);
  std::string host_;
  std::unique_ptr<FakeServer> srv_;
  mutable std::mutex mu_;
  int issued_ = 0;
  std::string expiry_;
  std::map<std::string, int> unauthorized_;
  std::vector<std::string> statuses_;
  size_t statusAt_ = 0;
  std::string actualize_ = "null";
  std::string payment_ = R"({"statusCode":0,"data":{"processId":"p1"}})";
  std::string deviceInfo_ = R"({"model":"fake"})";
};

}  // namespace fakes
