// The restore of a store onto a clean till from one of its cloud
// snapshots: the progress record the restore screen polls, the start with
// its refusals, the background run (list, download, decrypt, check and
// prepare the copy), the restart that lets the gateway swap the copy in,
// and after it the finishing: the catalogue and the rows the cloud got
// after the snapshot (the day delta), and the retry of a failed restore.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "catalog/admin/secrets.h"
#include "catalog/cloud/ax.h"
#include "catalog/cloudbackup/restoredelta.h"
#include "catalog/cloudbackup/snapfile.h"
#include "catalog/cloudsync/mirrorreg.h"
#include "catalog/core/cuid2.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/products.h"
#include "cloud/backup.h"
#include "cloud/native.h"
#include "cloud/restore.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "sqlitedb/rewrite.h"

namespace cloud {

namespace {

namespace fs = std::filesystem;

// Looks up key k of v through the json library's const operator[]; every field read in this file
// goes through it.
const json::Value& at(const json::Value& v, std::string_view k) { return v[k]; }

// Returns a when catalog::truthy holds for it, else b when it is truthy, else a null value. The
// caller's argument therefore wins over the field kept in the previous record.
json::Value firstTruthy(const json::Value& a, const json::Value& b) {
  if (catalog::truthy(a)) return a;
  if (catalog::truthy(b)) return b;
  return json::Value();
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which
// callers hand to json::tryParse as if the file held no record.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The progress record sits in DataDir, next to the restore working directory that restoreRun
// empties and makes again on each run.
fs::path statePath(CloudNative& a) { return fs::path(a.cfg().DataDir) / "restore-state.json"; }
fs::path restoreDir(CloudNative& a) { return fs::path(a.cfg().DataDir) / "restore"; }

std::string iso(std::chrono::system_clock::time_point t) { return mysqldb::JSTime(t); }

// The count of a table in a database handle; throws.
int64_t tableCount(const sqlitedb::DB& db, const platform::Context& ctx, const std::string& table) {
  // The table name is pasted into the SQL, so callers pass only fixed names such as the five in
  // prepareRestoredDB. A query that returns no row or no column counts as 0.
  auto row = db.queryRow(ctx, "SELECT COUNT(*) FROM " + table);
  return row && row->size() ? (*row)[0].asInt() : 0;
}

// Clears the flag that restoreStart and restoreFinishIfPending take with compare_exchange, so the
// next run can start.
void busyOff(CloudNative& a) { a.restoreBusy.exchange(false); }

}  // namespace

std::string isoNow(CloudNative& a) { return iso(a.now()); }

// ---- the progress record

json::Value readRestore(CloudNative& a) {
  // Accepts either a Map or another object kind. The pairs of the other kind are copied into a
  // Map, so callers can always index and patch a Map.
  auto v = json::tryParse(fileText(statePath(a)));
  json::Map rec;
  if (v && v->isAnyObject()) {
    if (v->isMap())
      rec = v->asMap();
    else
      for (const auto& kv : v->asObject()) rec.set(kv.K, kv.V);
  }
  // A record without a truthy state reads as idle. This includes a missing or unparsable file, so
  // restoreStart and restoreRetry always compare against a defined state.
  if (!catalog::truthy(at(json::Value(rec), "state"))) rec.set("state", "idle");
  return rec;
}

void writeRestore(CloudNative& a, json::Value rec) {
  // Anything that is not a Map is written as an empty Map that carries only updatedAt.
  if (!rec.isMap()) rec = json::Map{};
  rec["updatedAt"] = isoNow(a);
  // A truthy result from makePrivateDirs ends the call before the file is written, so the record
  // on disk stays as it was.
  if (platform::makePrivateDirs(a.cfg().DataDir)) return;
  platform::writePrivateFile(statePath(a).string(), writeIndented(rec));
}

// Read, patch, write: only the keys present in patch change, and every other field of the stored
// record is kept.
void setRestore(CloudNative& a, const json::Map& patch) {
  json::Value rec = readRestore(a);
  for (const auto& kv : patch) rec[kv.K] = kv.V;
  writeRestore(a, std::move(rec));
  // Only a patch with a string message is logged. A percent in the same patch is put in front, as
  // in "60% " followed by the message.
  if (const json::Value* m = patch.get("message"); m && m->isString()) {
    const json::Value* p = patch.get("percent");
    platform::logf("[ВОССТАНОВЛЕНИЕ] {}{}", p ? catalog::valueText(*p) + "% " : std::string(), m->asString());
  }
}

// ---- the start and the run

json::Value restoreStart(CloudNative& a, const platform::Context& ctx, const json::Value& snapshotId,
                         const json::Value& storeName, const json::Value& snapshotAt) {
  // A MySQL store is refused with 501 before any other check or any change to the record.
  if (!sqliteStore(a))
    throw catalog::HttpError(501, "Восстановление из копии на кассе с MySQL — через scripts\\restore-from-cloud.ps1");
  const json::Value prev = readRestore(a);
  // Refuses with 409 when the live store has sales, unless the previous record is in state failed.
  // That exception lets restoreRetry call this again on a till that already holds rows.
  if (count(a, ctx, "SELECT COUNT(*) FROM sales") > 0 && !(at(prev, "state") == json::Value("failed")))
    throw catalog::HttpError(
        409, "На этой кассе уже есть продажи — восстановление из копии возможно только на чистую установку");
  // Only one run at a time: the flag moves from false to true here. A second caller gets 409 and
  // leaves the flag with the run that holds it.
  bool expected = false;
  if (!a.restoreBusy.compare_exchange_strong(expected, true))
    throw catalog::HttpError(409, "Восстановление уже идёт");
  // runId is "r" plus the milliseconds since the epoch in lowercase hex. For example,
  // 1700000000000 ms gives "r18bcfe56800".
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.now().time_since_epoch()).count();
  std::stringstream hex;
  hex << std::hex << ms;
  const std::string runId = "r" + hex.str();
  // The record is rewritten whole, so fields of a failed run such as error are dropped. Only the
  // three identifying fields fall back to the previous record.
  json::Map rec{{"runId", runId},
                {"state", "running"},
                {"stage", "list"},
                {"percent", 1},
                {"message", "Ищу копию в облаке"},
                {"snapshotId", firstTruthy(snapshotId, at(prev, "snapshotId"))},
                {"storeName", firstTruthy(storeName, at(prev, "storeName"))},
                {"snapshotAt", firstTruthy(snapshotAt, at(prev, "snapshotAt"))},
                {"startedAt", isoNow(a)}};
  writeRestore(a, rec);
  try {
    // The task runs restoreRun with a two-hour limit. Any std::exception becomes state failed with
    // its text, and the flag is cleared after either outcome.
    a.background([&a](const platform::Context& done) {
      try {
        restoreRun(a, done.withTimeout(std::chrono::hours(2)));
      } catch (const std::exception& e) {
        platform::logf("[ВОССТАНОВЛЕНИЕ] {}", e.what());
        setRestore(a, json::Map{{"state", "failed"},
                                {"error", std::string(e.what())},
                                {"message", "Не удалось: " + std::string(e.what())}});
      }
      busyOff(a);
    });
  } catch (...) {
    // If scheduling the task throws, the flag is released so that a later start is not refused as
    // busy.
    busyOff(a);
    throw;
  }
  return json::Map{{"runId", runId}};
}

// Skips non-objects and any entry whose dbName is not "sqlite". It returns the first entry whose
// id, compared as valueText, equals wanted; otherwise the first sqlite entry. A falsy wanted
// always takes the first one.
json::Value pickSnapshot(const json::Value& list, const json::Value& wanted) {
  const json::Value* first = nullptr;
  if (!list.isArray()) return json::Value();
  for (const auto& rec : list.asArray()) {
    if (!rec.isAnyObject() || !(at(rec, "dbName") == json::Value("sqlite"))) continue;
    if (catalog::truthy(wanted) && catalog::valueText(at(rec, "id")) == catalog::valueText(wanted)) return rec;
    if (!first) first = &rec;
  }
  return first ? *first : json::Value();
}

void upsertSettingIn(const platform::Context& ctx, const sqlitedb::DB& db, const std::string& branch,
                     const std::string& key, const json::Value& value) {
  // Stores the value as JSON text and updates by key alone. When no row changes, it inserts one
  // with the id "restore-" plus the key under the given branch.
  const std::string text = json::marshal(value);
  if (db.exec(ctx, "UPDATE settings SET value = ?, updated_at = CURRENT_TIMESTAMP WHERE `key` = ?", text, key)
          .rowsAffected > 0)
    return;
  db.exec(ctx,
          "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)",
          "restore-" + key, branch, key, text);
}

std::map<std::string, int64_t> prepareRestoredDB(CloudNative& a, const platform::Context& ctx,
                                                 const std::string& path, const std::string& oldKey) {
  // The connection details come from the running till's cloud-connect.json, not from the copy, and
  // a truthy storeKey is required.
  auto conn = json::tryParse(fileText(fs::path(a.cfg().DataDir) / "cloud-connect.json"));
  if (!conn || !conn->isAnyObject() || !catalog::truthy(at(*conn, "storeKey")))
    throw std::runtime_error(
        "нет реквизитов подключения к облаку (cloud-connect.json) — подключите кассу кодом заново");
  // The storeKey is sealed with the copy's key when oldKey is set, else with this till's
  // ENCRYPTION_KEY. This matches the key file restoreRun writes beside the copy only in the first
  // case.
  const std::string sealed = catalog::EncryptSecretWith(oldKey.empty() ? a.env("ENCRYPTION_KEY") : oldKey,
                                                        catalog::valueText(at(*conn, "storeKey")));
  sqlitedb::DB db;
  try {
    db = sqlitedb::Open(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("база из копии не открылась: ") + e.what());
  }
  // The guard closes the handle on every exit, including a throw from any check below.
  struct Close {
    sqlitedb::DB& db;
    ~Close() { db.close(); }
  } close{db};
  auto check = db.queryRow(ctx, "PRAGMA quick_check");
  // The first column of the first row must read "ok". A missing row or any other text counts as a
  // damaged copy.
  if (!check || check->size() == 0 || (*check)[0].asText() != "ok") throw std::runtime_error("файл базы в копии повреждён");
  std::map<std::string, int64_t> counts;
  for (const char* t : {"branches", "users", "products", "sales", "settings"}) counts[t] = tableCount(db, ctx, t);
  // Only branches and users must be non-empty. The products, sales and settings counts are only
  // returned for the log.
  if (counts["branches"] == 0 || counts["users"] == 0) throw std::runtime_error("в копии нет филиала или сотрудников");
  // The lowest branch id becomes the branch_id of any settings row inserted below. It is empty
  // when the query gives no column.
  auto b = db.queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1");
  const std::string branch = b && b->size() ? (*b)[0].asText() : std::string();
  std::string url = catalog::valueText(at(*conn, "cloudUrl"));
  while (!url.empty() && url.back() == '/') url.pop_back();
  upsertSettingIn(ctx, db, branch, "cloud.api_url", url);
  upsertSettingIn(ctx, db, branch, "cloud.store_key", sealed);
  upsertSettingIn(ctx, db, branch, "cloud.store_id", at(*conn, "storeId"));
  // The checkpoint folds the WAL into the main file. After it, the -wal and -shm files that
  // restoreRun deletes hold nothing the copy needs.
  db.query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  return counts;
}

void restoreRun(CloudNative& a, const platform::Context& ctx) {
  const auto t = a.resolveCloud(ctx, "");
  // Resolves the cloud target with an empty branch, because the live store may hold no branch
  // before the restore.
  if (!t) throw std::runtime_error("касса не подключена к облаку");
  const json::Value rec = readRestore(a);
  net::Headers h;
  h.set(t->hdr, t->key);
  const json::Value list =
      catalog::ax(ctx, "GET", t->url + "/api/sync/snapshot/list", h, nullptr, {}, std::chrono::milliseconds(20000));
  const json::Value& snaps = at(at(list, "data"), "snapshots");
  if (!snaps.isArray() || snaps.asArray().empty())
    throw std::runtime_error("в облаке нет ни одной резервной копии этого магазина");
  // Uses the snapshotId that restoreStart put in the record. A null result means the list held no
  // sqlite entry at all.
  const json::Value chosen = pickSnapshot(snaps, at(rec, "snapshotId"));
  if (chosen.isNull())
    throw std::runtime_error(
        "копии магазина сняты старой версией кассы (MySQL) — их восстанавливает поддержка ZENK POS: напишите нам, "
        "поможем по удалённому доступу");
  // Records the id actually chosen, which is the first sqlite entry when the requested one was not
  // listed.
  setRestore(a, json::Map{{"snapshotId", at(chosen, "id")},
                          {"snapshotAt", firstTruthy(at(chosen, "completedAt"), at(rec, "snapshotAt"))}});
  const fs::path dir = restoreDir(a);
  std::error_code ec;
  // Errors from remove_all are ignored. If the old directory survives, mkdir fails with EEXIST and
  // the run fails.
  fs::remove_all(dir, ec);
  if (::mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + dir.string() + ": " + std::strerror(errno));
  // These are the encrypted download, the decrypted working copy, the final name the gateway looks
  // for, and the copy's key.
  const std::string enc = (dir / "snapshot.enc").string(), part = (dir / "zenk.db.part").string(),
                    db = (dir / "zenk.db").string(), keyFile = (dir / "encryption.key").string();
  // Deletes the encrypted download on every exit, including a throw from download or decryption.
  struct Drop {
    std::string path;
    ~Drop() { catalog::removeFile(path); }
  } dropEnc{enc};
  setRestore(a, json::Map{{"stage", "download"}, {"percent", 5}, {"message", "Скачиваю копию магазина"}});
  Downloaded d = downloadSnapshot(a, ctx, *t, at(chosen, "id"), enc);
  // The size is given in MiB, so 12582912 bytes reads "12.0 МБ". since is the snapshot's
  // createdAt, else its completedAt; restoreFinish opens its window two hours before it.
  setRestore(a, json::Map{{"percent", 60},
                          {"message", fmt::format("Копия скачана ({:.1f} МБ)", static_cast<double>(d.bytes) / 1048576.0)},
                          {"snapshotAt", firstTruthy(at(d.info, "completedAt"), at(chosen, "completedAt"))},
                          {"since", firstTruthy(at(d.info, "createdAt"), at(d.info, "completedAt"))}});
  setRestore(a, json::Map{{"stage", "decrypt"}, {"percent", 62}, {"message", "Расшифровываю копию"}});
  try {
    // On a failed decryption, any partial output is removed before the error goes up.
    catalog::decryptSnapshot(enc, catalog::jsOrEmpty(at(d.info, "keyHex")), catalog::jsOrEmpty(at(d.info, "iv")),
                             catalog::jsOrEmpty(at(d.info, "authTag")), part);
  } catch (...) {
    catalog::removeFile(part);
    throw;
  }
  catalog::removeFile(enc);
  const json::Value& ek = at(d.info, "encryptionKey");
  // The copy's key is kept only when it is a string of at least 32 per jsLength. Otherwise oldKey
  // is empty: no key file is written, and the current ENCRYPTION_KEY seals the store key.
  const std::string oldKey = ek.isString() && catalog::jsLength(ek.asString()) >= 32 ? ek.asString() : std::string();
  setRestore(a, json::Map{{"stage", "check"}, {"percent", 70}, {"message", "Проверяю базу из копии"}});
  std::map<std::string, int64_t> counts;
  try {
    counts = prepareRestoredDB(a, ctx, part, oldKey);
  } catch (...) {
    // A copy that fails its checks is removed together with its sidecar files.
    for (const char* s : {"-wal", "-shm", ""}) catalog::removeFile(part + s);
    throw;
  }
  // On success only the sidecars go, because the checkpoint left them with nothing the copy needs.
  for (const char* s : {"-wal", "-shm"}) catalog::removeFile(part + s);
  // The key file first and the copy's final name last: the gateway swaps in
  // only a complete pair, and a failure leaves neither behind.
  try {
    // When oldKey is empty, no key file is written, and only zenk.db appears.
    if (!oldKey.empty())
      if (auto wec = platform::writePrivateFile(keyFile, oldKey)) throw std::runtime_error(keyFile + ": " + wec.message());
    fs::rename(part, db);
  } catch (const std::exception& e) {
    for (const std::string& f : {part, db, keyFile}) catalog::removeFile(f);
    throw;
  }
  // restoreFinishIfPending acts on the state restarting after the next start.
  setRestore(a, json::Map{{"state", "restarting"},
                          {"stage", "restart"},
                          {"percent", 94},
                          {"message", "Перезапускаю программу"},
                          {"secretsRestored", !oldKey.empty()}});
  // Counts are logged as map[k:v ...] in std::map key order, for example map[branches:1
  // products:420 sales:0 settings:12 users:3].
  std::string text = "map[";
  bool firstPair = true;
  for (const auto& [k, v] : counts) {
    text += (firstPair ? "" : " ") + k + ":" + std::to_string(v);
    firstPair = false;
  }
  text += "]";
  platform::logf("[ВОССТАНОВЛЕНИЕ] база из копии готова ({}) — перезапуск, замена базы до открытия, потом долив дня",
                 text);
  // Without a Restart callback the run ends here, and the record stays at restarting with zenk.db
  // in the restore directory.
  if (std::function<void()> restart = a.cfg().Restart) {
    // Waits 1.5 s before restarting. A true result from the wait returns without restarting.
    if (a.clock().wait(ctx, std::chrono::milliseconds(1500))) return;
    // The restart closes the agent, which waits for its tasks: it runs on a
    // thread of its own, not on this task.
    std::thread([restart] { restart(); }).detach();
  }
}

}  // namespace cloud
