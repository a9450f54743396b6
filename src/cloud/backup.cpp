// Encrypted snapshots of the store database: the build (a consistent copy
// through gzip and AES-256-GCM into a private file), the upload to the
// storage address the cloud hands out, the catch-up when the last copy is a
// day old, and the download of a stored snapshot.
#include "cloud/backup.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>

#include "catalog/cloud/ax.h"
#include "catalog/cloudbackup/restoredelta.h"
#include "catalog/cloudbackup/snapfile.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"
#include "net/client.h"
#include "net/filebody.h"
#include "platform/child.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/streamcrypto.h"

namespace cloud {

// The default returns true, so snapshot builds take the SQLite branch.
std::function<bool(CloudNative&)> sqliteStore = [](CloudNative&) { return true; };

namespace {

using namespace std::chrono_literals;

// Each cloud JSON call gets 20 seconds, each upload or download gets 30 minutes, and file copies
// use 1 MiB pieces.
constexpr auto kCallTimeout = std::chrono::milliseconds(20000);
constexpr auto kTransfer = std::chrono::milliseconds(30 * 60 * 1000);
constexpr size_t kPiece = size_t(1) << 20;

const json::Value& at(const json::Value& v, std::string_view k) { return v[k]; }

// Milliseconds on the agent's clock, used to stamp scratch file names.
int64_t nowMs(CloudNative& a) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(a.now().time_since_epoch()).count();
}

std::string scratchPath(CloudNative& a, const std::string& name) {
  return catalog::backupScratchDir(a.cfg().DataDir) + "/" + name;
}

// Removes the file when it goes out of scope unless kept.
struct FileGuard {
  std::string path;
  bool keep = false;
  ~FileGuard() {
    if (!keep) catalog::removeFile(path);
  }
};

// Checks the encrypted size against the current product and sale counts through catalog::tooSmall.
// A non-empty reason from that check is thrown as the error.
void checkPlausible(CloudNative& a, const platform::Context& ctx, const std::string& file, int64_t size) {
  const std::string why = catalog::tooSmall(size, count(a, ctx, "SELECT COUNT(*) FROM products"),
                                            count(a, ctx, "SELECT COUNT(*) FROM sales"));
  if (!why.empty()) throw std::runtime_error(why);
  (void)file;
}

// Called only after the writer chain is closed, so the file hash and GCM tag cover the complete
// output. IV and tag are stored as hex.
Snapshot finished(const std::string& file, int64_t size, const std::string& iv, platform::GcmStream& g,
                  const std::string& dbName) {
  Snapshot s;
  s.file = file;
  s.size = size;
  s.sha256 = sha256File(file);
  s.iv = platform::hexEncode(iv);
  s.authTag = platform::hexEncode(g.tag());
  s.dbName = dbName;
  return s;
}

// The store's identity is a single header, named by the target's hdr field, carrying its key.
net::Headers identity(const CloudTarget& t) {
  net::Headers h;
  h.set(t.hdr, t.key);
  return h;
}

// "scheme://host:port" in lower case, the default port left out.
std::string originOf(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return "";
  std::string scheme = catalog::jsLower(url.substr(0, sep));
  size_t end = url.find_first_of("/?#", sep + 3);
  std::string host = catalog::jsLower(url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3));
  const size_t atSign = host.rfind('@');
  if (atSign != std::string::npos) host = host.substr(atSign + 1);
  if ((scheme == "http" && host.size() > 3 && host.compare(host.size() - 3, 3, ":80") == 0) ||
      (scheme == "https" && host.size() > 4 && host.compare(host.size() - 4, 4, ":443") == 0))
    host = host.substr(0, host.rfind(':'));
  return scheme + "://" + host;
}

json::Value fail(const std::string& reason) { return json::Map{{"ok", false}, {"reason", reason}}; }

}  // namespace

// The id's text is URI-encoded so that any id stays a single path segment. Example: id 42 with
// tail "/complete" gives "/api/sync/snapshot/42/complete".
std::string snapshotPath(const json::Value& id, const std::string& tail) {
  return "/api/sync/snapshot/" + catalog::jsEncodeURIComponent(catalog::valueText(id)) + tail;
}

// ---- the build

Snapshot buildSnapshot(CloudNative& a, const platform::Context& ctx, const std::string& keyHex) {
  // The key must decode to exactly 32 bytes (64 hex characters). Bad hex or any other length
  // throws before any file is created.
  std::string key;
  if (!platform::hexDecode(keyHex, key) || key.size() != 32)
    throw std::runtime_error("Ключ шифрования должен быть 32 байта (64 hex)");
  // Each snapshot gets a fresh random 12-byte IV, which is shared by the GCM stream and the commit
  // record.
  const std::string iv = platform::randomBytes(12);
  platform::GcmStream g(key, iv, true);
  if (sqliteStore(a)) return buildSnapshotSQLite(a, ctx, iv, g);
  return buildSnapshotMySQL(a, ctx, iv, g);
}

