/*
 * Each Shop builds one test's world. It adds a second branch, one supplier for each branch and a
 * water product to a fresh authtest::Store. It replaces the two process-wide supplyMoney callbacks
 * with lambdas that append to mutex-guarded vectors. Only then does it start the served gateway
 * and take the owner's access value that every call() sends. Tests read payments and withdrawals
 * after an approval to see what money was reported. The destructor stops the server before it
 * clears the callbacks, so no request can run a lambda that still points at this Shop.
 */
#pragma once
// The supplies tests' shop: the sign-in tests' fresh store behind the real
// offline gateway, with two suppliers, a second branch and a few products;
// the supplier's money at approval recorded by a stand-in until the goods
// arrivals install theirs.
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include "catalog/auth/jwt.h"
#include "catalog/supplies/supplyapprove.h"
#include "catalog_auth/harness.h"
#include "json/json.h"
#include "sqlitedb/helpers.h"

namespace suptest {

using authtest::Answer;
using zktest::insert;

// The background context that store queries and library calls receive here.
inline platform::Context bg() { return platform::Context::background(); }

// The second branch, used to show that rows of another branch are neither found nor counted.
inline const char* const kBranch2 = "cbranch2";
// The main branch's supplier and the default distributorId of create().
inline const char* const kDist = "cdist1";
inline const char* const kDist2 = "cdist2";  // of the second branch
inline const char* const kWater = "pwater";   // 10 on hand at 100, sells at 150, barcode 4600001

// One payToSupplier call as the hook received it; total keeps its fractional part.
struct Payment {
  std::string supplier, method, comment;
  double total;
};

class Shop {
 public:
  Shop() {
    // Local-time conversions in the whole process follow this zone from here on, whatever the
    // host's setting.
    setenv("TZ", "Asia/Almaty", 1);
    tzset();
    auto& db = st.db;
    // Seed rows go straight into the tables with a fixed updated_at, before any server exists.
    insert(db, "branches", {{"id", kBranch2}, {"name", "Второй"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    insert(db, "distributors", {{"id", kDist}, {"branch_id", st.branch}, {"name", "ТОО Поставщик"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    // kDist2 belongs to kBranch2, so a creation from the main branch that names it is refused as
    // not found.
    insert(db, "distributors", {{"id", kDist2}, {"branch_id", kBranch2}, {"name", "Чужой"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    product(kWater, {{"name", "Вода"}, {"barcode", "4600001"}, {"price_in", 100}, {"price_out", 150}, {"qty", 10}});
    // The two unnamed string arguments are ignored; only the supplier, total, method and comment
    // are kept. The mutex is needed because approvals run on server threads and some tests approve
    // concurrently.
    catalog::supplyMoney().payToSupplier = [this](const platform::Context&, sqlitedb::Tx&, const std::string&,
                                                  const std::string&, const std::string& supplier, double total,
                                                  const std::string& method, const std::string& comment) {
      std::lock_guard l(mu);
      payments.push_back({supplier, method, comment, total});
    };
    // Stored as "method amount" with paid cut to a whole number: 50.0 gives "cash 50", 49.9 would
    // give "cash 49".
    catalog::supplyMoney().syncCashWithdrawal = [this](const platform::Context&, const std::string&,
                                                       const std::string& method, double paid) {
      std::lock_guard l(mu);
      withdrawals.push_back(method + " " + std::to_string(static_cast<long>(paid)));
    };
    // Built last, so its first request already finds the seed rows and both hooks in place.
    s = std::make_unique<authtest::Served>(st);
    owner = s->access(st.owner);
  }
  // Reset before clearing the hooks, so a request still being served cannot reach a lambda that
  // captured a destroyed Shop.
  ~Shop() {
    s.reset();
    catalog::supplyMoney() = {};
  }

  // id, the branch (st.branch when none is given) and a fixed updated_at come first, and the
  // caller's columns follow them.
  void product(const std::string& id, std::initializer_list<zktest::Col> cols, const std::string& branch = "") {
    std::vector<zktest::Col> all{{"id", id}, {"branch_id", branch.empty() ? st.branch : branch}, {"updated_at", "2024-01-01 00:00:00.000"}};
    all.insert(all.end(), cols.begin(), cols.end());
    zktest::insert(st.db, "products", all);
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return s->call(method, path, body, owner);
  }
  // Posts kDist and the items; the entries of extra are set after these two keys.
  Answer create(json::Value items, json::Map extra = {}) {
    json::Map b{{"distributorId", kDist}, {"items", std::move(items)}};
    for (const auto& kv : extra) b.set(kv.K, kv.V);
    return call("POST", "/api/supplies", json::marshal(b));
  }
  // A pending supply of these lines; its id.
  std::string pending(json::Value items, json::Map extra = {}) {
    Answer a = create(std::move(items), std::move(extra));
    // EXPECT rather than ASSERT, so a failed creation is reported and the test goes on with
    // whatever id the answer carried.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.v["data"]["id"].asString();
  }
  // Approval takes an empty JSON object as its body.
  Answer approve(const std::string& id) { return call("POST", "/api/supplies/" + id + "/approve", "{}"); }

  // The first column of the first row, with exactly one bound argument; a default Value when the
  // query finds no row.
  sqlitedb::Value value(const std::string& sql, const std::string& arg) {
    auto r = st.db.queryRow(bg(), sql, arg);
    return r ? (*r)[0] : sqlitedb::Value();
  }

  authtest::Store st;
  std::unique_ptr<authtest::Served> s;
  std::string owner;
  // Guards payments and withdrawals, which server threads append to.
  std::mutex mu;
  std::vector<Payment> payments;
  std::vector<std::string> withdrawals;
};

// A phone session's access token for the owner.
inline std::string phoneToken(Shop& s, const std::string& session) {
  // A one-hour token for the owner on the main branch, bound to the given phone session id and
  // limited to the receiving scope.
  catalog::jwtClaims c;
  c.Sub = s.st.owner.id;
  c.BranchID = s.st.branch;
  c.Role = "owner";
  c.Msid = session;
  c.Scope = "/m/receiving";
  return catalog::jwtSign(authtest::kAccess, std::chrono::hours(1), c);
}

// A linked phone of the owner, last seen at the given UTC time text.
inline void phone(Shop& s, const char* id, const char* device, const std::string& seen) {
  // last_seen_at is stored exactly as the caller passes it, with no conversion.
  s.st.db.exec(bg(), "INSERT INTO mobile_sessions (id, branch_id, user_id, device, last_seen_at) VALUES (?, ?, ?, ?, ?)",
               id, s.st.branch, s.st.owner.id, device, seen);
}

}  // namespace suptest
