/*
 * Checks the branch's open shift against the operator's X-report (wkReconcile) and lists the sales
 * of a date range with their fiscal state (wkReconcileDetailed). JsObjNum keeps numbers by key and
 * walks them in JavaScript object key order: keys that look like array indices come first in
 * ascending order, then the rest in insertion order. That order drives both the sums and the order
 * of the payment-type rows. sumWkPayments turns an operator payment block into a JsObjNum, and a
 * block it cannot read sends the request to fallback. Both handlers read the database inside a try
 * that answers through fail. wkReconcile calls the operator only after that read.
 */
#include "catalog/fiscal/wkreconcile.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/dayclose/shiftclear.h"
#include "catalog/fiscal/wkfront.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/ofd/ofdjs.h"
#include "catalog/product/productlist.h"
#include "catalog/sales/salepay.h"
#include "mysqldb/ids.h"
#include "platform/worker.h"

namespace catalog {

namespace {

// A key that is missing or NaN reads as 0, so a payment type present on only one side is compared
// against zero.
double orZero(const JsObjNum& o, const std::string& k) {
  auto it = o.m.find(k);
  if (it == o.m.end() || std::isnan(it->second)) return 0;
  return it->second;
}

// Looks the local payment code up with payTypeOf and returns its wk number. Any code payTypeOf
// does not know counts as 1.
int wkTypeOf(const std::string& code) {
  const PayType* t = payTypeOf(code);
  return t ? t->wk : 1;
}

const json::Value* field(const json::Value& v, const char* k) { return v.isAnyObject() ? v.get(k) : nullptr; }

// The answer is always HTTP 200 with success true. data's "ok" only chooses the message, and the
// payload passes through jsonSafe.
void envelope(net::ResponseWriter& w, json::Value data) {
  const bool ok = truthy(data["ok"]);
  writeJSON(w, 200,
            json::Map{{"success", true},
                      {"message", ok ? "Сверка пройдена: расхождений нет" : "Сверка: есть расхождения/предупреждения"},
                      {"data", jsonSafe(data)}});
}

// Pads to two digits: 7 gives "07", and 12 gives "12".
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

// A key's position is recorded only on first insertion. Later adds overwrite the value but keep
// its place.
void JsObjNum::add(const std::string& key, double v) {
  if (!m.count(key)) keys.push_back(key);
  m[key] = v;
}

// Index-like keys are sorted numerically and come first, then the others in insertion order. Keys
// inserted as "4", "x", "0", "1" come out as "0", "1", "4", "x".
std::vector<std::string> JsObjNum::ordered() const {
  std::vector<std::pair<uint64_t, std::string>> idx;
  std::vector<std::string> rest;
  for (const auto& k : keys) {
    if (auto i = jsIndexKey(k)) idx.emplace_back(*i, k);
    else rest.push_back(k);
  }
  std::sort(idx.begin(), idx.end());
  std::vector<std::string> out;
  for (auto& [i, k] : idx) out.push_back(k);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The sum follows ordered(), so floating-point rounding builds up in the same order as a
// JavaScript loop over the object.
double JsObjNum::total() const {
  double t = 0;
  for (const auto& k : ordered()) t += m.at(k);
  return t;
}

// Accepts only a plain decimal integer: digits only, no leading zero except "0" itself, at most 10
// digits, and below 4294967295. "007" and "4294967295" are rejected, and "4294967294" is accepted.
// Ten digits fit easily in uint64, so the loop cannot overflow.
std::optional<uint64_t> jsIndexKey(const std::string& key) {
  if (key.empty() || (key.size() > 1 && key[0] == '0') || key.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v >= 4294967295ULL) return std::nullopt;
  return v;
}

// Display names for three operator type codes. Any other code is shown as its raw key.
const std::map<std::string, std::string>& wkTypeName() {
  static const std::map<std::string, std::string> m = {{"0", "Наличные"}, {"1", "Карта"}, {"4", "QR/мобильный"}};
  return m;
}

// An absent or falsy PaymentsByTypesApiModel gives empty sums. A truthy non-array value, or any
// null entry, gives nullopt. Each entry's key is Type when present and non-null, otherwise
// PaymentType (with null written as "null"), otherwise "undefined". A falsy Sum adds 0. Entries
// that share a key accumulate, so two entries of Type 0 with Sums 100 and 50 give key "0" = 150.
std::optional<JsObjNum> sumWkPayments(const json::Value& block) {
  json::Array list;
  if (const json::Value* v = field(block, "PaymentsByTypesApiModel")) {
    if (v->isArray()) list = v->asArray();
    else if (truthy(*v)) return std::nullopt;
  }
  JsObjNum out;
  for (const auto& e : list) {
    if (e.isNull()) return std::nullopt;
    std::string key = "undefined";
    const json::Value* type = field(e, "Type");
    const json::Value* ptype = field(e, "PaymentType");
    if (type && !type->isNull()) key = jsAnyString(*type);
    else if (ptype) key = ptype->isNull() ? "null" : jsAnyString(*ptype);
    const json::Value* sum = field(e, "Sum");
    const double amount = sum && truthy(*sum) ? jsNumOf(*sum) : 0;
    double prev = 0;
    // A NaN running value restarts at 0 instead of poisoning the sum.
    if (auto it = out.m.find(key); it != out.m.end() && !std::isnan(it->second)) prev = it->second;
    out.add(key, prev + amount);
  }
  return out;
}

// Our side comes from the branch's open shift with the lowest id. Only fiscalized sales add to the
// sales sum and the per-type sums, while skipped and unfiscalized sales are only counted. Returns
// are picked by creation time since the shift opened, not by shift id. Early exits come in a fixed
// order: no open shift, operator switched off, failed call, mock mode, then an unreadable report,
// which goes to fallback.
void wkReconcile(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  int fiscalized = 0, skipped = 0, notFiscal = 0, returnsN = 0, returnsFiscal = 0;
  double salesSum = 0, returnsTotal = 0, cashInBox = 0;
  JsObjNum ours;
  try {
    auto shift = one(r.ctx, p.db(),
                     "SELECT * FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1", u.BranchID);
    // Answers before any operator call, so a branch without an open shift never calls the
    // operator.
    if (!shift) return envelope(w, json::Map{{"ok", false}, {"reason", "Нет открытой смены для сверки"}});
    const std::string sid = textOf(*shift, "id");
    auto sales = rowsAsMaps(r.ctx, p.db(),
                            "SELECT id, is_fiscalized, fiscal_skipped, total_net FROM sales WHERE branch_id = ? AND "
                            "shift_id = ? AND status IN ('completed', 'partial_returned', 'returned') ORDER BY id",
                            u.BranchID, sid);
    auto pays = rowsAsMaps(r.ctx, p.db(),
                           "SELECT sp.sale_id, sp.payment_type, sp.amount FROM sale_payments sp JOIN sales s ON s.id = "
                           "sp.sale_id WHERE s.branch_id = ? AND s.shift_id = ? AND s.status IN ('completed', "
                           "'partial_returned', 'returned') ORDER BY sp.id",
                           u.BranchID, sid);
    std::map<std::string, std::vector<const json::Value*>> bySale;
    // Groups pointers into pays by sale id. pays must outlive bySale, and both live in this try
    // block.
    for (const auto& pr : pays) bySale[textOf(pr, "saleId")].push_back(&pr);
    for (const auto& s : sales) {
      if (truthy(member(s, "isFiscalized"))) {
        fiscalized++;
        salesSum += num(member(s, "totalNet"));
        for (const json::Value* pr : bySale[textOf(s, "id")]) {
          // The key is the operator's type number as a string, so local codes that map to the same
          // wk type share one total. The running total is rounded to 2 places at each step.
          const std::string key = std::to_string(wkTypeOf(textOf(*pr, "paymentType")));
          const double cur = ours.m.count(key) ? ours.m[key] : 0;
          ours.add(key, round2(num(member(*pr, "amount")) + cur));
        }
      } else if (truthy(member(s, "fiscalSkipped"))) {
        skipped++;
      } else {
        notFiscal++;
      }
    }
    // When openedAt does not parse as a time, its raw string (or an empty string) is bound
    // instead.
    const auto opened = jsTime(member(*shift, "openedAt"));
    sqlitedb::Args ra{u.BranchID};
    if (opened) ra.push_back(std::chrono::system_clock::time_point(*opened));
    else ra.push_back(member(*shift, "openedAt").isString() ? member(*shift, "openedAt").asString() : "");
    auto rets = rowsAsMapsv(r.ctx, p.db(),
                            "SELECT total_return, is_fiscalized FROM returns WHERE branch_id = ? AND created_at >= ? "
                            "ORDER BY id",
                            ra);
    for (const auto& rt : rets) {
      returnsTotal += num(member(rt, "totalReturn"));
      returnsN++;
      if (truthy(member(rt, "isFiscalized"))) returnsFiscal++;
    }
    auto cash = one(r.ctx, p.db(),
                    "SELECT SUM(CASE WHEN direction = 'in' THEN amount END) AS a_in, SUM(CASE WHEN direction = 'out' "
                    "THEN amount END) AS a_out FROM cash_book WHERE shift_id = ? AND type NOT IN ('owner_cash')",
                    sid);
    // Cash in the box is incoming minus outgoing cash_book amounts for this shift, leaving out
    // owner_cash rows, rounded to 2 places.
    cashInBox = round2(num(cash ? member(*cash, "aIn") : json::Value()) - num(cash ? member(*cash, "aOut") : json::Value()));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  const double ourSalesNet = round2(salesSum), ourReturnsTotal = round2(returnsTotal);
  auto a = ofdCallOr(p, w, r, "/webkassa/reconcile", "x-report", {}, u);
  if (!a) return;
  if (a->provider == "none")
    return envelope(w, json::Map{{"ok", false},
                                 {"disabled", true},
                                 {"reason", "ОФД выключен (магазин работает со своей кассой) — сверять не с чем"}});
  const json::Value& rv = a->r;
  // An unsuccessful report still returns our side, so the screen can show our figures.
  if (!rv.isAnyObject() || !truthy(rv["success"]))
    return envelope(w, json::Map{{"ok", false},
                                 {"reason", "Webkassa недоступна: " + jsTemplate(rv, "error")},
                                 {"ourSide", json::Map{{"ourSalesNet", ourSalesNet},
                                                       {"ourFiscalizedCount", fiscalized},
                                                       {"ourNotFiscalized", notFiscal}}}});
  if (truthy(rv["mock"]))
    return envelope(w, json::Map{{"ok", false}, {"reason", "Webkassa в режиме МОК — сверка недоступна"}, {"mock", true}});
  const json::Value d = rv["data"];
  if (!d.isAnyObject()) return p.fallback(w, r);
  auto wkSell = sumWkPayments(d["Sell"]);
  auto wkRet = sumWkPayments(d["ReturnSell"]);
  if (!wkSell || !wkRet) return p.fallback(w, r);
  const double wkSellTotal = round2(wkSell->total());
  double wkSellCount = 0;
  const json::Value sell = d["Sell"];
  // The receipt count is taken from Sell.Count, then TotalCount, and stays 0 when neither is
  // present and non-null.
  if (const json::Value* c = field(sell, "Count"); c && !c->isNull()) wkSellCount = jsNumOf(*c);
  else if (const json::Value* t = field(sell, "TotalCount"); t && !t->isNull()) wkSellCount = jsNumOf(*t);
  const double wkReturnsTotal = round2(wkRet->total());
  double sic = jsNumOf(d.get("SumInCashbox"));
  // A NaN SumInCashbox becomes 0.
  const double wkCashInBox = round2(std::isnan(sic) ? 0 : sic);

  json::Array discrepancies;
  // Every check returns a row for the screen and, on a mismatch, also adds an entry to
  // discrepancies. Values match when the rounded difference is within 0.01. For example, ours
  // 1000.00 against 999.99 matches, but against 999.98 it does not.
  auto check = [&](const std::string& label, double o, double wv) {
    const double diff = round2(o - wv);
    const bool match = std::fabs(diff) <= 0.01;
    if (!match)
      discrepancies.push_back(json::Map{{"metric", label}, {"ours", o}, {"webkassa", wv}, {"diff", diff}});
    return json::Value(json::Map{{"label", label}, {"ours", o}, {"webkassa", wv}, {"diff", diff}, {"match", match}});
  };
  json::Array byType;
  std::set<std::string> handled;
  // Our keys come first, then the operator's. Each key is passed through jsNumberString and
  // jsNumStr, then deduplicated in handled, so a type present on both sides gets one row, and both
  // maps are read with that converted key.
  std::vector<std::string> order = ours.ordered();
  for (const auto& k : wkSell->ordered()) order.push_back(k);
  for (const auto& k : order) {
    const std::string t = jsNumStr(jsNumberString(k));
    if (!handled.insert(t).second) continue;
    auto name = wkTypeName().find(t);
    byType.push_back(check("Оплата: " + (name != wkTypeName().end() ? name->second : t), orZero(ours, t),
                           orZero(*wkSell, t)));
  }
  json::Value salesTotal = check("Сумма продаж", ourSalesNet, wkSellTotal);
  json::Value salesCount = check("Кол-во чеков", fiscalized, wkSellCount);
  json::Value returnsCheck = check("Сумма возвратов", ourReturnsTotal, wkReturnsTotal);
  json::Value cashCheck = check("Наличные в кассе", cashInBox, wkCashInBox);
  json::Array warnings;
  if (notFiscal > 0)
    warnings.push_back("⚠\uFE0F " + std::to_string(notFiscal) +
                       " продаж НЕ фискализированы (нет в Webkassa) — проверьте очередь");
  // Warnings never change ok by themselves. A cash mismatch already counts against ok through its
  // discrepancy entry.
  if (returnsN - returnsFiscal >= 1)
    warnings.push_back("⚠\uFE0F " + std::to_string(returnsN - returnsFiscal) + " возвратов не фискализированы");
  if (!cashCheck["match"].asBool())
    warnings.push_back(
        "ℹ\uFE0F Наличные расходятся — внесение/инкассация пока не отправляются в Webkassa (плановая доработка "
        "MoneyOperation)");
  json::Map wkSide{{"wkSellTotal", wkSellTotal},
                   {"wkSellCount", wkSellCount},
                   {"wkReturnsTotal", wkReturnsTotal},
                   {"wkCashInBox", wkCashInBox}};
  // The optional operator fields DocumentCount, ShiftNumber and ReportNumber are copied only when
  // the report has them.
  if (const json::Value* dc = d.get("DocumentCount")) wkSide.set("documentCount", *dc);
  // ok requires no discrepancy and no unfiscalized sale. Skipped sales and unfiscalized returns do
  // not block it.
  const bool ok = discrepancies.empty() && notFiscal == 0;
  json::Map data{{"ok", ok},
                 {"checkedAt", mysqldb::JSTime(std::chrono::system_clock::now())},
                 {"checks", json::Map{{"salesTotal", salesTotal},
                                      {"salesCount", salesCount},
                                      {"returnsTotal", returnsCheck},
                                      {"cashInBox", cashCheck},
                                      {"byPaymentType", std::move(byType)}}},
                 {"discrepancies", std::move(discrepancies)},
                 {"warnings", std::move(warnings)},
                 {"ourSide", json::Map{{"ourSalesNet", ourSalesNet},
                                       {"ourFiscalizedCount", fiscalized},
                                       {"ourNotFiscalized", notFiscal},
                                       {"ourSkipped", skipped},
                                       {"ourReturnsTotal", ourReturnsTotal},
                                       {"ourCashInBox", cashInBox}}},
                 {"webkassaSide", std::move(wkSide)}};
  if (const json::Value* sn = d.get("ShiftNumber")) data.set("shiftNumber", *sn);
  if (const json::Value* rn = d.get("ReportNumber")) data.set("reportNumber", *rn);
  envelope(w, std::move(data));
}

// A query string that cannot be parsed goes to fallback. date defaults to today's local date as
// YYYY-MM-DD. from defaults to date, and to defaults to from and then to date, so giving only from
// covers that single day. The range runs from the start of from to 23:59:59.999 local on to, and a
// day that cannot be read goes to fallback.
void wkReconcileDetailed(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  auto val = [&](const char* k) {
    auto it = q->find(k);
    return it == q->end() ? std::string() : it->second;
  };
  std::string date = val("date");
  if (date.empty()) {
    const auto lt = platform::localTime(std::chrono::system_clock::now());
    date = std::to_string(lt.year) + "-" + two(lt.month) + "-" + two(lt.day);
  }
  const std::string from = val("from").empty() ? date : val("from");
  const std::string to = !val("to").empty() ? val("to") : (!val("from").empty() ? val("from") : date);
  auto lo = localDay(from, 0, 0, 0, 0), hi = localDay(to, 23, 59, 59, 999);
  if (!lo || !hi) return p.fallback(w, r);
  const std::chrono::system_clock::time_point a(*lo), b(*hi);
  // Both queries use this condition with the same three values, so the payments line up exactly
  // with the listed sales.
  const std::string cond =
      "s.branch_id = ? AND s.status IN ('completed', 'returned', 'partial_returned') AND s.completed_at >= ? AND "
      "s.completed_at <= ?";
  try {
    auto sales = rowsAsMaps(r.ctx, p.db(),
                            // Only the columns the rows show: a day of thousands of sales would
                            // otherwise convert every column of every sale.
                            "SELECT s.id, s.receipt_no, s.completed_at, s.cashbox_id, s.total_net, s.total_discount, "
                            "s.discount_percent, s.has_price_change, s.webkassa_check_no, s.webkassa_ticket_url, "
                            "s.webkassa_offline, s.fiscal_skipped, s.status, u.name AS u_name, (SELECT COUNT(*) FROM "
                            "returns r WHERE r.sale_id = s.id) AS n_returns FROM sales s LEFT JOIN users u ON u.id = "
                            "s.user_id WHERE " +
                                cond + " ORDER BY s.completed_at ASC, s.id ASC",
                            u.BranchID, a, b);
    auto pays = rowsAsMaps(r.ctx, p.db(),
                           "SELECT sp.sale_id, sp.payment_type, sp.amount, sp.method_name FROM sale_payments sp JOIN "
                           "sales s ON s.id = sp.sale_id WHERE " +
                               cond + " ORDER BY sp.id",
                           u.BranchID, a, b);
    // Record ids of unsent sale and return rows, later compared with each sale id to set inQueue.
    std::set<std::string> queued;
    for (const auto& row : p.db().query(r.ctx,
                                        "SELECT record_id FROM sync_outbox WHERE branch_id = ? AND table_name IN "
                                        "('webkassa_fiscalize', 'webkassa_return') AND synced_at IS NULL",
                                        u.BranchID))
      queued.insert(row[0].asText());
    std::map<std::string, std::string> boxes;
    for (const auto& row : rowsAsMaps(r.ctx, p.db(), "SELECT id, name FROM cashboxes WHERE branch_id = ?", u.BranchID))
      boxes[textOf(row, "id")] = textOf(row, "name");
    std::map<std::string, std::vector<const json::Value*>> bySale;
    for (const auto& pr : pays) bySale[textOf(pr, "saleId")].push_back(&pr);
    json::Array rows;
    int count = 0, fiscalCount = 0, skippedCount = 0, notFiscalCash = 0, notFiscalNonCash = 0, queuedCount = 0;
    double ourTotal = 0, fiscalTotal = 0, skippedTotal = 0, notFiscalTotal = 0;
    for (const auto& s : sales) {
      const std::string id = textOf(s, "id");
      const double net = num(member(s, "totalNet"));
      // Here a sale counts as fiscalized when it has a Webkassa check number; the is_fiscalized
      // flag is not read.
      const bool fisc = truthy(member(s, "webkassaCheckNo"));
      double cashPart = 0, nonCash = 0;
      json::Array methods;
      std::set<std::string> seen;
      for (const json::Value* pr : bySale[id]) {
        const double amt = num(member(*pr, "amount"));
        // Only the payment type "cash" counts as cash, and every other type counts as non-cash.
        // The method list uses the method name, or the payment type when there is none, each shown
        // once in first-seen order.
        if (member(*pr, "paymentType") == json::Value("cash")) cashPart += amt;
        else nonCash += amt;
        const json::Value mn = member(*pr, "methodName");
        const json::Value mv = truthy(mn) ? mn : member(*pr, "paymentType");
        const std::string mt = mv.isString() ? mv.asString() : std::string();
        if (seen.insert(mt).second) methods.push_back(mt);
      }
      // A skipped flag counts only for a sale without a check number and with no non-cash part. A
      // skipped sale paid 500 in cash and 200 by card has a non-cash part of 200, so it is
      // reported as not fiscalized and adds to both notFiscalCash and notFiscalNonCash.
      const bool skip = !fisc && truthy(member(s, "fiscalSkipped")) && nonCash == 0;
      json::Value box;
      const std::string bid = textOf(s, "cashboxId");
      // An empty cashbox id leaves the cashbox null. An unknown or unnamed cashbox is shown as
      // "ИП".
      if (!bid.empty()) {
        auto it = boxes.find(bid);
        box = it != boxes.end() && !it->second.empty() ? it->second : std::string("ИП");
      }
      const bool inQueue = queued.count(id) > 0;
      const json::Value url = member(s, "webkassaTicketUrl");
      rows.push_back(json::Map{
          {"id", id},
          {"receiptNo", member(s, "receiptNo")},
          {"time", member(s, "completedAt")},
          {"cashier", shortName(member(s, "uName"))},
          {"cashbox", box},
          {"totalNet", net},
          {"cashSum", jsRound(cashPart)},
          {"nonCashSum", jsRound(nonCash)},
          {"methods", std::move(methods)},
          {"fiscalized", fisc},
          {"webkassaCheckNo", member(s, "webkassaCheckNo")},
          {"ticketUrl", truthy(url) ? url : json::Value()},
          {"webkassaSum", fisc ? json::Value(net) : json::Value()},
          {"fiscalSkipped", skip},
          {"inQueue", inQueue},
          {"offline", truthy(member(s, "webkassaOffline"))},
          {"hasReturn", textOf(s, "status") != "completed" || asInt(member(s, "nReturns")) > 0},
          {"hasDiscount", num(member(s, "totalDiscount")) > 0 || num(member(s, "discountPercent")) > 0},
          {"hasPriceChange", member(s, "hasPriceChange")}});
      count++;
      ourTotal += net;
      // fisc and skip never hold together, so count minus fiscalCount minus skippedCount equals
      // the number of sales added to notFiscalTotal.
      if (fisc) fiscalCount++, fiscalTotal += net;
      if (skip) skippedCount++, skippedTotal += net;
      if (!fisc && !skip) {
        notFiscalTotal += net;
        if (cashPart > 0) notFiscalCash++;
        if (nonCash > 0) notFiscalNonCash++;
      }
      if (inQueue) queuedCount++;
    }
    json::Value data = json::Map{
        {"date", date},
        {"from", from},
        {"to", to},
        {"rows", std::move(rows)},
        {"summary", json::Map{{"count", count},
                              {"ourTotal", jsRound(ourTotal)},
                              {"fiscalCount", fiscalCount},
                              {"fiscalTotal", jsRound(fiscalTotal)},
                              {"skippedCount", skippedCount},
                              {"skippedTotal", jsRound(skippedTotal)},
                              {"notFiscalTotal", jsRound(notFiscalTotal)},
                              {"notFiscalCount", count - fiscalCount - skippedCount},
                              {"notFiscalCash", notFiscalCash},
                              {"notFiscalNonCash", notFiscalNonCash},
                              {"queuedCount", queuedCount}}}};
    // Rows and summary pass through jsonSafe before writing, the same as the reconcile envelope.
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"}, {"data", jsonSafe(data)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
