#pragma once
// The pay engine of the staff: what each person of a branch earned in a
// period, from the branch's own records (sales and their crews, returns,
// marketplace orders, register counts, crew joins). It reads and writes
// nothing else: no settings, no timesheets, no stored payroll sheets.
//
// Wage parts: per-shift pay (once per working day), percent of the
// person's sales net of returns, marketplace pay (percent, per parcel, per
// assembly day) for people with marketplace rates, the fixed salary (added
// by the summary report and the payslip), less cash shortages.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/value.h"

namespace catalog {

class Products;

using PayTime = std::chrono::system_clock::time_point;
using IdSet = std::unordered_set<std::string>;

// A person's pay settings from a users row map (numbers read loosely, 0
// when unreadable; texts "" when not texts). m keeps the whole row.
struct PayUser {
  json::Value m;
  std::string id, name, role;
  double perShift = 0, percent = 0, varadPct = 0, perParcel = 0, perAsmDay = 0, fixed = 0;
  // Only such a person is paid for marketplace sales and assemblies.
  bool varadRates() const { return varadPct > 0 || perParcel > 0 || perAsmDay > 0; }
};
PayUser payUserOf(const json::Value& row);
std::vector<PayUser> usersOf(const json::Array& rows);

// One person's share of a sale, and of a return.
struct PaySale {
  std::string id, userID;
  double net = 0;
  PayTime at{};
  int64_t items = 0;
};
struct PayReturn {
  std::string saleID, userID;
  double total = 0;
  PayTime at{};
};
// One assembled marketplace order.
struct AsmOrder {
  std::string assembler;
  std::optional<PayTime> at;
  double total = 0;
};

// The texts of the first column of a query.
IdSet idSet(Products& p, const platform::Context& ctx, std::string_view sql, const std::vector<sqlitedb::Arg>& args);

// The sales of the branch's marketplace ("varad") orders of any date and
// status, and those of them whose order has no assembler.
struct VaradSets {
  IdSet varadIDs, legacyIDs;
};
VaradSets varadSets(Products& p, const platform::Context& ctx, const std::string& branch);

// The sale shares of the branch's counted sales completed in [from, to], in
// sale id order: a sale with a crew split equally among it in crew order
// (the units' remainder to the first member), else the seller's whole.
// With a user, only that person's shares. withItems: the active units.
std::vector<PaySale> paySales(Products& p, const platform::Context& ctx, const std::string& branch, PayTime from,
                              PayTime to, bool withItems, const std::string& user);
// The return shares of the branch's returns made in [from, to], in return
// id order: charged to the people credited with the sale.
std::vector<PayReturn> payReturns(Products& p, const platform::Context& ctx, const std::string& branch, PayTime from,
                                  PayTime to, const std::string& user);
// The channel_orders under the condition (a WHERE text with its
// arguments), by id.
std::vector<AsmOrder> asmOrders(Products& p, const platform::Context& ctx, const std::string& where,
                                const std::vector<sqlitedb::Arg>& args);

// The summary parts of one person's shares: the percent base and its pay,
// and the marketplace sales of orders without an assembler and their pay.
struct SalaryParts {
  double revenue = 0, percentAmount = 0, varadRevenue = 0, varadAmount = 0;
  int64_t varadCount = 0;
};
SalaryParts salaryParts(const PayUser& u, const std::vector<PaySale>& sales, const IdSet& varadIDs,
                        const IdSet& legacyIDs, const std::vector<PayReturn>& returns);

// The pay of one person's assembled orders (counted whatever the rates).
struct AssemblerPay {
  double revenue = 0;
  int64_t count = 0, days = 0;
  double dayAmount = 0, total = 0;
};
AssemblerPay assemblerPay(const PayUser& u, const std::vector<AsmOrder>& orders);

// One row per active person of the branch who is neither an owner nor an
// accountant (by name, then id; with a user, that person only), with one
// row per local day touched, dates ascending. Database failures propagate.
json::Array payrollRows(Products& p, const platform::Context& ctx, const std::string& branch, PayTime from,
                        PayTime to, const std::string& user);

}  // namespace catalog
