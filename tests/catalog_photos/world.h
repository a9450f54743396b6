/*
 * Builds one shared test fixture: a seeded SQLite store in a temporary folder, a gateway served on
 * its own thread at a loopback port, and direct Products helpers over the same database. Tests
 * reach it through world(), which creates it on the first call and keeps it in worldSlot() until
 * the global environment deletes it. send() and its wrappers make HTTP requests to that server, by
 * default with the owner's token, and return the status, body, headers and any parsed JSON in an
 * Answer. The settings helpers write or delete branch setting rows directly, so tests can switch
 * the cloud connection on and off between requests.
 */
#pragma once
// A small shop for the photo and local-extras tests: a real store file in a
// temporary folder, the real offline gateway over it on a loopback port
// (install folder of its own, so stored pictures can be looked at), the
// owner's and a cashier's tokens.
//
// Rows: products P1, P2 of the branch, P3 of the second branch; model M
// with the active variant V1, the inactive V2 and V3 of the second branch;
// the staff member S (cashier) of the branch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/admin/secrets.h"
#include "catalog/auth/jwt.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "legacy/legacy.h"
#include "fakes/binary.h"
#include "fakes/fake_bridge.h"
#include "gateway/gateway.h"
#include "json/json.h"
#include "net/client.h"
#include "net/server.h"
#include "platform/context.h"
#include "sqlitedb/db.h"
#include "sqlitedb/helpers.h"
#include "sqlitedb/seed.h"

namespace phtest {

// Background context passed to every direct database and helper call in the fixture.
inline platform::Context bg() { return platform::Context::background(); }

inline const char* kSecret = "photo-tests-secret";
inline const char* kBranch2 = "cbranch20000000000000000";
inline const char* kP1 = "cpph1000000000000000000001";
inline const char* kP2 = "cpph2000000000000000000002";
inline const char* kP3 = "cpph3000000000000000000003";
inline const char* kModel = "cmodelph00000000000000001";
inline const char* kV1 = "cpphv100000000000000000001";
inline const char* kV2 = "cpphv200000000000000000002";
inline const char* kV3 = "cpphv300000000000000000003";
inline const char* kStaff = "cuserph00000000000000001";
inline const char* kKeyText = "photo-tests-encryption-key-0123456789abcdef";
inline const char* kStoreKey = "store-key-photos";

using zktest::insert;

// The json member stays default-constructed when the response body does not parse as JSON.
struct Answer {
  int status = 0;
  std::string body;
  json::Value json;
  net::Headers headers;
};

// One multipart part.
struct Part {
  std::string name;
  std::string filename;  // "" for a plain field
  std::string type;      // "" for none
  std::string data;
};

// Part data must not contain this boundary, since multipart() copies data verbatim.
inline const char* kBoundary = "zkBoundary7MA4YWxkTrZu0gW";

// Each part is a "--boundary" line, a Content-Disposition header, an optional Content-Type header,
// a blank line, then the data and CRLF. For example, Part{"file","a.jpg","image/jpeg","XYZ"} gives
// the disposition `form-data; name="file"; filename="a.jpg"`, then `Content-Type: image/jpeg`,
// then XYZ.
inline std::string multipart(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += std::string("--") + kBoundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n";
    if (!p.type.empty()) b += "Content-Type: " + p.type + "\r\n";
    b += "\r\n" + p.data + "\r\n";
  }
  // The closing delimiter has trailing dashes, which mark the end of the body; an empty parts list
  // yields only this line.
  b += std::string("--") + kBoundary + "--\r\n";
  return b;
}

