#include "sqlitedb/db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "sqlitedb/internal.h"
#include "sqlitedb/rewrite.h"
#include "sqlitedb/schema.h"

namespace sqlitedb {
namespace detail {

// Receives each row; may move from it. false stops the statement.
using RowSink = std::function<bool(Row&)>;

namespace {

[[noreturn]] void throwContext(const platform::Context& ctx) {
  throw DbError(ctx.expired() ? "context deadline exceeded" : "context canceled");
}

struct StmtInfo {
  sqlite3_stmt* stmt = nullptr;
  std::shared_ptr<const std::vector<Column>> cols;
  std::vector<bool> times;  // per column: text gets the time conversion
  bool multi = false;       // not cached: finalized after the run
  bool busy = false;        // running (a row callback may start another statement)
};

}  // namespace

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Conn {
  sqlite3* db = nullptr;
  bool plain = false;  // the engine's own SQL: no rewriting, no conversions
  const platform::Context* ctx = nullptr;  // of the running call, for the progress check
  // The columns of the last statement run (for results without rows).
  std::shared_ptr<const std::vector<Column>> lastCols;
  // Prepared statements by the handler's own text (before rewriting).
  std::unordered_map<std::string, StmtInfo, TextHash, std::equal_to<>> stmts;

  ~Conn() {
    for (auto& [k, s] : stmts) sqlite3_finalize(s.stmt);
    if (db) sqlite3_close_v2(db);
  }
};

struct Options {
  std::string path;
  bool readOnly = false;
  bool plain = false;
  bool create = true;  // the engine may create the file
  int maxConns = 4;
};

// Set on the thread that runs the open of a pending store: its statements
// pass the gate.
thread_local bool tOpening = false;

struct Pool {
  Options opt;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;
  int waiting = 0;  // callers waiting for a connection
  bool closed = false;
  std::string pending;  // not empty: the store is not open yet, statements are refused with this

  explicit Pool(Options o) : opt(std::move(o)) {}

  std::unique_ptr<Conn> connect();
  Conn* acquire(const platform::Context& ctx);
  void release(Conn* c) noexcept;
  void close();
};

namespace {

int progressCheck(void* p) {
  auto* c = static_cast<Conn*>(p);
  return (c->ctx && c->ctx->cancelled()) ? 1 : 0;
}

void execPlain(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(msg, rc);
  }
}

}  // namespace

std::unique_ptr<Conn> Pool::connect() {
  auto c = std::make_unique<Conn>();
  int flags = SQLITE_OPEN_NOMUTEX |
              (opt.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | (opt.create ? SQLITE_OPEN_CREATE : 0)));
  int rc = sqlite3_open_v2(opt.path.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c->db ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc);
    throw DbError(msg, rc);
  }
  sqlite3_extended_result_codes(c->db, 1);
  std::string err;
  rc = installFunctions(c->db, err);
  if (rc != SQLITE_OK) throw DbError(err, rc);
  sqlite3_progress_handler(c->db, 1000, progressCheck, c.get());
  c->plain = opt.plain;
  if (opt.plain) {
    sqlite3_busy_timeout(c->db, 5000);
    execPlain(c->db, "PRAGMA journal_mode=WAL");
  } else if (opt.readOnly) {
    sqlite3_busy_timeout(c->db, 10000);
  } else {
    sqlite3_busy_timeout(c->db, 5000);
    execPlain(c->db, "PRAGMA journal_mode=WAL");
    execPlain(c->db, "PRAGMA foreign_keys=ON");
    execPlain(c->db, "PRAGMA synchronous=FULL");
  }
  return c;
}

Conn* Pool::acquire(const platform::Context& ctx) {
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    if (closed) throw DbError("sql: database is closed");
    if (!pending.empty() && !tOpening) throw DbError(pending, SQLITE_BUSY);
    if (ctx.cancelled()) throwContext(ctx);
    if (!idle.empty()) {
      Conn* c = idle.back().release();
      idle.pop_back();
      return c;
    }
    if (open < opt.maxConns) {
      ++open;
      l.unlock();
      try {
        return connect().release();
      } catch (...) {
        l.lock();
        --open;
        if (waiting > 0) cv.notify_one();
        throw;
      }
    }
    // Wait for a connection, waking now and then to look at the context.
    ++waiting;
    cv.wait_for(l, std::chrono::milliseconds(50));
    --waiting;
  }
}

