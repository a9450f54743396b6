// The encrypted snapshot and the restore drill of a large store
// (bench/backup.sh): a store grown to the asked size with text rows that
// compress about as shop data does, a snapshot through the agent (copy,
// gzip, AES-GCM, upload) to a stand-in cloud and storage host on loopback
// that streams the file to disk and back, then the weekly drill of that
// snapshot (download, checksum, decryption, counts). Reports the time and
// throughput of each and the growth of the process's peak memory.
//
//   backup_bench <work folder> [MiB]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "catalog/admin/secrets.h"
#include "cloud/agent.h"
#include "cloud/backup.h"
#include "cloud/native.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/http.h"
#include "net/server.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/streamcrypto.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace {

const char* const kKey = "backup-bench-encryption-key-0123456789";

// Peak and current resident memory of this process in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// Resets the peak to the current size (Linux 4.0 and later).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double secs(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void setting(const sqlitedb::DB& db, const std::string& branch, const std::string& key, const json::Value& v) {
  auto ctx = platform::Context::background();
  db.exec(ctx, "DELETE FROM settings WHERE branch_id = ? AND `key` = ?", branch, key);
  db.exec(ctx, "INSERT INTO settings (id, branch_id, `key`, value) VALUES (?, ?, ?, ?)", mysqldb::NewID(), branch, key,
          json::marshal(v));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: backup_bench <work folder> [MiB]\n");
    return 2;
  }
  const std::string work = argv[1];
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  auto ctx = platform::Context::background();
  std::filesystem::create_directories(work + "/data");
  const std::string stored = work + "/stored.enc";

  // The stand-in cloud and storage host.
  std::string keyHex = platform::hexEncode(platform::randomBytes(32));
  json::Value completed;
  std::string base;
  net::Server srv([&](net::ResponseWriter& w, net::Request& r) {
    auto answer = [&](const json::Value& data) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(200);
      w.write(json::marshal(json::Map{{"success", true}, {"data", data}}));
    };
    if (r.path == "/api/sync/snapshot/begin") {
      r.readBody();
      return answer(json::Map{{"snapshotId", "b1"}, {"keyHex", keyHex}, {"uploadUrl", base + "/obj/b1"}});
    }
    if (r.path == "/api/sync/snapshot/b1/complete") {
      completed = json::parse(r.readBody());
      return answer(json::Map{});
    }
    if (r.path == "/api/sync/snapshot/list")
      return answer(json::Map{{"snapshots", json::Array{json::Map{{"id", "b1"}, {"dbName", "sqlite"}}}}});
    if (r.path == "/api/sync/snapshot/b1/restore-info")
      return answer(json::Map{{"downloadUrl", base + "/obj/b1"},
                              {"sha256", completed["sha256"]},
                              {"keyHex", keyHex},
                              {"iv", completed["iv"]},
                              {"authTag", completed["authTag"]}});
    if (r.path == "/obj/b1" && r.method == "PUT") {
      std::ofstream out(stored, std::ios::binary | std::ios::trunc);
      std::string buf(1 << 16, '\0');
      for (size_t n; (n = r.body->read(buf.data(), buf.size())) > 0;) out.write(buf.data(), static_cast<std::streamsize>(n));
      w.writeHeader(200);
      return;
    }
    if (r.path == "/obj/b1" && r.method == "GET") {
      std::ifstream in(stored, std::ios::binary);
      w.header().set("Content-Length", std::to_string(std::filesystem::file_size(stored)));
      w.writeHeader(200);
      std::string buf(1 << 16, '\0');
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        w.write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
      return;
    }
    r.readBody();
    return answer(json::Map{});
  });
  srv.listen("127.0.0.1:0");
  base = "http://127.0.0.1:" + std::to_string(srv.port());
  std::thread serving([&] { srv.serve(); });

  int code = 0;
  {
    const std::string file = work + "/store.db";
    sqlitedb::DB db = sqlitedb::Open(file);
    sqlitedb::Seed(ctx, db, 4);
    const std::string branch = (*db.queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1"))[0].asText();
    const std::string owner = (*db.queryRow(ctx, "SELECT id FROM users WHERE login = 'owner'"))[0].asText();
    setting(db, branch, "cloud.api_url", base);
    setting(db, branch, "cloud.store_key", catalog::EncryptSecretWith(kKey, "sk_bench_store"));
    db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('bench-shift', ?, ?, 'closed')", branch,
            owner);
    // Products and sales with texts of shop-like words until the file has
    // the asked size.
    static const char* const words[] = {"молоко", "хлеб", "сахар", "чай", "кофе", "масло", "сыр", "рис",
                                        "шоколад", "вода", "сок", "печенье", "круп", "мука", "соль", "яйца"};
    std::mt19937 gen(42);
    auto text = [&](size_t n) {
      std::string s;
      while (s.size() < n) s += std::string(words[gen() % 16]) + " " + std::to_string(gen() % 100000) + " ";
      return s;
    };
    auto t0 = std::chrono::steady_clock::now();
    int64_t rows = 0;
    while (std::filesystem::file_size(file) < static_cast<uintmax_t>(mib) << 20) {
      auto tx = db.begin(ctx);
      for (int i = 0; i < 2000; i++, rows++) {
        const std::string pid = "bp" + std::to_string(rows);
        tx.exec(ctx,
                "INSERT INTO products (id, branch_id, name, nkt_comment, price_out, updated_at) VALUES (?, ?, ?, ?, "
                "100, UTC_TIMESTAMP(3))",
                pid, branch, text(40), text(900));
        tx.exec(ctx,
                "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, comment) VALUES (?, ?, "
                "'bench-shift', ?, ?, 'completed', ?)",
                "bs" + std::to_string(rows), branch, owner, "B-" + std::to_string(rows), text(200));
      }
      tx.commit();
    }
    db.exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
    const double size = static_cast<double>(std::filesystem::file_size(file)) / 1048576.0;
    fmt::print("store: {:.0f} MiB ({} products, {} sales), built in {:.0f} s\n", size, rows, rows,
               secs(std::chrono::steady_clock::now() - t0));

    legacy::Client lg("off", work + "/data");
    cloud::Config c;
    c.InstallPath = work;
    c.DataDir = work + "/data";
    std::map<std::string, std::string> env{{"ENCRYPTION_KEY", kKey}};
    c.Env = [env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    auto agent = cloud::NewAgent(db, &lg, c);

    resetPeak();
    long before = statusKiB("VmRSS:");
    t0 = std::chrono::steady_clock::now();
    json::Value snap = cloud::runSnapshot(*agent, ctx, "");
    const double snapS = secs(std::chrono::steady_clock::now() - t0);
    long peak = statusKiB("VmHWM:");
    if (!(snap["ok"] == json::Value(true))) {
      fmt::print(stderr, "snapshot failed: {}\n", json::marshal(snap));
      code = 1;
    } else {
      const double enc = static_cast<double>(snap["size"].asInt()) / 1048576.0;
      fmt::print("snapshot: {:.1f} s, {:.0f} MiB/s of store, {:.0f} MiB encrypted; peak memory +{:.1f} MiB\n", snapS,
                 size / snapS, enc, static_cast<double>(peak - before) / 1024.0);
      resetPeak();
      before = statusKiB("VmRSS:");
      t0 = std::chrono::steady_clock::now();
      json::Value drill = cloud::runDrill(*agent, ctx, "");
      const double drillS = secs(std::chrono::steady_clock::now() - t0);
      peak = statusKiB("VmHWM:");
      fmt::print("drill: {} in {:.1f} s, {:.0f} MiB/s of store; peak memory +{:.1f} MiB\n",
                 drill["ok"] == json::Value(true) ? "passed" : "FAILED " + json::marshal(drill), drillS,
                 size / drillS, static_cast<double>(peak - before) / 1024.0);
      if (!(drill["ok"] == json::Value(true))) code = 1;
    }
    cloud::CloseAgent(*agent);
  }
  srv.shutdown(std::chrono::seconds(2));
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return code;
}
