// The returns list of a period with refunds by cash, non-cash and bank, and
// one return with its items, payments, user and sale.
#include <cmath>
#include <string>
#include <vector>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/dayclose/daysummary.h"
#include "catalog/dayclose/shiftclear.h"
#include "catalog/product/productlist.h"
#include "catalog/sales/saleview.h"
#include "catalog/shifts/cashbook.h"
#include "net/router.h"

namespace catalog {

namespace {

// The decoded terminal answer of a sale payment, or null when it is not an object.
json::Value terminalOf(const json::Value& payment) { return terminal(member(payment, "terminalResponse")); }

// Names the bank from a code first, then from a name. A code (methodCode, or paymentType when
// methodCode is falsy) starting with halyk or varad in any case wins. Otherwise the terminal name,
// or the method name, is searched for either bank in Latin or Cyrillic, Varad first. For example,
// methodCode HALYK_QR gives Halyk whatever the names say, and no match gives null.
json::Value bankOf(const json::Value& methodCode, const json::Value& paymentType, const json::Value& terminalName,
                   const json::Value& methodName) {
  const json::Value& code = truthy(methodCode) ? methodCode : paymentType;
  if (code.isString()) {
    const std::string c = jsLower(code.asString());
    if (startsWith(c, "halyk")) return "Halyk";
    if (startsWith(c, "varad")) return "Varad";
  }
  const json::Value& name = truthy(terminalName) ? terminalName : methodName;
  if (name.isString()) {
    const std::string n = jsLower(name.asString());
    if (n.find("varad") != std::string::npos || n.find("варад") != std::string::npos) return "Varad";
    if (n.find("halyk") != std::string::npos || n.find("халык") != std::string::npos) return "Halyk";
  }
  return json::Value();
}

// Any value that truthy rejects becomes null, not only a missing one.
json::Value orNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// Lists the branch's returns newest first, with their items, payments, sale and sale payments,
// plus a per-bank sum and totals. A query that expressQuery cannot read, or a bad from, to or
// limit, is handed to toLegacy.
void returnsList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  auto val = [&](const char* k) {
    auto it = q->find(k);
    return it == q->end() ? std::string() : it->second;
  };
  std::string where = "r.branch_id = ?";
  std::vector<sqlitedb::Arg> args{sqlitedb::Arg(u.BranchID)};
  if (const std::string from = val("from"); !from.empty()) {
    // from and to must be ten characters long and accepted by localDay. from starts at 0:00:00.000
    // and to ends at 23:59:59.999 of its day, so both days count whole.
    auto t = from.size() == 10 ? localDay(from, 0, 0, 0, 0) : std::nullopt;
    if (!t) return toLegacy(p, w, r, std::string());
    where += " AND r.created_at >= ?";
    args.emplace_back(std::chrono::system_clock::time_point(*t));
  }
  if (const std::string to = val("to"); !to.empty()) {
    auto t = to.size() == 10 ? localDay(to, 23, 59, 59, 999) : std::nullopt;
    if (!t) return toLegacy(p, w, r, std::string());
    where += " AND r.created_at <= ?";
    args.emplace_back(std::chrono::system_clock::time_point(*t));
  }
  std::int64_t limit = 500;
  if (const std::string l = val("limit"); !l.empty()) {
    // NaN or 0 falls back to 500, and a negative or fractional number goes to toLegacy. Anything
    // over 1000, +Infinity included, is capped; e.g. 2.5 is refused, 5000 gives 1000 and 20 stays
    // 20.
    const double n = jsNumberString(l);
    if (std::isnan(n) || n == 0) {
      limit = 500;
    } else if (n < 0 || (std::isfinite(n) && std::floor(n) != n)) {
      return toLegacy(p, w, r, std::string());
    } else {
      limit = n > 1000 ? 1000 : static_cast<std::int64_t>(n);
    }
  }
  // The limit is pushed last because LIMIT ? follows every placeholder in where.
  args.emplace_back(limit);
  try {
    const auto& ctx = r.ctx;
    auto rows = rowsAsMapsv(ctx, p.db(),
                            "SELECT r.*, u.name AS uname FROM returns r LEFT JOIN users u ON u.id = r.user_id WHERE " +
                                where + " ORDER BY r.created_at DESC, r.id DESC LIMIT ?",
                            args);
    // Ids are gathered once, so sales, sellers, sale payments, return items, products and return
    // payments are each fetched in one batch rather than once per return.
    std::vector<std::string> saleIds, returnIds;
    for (const auto& row : rows) {
      saleIds.push_back(textOf(row, "saleId"));
      returnIds.push_back(textOf(row, "id"));
    }
    const dbtx db(p.db());
    auto sales = byID(ctx, db, "sales", "id, receipt_no, completed_at, total_net, webkassa_check_no, user_id", saleIds);
    std::vector<std::string> sellerIds;
    // The seller is the sale's user_id, which can differ from the user who made the return
    // (uname).
    for (const auto& [id, s] : sales) sellerIds.push_back(textOf(s, "userId"));
    auto sellers = byID(ctx, db, "users", "id, name", sellerIds);
    auto salePays = childRows(ctx, db, "sale_payments", "sale_id", saleIds);
    auto retItems = childRows(ctx, db, "return_items", "return_id", returnIds);
    std::vector<std::string> productIds;
    for (const auto& [id, list] : retItems)
      for (const auto& it : list) productIds.push_back(textOf(it, "productId"));
    auto products = byID(ctx, db, "products", "id, name, barcode", productIds);
    auto retPays = childRows(ctx, db, "return_payments", "return_id", returnIds);

    json::Array out;
    double total = 0, cashAll = 0, nonCashAll = 0;
    json::Map byBank;
    for (const auto& row : rows) {
      const std::string id = textOf(row, "id");
      const std::string saleId = textOf(row, "saleId");
      const double totalReturn = num(member(row, "totalReturn"));
      json::Array items;
      for (const auto& it : retItems[id]) {
        auto pr = products.find(textOf(it, "productId"));
        const json::Value name = pr == products.end() ? json::Value() : member(pr->second, "name");
        const json::Value barcode = pr == products.end() ? json::Value() : member(pr->second, "barcode");
        // A missing or falsy product name shows the fixed placeholder text, and the barcode goes
        // through orNull.
        items.push_back(json::Map{{"name", truthy(name) ? name : json::Value("Товар")},
                                  {"barcode", orNull(barcode)},
                                  {"qty", member(it, "qty")},
                                  {"price", num(member(it, "price"))},
                                  {"total", num(member(it, "total"))}});
      }
      // sp is the sale's payment list, used both for matching refunds below and for the sale's own
      // payments output.
      const json::Array& sp = salePays[saleId];
      double cash = 0;
      json::Array pays;
      for (const auto& rp : retPays[id]) {
        const double amount = num(member(rp, "amount"));
        const json::Value type = member(rp, "paymentType");
        // Only payments typed exactly cash count toward cash; everything else in totalReturn is
        // reported as non-cash.
        if (type.isString() && type.asString() == "cash") cash += amount;
        const json::Value* salePay = nullptr;
        const json::Value spid = member(rp, "salePaymentId");
        // The refund's sale payment is found by comparing its salePaymentId string with the sale
        // payments' ids. A non-string id never matches, and then the bank comes from the refund's
        // own type alone.
        for (const auto& s : sp)
          if (spid.isString() && textOf(s, "id") == spid.asString()) {
            salePay = &s;
            break;
          }
        // bank, methodName, termName and txn start null and stay null when their sources are
        // missing.
        json::Value bank, methodName, termName, txn;
        if (salePay) {
          const json::Value t = terminalOf(*salePay);
          termName = t.isNull() ? json::Value() : t["terminalName"];
          bank = bankOf(member(*salePay, "methodCode"), member(*salePay, "paymentType"), termName,
                        member(*salePay, "methodName"));
          methodName = orNull(member(*salePay, "methodName"));
          // The transaction id is jsOr over orderNumber, rrn and transactionId of the decoded
          // terminal answer.
          if (!t.isNull()) txn = jsOr({t.get("orderNumber"), t.get("rrn"), t.get("transactionId")});
        } else {
          bank = bankOf(json::Value(), type, json::Value(), json::Value());
        }
        pays.push_back(json::Map{{"amount", amount},
                                 {"bank", bank},
                                 {"methodName", methodName},
                                 {"paymentType", type},
                                 {"terminalName", orNull(termName)},
                                 {"transactionId", txn}});
      }
      json::Value saleOut;
      // sale stays null when its row is not found, and sellerName is an empty string when the
      // seller is not found.
      if (auto s = sales.find(saleId); s != sales.end()) {
        json::Array salePayments;
        for (const auto& pm : sp) {
          const json::Value t = terminalOf(pm);
          const json::Value tn = t.isNull() ? json::Value() : t["terminalName"];
          salePayments.push_back(json::Map{
              {"paymentType", member(pm, "paymentType")},
              {"methodName", member(pm, "methodName")},
              {"amount", num(member(pm, "amount"))},
              {"bank", bankOf(member(pm, "methodCode"), member(pm, "paymentType"), tn, member(pm, "methodName"))},
              {"terminalName", orNull(tn)}});
        }
        auto seller = sellers.find(textOf(s->second, "userId"));
        saleOut = json::Map{{"id", member(s->second, "id")},
                            {"receiptNo", member(s->second, "receiptNo")},
                            {"completedAt", member(s->second, "completedAt")},
                            {"webkassaCheckNo", member(s->second, "webkassaCheckNo")},
                            {"totalNet", num(member(s->second, "totalNet"))},
                            {"sellerName", seller == sellers.end() ? std::string() : shortName(member(seller->second, "name"))},
                            {"payments", std::move(salePayments)}};
      }
      const double rowCash = round2(cash);
      // byBank sums the non-cash payments of all listed returns under jsOr of bank and methodName,
      // or under the fixed fallback label when that gives null. Each addition is rounded.
      for (const auto& pm : pays) {
        const json::Value& type = pm["paymentType"];
        if (type.isString() && type.asString() == "cash") continue;
        json::Value key = jsOr({pm.get("bank"), pm.get("methodName")});
        const std::string k = key.isNull() ? std::string("Безнал") : jsAnyString(key);
        const json::Value* was = byBank.get(k);
        byBank.set(k, round2((was ? was->asDouble() : 0) + pm["amount"].asDouble()));
      }
      // nonCash is totalReturn minus the cash paid, so 100 with 30 in cash gives 70.
      out.push_back(json::Map{{"id", id},
                              {"cash", rowCash},
                              {"cashierName", shortName(member(row, "uname"))},
                              {"comment", member(row, "comment")},
                              {"createdAt", member(row, "createdAt")},
                              {"isFiscalized", member(row, "isFiscalized")},
                              {"isOver14Days", member(row, "isOver14Days")},
                              {"reason", member(row, "reason")},
                              {"webkassaCheckNo", member(row, "webkassaCheckNo")},
                              {"webkassaTicketUrl", member(row, "webkassaTicketUrl")},
                              {"items", std::move(items)},
                              {"nonCash", round2(totalReturn - cash)},
                              {"payments", std::move(pays)},
                              {"sale", std::move(saleOut)},
                              {"totalReturn", totalReturn}});
      // Totals round after each addition, and the non-cash total adds totalReturn minus the
      // rounded cash.
      total = round2(total + totalReturn);
      cashAll = round2(rowCash + cashAll);
      nonCashAll = round2(round2(totalReturn - rowCash) + nonCashAll);
    }
    // One entry per fetched row, so count never exceeds limit.
    const auto count = static_cast<std::int64_t>(out.size());
    writeJSON(w, 200,
              json::Map{{"success", true},
                        {"message", "OK"},
                        {"data", json::Map{{"byBank", std::move(byBank)},
                                           {"returns", std::move(out)},
                                           {"totals", json::Map{{"cash", cashAll},
                                                                {"count", count},
                                                                {"nonCash", nonCashAll},
                                                                {"total", total}}}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Returns one return of the caller's branch with its user's name, the full sale row, items each
// carrying a product with name and barcode, and payments in id order. Another branch's return
// answers 404.
void returnGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const auto& ctx = r.ctx;
  try {
    auto head = decMaps(p.db().query(ctx, "SELECT * FROM returns WHERE id = ? AND branch_id = ? LIMIT 1",
                                     r.pathValue("id"), u.BranchID),
                        {"totalReturn"});
    if (head.empty()) return bad(w, 404, "Возврат не найден");
    json::Value ret = std::move(head.front());
    const std::string id = textOf(ret, "id");
    auto user = p.db().queryRow(ctx, "SELECT name FROM users WHERE id = ?", textOf(ret, "userId"));
    // user is null when no user row exists; a row with a null name gives a null name.
    ret["user"] = user ? json::Value(json::Map{{"name", (*user)[0].isNull() ? json::Value() : json::Value((*user)[0].asText())}})
                       : json::Value();
    auto sale = decMaps(p.db().query(ctx, "SELECT * FROM sales WHERE id = ?", textOf(ret, "saleId")), {});
    ret["sale"] = sale.empty() ? json::Value() : std::move(sale.front());
    auto items = decMaps(p.db().query(ctx, "SELECT * FROM return_items WHERE return_id = ? ORDER BY id", id), {});
    std::vector<std::string> productIds;
    for (const auto& it : items) productIds.push_back(textOf(it, "productId"));
    auto products = byID(ctx, dbtx(p.db()), "products", "id, name, barcode", productIds);
    for (auto& it : items) {
      auto pr = products.find(textOf(it, "productId"));
      // An item whose product is not found gets product null.
      it["product"] = pr == products.end() ? json::Value()
                                           : json::Value(json::Map{{"name", member(pr->second, "name")},
                                                                   {"barcode", member(pr->second, "barcode")}});
    }
    ret["items"] = std::move(items);
    ret["payments"] = decMaps(p.db().query(ctx, "SELECT * FROM return_payments WHERE return_id = ? ORDER BY id", id), {});
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"}, {"data", std::move(ret)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

// Claims GET on the list path, with or without a trailing slash, and on /api/returns/ followed by
// anything recordID accepts. Any other method gives false.
bool OwnsReturnsRead(const net::Request& r) {
  if (r.method != "GET") return false;
  if (r.path == "/api/returns" || r.path == "/api/returns/") return true;
  constexpr std::string_view base = "/api/returns/";
  return startsWith(r.path, base) && recordID(std::string_view(r.path).substr(base.size()));
}

void routeReturnsRead(Products& p) {
  // The same reports.daily list goes to auth as the extra argument on all three routes, next to
  // reports.own_sales.
  const std::vector<std::string> alt{"reports.daily"};
  p.mux->handle("GET /api/returns", auth(p, "reports.own_sales", returnsList, alt));
  // This pattern pairs with the trailing-slash path that OwnsReturnsRead claims.
  p.mux->handle("GET /api/returns/{$}", auth(p, "reports.own_sales", returnsList, alt));
  p.mux->handle("GET /api/returns/{id}", auth(p, "reports.own_sales", returnGet, alt));
}

}  // namespace catalog
