#pragma once
// The realtime channel of the screens at "/socket.io/": Engine.IO 4 over
// long-polling and WebSocket (with the upgrade from polling), carrying
// Socket.IO 5 on the main namespace "/". Screens connect with their access
// token and join the room of their branch; the core pushes named events to
// rooms. Events sent by screens are not handled.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "json/json.h"
#include "legacy/legacy.h"
#include "net/http.h"
#include "realtime/origin.h"

namespace realtime {

// Checks a screen's access token: the branch id (possibly empty) when
// accepted, nullopt when refused.
using AuthFunc = std::function<std::optional<std::string>(const std::string& token, const net::Request& hs)>;

inline constexpr size_t kMaxSessions = 2000;
inline constexpr size_t kMaxQueue = 256;
inline constexpr size_t kMaxPayload = 1000000;

class Server : public legacy::Emitter {
 public:
  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before the first request.
  AuthFunc Auth;
  OriginRule AllowOrigin;
  std::chrono::milliseconds PingInterval{0};  // 0 or less: 25 s
  std::chrono::milliseconds PingTimeout{0};   // 0 or less: 20 s
  // Time to complete the Socket.IO CONNECT after opening (tests shorten it).
  std::chrono::milliseconds ConnectTimeout{45000};

  // The handler of "/socket.io/".
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);
  // Sends an event to the joined sessions of a room (every joined session
  // for an empty room). Never fails: an event that cannot be encoded is
  // logged and dropped.
  void Emit(const std::string& room, const std::string& event, const json::Value& payload) override;

  size_t sessionCount() const;
  // One round of the heartbeat at Now(): sends the pings that are due and
  // ends the sessions whose pong or CONNECT is late. The server's own
  // heartbeat thread runs these rounds by itself.
  void heartbeatOnce();
  // Replaces the clock of every deadline (pings, pongs, the connect timer,
  // the WebSocket limits): tests move time by hand and run heartbeatOnce.
  void setClock(std::function<std::chrono::steady_clock::time_point()> now);

  struct Session;

 private:
  std::chrono::milliseconds pingInterval() const;
  std::chrono::milliseconds pingTimeout() const;
  std::shared_ptr<Session> open(const net::Request& r, bool ws);
  std::shared_ptr<Session> find(const std::string& sid) const;
  void close(const std::shared_ptr<Session>& s);
  void send(const std::shared_ptr<Session>& s, std::string packet);
  void poll(const std::shared_ptr<Session>& s, net::ResponseWriter& w, net::Request& r);
  void post(const std::shared_ptr<Session>& s, net::ResponseWriter& w, net::Request& r);
  void serveWS(net::ResponseWriter& w, net::Request& r, const std::string& sid, bool originAllowed);
  void runWS(const std::shared_ptr<Session>& s);
  void onPacket(const std::shared_ptr<Session>& s, const std::string& p);
  void onMessage(const std::shared_ptr<Session>& s, const std::string& data);
  void connect(const std::shared_ptr<Session>& s, const std::string& data);
  void heartbeat();
  // One round; the time by which the next one is due.
  std::chrono::steady_clock::time_point beatRound();
  std::chrono::steady_clock::time_point Now() const;

  mutable std::mutex clockMu_;
  std::function<std::chrono::steady_clock::time_point()> clock_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;

  // The one heartbeat task of all sessions: pings, pong and connect
  // deadlines, and the time limits of WebSocket upgrades and writes.
  std::mutex beatMu_;
  std::condition_variable beatCv_;
  bool stop_ = false;
  std::thread beat_;

  // The requests inside ServeHTTP; destruction waits for them to leave.
  std::mutex activeMu_;
  std::condition_variable activeCv_;
  size_t active_ = 0;
};

}  // namespace realtime
