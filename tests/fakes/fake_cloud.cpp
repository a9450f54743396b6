#include "fakes/fake_cloud.h"

#include <memory>
#include <mutex>

#include "json/json.h"

namespace fakes {

FakeCloud::FakeCloud() = default;

Reply FakeCloud::envelope(int status, const std::string& dataJson, const std::string& message) {
  std::string body = "{\"success\":" + std::string(status < 300 ? "true" : "false") +
                     ",\"message\":" + json::marshal(json::Value(message));
  if (!dataJson.empty()) body += ",\"data\":" + dataJson;
  body += "}";
  return Reply::json(status, body);
}

Reply FakeCloud::failure(int status, const std::string& message) {
  return Reply::json(status, json::marshal(json::Map{{"success", false}, {"message", message}}));
}

Reply FakeCloud::htmlPage(int status) {
  Reply r;
  r.status = status;
  r.body = "<html><head><title>" + std::to_string(status) +
           " Bad Gateway</title></head><body><center><h1>Bad Gateway</h1></center></body></html>\n";
  r.headers.set("Content-Type", "text/html");
  return r;
}

Reply FakeCloud::cut() { return Reply::cutShort(); }

void FakeCloud::ok(const std::string& methodPath, const std::string& dataJson, const std::string& message,
                   int status) {
  srv_.on(methodPath, envelope(status, dataJson, message));
}

void FakeCloud::fail(const std::string& methodPath, int status, const std::string& message) {
  srv_.on(methodPath, failure(status, message));
}

void FakeCloud::html(const std::string& methodPath, int status) { srv_.on(methodPath, htmlPage(status)); }

void FakeCloud::badJSON(const std::string& methodPath, int status) {
  Reply r = Reply::json(status, "{\"success\": tru");
  srv_.on(methodPath, r);
}

void FakeCloud::cutShort(const std::string& methodPath) { srv_.on(methodPath, cut()); }

void FakeCloud::silent(const std::string& methodPath, std::chrono::milliseconds d) {
  Reply r = envelope(200, "null");
  r.delay = d;
  srv_.on(methodPath, r);
}

void FakeCloud::sequence(const std::string& methodPath, std::vector<Reply> replies) {
  struct Turn {
    std::mutex mu;
    size_t next = 0;
    std::vector<Reply> replies;
  };
  auto t = std::make_shared<Turn>();
  t->replies = std::move(replies);
  srv_.on(methodPath, [t](const Recorded&) {
    std::lock_guard l(t->mu);
    size_t i = std::min(t->next, t->replies.size() - 1);
    ++t->next;
    return t->replies[i];
  });
}

std::string FakeCloud::refusedURL() { return "http://127.0.0.1:" + std::to_string(freePort()); }

}  // namespace fakes
