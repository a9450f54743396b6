/*
 * Builds a branch's summary of one local day, covering sales, returns, prepayments, supplier cash,
 * cash-book operations and owner cash. It produces one summary for the whole day and one for each
 * shift that touched it. computeDaySummary loads the rows and assigns each to a shift, by its own
 * shift id or by the shift whose open interval covers its time. It then passes per-shift and
 * whole-day slices to DayCtx::summarize, which totals payments by method, terminal and seller, and
 * the section helpers add the remaining totals. A terminal key that cannot be rendered as a text
 * marks the context and fails the whole summary. supplierCashMethods keeps its list in a
 * process-wide cache.
 */
#include "catalog/dayclose/daysummary.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/jsmap.h"
#include "catalog/core/settings.h"
#include "catalog/dayclose/daytexts.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog/shifts/salesdigest.h"
#include "catalog/staff/crew.h"
#include "legacy/legacy.h"

namespace catalog {

using std::chrono::milliseconds;

// ---------------------------------------------------------------- terminals

json::Value terminal(const json::Value& v) {
  // Only a raw JSON column value is parsed; an empty, unparsable or non-object response gives
  // null.
  if (!v.isRaw() || v.text().empty()) return json::Value();
  auto d = json::tryParse(v.text());
  if (!d || !d->isAnyObject()) return json::Value();
  return std::move(*d);
}

// The terminal's grouping key is a truthy terminalId, else a truthy terminalName. Otherwise it is
// null, which makes the caller group by brand.
json::Value termKey(const json::Value& t) {
  if (!t.isAnyObject()) return json::Value();
  if (const json::Value* id = t.get("terminalId"); id && truthy(*id)) return *id;
  if (const json::Value* name = t.get("terminalName"); name && truthy(*name)) return *name;
  return json::Value();
}

// ---------------------------------------------------------------- summarize

namespace {

bool textIs(const json::Value& v, std::string_view s) { return v.isString() && v.asString() == s; }

// The method label of a payment: a non-empty methodName, else a text
// paymentType, else "".
std::string methodLabel(const json::Value& pay) {
  const json::Value& name = pay["methodName"];
  if (name.isString() && !name.asString().empty()) return name.asString();
  const json::Value& type = pay["paymentType"];
  return type.isString() ? type.asString() : std::string();
}

bool isTransfer(const json::Value& pay) {
  return textIs(pay["methodCode"], "transfer") || textIs(pay["paymentType"], "transfer");
}

struct SellerAcc {
  int64_t count = 0;
  double total = 0, returns = 0;
};

struct TermAcc {
  json::Value terminalID, name;
  double sum = 0;
};

struct FiscalCounts {
  int64_t fiscal = 0, notFiscal = 0;
  void count(const json::Value& m) {
    if (truthy(m["webkassaCheckNo"]))
      fiscal++;
    else if (!truthy(m["fiscalSkipped"]))
      notFiscal++;
  }
};

std::string sellerName(const json::Value& name) {
  std::string s = shortName(name);
  return s.empty() ? "—" : s;
}

}  // namespace

// Folds a method name to lower case and maps it to one of two brand labels when it contains either
// the Latin or the Cyrillic spelling. Other names are kept as they are, and an empty name becomes
// the generic terminal label.
std::string DayCtx::brandOf(const std::string& methodName) {
  const std::string low = jsLower(methodName);
  if (low.find("varad") != std::string::npos || low.find("варад") != std::string::npos) return "Varad";
  if (low.find("halyk") != std::string::npos || low.find("халык") != std::string::npos) return "Halyk";
  return methodName.empty() ? "Терминал" : methodName;
}

// Returns the first shift whose interval, inclusive at both ends, contains t; a still-open shift
// runs up to now. Shifts are held in opened_at order, so overlapping shifts resolve to the earlier
// one, and no match gives an empty id.
std::string DayCtx::shiftAtTime(DayTime t) const {
  for (const auto& s : shifts) {
    const DayTime end = s.closed ? *s.closed : now;
    if (s.opened <= t && t <= end) return s.id;
  }
  return "";
}

json::Map DayCtx::summarize(const std::vector<DaySale>& sales, const std::vector<DayReturn>& returns) {
  // Keys a non-cash payment by the terminal key of its stored response, else by brand. When jsKey
  // cannot render the key, weird is set and an empty key is returned, which later fails the
  // summary.
  auto groupKey = [&](const json::Value& pay, json::Value* t) {
    json::Value term = terminal(pay["terminalResponse"]);
    const json::Value k = termKey(term);
    if (t) *t = std::move(term);
    if (k.isNull()) return brandOf(methodLabel(pay));
    auto key = jsKey(k);
    if (!key) {
      weird = true;
      return std::string();
    }
    return *key;
  };

  std::vector<const DaySale*> ordinary, varadSales;
  // A sale goes to the shop group only when it has payments and every one of them carries the shop
  // method code, so a sale with no payments stays ordinary. A return goes to that group when any
  // payment of its sale has the code.
  for (const auto& s : sales) {
    bool allShop = !s.pays.empty();
    for (const auto& pay : s.pays)
      if (!textIs(pay["methodCode"], "varad_shop")) allShop = false;
    (allShop ? varadSales : ordinary).push_back(&s);
  }
  std::vector<const DayReturn*> ordinaryRet, varadRet;
  for (const auto& r : returns) {
    bool shop = false;
    for (const auto& pay : r.salePays)
      if (textIs(pay["methodCode"], "varad_shop")) shop = true;
    (shop ? varadRet : ordinaryRet).push_back(&r);
  }

  std::map<std::string, double> byMethod;
  jsMap<TermAcc> term;
  jsMap<SellerAcc> seller;
  double gross = 0, cash = 0, nonCash = 0, transfers = 0, retToday = 0, retPrior = 0, cashRefunds = 0,
         nonCashRefunds = 0, offTerminal = 0;
  FiscalCounts fiscal;

  for (const DaySale* s : ordinary) {
    const double net = num(s->m["totalNet"]);
    gross += net;
    fiscal.count(s->m);
    SellerAcc& who = seller.add(sellerName(s->m["userName"]));
    who.count++;
    who.total += net;
    // byMethod counts every payment, prepayments included. Prepayments are then left out of the
    // cash, non-cash and terminal totals, and the prepayment sections total them instead.
    for (const auto& pay : s->pays) {
      const double amt = num(pay["amount"]);
      const std::string label = methodLabel(pay);
      byMethod[label] += amt;
      if (truthy(pay["isPrepayment"])) continue;
      if (textIs(pay["paymentType"], "cash")) {
        cash += amt;
        continue;
      }
      // Transfers are part of nonCash but get their own total rather than a terminal group.
      nonCash += amt;
      if (isTransfer(pay)) {
        transfers += amt;
        continue;
      }
      json::Value t;
      const std::string key = groupKey(pay, &t);
      // A terminal group's id and name are fixed by its first payment: the brand label by default,
      // replaced by the response's truthy terminalId and terminalName.
      if (!term.contains(key)) {
        TermAcc& g = term.add(key);
        g.name = brandOf(label);
        if (t.isAnyObject()) {
          if (const json::Value* id = t.get("terminalId"); id && truthy(*id)) g.terminalID = *id;
          if (const json::Value* n = t.get("terminalName"); n && truthy(*n)) g.name = *n;
        }
      }
      term.find(key)->sum += amt;
    }
  }

  for (const DayReturn* r : ordinaryRet) {
    // A return whose sale has no completion time, or completed before the day's start, counts as a
    // prior-day return; the rest are today's.
    if (!r->saleCompleted || *r->saleCompleted < from)
      retPrior += r->total;
    else
      retToday += r->total;
    // Each return lowers its seller's total by the refund and adds it to that seller's returns.
    SellerAcc& who = seller.add(sellerName(json::Value(r->saleUser)));
    who.total -= r->total;
    who.returns += r->total;
    double rc = 0, rn = 0, rt = 0;
    for (const auto& pay : r->pays) {
      const double amt = num(pay["amount"]);
      if (textIs(pay["paymentType"], "cash"))
        rc += amt;
      else
        rn += amt;
      if (isTransfer(pay)) rt += amt;
    }
    // Non-cash refunds other than transfers come off the terminal of the sale's first non-cash,
    // non-transfer payment. Refunds of 50 cash, 300 card and 100 transfer give rc 50, rn 400 and
    // rt 100. The 300 then leaves that terminal's sum, or goes to offTerminal when no such
    // terminal group exists.
    if (rn - rt > 0) {
      std::string key;
      for (const auto& pay : r->salePays) {
        if (textIs(pay["paymentType"], "cash") || isTransfer(pay)) continue;
        key = groupKey(pay, nullptr);
        break;
      }
      TermAcc* g = key.empty() ? nullptr : term.find(key);
      if (g)
        g->sum -= rn - rt;
      else
        offTerminal += rn - rt;
    }
    // Transfer refunds reduce the day's transfers, while nonCashRefunds still includes them.
    transfers -= rt;
    cashRefunds += rc;
    nonCashRefunds += rn;
  }

  double varadTotal = 0, varadReturns = 0;
  FiscalCounts varadFiscal;
  for (const DaySale* s : varadSales) {
    varadTotal += num(s->m["totalNet"]);
    varadFiscal.count(s->m);
  }
  for (const DayReturn* r : varadRet) varadReturns += r->total;

  json::Map methods;
  // Method totals are rounded only here, at output.
  for (const auto& [k, v] : byMethod) methods.set(k, round2(v));

  struct SellerOut {
    std::string name;
    const SellerAcc* acc;
    double total;
  };
  std::vector<SellerOut> sellers;
  for (const auto& k : seller.ordered()) {
    const SellerAcc* a = seller.find(k);
    sellers.push_back({k, a, round2(a->total)});
  }
  // Sellers are sorted by rounded net total, largest first, and stable_sort keeps the ordered()
  // sequence for ties.
  std::stable_sort(sellers.begin(), sellers.end(), [](const SellerOut& a, const SellerOut& b) { return a.total > b.total; });
  json::Array bySeller;
  for (const auto& s : sellers)
    bySeller.push_back(json::Map{{"name", s.name}, {"count", s.acc->count}, {"total", s.total},
                                 {"returns", round2(s.acc->returns)}});

  json::Array byTerminal;
  for (const auto& k : term.ordered()) {
    const TermAcc* g = term.find(k);
    byTerminal.push_back(
        json::Map{{"key", k}, {"terminalId", g->terminalID}, {"name", g->name}, {"sum", round2(g->sum)}});
  }

  // totalSales is the gross of ordinary sales minus both today's and prior-day returns. count
  // covers ordinary sales only, since the shop group reports its own count.
  return json::Map{
      {"count", static_cast<int64_t>(ordinary.size())},
      {"totalSales", round2(gross - retToday - retPrior)},
      {"grossSales", round2(gross)},
      {"cashSales", round2(cash)},
      {"nonCashSales", round2(nonCash)},
      {"returnsToday", round2(retToday)},
      {"returnsPrior", round2(retPrior)},
      {"cashRefunds", round2(cashRefunds)},
      {"nonCashRefunds", round2(nonCashRefunds)},
      {"nonCashRefundsOffTerminal", round2(offTerminal)},
      {"byMethod", std::move(methods)},
      {"bySeller", std::move(bySeller)},
      {"transfers", round2(transfers)},
      {"varadShop", json::Map{{"count", static_cast<int64_t>(varadSales.size())},
                              {"total", round2(varadTotal)},
                              {"returns", round2(varadReturns)},
                              {"fiscalCount", varadFiscal.fiscal},
                              {"notFiscalCount", varadFiscal.notFiscal}}},
      {"byTerminal", std::move(byTerminal)},
      {"fiscalCount", fiscal.fiscal},
      {"notFiscalCount", fiscal.notFiscal},
  };
}

// ---------------------------------------------------------------- supplier cash

namespace {

// The cached supplier cash methods, guarded by cashMethodsMu; unset until the first successful
// fetch.
std::mutex cashMethodsMu;
std::optional<std::vector<std::string>> cashMethodsVal;

}  // namespace

// The list is fetched once from the bridge and then served from the cache. The lock is held across
// the bridge call, so concurrent first callers wait for a single fetch. A reply that is not a list
// of texts throws and leaves the cache unset, so the next call tries again.
std::vector<std::string> supplierCashMethods(Products& p, const platform::Context& ctx) {
  std::lock_guard l(cashMethodsMu);
  if (cashMethodsVal) return *cashMethodsVal;
  const json::Value list = json::parse(p.lg().BridgeGet(ctx, "supplier-cash-methods"));
  if (!list.isArray()) throw std::runtime_error("supplier-cash-methods: not a list");
  std::vector<std::string> out;
  for (const auto& v : list.asArray()) {
    if (!v.isString()) throw std::runtime_error("supplier-cash-methods: not a list of texts");
    out.push_back(v.asString());
  }
  cashMethodsVal = out;
  return out;
}

// Drops the cache so that the next call fetches the list again.
void forgetSupplierCashMethods() {
  std::lock_guard l(cashMethodsMu);
  cashMethodsVal.reset();
}

// ---------------------------------------------------------------- the day

namespace {

// A non-text or unparsable time gives the epoch, DayTime{}.
DayTime rowTime(const json::Value& v) {
  if (!v.isString()) return DayTime{};
  auto t = parseRFC3339(v.asString());
  return t ? std::chrono::time_point_cast<milliseconds>(*t) : DayTime{};
}

// Tells a missing time (non-text or empty, giving nullopt) from a present one. An unparsable
// non-empty text still gives the epoch, not nullopt.
std::optional<DayTime> rowTimeOpt(const json::Value& v) {
  if (!v.isString() || v.asString().empty()) return std::nullopt;
  return rowTime(v);
}

// Returns the distinct ids in first-seen order, for the IN lists.
std::vector<std::string> idsOf(const json::Array& rows, const char* key) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    std::string id = textOf(r, key);
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

// A key with no rows gets a shared static empty list, so the returned reference stays valid.
const json::Array& groupOf(const Grouped& g, const std::string& key) {
  static const json::Array none;
  auto it = g.find(key);
  return it == g.end() ? none : it->second;
}

json::Value orNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// The prepayment section over its rows.
json::Map prepaySection(const std::vector<const json::Value*>& rows) {
  // Cash with source cabinet is counted as cabinetCash, apart from till cash; total covers all
  // three.
  double cash = 0, nonCash = 0, cabinet = 0;
  std::map<std::string, double> byMethod;
  for (const json::Value* r : rows) {
    const double amt = num((*r)["amount"]);
    if (textIs((*r)["paymentType"], "cash")) {
      (textIs((*r)["source"], "cabinet") ? cabinet : cash) += amt;
    } else {
      nonCash += amt;
    }
    byMethod[methodLabel(*r)] += amt;
  }
  json::Map methods;
  // Method totals in this section are left unrounded.
  for (const auto& [k, v] : byMethod) methods.set(k, v);
  return json::Map{{"total", round2(cash + nonCash + cabinet)}, {"cash", round2(cash)},
                   {"nonCash", round2(nonCash)},           {"cabinetCash", round2(cabinet)},
                   {"byMethod", std::move(methods)},       {"count", static_cast<int64_t>(rows.size())}};
}

json::Map supplierSection(const std::vector<const json::Value*>& rows) {
  double total = 0;
  std::map<std::string, double> by;
  for (const json::Value* r : rows) {
    const double amt = num((*r)["amount"]);
    total += amt;
    // Payments with no supplier name are grouped under the default supplier label.
    const json::Value& n = (*r)["supplierName"];
    by[n.isString() && !n.asString().empty() ? n.asString() : "Поставщик"] += amt;
  }
  json::Map bySupplier;
  for (const auto& [k, v] : by) bySupplier.set(k, v);
  return json::Map{{"total", round2(total)}, {"count", static_cast<int64_t>(rows.size())},
                   {"bySupplier", std::move(bySupplier)}};
}

json::Map cashOpsSection(const std::vector<const json::Value*>& rows) {
  double expense = 0, income = 0;
  json::Array items;
  for (const json::Value* r : rows) {
    const double amt = num((*r)["amount"]);
    (textIs((*r)["direction"], "out") ? expense : income) += amt;
    const json::Value& toOfd = (*r)["toOfd"];
    // toOfd is true unless the row holds the boolean false, so a null or missing flag reads as
    // true.
    items.push_back(json::Map{{"id", (*r)["id"]},
                              {"direction", (*r)["direction"]},
                              {"amount", round2(amt)},
                              {"type", (*r)["type"]},
                              {"comment", orNull((*r)["comment"])},
                              {"recipient", orNull((*r)["recipient"])},
                              {"toOfd", !(toOfd.isBool() && !toOfd.asBool())},
                              {"userName", shortName((*r)["userName"])},
                              {"createdAt", (*r)["createdAt"]}});
  }
  return json::Map{{"expense", round2(expense)}, {"income", round2(income)},
                   {"count", static_cast<int64_t>(rows.size())}, {"items", std::move(items)}};
}

json::Map ownerCashSection(const std::vector<const json::Value*>& rows) {
  double total = 0;
  json::Array items;
  for (const json::Value* r : rows) {
    const double amt = num((*r)["amount"]);
    total += amt;
    items.push_back(json::Map{{"id", (*r)["id"]},
                              {"amount", round2(amt)},
                              {"comment", orNull((*r)["comment"])},
                              {"userName", shortName((*r)["userName"])},
                              {"createdAt", (*r)["createdAt"]}});
  }
  return json::Map{{"total", round2(total)}, {"count", static_cast<int64_t>(rows.size())}, {"items", std::move(items)}};
}

// Selects the sale columns plus its seller's name, its shift's number, its item and return counts,
// and an out-of-stock flag. It also adds the device name when the sale came from a phone session.
// Callers append the WHERE clause.
const char* const kSaleCols =
    "SELECT s.*, u.name AS user_name, sh.webkassa_shift_number AS shift_number, "
    "(SELECT COUNT(*) FROM sale_items i WHERE i.sale_id = s.id) AS items_count, "
    "(SELECT COUNT(*) FROM returns r WHERE r.sale_id = s.id) AS returns_count, "
    "(CASE WHEN EXISTS (SELECT 1 FROM sale_items i WHERE i.sale_id = s.id AND i.sold_out_of_stock = 1) "
    "THEN 1 ELSE 0 END) AS out_of_stock, "
    "(SELECT ps.device_name FROM pos_sessions ps WHERE ps.id = s.pos_session_id AND ps.is_phone = 1) AS phone_device "
    "FROM sales s JOIN users u ON u.id = s.user_id JOIN shifts sh ON sh.id = s.shift_id ";

}  // namespace

DaySummary computeDaySummary(Products& p, const platform::Context& ctx, const std::string& branch,
                             const std::string& date) {
  DaySummary out;
  // The day runs from local 00:00:00.000 to 23:59:59.999 inclusive. An invalid date gives a
  // summary with ok false, as does a failed supplier-method fetch below.
  auto from = localDay(date, 0, 0, 0, 0);
  auto to = localDay(date, 23, 59, 59, 999);
  if (!from || !to) return out;
  std::vector<std::string> cashMethods;
  try {
    cashMethods = supplierCashMethods(p, ctx);
  } catch (const std::exception&) {
    return out;
  }
  const auto& db = p.db();

  // Sales and their payments.
  json::Array saleRows = rowsAsMaps(ctx, db,
                                    std::string(kSaleCols) +
                                        "WHERE s.branch_id = ? AND s.status IN ('completed', 'returned', "
                                        "'partial_returned') AND s.completed_at >= ? AND s.completed_at <= ? "
                                        "ORDER BY s.completed_at DESC, s.id ASC",
                                    branch, *from, *to);
  // Sales completed in the day with status completed, returned or partial_returned are taken, and
  // their payments are grouped by saleId.
  const Grouped salePays = groupIn(ctx, db, "SELECT * FROM sale_payments WHERE sale_id IN ", idsOf(saleRows, "id"),
                                   " ORDER BY sale_id, id", "saleId");
  std::vector<DaySale> sales;
  sales.reserve(saleRows.size());
  for (auto& r : saleRows) {
    const std::string id = textOf(r, "id");
    sales.push_back({std::move(r), groupOf(salePays, id)});
  }

  // Returns with their refunds and their sales' payments.
  json::Array retRows = rowsAsMaps(ctx, db,
                                   "SELECT r.id, r.sale_id, r.total_return, r.created_at, s.completed_at AS "
                                   "sale_completed_at, s.shift_id AS sale_shift_id, u.name AS sale_user_name "
                                   "FROM returns r JOIN sales s ON s.id = r.sale_id JOIN users u ON u.id = s.user_id "
                                   "WHERE r.branch_id = ? AND r.created_at >= ? AND r.created_at <= ? ORDER BY r.id",
                                   branch, *from, *to);
  const Grouped refundPays = groupIn(ctx, db, "SELECT * FROM return_payments WHERE return_id IN ",
                                     idsOf(retRows, "id"), " ORDER BY return_id, id", "returnId");
  const Grouped retSalePays = groupIn(ctx, db, "SELECT * FROM sale_payments WHERE sale_id IN ",
                                      idsOf(retRows, "saleId"), " ORDER BY sale_id, id", "saleId");
  std::vector<DayReturn> returns;
  returns.reserve(retRows.size());
  for (const auto& r : retRows) {
    DayReturn d;
    d.id = textOf(r, "id");
    d.total = num(r["totalReturn"]);
    d.saleShift = textOf(r, "saleShiftId");
    d.saleUser = textOf(r, "saleUserName");
    d.pays = groupOf(refundPays, d.id);
    // The sale's own payments are kept so that a refund can be traced back to the terminal it came
    // through.
    d.salePays = groupOf(retSalePays, textOf(r, "saleId"));
    d.createdAt = rowTime(r["createdAt"]);
    d.saleCompleted = rowTimeOpt(r["saleCompletedAt"]);
    returns.push_back(std::move(d));
  }

  // The shifts that touched the day.
  json::Array shiftRows = rowsAsMaps(ctx, db,
                                     "SELECT sh.*, u.name AS user_name FROM shifts sh JOIN users u ON u.id = sh.user_id "
                                     "WHERE sh.branch_id = ? AND ((sh.opened_at >= ? AND sh.opened_at <= ?) OR "
                                     "sh.status = 'open' OR (sh.closed_at >= ? AND sh.closed_at <= ?)) "
                                     "ORDER BY sh.opened_at ASC, sh.id ASC",
                                     branch, *from, *to, *from, *to);
  // The shifts loaded are those opened or closed within the day, plus any still open whatever
  // their opening time. dc keeps them in opened_at order for shiftAtTime.
  DayCtx dc;
  dc.from = *from;
  dc.to = *to;
  dc.now = std::chrono::time_point_cast<milliseconds>(std::chrono::system_clock::now());
  for (const auto& s : shiftRows)
    dc.shifts.push_back({textOf(s, "id"), rowTime(s["openedAt"]), rowTimeOpt(s["closedAt"])});

  const json::Array encash = rowsAsMaps(ctx, db,
                                        "SELECT shift_id, amount_taken FROM encashments WHERE branch_id = ? AND "
                                        "created_at >= ? AND created_at <= ? ORDER BY id",
                                        branch, *from, *to);
  const json::Array prepays = rowsAsMaps(ctx, db,
                                         "SELECT sp.amount, sp.payment_type, sp.method_name, sp.created_at, sp.source, "
                                         "s.debt_at FROM sale_payments sp JOIN sales s ON s.id = sp.sale_id WHERE "
                                         "sp.is_prepayment = 1 AND sp.created_at >= ? AND sp.created_at <= ? AND "
                                         "s.branch_id = ? ORDER BY sp.id",
                                         *from, *to, branch);
  json::Array supplier;
  // Supplier payments are queried only when there are cash methods, since an empty IN list is not
  // valid SQL; otherwise the section is empty.
  if (!cashMethods.empty()) {
    std::vector<sqlitedb::Arg> a{sqlitedb::Arg(branch)};
    for (const auto& m : cashMethods) a.emplace_back(m);
    a.emplace_back(*from);
    a.emplace_back(*to);
    supplier = rowsAsMapsv(ctx, db,
                           "SELECT sp.amount, sp.created_at, d.name AS supplier_name FROM supplier_payments sp JOIN "
                           "distributors d ON d.id = sp.supplier_id WHERE sp.branch_id = ? AND sp.method IN (" +
                               marks(cashMethods.size()) + ") AND sp.created_at >= ? AND sp.created_at <= ? ORDER BY sp.id",
                           a);
  }
  json::Array ops = rowsAsMaps(ctx, db,
                               "SELECT c.*, u.name AS user_name FROM cash_book c JOIN users u ON u.id = c.user_id "
                               "WHERE c.branch_id = ? AND c.created_at >= ? AND c.created_at <= ? AND c.type NOT IN "
                               "('sale', 'return', 'encashment', 'arrival', 'debt_payment', 'layaway_payment', "
                               "'shift_open', 'owner_cash') ORDER BY c.created_at, c.id",
                               branch, *from, *to);
  // The cash-book entry that records a shift's opening float is dropped, so it does not count as
  // income.
  std::erase_if(ops, [](const json::Value& r) {
    return textIs(r["type"], "other") && textIs(r["direction"], "in") && textIs(r["comment"], "Остаток на начало смены");
  });
  const json::Array owner = rowsAsMaps(ctx, db,
                                       "SELECT c.*, u.name AS user_name FROM cash_book c JOIN users u ON u.id = "
                                       "c.user_id WHERE c.branch_id = ? AND c.created_at >= ? AND c.created_at <= ? "
                                       "AND c.type = 'owner_cash' ORDER BY c.created_at, c.id",
                                       branch, *from, *to);

  const std::string firstShift = dc.shifts.empty() ? std::string() : dc.shifts.front().id;
  // The shift of each row, worked out once.
  auto atShift = [&](const json::Value& r) { return dc.shiftAtTime(rowTime(r["createdAt"])); };
  // A cash-book row keeps its own shift id. Without one it takes the covering shift, then the
  // day's first shift, so it lands in some shift whenever any shift was loaded.
  auto bookShift = [&](const json::Value& r) {
    std::string s = textOf(r, "shiftId");
    if (!s.empty()) return s;
    s = atShift(r);
    return s.empty() ? firstShift : s;
  };
  // A return goes to the shift covering its creation time, or else to its sale's shift.
  std::vector<std::string> retShift, prepayShift, supplierShift, opsShift, ownerShift;
  for (const auto& r : returns) {
    std::string s = dc.shiftAtTime(r.createdAt);
    retShift.push_back(s.empty() ? r.saleShift : s);
  }
  // Prepayments and supplier payments outside every shift interval get an empty id and count only
  // in the whole-day scope.
  for (const auto& r : prepays) prepayShift.push_back(atShift(r));
  for (const auto& r : supplier) supplierShift.push_back(atShift(r));
  for (const auto& r : ops) opsShift.push_back(bookShift(r));
  for (const auto& r : owner) ownerShift.push_back(bookShift(r));

  // Picks the rows of one shift, or all rows when sid is empty, that also pass extra. shiftOf runs
  // parallel to rows.
  auto pick = [](const json::Array& rows, const std::vector<std::string>& shiftOf, const std::string& sid,
                 auto&& extra) {
    std::vector<const json::Value*> out;
    for (size_t i = 0; i < rows.size(); i++)
      if ((sid.empty() || shiftOf[i] == sid) && extra(rows[i])) out.push_back(&rows[i]);
    return out;
  };
  auto any = [](const json::Value&) { return true; };

  // Builds the summary of one scope, where an empty sid means the whole day. Prepayments whose
  // sale has no debt time count as layaway, and the rest as debt repaid.
  auto scope = [&](const std::string& sid, const std::vector<DaySale>& ss, const std::vector<DayReturn>& rs) {
    json::Map m = dc.summarize(ss, rs);
    double taken = 0;
    for (const auto& e : encash)
      if (sid.empty() || textOf(e, "shiftId") == sid) taken += num(e["amountTaken"]);
    m.set("incassation", round2(taken));
    m.set("layaway", prepaySection(pick(prepays, prepayShift, sid, [](const json::Value& r) { return r["debtAt"].isNull(); })));
    m.set("debtRepaid", prepaySection(pick(prepays, prepayShift, sid, [](const json::Value& r) { return !r["debtAt"].isNull(); })));
    m.set("supplierPaid", supplierSection(pick(supplier, supplierShift, sid, any)));
    m.set("cashOps", cashOpsSection(pick(ops, opsShift, sid, any)));
    m.set("ownerCash", ownerCashSection(pick(owner, ownerShift, sid, any)));
    return m;
  };

  json::Array entries;
  std::vector<size_t> listed;
  for (const auto& s : shiftRows) {
    const std::string sid = textOf(s, "id");
    std::vector<DaySale> ss;
    // Sales are matched to a shift by their own shiftId column, not by time.
    for (const auto& d : sales)
      if (textOf(d.m, "shiftId") == sid) ss.push_back(d);
    std::vector<DayReturn> rs;
    for (size_t i = 0; i < returns.size(); i++)
      if (retShift[i] == sid) rs.push_back(returns[i]);
    json::Map sum = scope(sid, ss, rs);
    // A shift is listed only if it has a sale, a layaway or a debt payment, or is still open.
    const bool show = asInt(sum["count"]) >= 1 || asInt(sum["layaway"]["count"]) >= 1 ||
                      asInt(sum["debtRepaid"]["count"]) >= 1 || textIs(s["status"], "open");
    if (!show) continue;
    entries.push_back(json::Map{{"shiftId", s["id"]},
                                {"shiftNumber", s["webkassaShiftNumber"]},
                                {"status", s["status"]},
                                {"openedAt", s["openedAt"]},
                                {"closedAt", s["closedAt"]},
                                {"cashStart", num(s["cashStart"])},
                                {"cashStartCoins", num(s["cashStartCoins"])},
                                {"userName", shortName(s["userName"])},
                                {"summary", std::move(sum)}});
  }
  json::Map day = scope("", sales, returns);
  // weird is checked after every summarize call, so an unrenderable terminal key in any scope
  // fails the whole day.
  if (dc.weird) return out;

  bool split = false;
  try {
    // A failed setting read is ignored and leaves the split off.
    auto v = settingAny(p, ctx, branch, "payroll.split_equal");
    split = v && v->isBool() && v->asBool();
  } catch (const std::exception&) {
  }
  if (split) {
    const auto names = crewNamesBetween(p, ctx, branch, *from, *to);
    // Crew names are attached, to the day and to every listed shift, only when the split is on and
    // at least two names are found for the day.
    if (names.size() >= 2) {
      json::Array list;
      for (const auto& n : names) list.push_back(n);
      day.set("crewNames", list);
      for (auto& e : entries) e["summary"]["crewNames"] = list;
    }
  }
  out.ok = true;
  out.summary = std::move(day);
  out.shifts = std::move(entries);
  out.sales = std::move(sales);
  return out;
}

void bindDigestSummary() {
  // Registers a digest summary that returns the whole-day summary, or nothing when it cannot be
  // computed.
  setDigestSummary([](Products& p, const platform::Context& ctx, const std::string& branch,
                      const std::string& day) -> std::optional<json::Value> {
    DaySummary d = computeDaySummary(p, ctx, branch, day);
    if (!d.ok) return std::nullopt;
    return std::move(d.summary);
  });
}

}  // namespace catalog
