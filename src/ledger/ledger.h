#pragma once
// The stock and money ledger over the store database: the movement history
// of one product's stock with its running balance, and the watchdog check
// that compares on-hand quantities with the stock moves and the FIFO
// batches, finds shared barcodes, goods in stock priced at zero and money
// anomalies of the last seven days. The check runs two minutes after start,
// every night at 03:30 local time and on demand; its last result is kept in
// memory and in "ledger-check.json" of the data folder.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace legacy {
class Client;
}

namespace ledger {

using Time = std::chrono::system_clock::time_point;

struct Mismatch {
  std::string ProductID, BranchID, Name;
  int64_t Qty = 0, Sum = 0, Diff = 0;
};

struct Dup {
  std::string BranchID, Code, Names;
  int64_t Count = 0;
};

struct Item {
  std::string ProductID, BranchID, Name;
  int64_t Qty = 0;
};

struct MoneyIssue {
  std::string Kind, SaleID, BranchID, ReceiptNo;
  double Total = 0, Paid = 0;
  std::string Note;
  Time At{};
};

// The result of one run.
struct Check {
  Time At{};
  int64_t Products = 0, Count = 0;
  std::vector<Mismatch> Mismatches;
  std::vector<Dup> Dups;
  std::vector<Item> ZeroPrice;
  int64_t BatchOff = 0;
  std::vector<MoneyIssue> Money;
  std::string Error;
};

// The JSON of a check as answered and saved, and its reading back (nullopt
// when the text is not one).
json::Value checkJSON(const Check& c);
std::optional<Check> parseCheck(std::string_view text);

// A copy whose four lists keep only the entries of the branch; the whole-
// store figures stay.
Check forBranch(const Check& c, const std::string& branch);

// Today at 03:30:00 local time when that is after `now`, else the same time
// on the next calendar day.
Time nextNight(Time now);

// The clock and the waits of the schedule (tests drive both).
struct Schedule {
  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };
  // Waits `d` or until `done` is cancelled; true when cancelled.
  std::function<bool(const platform::Context& done, std::chrono::milliseconds d)> wait =
      [](const platform::Context& done, std::chrono::milliseconds d) { return done.waitFor(d); };
};

class Ledger {
 public:
  // Reads the last check from "ledger-check.json" when it parses.
  Ledger(sqlitedb::DB db, const std::string& dataDir, legacy::Client* legacy);

  // The product's moves in the branch, newest first, at most `limit`:
  // {"product": {...}, "sum": ..., "moves": [...]}; nullopt when the branch
  // has no such product. Throws sqlitedb::DbError.
  std::optional<json::Value> History(const platform::Context& ctx, const std::string& branch,
                                     const std::string& product, int64_t limit);
  // Runs the whole check, keeps it and saves it; never throws (a failure is
  // carried in Error). Runs never overlap.
  Check Run(const platform::Context& ctx);
  std::optional<Check> Last() const;
  // The schedule: 2 minutes after start, then every night at 03:30, each
  // run limited to 5 minutes; returns when `done` is cancelled.
  void Watch(const platform::Context& done);
  // The routes under "/api/ledger/".
  net::Handler Handler();

  Schedule schedule;

 private:
  void runStock(const platform::Context& ctx, Check& c);
  void runProducts(const platform::Context& ctx, Check& c);
  void runMoney(const platform::Context& ctx, Check& c);

  sqlitedb::DB db_;
  legacy::Client* legacy_;
  std::string file_;
  mutable std::mutex mu_;
  std::optional<Check> last_;
  std::mutex running_;
};

}  // namespace ledger
