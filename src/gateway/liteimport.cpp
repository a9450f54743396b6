// The store copy import route and the start-up swap of a pending database.
#include "gateway/liteimport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "catalog/admin/secrets.h"
#include "gateway/config.h"
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "gateway/liteexport.h"
#include "gateway/litemove.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "net/multipart.h"
#include "platform/files.h"
#include "platform/log.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"
#include "sqlitedb/tools.h"

namespace gateway {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so callers build the text right after the failing call,
// before close or unlink can change it.
std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool exists(const std::string& p) {
  struct stat st {};
  // Uses lstat, so a dangling symbolic link still counts as existing.
  return ::lstat(p.c_str(), &st) == 0;
}

// Writes a file whole with mode 0600 and syncs it to the disk. Throws.
void writeSynced(const std::string& path, std::string_view data) {
  // The mode at O_CREAT applies only to a new file and is subject to umask; fchmod also sets 0600
  // on an existing file being truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(errnoText("open", path));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // An interrupted write is retried, and a partial write advances off until everything is
      // written.
      if (errno == EINTR) continue;
      std::string e = errnoText("write", path);
      ::close(fd);
      throw std::runtime_error(e);
    }
    off += static_cast<size_t>(n);
  }
  // Synced before closing, so the data is on disk before any rename makes it visible.
  if (::fsync(fd) != 0) {
    std::string e = errnoText("fsync", path);
    ::close(fd);
    throw std::runtime_error(e);
  }
  if (::close(fd) != 0) throw std::runtime_error(errnoText("close", path));
}

void syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Best effort: an unopenable path or a failed fsync is ignored.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A rename is only durable once its folder is synced.
void syncDir(const std::string& dir) { syncFile(dir.empty() ? std::string(".") : dir); }