Snapshot buildSnapshotSQLite(CloudNative& a, const platform::Context& ctx, const std::string& iv,
                             platform::GcmStream& g) {
  const int64_t stamp = nowMs(a);
  // The raw copy is the database in the clear: a new private file in the
  // private scratch folder, removed whatever happens.
  FileGuard raw{scratchPath(a, "zenk-snapshot-" + std::to_string(stamp) + ".db")};
  {
    // The destination is created first through FileSink. VACUUM INTO accepts an existing empty
    // file but fails on a non-empty one.
    catalog::FileSink reserve(raw.path);
    reserve.close();
  }
  try {
    // VACUUM INTO writes a consistent copy of the live database without stopping other
    // connections.
    a.products().db().exec(ctx, "VACUUM INTO ?", raw.path);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("копия базы SQLite: ") + e.what());
  }
  std::ifstream in(raw.path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + raw.path + ": копия не открылась");
  FileGuard enc{scratchPath(a, "zenk-snapshot-" + std::to_string(stamp) + ".db.gz.enc")};
  {
    catalog::FileSink file(enc.path);
    catalog::GcmWriter cipher(g, file);
    // Data flows from gzip (level 6) into GCM and then into the file, so the encryption covers
    // compressed bytes.
    catalog::GzipSink gz(cipher, 6);
    std::string buf(kPiece, '\0');
    // A short read ends the loop, and bad() tells a read error apart from end of file. Example: a
    // 2.5 MiB copy is read as 1, 1 and 0.5 MiB pieces.
    for (;;) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const size_t got = static_cast<size_t>(in.gcount());
      if (got > 0) gz.write(buf.data(), got);
      if (got < buf.size()) {
        if (in.bad()) throw std::runtime_error("read " + raw.path + ": чтение копии не удалось");
        break;
      }
    }
    // gzip is closed before the file so its trailer and the final cipher output are written before
    // the size is taken.
    gz.close();
    file.close();
  }
  const int64_t size = catalog::fileSize(enc.path);
  checkPlausible(a, ctx, enc.path, size);
  Snapshot s = finished(enc.path, size, iv, g, "sqlite");
  // Kept only after the plausibility check passes; the clear-text copy is always removed.
  enc.keep = true;
  return s;
}

Snapshot buildSnapshotMySQL(CloudNative& a, const platform::Context& ctx, const std::string& iv,
                            platform::GcmStream& g) {
  // Connection details come from DATABASE_URL. The password is handed to dumpCmd apart from the
  // argument list.
  const catalog::DbConn c = catalog::parseDbURL(a.env("DATABASE_URL"));
  const int64_t stamp = nowMs(a);
  FileGuard enc{scratchPath(a, "zenk-snapshot-" + std::to_string(stamp) + ".sql.gz.enc")};
  auto file = std::make_unique<catalog::FileSink>(enc.path);
  platform::ChildCommand cmd = catalog::dumpCmd(catalog::findMysqlDump(a.cfg().InstallPath),
                                              {"--user=" + c.user, "--host=" + c.host, "--port=" + c.port,
                                               "--single-transaction", "--quick", "--routines", "--triggers",
                                               "--default-character-set=utf8mb4", c.database},
                                              c.password);
  // The dump's output is streamed so it is compressed piece by piece instead of being held whole.
  cmd.streamOut = true;
  platform::Child dump(cmd, ctx);
  catalog::GcmWriter cipher(g, *file);
  catalog::GzipSink gz(cipher, 9);
  std::string copyErr;
  // A copy error is held rather than thrown so that dump.wait() still runs and the child is reaped
  // first.
  try {
    std::string buf(kPiece, '\0');
    for (;;) {
      const size_t got = dump.readOut(buf.data(), buf.size());
      if (got == 0) break;
      gz.write(buf.data(), got);
    }
  } catch (const std::exception& e) {
    copyErr = e.what();
  }
  // The exit status is checked only after the stream is closed and flushed, and a non-zero exit
  // fails the build whatever the error output says.
  const platform::ChildExit x = dump.wait();
  if (!copyErr.empty()) throw std::runtime_error(copyErr);
  gz.close();
  file->flush();
  // A failed dump is a failed snapshot, whatever its error output says.
  if (!x.ok())
    throw std::runtime_error("mysqldump завершился с кодом " + std::to_string(catalog::exitCode(x)) + ": " +
                             catalog::jsSlice(x.err, 200));
  file->close();
  const int64_t size = catalog::fileSize(enc.path);
  // Anything under 500 bytes is refused as an empty snapshot before the plausibility check.
  if (size < 500) throw std::runtime_error("Снимок пустой");
  checkPlausible(a, ctx, enc.path, size);
  Snapshot s = finished(enc.path, size, iv, g, c.database);
  enc.keep = true;
  return s;
}

