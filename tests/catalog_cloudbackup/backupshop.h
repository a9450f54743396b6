#pragma once
// The backup tests' shop: the cloud tests' shop connected to the fake cloud,
// which hands out snapshot addresses on the fake storage host; helpers that
// add sales and products, and the outside reading of a stored snapshot
// (python3-cryptography, gzip and sqlite3, none of them our code).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/cloudbackup/snapfile.h"
#include "cloud/backup.h"
#include "platform/crypto.h"
#include "platform/streamcrypto.h"
#include "cloud/shop.h"
#include "fakes/fake_storage.h"
#include "mysqldb/ids.h"
#include "platform/child.h"

namespace backuptest {

using cloudtest::Shop;

// Runs an outside program; its standard output (the test fails on a
// failure of the program).
inline std::string outside(const std::string& program, const std::vector<std::string>& args) {
  platform::ChildCommand s;
  s.program = program;
  s.args = args;
  auto x = platform::runChild(s, platform::Context::background());
  EXPECT_TRUE(x.ok()) << program << ": " << x.error << " " << x.err;
  return x.out;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The files of a folder (none when it is missing).
inline std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Decrypts and decompresses a stored snapshot outside our code into a
// database file; its path.
inline std::string openOutside(const std::string& encrypted, const std::string& keyHex, const std::string& ivHex,
                               const std::string& tagHex, const std::string& dir) {
  const std::string enc = dir + "/outside.enc", gz = dir + "/outside.gz", db = dir + "/outside.db";
  writeAll(enc, encrypted);
  outside("python3", {"-c",
                      "import sys\n"
                      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                      "k, iv, t, src, dst = sys.argv[1:]\n"
                      "data = open(src, 'rb').read()\n"
                      "open(dst, 'wb').write(AESGCM(bytes.fromhex(k)).decrypt(bytes.fromhex(iv), data + "
                      "bytes.fromhex(t), None))\n",
                      keyHex, ivHex, tagHex, enc, gz});
  writeAll(db, outside("gzip", {"-dc", gz}));
  return db;
}

inline int64_t sqliteCount(const std::string& db, const std::string& table) {
  // The store's indexes use a collation of ours that sqlite3 does not know:
  // the count scans the table.
  return std::stoll(outside("sqlite3", {db, "SELECT COUNT(*) FROM \"" + table + "\" NOT INDEXED"}));
}

// A database file sealed by our own writing chain into out.
inline cloud::Snapshot sealFile(const std::string& src, const std::string& keyHex, const std::string& out) {
  std::string key;
  platform::hexDecode(keyHex, key);
  const std::string iv = platform::randomBytes(12);
  platform::GcmStream g(key, iv, true);
  {
    catalog::FileSink f(out);
    catalog::GcmWriter w(g, f);
    catalog::GzipSink gz(w, 6);
    const std::string data = readAll(src);
    gz.write(data.data(), data.size());
    gz.close();
    f.close();
  }
  cloud::Snapshot s;
  s.file = out;
  s.iv = platform::hexEncode(iv);
  s.authTag = platform::hexEncode(g.tag());
  platform::Sha256Stream sha;
  sha.update(readAll(out));
  s.sha256 = sha.hexDigest();
  s.size = static_cast<int64_t>(readAll(out).size());
  s.dbName = "sqlite";
  return s;
}

// Runs statements on a database file through our own engine handle (the
// store's collations registered).
inline void execOn(const std::string& file, const std::vector<std::string>& statements) {
  auto db = sqlitedb::OpenPlain(file, 1);
  for (const auto& sql : statements) db.exec(platform::Context::background(), sql);
  db.close();
}

// The rows of a query on a database file through our engine handle, as
// sqlite3 prints them ("a|b" lines).
inline std::string queryOn(const std::string& file, const std::string& sql) {
  auto db = sqlitedb::OpenPlain(file, 1);
  std::string out;
  for (const auto& row : db.query(platform::Context::background(), sql)) {
    for (size_t i = 0; i < row.size(); i++) out += (i ? "|" : "") + row[i].asText();
    out += "\n";
  }
  db.close();
  return out;
}

class BackupShop : public Shop {
 public:
  BackupShop() {
    connect(cloud.url());
    cloud.acceptSnapshots(storage.url());
    db().exec(ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('sh1', ?, ?, 'open')", st.branch,
              st.owner.id);
  }
  const sqlitedb::DB& db() { return st.db; }
  std::string scratch() { return st.data + "/backup-tmp"; }

  std::string sale(const std::string& status = "completed",
                   std::optional<platform::Clock::time_point> at = std::nullopt) {
    std::string id = mysqldb::NewID();
    db().exec(ctx,
              "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, created_at) "
              "VALUES (?, ?, 'sh1', ?, ?, ?, ?)",
              id, st.branch, st.owner.id, "R-" + id.substr(id.size() - 6), status,
              at ? sqlitedb::Arg(*at) : sqlitedb::Arg(clock.now()));
    return id;
  }
  void products(int n) {
    auto tx = db().begin(ctx);
    for (int i = 0; i < n; i++)
      tx.exec(ctx, "INSERT INTO products (id, branch_id, name, price_out, updated_at) VALUES (?, ?, ?, 100, UTC_TIMESTAMP(3))", mysqldb::NewID(),
              st.branch, "Товар " + std::to_string(i));
    tx.commit();
  }
  json::Value lastSnapshotSetting() { return agent->settingAny(ctx, st.branch, "sync.last_snapshot_at"); }

  fakes::FakeStorage storage;
};

}  // namespace backuptest
