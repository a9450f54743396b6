#pragma once
// The action journal: what staff did to the shop's working documents
// through the API, and which attempts failed and why. It wraps the whole
// route table; a request that matches a rule (journal/rules.h) is recorded
// after its handler has answered, on the request's own thread, in the
// journal's own SQLite file "core.db" of the data folder, so it works
// without the store database. Rows stay by a retention policy per kind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace legacy {
class Client;
}

namespace journal {

using Clock = std::chrono::system_clock;

struct Recorded;  // one finished request on its way into the journal

// One journal row as the read route answers it.
struct Entry {
  int64_t ID = 0;
  std::string Kind, DocID;
  std::string At;  // the moment in the stored form (stamp)
  std::string UserID, UserName, Action;
  int Status = 0;
  json::Value Detail;  // an object
};

class Journal {
 public:
  // Creates the data folder (0700, with parents) and opens "core.db" in it
  // with the journal's table. Throws std::runtime_error:
  // "каталог данных <dir>: <error>" or "журнал действий: <error>".
  static std::unique_ptr<Journal> Open(const std::string& dataDir, legacy::Client* legacy);
  ~Journal();

  // The handler that records journalled requests and passes every request
  // on to `next`.
  net::Handler Wrap(net::Handler next);
  // "GET /api/journal".
  net::Handler ReadHandler();

  // Rows newest first; a limit outside 1..500 reads 200. kind and docID
  // filter when not empty. Throws sqlitedb::DbError.
  std::vector<Entry> List(const platform::Context& ctx, const std::string& kind, const std::string& docID,
                          int64_t limit);
  // The policy of a kind: the configured one, else the default, else "success".
  std::string Keep(const std::string& kind) const;
  // Replaces the configured policies with the given entries whose value is
  // "success", "day" or "month" (others are dropped).
  void SetKeep(const std::map<std::string, std::string>& keep);
  // Deletes rows older than their kind's policy allows. Throws on the first
  // failure.
  void Prune(const platform::Context& ctx);
  void Close();

  // The clock (tests set it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  Journal() = default;
  void record(const Recorded& rec);

  sqlitedb::DB db_;
  legacy::Client* legacy_ = nullptr;
  mutable std::mutex mu_;
  std::atomic<int64_t> pending_{0};
  std::map<std::string, std::string> sessions_;  // branch → current receiving session
  std::map<std::string, std::string> keep_;
};

// A moment in UTC as RFC 3339 with up to nine fraction digits, trailing
// zeros (and a bare point) dropped, and "Z".
std::string stamp(Clock::time_point t);

// A request body or query object made fit to store: members whose key names
// a secret (pin, password, passwd, token, secret, card, cvv, otp,
// authorization; any letter case, anywhere in the key) are dropped at every
// depth; texts are cut to 200 characters and "…"; lists keep 50 elements;
// objects and lists nested below depth 2 become "…".
json::Value clean(const json::Value& v, int depth);

// Whether a key names a secret that is never stored.
bool denied(std::string_view key);

}  // namespace journal
