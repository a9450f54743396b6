#pragma once
// The cloud's end of the tunnel: "GET /api/agent/tunnel" on a fake server
// as a WebSocket that checks "X-Store-Key", sends request frames, collects
// the answer frames and can drop the link.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "json/json.h"

namespace net {
class WebSocket;
}

namespace fakes {

class FakeTunnel {
 public:
  // The key the fake accepts (other keys: 401 before the upgrade).
  explicit FakeTunnel(std::string storeKey);
  // The same over TLS on the certificate and key (PEM files).
  FakeTunnel(std::string storeKey, const std::string& certPemPath, const std::string& keyPemPath);
  ~FakeTunnel();

  std::string url() const { return server.url(); }
  // Waits for the n-th link since start (1 for the first).
  bool waitConnected(int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int connections();
  // Sends one text frame on the current link; false when there is none.
  bool send(const std::string& frame);
  // Waits until at least n answer frames have arrived; gives all of them.
  std::vector<json::Value> answers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes the current link at once.
  void drop();

  FakeServer& server;  // requests() records the upgrade requests and their headers

 private:
  void serve(net::ResponseWriter& w, net::Request& r);
  std::unique_ptr<FakeServer> own_;
  std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<net::WebSocket> ws_;
  int connections_ = 0;
  bool closing_ = false;
  int active_ = 0;
  std::vector<json::Value> answers_;
};

}  // namespace fakes
