#pragma once
// The short-lived authentication facts of the process: manager-issued staff
// PINs with their miss counters (Pins), one-time sign-in codes for phones
// (Codes), the ids of revoked access tokens (Revoked) and a per-address
// request counter (Limiter). The gateway builds one of each at start-up and
// hands them to the bridge operations and handlers that use them.
//
// Every type has one mutex that its methods hold for their whole run; no
// method calls into another type, so there is no lock order to keep.
// Answers are JSON maps that the bridge operations pass on unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"

namespace authstate {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// The wall clock.
Time systemNow();

// 64 lower-case hexadecimal digits of the SHA-256 of the text's bytes.
std::string HashOf(const std::string& code);
// A uniformly drawn integer in [min, max) from the cryptographic source.
// A failing source ends the process.
int64_t randInt(int64_t min, int64_t max);
// Eight characters of "23456789ABCDEFGHJKLMNPQRSTUVWXYZ".
std::string newCode();

// Generate found no free PIN: every one of the 9,000 PINs is held by a live
// PIN of some user. No live PIN is ever replaced by another user's.
class PinsExhausted : public std::runtime_error {
 public:
  PinsExhausted() : std::runtime_error("все PIN заняты — попробуйте через несколько минут") {}
};

class Pins {
 public:
  explicit Pins(Clock now = systemNow) : now_(std::move(now)) {}

  // {"pin": four digits, "expiresInSeconds": 300}. Drops the user's earlier
  // PIN and the branch's miss record. Throws PinsExhausted.
  json::Value Generate(const std::string& userID, const std::string& branchID, const std::string& role);
  // {"valid": true, "userId", "role"} or {"valid": false, "reason"}. Misses
  // count per actor of the branch (the caller: user and address), or per
  // branch when the actor is empty; five misses block that key for 300 s.
  // Every miss in a branch also counts against each live PIN of the branch
  // (and a try from another branch against the PIN it named): a PIN dies at
  // its fifth, so however many callers guess, a PIN is guessed at most
  // five times.
  json::Value Consume(const std::string& pin, const std::string& branchID, const std::string& actorID);
  // Whether the PIN exists for the branch and is at most 300 s old; changes
  // nothing.
  bool Peek(const std::string& pin, const std::string& branchID);

 private:
  struct pinRec {
    std::string userID, branchID, role;
    Time created;
    int misses = 0;  // misses in its branch since it was issued
  };
  struct missRec {
    int count = 0;
    Time first;
  };
  void sweep(Time now);
  bool blocked(const std::string& key, Time now);
  void noteMiss(const std::string& key, Time now);
  void missAgainst(const std::string& branchID, const std::string& namedPin);

  std::mutex mu_;
  std::map<std::string, pinRec> store_;
  std::map<std::string, missRec> misses_;
  Clock now_;
};

class Codes {
 public:
  explicit Codes(Clock now = systemNow) : now_(std::move(now)) {}

  // {"code", "hash": HashOf(code), "expiresInSeconds": 600}. Drops the
  // user's earlier code and every code older than 600 s.
  json::Value Issue(const std::string& userID, const std::string& branchID, std::optional<json::Value> payload);
  // {"ok": true, "userId", "branchId", "payload" (or null), "device" (or
  // null)} or {"ok": false, "reason"}. A found code is used up at once.
  json::Value Consume(const std::string& code, const std::string& device);

 private:
  struct codeRec {
    std::string userID, branchID;
    Time created;
    std::optional<json::Value> payload;
  };
  std::mutex mu_;
  std::map<std::string, codeRec> store_;
  Clock now_;
};

// Revoked access token ids, each kept until its token's expiry. With a file
// path the set is written to that file on every change and read back at
// start, so a sign-out survives a restart of the process; expired entries
// are dropped on load and on every write. A live revocation is never
// evicted to make room.
//
// Checks take a shared lock and never wait for the file: the file is
// written after the change, outside the lock, from a copy; writes do not
// overlap, and a change made while one runs is written by the next one
// (the running writer goes round again).
class Revoked {
 public:
  explicit Revoked(Clock now = systemNow, std::string file = "");

  // exp: Unix seconds; 0 or less means now + 8 h. An empty id is ignored.
  void Revoke(const std::string& jti, int64_t exp);
  bool IsRevoked(const std::string& jti);
  // The test as a function value (for the token checks).
  std::function<bool(const std::string&)> check();

  size_t size();

 private:
  void prune(Time now);
  void compact();
  void load();
  void persist();
  void write(const std::string& text);

  std::shared_mutex mu_;
  std::map<std::string, Time> m_;
  std::vector<std::string> order_;
  Clock now_;
  std::string file_;
  std::mutex fileMu_;  // guards the two flags below
  bool writing_ = false, dirty_ = false;
};

// A sliding-window counter per key: at most `max` counted events of a key
// within any span of `window`. Each key keeps the times of its last `max`
// events, so memory is bounded by the limit, and keys without an event in
// the last window are dropped once the table is large.
class SlidingWindow {
 public:
  explicit SlidingWindow(std::chrono::milliseconds window, Clock now = systemNow)
      : window_(window), now_(std::move(now)) {}

  struct Verdict {
    bool allowed = true;
    // When refused: whole seconds until the key may pass again (at least 1).
    int64_t retryAfter = 0;
  };
  // Counts one event for the key when fewer than `max` lie within the
  // window. A refused event is counted too when countRefused is set (it
  // takes the place of the oldest, so a client that keeps sending stays
  // refused until it pauses for a whole window).
  Verdict hit(const std::string& key, int max, bool countRefused);
  // Forgets every key; a new clock for what follows (tests).
  void reset(Clock now = nullptr);

 private:
  std::mutex mu_;
  std::chrono::milliseconds window_;
  std::unordered_map<std::string, std::deque<Time>> hits_;
  size_t pruneAt_ = 5000;
  Clock now_;
};

// A fixed-window request counter per key.
class Limiter {
 public:
  Limiter(std::chrono::milliseconds window, int max, Clock now = systemNow)
      : window_(window), max_(max), now_(std::move(now)) {}

  // Counts one request for the key; true while the window's count is at
  // most the limit. Refused requests count too.
  bool Allow(const std::string& key);

 private:
  struct rec {
    int64_t count = 0;
    Time first;
  };
  std::mutex mu_;
  std::chrono::milliseconds window_;
  int max_;
  std::map<std::string, rec> hits_;
  Clock now_;
};

}  // namespace authstate