// ---- upload

json::Value runSnapshot(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  // Test-and-set of snapRun under the sync state, so only one snapshot runs at a time. A busy
  // caller returns before Clear exists, so only the caller that set the flag ever resets it.
  const bool busy = a.withSync([](CloudNative::SyncState& s) {
    if (s.snapRun) return true;
    s.snapRun = true;
    return false;
  });
  if (busy) return json::Map{{"ok", false}, {"reason", "копия уже снимается"}, {"running", true}};
  struct Clear {
    CloudNative& a;
    ~Clear() {
      a.withSync([](CloudNative::SyncState& s) { s.snapRun = false; });
    }
  } clear{a};
  try {
    const auto t = a.resolveCloud(ctx, branch);
    if (!t) return fail("облако не настроено");
    const net::Headers h = identity(*t);
    const json::Value empty = json::Map{};
    // The begin call supplies snapshotId, keyHex, uploadUrl and uploadHeaders. A reply without an
    // object "data" is treated as an empty map.
    const json::Value begun = catalog::ax(ctx, "POST", t->url + "/api/sync/snapshot/begin", h, &empty, {}, kCallTimeout);
    const json::Value& data = begun.isAnyObject() && at(begun, "data").isAnyObject() ? at(begun, "data") : empty;
    const json::Value id = at(data, "snapshotId");
    Snapshot s = buildSnapshot(a, ctx, catalog::jsOrEmpty(at(data, "keyHex")));
    // The encrypted file is removed when this scope ends, after the upload or on any failure; no
    // snapshot stays on disk.
    FileGuard file{s.file};
    platform::logf("[SNAPSHOT] дамп готов: {:.2f} МБ (зашифрован)", static_cast<double>(s.size) / 1048576.0);
    // The storage address gets the cloud's upload headers only, never the
    // store's identity.
    net::Headers up;
    // Upload headers are accepted from either object kind, and every value is sent as text.
    const json::Value& uh = at(data, "uploadHeaders");
    if (uh.isAnyObject()) {
      if (uh.isObject())
        for (const auto& kv : uh.asObject()) up.set(kv.K, catalog::valueText(kv.V));
      else
        for (const auto& kv : uh.asMap()) up.set(kv.K, catalog::valueText(kv.V));
    }
    std::FILE* f = std::fopen(s.file.c_str(), "rb");
    if (!f) throw std::runtime_error("open " + s.file + ": файл снимка не открылся");
    // The file is streamed as the body, with the snapshot size given as its length.
    catalog::AxBody body{std::string(), std::make_shared<net::FileBody>(f)};
    catalog::axRaw(ctx, "PUT", catalog::jsOrEmpty(at(data, "uploadUrl")), up, body, "application/octet-stream", s.size,
                   kTransfer);
    json::Object commit;
    commit.append("size", s.size);
    commit.append("sha256", s.sha256);
    commit.append("iv", s.iv);
    commit.append("authTag", s.authTag);
    commit.append("dbName", s.dbName);
    const json::Value done(std::move(commit));
    catalog::ax(ctx, "POST", t->url + snapshotPath(id, "/complete"), h, &done, {}, kCallTimeout);
    platform::logf("[SNAPSHOT] загружен в облако ({})", catalog::valueText(id));
    // Recorded only after the complete call succeeds, so a failed upload does not restart the
    // 24-hour catch-up clock.
    rememberSnapshot(a, ctx, branch);
    return json::Map{{"ok", true}, {"snapshotId", id}, {"size", s.size}};
  } catch (const std::exception& e) {
    platform::logf("[SNAPSHOT] {}", e.what());
    return json::Map{{"ok", false}, {"error", std::string(e.what())}};
  }
}

// An empty branch falls back to the first branch; when there is none, nothing is stored. Write
// errors are ignored.
void rememberSnapshot(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  try {
    const std::string br = branch.empty() ? a.firstBranch(ctx) : branch;
    if (br.empty()) return;
    a.writeKey(ctx, br, "sync.last_snapshot_at", mysqldb::JSTime(a.now()));
  } catch (const std::exception&) {
    // the next catch-up takes another copy
  }
}