void Pool::release(Conn* c) noexcept {
  if (!c) return;
  c->ctx = nullptr;
  std::unique_ptr<Conn> owned(c);
  std::lock_guard<std::mutex> l(mu);
  if (closed) {
    --open;
    return;  // owned closes it
  }
  idle.push_back(std::move(owned));
  if (waiting > 0) cv.notify_one();
}

void Pool::close() {
  std::vector<std::unique_ptr<Conn>> gone;
  {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    open -= static_cast<int>(idle.size());
    gone.swap(idle);
  }
  cv.notify_all();
}

namespace {

// Holds a connection for one call and marks the call's context on it.
struct Lease {
  Pool* pool;
  Conn* conn;
  Lease(Pool* p, const platform::Context& ctx) : pool(p), conn(p->acquire(ctx)) { conn->ctx = &ctx; }
  ~Lease() { pool->release(conn); }
};

struct CtxMark {
  Conn& c;
  const platform::Context* prev;
  CtxMark(Conn& conn, const platform::Context& ctx) : c(conn), prev(conn.ctx) { c.ctx = &ctx; }
  ~CtxMark() { c.ctx = prev; }
};

bool onlyBlanks(const char* tail) {
  if (!tail) return true;
  for (; *tail; ++tail)
    if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != ';') return false;
  return true;
}

void describe(StmtInfo& si, bool plain) {
  int n = sqlite3_column_count(si.stmt);
  auto cols = std::make_shared<std::vector<Column>>();
  cols->reserve(static_cast<size_t>(n));
  si.times.assign(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(si.stmt, i);
    const char* decl = sqlite3_column_decltype(si.stmt, i);
    cols->push_back({name ? name : "", decl ? decl : ""});
    si.times[static_cast<size_t>(i)] = !plain && convertsTimes(decl);
  }
  si.cols = std::move(cols);
}

[[noreturn]] void failEngine(Conn& c, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && c.ctx && c.ctx->cancelled()) throwContext(*c.ctx);
  throwMapped(sqlite3_errmsg(c.db), rc);
}

