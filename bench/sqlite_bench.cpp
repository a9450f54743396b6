// The cost of the store database layer (rewrite cache, pool, argument and
// result conversion) against the same statements through the bare SQLite C
// API, in the same run, on the same kind of file and connection settings.
//
//   build with -DZK_BENCH=ON, then: build/bench/sqlite_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sqlitedb/db.h"
#include "sqlitedb/internal.h"

using namespace sqlitedb;

namespace {

const char* kSchema =
    "-- CreateTable\n"
    "CREATE TABLE \"items\" (\n"
    "    \"id\" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,\n"
    "    \"name\" TEXT NOT NULL COLLATE MYSQL_CI,\n"
    "    \"qty\" INTEGER NOT NULL DEFAULT 0,\n"
    "    \"price\" DECIMAL NOT NULL DEFAULT 0,\n"
    "    \"updated_at\" DATETIME NOT NULL\n"
    ");\n"
    "\n-- CreateTable\n"
    "CREATE TABLE \"shifts\" (\n"
    "    \"id\" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,\n"
    "    \"status\" TEXT NOT NULL DEFAULT 'open' COLLATE MYSQL_CI,\n"
    "    \"webkassa_z_report_id\" TEXT COLLATE MYSQL_CI,\n"
    "    \"webkassa_shift_number\" INTEGER\n"
    ");\n"
    "\n-- CreateTable\n"
    "CREATE TABLE \"daily_reports\" (\n"
    "    \"id\" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI,\n"
    "    \"data\" JSON\n"
    ");\n";

// Each run of a benchmark writes to a file of its own.
std::string freshName(const std::string& stem) {
  static int runs = 0;
  return stem + "-" + std::to_string(++runs) + ".db";
}

const char* kRead = "SELECT id, name, qty, price, updated_at FROM items WHERE id = ?";
const char* kInsert = "INSERT INTO items (id, name, qty, price, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3))";
const char* kInsertBare =
    "INSERT INTO items (id, name, qty, price, updated_at) VALUES (?, ?, ?, ?, strftime('%Y-%m-%d %H:%M:%f','now'))";

struct Fixture {
  std::string dir;
  std::vector<std::string> ids;

  Fixture() {
    char tmpl[] = "/tmp/zk-sqlite-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    DB db = openWithSchema(dir + "/read.db", kSchema);
    Tx tx = db.begin(platform::Context::background());
    for (int i = 0; i < 20000; ++i) {
      std::string id = "cl" + std::to_string(1000000 + i * 7919 % 1000000) + "abcdefghijkl";
      ids.push_back(id);
      tx.exec(platform::Context::background(), kInsert, id, "Товар " + std::to_string(i), i % 50, i * 10.5);
    }
    tx.commit();
    db.close();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

sqlite3* bareOpen(const std::string& path, const char* sync) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::string err;
  detail::installFunctions(db, err);  // the same collation and functions
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  sqlite3_exec(db, (std::string("PRAGMA synchronous=") + sync).c_str(), nullptr, nullptr, nullptr);
  return db;
}

// ---- point reads ----

void BM_PointRead_Layer(benchmark::State& st) {
  Fixture& f = fixture();
  DB db = openWithSchema(f.dir + "/read.db", kSchema);
  auto ctx = platform::Context::background();
  std::mt19937 rng(1);
  for (auto _ : st) {
    const std::string& id = f.ids[rng() % f.ids.size()];
    auto row = db.queryRow(ctx, kRead, id);
    benchmark::DoNotOptimize(row);
  }
  db.close();
}

void BM_PointRead_Bare(benchmark::State& st) {
  Fixture& f = fixture();
  sqlite3* db = bareOpen(f.dir + "/read.db", "FULL");
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(db, kRead, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  std::mt19937 rng(1);
  for (auto _ : st) {
    const std::string& id = f.ids[rng() % f.ids.size()];
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(s) == SQLITE_ROW) {
      // Copy the values out, as any caller must.
      std::string a(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0));
      std::string b(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), sqlite3_column_bytes(s, 1));
      long long q = sqlite3_column_int64(s, 2);
      double p = sqlite3_column_double(s, 3);
      std::string t(reinterpret_cast<const char*>(sqlite3_column_text(s, 4)), sqlite3_column_bytes(s, 4));
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      benchmark::DoNotOptimize(q);
      benchmark::DoNotOptimize(p);
      benchmark::DoNotOptimize(t);
    }
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// Both kinds of read in the same loop, one after the other, so that the load
// of a shared machine falls on both alike; the counters give the mean of
// each and the layer's share.
void BM_PointRead_Paired(benchmark::State& st) {
  Fixture& f = fixture();
  DB db = openWithSchema(f.dir + "/read.db", kSchema);
  sqlite3* bare = bareOpen(f.dir + "/read.db", "FULL");
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(bare, kRead, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  auto ctx = platform::Context::background();
  std::mt19937 rng(1);
  using clock = std::chrono::steady_clock;
  clock::duration tb{}, tl{};
  auto bareRead = [&](const std::string& id) {
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(s) == SQLITE_ROW) {
      std::string a(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0));
      std::string b(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), sqlite3_column_bytes(s, 1));
      long long q = sqlite3_column_int64(s, 2);
      double p = sqlite3_column_double(s, 3);
      std::string t(reinterpret_cast<const char*>(sqlite3_column_text(s, 4)), sqlite3_column_bytes(s, 4));
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      benchmark::DoNotOptimize(q);
      benchmark::DoNotOptimize(p);
      benchmark::DoNotOptimize(t);
    }
    sqlite3_reset(s);
  };
  auto layerRead = [&](const std::string& id) {
    auto row = db.queryRow(ctx, kRead, id);
    benchmark::DoNotOptimize(row);
  };
  bool bareFirst = true;
  for (auto _ : st) {
    // Each pair reads its own random row; the order alternates so that
    // neither side always finds the other's pages warm.
    const std::string& idb = f.ids[rng() % f.ids.size()];
    const std::string& idl = f.ids[rng() % f.ids.size()];
    if (bareFirst) {
      auto t0 = clock::now();
      bareRead(idb);
      auto t1 = clock::now();
      layerRead(idl);
      auto t2 = clock::now();
      tb += t1 - t0;
      tl += t2 - t1;
    } else {
      auto t0 = clock::now();
      layerRead(idl);
      auto t1 = clock::now();
      bareRead(idb);
      auto t2 = clock::now();
      tl += t1 - t0;
      tb += t2 - t1;
    }
    bareFirst = !bareFirst;
  }
  double n = static_cast<double>(st.iterations());
  double bare_ns = std::chrono::duration<double, std::nano>(tb).count() / n;
  double layer_ns = std::chrono::duration<double, std::nano>(tl).count() / n;
  st.counters["bare_ns"] = bare_ns;
  st.counters["layer_ns"] = layer_ns;
  st.counters["extra_pct"] = (layer_ns / bare_ns - 1) * 100;
  sqlite3_finalize(s);
  sqlite3_close(bare);
  db.close();
}

