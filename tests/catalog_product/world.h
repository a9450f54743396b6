#pragma once
// A small shop for the product-read tests: a real store file (schema and
// first data, then the fixture rows below) in a temporary folder, the real
// offline gateway over it served on a loopback port, and a signed-in owner.
//
// Products of the seeded branch (ids cpNN000…, created in NN order):
//   01 Молоко 1л        own barcode, gtin, category, supplier, type, short code 10001, sent to the national catalogue
//   02 Хлеб белый       qty -5, an extra barcode, a temporary xtin, short code AB2C
//   03-05 Сок …         one national code shared by three products (no model)
//   06 Шоколад, 07 Чай  kit components holding 7 and 10
//   08 Набор подарочный a kit needing 2 × 06 and 3 × 07
//   09 Старый товар     inactive
//   10/11 Кроссовки Бег 42/44  the two variants of model "Кроссовки Бег" (barcode, short code KRS7)
//   20-22 Дубль …       one code held by two products' own barcodes (21, 22) and an extra barcode (20)
// The second branch holds a product with the barcode of 01.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/auth/jwt.h"
#include "fakes/binary.h"
#include "gateway/gateway.h"
#include "json/json.h"
#include "net/client.h"
#include "net/server.h"
#include "platform/context.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"
#include "sqlitedb/helpers.h"

