#pragma once
// Push to phone: the till lists the staff phones on the shop's Wi-Fi that
// may open a screen, sends the screen to one of them and follows whether it
// was picked up. The phones poll an inbox; everything lives in one box in
// memory (phones seen polling in the last 15 s, screens pushed in the last
// 120 s, at most 200 of each). Nothing is written to the database.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace catalog {

class PhoneBox {
 public:
  using Time = std::chrono::system_clock::time_point;

  static constexpr auto kOnline = std::chrono::seconds(15);
  static constexpr auto kItemLife = std::chrono::seconds(120);
  static constexpr size_t kMaxPhones = 200;
  static constexpr size_t kMaxItems = 200;

  struct Seen {
    std::string user, name, branch, dev;
    std::map<std::string, bool> allowed;  // screen → may open it
    Time at{};
  };
  struct Item {
    std::string id, key, user, branch, path, from;
    Time at{};
    bool got = false;
  };
  struct Sent {
    std::string id;    // empty: not sent
    std::string name;  // the phone's display name
    bool full = false;
  };

  // Records the phone (a known key, or while fewer than 200 are recorded)
  // and hands it its waiting item once.
  std::optional<Item> poll(Time now, const std::string& key, Seen phone);
  // The phones of the branch that may open the screen: {"id", "name", "device"}.
  json::Array online(Time now, const std::string& branch, const std::string& screen);
  // A newer push to a phone replaces its waiting one.
  Sent send(Time now, const std::string& branch, const std::string& key, const std::string& screen,
            const std::string& from);
  // "pending", "delivered" or "expired".
  std::string status(Time now, const std::string& branch, const std::string& id);

 private:
  void sweep(Time now);

  std::mutex mu_;
  std::map<std::string, Seen> seen_;
  std::map<std::string, Item> items_;
};

// The box of the process (the routes pass it the system clock's time; the
// box itself takes every time from its caller).
PhoneBox& phoneBoxes();

}  // namespace catalog
