#pragma once
// The shared receiving drafts: live goods-receiving documents that several
// devices edit at once (the till's invoice of a branch, a phone's private
// invoice, the reconciliation of a pending supply). Every edit is an op on
// a line or on the header; lines carry versions so that a stale edit is
// refused instead of lost; every change is journalled. The drafts live in
// "core.db" of the data folder (shared with the action journal) on a handle
// of their own: one connection, the engine's own SQL.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace receiving {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// The address of a draft. The effective scope is Scope, or "invoice".
struct Key {
  std::string Branch;
  std::string Scope;
  std::string scope() const { return Scope.empty() ? "invoice" : Scope; }
};

struct Line {
  std::string Key;
  std::int64_t Version = 0;
  json::Value Data;  // a Map
  std::string Text;  // the stored JSON of Data (empty for a line made in memory)
};

struct Doc {
  std::string ID, BranchID, Status;
  std::int64_t Version = 0;
  json::Value Header;  // a Map
  std::vector<Line> Lines;
  std::string UpdatedAt;  // stamp text ("0001-01-01T00:00:00Z" when unreadable)
};

// One edit as a client sends it: "line", "header" or "remove".
struct Op {
  std::string Op;
  std::string Key;
  std::int64_t Version = 0;
  std::optional<json::Value> Data;  // an object; absent (or null) when not sent
};

struct Result {
  std::optional<receiving::Doc> Doc;
  std::vector<std::string> Conflicts;
};

struct Actor {
  std::string UserID, UserName, Device;
};

// A journal row as the API answers it (members in this order).
json::Value entryJSON(std::int64_t id, const std::string& at, const std::string& userId,
                      const std::string& userName, const std::string& device, const std::string& action,
                      json::Value detail);

class ErrTooBig : public std::runtime_error {
 public:
  ErrTooBig() : std::runtime_error("черновик накладной слишком большой") {}
};
class ErrBadOp : public std::runtime_error {
 public:
  ErrBadOp() : std::runtime_error("операция черновика не разобрана") {}
};

// A posted draft's record: its branch and the answer its device got.
struct PostedRecord {
  std::string Branch;
  std::string Response;
};

inline constexpr size_t kMaxLineBytes = 65536;
inline constexpr size_t kMaxHeaderBytes = 2097152;

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
std::string stamp(Time t);

class Store {
 public:
  // Creates the folder (0700) and opens "core.db" in it; brings the tables
  // to the current form. Throws std::runtime_error with the texts
  // "каталог данных %s: %v" or "схема core.db: %v".
  static std::unique_ptr<Store> Open(const std::string& dataDir, Clock clock = {});
  ~Store();
  void Close();

  std::optional<Doc> Get(const platform::Context& ctx, const Key& key);
  Result Apply(const platform::Context& ctx, const Key& key, const Actor& actor, const std::vector<Op>& ops);
  // reason "posted" (the draft and its journal are deleted) or "discarded".
  // Gives whether a draft was closed.
  bool Finish(const platform::Context& ctx, const Key& key, const std::string& reason, const Actor& actor,
              const std::string& arrivalId);
  // The open draft's journal, oldest first (an array of entries).
  json::Value Journal(const platform::Context& ctx, const Key& key);
  // Discards phone and supply drafts untouched for 14 days; deletes posted
  // records and closed drafts older than `age`.
  void Prune(const platform::Context& ctx, std::chrono::system_clock::duration age);

  // Posting's record of posted drafts.
  std::optional<PostedRecord> Posted(const platform::Context& ctx, const std::string& docId);
  // Records the answer and deletes the draft, in one transaction.
  void MarkPosted(const platform::Context& ctx, const Key& key, const std::string& docId,
                  const std::string& arrivalId, const std::string& response);
  // A "post.fail" journal entry; its own failure is ignored.
  void PostFailed(const platform::Context& ctx, const std::string& docId, int status, const std::string& message,
                  const Actor& actor) noexcept;

  // Tests: fails the next MarkPosted calls with this text while it is set.
  std::function<void()> beforeMarkPosted;

 private:
  Store() = default;
  Time now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  sqlitedb::DB db_;
  Clock clock_;
};

}  // namespace receiving
