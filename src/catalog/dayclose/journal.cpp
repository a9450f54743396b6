/*
 * Serves two GET reports for the user's branch: the day journal and the list of stored daily
 * closes. The journal takes the day's summary from computeDaySummary, fetches the returned lines
 * of all its receipts in one grouped query, and builds one row per receipt with journalRow; the
 * summary and shift list pass through as they are. The closes list reads daily_reports rows newest
 * first and lifts a few fields from each row's stored data document. Unreadable query text, a
 * summary that is not ok or a bad limit hands the request to p.fallback; thrown errors go to fail.
 */
#include "catalog/dayclose/journal.h"

#include <algorithm>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/jsmap.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/dayclose/daysummary.h"
#include "catalog/dayclose/daytexts.h"
#include "catalog/product/productlist.h"
#include "catalog/reports/reportrange.h"
#include "mysqldb/ids.h"

namespace catalog {

// Only GET on these two paths is claimed; any other method or path is left to other handlers.
bool OwnsReportJournal(const net::Request& r) {
  return r.method == "GET" && oneOf(r.path, {"/api/reports/journal", "/api/reports/daily-closes"});
}

namespace {

bool textIs(const json::Value& v, std::string_view s) { return v.isString() && v.asString() == s; }
json::Value orNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// "Varad" or "Halyk" for a text naming that bank, else none.
std::optional<std::string> journalBrand(const std::string& s) {
  const std::string low = jsLower(s);
  if (low.find("varad") != std::string::npos || low.find("варад") != std::string::npos) return "Varad";
  if (low.find("halyk") != std::string::npos || low.find("халык") != std::string::npos) return "Halyk";
  return std::nullopt;
}

// The payment's shown name: methodName when it is a non-empty text, else paymentType when it is a
// text, else "".
std::string label(const json::Value& pay) {
  const json::Value& name = pay["methodName"];
  if (name.isString() && !name.asString().empty()) return name.asString();
  const json::Value& type = pay["paymentType"];
  return type.isString() ? type.asString() : std::string();
}

// Keeps first-seen order and drops repeats by value comparison.
void pushOnce(json::Array& list, const json::Value& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Only paymentType "cash" counts as cash; every other payment, transfers included, counts as
// other, so one cash and one card payment give payKind "mixed" and no payments give "none".
json::Value journalRow(const DaySale& s, const json::Array& returned) {
  const json::Value& m = s.m;
  bool cash = false, other = false, shop = false;
  json::Array methods, brands, terminals;
  for (const auto& pay : s.pays) {
    (textIs(pay["paymentType"], "cash") ? cash : other) = true;
    if (textIs(pay["methodCode"], "varad_shop")) shop = true;
    const std::string l = label(pay);
    pushOnce(methods, l);
    // Brands and terminals are gathered only for card payments: not cash, not transfer by type or
    // code, and not varad_shop.
    const bool card = !textIs(pay["paymentType"], "cash") && !textIs(pay["paymentType"], "transfer") &&
                      !textIs(pay["methodCode"], "transfer") && !textIs(pay["methodCode"], "varad_shop");
    if (!card) continue;
    const auto brand = journalBrand(l);
    if (brand) pushOnce(brands, *brand);
    // The terminal key falls back from the decoded terminal answer to the brand, the method name,
    // the payment type and finally "Терминал"; a "Halyk QR" payment with no stored answer gives
    // brands and terminals both ["Halyk"].
    json::Value key = termKey(terminal(pay["terminalResponse"]));
    if (key.isNull()) {
      if (brand)
        key = *brand;
      else if (truthy(pay["methodName"]))
        key = pay["methodName"];
      else if (truthy(pay["paymentType"]))
        key = pay["paymentType"];
      else
        key = "Терминал";
    }
    pushOnce(terminals, key);
  }
  // Returned quantities are summed per product name, nameless lines under "Товар"; two "Хлеб"
  // lines of qty 1 and 2 give one item with qty 3, listed in the map's key order.
  jsMap<double> qty;
  for (const auto& line : returned) {
    const json::Value& n = line["productName"];
    qty.add(n.isString() && !n.asString().empty() ? n.asString() : "Товар") += num(line["qty"]);
  }
  json::Array items;
  for (const auto& k : qty.ordered()) items.push_back(json::Map{{"name", k}, {"qty", *qty.find(k)}});

  // fiscalSkipped is forced false for a fiscalized receipt, and hasReturn is true for any status
  // other than "completed" even when returnsCount is 0.
  const bool fiscalized = truthy(m["webkassaCheckNo"]);
  const bool completed = textIs(m["status"], "completed");
  return json::Map{
      {"id", m["id"]},
      {"receiptNo", m["receiptNo"]},
      {"webkassaCheckNo", m["webkassaCheckNo"]},
      {"qty", m["itemsCount"]},
      {"totalNet", num(m["totalNet"])},
      {"time", m["completedAt"]},
      {"cashier", shortName(m["userName"])},
      {"returnedItems", std::move(items)},
      {"shiftId", m["shiftId"]},
      {"shiftNumber", m["shiftNumber"]},
      {"fiscalized", fiscalized},
      {"fiscalSkipped", fiscalized ? false : truthy(m["fiscalSkipped"])},
      {"hasDiscount", num(m["totalDiscount"]) > 0 || num(m["discountPercent"]) > 0},
      {"hasPriceChange", truthy(m["hasPriceChange"])},
      {"wholesale", textIs(m["priceMode"], "wholesale")},
      {"offline", truthy(m["isOffline"])},
      {"soldAt", orNull(m["soldAt"])},
      {"hasReturn", !completed || asInt(m["returnsCount"]) > 0},
      {"hasOutOfStock", asInt(m["outOfStock"]) > 0},
      {"status", m["status"]},
      {"fullyReturned", textIs(m["status"], "returned")},
      {"compensationOf", orNull(m["compensationOf"])},
      {"editedAt", orNull(m["editedAt"])},
      {"editedByName", orNull(m["editedByName"])},
      {"payKind", cash && other ? "mixed" : cash ? "cash" : other ? "cashless" : "none"},
      {"methods", std::move(methods)},
      {"varadShop", shop},
      {"brands", std::move(brands)},
      {"terminals", std::move(terminals)},
      {"phoneDevice", orNull(m["phoneDevice"])},
  };
}

}  // namespace

// Without a date parameter the report shows the current local day.
void reportJournal(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  std::string date = qv(*q, "date");
  if (date.empty()) date = localYMD(std::chrono::system_clock::now());
  try {
    DaySummary day = computeDaySummary(p, r.ctx, u.BranchID, date);
    if (!day.ok) return p.fallback(w, r);
    std::vector<std::string> ids;
    ids.reserve(day.sales.size());
    // ids runs parallel to day.sales, so the rows keep the summary's order of completion
    // descending, then id.
    for (const auto& s : day.sales) ids.push_back(textOf(s.m, "id"));
    const Grouped lines = groupIn(r.ctx, p.db(),
                                  "SELECT r.sale_id, ri.qty, pr.name AS product_name FROM returns r JOIN return_items "
                                  "ri ON ri.return_id = r.id JOIN sale_items si ON si.id = ri.sale_item_id JOIN "
                                  "products pr ON pr.id = si.product_id WHERE r.sale_id IN ",
                                  ids, " ORDER BY r.sale_id, r.id, ri.id", "saleId");
    // A sale with no returned lines gets a reference to this shared empty list.
    static const json::Array none;
    json::Array rows;
    rows.reserve(day.sales.size());
    for (size_t i = 0; i < day.sales.size(); i++) {
      auto it = lines.find(ids[i]);
      rows.push_back(journalRow(day.sales[i], it == lines.end() ? none : it->second));
    }
    ok(w, 200,
       json::Map{{"date", date}, {"rows", std::move(rows)}, {"summary", std::move(day.summary)},
                 {"shifts", std::move(day.shifts)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

json::Value reportDay(const json::Value& v) {
  if (!v.isString()) return v;
  const std::string& s = v.asString();
  // Only a text of exactly ten characters, or a longer one whose eleventh character is not 'T', is
  // read as a day; non-texts and texts already carrying a time part go out unchanged.
  if (s.size() < 10 || s[4] != '-' || (s.size() != 10 && s[10] == 'T')) return v;
  // The first ten characters become local midnight and are written as a JS timestamp; a day
  // localDay cannot read leaves the value as it was.
  auto t = localDay(std::string_view(s).substr(0, 10), 0, 0, 0, 0);
  if (!t) return v;
  return mysqldb::JSTime(*t);
}

void reportDailyCloses(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  int64_t limit = 100;
  // An absent or empty limit gives 100, "0" gives 100 and "500" is capped at 300; signs, other
  // characters or more than nine digits fall back, and the nine-digit cap keeps stoll in range.
  if (const std::string& l = qv(*q, "limit"); !l.empty()) {
    if (l.size() > 9 || !std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return p.fallback(w, r);
    const int64_t n = std::stoll(l);
    limit = n == 0 ? 100 : std::min<int64_t>(n, 300);
  }
  try {
    json::Array rows = rowsAsMaps(r.ctx, p.db(),
                                  "SELECT * FROM daily_reports WHERE branch_id = ? ORDER BY created_at DESC, id ASC "
                                  "LIMIT ?",
                                  u.BranchID, limit);
    json::Array out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      std::optional<json::Value> doc;
      // Only a raw stored value is parsed; a parse failure leaves doc empty.
      if (const json::Value& d = row["data"]; d.isRaw()) doc = json::tryParse(d.text());
      // userName and webkassaShiftNumber come only from a document that is an object; otherwise
      // they are null.
      const bool isObj = doc && doc->isAnyObject();
      const json::Value& dv = isObj ? *doc : row;  // read only when isObj
      json::Map item{
          {"id", row["id"]},
          {"reportDate", reportDay(row["reportDate"])},
          {"createdAt", row["createdAt"]},
          {"userName", isObj ? orNull(dv["userName"]) : json::Value()},
          {"webkassaShiftNumber", isObj ? dv["webkassaShiftNumber"] : json::Value()},
          {"mode", row["mode"]},
          {"note", row["note"]},
          {"data", doc && truthy(*doc) ? std::move(*doc) : json::Value(json::Map{})},
      };
      // These stored columns are each read through num.
      for (const char* k : {"openingBalance", "openingCoins", "incassation", "cashCounted", "coinsCounted",
                            "cashSales", "cashRefunds", "totalSales", "nonCashSales", "expectedCash", "actualCash",
                            "cashDiff", "nextOpening"})
        item.set(k, num(row[k]));
      out.push_back(std::move(item));
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
