#pragma once
// The staff tests' shop: the sales tests' store (owner, manager, cashier,
// tills) behind the real offline gateway, with the zone pinned to UTC+5, a
// service value over the same store for direct calls, and helpers that write
// crew memberships straight into the store.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/staff/crewmarks.h"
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

// The timesheet side of the crew marks, recording what it is asked: rows
// are kept in memory per user and day (the test may set them first), and
// every save is recorded with its clause and arguments.
class RecordingMarks : public catalog::CrewMarks {
 public:
  struct Save {
    std::string user, day, clause;
    std::vector<std::string> args;  // the stored texts of the arguments
  };
  catalog::TsConfig cfg{10, 0, 5, true};
  std::map<std::string, json::Value> rows;  // "user day" → row map
  std::vector<std::string> ensured;         // "user day", in order
  std::vector<Save> saves;
  std::mutex mu;

  catalog::TsConfig config(catalog::Products&, const platform::Context&, const std::string&) override { return cfg; }
  std::optional<json::Value> ensureRow(catalog::Products&, const platform::Context&, const std::string&,
                                       const std::string& user, const std::string& day) override {
    std::lock_guard l(mu);
    const std::string key = user + " " + day;
    ensured.push_back(key);
    auto it = rows.find(key);
    if (it == rows.end())
      it = rows.emplace(key, json::Map{{"id", key}, {"kind", "work"}, {"actualStart", json::Value()},
                                       {"actualEnd", json::Value()}})
               .first;
    return it->second;
  }
  json::Value save(catalog::Products&, const platform::Context&, const std::string& rowId, const std::string& clause,
                   const catalog::TsConfig&, const std::vector<sqlitedb::Arg>& args) override {
    std::lock_guard l(mu);
    Save s{rowId.substr(0, rowId.find(' ')), rowId.substr(rowId.find(' ') + 1), clause, {}};
    for (const auto& a : args) s.args.push_back(sqlitedb::formatDateTime(a.timeValue()));
    saves.push_back(s);
    return rows[rowId];
  }
};

// Installs a recording fake for the test's life.
struct MarksInstalled {
  std::shared_ptr<RecordingMarks> m = std::make_shared<RecordingMarks>();
  MarksInstalled() { catalog::setCrewMarks(m); }
  ~MarksInstalled() { catalog::setCrewMarks(nullptr); }
  RecordingMarks* operator->() { return m.get(); }
};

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
  // A user with pay rates ({"salary_fixed", 90000}, ...); its id.
  std::string earner(const std::string& name, std::initializer_list<zktest::Col> rates, const std::string& role = "cashier",
                     bool active = true) {
    const std::string id = person(name, role, active);
    for (const auto& [col, v] : rates) {
      const sqlitedb::Arg args[] = {v, id};
      st.db.execv(bg(), std::string("UPDATE users SET ") + col + " = ? WHERE id = ?", args);
    }
    return id;
  }
  // A completed sale (stored UTC text) of qty active units for total, with
  // its crew (sale_crew rows in the given order); its id.
  std::string sold(const std::string& user, double total, int qty, const std::string& at,
                   const std::vector<std::string>& crew = {}, const std::string& status = "completed") {
    const std::string id = mysqldb::NewID();
    insert(st.db, "sales",
           {{"id", id}, {"branch_id", st.branch}, {"shift_id", saletest::kShift}, {"user_id", user},
            {"receipt_no", "P-" + std::to_string(++seq)}, {"status", status}, {"total_gross", total},
            {"total_net", total}, {"created_at", at}, {"completed_at", at}});
    insert(st.db, "sale_items",
           {{"id", id + "l1"}, {"sale_id", id}, {"product_id", saletest::kWater}, {"qty", qty},
            {"price_out_base", total / qty}, {"price_out_actual", total / qty}, {"total", total}});
    for (size_t i = 0; i < crew.size(); ++i)
      insert(st.db, "sale_crew",
             {{"id", id + "c" + std::to_string(i)}, {"sale_id", id}, {"user_id", crew[i]}, {"created_at", at}});
    return id;
  }
  // A return of the sale's line made at a stored UTC time; its id.
  std::string gaveBack(const std::string& sale, int qty, double amount, const std::string& at) {
    const std::string id = mysqldb::NewID();
    insert(st.db, "returns",
           {{"id", id}, {"sale_id", sale}, {"branch_id", st.branch}, {"user_id", st.owner.id},
            {"total_return", amount}, {"created_at", at}});
    insert(st.db, "return_items",
           {{"id", id + "i"}, {"return_id", id}, {"sale_item_id", sale + "l1"}, {"product_id", saletest::kWater},
            {"qty", qty}, {"price", amount / qty}, {"total", amount}});
    return id;
  }
  int seq = 0;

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