json::Value catchUpSnapshot(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  const auto last = a.lastSnapshotAt(ctx, branch);
  const auto now = a.now();
  // Nothing is done when the last copy is under 24 hours old.
  if (last && now - *last < std::chrono::hours(24))
    return json::Map{{"ok", true}, {"skipped", "копия свежая"}};
  const int64_t open = count(a, ctx, "SELECT COUNT(*) FROM sales WHERE status = 'open' AND created_at > ?",
                             {sqlitedb::Arg(now - std::chrono::minutes(15))});
  // With no earlier snapshot the age is infinite, so the busy-till deferral below never applies.
  const double age = last ? static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count())
                          : std::numeric_limits<double>::infinity();
  // Hours are rounded to the nearest whole number; for example, 30.4 hours prints as 30.
  auto hours = [&] { return catalog::jsNumToString(std::floor(age / 3600000.0 + 0.5)).value_or("0"); };
  // Open sales created in the last 15 minutes defer the copy unless it is 72 hours (259200000 ms)
  // old. Example: 30 hours old with one open sale defers; 80 hours old runs anyway.
  if (open > 0 && age < 259200000.0) {
    platform::logf("[SNAPSHOT] догон отложен: за кассой обслуживают покупателя (открытых чеков: {}), копии нет {} ч",
                   open, hours());
    return json::Map{{"ok", true}, {"skipped", "касса занята — догоним позже"}};
  }
  platform::logf("[SNAPSHOT] копии нет {} — снимаем сейчас", last ? hours() + " ч" : std::string("ни разу"));
  return runSnapshot(a, ctx, branch);
}

// ---- download

Downloaded downloadSnapshot(CloudNative& a, const platform::Context& ctx, const CloudTarget& t,
                            const json::Value& id, const std::string& path) {
  (void)a;
  const json::Value info = catalog::ax(ctx, "GET", t.url + snapshotPath(id, "/restore-info"), identity(t), nullptr, {},
                                       kCallTimeout);
  const json::Value data = info.isAnyObject() && at(info, "data").isAnyObject() ? at(info, "data") : json::Value(json::Map{});
  // The address is normalized before its origin is compared with the cloud's.
  const std::string url = catalog::whatwgURL(catalog::jsOrEmpty(at(data, "downloadUrl")));
  net::ClientRequest req("GET", url);
  // The store's identity goes only to the cloud itself, never to a storage
  // host the address points at.
  if (!url.empty() && originOf(url) == originOf(t.url)) req.headers.set(t.hdr, t.key);
  req.ctx = ctx.withTimeout(kTransfer);
  int status = 0;
  std::unique_ptr<catalog::FileSink> out;
  platform::Sha256Stream sha;
  int64_t bytes = 0;
  std::string writeErr;
  try {
    catalog::cloudHttp().stream(
        req, [&](const net::ClientResponse& head) { status = head.status; },
        [&](std::string_view piece) {
          // For a non-2xx status every piece is refused, which stops the stream, and no file is
          // created.
          if (status < 200 || status > 299) return false;
          try {
            // The old file at path is removed and a new one opened only on the first accepted
            // piece, so an error reply never truncates an existing file.
            if (!out) {
              catalog::removeFile(path);
              out = std::make_unique<catalog::FileSink>(path);
            }
            out->write(piece.data(), piece.size());
            sha.update(piece);
            bytes += static_cast<int64_t>(piece.size());
            return true;
          } catch (const std::exception& e) {
            writeErr = e.what();
            return false;
          }
        });
  } catch (const std::exception& e) {
    // A write error is reported first, since it is what stopped the stream; it would otherwise
    // surface as a transfer failure.
    if (!writeErr.empty()) throw std::runtime_error(writeErr);
    throw catalog::AxErr(0, json::Value(), catalog::axMessage(e, kTransfer));
  }
  if (!writeErr.empty()) throw std::runtime_error(writeErr);
  if (status < 200 || status > 299)
    throw catalog::AxErr(status, json::Value(), "Request failed with status code " + std::to_string(status));
  // A successful empty body still produces an empty file at path.
  if (!out) {
    catalog::removeFile(path);
    out = std::make_unique<catalog::FileSink>(path);
  }
  out->close();
  const json::Value& want = at(data, "sha256");
  // The hash is checked only when the cloud sent a non-empty string, and a mismatch throws.
  if (want.isString() && !want.asString().empty() && sha.hexDigest() != want.asString())
    throw std::runtime_error("контрольная сумма снимка не совпала");
  return Downloaded{data, bytes};
}

// The slots hold a weak reference, so they do not keep the agent alive. Once the agent is gone,
// each call returns an empty value. The catch-up and drill slots always pass an empty branch.
void installBackup(CloudNative& a) {
  std::weak_ptr<CloudNative> self = a.weak_from_this();
  a.slots().runSnapshot = [self](const platform::Context& ctx, const std::string& branch) -> json::Value {
    auto ag = self.lock();
    return ag ? runSnapshot(*ag, ctx, branch) : json::Value();
  };
  a.slots().catchUpSnapshot = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? catchUpSnapshot(*ag, ctx, "") : json::Value();
  };
  a.slots().runDrill = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? runDrill(*ag, ctx, "") : json::Value();
  };
}

}  // namespace cloud