class World {
 public:
  // All rows and environment variables are in place before Gateway::New runs, so the gateway
  // starts over a fully seeded store.
  World() {
    dir = fakes::tempDir("zk-photos");
    setenv("INITIAL_OWNER_PASSWORD", "4321", 1);  // no random password in the log
    dbPath = dir + "/store.db";
    db = sqlitedb::Open(dbPath);
    sqlitedb::Seed(bg(), db, 4);
    // Relies on the seed having created at least one branch and one owner, since each row is
    // dereferenced directly. The branch is the one with the lowest id.
    branch = db.queryRow(bg(), "SELECT id FROM branches ORDER BY id LIMIT 1")->values().at(0).asText();
    owner = db.queryRow(bg(), "SELECT id FROM users WHERE role = 'owner' LIMIT 1")->values().at(0).asText();
    insert(db, "branches", {{"id", kBranch2}, {"name", "Второй"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    // Inserts one product row; model is passed as an Arg so that plain products can take an empty
    // Arg() and variants the model id.
    auto product = [&](const char* id, const std::string& br, const char* name, sqlitedb::Arg model, bool active) {
      insert(db, "products", {{"id", id}, {"branch_id", br}, {"name", name}, {"model_id", model},
                              {"is_active", active}, {"updated_at", "2024-01-01 00:00:00.000"}});
    };
    // The model row is inserted before the variants V1–V3 that reference it.
    insert(db, "product_models", {{"id", kModel}, {"branch_id", branch}, {"name", "Куртка"},
                                  {"updated_at", "2024-01-01 00:00:00.000"}});
    product(kP1, branch, "Товар 1", sqlitedb::Arg(), true);
    product(kP2, branch, "Товар 2", sqlitedb::Arg(), true);
    product(kP3, kBranch2, "Товар другого филиала", sqlitedb::Arg(), true);
    product(kV1, branch, "Куртка 48", sqlitedb::Arg(kModel), true);
    product(kV2, branch, "Куртка 50", sqlitedb::Arg(kModel), false);
    product(kV3, kBranch2, "Куртка 52", sqlitedb::Arg(kModel), true);
    insert(db, "users", {{"id", kStaff}, {"branch_id", branch}, {"name", "Кассир"}, {"login", "kassir"},
                         {"role", "cashier"}, {"password_hash", "x"}, {"updated_at", "2024-01-01 00:00:00.000"}});

    // Points the gateway at the same file the fixture writes, so rows inserted above are visible
    // through HTTP.
    setenv("DATABASE_URL", ("sqlite:" + dbPath).c_str(), 1);
    setenv("JWT_ACCESS_SECRET", kSecret, 1);
    // Clears these so values from the surrounding shell cannot reach the gateway.
    unsetenv("CORE_NATIVE");
    unsetenv("CLOUD_API_URL");
    setenv("ENCRYPTION_KEY", kKeyText, 1);
    gateway::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Legacy = "off";
    cfg.DataDir = dir + "/data";
    cfg.InstallPath = dir + "/install";
    // file() maps public "/uploads/..." paths under this server subfolder, so the folder must
    // exist before uploads are stored.
    std::filesystem::create_directories(cfg.InstallPath + "/server");
    install = cfg.InstallPath;
    g = gateway::Gateway::New(cfg);
    srv = std::make_unique<net::Server>(g->handler());
    // The server picks a free port; base is built from the port it actually got.
    srv->listen("127.0.0.1:0");
    // serve() blocks on this thread until the destructor's shutdown; without that call, join()
    // would not return.
    th = std::thread([this] { srv->serve(); });
    base = "http://127.0.0.1:" + std::to_string(srv->port());
    // lg and p let tests call catalog helpers directly, without HTTP; the fallback handler given
    // to Products answers "not found".
    lg = std::make_unique<legacy::Client>("off", dir + "/lg");
    p = catalog::NewProducts(db, lg.get(), [](net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); },
                             install);
    // Signed only after branch is read, because sign() puts the branch into the claims.
    token = sign(owner, "owner");
    cashierToken = sign(kStaff, "cashier");
  }
  // Teardown runs in reverse of setup: stop the server and join its thread, close the gateway,
  // drop the helpers, and close the database last because the others use it.
  ~World() {
    srv->shutdown(std::chrono::seconds(2));
    th.join();
    g->closeDone();
    g->runClosers();
    p.reset();
    db.close();
  }

  // Signed with kSecret, the same value given as JWT_ACCESS_SECRET, so the gateway accepts the
  // token; it expires after one hour.
  std::string sign(const std::string& user, const std::string& role) const {
    catalog::jwtClaims c;
    c.Sub = user;
    c.BranchID = branch;
    c.Role = role;
    return catalog::jwtSign(kSecret, std::chrono::hours(1), c);
  }

  // The stored file of a public path ("/uploads/...").
  std::string file(const std::string& url) const { return install + "/server" + url; }

  Answer send(const std::string& method, const std::string& target, const std::string& body,
              const std::string& contentType, const std::string& bearer = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(60);
    net::HttpClient c(o);
    net::ClientRequest r;
    r.method = method;
    r.url = base + target;
    // bearer "" sends the owner's token, "-" sends no Authorization header, and any other value is
    // sent as the token.
    if (bearer != "-") r.headers.set("Authorization", "Bearer " + (bearer.empty() ? token : bearer));
    if (!contentType.empty()) r.headers.set("Content-Type", contentType);
    for (const auto& [k, v] : headers) r.headers.set(k, v);
    r.body = body;
    auto resp = c.send(r);
    Answer a{resp.status, resp.body, {}, resp.headers};
    // Numbers parse as integers where possible, otherwise as doubles.
    if (auto v = json::tryParse(resp.body, {json::Numbers::IntOrDouble})) a.json = std::move(*v);
    return a;
  }
  Answer get(const std::string& target, const std::string& bearer = "") const {
    return send("GET", target, "", "", bearer);
  }
  Answer json(const std::string& method, const std::string& target, const std::string& body,
              const std::string& bearer = "") const {
    return send(method, target, body, "application/json", bearer);
  }
  // No bearer parameter, so uploads always carry the owner's token.
  Answer upload(const std::string& target, const std::vector<Part>& parts, const std::string& method = "POST") const {
    return send(method, target, multipart(parts), std::string("multipart/form-data; boundary=") + kBoundary);
  }

  // A branch setting written as the settings routes write it.
  void setting(const std::string& key, const json::Value& v) const {
    // Goes through saveSettingValue so the stored value has the same shape as one written by the
    // settings routes.
    catalog::saveSettingValue(*p, bg(), branch, key, v);
  }
  void dropSetting(const std::string& key) const {
    // The key column is quoted because key is an SQL keyword.
    db.exec(bg(), "DELETE FROM settings WHERE branch_id = ? AND `key` = ?", branch, key);
  }
  // Connects the branch to a cloud address with the sealed store key.
  void connect(const std::string& url) const {
    setting("cloud.api_url", json::Value(url));
    // Sealed with the same key text the gateway received as ENCRYPTION_KEY, so it can be unsealed.
    setting("cloud.store_key", json::Value(catalog::EncryptSecretWith(kKeyText, kStoreKey)));
  }
  void disconnect() const {
    dropSetting("cloud.api_url");
    dropSetting("cloud.store_key");
    // Also removes cloud.store_id, which connect() does not write.
    dropSetting("cloud.store_id");
  }

  std::string dir, dbPath, install, branch, owner, token, cashierToken, base;
  sqlitedb::DB db;
  std::unique_ptr<legacy::Client> lg;  // for the direct calls of helpers
  std::shared_ptr<catalog::Products> p;
  std::unique_ptr<gateway::Gateway> g;
  std::unique_ptr<net::Server> srv;
  std::thread th;
};

// A function-local static holds the single World pointer for the whole test binary; WorldEnd
// deletes it and resets it to null.
inline World*& worldSlot() {
  static World* w = nullptr;
  return w;
}
inline World& world() {
  // Built on the first call only, so a binary that never calls world() does no setup.
  if (!worldSlot()) worldSlot() = new World();
  return *worldSlot();
}

using zktest::scalar;

}  // namespace phtest