namespace cptest {

inline platform::Context bg() { return platform::Context::background(); }

// The id of fixture product n: "cp" + two digits + 18 zeros (a valid card id).
inline std::string pid(int n) {
  std::string d = std::to_string(n);
  if (d.size() < 2) d = "0" + d;
  return "cp" + d + std::string(18, '0');
}

inline const char* kSecret = "product-read-tests-secret";
inline const char* kBranch2 = "cbranch20000000000000000";
inline const char* kCategory = "ccat0000000000000000001";
inline const char* kSupplier = "cdist000000000000000001";
inline const char* kModel = "cmodel00000000000000001";
inline const char* kModelNtin = "cmodel00000000000000002";

using zktest::Col;
using zktest::insert;

// The fixture rows (see the top of this file).
inline void seedShop(const sqlitedb::DB& db, const std::string& branch, const std::string& owner) {
  insert(db, "branches", {{"id", kBranch2}, {"name", "Второй"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  insert(db, "categories", {{"id", kCategory}, {"branch_id", branch}, {"name", "Напитки"}});
  insert(db, "distributors", {{"id", kSupplier},
                              {"branch_id", branch},
                              {"name", "Поставщик"},
                              {"country", "KZ"},
                              {"updated_at", "2024-01-01 00:00:00.000"}});
  insert(db, "product_models", {{"id", kModel},
                                {"branch_id", branch},
                                {"name", "Кроссовки Бег"},
                                {"barcode", "4870000000999"},
                                {"brand", "Шаг"},
                                {"axes", sqlitedb::RawJson{R"(["size","color"])"}},
                                {"short_code", "KRS7"},
                                {"updated_at", "2024-01-01 00:00:00.000"}});
  auto product = [&](int n, std::initializer_list<Col> cols) {
    std::string day = std::to_string(n);
    if (day.size() < 2) day = "0" + day;
    std::vector<Col> all{{"id", pid(n)},
                         {"branch_id", branch},
                         {"created_at", "2024-01-" + day + " 10:00:00.000"},
                         {"updated_at", "2024-01-" + day + " 10:00:00.000"}};
    all.insert(all.end(), cols.begin(), cols.end());
    std::string names, marks;
    sqlitedb::Args args;
    for (const auto& [name, value] : all) {
      if (!names.empty()) names += ", ", marks += ", ";
      names += name;
      marks += "?";
      args.push_back(value);
    }
    db.execv(bg(), "INSERT INTO products (" + names + ") VALUES (" + marks + ")", args);
  };
  product(1, {{"name", "Молоко 1л"},
              {"barcode", "4870000000011"},
              {"gtin", "04870000000011"},
              {"brand", "Фуд"},
              {"category_id", kCategory},
              {"catalog_key", "food"},
              {"supplier_id", kSupplier},
              {"product_type_key", "milk"},
              {"nkt_request_id", "REQ1"},
              {"short_code", "10001"},
              {"price_in", 100},
              {"price_out", 150},
              {"qty", 10}});
  product(2, {{"name", "Хлеб белый"},
              {"barcode", "4870000000028"},
              {"xtin", "XT0000000002"},
              {"xtin_expires_at", "2030-01-01 00:00:00.000"},
              {"short_code", "AB2C"},
              {"price_in", 30},
              {"price_out", 45},
              {"qty", -5}});
  product(3, {{"name", "Сок яблочный"}, {"ntin", "0200000000017"}, {"price_out", 300}, {"qty", 2}});
  product(4, {{"name", "Сок вишнёвый"}, {"ntin", "0200000000017"}, {"price_out", 300}, {"qty", 3}, {"qty_min", 5}});
  product(5, {{"name", "Сок томатный"}, {"ntin", "0200000000017"}, {"brand", "Яблоня"}, {"qty", 0}});
  product(6, {{"name", "Шоколад"}, {"barcode", "4870000000066"}, {"price_out", 500}, {"qty", 7}});
  product(7, {{"name", "Чай"}, {"barcode", "4870000000073"}, {"price_out", 1499.5}, {"qty", 10}});
  product(8, {{"name", "Набор подарочный"}, {"is_kit", true}, {"price_out", 1}, {"qty", 0}});
  product(9, {{"name", "Старый товар"}, {"barcode", "4870000000103"}, {"is_active", false}, {"qty", 4}});
  product(10, {{"name", "Кроссовки Бег 42"},
               {"model_id", kModel},
               {"size", "42"},
               {"color", "чёрный"},
               {"ntin", "0300000000016"},
               {"price_in", 2000},
               {"price_out", 3000},
               {"qty", 4},
               {"qty_min", 1}});
  product(11, {{"name", "Кроссовки Бег 44"},
               {"model_id", kModel},
               {"size", "44"},
               {"color", "чёрный"},
               {"ntin", "0300000000016"},
               {"price_in", 2100},
               {"price_out", 3200},
               {"qty", 1},
               {"qty_min", 2}});
  product(20, {{"name", "Дубль доп"}, {"qty", 0}});
  product(21, {{"name", "Дубль свой"}, {"barcode", "4600000000001"}, {"qty", 0}});
  product(22, {{"name", "Дубль свой второй"}, {"gtin", "4600000000001"}, {"qty", 0}});
  insert(db, "products", {{"id", "cq01000000000000000000"},
                          {"branch_id", kBranch2},
                          {"name", "Молоко другого филиала"},
                          {"barcode", "4870000000011"},
                          {"updated_at", "2024-01-01 00:00:00.000"}});

  insert(db, "product_barcodes", {{"id", "cbc01"}, {"product_id", pid(2)}, {"barcode", "2000000000015"}});
  insert(db, "product_barcodes", {{"id", "cbc02"}, {"product_id", pid(20)}, {"barcode", "4600000000001"}});
  insert(db, "product_barcodes",
         {{"id", "cbc03"}, {"product_id", pid(1)}, {"barcode", "2000000000022"}, {"type", "ean13"}, {"is_primary", true}});
  insert(db, "product_kit_items", {{"id", "ckit1"}, {"kit_id", pid(8)}, {"product_id", pid(6)}, {"qty", 2}});
  insert(db, "product_kit_items", {{"id", "ckit2"}, {"kit_id", pid(8)}, {"product_id", pid(7)}, {"qty", 3}});
  insert(db, "product_photos", {{"id", "cph2"}, {"product_id", pid(1)}, {"url", "/p/b.jpg"}, {"sort", 1}});
  insert(db, "product_photos", {{"id", "cph1"}, {"product_id", pid(1)}, {"url", "/p/a.jpg"}, {"sort", 0}});

  // Batches, one sale counted (completed) and one not (open), one return.
  insert(db, "product_batches", {{"id", "cbt1"}, {"branch_id", branch}, {"product_id", pid(1)}, {"qty_received", 12},
                                 {"qty_remaining", 10}, {"price_in", 100}});
  insert(db, "product_batches", {{"id", "cbt2"}, {"branch_id", branch}, {"product_id", pid(2)}, {"qty_received", 5},
                                 {"qty_remaining", 0}, {"price_in", 30}});
  insert(db, "product_batches", {{"id", "cbt3"}, {"branch_id", branch}, {"product_id", pid(10)}, {"qty_received", 6},
                                 {"qty_remaining", 4}, {"price_in", 2000}});
  insert(db, "shifts", {{"id", "cshift1"}, {"branch_id", branch}, {"user_id", owner}});
  insert(db, "sales", {{"id", "csale1"}, {"branch_id", branch}, {"shift_id", "cshift1"}, {"user_id", owner},
                       {"receipt_no", "R-1"}, {"status", "completed"}, {"total_net", 540}});
  insert(db, "sales", {{"id", "csale2"}, {"branch_id", branch}, {"shift_id", "cshift1"}, {"user_id", owner},
                       {"receipt_no", "R-2"}, {"status", "open"}, {"total_net", 750}});
  insert(db, "sales", {{"id", "csale3"}, {"branch_id", branch}, {"shift_id", "cshift1"}, {"user_id", owner},
                       {"receipt_no", "R-3"}, {"status", "returned"}, {"total_net", 3000}});
  auto item = [&](const char* id, const char* sale, int product, int qty, double total, sqlitedb::Arg costIn) {
    insert(db, "sale_items", {{"id", id}, {"sale_id", sale}, {"product_id", pid(product)}, {"qty", qty},
                              {"price_out_base", total / qty}, {"price_out_actual", total / qty}, {"total", total},
                              {"cost_in", costIn}});
  };
  item("csi1", "csale1", 1, 3, 450, 100);
  item("csi2", "csale1", 2, 2, 90, nullptr);
  item("csi3", "csale2", 1, 5, 750, 100);
  item("csi4", "csale3", 10, 1, 3000, 2000);
  insert(db, "sale_payments", {{"id", "cpay1"}, {"sale_id", "csale1"}, {"payment_type", "card"},
                               {"commission_amount", 10}, {"amount", 540}});
  insert(db, "returns", {{"id", "cret1"}, {"sale_id", "csale1"}, {"branch_id", branch}, {"user_id", owner},
                         {"total_return", 150}});
  insert(db, "return_items", {{"id", "cri1"}, {"return_id", "cret1"}, {"sale_item_id", "csi1"},
                              {"product_id", pid(1)}, {"qty", 1}, {"price", 150}, {"total", 150}});
  insert(db, "returns", {{"id", "cret2"}, {"sale_id", "csale3"}, {"branch_id", branch}, {"user_id", owner},
                         {"total_return", 6000}});
  insert(db, "return_items", {{"id", "cri2"}, {"return_id", "cret2"}, {"sale_item_id", "csi4"},
                              {"product_id", pid(10)}, {"qty", 2}, {"price", 3000}, {"total", 6000}});
  db.exec(bg(), "UPDATE settings SET value = ? WHERE branch_id = ? AND `key` = 'tax.rate'", sqlitedb::RawJson{"12"},
          branch);
}

struct Answer {
  int status = 0;
  std::string body;
  json::Value json;
};

// The shop, its gateway and the owner's token; one per test program.
class World {
 public:
  World() {
    dir = fakes::tempDir("zk-products");
    dbPath = dir + "/store.db";
    db = sqlitedb::Open(dbPath);
    sqlitedb::Seed(bg(), db, 4);
    branch = db.queryRow(bg(), "SELECT id FROM branches ORDER BY id LIMIT 1")->values().at(0).asText();
    owner = db.queryRow(bg(), "SELECT id FROM users WHERE role = 'owner' LIMIT 1")->values().at(0).asText();
    seedShop(db, branch, owner);

    setenv("DATABASE_URL", ("sqlite:" + dbPath).c_str(), 1);
    setenv("JWT_ACCESS_SECRET", kSecret, 1);
    unsetenv("CORE_NATIVE");
    gateway::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Legacy = "off";
    cfg.DataDir = dir + "/data";
    cfg.InstallPath = dir + "/install";
    // The category tree the server ships with.
    std::filesystem::create_directories(cfg.InstallPath + "/server/src/data");
    std::filesystem::copy_file(std::string(ZK_SOURCE_DIR) + "/server/src/data/categoryTree.json",
                               cfg.InstallPath + "/server/src/data/categoryTree.json");
    g = gateway::Gateway::New(cfg);
    srv = std::make_unique<net::Server>(g->handler());
    srv->listen("127.0.0.1:0");
    th = std::thread([this] { srv->serve(); });
    base = "http://127.0.0.1:" + std::to_string(srv->port());

    catalog::jwtClaims c;
    c.Sub = owner;
    c.BranchID = branch;
    c.Role = "owner";
    token = catalog::jwtSign(kSecret, std::chrono::hours(1), c);
  }
  ~World() {
    srv->shutdown(std::chrono::seconds(2));
    th.join();
    g->closeDone();
    g->runClosers();
    db.close();
  }

  Answer get(const std::string& target, const std::string& bearer = "") const {
    return send("GET", target, "", bearer);
  }

  // Any request; a non-empty body is sent as JSON.
  Answer send(const std::string& method, const std::string& target, const std::string& body,
              const std::string& bearer = "") const {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(20);
    net::HttpClient c(o);
    net::ClientRequest r;
    r.method = method;
    r.url = base + target;
    r.headers.set("Authorization", "Bearer " + (bearer.empty() ? token : bearer));
    if (!body.empty()) {
      r.headers.set("Content-Type", "application/json");
      r.body = body;
    }
    auto resp = c.send(r);
    Answer a{resp.status, resp.body, {}};
    if (auto v = json::tryParse(resp.body, {json::Numbers::IntOrDouble})) a.json = std::move(*v);
    return a;
  }

  std::string dir, dbPath, branch, owner, token, base;
  sqlitedb::DB db;
  std::unique_ptr<gateway::Gateway> g;
  std::unique_ptr<net::Server> srv;
  std::thread th;
};

// The one world of the test program, made on first use and ended after the
// last test (world.cpp registers the environment that ends it).
inline World*& worldSlot() {
  static World* w = nullptr;
  return w;
}
inline World& world() {
  if (!worldSlot()) worldSlot() = new World();
  return *worldSlot();
}

using zktest::scalar;

// The ids of a list of product rows, in order.
inline std::vector<std::string> idsOf(const json::Value& items) {
  std::vector<std::string> out;
  for (const auto& it : items.asArray()) out.push_back(it["id"].asString());
  return out;
}

}  // namespace cptest
