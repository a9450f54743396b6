#pragma once
// The cloud tunnel: the till keeps one WebSocket open to the cloud; the
// cloud sends HTTP requests down it as JSON frames, each checked by the
// remote request guard (guard.h) and run against the till's own listener on
// the loopback address with the owner's rights; the answers go back as JSON
// frames. "wake" frames start a cloud sync.
//
// The link is dialled only over TLS ("https" base → "wss"), or in the clear
// to the till's own machine (localhost, 127.0.0.1, ::1): the link carries
// the store key and owner-level access.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/context.h"

namespace tunnel {

inline constexpr std::chrono::seconds kReconnectMin{5};
inline constexpr std::chrono::seconds kReconnectMax{120};
inline constexpr std::chrono::seconds kPingEvery{30};
inline constexpr std::chrono::seconds kPongWait{10};
inline constexpr size_t kMaxPayload = size_t(24) << 20;
inline constexpr int kMaxPerMin = 600;
inline constexpr size_t kRespCap = size_t(15) << 20;
// The cabinet tokens' prefix when the setting names none.
inline constexpr const char* kCabinetPrefixDefault = "zc.";

struct Config {
  std::string Local;  // "http://127.0.0.1:<port>"
  // (cloud base address, store key), asked before every connection.
  std::function<std::pair<std::string, std::string>(const platform::Context&)> Cloud;
  // An access token with the owner's rights ("" when there is no owner);
  // throws when it cannot be made.
  std::function<std::string(const platform::Context&)> OwnerToken;
  std::function<void(const std::string& reason)> OnWake;
  // Whether a key fits the native idempotency layer (then the frame's key
  // goes on as "Idempotency-Key" too); empty: never.
  std::function<bool(const std::string&)> IdemKeyFits;
  std::string CabinetPrefix = kCabinetPrefixDefault;

  // Tests: the clock of the rate window and the token cache, the wait
  // before a reconnect (given the tries so far), the TLS trust of the dial.
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<std::chrono::milliseconds(int retry)> Backoff;
  std::chrono::seconds PingEvery = kPingEvery;
  std::string CaFile;
};

// The WebSocket address of a cloud base: "" when the base is never dialled.
std::string dialAddress(const std::string& base);
// The wait before a reconnect after `retry` failed tries: d/2 plus a random
// part of [0, d/2), d = min(120 s, 5 s × 2^retry).
std::chrono::milliseconds backoff(int retry);

class Tunnel {
 public:
  // Starts the worker and logs that it runs.
  static std::unique_ptr<Tunnel> Start(Config cfg);
  ~Tunnel();
  // Cancels the worker, closes the link (1000) and waits for it and for
  // every request it runs.
  void Stop();

  struct State;

 private:
  Tunnel() = default;
  std::shared_ptr<State> st_;
};

}  // namespace tunnel
