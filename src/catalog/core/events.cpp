#include "catalog/core/events.h"

#include <deque>
#include <thread>

#include "legacy/legacy.h"
#include "platform/log.h"

namespace catalog {

bool Life::enter() {
  std::lock_guard l(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void Life::leave() {
  {
    std::lock_guard l(mu_);
    --running_;
  }
  cv_.notify_all();
}

void Life::close() {
  std::unique_lock l(mu_);
  closed_ = true;
  done.cancel();
  cv_.wait(l, [&] { return running_ == 0; });
}

void runInBackground(const Handler& h, std::function<void(const platform::Context& done)> f) {
  std::shared_ptr<Life> life = h.life;
  if (!life || !life->enter()) return;
  std::thread([life, f = std::move(f)] {
    try {
      f(life->done);
    } catch (const std::exception& e) {
      platform::logf("[СПРАВОЧНИКИ] фоновая задача: {}", e.what());
    } catch (...) {
      platform::logLine("[СПРАВОЧНИКИ] фоновая задача: unknown exception");
    }
    life->leave();
  }).detach();
}

namespace {

constexpr size_t kEmitRoom = 4096;
constexpr auto kEmitLimit = std::chrono::seconds(3);

struct EmitJob {
  std::shared_ptr<Life> life;
  ::legacy::Client* l = nullptr;
  std::string br;
  std::string event;
  json::Value payload;
};

// The one queue of the process and its one sender. Made on first use and
// never destroyed: the sender runs until the process ends.
class EmitQueue {
 public:
  EmitQueue() {
    std::thread([this] { run(); }).detach();
  }

  // False when the queue is full.
  bool push(EmitJob job) {
    {
      std::lock_guard l(mu_);
      if (jobs_.size() >= kEmitRoom) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  size_t size() {
    std::lock_guard l(mu_);
    return jobs_.size();
  }

 private:
  void run() {
    while (true) {
      EmitJob job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A job of a service that has gone is dropped: its client may be gone too.
      if (!job.life->enter()) continue;
      try {
        job.l->Emit(job.life->done.withTimeout(kEmitLimit), "branch:" + job.br, job.event, job.payload);
      } catch (const std::exception& e) {
        platform::logf("[СОБЫТИЯ] {} не ушло: {}", job.event, e.what());
      } catch (...) {
        platform::logf("[СОБЫТИЯ] {} не ушло: unknown exception", job.event);
      }
      job.life->leave();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EmitJob> jobs_;
};

EmitQueue& emitQ() {
  static EmitQueue* q = new EmitQueue();  // intentionally never destroyed
  return *q;
}

}  // namespace

void emit(Products& p, const std::string& br, const std::string& event, json::Value payload) {
  EmitJob job{p.Handler->life, p.Handler->legacy, br, event, std::move(payload)};
  if (!emitQ().push(std::move(job))) platform::logf("[СОБЫТИЯ] очередь переполнена, {} пропущено", event);
}

size_t emitQueued() { return emitQ().size(); }

void changed(const Handler& h, const std::string& br) {
  ::legacy::Client* lg = h.legacy;
  runInBackground(h, [lg, br](const platform::Context& done) {
    try {
      lg->Emit(done.withTimeout(kEmitLimit), "branch:" + br, "product:changed", json::Map{});
    } catch (const std::exception& e) {
      platform::logf("[СПРАВОЧНИКИ] событие экранам не ушло: {}", e.what());
    }
  });
}

}  // namespace catalog
