/*
 * Builds a branch's profit and loss report for one period and answers it as JSON. reportFinancial
 * loads the period's sales together with their payments, lines, returns and return lines. It folds
 * these into turnover, cost, per-payment-type totals and receipt rows. It then adds the period's
 * expenses: tax and rent read through settingNum, a pay estimate from the payroll helpers, fixed
 * expenses, stock write-offs, written-off debts and cash-book outflows. A failed or unusable
 * setting goes through failOrFallback, and any other exception in the main block is answered by
 * fail.
 */
#include "catalog/staff/financial.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/jsmap.h"
#include "catalog/core/productread.h"
#include "catalog/core/settings.h"
#include "catalog/reports/reportrange.h"
#include "catalog/staff/payroll.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// Totals of one payment name across the period; checks holds sale ids, so a sale paid twice by the
// same name counts once in checksCount.
struct PayType {
  std::string name;
  double commissionPercent = 0, items = 0, salesSum = 0, commission = 0, profit = 0;
  std::set<std::string> checks;
};

// A receipt's output row kept with its parsed completion time, so rows can be sorted newest first
// before a page is cut out.
struct Receipt {
  json::Value row;
  PayTime at{};
};

// A missing or empty value gives 0; for "limit" that means no paging, and the caller raises a
// "page" of 0 to 1.
int64_t pageValue(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return 0;
  return std::stoll(it->second);  // one to nine digits (listQuery)
}

// A NULL column, such as a SUM over no matching rows, reads as 0.
double rowNum(const sqlitedb::Value& v) { return v.isNull() ? 0 : v.asDouble(); }

}  // namespace

// The built-in defaults are loaded first, and if that throws the result is unusable instead of an
// error. A default that jsPlus cannot read stays 0. Exceptions from settingValue propagate to the
// caller.
SettingNum settingNum(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& key) {
  SettingNum out;
  std::map<std::string, std::string> defs;
  try {
    defs = defaults(p, ctx);
  } catch (const std::exception&) {
    return out;
  }
  double def = 0;
  if (auto it = defs.find(key); it != defs.end())
    if (auto v = json::tryParse(it->second)) {
      const JsNumOk n = jsPlus(*v);
      if (n.ok) def = n.value;
    }
  auto stored = settingValue(p, ctx, branch, key);
  // A setting that was never stored, or is stored as the literal null, falls back to the default
  // and is still usable.
  if (!stored || jsTrim(*stored) == "null") return SettingNum{def, true};
  auto v = json::tryParse(*stored);
  // Text that is not JSON, or a list, object or map, gives usable == false, so the caller goes to
  // the fallback.
  if (!v || v->isArray() || v->isObject() || v->isMap()) return out;
  if (v->isString() && v->asString().empty()) return SettingNum{def, true};
  const JsNumOk n = jsPlus(*v);
  if (n.ok) return SettingNum{n.value, true};
  // A value jsPlus turns into NaN takes the default; any other failure (the header names infinite
  // numbers) stays unusable.
  if (std::isnan(n.value)) return SettingNum{def, true};
  return out;
}

