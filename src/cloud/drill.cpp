// The weekly restore drill: the newest snapshot in the cloud is downloaded,
// checked, decrypted and restored into a scratch copy beside the live
// database, seven key tables are counted in both, and the verdict goes to
// the cloud. The live database is only read; nothing of a drill survives it.
#include <filesystem>

#include "catalog/cloud/ax.h"
#include "catalog/cloudbackup/snapfile.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "cloud/backup.h"
#include "cloud/native.h"
#include "platform/log.h"
#include "sqlitedb/db.h"

namespace cloud {

namespace {

// Chains member lookups through operator[], as in at(at(list, "data"), "snapshots").
const json::Value& at(const json::Value& v, std::string_view k) { return v[k]; }

// The tables counted in both the restored copy and the live database, and whose counts decide
// pass.
const char* const kTables[] = {"sales", "sale_items", "cash_book", "shifts", "settings", "products", "returns"};

// Returns the first column of the first row, or 0 when the query yields nothing.
int64_t oneCount(const sqlitedb::DB& db, const platform::Context& ctx, const std::string& sql) {
  auto row = db.query(ctx, sql);
  if (row.empty() || row[0].size() == 0) return 0;
  return row[0][0].asInt();
}

// What a kind of drill does between the decryption and the verdict.
struct DrillKind {
  // sqlite selects the quoting of table names, the demand for a SQLite snapshot, and the log line.
  // The lambdas fill in what differs per database.
  bool sqlite = true;
  std::string outPath;                          // the decrypted copy
  std::function<void()> restore;                // loads the copy (MySQL)
  std::function<int64_t(const char*)> restored; // a table's rows in the copy; throws
  std::function<int64_t()> tables;              // tables in the copy (0 on failure)
  std::function<void()> cleanup;                // the copy's own clean-up
};

// The newest snapshot is taken as the first entry of the cloud's list. It is downloaded and
// decrypted into k.outPath and, for MySQL, loaded by restore. Each table is then counted in both
// copies, the verdict is set, and the scratch files are removed. The report is posted whether the
// drill passed, failed or stopped early.
json::Value drill(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, int64_t stamp,
                  const std::string& encPath, DrillKind& k) {
  const auto start = a.now();
  json::Object steps;
  json::Object report{{"ok", false}, {"steps", json::Object{}}};
  if (k.sqlite) report.set("db", "sqlite");
  json::Value early;
  net::Headers h;
  h.set(t.hdr, t.key);
  try {
    const json::Value list =
        catalog::ax(ctx, "GET", t.url + "/api/sync/snapshot/list", h, nullptr, {}, std::chrono::milliseconds(20000));
    const json::Value& snaps = at(at(list, "data"), "snapshots");
    // No snapshots is an early result for the caller. The posted report still says ok false,
    // without this reason.
    if (!snaps.isArray() || snaps.asArray().empty()) {
      early = json::Map{{"ok", false}, {"reason", "в облаке ещё нет снимков"}};
    } else {
      const json::Value& first = snaps.asArray()[0];
      report.set("snapshotId", at(first, "id"));
      // A SQLite till can check only a SQLite snapshot, so a MySQL dump on top of the list ends
      // the drill early.
      if (k.sqlite && catalog::jsOrEmpty(at(first, "dbName")) != "sqlite") {
        early = json::Map{{"ok", false},
                          {"reason", "последний снимок — дамп MySQL, касса на SQLite: ждём первого снимка SQLite"}};
      } else {
        Downloaded d = downloadSnapshot(a, ctx, t, at(first, "id"), encPath);
        steps.set("download", json::Object{{"size", d.bytes}, {"checksumOk", true}});
        // steps is written into the report after each stage, so a later exception leaves a report
        // showing how far the drill got.
        report.set("steps", steps);
        catalog::decryptSnapshot(encPath, catalog::jsOrEmpty(at(d.info, "keyHex")), catalog::jsOrEmpty(at(d.info, "iv")),
                                 catalog::jsOrEmpty(at(d.info, "authTag")), k.outPath);
        steps.set("decrypt", json::Object{{"sqlSize", catalog::fileSize(k.outPath)}});
        report.set("steps", steps);
        if (k.restore) k.restore();
        json::Object live, restored;
        bool pass = true;
        const auto& db = a.products().db();
        for (const char* table : kTables) {
          const int64_t r = k.restored(table);
          const int64_t l = oneCount(db, ctx, k.sqlite ? "SELECT COUNT(*) FROM \"" + std::string(table) + "\""
                                                       : "SELECT COUNT(*) FROM `" + std::string(table) + "`");
          restored.set(table, r);
          live.set(table, l);
          // The live database may have grown since the snapshot, so only a copy with more rows
          // than live fails. For example, 100 sales in the snapshot and 120 live passes, and 130
          // in the snapshot would fail.
          if (l < r) pass = false;
        }
        const int64_t tables = k.tables();
        steps.set("restore", json::Object{{"tables", tables}, {"live", live}, {"restored", restored}});
        report.set("steps", steps);
        // get cannot miss here, because the loop set every table in kTables.
        const int64_t sales = restored.get("sales")->asInt(), settings = restored.get("settings")->asInt();
        // Passing needs every live count at or above the copy's, at least 40 tables, and at least
        // one row each in sales and settings.
        const bool ok = pass && tables >= 40 && sales >= 1 && settings >= 1;
        report.set("ok", ok);
        report.set("durationMs",
                   static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(a.now() - start).count()));
        if (!ok)
          report.set("reason", tables < 40                       ? "мало таблиц"
                               : sales > 0 && settings > 0 ? "в снимке строк больше, чем в базе"
                                                           : "нет данных");
        if (k.sqlite)
          platform::logf("[DRILL] учения на SQLite {}: таблиц {}, чеков в снимке {}", ok ? "пройдены" : "ПРОВАЛЕНЫ",
                         tables, sales);
        else
          platform::logf("[DRILL] учения {}: таблиц {}, продаж {}, касса {}, за {}мс", ok ? "ПРОЙДЕНЫ" : "ПРОВАЛЕНЫ",
                         tables, sales, restored.get("cash_book")->asInt(),
                         report.get("durationMs")->asInt());
      }
    }
  } catch (const std::exception& e) {
    // An exception from any stage, whether list, download, decrypt, restore or count, leaves ok
    // false with the error text, and clean-up and the post still run.
    report.set("ok", false);
    report.set("error", std::string(e.what()));
    if (k.sqlite)
      platform::logf("[DRILL] учения на SQLite: {}", e.what());
    else
      platform::logf("[DRILL] {}", e.what());
  }
  // The copy's own clean-up runs first, then the encrypted file, the decrypted copy and its SQLite
  // side files are removed, whatever the outcome.
  if (k.cleanup) k.cleanup();
  catalog::removeFile(encPath);
  catalog::removeFile(k.outPath);
  for (const char* s : {"-wal", "-shm", "-journal"}) catalog::removeFile(k.outPath + s);
  (void)stamp;
  try {
    const json::Value body = report;
    // Posted under a background context, so a cancelled caller context does not stop the verdict
    // from reaching the cloud. A failed post is dropped.
    catalog::ax(platform::Context::background(), "POST", t.url + "/api/sync/snapshot/drill", h, &body, {},
                std::chrono::milliseconds(15000));
  } catch (const std::exception&) {
    // the cloud hears of the next drill
  }
  // An early result goes to the caller in place of the report.
  if (!early.isNull()) return early;
  return json::Value(std::move(report));
}

int64_t stampOf(CloudNative& a) {
  // Milliseconds since the epoch, which name the scratch files and the scratch database, and so
  // keep drills started at different moments apart.
  return std::chrono::duration_cast<std::chrono::milliseconds>(a.now().time_since_epoch()).count();
}

}  // namespace

