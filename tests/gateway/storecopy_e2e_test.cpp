// The store copy with the real binary: export on one till, import on
// another, the restart and the swap, the phone's path by QR, the refusals.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "fakes/binary.h"
#include "gateway/liteexport.h"
#include "json/json.h"
#include "net/client.h"
#include "sqlitedb/db.h"

namespace fs = std::filesystem;

namespace {

// One running till under test: the environment it was started with plus its serving core and the
// owner password it was given, kept so a test can start the same till again after it exits.
struct Till {
  std::map<std::string, std::string> env;
  fakes::ServingCore s;
  std::string password;
};

// Starts a store-serving core with the given owner password and returns it together with an
// environment that points a restart at the same address, data folder and install folder. The three
// location keys are assigned and override anything passed in, while the database URL and the two
// JWT secrets use emplace, so values a caller supplies in env win over these defaults.
Till startTill(const std::string& password, std::map<std::string, std::string> env = {}) {
  Till t;
  env["INITIAL_OWNER_PASSWORD"] = password;
  t.password = password;
  t.s = fakes::startServingStore(env);
  t.env = env;
  t.env["CORE_LISTEN"] = t.s.addr;
  t.env["CORE_DATA_DIR"] = t.s.data;
  t.env["CORE_INSTALL_PATH"] = t.s.install;
  t.env.emplace("DATABASE_URL", "sqlite:" + t.s.data + "/store.db");
  t.env.emplace("JWT_ACCESS_SECRET", "e2e-access");
  t.env.emplace("JWT_REFRESH_SECRET", "e2e-refresh");
  return t;
}

// Sends one request straight to the till's address with a 30-second timeout and no redirect
// following, so 3xx answers reach the test as they are.
net::ClientResponse call(const Till& t, const std::string& method, const std::string& path, net::Headers h = {},
                         std::string body = "") {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.followRedirects = false;
  net::HttpClient c(o);
  net::ClientRequest r;
  r.method = method;
  r.url = "http://" + t.s.addr + path;
  r.headers = h;
  r.body = std::move(body);
  return c.send(r);
}

// Reads the "message" field when the body is a JSON object; otherwise returns the raw body, so a
// plain-text refusal still shows up in the comparison.
std::string message(const net::ClientResponse& a) {
  auto v = json::tryParse(a.body);
  return v && v->isAnyObject() ? (*v)["message"].asString() : a.body;
}

// Signs in through the login endpoint and returns the access token, or an empty string on any
// status but 200. Tests use the empty result to check that a password no longer works.
std::string signIn(const Till& t, const std::string& login, const std::string& password) {
  net::Headers h;
  h.set("Content-Type", "application/json");
  auto a = call(t, "POST", "/api/auth/login", h,
                "{\"login\":\"" + login + "\",\"password\":\"" + password + "\"}");
  if (a.status != 200) {
    std::cerr << "sign-in " << login << ": " << a.status << " " << a.body;
    return "";
  }
  return json::parse(a.body)["data"]["accessToken"].asString();
}

// An Authorization header carrying the token; an empty token still yields "Bearer ".
net::Headers bearer(const std::string& tok) {
  net::Headers h;
  h.set("Authorization", "Bearer " + tok);
  return h;
}

// A multipart form with the file and plain fields.
std::string formBody(const std::string& file, const std::map<std::string, std::string>& fields, net::Headers& h) {
  const std::string b = "zkBoundary7d1";
  std::string s;
  for (const auto& [k, v] : fields)
    s += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  s += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"copy.zenklite\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + b + "--\r\n";
  h.set("Content-Type", "multipart/form-data; boundary=" + b);
  return s;
}

// Runs a shell command and returns everything it wrote to stdout; its exit status is dropped, so
// failures show up only as missing or unexpected output, and an empty string comes back if popen
// fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Binary mode keeps the copy's bytes unchanged on platforms that would translate line endings.
void writeFile(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A reader and writer of the copy format outside the server, run with mode, source, destination
// and PIN. "open" checks the nine-byte magic, derives a 32-byte key by PBKDF2-SHA256 with 200000
// iterations from the PIN and the 16 bytes after the magic, takes the next 12 bytes as the AES-GCM
// nonce and decrypts the rest. Any other mode zips the source as zenk.db beside an env file with
// an empty ENCRYPTION_KEY and seals it in that same layout with fresh salt and nonce.
const char* kPy = R"PY(
import os, sys, zipfile, io
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def key(pin, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=200000).derive(pin.encode())
mode, src, dst, pin = sys.argv[1:5]
data = open(src, 'rb').read()
if mode == 'open':
    assert data[:9] == b'ZENKLITE1'
    open(dst, 'wb').write(AESGCM(key(pin, data[9:25])).decrypt(data[25:37], data[37:], None))
else:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('zenk.db', data)
        z.writestr('env', 'ENCRYPTION_KEY=\n')
    salt, nonce = os.urandom(16), os.urandom(12)
    open(dst, 'wb').write(b'ZENKLITE1' + salt + nonce + AESGCM(key(pin, salt)).encrypt(nonce, buf.getvalue(), None))
)PY";

}  // namespace

TEST(StoreCopyE2E, ExportImportRestartSwapAndSignIn) {
  Till a = startTill("1111");
  ASSERT_TRUE(fakes::waitServing(a.s)) << a.s.p->log();
  std::string owner = signIn(a, "owner", "1111");
  ASSERT_FALSE(owner.empty());

  // The refusals of the export.
  auto r = call(a, "POST", "/api/setup/export-lite?pin=123456789012");
  // POST without a token gets 405, not 403, so the method is checked before the owner.
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(message(r), "Только GET");
  r = call(a, "GET", "/api/setup/export-lite?pin=123456789012");
  // With no token at all the export is refused as not the owner.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(message(r), "Копию кассы выгружает только владелец");
  // An 11-character PIN is refused with 400; the successful call below shows 12 is enough.
  r = call(a, "GET", "/api/setup/export-lite?pin=12345678901", bearer(owner));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "Задайте пароль копии — не короче 12 знаков");

  const std::string pin = "пароль-копии";  // 12 characters, 22 bytes
  r = call(a, "GET", "/api/setup/export-lite?pin=" + net::queryEscape(pin), bearer(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.get("Content-Disposition").rfind("attachment; filename=\"kassa-", 0), 0u);
  // After the download the export folder is left empty: the server keeps no copy of what it sent.
  EXPECT_TRUE(fs::is_empty(a.s.data + "/export"));  // the working copy is gone

  // An outside reader opens it.
  std::string dir = fakes::tempDir("copy-open");
  writeFile(dir + "/open.py", kPy);
  writeFile(dir + "/copy.zenklite", r.body);
  // The PIN is single-quoted for the shell because it holds non-ASCII letters and a dash.
  run("python3 " + dir + "/open.py open " + dir + "/copy.zenklite " + dir + "/copy.zip '" + pin + "'");
  std::string listing = run("unzip -l " + dir + "/copy.zip");
  EXPECT_NE(listing.find("zenk.db"), std::string::npos) << listing;
  EXPECT_NE(listing.find("env"), std::string::npos) << listing;
  run("cd " + dir + " && unzip -q copy.zip");
  EXPECT_EQ(readFile(dir + "/env"), "ENCRYPTION_KEY=\n");
  // sqlite3 prints 1 for a true comparison, so "1\n" means the copied users table has at least one
  // row.
  EXPECT_EQ(run("sqlite3 " + dir + "/zenk.db \"SELECT COUNT(*) > 0 FROM users\""), "1\n");

  // Another till takes it over with the owner's upload.
  Till b = startTill("2222");
  ASSERT_TRUE(fakes::waitServing(b.s)) << b.s.p->log();
  std::string ownerB = signIn(b, "owner", "2222");
  net::Headers h = bearer(ownerB);
  // A correct owner with the wrong PIN gets 400; the PIN is checked against the copy itself.
  std::string body = formBody(r.body, {{"pin", "wrong-pin-here"}}, h);
  auto imp = call(b, "POST", "/api/setup/import-lite", h, body);
  EXPECT_EQ(imp.status, 400);
  EXPECT_EQ(message(imp), "Неверный ПИН");
  h = bearer(ownerB);
  body = formBody("not a copy", {{"pin", pin}}, h);
  imp = call(b, "POST", "/api/setup/import-lite", h, body);
  EXPECT_EQ(message(imp), "Это не файл копии ZENK POS Lite");
  h = net::Headers();
  body = formBody(r.body, {{"pin", pin}}, h);
  // The same valid copy and PIN without any Authorization header is refused with 403.
  imp = call(b, "POST", "/api/setup/import-lite", h, body);
  EXPECT_EQ(imp.status, 403);
  EXPECT_EQ(message(imp), "Перенести магазин может только владелец");
  // Import accepts only POST.
  imp = call(b, "GET", "/api/setup/import-lite", bearer(ownerB));
  EXPECT_EQ(imp.status, 405);
  h = bearer(ownerB);
  body = formBody(r.body, {{"pin", pin}}, h);
  imp = call(b, "POST", "/api/setup/import-lite", h, body);
  ASSERT_EQ(imp.status, 200) << imp.body;
  auto ans = json::parse(imp.body);
  EXPECT_EQ(ans["message"].asString(),
            "Магазин с телефона перенесён. Касса перезапускается — войдите: owner и пароль этой кассы");
  // The answer reports how many users the copy held.
  EXPECT_GE(ans["data"]["users"].asInt(), 1);
  // While the restart is pending, another import waits its turn.
  h = bearer(ownerB);
  body = formBody(r.body, {{"pin", pin}}, h);
  imp = call(b, "POST", "/api/setup/import-lite", h, body);
  // While the till is still going down after the accepted import, a second import is refused with
  // 409.
  EXPECT_EQ(imp.status, 409);
  EXPECT_EQ(message(imp), "Перенос уже идёт — дождитесь окончания");
  // An accepted import makes the core exit by itself with status 0; the test then plays the part
  // of the restarter.
  EXPECT_EQ(b.s.p->wait(std::chrono::seconds(10)), 0) << b.s.p->log();
  EXPECT_NE(b.s.p->log().find("[ПЕРЕЕЗД] копия телефона принята: map[products:"), std::string::npos);

  // The next start swaps the copy in; this till's owner password stands.
  b.s.p = std::make_unique<fakes::CoreProcess>(std::vector<std::string>{}, b.env);
  ASSERT_TRUE(fakes::waitServing(b.s)) << b.s.p->log();
  // The swap keeps the previous store beside it under a name starting store.db.before-lite-.
  EXPECT_NE(b.s.p->log().find("[ПЕРЕЕЗД] база кассы заменена копией телефона; прежняя — " + b.s.data +
                              "/store.db.before-lite-"),
            std::string::npos)
      << b.s.p->log();
  // After the swap the staging folder no longer exists.
  EXPECT_FALSE(fs::exists(b.s.data + "/import"));
  EXPECT_FALSE(signIn(b, "owner", "2222").empty());
  // The owner password of the exporting till does not carry over: only this till's password signs
  // in.
  EXPECT_TRUE(signIn(b, "owner", "1111").empty());
}

namespace {

// A completed sale written beside the running till.
void addSale(const Till& t, const std::string& id) {
  // Opens the store file directly while the core is still running and inserts one completed sale
  // for the owner's branch. If no user has the login owner, the SELECT yields no row and nothing
  // is inserted.
  sqlitedb::DB db = sqlitedb::OpenPlain(t.s.data + "/store.db", 1);
  db.exec(platform::Context::background(),
          "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, created_at) "
          "SELECT ?, branch_id, 'sh1', id, ?, 'completed', '2024-01-01 00:00:00.000' FROM users WHERE login = 'owner'",
          id, "R-" + id);
  db.close();
}

long long salesWithId(const Till& t, const std::string& id) {
  sqlitedb::DB db = sqlitedb::OpenPlain(t.s.data + "/store.db", 1);
  auto row = db.queryRow(platform::Context::background(), "SELECT COUNT(*) FROM sales WHERE id = ?", id);
  // -1 marks a query that returned no row, which COUNT(*) normally never does.
  long long n = row ? (*row)[0].asInt() : -1;
  db.close();
  return n;
}

}  // namespace

// The owner's upload over a till that has sold already: refused unless the
// owner says "replace" "yes"; then the copy, with its own sales, takes over.
TEST(StoreCopyE2E, AnUploadReplacesATillWithSalesOnlyWhenAskedTo) {
  Till a = startTill("1111");
  ASSERT_TRUE(fakes::waitServing(a.s)) << a.s.p->log();
  addSale(a, "sale-of-a");
  std::string ownerA = signIn(a, "owner", "1111");
  const std::string pin = "copy-password-1";
  auto copy = call(a, "GET", "/api/setup/export-lite?pin=" + pin, bearer(ownerA));
  ASSERT_EQ(copy.status, 200) << copy.body;

  Till b = startTill("2222");
  ASSERT_TRUE(fakes::waitServing(b.s)) << b.s.p->log();
  addSale(b, "sale-of-b");
  std::string ownerB = signIn(b, "owner", "2222");
  // Both a missing "replace" field and "replace" set to "no" are refused the same way.
  for (const char* replace : {"", "no"}) {
    net::Headers h = bearer(ownerB);
    std::map<std::string, std::string> fields{{"pin", pin}};
    if (*replace) fields["replace"] = replace;
    std::string body = formBody(copy.body, fields, h);
    auto imp = call(b, "POST", "/api/setup/import-lite", h, body);
    EXPECT_EQ(imp.status, 409) << replace;
    EXPECT_EQ(message(imp), "На этой кассе уже есть продажи — перенос с телефона только на новую кассу");
  }
  // The refused uploads leave no staging folder behind.
  EXPECT_FALSE(fs::exists(b.s.data + "/import"));

  net::Headers h = bearer(ownerB);
  std::string body = formBody(copy.body, {{"pin", pin}, {"replace", "yes"}}, h);
  auto imp = call(b, "POST", "/api/setup/import-lite", h, body);
  ASSERT_EQ(imp.status, 200) << imp.body;
  // The answer counts the copy's sales, which is the single sale made on till A.
  EXPECT_EQ(json::parse(imp.body)["data"]["sales"].asInt(), 1);
  EXPECT_EQ(b.s.p->wait(std::chrono::seconds(10)), 0) << b.s.p->log();

  b.s.p = std::make_unique<fakes::CoreProcess>(std::vector<std::string>{}, b.env);
  ASSERT_TRUE(fakes::waitServing(b.s)) << b.s.p->log();
  // After the swap only the copy's sale exists; this till's own sale went away with the old store.
  EXPECT_EQ(salesWithId(b, "sale-of-a"), 1);
  EXPECT_EQ(salesWithId(b, "sale-of-b"), 0);
  EXPECT_FALSE(signIn(b, "owner", "2222").empty());
}

TEST(StoreCopyE2E, PhoneMoveByQr) {
  Till t = startTill("3333");
  ASSERT_TRUE(fakes::waitServing(t.s)) << t.s.p->log();
  std::string owner = signIn(t, "owner", "3333");

  // An unknown QR token is refused with 403 even for the unauthenticated ping.
  auto r = call(t, "GET", "/api/setup/import-lite/ping?t=abc");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(message(r), "QR устарел — на компьютере откройте перенос заново");
  r = call(t, "POST", "/api/setup/import-lite/qr");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(message(r), "Перенести магазин может только владелец");
  r = call(t, "GET", "/api/setup/import-lite/qr", bearer(owner));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(message(r), "Только POST");
  // Unknown paths under import-lite get a JSON 404.
  r = call(t, "GET", "/api/setup/import-lite/other", bearer(owner));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(message(r), "Не найдено");

  r = call(t, "POST", "/api/setup/import-lite/qr", bearer(owner));
  ASSERT_EQ(r.status, 200);
  auto qr = json::parse(r.body)["data"];
  // The QR lives 900 seconds; t is the token the phone sends back and k is the key it seals the
  // copy with.
  EXPECT_EQ(qr["ttl"].asInt(), 900);
  std::string tok = qr["t"].asString(), key = qr["k"].asString();
  r = call(t, "GET", "/api/setup/import-lite/state", bearer(owner));
  // Before the phone pings, the state and message are both empty strings; the exact body is
  // compared, trailing newline included.
  EXPECT_EQ(r.body, "{\"data\":{\"message\":\"\",\"state\":\"\"},\"success\":true}\n");
  r = call(t, "GET", "/api/setup/import-lite/ping?t=" + tok);
  // A ping with the live token needs no sign-in and moves the state to connected.
  EXPECT_EQ(r.status, 200);
  r = call(t, "GET", "/api/setup/import-lite/state", bearer(owner));
  EXPECT_EQ(json::parse(r.body)["data"]["state"].asString(), "connected");

  // The phone's copy, sealed by an outside script with the move key, from a
  // store of its own (made as init-sqlite makes one).
  std::string dir = fakes::tempDir("phone");
  // BCRYPT_ROUNDS of 4 keeps the throwaway phone store quick to create.
  fakes::CoreProcess init({"init-sqlite", dir + "/phone.db"}, {{"BCRYPT_ROUNDS", "4"}, {"INITIAL_OWNER_PASSWORD", "9999"}});
  ASSERT_EQ(init.wait(std::chrono::seconds(60)), 0);
  writeFile(dir + "/seal.py", kPy);
  // The move key k stands in the PIN position, so the phone path uses the same sealing as the
  // owner's PIN path.
  run("python3 " + dir + "/seal.py seal " + dir + "/phone.db " + dir + "/phone.zenklite " + key);
  std::string copy = readFile(dir + "/phone.zenklite");
  // 53 bytes is the 9-byte magic plus 16-byte salt plus 12-byte nonce plus the 16-byte GCM tag, so
  // anything larger carries some sealed content.
  ASSERT_GT(copy.size(), 53u);

  // Failed tries: a GET, then a copy sealed with another key.
  r = call(t, "GET", "/api/setup/import-lite?t=" + tok);
  EXPECT_EQ(r.status, 405);
  r = call(t, "GET", "/api/setup/import-lite/state", bearer(owner));
  EXPECT_EQ(json::parse(r.body)["data"]["state"].asString(), "failed");
  net::Headers h;
  // A copy sealed with some other key fails to open and gets 400 with the message asking for a new
  // scan.
  std::string body = formBody(gateway::sealLiteBackup("x", "other"), {}, h);
  r = call(t, "POST", "/api/setup/import-lite?t=" + tok, h, body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "Копия не открылась — отсканируйте QR на компьютере заново");

  h = net::Headers();
  body = formBody(copy, {}, h);
  // The phone upload carries no Authorization header: the query token alone admits it.
  r = call(t, "POST", "/api/setup/import-lite?t=" + tok, h, body);
  ASSERT_EQ(r.status, 200) << r.body;
  r = call(t, "GET", "/api/setup/import-lite/state", bearer(owner));
  auto st = json::parse(r.body)["data"];
  EXPECT_EQ(st["state"].asString(), "done");
  EXPECT_EQ(st["message"].asString().rfind("Перенесено: товаров ", 0), 0u);
  EXPECT_EQ(t.s.p->wait(std::chrono::seconds(10)), 0);
  t.s.p = std::make_unique<fakes::CoreProcess>(std::vector<std::string>{}, t.env);
  ASSERT_TRUE(fakes::waitServing(t.s)) << t.s.p->log();
  // After the phone's store is swapped in, the till's own owner password still signs in, not the
  // phone store's 9999.
  EXPECT_FALSE(signIn(t, "owner", "3333").empty());
}

TEST(StoreCopyE2E, FivePhoneFailuresCloseTheMoveAndSalesRefuseIt) {
  Till t = startTill("4444");
  ASSERT_TRUE(fakes::waitServing(t.s)) << t.s.p->log();
  std::string owner = signIn(t, "owner", "4444");
  auto r = call(t, "POST", "/api/setup/import-lite/qr", bearer(owner));
  std::string tok = json::parse(r.body)["data"]["t"].asString();
  // Five unreadable uploads in a row, each refused with 400.
  for (int i = 0; i < 5; ++i) {
    net::Headers h;
    std::string body = formBody("junk", {}, h);
    r = call(t, "POST", "/api/setup/import-lite?t=" + tok, h, body);
    EXPECT_EQ(r.status, 400) << i;
  }
  // After the fifth failure the token is closed: even the ping and an upload are now 403.
  r = call(t, "GET", "/api/setup/import-lite/ping?t=" + tok);
  EXPECT_EQ(r.status, 403);
  r = call(t, "POST", "/api/setup/import-lite?t=" + tok);
  EXPECT_EQ(r.status, 403);

  // A till with sales takes no phone move, even with "replace" "yes".
  t.s.p->signal(SIGTERM);
  t.s.p->wait();
  {
    sqlitedb::DB db = sqlitedb::OpenPlain(t.s.data + "/store.db", 1);
    db.exec(platform::Context::background(),
            "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, created_at) "
            "SELECT 's1', branch_id, 'sh1', id, 'R1', '2024-01-01 00:00:00.000' "
            "FROM users WHERE login = 'owner'");
    db.close();
  }
  t.s.p = std::make_unique<fakes::CoreProcess>(std::vector<std::string>{}, t.env);
  ASSERT_TRUE(fakes::waitServing(t.s)) << t.s.p->log();
  owner = signIn(t, "owner", "4444");
  // After the restart a new QR token is needed.
  r = call(t, "POST", "/api/setup/import-lite/qr", bearer(owner));
  tok = json::parse(r.body)["data"]["t"].asString();
  net::Headers h;
  // The upload is junk, yet the answer is 409 about existing sales, not 400, so the sales check
  // runs before the copy is opened, and "replace" is ignored on the phone path.
  std::string body = formBody("junk", {{"replace", "yes"}}, h);
  r = call(t, "POST", "/api/setup/import-lite?t=" + tok, h, body);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(message(r), "На этой кассе уже есть продажи — перенос с телефона только на новую кассу");
}
