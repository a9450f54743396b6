#pragma once
// Moving a store onto this till from a phone: the owner opens a move, the
// till issues a one-time token and key (shown as a QR code), the phone
// pings with the token and uploads a store copy sealed with the key. The
// record lives in memory only.
#include <chrono>
#include <mutex>
#include <string>

namespace gateway {

inline constexpr std::chrono::seconds kMoveLife{900};
inline constexpr int kMoveTries = 5;

// n random bytes in URL-safe Base64 without padding.
std::string randToken(size_t n);

class LiteMove {
 public:
  using Clock = std::chrono::system_clock;
  struct Issued {
    std::string token, key;
  };
  struct State {
    std::string state, msg;
  };

  // A new token and key valid for 15 minutes; any earlier move is closed.
  Issued issue(Clock::time_point now);
  // The key when the token opens the move now ("" otherwise). The
  // comparison takes the same time for every text of the token's length.
  std::string check(const std::string& token, Clock::time_point now);
  // Sets the state; a failure counts one try.
  void set(const std::string& state, const std::string& msg, bool failed);
  State state();

 private:
  std::mutex mu_;
  std::string token_, key_;
  Clock::time_point until_{};
  int tries_ = 0;
  std::string state_, msg_;
};

}  // namespace gateway
