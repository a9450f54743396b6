#pragma once
// A recording WhatsApp sender: every group and phone message it was given,
// in order, with waits for a number of them (sends may come from background
// tasks). With failing set, each send is recorded and then refused as the
// till's WhatsApp not being connected.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "catalog/core/wasender.h"

namespace fakes {

class FakeWa : public catalog::WaSender {
 public:
  using Sent = std::vector<std::pair<std::string, std::string>>;  // (group or phone, text)

  void SendToGroup(const platform::Context&, const std::string& group, const std::vector<std::string>& texts) override {
    std::lock_guard l(mu);
    for (const auto& t : texts) sent.push_back({group, t});
    cv.notify_all();
    if (failing) throw catalog::ErrWaOffline();
  }
  std::string SendToPhone(const platform::Context&, const std::string& phone, const std::string& text,
                          std::string* normalised) override {
    std::lock_guard l(mu);
    phones.push_back({phone, text});
    cv.notify_all();
    if (normalised) *normalised = phone;
    if (failing) throw catalog::ErrWaOffline();
    return phone;
  }
  void SendToSelf(const platform::Context&, const std::vector<std::string>&) override {}

  // The group messages once there are n of them (10 s at most).
  Sent waitFor(size_t n) { return wait(sent, n); }
  // The phone messages once there are n of them (10 s at most).
  Sent waitForPhones(size_t n) { return wait(phones, n); }

  std::mutex mu;
  std::condition_variable cv;
  Sent sent, phones;
  bool failing = false;

 private:
  Sent wait(const Sent& list, size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return list.size() >= n; });
    return list;
  }
};

}  // namespace fakes
