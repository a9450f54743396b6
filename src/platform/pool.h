#pragma once
// A small bounded pool of worker threads for optional background work: a
// task is taken only while fewer than `size` tasks are queued or running;
// otherwise it is refused at once, so a burst never piles up threads or
// queued work. Threads start on demand and end with the pool.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class BoundedPool {
 public:
  // `tag` prefixes the log line of a task that throws.
  BoundedPool(size_t size, std::string tag);
  // Waits for the running and queued tasks, then ends the threads.
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Runs `task` on a worker; false (and nothing runs) when the pool is full.
  bool tryRun(std::function<void()> task);
  size_t size() const { return size_; }
  // Tasks accepted and not finished.
  size_t busy() const;

 private:
  void work();

  const size_t size_;
  const std::string tag_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform
