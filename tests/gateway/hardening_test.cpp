// The real zenk-core binary against a misbehaving device on the shop
// network: several 127.0.0.N addresses stand in for the shop's devices
// (127.0.0.1 is the shop computer itself). Every loop is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "gateway/served.h"
#include "json/json.h"
#include "net/client.h"

using fakes::CoreProcess;

namespace {

const char* const kOwnerPassword = "7391";

struct Core {
  std::string data, install, addr, store;
  std::unique_ptr<CoreProcess> p;
};

std::map<std::string, std::string> baseEnv(const Core& c) {
  return {{"CORE_LISTEN", c.addr},
          {"CORE_DATA_DIR", c.data},
          {"CORE_INSTALL_PATH", c.install},
          {"DATABASE_URL", "sqlite:" + c.store},
          {"JWT_ACCESS_SECRET", "hardening-access"},
          {"JWT_REFRESH_SECRET", "hardening-refresh"},
          {"BCRYPT_ROUNDS", "10"},
          {"INITIAL_OWNER_PASSWORD", kOwnerPassword},
          {"TZ", "UTC"}};
}

// A fresh core: folders, a port and (unless told not to) a store made by
// init-sqlite. Not started yet.
Core prepare(bool makeStore = true) {
  Core c;
  c.data = fakes::tempDir("hard-data") + "/shop";  // made by the binary
  c.install = fakes::tempDir("hard-install");
  c.addr = "127.0.0.1:" + std::to_string(fakes::freePort());
  c.store = c.data + "/store.db";
  if (makeStore) {
    CoreProcess init({"init-sqlite", c.store}, baseEnv(c));
    EXPECT_EQ(init.wait(std::chrono::seconds(60)), 0) << init.log();
  }
  return c;
}

using gwtest::Answer;

// One request from a device address.
Answer call(const Core& c, const std::string& from, const std::string& method, const std::string& path,
            const std::string& body = "", const std::string& token = "", net::Headers extra = {}) {
  return gwtest::ask("http://" + c.addr, from, method, path, body, token, std::move(extra));
}

void start(Core& c, std::map<std::string, std::string> env = {}) {
  for (auto& [k, v] : baseEnv(c)) env.emplace(k, v);
  c.p = std::make_unique<CoreProcess>(std::vector<std::string>{}, env);
  ASSERT_TRUE(c.p->waitLog("слушает", std::chrono::seconds(30))) << c.p->log();
  for (int i = 0; i < 100; ++i) {
    try {
      call(c, "127.0.0.1", "GET", "/api/health");
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  FAIL() << "no answer: " << c.p->log();
}

void stop(Core& c) {
  if (!c.p) return;
  c.p->signal(SIGTERM);
  c.p->wait();
}

std::string signIn(const Core& c, const std::string& from) {
  auto a = call(c, from, "POST", "/api/auth/login",
                std::string(R"({"login":"owner","password":")") + kOwnerPassword + "\"}");
  EXPECT_EQ(a.status, 200) << a.body;
  return a.json()["data"]["accessToken"].asString();
}

std::string device(int n) { return "127.0.0." + std::to_string(n); }

}  // namespace

TEST(Hardening, PasswordGuessesOfOneLoginAreLimitedAcrossAddresses) {
  Core c = prepare();
  start(c);
  const std::string wrong = R"({"login":"owner","password":"0000"})";
  // Ten devices, one wrong guess each: each is an ordinary failure.
  for (int n = 2; n <= 11; ++n) {
    auto a = call(c, device(n), "POST", "/api/auth/login", wrong);
    ASSERT_EQ(a.status, 401) << n << a.body;
    EXPECT_EQ(a.message(), "Неверный логин или пароль");
  }
  struct Case {
    const char* what;
    std::string from, body;
    int status;
    std::string message;
  } cases[] = {
      {"the 11th guess from a new address", device(12), wrong, 429, "Слишком много попыток входа, подождите"},
      {"even the right password from the network", device(13),
       std::string(R"({"login":"owner","password":")") + kOwnerPassword + "\"}", 429,
       "Слишком много попыток входа, подождите"},
      {"the login in another letter case is the same account", device(14),
       R"({"login":"OWNER","password":"0000"})", 429, "Слишком много попыток входа, подождите"},
      {"another login is not affected", device(15), R"({"login":"cashier","password":"0000"})", 401,
       "Неверный логин или пароль"},
      {"the till on the shop computer still signs in", "127.0.0.1",
       std::string(R"({"login":"owner","password":")") + kOwnerPassword + "\"}", 200, "Вход выполнен"},
  };
  for (const auto& k : cases) {
    auto a = call(c, k.from, "POST", "/api/auth/login", k.body);
    EXPECT_EQ(a.status, k.status) << k.what << " " << a.body;
    EXPECT_EQ(a.message(), k.message) << k.what;
    if (k.status == 429) {
      // The wait is the rest of the 15-minute window.
      int wait = std::atoi(a.headers.get("Retry-After").c_str());
      EXPECT_GT(wait, 800) << k.what;
      EXPECT_LE(wait, 900) << k.what;
    }
  }
  stop(c);
}

TEST(Hardening, RefreshSharesTheSignInLimitOfItsAddress) {
  Core c = prepare();
  start(c);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call(c, device(30), "POST", "/api/auth/refresh", "{}").status, 400) << i;
  auto over = call(c, device(30), "POST", "/api/auth/refresh", "{}");
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(over.message(), "Слишком много попыток входа, подождите");
  EXPECT_FALSE(over.headers.get("Retry-After").empty());
  // The limit is the address's own: a sign-in from another one goes on.
  EXPECT_EQ(call(c, device(31), "POST", "/api/auth/refresh", "{}").status, 400);
  stop(c);
}

TEST(Hardening, HugeSearchesAreRefusedAtOnceAndCodeLookupsGoOn) {
  Core c = prepare();
  start(c);
  std::string token = signIn(c, "127.0.0.1");
  std::string huge(900'000, 'a');
  for (size_t i = 1; i < huge.size(); i += 2) huge[i] = '+';  // 450 000 words
  std::vector<std::future<Answer>> searches;
  for (int n = 40; n < 44; ++n)
    searches.push_back(std::async(std::launch::async, [&, n] {
      return call(c, device(n), "GET", "/api/products?search=" + huge, "", token);
    }));
  for (int i = 0; i < 5; ++i) {
    auto code = call(c, device(50), "GET", "/api/products/barcode/4870000000001", "", token);
    EXPECT_TRUE(code.status == 200 || code.status == 404) << code.status << code.body;
  }
  for (auto& f : searches) {
    auto a = f.get();
    EXPECT_EQ(a.status, 400) << a.body.substr(0, 300);
    EXPECT_EQ(a.message(), "Слишком длинный текст поиска: не больше 200 символов и 20 слов");
  }
  auto health = call(c, "127.0.0.1", "GET", "/api/health");
  EXPECT_EQ(health.status, 200) << health.body;
  stop(c);
}

TEST(Hardening, PinMissesBlockTheCallerNotTheBranch) {
  Core c = prepare();
  start(c);
  std::string token = signIn(c, "127.0.0.1");
  auto issue = [&] {
    auto a = call(c, "127.0.0.1", "POST", "/api/auth/pin", "{}", token);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json()["data"]["pin"].asString();
  };
  auto verify = [&](const std::string& from, const std::string& pin) {
    return call(c, from, "POST", "/api/auth/pin/verify", "{\"pin\":\"" + pin + "\"}", token);
  };
  const std::string block =
      "Слишком много неверных PIN — попробуйте через 5 минут или попросите менеджера выдать новый";
  std::string pin = issue();
  std::string wrong = pin == "1000" ? "1001" : "1000";
  struct Step {
    std::string from;
    bool right;
    int status;
    std::string message;
  };
  std::vector<Step> steps;
  for (int i = 0; i < 4; ++i) steps.push_back({device(60), false, 403, "PIN не найден или истёк"});
  // Four misses of one till: another till's manager approval still passes.
  steps.push_back({device(61), true, 200, "PIN подтверждён"});
  for (const auto& s : steps) {
    auto a = verify(s.from, s.right ? pin : wrong);
    EXPECT_EQ(a.status, s.status) << s.from << a.body;
    EXPECT_EQ(a.message(), s.message) << s.from;
  }
  // Five misses block that till.
  std::string next = issue();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(device(62), wrong).status, 403);
  auto blocked = verify(device(62), next);
  EXPECT_EQ(blocked.message(), block) << blocked.body;
  // The PIN took five misses in its branch: it is gone for everyone, and
  // the next PIN serves another till at once.
  EXPECT_EQ(verify(device(63), next).message(), "PIN не найден или истёк");
  EXPECT_EQ(verify(device(63), issue()).status, 200);
  stop(c);
}

TEST(Hardening, InternalHeadersAndLogInjectionFromClients) {
  Core c = prepare();
  int dead = fakes::freePort();  // a legacy server that is not running
  start(c, {{"CORE_LEGACY", "http://127.0.0.1:" + std::to_string(dead)}});
  // The fallback marker from outside: the request is served as any other.
  net::Headers marker;
  marker.set("X-Core-Fallback", "handler");
  marker.set("X-Core-Bridge", "guess");
  struct Case {
    const char* what;
    std::string path;
    net::Headers headers;
  } cases[] = {
      {"a forged line after an encoded line break", "/api/x%0a2026/01/01%2000:00:00%20[ВХОД]%20owner%20logged%20in",
       marker},
      {"a carriage return and an escape sequence", "/api/y%0d%1b[2Jcleared", {}},
      {"a long path", "/api/" + std::string(200'000, 'z'), {}},
  };
  for (const auto& k : cases) {
    auto a = call(c, device(70), "GET", k.path, "", "", k.headers);
    EXPECT_EQ(a.status, 502) << k.what << " " << a.body.substr(0, 200);
  }
  // The failed forward is logged after its answer went out.
  EXPECT_TRUE(c.p->waitLog("байт)"));
  std::string log = c.p->log();
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00 [ВХОД]"), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_NE(log.find("\\n2026/01/01"), std::string::npos);
  EXPECT_NE(log.find("байт)"), std::string::npos);
  EXPECT_LT(log.size(), 100'000u);
  stop(c);

  // Offline, the marker would turn a plain 404 into "not supported".
  Core off = prepare();
  start(off);
  std::string t2 = signIn(off, "127.0.0.1");
  auto plain = call(off, device(71), "GET", "/api/categories", "", t2);
  auto marked = call(off, device(71), "GET", "/api/categories", "", t2, marker);
  EXPECT_EQ(marked.status, plain.status) << marked.body;
  EXPECT_EQ(marked.body, plain.body);
  EXPECT_EQ(off.p->log().find("модуль не умеет"), std::string::npos);
  stop(off);
}

TEST(Hardening, SignOutsNeverSlowChecksAndSurviveARestart) {
  Core c = prepare();
  // A large list of earlier sign-outs in the existing file format.
  {
    std::filesystem::create_directories(c.data);
    std::ofstream f(c.data + "/revoked-tokens.json");
    int64_t until = (std::time(nullptr) + 3600) * 1000;
    f << "[";
    for (int i = 0; i < 25'000; ++i) f << (i ? "," : "") << "[\"old" << i << "\"," << until << "]";
    f << "]";
  }
  start(c);
  std::string a = signIn(c, device(80));
  std::string b = signIn(c, device(81));
  ASSERT_EQ(call(c, device(80), "POST", "/api/auth/logout", "{}", a).status, 200);
  struct Case {
    std::string token;
    int status;
  } cases[] = {{a, 401}, {b, 200}};
  for (const auto& k : cases) EXPECT_EQ(call(c, device(82), "GET", "/api/auth/me", "", k.token).status, k.status);
  stop(c);
  start(c);
  for (const auto& k : cases) EXPECT_EQ(call(c, device(82), "GET", "/api/auth/me", "", k.token).status, k.status);
  stop(c);
}

TEST(Hardening, StoreFilesAreThisAccountsOnly) {
  Core c = prepare();
  start(c);
  signIn(c, "127.0.0.1");  // the store is written: -wal and -shm exist
  struct Case {
    std::string path;
    unsigned mode;
  } cases[] = {
      {c.data, 0700}, {c.store, 0600}, {c.store + "-wal", 0600}, {c.store + "-shm", 0600},
  };
  for (const auto& k : cases) EXPECT_EQ(fakes::fileMode(k.path), k.mode) << k.path;
  stop(c);
  std::string copy = fakes::tempDir("hard-copy") + "/copies/store-copy.db";
  CoreProcess backup({"sqlite-backup", c.store, copy}, baseEnv(c));
  ASSERT_EQ(backup.wait(std::chrono::seconds(60)), 0) << backup.log();
  EXPECT_EQ(fakes::fileMode(copy), 0600u);
  EXPECT_EQ(fakes::fileMode(std::filesystem::path(copy).parent_path().string()), 0700u);
}

TEST(Hardening, AStoreThatCannotServeIsNamedAndNeverRewritten) {
  struct Case {
    const char* what;
    std::function<void(const std::string& store)> make;
    std::string cause;  // in the log line and the health answer
  } cases[] = {
      {"missing", [](const std::string&) {}, "init-sqlite"},
      {"empty", [](const std::string& s) { std::ofstream(s).flush(); }, "init-sqlite"},
      {"a folder", [](const std::string& s) { std::filesystem::create_directories(s); }, "папка"},
      {"not a store", [](const std::string& s) { std::ofstream(s) << std::string(4096, 'x'); }, "не база SQLite"},
      {"read-only", [](const std::string& s) {
         {
           std::ofstream(s) << "SQLite format 3" << '\0' << std::string(4080, '\0');
         }
         ::chmod(s.c_str(), 0444);
       },
       "только для чтения"},
  };
  for (const auto& k : cases) {
    Core c = prepare(false);
    std::filesystem::create_directories(c.data);
    k.make(c.store);
    std::error_code ec;
    bool existed = std::filesystem::exists(c.store);
    auto before = existed && std::filesystem::is_regular_file(c.store)
                      ? std::filesystem::file_size(c.store, ec)
                      : uintmax_t(0);
    start(c);
    auto h = call(c, "127.0.0.1", "GET", "/api/health");
    EXPECT_EQ(h.status, 503) << k.what;
    EXPECT_NE(h.message().find(k.cause), std::string::npos) << k.what << " " << h.body;
    EXPECT_NE(h.message().find(c.store), std::string::npos) << k.what;
    std::string log = c.p->log();
    EXPECT_NE(log.find(c.store), std::string::npos) << k.what << log;
    EXPECT_NE(log.find(k.cause), std::string::npos) << k.what << log;
    EXPECT_EQ(log.find("нет адреса базы кассы (DATABASE_URL)"), std::string::npos) << k.what << log;
    // Sign-in is not served from a store that is not there.
    auto login = call(c, "127.0.0.1", "POST", "/api/auth/login",
                      std::string(R"({"login":"owner","password":")") + kOwnerPassword + "\"}");
    EXPECT_NE(login.status, 200) << k.what;
    stop(c);
    EXPECT_EQ(std::filesystem::exists(c.store), existed) << k.what;
    if (existed && std::filesystem::is_regular_file(c.store)) {
      EXPECT_EQ(std::filesystem::file_size(c.store, ec), before) << k.what;
    }
    EXPECT_FALSE(std::filesystem::exists(c.store + "-wal")) << k.what;
  }
}

TEST(Hardening, BesideALegacyServerTheHealthAnswerStillNamesTheStoresFault) {
  fakes::FakeServer legacy;
  legacy.on("GET /api/health", fakes::Reply::json(200, R"({"success":true,"version":"9.1.0","schemaOk":true})"));
  Core c = prepare(false);
  std::filesystem::create_directories(c.data);
  start(c, {{"CORE_LEGACY", legacy.url()}});
  auto h = call(c, "127.0.0.1", "GET", "/api/health");
  // The legacy server serves the tills, so the answer stays its own...
  EXPECT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.json()["version"].asString(), "9.1.0");
  // ...and tells the store this server was given cannot be served.
  EXPECT_NE(h.message().find(c.store), std::string::npos) << h.body;
  EXPECT_NE(h.message().find("init-sqlite"), std::string::npos) << h.body;
  EXPECT_EQ(h.json()["core"]["dbProblem"].asString(), h.message());
  legacy.stop();
  auto down = call(c, "127.0.0.1", "GET", "/api/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.message(), "старый сервер не отвечает");
  EXPECT_NE(down.json()["core"]["dbProblem"].asString().find(c.store), std::string::npos) << down.body;
  stop(c);
  EXPECT_FALSE(std::filesystem::exists(c.store));
}

TEST(Hardening, AStoreHeldByAnotherProgramAtStartOpensOnceReleased) {
  Core c = prepare();
  // Another program holds the store: an exclusive lock on the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(c.store.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                "UPDATE users SET name = name WHERE 0;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  start(c);
  auto held = call(c, "127.0.0.1", "GET", "/api/health");
  EXPECT_EQ(held.status, 503) << held.body;
  EXPECT_NE(held.message().find("занят"), std::string::npos) << held.body;
  EXPECT_NE(c.p->log().find("открываю снова"), std::string::npos) << c.p->log();
  EXPECT_EQ(c.p->log().find("нет адреса базы кассы (DATABASE_URL)"), std::string::npos) << c.p->log();

  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(c.p->waitLog("открыта", std::chrono::seconds(30))) << c.p->log();
  EXPECT_EQ(call(c, "127.0.0.1", "GET", "/api/health").status, 200);
  // The modules built on the store serve from now on.
  std::string token = signIn(c, "127.0.0.1");
  EXPECT_EQ(call(c, "127.0.0.1", "GET", "/api/products", "", token).status, 200);
  stop(c);
}
