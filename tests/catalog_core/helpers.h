#pragma once
// Shared pieces of the catalog core tests: a temporary folder, a real store
// database (schema and first data) in it, and a catalog service over it with
// a legacy client that has no legacy server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "catalog/core/products.h"
#include "legacy/legacy.h"
#include "net/http.h"
#include "platform/context.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace cctest {

inline platform::Context bg() { return platform::Context::background(); }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zk-catcore-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A store with its first data (one branch, the owner, the default settings)
// and a catalog service over it. seed false: the schema only, no rows.
struct Store {
  explicit Store(bool seed = true) {
    ::setenv("INITIAL_OWNER_PASSWORD", "4321", 1);  // no random password in the log
    db = sqlitedb::Open(dir.file("store.db"));
    if (seed) sqlitedb::Seed(bg(), db, 4);
    lg = std::make_unique<legacy::Client>("off", dir.file("data"));
    svc = catalog::NewProducts(
        db, lg.get(),
        [this](net::ResponseWriter& w, net::Request& r) {
          ++fallbackCalls;
          fallbackBody = r.readBody();
          w.header().set("Content-Type", "text/plain");
          w.writeHeader(299);
          w.write("fallback");
        },
        dir.path());
  }
  ~Store() {
    svc.reset();
    db.close();
  }
  std::string branch() const {
    auto row = db.queryRow(bg(), "SELECT id FROM branches ORDER BY id LIMIT 1");
    return row ? (*row)[0].asText() : std::string();
  }
  std::int64_t count(const std::string& sql) const { return db.queryRow(bg(), sql)->values().at(0).asInt(); }

  TempDir dir;
  sqlitedb::DB db;
  std::unique_ptr<legacy::Client> lg;
  std::shared_ptr<catalog::Products> svc;
  std::atomic<int> fallbackCalls{0};
  std::string fallbackBody;
};

}  // namespace cctest