// ---- single-row inserts, each in its own immediate transaction ----

void insertLayer(benchmark::State& st, const char* sync) {
  Fixture& f = fixture();
  std::string path = freshName(f.dir + "/ins-layer-" + sync);
  DB db = openWithSchema(path, kSchema);
  auto ctx = platform::Context::background();
  // One thread uses one pooled connection: the setting holds for the run.
  db.exec(ctx, std::string("PRAGMA synchronous=") + sync);
  long long n = 0;
  for (auto _ : st) {
    Tx tx = db.begin(ctx);
    tx.exec(ctx, kInsert, "L" + std::to_string(n), "Товар", n % 50, 10.5);
    tx.commit();
    ++n;
  }
  db.close();
}

void insertBare(benchmark::State& st, const char* sync) {
  Fixture& f = fixture();
  std::string path = freshName(f.dir + "/ins-bare-" + sync);
  {
    DB made = openWithSchema(path, kSchema);
    made.close();
  }
  sqlite3* db = bareOpen(path, sync);
  sqlite3_stmt *begin, *ins, *commit;
  sqlite3_prepare_v3(db, "BEGIN IMMEDIATE", -1, SQLITE_PREPARE_PERSISTENT, &begin, nullptr);
  sqlite3_prepare_v3(db, kInsertBare, -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
  sqlite3_prepare_v3(db, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit, nullptr);
  long long n = 0;
  for (auto _ : st) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    std::string id = "B" + std::to_string(n);
    sqlite3_bind_text(ins, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, "Товар", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 3, n % 50);
    sqlite3_bind_double(ins, 4, 10.5);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_step(commit);
    sqlite3_reset(commit);
    ++n;
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(ins);
  sqlite3_finalize(commit);
  sqlite3_close(db);
}

void BM_Insert_Layer_Full(benchmark::State& st) { insertLayer(st, "FULL"); }
void BM_Insert_Bare_Full(benchmark::State& st) { insertBare(st, "FULL"); }
void BM_Insert_Layer_Normal(benchmark::State& st) { insertLayer(st, "NORMAL"); }
void BM_Insert_Bare_Normal(benchmark::State& st) { insertBare(st, "NORMAL"); }

}  // namespace

BENCHMARK(BM_PointRead_Bare);
BENCHMARK(BM_PointRead_Layer);
BENCHMARK(BM_PointRead_Paired);
BENCHMARK(BM_Insert_Bare_Full);
BENCHMARK(BM_Insert_Layer_Full);
BENCHMARK(BM_Insert_Bare_Normal);
BENCHMARK(BM_Insert_Layer_Normal);

BENCHMARK_MAIN();