void bindArgs(Conn& c, sqlite3_stmt* st, std::span<const Arg> args, std::vector<std::string>& keep) {
  int want = sqlite3_bind_parameter_count(st);
  if (static_cast<size_t>(want) != args.size())
    throw DbError("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  for (int i = 0; i < want; ++i) {
    const Arg& a = args[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::Null:
        rc = sqlite3_bind_null(st, i + 1);
        break;
      case Arg::Kind::Bool:
      case Arg::Kind::Int:
        rc = sqlite3_bind_int64(st, i + 1, a.intValue());
        break;
      case Arg::Kind::Double:
        rc = sqlite3_bind_double(st, i + 1, a.doubleValue());
        break;
      case Arg::Kind::Blob:
        rc = sqlite3_bind_blob64(st, i + 1, a.textValue().data(), a.textValue().size(), SQLITE_STATIC);
        break;
      case Arg::Kind::Json:
        rc = sqlite3_bind_text64(st, i + 1, a.textValue().data(), a.textValue().size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Arg::Kind::Time:
      case Arg::Kind::Text: {
        const std::string& s = a.textValue();
        if (a.kind() == Arg::Kind::Time || (!c.plain && isoArgShape(s))) {
          Arg n = NormalizeArg(a);
          if (n.kind() == Arg::Kind::Text && (a.kind() == Arg::Kind::Time || n.textValue() != s)) {
            keep.push_back(n.textValue());
            rc = sqlite3_bind_text64(st, i + 1, keep.back().data(), keep.back().size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
          }
        }
        rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(c.db), rc);
  }
}

Value readValue(sqlite3_stmt* st, int i, bool times) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value::integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return Value::real(sqlite3_column_double(st, i));
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(st, i);
      return Value::blob(std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
      Time t;
      if (times && dateLike(s, t)) return Value::time(t);
      return Value::text(std::string(s));
    }
    default:
      return Value::null();
  }
}

// Resets a statement when the call leaves it, whatever the way out.
struct ResetGuard {
  sqlite3_stmt* st;
  bool finalize;
  ~ResetGuard() {
    if (finalize) {
      sqlite3_finalize(st);
    } else {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
};

// Runs one prepared statement. rowFn == nullptr: execution (rows are
// stepped through and dropped).
void runOne(Conn& c, StmtInfo& si, std::span<const Arg> args, ExecResult* res,
            const RowSink* rowFn) {
  std::vector<std::string> keep;
  struct BusyMark {
    StmtInfo& s;
    explicit BusyMark(StmtInfo& x) : s(x) { s.busy = true; }
    ~BusyMark() { s.busy = false; }
  } busy(si);
  ResetGuard g{si.stmt, si.multi};
  bindArgs(c, si.stmt, args, keep);
  if (!si.cols) describe(si, c.plain);
  c.lastCols = si.cols;
  int n = static_cast<int>(si.cols->size());
  for (;;) {
    int rc = sqlite3_step(si.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) failEngine(c, rc);
    if (!rowFn) continue;
    std::vector<Value> vals;
    vals.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) vals.push_back(readValue(si.stmt, i, si.times[static_cast<size_t>(i)]));
    Row row(si.cols, std::move(vals));
    if (!(*rowFn)(row)) break;
  }
  if (res) {
    res->rowsAffected = sqlite3_changes64(c.db);
    res->lastInsertId = sqlite3_last_insert_rowid(c.db);
  }
}

}  // namespace

// Runs the statement text (one statement, or several in a row) on a
// connection: rewritten, prepared once per connection and text, bound.
void run(Conn& c, const platform::Context& ctx, std::string_view sql, std::span<const Arg> args, ExecResult* res,
         const RowSink* rowFn) {
  if (ctx.cancelled()) throwContext(ctx);
  CtxMark mark(c, ctx);
  auto it = c.stmts.find(sql);
  bool nested = false;  // the same text is running already on this connection
  if (it != c.stmts.end()) {
    if (!it->second.busy) {
      runOne(c, it->second, args, res, rowFn);
      return;
    }
    nested = true;
  }
  std::string text = c.plain ? std::string(sql) : Rewrite(sql);
  const char* p = text.c_str();
  const char* end = p + text.size();
  bool first = true;
  size_t argPos = 0;
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(c.db, p, static_cast<int>(end - p), SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      failEngine(c, rc);
    }
    if (!st) break;  // only blanks or a comment left
    bool single = first && onlyBlanks(tail) && !nested;
    if (single && c.stmts.size() >= 512) {
      // Bounded: drop every prepared statement that is not running.
      for (auto i = c.stmts.begin(); i != c.stmts.end();) {
        if (i->second.busy) {
          ++i;
          continue;
        }
        sqlite3_finalize(i->second.stmt);
        i = c.stmts.erase(i);
      }
    }
    if (single) {
      auto [pos, ok] = c.stmts.emplace(std::string(sql), StmtInfo{st, nullptr, {}, false, false});
      (void)ok;
      runOne(c, pos->second, args, res, rowFn);
      return;
    }
    // Several statements: each takes the arguments it has places for.
    StmtInfo si{st, nullptr, {}, true, false};
    size_t want = static_cast<size_t>(sqlite3_bind_parameter_count(st));
    if (argPos + want > args.size()) {
      sqlite3_finalize(st);
      throw DbError("sql: expected more arguments, got " + std::to_string(args.size()));
    }
    runOne(c, si, args.subspan(argPos, want), res, rowFn);
    argPos += want;
    first = false;
    p = tail;
  }
}

}  // namespace detail

using detail::Conn;
using detail::Pool;

namespace {

Pool& livePool(const std::shared_ptr<Pool>& p) {
  if (!p) throw DbError("sql: database is closed");
  return *p;
}

}  // namespace

ExecResult DB::execv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args) const {
  detail::Lease l(&livePool(pool_), ctx);
  ExecResult res;
  detail::run(*l.conn, ctx, sql, args, &res, nullptr);
  return res;
}

Result DB::queryv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args) const {
  detail::Lease l(&livePool(pool_), ctx);
  Result r;
  std::vector<Row>& rows = r.rows();
  detail::RowSink f = [&](Row& row) {
    rows.push_back(std::move(row));
    return true;
  };
  detail::run(*l.conn, ctx, sql, args, nullptr, &f);
  std::vector<Row> moved = std::move(rows);
  r = Result(std::move(l.conn->lastCols));
  r.rows() = std::move(moved);
  return r;
}