std::string dirOf(const std::string& p) {
  std::string d = fs::path(p).parent_path().string();
  // A bare file name yields ".", so the current folder is synced.
  return d.empty() ? "." : d;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(errnoText("open", path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Moves a file; across file systems as a synced copy under a temporary
// name beside the target, renamed into place, then the source removed.
void moveFile(const std::string& from, const std::string& to) {
  // On the same file system a single rename is enough.
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw std::runtime_error(errnoText("rename " + from + " →", to));
  // The copy is written under ".part" and renamed into place, so the target never appears
  // half-written.
  std::string part = to + ".part";
  writeSynced(part, readFile(from));
  if (::rename(part.c_str(), to.c_str()) != 0) {
    std::string e = errnoText("rename " + part + " →", to);
    ::unlink(part.c_str());
    throw std::runtime_error(e);
  }
  syncDir(dirOf(to));
  ::unlink(from.c_str());
}

void removeAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string trimBlank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The database plus its WAL and shared-memory companions; they move together so a database is
// never paired with another one's WAL.
constexpr const char* kSuffixes[] = {"", "-wal", "-shm"};

}  // namespace

// Always 15 characters (YYYYmmdd-HHMMSS), and applyPendingDB relies on that length to read the
// stamp back off a previous-database name.
std::string liteStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Parses KEY=VALUE lines. Blank lines, lines starting with # and lines without '=' are skipped,
// and the last duplicate wins; ` A = "x" ` gives A → x.
std::map<std::string, std::string> envFileBytes(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = trimBlank(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Moving start past the end stops the loop after the last line, even one without a newline.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimBlank(std::string_view(line).substr(0, eq));
    if (key.empty()) continue;
    std::string value = trimBlank(std::string_view(line).substr(eq + 1));
    size_t a = value.find_first_not_of('"');
    // Strips every leading and trailing double quote; a value made only of quotes becomes "".
    value = a == std::string::npos ? std::string() : value.substr(a, value.find_last_not_of('"') - a + 1);
    out[key] = value;
  }
  return out;
}

// Sets one key in an env file and keeps the other lines. The old content is backed up under the
// given stamp, and the file is rewritten synced.
void setEnvKey(const std::string& path, const std::string& key, const std::string& value, const std::string& stamp) {
  std::string old;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      old.assign(std::istreambuf_iterator<char>(in), {});
      if (in.bad()) throw std::runtime_error(errnoText("read", path));
    } else if (errno != ENOENT) {
      throw std::runtime_error(errnoText("open", path));
    }
  }
  // A till without the legacy server has no "server" folder yet; the key
  // is still read from there (nodeEnv), so the folder is made.
  if (std::error_code ec = platform::makePrivateDirs(dirOf(path)))
    throw std::runtime_error("mkdir " + dirOf(path) + ": " + ec.message());
  // The backup is named path.bak-<stamp>; none is written when the file was missing or empty.
  if (!old.empty()) writeSynced(path + ".bak-" + stamp, old);
  std::string text;
  // CRLF pairs become LF; a lone CR is kept.
  for (size_t i = 0; i < old.size(); ++i) {
    if (old[i] == '\r' && i + 1 < old.size() && old[i + 1] == '\n') continue;
    text += old[i];
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    // Splitting "A=1\n" gives the lines "A=1" and "".
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  bool replaced = false;
  for (std::string& l : lines) {
    std::string t = trimBlank(l);
    size_t eq = t.find('=');
    // Every line with this key is replaced, so duplicates all get the new value.
    if (eq != std::string::npos && trimBlank(std::string_view(t).substr(0, eq)) == key) {
      l = key + "=" + value;
      replaced = true;
    }
  }
  if (!replaced) {
    // The new line goes before the final empty line so the file still ends with a line break; a
    // missing file becomes "KEY=value\r\n".
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    lines.push_back(key + "=" + value);
    lines.push_back("");
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines are joined with CRLF throughout.
    if (i) out += "\r\n";
    out += lines[i];
  }
  writeSynced(path, out);
}

// Re-encrypts each sealed string value from the till's key to the copy's key, so the values still
// open once the copy's key is installed. Non-JSON and unsealed values are left as they are, and
// any value that fails throws with its key.
void reseal(std::map<std::string, std::string>& rows, const std::string& tillKey, const std::string& copyKey) {
  for (auto& [key, stored] : rows) {
    auto v = json::tryParse(stored);
    if (!v || !v->isString() || !catalog::isSealed(v->asString())) continue;
    auto plain = catalog::DecryptSecretWith(tillKey, v->asString());
    if (!plain) throw std::runtime_error(key + ": не расшифровался ключом кассы");
    stored = json::marshal(json::Value(catalog::EncryptSecretWith(copyKey, *plain)));
  }
}

LiteCounts prepareLiteDB(const platform::Context& ctx, const std::string& path, const std::string& ownerHashIn,
                         const std::map<std::string, std::string>& cloudRows) {
  // A file SQLite cannot even open counts as damaged, like one that fails
  // the check.
  std::optional<sqlitedb::DB> opened;
  try {
    // Any failure to open counts as damage, the same as a failed check.
    opened.emplace(sqlitedb::OpenPlain(path, 1));
  } catch (const std::exception&) {
    throw std::runtime_error("файл базы повреждён");
  }
  sqlitedb::DB& d = *opened;
  struct Closer {
    sqlitedb::DB& d;
    ~Closer() { d.close(); }
  } closer{d};
  bool ok = false;
  try {
    auto rows = d.query(ctx, "PRAGMA quick_check");
    // quick_check returns a single "ok" row for a healthy database; otherwise its rows list the
    // problems.
    ok = rows.size() == 1 && rows[0][0].asText() == "ok";
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) throw std::runtime_error("файл базы повреждён");
  LiteCounts c;
  auto count = [&](const char* table) -> long long {
    auto row = d.queryRow(ctx, std::string("SELECT COUNT(*) FROM ") + table);
    return row ? (*row)[0].asInt() : 0;
  };
  c.products = count("products");
  c.sales = count("sales");
  c.users = count("users");

  std::string hash = ownerHashIn;
  // With no owner hash on this till, a first-owner password is used; it is logged once, and only
  // when drawn is set.
  if (hash.empty()) {
    bool drawn = false;
    std::string pw = sqlitedb::firstOwnerPassword(drawn);
    hash = sqlitedb::bcryptHash(pw, 10);
    if (drawn)
      platform::logf("[ПЕРЕЕЗД] вход владельца после переноса: логин owner, пароль {} (показан один раз; смените его)",
                     pw);
  }
  // The owner signs in with this till's password after the move; a copy with no 'owner' login is
  // rejected.
  if (d.exec(ctx, "UPDATE users SET password_hash = ? WHERE login = 'owner'", hash).rowsAffected == 0)
    throw std::runtime_error("в базе нет владельца");
  d.exec(ctx, "DELETE FROM settings WHERE \"key\" = 'security.factory_password_changed'");
  // The copy's cloud and sync settings are dropped, and this till's cloud rows, resealed, are
  // inserted in their place.
  d.exec(ctx, "DELETE FROM settings WHERE substr(\"key\", 1, 6) = 'cloud.' OR substr(\"key\", 1, 5) = 'sync.'");
  if (!cloudRows.empty()) {
    // The carried rows are attached to the branch with the lowest id.
    auto b = d.queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1");
    if (!b) throw std::runtime_error("в базе нет филиала");
    std::string branch = (*b)[0].asText();
    for (const auto& [k, v] : cloudRows)
      d.exec(ctx,
             "INSERT INTO settings (id, branch_id, \"key\", value, updated_at) "
             "VALUES (?, ?, ?, ?, strftime('%Y-%m-%d %H:%M:%f','now'))",
             "lite-" + k, branch, k, v);
  }
  // Folds the WAL into the main file, so the file is complete on its own when the importer unlinks
  // -wal and -shm before the rename.
  d.exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  return c;
}

// Swaps a pending database in at start-up. A marker records the previous database's name before
// anything moves, so a swap cut short can be finished or undone on the next start. Every error is
// logged here, never thrown.
void applyPendingDB(const std::string& folder, const std::string& tag, const std::string& logTag,
                    const std::string& words, const Config& cfg) {
  try {
    const std::string pending = joinPath(folder, "zenk.db");
    const std::string marker = joinPath(folder, "previous.txt");
    bool hasPending = exists(pending), hasMarker = exists(marker);
    if (!hasPending && !hasMarker) return;
    const std::string dbPath = sqlitedb::Path(databaseURL(cfg));
    if (dbPath.empty()) {
      platform::logf("{} база кассы не SQLite — замена {} не применена", logTag, words);
      return;
    }
    std::string prev;
    if (hasMarker) prev = trimBlank(readFile(marker));
    // A name from the marker is reused, so a retried swap moves to the same place; otherwise a new
    // name such as <db>.before-lite-<stamp> is made.
    if (prev.empty()) prev = dbPath + ".before-" + tag + "-" + liteStamp(std::time(nullptr));
    // The last 15 characters of prev are its liteStamp, which is reused for the .env backup so
    // both backups share one stamp.
    const std::string stamp = prev.size() >= 15 ? prev.substr(prev.size() - 15) : liteStamp(std::time(nullptr));

    // Installs the copy's key, if one was saved, into server/.env, then removes the folder so no
    // later start retries. A failure to write the key is only logged.
    auto finish = [&] {
      std::string key;
      try {
        key = trimBlank(readFile(joinPath(folder, "encryption.key")));
      } catch (const std::exception&) {
      }
      if (!key.empty()) {
        try {
          setEnvKey(joinPath(joinPath(cfg.InstallPath, "server"), ".env"), "ENCRYPTION_KEY", key, stamp);
        } catch (const std::exception& e) {
          platform::logf("{} ключ шифрования не записан: {} — пароли ОФД и терминалов нужно ввести заново", logTag,
                         e.what());
        }
      }
      removeAll(folder);
      platform::logf("{} база кассы заменена {}; прежняя — {}", logTag, words, prev);
    };
    // The new database is in place already: a swap cut short after its move.
    if (!hasPending) {
      // With the marker but no pending file and no database in place, nothing is done and the
      // folder stays for the next start.
      if (exists(dbPath)) finish();
      return;
    }
    // Returns each companion whose original name is free, ignoring errors so the rest are still
    // tried, then drops the marker.
    auto moveBack = [&] {
      for (const char* s : kSuffixes)
        if (exists(prev + s) && !exists(dbPath + s)) {
          try {
            moveFile(prev + s, dbPath + s);
          } catch (const std::exception&) {
          }
        }
      ::unlink(marker.c_str());
      syncDir(dirOf(dbPath));
    };
    // 1. The previous database's name is kept before anything moves.
    try {
      if (!hasMarker) {
        writeSynced(marker, prev);
        syncDir(folder);
      }
      // 2. The previous database and its companions, together.
      for (const char* s : kSuffixes) {
        if (!exists(dbPath + s)) continue;
        // An existing file under the previous-database name is never overwritten.
        if (exists(prev + s)) throw std::runtime_error("файл " + prev + s + " уже есть");
        moveFile(dbPath + s, prev + s);
      }
      syncDir(dirOf(dbPath));
    } catch (const std::exception& e) {
      platform::logf("{} прежняя база не отложена: {} — замена не применена", logTag, e.what());
      moveBack();
      return;
    }
    // 3. The new database.
    try {
      // If a crash happens after this move, the next start finds a marker without a pending file
      // and runs finish.
      moveFile(pending, dbPath);
      syncDir(dirOf(dbPath));
    } catch (const std::exception& e) {
      platform::logf("{} база не заменена: {} — возвращаю прежнюю", logTag, e.what());
      moveBack();
      return;
    }
    finish();
  } catch (const std::exception& e) {
    platform::logf("{} замена {} не применена: {}", logTag, words, e.what());
  }
}

void applyLiteImport(const Config& cfg) {
  applyPendingDB(joinPath(cfg.DataDir, "import"), "lite", "[ПЕРЕЕЗД]", "копией телефона", cfg);
}

void applyRestore(const Config& cfg) {
  applyPendingDB(joinPath(cfg.DataDir, "restore"), "restore", "[ВОССТАНОВЛЕНИЕ]", "копией из облака", cfg);
}

namespace {

// The copy file may be up to 512 MiB; each plain field may be up to 64 KiB.
constexpr size_t kImportBodyMax = size_t(512) << 20;
constexpr size_t kFieldMax = 64 * 1024;

// Holds the parsed form, because the body can be read only once but readForm is called from two
// places.
struct Form {
  bool read = false;
  bool fileFound = false;  // a part "file" began
  bool fileOK = false;     // and was read to its end
  std::string file;
  std::map<std::string, std::string> fields;
};

void readForm(net::Request& r, Form& f) {
  // A second call returns what the first one read.
  if (f.read) return;
  f.read = true;
  std::string boundary = net::multipartBoundary(r.headers.get("Content-Type"));
  if (boundary.empty() || !r.body) return;
  try {
    // The overall limit is the file limit plus one field.
    net::MultipartReader mr(*r.body, boundary, kImportBodyMax + kFieldMax);
    net::MultipartReader::Part p;
    while (mr.next(p)) {
      // Only the first "file" part is kept. Among the other parts, the first field of each name
      // wins, and parts carrying a filename are ignored.
      if (p.name == "file" && !f.fileFound) {
        f.fileFound = true;
        f.file = mr.readAll(kImportBodyMax);
        f.fileOK = true;
      } else if (!p.name.empty() && p.filename.empty() && !f.fields.count(p.name)) {
        f.fields[p.name] = mr.readAll(kFieldMax);
      }
    }
  } catch (const std::exception&) {
    // A file cut off mid-read is cleared and fileOK stays false, which later gives the "not read"
    // answer.
    if (f.fileFound && !f.fileOK) f.file.clear();
    // What was read stands; a file that did not finish is "not read".
  }
}

// Log text such as map[products:3 sales:0 users:2].
std::string countsText(const LiteCounts& c) {
  return "map[products:" + std::to_string(c.products) + " sales:" + std::to_string(c.sales) +
         " users:" + std::to_string(c.users) + "]";
}

}  // namespace

// Handles two callers: a phone carrying a move token t, whose key serves as the PIN, and a
// signed-in owner in a browser who supplies a PIN.
void Gateway::liteImport(net::ResponseWriter& w, net::Request& r) {
  auto refuse = [&](int status, const std::string& msg) {
    writeJSON(w, status, json::Map{{"message", msg}, {"success", false}});
  };
  const std::string t = r.query("t");
  std::string moveKey;
  const bool phone = !t.empty();
  if (phone) {
    // An empty key means the token is not accepted.
    moveKey = move_->check(t, moveNow());
    if (moveKey.empty()) return refuse(403, "QR устарел — на компьютере откройте перенос заново");
  }
  // One import at a time, and none once a swap waits for the restart.
  struct Claim {
    std::atomic<bool>& busy;
    bool held = false;
    bool keep = false;
    bool take() { return held = !busy.exchange(true); }
    ~Claim() {
      if (held && !keep) busy.store(false);
    }
  } claim{importBusy_};
  auto busy = [&] { refuse(409, "Перенос уже идёт — дождитесь окончания"); };
  auto fail = [&](int status, const std::string& msg) {
    // For a phone, the failure is also recorded in the move state before the refusal is sent.
    if (phone) move_->set("failed", msg, true);
    refuse(status, msg);
  };
  // A phone claims before anything else. A browser claims only after the owner check, so a request
  // that fails the check never holds the flag.
  if (phone && !claim.take()) return busy();
  if (r.method != "POST") return fail(405, "Только POST");
  const std::string dbPath = sqlitedb::Path(databaseURL(cfg_));
  if (!db_ || dbPath.empty()) return fail(409, "Перенос с телефона — только для кассы на SQLite");
  if (!phone) {
    try {
      legacy::User u = legacy_->Me(r.ctx, r);
      if (u.Role != "owner") return refuse(403, "Перенести магазин может только владелец");
    } catch (const std::exception&) {
      return refuse(403, "Перенести магазин может только владелец");
    }
    if (!claim.take()) return busy();
  } else {
    move_->set("receiving", "", false);
  }
  const platform::Context ctx = platform::Context::background();
  Form form;
  long long sales = 0;
  try {
    if (auto row = db_->queryRow(ctx, "SELECT COUNT(*) FROM sales")) sales = (*row)[0].asInt();
  } catch (const std::exception& e) {
    return fail(500, e.what());
  }
  // A till that already has sales needs replace=yes, from the form or the query; a phone request
  // can never replace.
  if (sales >= 1) {
    bool replace = false;
    if (!phone) {
      readForm(r, form);
      auto it = form.fields.find("replace");
      replace = (it != form.fields.end() ? it->second : r.query("replace")) == "yes";
    }
    if (!replace) return fail(409, "На этой кассе уже есть продажи — перенос с телефона только на новую кассу");
  }
  readForm(r, form);
  if (!form.fileFound) return fail(400, "Выберите файл копии с телефона (.zenklite)");
  if (!form.fileOK) return fail(400, "Файл не прочитался");

  std::string dbBytes, envText;
  {
    std::string payload;
    try {
      // A browser's PIN comes from the form field, or else from the query.
      std::string pin = phone ? moveKey : (form.fields.count("pin") ? form.fields["pin"] : r.query("pin"));
      payload = openLiteBackup(form.file, pin);
    } catch (const std::exception& e) {
      // A phone gets a general message; a browser gets the exact one.
      return fail(400, phone ? "Копия не открылась — отсканируйте QR на компьютере заново" : e.what());
    }
    // Frees the encrypted file once it is decrypted.
    std::string().swap(form.file);
    std::unique_ptr<LiteArchive> zip;
    try {
      zip = std::make_unique<LiteArchive>(payload);
    } catch (const std::exception&) {
      return fail(400, "Копия повреждена");
    }
    try {
      dbBytes = zipFile(*zip, "zenk.db");
    } catch (const std::exception& e) {
      return fail(400, e.what());
    }
    try {
      // A copy without "env" leaves envText empty, so no copy key is used.
      envText = zipFile(*zip, "env");
    } catch (const std::exception&) {
      // No "env": the copy carries no key.
    }
  }

  // Prepared under a working name; the pending name appears only when the
  // file is complete, so a crash here never leaves half a database to swap.
  const std::string folder = joinPath(cfg_.DataDir, "import");
  const std::string work = joinPath(folder, "incoming.db");
  const std::string pending = joinPath(folder, "zenk.db");
  // Anything left from an earlier import, marker included, is cleared first.
  removeAll(folder);
  if (std::error_code ec = platform::makePrivateDirs(folder)) return fail(500, ec.message());
  try {
    writeSynced(work, dbBytes);
  } catch (const std::exception& e) {
    removeAll(folder);
    return fail(500, e.what());
  }
  std::string().swap(dbBytes);

  std::string ownerHash;
  try {
    // This till's owner hash is carried into the copy. If it cannot be read, it stays empty and
    // prepareLiteDB supplies a password.
    if (auto row = db_->queryRow(ctx, "SELECT password_hash FROM users WHERE login = 'owner' LIMIT 1"))
      ownerHash = (*row)[0].asText();
  } catch (const std::exception&) {
  }
  std::map<std::string, std::string> cloudRows;
  try {
    for (const auto& row : db_->query(ctx, "SELECT `key`, value FROM settings WHERE `key` LIKE 'cloud.%'")) {
      std::string k = row[0].asText();
      // The exact prefix is checked again because SQLite's LIKE ignores ASCII case.
      if (k.rfind("cloud.", 0) == 0) cloudRows[k] = row[1].asText();
    }
  } catch (const std::exception&) {
    // If the read fails, no cloud rows are carried at all.
    cloudRows.clear();
  }
  // Empty when the copy has no key; reading it through [] inserts an empty entry.
  const std::string copyKey = envFileBytes(envText)["ENCRYPTION_KEY"];
  if (!copyKey.empty()) {
    try {
      // Resealed only when the copy brings a key; otherwise this till's key stays in .env and the
      // rows stay as they are.
      reseal(cloudRows, nodeEnv("ENCRYPTION_KEY"), copyKey);
    } catch (const std::exception& e) {
      removeAll(folder);
      return fail(500, std::string("Ключи облака этой кассы не перешифровались: ") + e.what());
    }
  }
  LiteCounts counts;
  try {
    counts = prepareLiteDB(ctx, work, ownerHash, cloudRows);
  } catch (const std::exception& e) {
    removeAll(folder);
    return fail(400, std::string("База из копии не годится: ") + e.what());
  }
  if (!copyKey.empty()) {
    try {
      // If writing the key fails, the swap still goes ahead without it.
      writeSynced(joinPath(folder, "encryption.key"), copyKey);
    } catch (const std::exception&) {
    }
  }
  try {
    // The WAL was folded in by prepareLiteDB, so the companions can go; the rename within one
    // folder then makes the pending name appear only complete.
    for (const char* s : {"-wal", "-shm"}) ::unlink((work + s).c_str());
    syncFile(work);
    if (::rename(work.c_str(), pending.c_str()) != 0) throw std::runtime_error(errnoText("rename", pending));
    syncDir(folder);
  } catch (const std::exception& e) {
    removeAll(folder);
    return fail(500, e.what());
  }
  platform::logf("[ПЕРЕЕЗД] копия телефона принята: {} — перезапуск для замены базы", countsText(counts));
  move_->set("done",
             "Перенесено: товаров " + std::to_string(counts.products) + ", продаж " + std::to_string(counts.sales) +
                 ", сотрудников " + std::to_string(counts.users),
             false);
  claim.keep = true;  // the restart is pending: no other import until then
  writeJSON(w, 200,
            json::Map{{"data", json::Map{{"products", counts.products}, {"sales", counts.sales}, {"users", counts.users}}},
                      {"message", "Магазин с телефона перенесён. Касса перезапускается — войдите: owner и пароль этой кассы"},
                      {"success", true}});
  // The restart runs after a two-second wait so the answer can go out first; it is skipped if
  // done_ fires during the wait.
  const platform::Context done = done_;
  spawn([this, done] {
    if (done.waitFor(std::chrono::seconds(2))) return;  // shut down meanwhile
    restartAfterImport();
  });
}

}  // namespace gateway
