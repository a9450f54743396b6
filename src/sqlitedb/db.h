#pragma once
// The store database: an SQLite file that the handlers address in the MySQL
// dialect. Every statement passes Rewrite, every argument NormalizeArg, every
// failure the duplicate-key mapping, every result row the time conversion.
//
//   auto db = sqlitedb::Open("/data/zenk.db");
//   db.exec(ctx, "UPDATE users SET name = ? WHERE id = ?", name, id);
//   auto rows = db.query(ctx, "SELECT id, login FROM users WHERE branch_id = ?", branch);
//   for (const auto& r : rows) use(r["id"].str(), r["login"].str());
//   auto tx = db.begin(ctx);          // BEGIN IMMEDIATE: holds the write lock
//   tx.exec(ctx, "INSERT ...", ...);
//   tx.commit();                      // destruction without commit rolls back
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "sqlitedb/value.h"

namespace sqlitedb {

namespace detail {
struct Pool;
struct Conn;
}  // namespace detail

class Tx;

// A database handle: cheap to copy, copies share one pool of connections;
// safe to use from many threads at once.
class DB {
 public:
  DB() = default;

  bool valid() const { return static_cast<bool>(pool_); }

  template <class... A>
  ExecResult exec(const platform::Context& ctx, std::string_view sql, A&&... args) const {
    const Arg a[] = {Arg(), Arg(std::forward<A>(args))...};
    return execv(ctx, sql, std::span<const Arg>(a + 1, sizeof...(A)));
  }
  template <class... A>
  Result query(const platform::Context& ctx, std::string_view sql, A&&... args) const {
    const Arg a[] = {Arg(), Arg(std::forward<A>(args))...};
    return queryv(ctx, sql, std::span<const Arg>(a + 1, sizeof...(A)));
  }
  // The first row, or nullopt when the statement gives none.
  template <class... A>
  std::optional<Row> queryRow(const platform::Context& ctx, std::string_view sql, A&&... args) const {
    const Arg a[] = {Arg(), Arg(std::forward<A>(args))...};
    return queryRowv(ctx, sql, std::span<const Arg>(a + 1, sizeof...(A)));
  }

  // The same with a list of arguments built at run time.
  ExecResult execv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args) const;
  Result queryv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args) const;
  std::optional<Row> queryRowv(const platform::Context& ctx, std::string_view sql,
                               std::span<const Arg> args) const;
  // Streams the rows to `each` (return false to stop); the columns come with
  // every row. Nothing is kept after the call.
  void queryEach(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args,
                 const std::function<bool(const Row&)>& each) const;

  // BEGIN IMMEDIATE on a connection of its own.
  Tx begin(const platform::Context& ctx) const;

  // Takes a connection within `timeout` (and the context) and checks it.
  void ping(const platform::Context& ctx, std::chrono::milliseconds timeout) const;

  // Closes the idle connections now and the busy ones when they come back;
  // later calls fail. Closing twice is harmless.
  void close() const;

  // A handle of OpenLater: tries the open again (the checks and the schema
  // work of OpenExisting); throws OpenError. Nothing to do once open.
  void finishOpen() const;
  // Why statements are refused while the open waits; "" once open.
  std::string pending() const;

 private:
  friend DB OpenLater(const std::string& path, const std::string& reason);
  friend DB Open(const std::string& path);
  friend DB OpenRO(const std::string& path);
  friend DB OpenPlain(const std::string& path, int maxConns);
  friend class Tx;
  friend DB openWithSchema(const std::string& path, std::string_view schema);
  std::shared_ptr<detail::Pool> pool_;
};

// A transaction on one connection. Movable, not copyable; destroyed without
// commit() it rolls back.
class Tx {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  template <class... A>
  ExecResult exec(const platform::Context& ctx, std::string_view sql, A&&... args) {
    const Arg a[] = {Arg(), Arg(std::forward<A>(args))...};
    return execv(ctx, sql, std::span<const Arg>(a + 1, sizeof...(A)));
  }
  template <class... A>
  Result query(const platform::Context& ctx, std::string_view sql, A&&... args) {
    const Arg a[] = {Arg(), Arg(std::forward<A>(args))...};
    return queryv(ctx, sql, std::span<const Arg>(a + 1, sizeof...(A)));
  }
  template <class... A>
  std::optional<Row> queryRow(const platform::Context& ctx, std::string_view sql, A&&... args) {
    const Arg a[] = {Arg(), Arg(std::forward<A>(args))...};
    return queryRowv(ctx, sql, std::span<const Arg>(a + 1, sizeof...(A)));
  }
  ExecResult execv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args);
  Result queryv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args);
  std::optional<Row> queryRowv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args);
  void queryEach(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args,
                 const std::function<bool(const Row&)>& each);

  // Commits; a failed commit rolls back and throws. Either way the
  // transaction is over and the connection goes back to the pool.
  void commit();
  // Rolls back (errors ignored); harmless when already over.
  void rollback() noexcept;
  bool active() const { return conn_ != nullptr; }

 private:
  friend class DB;
  Tx(std::shared_ptr<detail::Pool> pool, detail::Conn* conn) : pool_(std::move(pool)), conn_(conn) {}
  detail::Conn& live();
  void release() noexcept;
  std::shared_ptr<detail::Pool> pool_;
  detail::Conn* conn_ = nullptr;
};

// Opens (creating the folder and the file) the main store database:
// WAL, busy time-out 5000 ms, foreign keys on, synchronous FULL, every
// transaction BEGIN IMMEDIATE, at most 4 connections; then Init brings the
// file to the embedded schema. Throws DbError.
DB Open(const std::string& path);

// Why a store could not be opened for serving.
enum class OpenFault { missing, empty, folder, readOnly, locked, damaged, other };

class OpenError : public DbError {
 public:
  OpenError(OpenFault fault, const std::string& path, const std::string& cause, int code = 0)
      : DbError("база кассы " + path + ": " + cause, code), fault_(fault) {}
  OpenFault fault() const { return fault_; }

 private:
  OpenFault fault_;
};

// Opens a store for serving: the file must be there, be a non-empty SQLite
// store and be writable; nothing is ever created (a missing or empty file
// is OpenFault::missing / empty: the store is made by init-sqlite only).
// Then the options and schema work of Open. Throws OpenError naming the
// file and the cause (locked: another program holds the file).
DB OpenExisting(const std::string& path);

// A handle on a store that another program holds: every statement fails
// with `reason` (a DbError with the busy code) until finishOpen succeeds.
DB OpenLater(const std::string& path, const std::string& reason);

// A read-only handle (busy time-out 10000 ms, at most 2 connections, no
// schema work, the file is not created: the first statement fails instead).
DB OpenRO(const std::string& path);

// A handle that speaks the engine's own SQL, for files of the core that are
// not the store (the action journal): statements are not rewritten, texts
// are bound as given (a time argument is still bound as the stored time
// text), result texts are never turned into times. WAL, busy time-out
// 5000 ms, at most `maxConns` connections; the file is created on first use
// (its folder must exist); no schema work.
DB OpenPlain(const std::string& path, int maxConns);

// Open with another schema text in place of the embedded one (tests and
// tools that build small databases).
DB openWithSchema(const std::string& path, std::string_view schema);

}  // namespace sqlitedb
