/*
 * Serves the tunnel WebSocket from a FakeServer raw handler. serve() checks the key, upgrades,
 * publishes the socket as the current link and collects every incoming message until the link
 * ends. Shared state sits under mu_, and cv_ wakes waiters on each link change and answer. The
 * destructor marks closing, closes the link and waits for running handlers before stopping the
 * server.
 */
#include "fakes/fake_tunnel.h"

#include "net/websocket.h"

namespace fakes {

// The public reference is bound to a heap FakeServer that own_ then owns, so it stays valid for
// the tunnel's lifetime.
FakeTunnel::FakeTunnel(std::string storeKey)
    : server(*new FakeServer()), key_(std::move(storeKey)) {
  own_.reset(&server);
  server.onRaw("GET /api/agent/tunnel", [this](net::ResponseWriter& w, net::Request& r) { serve(w, r); });
}

FakeTunnel::FakeTunnel(std::string storeKey, const std::string& certPemPath, const std::string& keyPemPath)
    : server(*new FakeServer(certPemPath, keyPemPath)), key_(std::move(storeKey)) {
  own_.reset(&server);
  server.onRaw("GET /api/agent/tunnel", [this](net::ResponseWriter& w, net::Request& r) { serve(w, r); });
}

FakeTunnel::~FakeTunnel() {
  {
    std::unique_lock l(mu_);
    closing_ = true;
    if (ws_) ws_->closeNow();
    // Waits at most five seconds for active_ to reach zero, so a running serve() is done with this
    // object's members first.
    cv_.wait_for(l, std::chrono::seconds(5), [this] { return active_ == 0; });
  }
  server.stop();
}

void FakeTunnel::serve(net::ResponseWriter& w, net::Request& r) {
  if (r.headers.get("X-Store-Key") != key_) {
    w.writeHeader(401);
    w.write("{}");
    return;
  }
  std::shared_ptr<net::WebSocket> ws;
  try {
    net::WebSocketOptions o;
    o.maxMessage = size_t(64) << 20;
    ws = net::acceptWebSocket(w, r, o);
  } catch (const std::exception&) {
    return;
  }
  {
    std::lock_guard l(mu_);
    // A link upgraded after destruction began is neither published nor counted.
    if (closing_) return;
    ws_ = ws;
    ++connections_;
    ++active_;
    cv_.notify_all();
  }
  try {
    while (auto m = ws->readMessage()) {
      // Numbers stay as text and key order is kept; a message that is not JSON is stored as a
      // string value.
      auto v = json::tryParse(m->data, {json::Numbers::Text, json::Objects::Ordered});
      std::lock_guard l(mu_);
      answers_.push_back(v ? *v : json::Value(m->data));
      cv_.notify_all();
    }
  } catch (const std::exception&) {
  }
  std::lock_guard l(mu_);
  // Clears ws_ only when no newer link has replaced it.
  if (ws_ == ws) ws_.reset();
  --active_;
  cv_.notify_all();
}

bool FakeTunnel::waitConnected(int n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return connections_ >= n && ws_; });
}

int FakeTunnel::connections() {
  std::lock_guard l(mu_);
  return connections_;
}

bool FakeTunnel::send(const std::string& frame) {
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard l(mu_);
    ws = ws_;
  }
  if (!ws) return false;
  try {
    ws->writeText(frame);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<json::Value> FakeTunnel::answers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, limit, [&] { return answers_.size() >= n; });
  return answers_;
}

void FakeTunnel::drop() {
  std::lock_guard l(mu_);
  if (ws_) ws_->closeNow();
}

}  // namespace fakes
