#include "platform/context.h"

#include <vector>

namespace platform {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;

  void cancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> l(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancelTree();
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = s_->deadline;
  bool parentCancelled;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    parentCancelled = s_->cancelled;
    if (!parentCancelled) s_->children.push_back(s);
  }
  if (parentCancelled) s->cancelled = true;
  return Context(s);
}

Context Context::withTimeout(std::chrono::milliseconds timeout) const {
  Context c = withCancel();
  auto d = Clock::now() + timeout;
  if (!c.s_->deadline || d < *c.s_->deadline) c.s_->deadline = d;
  return c;
}

void Context::cancel() const { s_->cancelTree(); }

bool Context::cancelled() const {
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->cancelled) return true;
  }
  return expired();
}

bool Context::expired() const { return s_->deadline && Clock::now() >= *s_->deadline; }

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<std::chrono::milliseconds> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s_->deadline - Clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  return left;
}

bool Context::waitFor(std::chrono::milliseconds d) const {
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait_until(l, until, [&] { return s_->cancelled; });
  if (s_->cancelled) return true;
  l.unlock();
  return expired();
}

}  // namespace platform
