#pragma once
// The staff tests' shop: the sales tests' store (owner, manager, cashier,
// tills) behind the real offline gateway, with the zone pinned to UTC+5, a
// service value over the same store for direct calls, and helpers that write
// crew memberships straight into the store.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>

#include "catalog/core/products.h"
#include "catalog_sales/shop.h"
#include "mysqldb/ids.h"
#include "sqlitedb/rewrite.h"

namespace stafftest {

using saletest::Answer;
using saletest::bg;
using zktest::insert;
using Clock = std::chrono::system_clock;

// A stored UTC text ("2024-05-01 10:00:00.000") as a time.
inline Clock::time_point utc(const std::string& stored) { return *sqlitedb::parseDateTime(stored); }

class StaffShop : public saletest::Shop {
 public:
  StaffShop() {
    setenv("TZ", "<+05>-5", 1);
    tzset();
    svc = catalog::NewProducts(st.db, &s->g->legacyClient(), net::Handler(), st.install);
  }
  catalog::Products& p() { return *svc; }

  // A user of the branch (active unless told); its id.
  std::string person(const std::string& name, const std::string& role = "cashier", bool active = true) {
    const std::string id = mysqldb::NewID();
    insert(st.db, "users",
           {{"id", id}, {"branch_id", st.branch}, {"name", name}, {"login", "u" + id}, {"password_hash", "x"},
            {"role", role}, {"is_active", active}, {"updated_at", "2024-01-01 00:00:00.000"}});
    return id;
  }
  // A membership written straight into the store (stored UTC texts; left
  // empty: still open); its id.
  std::string member(const std::string& user, const std::string& joined, const std::string& left = "",
                     const std::string& branch = "", const std::string& id = "") {
    const std::string rid = id.empty() ? mysqldb::NewID() : id;
    insert(st.db, "shift_crew",
           {{"id", rid}, {"branch_id", branch.empty() ? st.branch : branch}, {"user_id", user}, {"joined_at", joined},
            {"left_at", left.empty() ? sqlitedb::Arg() : sqlitedb::Arg(left)}, {"joined_source", "badge"},
            {"created_at", joined}});
    return rid;
  }

  std::shared_ptr<catalog::Products> svc;
};

}  // namespace stafftest