void failOrFallback(Products& p, net::ResponseWriter& w, net::Request& r, std::exception_ptr err) {
  // A null error means the setting was merely unusable, so the unchanged request goes to the
  // fallback; otherwise the captured exception is rethrown only to hand it to fail.
  if (!err) return p.fallback(w, r);
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Resolves the period from the query, gathers sales data with one IN query per related table,
// builds the totals in one pass over the sales, then computes expenses and per-employee pay, and
// writes everything in a single answer. A query that cannot be parsed, or a range that does not
// resolve, goes to the fallback.
void reportFinancial(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = listQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  const ReportRange range = resolveRange(*q, std::chrono::system_clock::now());
  if (!range.ok) return p.fallback(w, r);
  const PayTime from = range.from, to = range.to;
  // The period length in days prorates the monthly rent and each employee's fixed pay.
  const int64_t days = periodDays(from, to);
  const std::string& branch = u.BranchID;
  const auto& ctx = r.ctx;
  try {
    // Only completed, returned and partially returned sales whose completion time falls in the
    // period are included, ordered by id; the users join supplies the cashier name.
    auto sales = rowsAsMaps(ctx, p.db(),
                            "SELECT s.id, s.user_id, s.receipt_no, s.status, s.total_net, s.total_discount, "
                            "s.has_discount_change, s.has_price_change, s.is_fiscalized, s.webkassa_check_no, "
                            "s.compensation_of, s.completed_at, s.created_at, u.name FROM sales s JOIN users u ON u.id "
                            "= s.user_id WHERE s.branch_id = ? AND s.status IN ('completed', 'returned', "
                            "'partial_returned') AND s.completed_at >= ? AND s.completed_at <= ? ORDER BY s.id",
                            branch, from, to);
    // The sale ids drive the four grouped queries below, each keyed by "saleId" so rows can be
    // looked up per sale.
    std::vector<std::string> ids;
    for (const auto& s : sales) ids.push_back(textOf(s, "id"));
    auto payments = groupIn(ctx, p.db(),
                            "SELECT sale_id, payment_type, method_name, amount, commission_percent, commission_amount "
                            "FROM sale_payments WHERE sale_id IN ",
                            ids, " ORDER BY sale_id, id", "saleId");
    auto lines = groupIn(ctx, p.db(),
                         "SELECT si.id, si.sale_id, si.qty, si.status, COALESCE(si.cost_in, pr.price_in, 0) AS price "
                         "FROM sale_items si JOIN products pr ON pr.id = si.product_id WHERE si.sale_id IN ",
                         ids, " ORDER BY si.sale_id, si.id", "saleId");
    // Returns are fetched by sale id only, with no date limit, so every return of an in-period
    // sale reduces its turnover, whenever the return was made.
    auto returns = groupIn(ctx, p.db(), "SELECT sale_id, total_return FROM returns WHERE sale_id IN ", ids,
                           " ORDER BY sale_id, id", "saleId");
    auto returnLines = groupIn(ctx, p.db(),
                               "SELECT si.sale_id, ri.sale_item_id, ri.qty FROM return_items ri JOIN sale_items si ON "
                               "si.id = ri.sale_item_id WHERE si.sale_id IN ",
                               ids, " ORDER BY si.sale_id, ri.id", "saleId");
    // A shared empty array lets `of` return a reference for sales that have no rows in a group.
    static const json::Array none;
    auto of = [](const Grouped& g, const std::string& id) -> const json::Array& {
      auto it = g.find(id);
      return it == g.end() ? none : it->second;
    };

    jsMap<PayType> types;
    std::vector<Receipt> receipts;
    std::vector<PaySale> shares;
    double turnover = 0, cost = 0, commission = 0;
    int64_t units = 0;
    for (const auto& s : sales) {
      const std::string id = textOf(s, "id");
      const double net = num(s["totalNet"]);
      double returned = 0;
      for (const auto& x : of(returns, id)) returned += num(x["totalReturn"]);
      std::map<std::string, int64_t> back;
      // Returned quantity per sale item id, summed over all return lines of the sale.
      for (const auto& x : of(returnLines, id)) back[textOf(x, "saleItemId")] += asInt(x["qty"]);
      int64_t saleUnits = 0;
      double saleCost = 0;
      for (const auto& l : of(lines, id)) {
        // Only active lines count. The units left are the quantity sold minus the quantity
        // returned, floored at 0; for example, qty 3 with 5 returned gives 0, so neither units nor
        // cost go negative.
        if (textOf(l, "status") != "active") continue;
        const int64_t left = std::max<int64_t>(0, asInt(l["qty"]) - back[textOf(l, "id")]);
        saleUnits += left;
        saleCost += num(l["price"]) * static_cast<double>(left);
      }
      const auto& pays = of(payments, id);
      // payTotal is the denominator that splits units and profit across payment names. With no
      // payments it falls back to net, and then to 1, so the division below is never by zero.
      double payTotal = 0;
      for (const auto& pay : pays) payTotal += num(pay["amount"]);
      if (payTotal == 0) payTotal = net;
      if (payTotal == 0) payTotal = 1;
      bool cash = false, cashless = false;
      for (const auto& pay : pays) {
        const std::string method = textOf(pay, "methodName"), type = textOf(pay, "paymentType");
        // The method name identifies the payment type row; when it is empty the payment type is
        // used instead.
        const std::string name = method.empty() ? type : method;
        const double amount = num(pay["amount"]), percent = num(pay["commissionPercent"]),
                     fee = num(pay["commissionAmount"]);
        const bool fresh = !types.contains(name);
        PayType& t = types.add(name);
        // The first payment under a name sets its commission percent, and any later positive
        // percent replaces it (see below).
        if (fresh) {
          t.name = name;
          t.commissionPercent = percent;
        }
        t.checks.insert(id);
        t.salesSum += amount;
        t.commission += fee;
        // Units are split by payment share. For example, 10 units paid 600 cash and 400 card out
        // of 1000 give cash 6 items and card 4.
        t.items += static_cast<double>(saleUnits) * (amount / payTotal);
        // The profit share uses net minus returns minus cost. For example, net 1000, cost 700 and
        // a 600 cash payment give cash (600/1000)·300 = 180.
        t.profit += (amount / payTotal) * (net - returned - saleCost);
        if (percent > 0) t.commissionPercent = percent;
        commission += fee;
        (type == "cash" ? cash : cashless) = true;
      }
      // A sale with no payments sets neither flag and is reported as "cashless".
      const char* payKind = cash && cashless ? "mixed" : cash ? "cash" : "cashless";
      const std::string status = textOf(s, "status");
      const json::Value* checkNo = s.get("webkassaCheckNo");
      // A receipt counts as fiscalized only when the flag is set and the check number is a
      // non-empty string.
      const bool fiscalized =
          truthy(s["isFiscalized"]) && checkNo && checkNo->isString() && !checkNo->asString().empty();
      Receipt rc;
      rc.row = json::Map{{"id", id},
                         {"receiptNo", member(s, "receiptNo")},
                         {"time", member(s, "completedAt")},
                         {"cashier", member(s, "name")},
                         {"itemsCount", saleUnits},
                         {"total", round2(net)},
                         {"payKind", payKind},
                         {"hasDiscount", num(s["totalDiscount"]) > 0 || truthy(s["hasDiscountChange"])},
                         {"hasPriceChange", member(s, "hasPriceChange")},
                         {"hasReturn", status == "returned" || status == "partial_returned"},
                         {"fiscalized", fiscalized},
                         {"status", member(s, "status")},
                         {"compensationOf", member(s, "compensationOf")}};
      PayTime at{};
      mysqldb::Time t;
      // If the completion time does not parse, the time stays PayTime{} for both sorting and the
      // pay estimate.
      if (mysqldb::ParseGoTime(textOf(s, "completedAt"), t)) at = t;
      rc.at = at;
      receipts.push_back(std::move(rc));
      // Each sale is credited whole to its seller at net (before returns), with 0 items; returns
      // are handled separately through payReturns.
      shares.push_back(PaySale{id, textOf(s, "userId"), net, at, 0});
      units += saleUnits;
      // Turnover is net after returns, while the receipt row's total shows net alone.
      turnover += net - returned;
      cost += saleCost;
    }
    // Newest first; the stable sort keeps id order among receipts with equal times.
    std::stable_sort(receipts.begin(), receipts.end(), [](const Receipt& a, const Receipt& b) { return a.at > b.at; });
    const int64_t limit = pageValue(*q, "limit");
    const int64_t page = std::max<int64_t>(1, pageValue(*q, "page"));
    json::Array checks;
    const int64_t total = static_cast<int64_t>(receipts.size());
    // With limit 0, all receipts are returned. For example, 25 receipts with limit 10 and page 3
    // give indices 20 to 24; a page past the end gives first ≥ last and an empty list, while
    // checksTotal still reports all 25.
    const int64_t first = limit ? (page - 1) * limit : 0, last = limit ? std::min(total, page * limit) : total;
    for (int64_t i = first; i < last; ++i) checks.push_back(std::move(receipts[i].row));
    const double grossProfit = round2(turnover - cost);

    SettingNum taxRate, rentMonthly;
    // An exception from a setting read is captured and passed on to fail. An unusable value
    // without an exception goes to the fallback, and the remaining setting is not read.
    for (auto [key, out] : {std::pair{"tax.rate", &taxRate}, std::pair{"expenses.rent_monthly", &rentMonthly}}) {
      std::exception_ptr err;
      try {
        *out = settingNum(p, ctx, branch, key);
      } catch (...) {
        err = std::current_exception();
      }
      if (err || !out->usable) return failOrFallback(p, w, r, err);
    }
    // Tax is a percent of turnover. Rent assumes a 30-day month; for example, 90000 monthly over 7
    // days gives 21000.
    const double tax = round2(taxRate.value * turnover / 100);
    const double rent = round2(static_cast<double>(days) * (rentMonthly.value / 30));

    // The pay estimate: sales on their own seller (no crew split), returns
    // shared among the sale's crew.
    const auto employees = usersOf(rowsAsMaps(ctx, p.db(),
                                              "SELECT * FROM users WHERE branch_id = ? AND is_active = 1 AND role NOT "
                                              "IN ('owner', 'accountant') ORDER BY id",
                                              branch));
    // The full varad set is passed as both the varad and legacy sets to salaryParts. So for an
    // employee with varad rates, every varad sale leaves the percent base and counts in the varad
    // part.
    const IdSet varadIDs = varadSets(p, ctx, branch).varadIDs;
    const auto returnShares = payReturns(p, ctx, branch, from, to, "");
    // Orders of every assembler in the branch that were assembled in the period; each employee's
    // orders are filtered from this list below.
    const auto orders = asmOrders(p, ctx,
                                  "branch_id = ? AND channel = 'varad' AND assembler_id IS NOT NULL AND assembled_at "
                                  ">= ? AND assembled_at <= ?",
                                  {branch, from, to});
    double salary = 0;
    std::vector<std::pair<double, json::Value>> payRows;
    for (const auto& e : employees) {
      std::vector<AsmOrder> mine;
      for (const auto& o : orders)
        if (o.assembler == e.id) mine.push_back(o);
      const double assembly = assemblerPay(e, mine).total;
      std::vector<PaySale> sold;
      std::set<std::string> workedDays;
      for (const auto& s : shares)
        if (s.userID == e.id) {
          sold.push_back(s);
          // Worked days here are only the distinct local dates with a sale of the employee;
          // assembly days and crew joins do not add shifts, unlike payrollRows.
          workedDays.insert(localYMD(s.at));
        }
      std::vector<PayReturn> back;
      for (const auto& x : returnShares)
        if (x.userID == e.id) back.push_back(x);
      const SalaryParts parts = salaryParts(e, sold, varadIDs, varadIDs, back);
      // Fixed monthly pay is prorated by a 30-day month; for example, 30000 over 10 days gives
      // 10000.
      const double fixedAmount = (e.fixed / 30) * static_cast<double>(days);
      const double shiftsAmount = static_cast<double>(workedDays.size()) * e.perShift;
      const double varadAmount = assembly + parts.varadAmount;
      const double pay = (parts.percentAmount + (shiftsAmount + fixedAmount)) + varadAmount;
      salary += pay;
      // An employee whose pay is exactly 0 adds nothing and gets no row.
      if (pay == 0) continue;
      payRows.emplace_back(round2(pay), json::Map{{"userId", e.id},
                                                  {"name", e.name},
                                                  {"role", e.role},
                                                  {"days", static_cast<int64_t>(workedDays.size())},
                                                  {"perShift", e.perShift},
                                                  {"percent", e.percent},
                                                  {"fixedAmount", round2(fixedAmount)},
                                                  {"shiftsAmount", round2(shiftsAmount)},
                                                  {"percentAmount", round2(parts.percentAmount)},
                                                  {"varadAmount", round2(varadAmount)},
                                                  {"total", round2(pay)}});
    }
    // Rows are ordered by rounded pay, highest first, with ties kept in employee id order.
    std::stable_sort(payRows.begin(), payRows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    json::Array salaryBy;
    for (auto& [t, row] : payRows) salaryBy.push_back(std::move(row));
    salary = round2(salary);

    const double otherExpenses = fixedExpenses(p, ctx, branch, from, to).total;
    double expiry = 0, inventory = 0;
    // Stock moves are valued at purchase price and summed per reason. Expiry is kept alone, while
    // inventory and inventory_revert are added together.
    for (const auto& row : p.db().query(ctx,
                                        "SELECT sm.reason, SUM(sm.delta * COALESCE(pr.price_in, 0)) FROM stock_moves "
                                        "sm JOIN products pr ON pr.id = sm.product_id WHERE sm.branch_id = ? AND "
                                        "sm.reason IN ('expiry', 'inventory', 'inventory_revert') AND sm.created_at >= "
                                        "? AND sm.created_at <= ? GROUP BY sm.reason",
                                        branch, from, to)) {
      const std::string reason = row[0].asText();
      (reason == "expiry" ? expiry : inventory) += rowNum(row[1]);
    }
    // The sums are negated, so a net stock decrease becomes a positive expense, and a net
    // inventory gain gives a negative loss that lowers total expenses.
    const double writeoffExpiry = round2(0 - expiry), inventoryLoss = round2(0 - inventory);
    double debts = 0;
    // For each sale whose debt was written off in the period, the unpaid part is the cost of its
    // active lines minus all its payments, floored at 0. For example, cost 500 with 200 paid adds
    // 300.
    for (const auto& row : p.db().query(
             ctx,
             "SELECT (SELECT COALESCE(SUM(si.qty * COALESCE(si.cost_in, pr.price_in, 0)), 0) FROM sale_items si JOIN "
             "products pr ON pr.id = si.product_id WHERE si.sale_id = s.id AND si.status = 'active'), (SELECT "
             "COALESCE(SUM(sp.amount), 0) FROM sale_payments sp WHERE sp.sale_id = s.id) FROM sales s WHERE "
             "s.branch_id = ? AND s.debt_write_off_at IS NOT NULL AND s.debt_write_off_at >= ? AND "
             "s.debt_write_off_at <= ? ORDER BY s.id",
             branch, from, to))
      debts += std::max(0.0, rowNum(row[0]) - rowNum(row[1]));
    const double debtWriteOff = round2(debts);
    // Only outgoing cash-book entries of type expense or other count.
    auto cashRow = p.db().queryRow(ctx,
                                   "SELECT COALESCE(SUM(amount), 0) FROM cash_book WHERE branch_id = ? AND type IN "
                                   "('expense', 'other') AND direction = 'out' AND created_at >= ? AND created_at <= ?",
                                   branch, from, to);
    const double cashExpenses = round2(cashRow ? rowNum((*cashRow)[0]) : 0);
    const double totalExpenses =
        round2(cashExpenses + (salary + tax + rent + otherExpenses + writeoffExpiry + inventoryLoss + debtWriteOff));
    const double netProfit = round2(grossProfit - totalExpenses);
    const int64_t count = static_cast<int64_t>(sales.size());

    // payAll is the total paid across all payment names and is used for each name's share. It
    // becomes 1 when nothing was paid, so every share is then 0.
    double payAll = 0;
    const auto order = types.ordered();
    for (const auto& k : order) payAll += types.find(k)->salesSum;
    if (payAll == 0) payAll = 1;
    std::vector<std::pair<double, json::Value>> typeRows;
    for (const auto& k : order) {
      const PayType& t = *types.find(k);
      const double salesSum = round2(t.salesSum);
      typeRows.emplace_back(
          salesSum, json::Map{{"name", t.name},
                              {"commissionPercent", t.commissionPercent},
                              {"checksCount", static_cast<int64_t>(t.checks.size())},
                              {"itemsCount", jsRound(t.items)},
                              {"salesSum", salesSum},
                              {"commissionSum", round2(t.commission)},
                              {"profit", round2(t.profit)},
                              {"margin", t.salesSum > 0 ? round2(t.profit / t.salesSum * 100) : 0.0},
                              {"share", round2(t.salesSum / payAll * 100)}});
    }
    // Payment type rows are ordered by rounded sales sum, highest first.
    std::stable_sort(typeRows.begin(), typeRows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    json::Array byPaymentType;
    for (auto& [s, row] : typeRows) byPaymentType.push_back(std::move(row));

    ok(w, 200,
       json::Map{{"range", rangeOut(from, to)},
                 {"days", days},
                 {"turnover", round2(turnover)},
                 {"checksCount", count},
                 {"itemsCount", units},
                 {"avgCheck", count ? round2(turnover / static_cast<double>(count)) : 0.0},
                 {"cost", round2(cost)},
                 {"commission", round2(commission)},
                 {"grossProfit", grossProfit},
                 {"taxRate", taxRate.value},
                 {"tax", tax},
                 {"rentMonthly", rentMonthly.value},
                 {"rent", rent},
                 {"salary", salary},
                 {"salaryBy", std::move(salaryBy)},
                 {"otherExpenses", otherExpenses},
                 {"writeoffExpiry", writeoffExpiry},
                 {"inventoryLoss", inventoryLoss},
                 {"debtWriteOff", debtWriteOff},
                 {"cashExpenses", cashExpenses},
                 {"totalExpenses", totalExpenses},
                 {"netProfit", netProfit},
                 {"marginGross", turnover > 0 ? round2(grossProfit / turnover * 100) : 0.0},
                 {"marginNet", turnover > 0 ? round2(netProfit / turnover * 100) : 0.0},
                 {"byPaymentType", std::move(byPaymentType)},
                 {"checks", std::move(checks)},
                 {"checksTotal", total}});
  } catch (const std::exception& e) {
    // Any exception from the queries or helpers inside the main block is answered by fail.
    fail(p, w, e);
  }
}

}  // namespace catalog
