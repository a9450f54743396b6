#pragma once
// Realtime events to the screens of a branch, and the bookkeeping of the
// background tasks of a catalog service.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// The background tasks of one service. A task runs between enter() (false
// once the service is closing: the task must not start) and leave(). close()
// cancels `done`, refuses new tasks and waits for the running ones.
struct Life {
  platform::Context done = platform::Context::background().withCancel();
  bool enter();
  void leave();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

// Queues the event for the room "branch:" + br and returns at once. One
// process-wide queue of 4096 events with one sender, which sends them in
// order through the service's legacy client (3 s each); a full queue drops
// the event with "[СОБЫТИЯ] очередь переполнена, %s пропущено", a failed send
// logs "[СОБЫТИЯ] %s не ушло: %v". The payload is sent as handed over.
void emit(Products& p, const std::string& br, const std::string& event, json::Value payload);

// "product:changed" with {} to the room "branch:" + br, on a task of its own
// with a 3 s limit (not through the queue); a failure logs
// "[СПРАВОЧНИКИ] событие экранам не ушло: %v".
void changed(const Handler& h, const std::string& br);
inline void changed(const Products& p, const std::string& br) { changed(*p.Handler, br); }

// Events waiting in the queue now (not counting one being sent).
size_t emitQueued();

// Runs f on a task of its own, counted in the service's life (so the service
// waits for it when it goes); f gets the service's `done` context, cancelled
// when the service closes. Nothing runs once the service is closing.
void runInBackground(const Handler& h, std::function<void(const platform::Context& done)> f);

}  // namespace catalog