json::Value runDrill(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  try {
    const auto t = a.resolveCloud(ctx, branch);
    // Missing cloud settings give a reason, and an exception thrown before drill's own handler,
    // such as in resolveCloud, gives an error.
    if (!t) return json::Map{{"ok", false}, {"reason", "облако не настроено"}};
    return sqliteStore(a) ? runDrillSQLite(a, ctx, *t) : runDrillMySQL(a, ctx, *t);
  } catch (const std::exception& e) {
    platform::logf("[DRILL] {}", e.what());
    return json::Map{{"ok", false}, {"error", std::string(e.what())}};
  }
}

json::Value runDrillSQLite(CloudNative& a, const platform::Context& ctx, const CloudTarget& t) {
  const int64_t stamp = stampOf(a);
  const std::string dir = catalog::backupScratchDir(a.cfg().DataDir);
  DrillKind k;
  k.outPath = dir + "/drill-" + std::to_string(stamp) + ".db";
  // The copy is opened read-only on its first count. The lambdas capture locals by reference,
  // which holds because drill returns before this function does.
  std::optional<sqlitedb::DB> copy;
  auto open = [&]() -> const sqlitedb::DB& {
    if (!copy) copy = sqlitedb::OpenRO(k.outPath);
    return *copy;
  };
  // A failing count throws into drill's handler, while a failing table count gives 0, which then
  // fails on the 40-table rule.
  k.restored = [&](const char* table) { return oneCount(open(), ctx, "SELECT COUNT(*) FROM \"" + std::string(table) + "\""); };
  k.tables = [&]() -> int64_t {
    try {
      return oneCount(open(), ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    } catch (const std::exception&) {
      return 0;
    }
  };
  k.cleanup = [&] {
    if (copy) copy->close();
    copy.reset();
  };
  return drill(a, ctx, t, stamp, dir + "/drill-" + std::to_string(stamp) + ".enc", k);
}

json::Value runDrillMySQL(CloudNative& a, const platform::Context& ctx, const CloudTarget& t) {
  const int64_t stamp = stampOf(a);
  const std::string dir = catalog::backupScratchDir(a.cfg().DataDir);
  // The dump is loaded into a scratch database on the same server, named by the stamp. Counts go
  // through the live connection with schema-qualified names.
  const std::string scratch = "zenk_drill_" + std::to_string(stamp);
  DrillKind k;
  k.sqlite = false;
  k.outPath = dir + "/drill-" + std::to_string(stamp) + ".sql";
  k.restore = [&] {
    // The scratch database is created first with utf8mb4, and then the dump file is fed to the
    // client on stdin.
    mysqlExec(a, ctx, "",
              "CREATE DATABASE `" + scratch + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", false);
    mysqlExec(a, ctx, scratch, k.outPath, true);
  };
  k.restored = [&](const char* table) {
    return oneCount(a.products().db(), ctx, "SELECT COUNT(*) FROM `" + scratch + "`.`" + std::string(table) + "`");
  };
  k.tables = [&]() -> int64_t {
    try {
      auto row = a.products().db().queryRow(
          ctx, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ?", scratch);
      return row && row->size() ? (*row)[0].asInt() : 0;
    } catch (const std::exception&) {
      return 0;
    }
  };
  // Dropped with a background context so the drop is still tried when the drill's context was
  // cancelled.
  k.cleanup = [&] {
    try {
      mysqlExec(a, platform::Context::background(), "", "DROP DATABASE IF EXISTS `" + scratch + "`", false);
    } catch (const std::exception&) {
      // a scratch database left behind; nothing retries it
    }
  };
  return drill(a, ctx, t, stamp, dir + "/drill-" + std::to_string(stamp) + ".enc", k);
}

void mysqlExec(CloudNative& a, const platform::Context& ctx, const std::string& database,
               const std::string& statementOrFile, bool isFile) {
  // Builds client arguments from DATABASE_URL. The password goes to mysqlCmd apart from the
  // argument list, a database is a positional argument, and a statement is passed with -e while a
  // file goes to stdin.
  const catalog::DbConn c = catalog::parseDbURL(a.env("DATABASE_URL"));
  std::vector<std::string> args = {"--user=" + c.user, "--host=" + c.host, "--port=" + c.port,
                                   "--default-character-set=utf8mb4"};
  if (!database.empty()) args.push_back(database);
  if (!isFile) {
    args.push_back("-e");
    args.push_back(statementOrFile);
  }
  platform::ChildCommand cmd =
      catalog::mysqlCmd(catalog::findMysqlClient(catalog::findMysqlDump(a.cfg().InstallPath)), args, c.password);
  if (isFile) cmd.stdinPath = statementOrFile;
  platform::Child child(cmd, ctx);
  const platform::ChildExit x = child.wait();
  // A failed client run is a failure, whatever its error output says.
  if (!x.ok())
    throw std::runtime_error("mysql код " + std::to_string(catalog::exitCode(x)) + ": " + catalog::jsSlice(x.err, 200));
}

}  // namespace cloud
