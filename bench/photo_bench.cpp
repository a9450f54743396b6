// Photo upload benchmark: the real offline gateway on a loopback port with a
// fresh store, and uploads of a 4000 x 3000 camera-like JPEG to
// "POST /api/products/{id}/photos" (multipart, through "image-save" and the
// image pipeline: decode, two scalings, two WebP encodings, two files).
// Each mode runs in its own process so that its peak memory is its own.
//
//   photo_bench              all modes, one line each
//   photo_bench idle         the server started, nothing uploaded
//   photo_bench one N        N uploads one after the other (seconds each)
//   photo_bench four         four uploads at once
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/auth/jwt.h"
#include "gateway/gateway.h"
#include "imagepipe/imagepipe.h"
#include "net/client.h"
#include "net/server.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kSecret = "photo-bench-secret";
const char* kProduct = "cbenchphoto0000000000001";
const char* kBoundary = "zkBenchBoundary";

// A photo-like picture: gradients with noise, so the JPEG is of a camera's
// size (a flat picture would compress to almost nothing).
std::string cameraJpeg() {
  imagepipe::Image img(4000, 3000, 3);
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < img.h; y++) {
    uint8_t* row = img.row(y);
    for (int x = 0; x < img.w; x++) {
      int n = noise(gen);
      row[x * 3] = static_cast<uint8_t>(std::clamp(x * 255 / img.w + n, 0, 255));
      row[x * 3 + 1] = static_cast<uint8_t>(std::clamp(y * 255 / img.h + n, 0, 255));
      row[x * 3 + 2] = static_cast<uint8_t>(std::clamp(((x / 40 + y / 40) % 2) * 160 + n + 40, 0, 255));
    }
  }
  return imagepipe::encodeJPEG(img, 90);
}

struct Shop {
  Shop() {
    char tmpl[] = "/tmp/zk-photobench-XXXXXX";
    dir = mkdtemp(tmpl);
    ::setenv("INITIAL_OWNER_PASSWORD", "4321", 1);
    db = sqlitedb::Open(dir + "/store.db");
    auto ctx = platform::Context::background();
    sqlitedb::Seed(ctx, db, 4);
    branch = db.queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1")->values().at(0).asText();
    owner = db.queryRow(ctx, "SELECT id FROM users WHERE role = 'owner' LIMIT 1")->values().at(0).asText();
    db.exec(ctx, "INSERT INTO products (id, branch_id, name, updated_at) VALUES (?, ?, 'Фото', UTC_TIMESTAMP(3))",
            kProduct, branch);
    ::setenv("DATABASE_URL", ("sqlite:" + dir + "/store.db").c_str(), 1);
    ::setenv("JWT_ACCESS_SECRET", kSecret, 1);
    gateway::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Legacy = "off";
    cfg.DataDir = dir + "/data";
    cfg.InstallPath = dir + "/install";
    fs::create_directories(cfg.InstallPath + "/server");
    g = gateway::Gateway::New(cfg);
    srv = std::make_unique<net::Server>(g->handler());
    srv->listen("127.0.0.1:0");
    th = std::thread([this] { srv->serve(); });
    catalog::jwtClaims c;
    c.Sub = owner;
    c.BranchID = branch;
    c.Role = "owner";
    token = catalog::jwtSign(kSecret, std::chrono::hours(1), c);
  }
  ~Shop() {
    srv->shutdown(std::chrono::seconds(2));
    th.join();
    g->closeDone();
    g->runClosers();
    db.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One upload; its status.
  int upload(const std::string& jpeg) const {
    std::string body = std::string("--") + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"\r\n"
                       "Content-Type: image/jpeg\r\n\r\n" +
                       jpeg + "\r\n--" + kBoundary + "--\r\n";
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(60);
    net::HttpClient c(o);
    net::ClientRequest r("POST", "http://127.0.0.1:" + std::to_string(srv->port()) + "/api/products/" + kProduct +
                                     "/photos");
    r.headers.set("Authorization", "Bearer " + token);
    r.headers.set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    r.body = std::move(body);
    return c.send(r).status;
  }

  std::string dir, branch, owner, token;
  sqlitedb::DB db;
  std::unique_ptr<gateway::Gateway> g;
  std::unique_ptr<net::Server> srv;
  std::thread th;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int runMode(const std::string& mode, int n) {
  std::string jpeg = cameraJpeg();
  Shop shop;
  if (mode == "idle") {
    std::printf("idle: jpeg %.2f MiB\n", jpeg.size() / 1048576.0);
    return 0;
  }
  if (mode == "one") {
    for (int i = 0; i < n; i++) {
      auto t = Clock::now();
      int st = shop.upload(jpeg);
      std::printf("one: %.3f s (status %d)\n", since(t), st);
    }
    return 0;
  }
  auto t = Clock::now();
  std::vector<std::thread> ts;
  std::vector<int> st(4);
  for (int i = 0; i < 4; i++) ts.emplace_back([&, i] { st[i] = shop.upload(jpeg); });
  for (auto& th : ts) th.join();
  std::printf("four: %.3f s for all (status %d %d %d %d)\n", since(t), st[0], st[1], st[2], st[3]);
  return 0;
}

// Runs one mode in a child process; prints its peak resident memory.
void child(const char* self, std::vector<std::string> args) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // The server's log would drown the figures.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    std::vector<char*> argv{const_cast<char*>(self)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  std::printf("  %s: peak %.0f MiB\n", args[0].c_str(), ru.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) return runMode(argv[1], argc >= 3 ? std::atoi(argv[2]) : 5);
  child(argv[0], {"idle"});
  child(argv[0], {"one", "5"});
  child(argv[0], {"four"});
  return 0;
}
