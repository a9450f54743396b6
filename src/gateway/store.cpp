// The store database at start: only an existing store is served (init-sqlite
// makes one); a store that another program holds (a backup tool, an
// antivirus) is opened in the background as soon as it is released, and the
// modules built on it answer from then on.
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "platform/log.h"
#include "sqlitedb/db.h"
#include "sqlitedb/tools.h"

namespace gateway {

namespace {

constexpr auto kStoreRetry = std::chrono::seconds(3);
constexpr auto kStoreRetryLog = std::chrono::minutes(1);

}  // namespace

void Gateway::openStore() {
  std::string addr = databaseURL(cfg_);
  try {
    db_ = openDB(addr);
  } catch (const sqlitedb::OpenError& e) {
    platform::logf("[ДВЕРЬ] база кассы недоступна ядру: {}", e.what());
    if (e.fault() != sqlitedb::OpenFault::locked) {
      dbFault_ = e.what();
      return;
    }
    // The handle exists at once, so the modules start on it; its statements
    // are refused with the cause until the background open succeeds.
    std::string path = sqlitedb::Path(addr);
    db_ = std::make_shared<sqlitedb::DB>(sqlitedb::OpenLater(path, e.what()));
    platform::logf("[ДВЕРЬ] база кассы {}: открываю снова каждые {} с", path, kStoreRetry.count());
    spawn([this, db = db_, path] { retryStore(db, path); });
  } catch (const std::exception& e) {
    platform::logf("[ДВЕРЬ] база кассы недоступна ядру: {}", e.what());
    // Without an address the modules say so in their own words.
    if (!addr.empty()) dbFault_ = e.what();
    return;
  }
  auto db = db_;
  closers_.push_back([db] { db->close(); });
}

void Gateway::retryStore(std::shared_ptr<sqlitedb::DB> db, std::string path) {
  auto logged = std::chrono::steady_clock::now();
  while (!done_.waitFor(kStoreRetry)) {
    try {
      db->finishOpen();
      platform::logf("[ДВЕРЬ] база кассы {} открыта", path);
      return;
    } catch (const sqlitedb::OpenError& e) {
      if (e.fault() != sqlitedb::OpenFault::locked) {
        // Damaged, gone or read-only meanwhile: nothing more is tried.
        platform::logf("[ДВЕРЬ] база кассы недоступна ядру: {}", e.what());
        return;
      }
      auto now = std::chrono::steady_clock::now();
      if (now - logged >= kStoreRetryLog) {
        logged = now;
        platform::logf("[ДВЕРЬ] база кассы всё ещё недоступна ядру: {}", e.what());
      }
    }
  }
}

std::string Gateway::dbProblem() const {
  if (!dbFault_.empty()) return dbFault_;
  return db_ ? db_->pending() : std::string();
}

}  // namespace gateway
