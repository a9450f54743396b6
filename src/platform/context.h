#pragma once
// A request or job context: a cancellation flag and an optional deadline,
// shared by copies. Every outgoing call takes one and honours both.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background();
  // A child that is cancelled when the parent is, or when cancel() is called
  // on it; the deadline is the earlier of the parent's and `timeout` from now.
  Context withTimeout(std::chrono::milliseconds timeout) const;
  Context withCancel() const;
  // A copy that keeps nothing of the parent's cancellation or deadline
  // (writes that must outlive the client's disconnect).
  Context detached() const { return background(); }

  void cancel() const;
  bool cancelled() const;  // cancelled, or past the deadline
  bool expired() const;    // past the deadline (not cancelled by hand)
  std::optional<Clock::time_point> deadline() const;
  // Milliseconds left before the deadline (nullopt: none). Never negative.
  std::optional<std::chrono::milliseconds> remaining() const;
  // Waits until cancelled or `d` passes; true when cancelled.
  bool waitFor(std::chrono::milliseconds d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace platform
