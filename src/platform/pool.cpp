#include "platform/pool.h"

#include "platform/log.h"

namespace platform {

BoundedPool::BoundedPool(size_t size, std::string tag) : size_(size == 0 ? 1 : size), tag_(std::move(tag)) {}

BoundedPool::~BoundedPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

size_t BoundedPool::busy() const {
  std::lock_guard l(mu_);
  return busy_;
}

bool BoundedPool::tryRun(std::function<void()> task) {
  std::lock_guard l(mu_);
  if (stop_ || busy_ >= size_) return false;
  ++busy_;
  queue_.push_back(std::move(task));
  // One thread per accepted task at most, never more than `size_`.
  if (threads_.size() < busy_) threads_.emplace_back([this] { work(); });
  cv_.notify_one();
  return true;
}

void BoundedPool::work() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      logf("{} сбой фоновой задачи: {}", tag_, e.what());
    } catch (...) {
      logf("{} сбой фоновой задачи", tag_);
    }
    task = nullptr;  // what it holds goes before the lock is taken again
    l.lock();
    --busy_;
  }
}

}  // namespace platform