std::optional<Row> DB::queryRowv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args) const {
  detail::Lease l(&livePool(pool_), ctx);
  std::optional<Row> out;
  detail::RowSink f = [&](Row& row) {
    out = std::move(row);
    return false;
  };
  detail::run(*l.conn, ctx, sql, args, nullptr, &f);
  return out;
}

void DB::queryEach(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args,
                   const std::function<bool(const Row&)>& each) const {
  detail::Lease l(&livePool(pool_), ctx);
  detail::RowSink f = [&](Row& row) { return each(row); };
  detail::run(*l.conn, ctx, sql, args, nullptr, &f);
}

Tx DB::begin(const platform::Context& ctx) const {
  Pool& p = livePool(pool_);
  Conn* c = p.acquire(ctx);
  try {
    detail::run(*c, ctx, "BEGIN IMMEDIATE", {}, nullptr, nullptr);
  } catch (...) {
    p.release(c);
    throw;
  }
  return Tx(pool_, c);
}

void DB::ping(const platform::Context& ctx, std::chrono::milliseconds timeout) const {
  platform::Context c = ctx.withTimeout(timeout);
  detail::Lease l(&livePool(pool_), c);
  detail::run(*l.conn, c, "SELECT 1", {}, nullptr, nullptr);
}

void DB::close() const {
  if (pool_) pool_->close();
}

// ---- Tx ----

Tx::Tx(Tx&& o) noexcept : pool_(std::move(o.pool_)), conn_(o.conn_) { o.conn_ = nullptr; }

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    rollback();
    pool_ = std::move(o.pool_);
    conn_ = o.conn_;
    o.conn_ = nullptr;
  }
  return *this;
}

Tx::~Tx() { rollback(); }

detail::Conn& Tx::live() {
  if (!conn_) throw DbError("sql: transaction has already been committed or rolled back");
  return *conn_;
}

ExecResult Tx::execv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  ExecResult res;
  detail::run(live(), ctx, sql, args, &res, nullptr);
  return res;
}

Result Tx::queryv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Result r;
  std::vector<Row> rows;
  detail::RowSink f = [&](Row& row) {
    rows.push_back(std::move(row));
    return true;
  };
  detail::run(live(), ctx, sql, args, nullptr, &f);
  r = Result(std::move(conn_->lastCols));
  r.rows() = std::move(rows);
  return r;
}

std::optional<Row> Tx::queryRowv(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  std::optional<Row> out;
  detail::RowSink f = [&](Row& row) {
    out = std::move(row);
    return false;
  };
  detail::run(live(), ctx, sql, args, nullptr, &f);
  return out;
}

void Tx::queryEach(const platform::Context& ctx, std::string_view sql, std::span<const Arg> args,
                   const std::function<bool(const Row&)>& each) {
  detail::RowSink f = [&](Row& row) { return each(row); };
  detail::run(live(), ctx, sql, args, nullptr, &f);
}

void Tx::release() noexcept {
  if (conn_ && pool_) pool_->release(conn_);
  conn_ = nullptr;
}

void Tx::commit() {
  Conn& c = live();
  static const platform::Context never = platform::Context::background();
  try {
    detail::run(c, never, "COMMIT", {}, nullptr, nullptr);
  } catch (...) {
    rollback();
    throw;
  }
  release();
}

void Tx::rollback() noexcept {
  if (!conn_) return;
  if (!sqlite3_get_autocommit(conn_->db)) {
    static const platform::Context never = platform::Context::background();
    try {
      detail::run(*conn_, never, "ROLLBACK", {}, nullptr, nullptr);
    } catch (...) {
      // The transaction is over either way.
    }
  }
  release();
}

// ---- opening ----

namespace {

std::shared_ptr<Pool> makePool(const std::string& path, bool readOnly, int maxConns) {
  detail::Options o;
  o.path = path;
  o.readOnly = readOnly;
  o.maxConns = maxConns;
  return std::make_shared<Pool>(std::move(o));
}

// The store's folder and the store file itself are made private before the
// engine opens the file: its -wal and -shm files take the store's mode.
void makeFolderAndFile(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (std::error_code ec = platform::makePrivateDirs(dir.string()))
      throw DbError("mkdir " + dir.string() + ": " + ec.message());
  }
  if (std::error_code ec = platform::createPrivateFile(path)) throw DbError("open " + path + ": " + ec.message());
}

}  // namespace

DB openWithSchema(const std::string& path, std::string_view schema) {
  makeFolderAndFile(path);
  DB db;
  db.pool_ = makePool(path, false, 4);
  try {
    initWith(platform::Context::background(), db, schema);
  } catch (...) {
    db.close();
    throw;
  }
  return db;
}

DB Open(const std::string& path) { return openWithSchema(path, Schema()); }

DB OpenPlain(const std::string& path, int maxConns) {
  // Private from its creation, as the store (an error shows at the first
  // statement).
  platform::createPrivateFile(path);
  detail::Options o;
  o.path = path;
  o.plain = true;
  o.maxConns = maxConns < 1 ? 1 : maxConns;
  DB db;
  db.pool_ = std::make_shared<Pool>(std::move(o));
  return db;
}

namespace {

// The file checks of a serving open: there, a regular non-empty file that
// may be written and that begins as an SQLite store does.
void checkStoreFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw OpenError(OpenFault::missing, path, "файла нет — создайте базу командой «zenk-core init-sqlite " + path + "»");
    throw OpenError(OpenFault::other, path, std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw OpenError(OpenFault::folder, path, "на месте файла базы папка");
  if (!S_ISREG(st.st_mode)) throw OpenError(OpenFault::other, path, "не обычный файл");
  if (st.st_size == 0)
    throw OpenError(OpenFault::empty, path, "файл пуст — создайте базу командой «zenk-core init-sqlite " + path + "»");
  // A store marked read-only is left so, even for an account that could
  // write it anyway.
  if (!(st.st_mode & S_IWUSR) || ::access(path.c_str(), R_OK | W_OK) != 0)
    throw OpenError(OpenFault::readOnly, path, "файл только для чтения — кассе нужно право записи");
  char head[16] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OpenError(OpenFault::other, path, std::strerror(errno));
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "SQLite format 3", 16) != 0)
    throw OpenError(OpenFault::damaged, path, "файл не база SQLite (повреждён или чужой файл)");
}

OpenError classify(const std::string& path, const DbError& e) {
  switch (e.code() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return OpenError(OpenFault::locked, path, std::string("файл занят другой программой (") + e.what() + ")", e.code());
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return OpenError(OpenFault::damaged, path, std::string("файл повреждён (") + e.what() + ")", e.code());
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return OpenError(OpenFault::readOnly, path, std::string("нет права записи (") + e.what() + ")", e.code());
    default:
      return OpenError(OpenFault::other, path, e.what(), e.code());
  }
}

}  // namespace

DB OpenLater(const std::string& path, const std::string& reason) {
  detail::Options o;
  o.path = path;
  o.create = false;
  DB db;
  db.pool_ = std::make_shared<Pool>(std::move(o));
  db.pool_->pending = reason.empty() ? std::string("база кассы ещё не открыта") : reason;
  return db;
}

DB OpenExisting(const std::string& path) {
  DB db = OpenLater(path, "база кассы открывается");
  try {
    db.finishOpen();
  } catch (...) {
    db.close();
    throw;
  }
  return db;
}

void DB::finishOpen() const {
  Pool& p = livePool(pool_);
  {
    std::lock_guard l(p.mu);
    if (p.pending.empty()) return;
  }
  try {
    checkStoreFile(p.opt.path);
  } catch (const OpenError& e) {
    std::lock_guard l(p.mu);
    p.pending = e.what();
    throw;
  }
  struct Opening {
    Opening() { detail::tOpening = true; }
    ~Opening() { detail::tOpening = false; }
  } opening;
  auto dropIdle = [&p] {
    std::vector<std::unique_ptr<Conn>> gone;
    std::lock_guard l(p.mu);
    p.open -= static_cast<int>(p.idle.size());
    gone.swap(p.idle);
  };
  try {
    initWith(platform::Context::background(), *this, Schema());
  } catch (const DbError& e) {
    dropIdle();
    const auto* oe = dynamic_cast<const OpenError*>(&e);
    OpenError why = oe ? *oe : classify(p.opt.path, e);
    std::lock_guard l(p.mu);
    p.pending = why.what();
    throw why;
  }
  std::lock_guard l(p.mu);
  p.pending.clear();
}

std::string DB::pending() const {
  if (!pool_) return "";
  std::lock_guard l(pool_->mu);
  return pool_->pending;
}

DB OpenRO(const std::string& path) {
  DB db;
  db.pool_ = makePool(path, true, 2);
  return db;
}

}  // namespace sqlitedb
