// Supplier returns and the supplier balance reads.
#include "catalog/arrivals/supplierreturns.h"

#include <cmath>

#include "catalog/arrivals/arrivalwrite.h"
#include "catalog/arrivals/supplierpay.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/expiry.h"
#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/stockdoc.h"
#include "catalog/shifts/cashbook.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

struct RetLine {
  json::Value prod;
  std::int64_t qty = 0;
  double price = 0;
  bool exchange = false;
  std::optional<JsTime> expires;
  std::string arrivalID;
};

// Gives empty text for an absent or falsy value. Otherwise it gives the value as text, trimmed,
// then cut to max characters (64 for reason and 1000 for comment in supplierReturnCreate).
std::string textOrEmpty(const json::Value* v, std::size_t max) {
  if (!v || !truthy(*v)) return "";
  return jsSlice(jsTrim(jsAnyString(*v)), max);
}

// Reads up to limit return headers of the branch, newest first with ties broken by id, each joined
// with its supplier and user names, then runs one query per header for its lines. cond is pasted
// into the WHERE text. Its placeholders are filled from condArgs, which sit between the branch and
// the limit in the argument list, so cond must use exactly as many ? as condArgs holds.
json::Array returnRows(const platform::Context& ctx, const sqlitedb::DB& db, const std::string& branch,
                       const std::string& cond, sqlitedb::Args condArgs, std::int64_t limit) {
  sqlitedb::Args args{sqlitedb::Arg(branch)};
  for (auto& a : condArgs) args.push_back(std::move(a));
  args.emplace_back(limit);
  json::Array out;
  for (const auto& r : rowsAsMapsv(ctx, db,
                                   "SELECT r.*, d.name AS supplier_name, d.phone AS supplier_phone, us.name AS user_name "
                                   "FROM supplier_returns r LEFT JOIN distributors d ON d.id = r.supplier_id LEFT JOIN "
                                   "users us ON us.id = r.user_id WHERE r.branch_id = ? AND " + cond +
                                       " ORDER BY r.created_at DESC, r.id DESC LIMIT ?",
                                   args)) {
    json::Array items;
    for (const auto& l : rowsAsMaps(ctx, db,
                                    "SELECT i.*, pr.name AS product_name, pr.barcode AS product_barcode FROM "
                                    "supplier_return_items i LEFT JOIN products pr ON pr.id = i.product_id WHERE "
                                    "i.return_id = ? ORDER BY i.id",
                                    textOf(r, "id"))) {
      // The line total is recomputed from price and qty rather than read from the row: priceIn
      // 12.5 and qty 3 give 37.5.
      const double price = num(member(l, "priceIn"));
      const std::int64_t qty = asInt(member(l, "qty"));
      items.push_back(json::Map{{"id", member(l, "id")},
                                {"productId", member(l, "productId")},
                                {"name", member(l, "productName")},
                                {"barcode", member(l, "productBarcode")},
                                {"qty", qty},
                                {"priceIn", price},
                                {"total", round2(price * static_cast<double>(qty))},
                                {"exchange", truthy(member(l, "exchange"))},
                                {"expiresAt", member(l, "expiresAt")}});
    }
    // An empty or falsy reason or comment comes out as JSON null, matching the nullable() inserts
    // in supplierReturnCreate.
    auto textNull = [&](const char* k) { return truthy(member(r, k)) ? member(r, k) : json::Value(); };
    out.push_back(json::Map{{"id", member(r, "id")},
                            {"number", member(r, "number")},
                            {"settle", member(r, "settle")},
                            {"createdAt", member(r, "createdAt")},
                            {"supplier", json::Map{{"id", member(r, "supplierId")},
                                                   {"name", member(r, "supplierName")},
                                                   {"phone", member(r, "supplierPhone")}}},
                            {"user", member(r, "userName")},
                            {"total", num(member(r, "total"))},
                            {"exchangeTotal", num(member(r, "exchangeTotal"))},
                            {"toDebt", num(member(r, "toDebt"))},
                            {"paid", num(member(r, "paid"))},
                            {"owed", num(member(r, "owed"))},
                            {"reason", textNull("reason")},
                            {"comment", textNull("comment")},
                            {"items", std::move(items)}});
  }
  return out;
}

// The next "ВП-" number of the branch: the largest one given so far plus 1.
std::string nextReturnNumber(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branch) {
  // Numbers are compared as parsed integers, not as text, so ВП-10 beats ВП-9. Rows that
  // numberAfter rejects are skipped, and with no numbered rows the result is ВП-1. The read goes
  // through the caller's transaction, and the new return is inserted in that same transaction.
  std::uint64_t best = 0;
  for (const auto& row : tx.query(ctx, "SELECT number FROM supplier_returns WHERE branch_id = ? AND number LIKE 'ВП-%'",
                                  branch))
    if (auto v = numberAfter(row[0].isNull() ? "" : row[0].asText(), "ВП-")) best = std::max(best, *v);
  return "ВП-" + std::to_string(best + 1);
}

}  // namespace

double supplierDebt(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                    const std::string& supplierId) {
  // Each arrival adds total_cost minus paid_amount, floored at 0, so an overpaid arrival adds
  // nothing rather than lowering the sum. No matching arrivals gives SQL NULL, which becomes 0.
  auto row = q.queryRow(ctx,
                        "SELECT SUM(GREATEST(total_cost - paid_amount, 0)) FROM stock_arrivals WHERE branch_id = ? AND "
                        "supplier_id = ?",
                        branch, supplierId);
  return round2(row && !(*row)[0].isNull() ? (*row)[0].asDouble() : 0);
}

// Walks only arrivals with an open balance, oldest created first. Example: a sum of 150 against
// arrivals open 100 then 80 pays 100 on the first and 50 on the second, and returns 150. A sum of
// 300 pays both in full and returns 180, leaving the difference to the caller.
double settleDebtFIFO(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branch,
                      const std::string& userId, const std::string& supplierId, double sum,
                      const std::string& method, const std::string& comment) {
  double applied = 0;
  for (const auto& a : rowsAsMaps(ctx, tx,
                                  "SELECT id, total_cost, paid_amount FROM stock_arrivals WHERE branch_id = ? AND "
                                  "supplier_id = ? AND total_cost > paid_amount ORDER BY created_at ASC, id ASC",
                                  branch, supplierId)) {
    // Remaining is rounded on each pass, so a leftover below half a cent counts as 0 and ends the
    // loop.
    const double remaining = round2(sum - applied);
    if (remaining <= 0) break;
    const double paid = num(member(a, "paidAmount"));
    const double open = round2(num(member(a, "totalCost")) - paid);
    const double part = std::min(open, remaining);
    if (!(part > 0)) continue;
    // The update is conditioned on the paid amount just read, so it changes the row only if
    // nothing else paid this arrival in between. Any other row count aborts the whole transaction
    // with a 409.
    auto res = tx.exec(ctx, "UPDATE stock_arrivals SET paid_amount = ? WHERE id = ? AND paid_amount = ?",
                       decimalArg(paid + part), textOf(a, "id"), decimalArg(paid));
    if (res.rowsAffected != 1) throw HttpError(409, "Долг поставщику только что изменился — повторите");
    tx.exec(ctx,
            "INSERT INTO supplier_payments (id, branch_id, supplier_id, arrival_id, amount, method, comment, user_id, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
            mysqldb::NewID(), branch, supplierId, textOf(a, "id"), decimalArg(part), method, comment, userId);
    applied = round2(applied + part);
  }
  return applied;
}

// Reuses returnRows with an id condition and limit 1, so a single document has the same shape as
// each list entry. An id that belongs to another branch gives none.
std::optional<json::Value> supplierReturnDoc(const platform::Context& ctx, const sqlitedb::DB& db,
                                             const std::string& branch, const std::string& id) {
  auto rows = returnRows(ctx, db, branch, "r.id = ?", {sqlitedb::Arg(id)}, 1);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// Tells whether this module answers the request. The bare collection path is taken for POST or
// GET. For GET only, the three detail prefixes are taken when followed by a tail that recordID
// accepts. The path passes through oneSlash first.
bool OwnsSupplierReturns(const net::Request& r) {
  const std::string_view path = oneSlash(r.path);
  if (path == "/api/stock/supplier-returns") return r.method == "POST" || r.method == "GET";
  if (r.method != "GET") return false;
  for (std::string_view head : {"/api/stock/supplier-returns/", "/api/stock/last-price/", "/api/stock/supplier-balance/"})
    if (path.substr(0, head.size()) == head && recordID(path.substr(head.size()))) return true;
  return false;
}

// Each route needs the stock.supplier_debt permission except the last price, which needs
// products.view. Creation is also wrapped in idem keyed by its route, and both the bare and the
// trailing-slash list paths reach supplierReturnList.
void routeSupplierReturns(Products& p) {
  p.mux->handle("POST /api/stock/supplier-returns",
                auth(p, "stock.supplier_debt", idem(p, "POST /api/stock/supplier-returns", supplierReturnCreate)));
  p.mux->handle("GET /api/stock/supplier-returns", auth(p, "stock.supplier_debt", supplierReturnList));
  p.mux->handle("GET /api/stock/supplier-returns/{$}", auth(p, "stock.supplier_debt", supplierReturnList));
  p.mux->handle("GET /api/stock/supplier-returns/{id}", auth(p, "stock.supplier_debt", supplierReturnGet));
  p.mux->handle("GET /api/stock/last-price/{productId}", auth(p, "products.view", lastPurchasePrice));
  p.mux->handle("GET /api/stock/supplier-balance/{supplierId}", auth(p, "stock.supplier_debt", supplierBalance));
}

// Validates input and loads the supplier and each product outside the transaction. One transaction
// then numbers the return, settles the money, writes the header and lines and moves stock. The
// audit, the stock:changed event and the answer follow only after the transaction completes.
void supplierReturnCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  const json::Value* sid = b.ok ? b.obj.get("supplierId") : nullptr;
  const json::Value* items = b.ok ? b.obj.get("items") : nullptr;
  // The supplier id must be a non-empty string and items a non-empty array. Anything else is a 400
  // before the database is touched.
  if (!b.ok || !b.obj.isAnyObject() || !sid || !sid->isString() || sid->asString().empty() || !items ||
      !items->isArray() || items->asArray().empty())
    return bad(w, 400, "Нужны поставщик и позиции возврата");
  const json::Value* settleV = b.obj.get("settle");
  if (!settleV || !settleV->isString() || !oneOf(settleV->asString(), {"cash", "debt", "owed", "transfer"}))
    return bad(w, 400,
               "Как рассчитались: debt (с моего долга), cash (вернул наличными), transfer (вернул переводом) или owed "
               "(поставщик должен)");
  std::string settle = settleV->asString();
  const json::Value* mv = b.obj.get("method");
  std::string method = mv && mv->isString() ? mv->asString() : "";
  // For cash settlement, any method other than cash_unaccounted becomes cash, and transfer
  // settlement always forces transfer. Only method cash later writes the cash book, so
  // cash_unaccounted records the payment without a cash-book entry.
  if (settle == "cash" && method != "cash_unaccounted") method = "cash";
  if (settle == "transfer") method = "transfer";
  const std::string reason = textOrEmpty(b.obj.get("reason"), 64);
  const std::string comment = textOrEmpty(b.obj.get("comment"), 1000);
  const std::string supplierId = sid->asString();
  try {
    auto sup = p.db().queryRow(r.ctx, "SELECT name FROM distributors WHERE id = ? AND branch_id = ? LIMIT 1", supplierId,
                               u.BranchID);
    if (!sup) return bad(w, 404, "Поставщик не найден");
    const std::string supplierName = (*sup)[0].asText();
    std::vector<RetLine> lines;
    for (const auto& it : items->asArray()) {
      const json::Value* pid = it.isAnyObject() ? it.get("productId") : nullptr;
      const json::Value* qv = it.isAnyObject() ? it.get("qty") : nullptr;
      const auto qn = qv ? jsNumber(*qv) : std::optional<double>();
      // Quantity must be a whole number in 1..100000. NaN fails the trunc comparison, and 2.5 or 0
      // are refused.
      if (!pid || !pid->isString() || pid->asString().empty() || !qn || !(*qn == std::trunc(*qn)) || !(*qn > 0) ||
          *qn > 100000)
        return bad(w, 400, "В каждой позиции нужны товар и целое количество");
      auto prod = one(r.ctx, p.db(), "SELECT id, name, qty, price_in FROM products WHERE id = ? AND branch_id = ? LIMIT 1",
                      pid->asString(), u.BranchID);
      if (!prod) return bad(w, 404, "Товар не найден");
      RetLine l;
      l.prod = std::move(*prod);
      l.qty = static_cast<std::int64_t>(*qn);
      const json::Value* pv = it.get("priceIn");
      // An absent priceIn is taken as 0. A priceIn that is present but not a finite number, or
      // that is negative, falls back to the product card's priceIn.
      double price = pv ? jsNumber(*pv).value_or(NAN) : 0;
      if (!std::isfinite(price) || price < 0) price = num(member(l.prod, "priceIn"));
      l.price = round2(price);
      const json::Value* ex = it.get("exchange");
      l.exchange = ex && ex->isBool() && ex->asBool();
      // A null or empty-string date counts as no date. Anything else must parse through
      // parseExpiry, or the request is refused.
      if (const json::Value* e = it.get("expiresAt"); e && !e->isNull() && !(e->isString() && e->asString().empty())) {
        Expiry x = parseExpiry(*e);
        if (!x.ok) return bad(w, 400, "Неверная дата «Годен до» — нужен вид ГГГГ-ММ-ДД");
        l.expires = x.date;
      }
      if (const json::Value* a = it.get("arrivalId"); a && a->isString() && !a->asString().empty()) l.arrivalID = a->asString();
      // Stock is checked only for non-exchange lines, against the quantity read just now. The
      // check runs per line, so two lines of the same product are each compared with the full
      // stock.
      if (!l.exchange && asInt(member(l.prod, "qty")) < l.qty) {
        const json::Value& n = member(l.prod, "name");
        return bad(w, 400, "«" + (n.isString() ? n.asString() : "") + "»: на остатке " +
                               std::to_string(asInt(member(l.prod, "qty"))) + ", вернуть " + std::to_string(l.qty) +
                               " нельзя");
      }
      lines.push_back(std::move(l));
    }
    double total = 0, exchangeTotal = 0;
    bool allExchange = true;
    // Exchange lines count toward exchangeTotal only. total, which drives every settlement below,
    // holds just the non-exchange value. Example: 3 × 12.5 returned and 2 × 4 exchanged give total
    // 37.5 and exchangeTotal 8.
    for (const auto& l : lines) {
      const double value = l.price * static_cast<double>(l.qty);
      if (l.exchange) exchangeTotal = round2(exchangeTotal + value);
      else {
        total = round2(total + value);
        allExchange = false;
      }
    }
    // Goods that left at a price of 0 are still a return of the named kind.
    if (allExchange) settle = "exchange";
    // The id is made before the transaction so the cash-book entry can point at it.
    const std::string id = mysqldb::NewID();
    std::string number;
    double toDebt = 0, paid = 0, owed = 0;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      number = nextReturnNumber(r.ctx, tx, u.BranchID);
      // Splits total by settle value. Cash and transfer put all of it into paid. Debt applies it
      // to open arrivals and puts the rest into owed. Owed puts all of it into owed, and exchange
      // leaves all three at 0. Example: total 150 with 120 of open debt gives toDebt 120 and owed
      // 30.
      if (settle == "cash" || settle == "transfer") {
        paid = total;
        if (method == "cash" && total > 0) {
          // Cash goes into the cash book as an incoming other entry. It is tied to the open shift
          // when openShiftIn finds one, and to an empty shift id otherwise.
          auto shift = openShiftIn(r.ctx, tx, u.BranchID);
          cashBook(p, r.ctx, dbtx(tx), u.BranchID, shift.value_or(""), total, u.ID, "other", "in", id,
                   "Возврат от поставщика: " + supplierName + " (" + number + ")");
        }
      } else if (settle == "debt") {
        toDebt = settleDebtFIFO(r.ctx, tx, u.BranchID, u.ID, supplierId, total, "return", "Возврат товара " + number);
        owed = round2(total - toDebt);
      } else if (settle == "owed") {
        owed = total;
      }
      tx.exec(r.ctx,
              "INSERT INTO supplier_returns (id, branch_id, supplier_id, user_id, number, settle, total, exchange_total, "
              "to_debt, paid, owed, reason, comment, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
              "UTC_TIMESTAMP(3))",
              id, u.BranchID, supplierId, u.ID, number, settle, decimalArg(total), decimalArg(exchangeTotal),
              decimalArg(toDebt), decimalArg(paid), decimalArg(owed), nullable(reason), nullable(comment));
      for (const auto& l : lines) {
        const std::string pid = textOf(l.prod, "id");
        tx.exec(r.ctx,
                "INSERT INTO supplier_return_items (id, return_id, product_id, qty, price_in, exchange, arrival_id, "
                "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                mysqldb::NewID(), id, pid, l.qty, decimalArg(l.price), l.exchange, nullable(l.arrivalID),
                l.expires ? sqlitedb::Arg(*l.expires) : sqlitedb::Arg());
        // Every line first leaves stock as a supplier_return movement. An exchange line then comes
        // back in the same count as supplier_exchange, so its stock is unchanged. A plain line
        // also takes its count out of batches, preferring its given expiry.
        changeStockDoc(r.ctx, tx, pid, -l.qty, "supplier_return", id, number, u.ID);
        if (l.exchange) {
          changeStockDoc(r.ctx, tx, pid, l.qty, "supplier_exchange", id, number, u.ID);
        } else {
          std::optional<sqlitedb::Time> pref;
          if (l.expires) pref = std::chrono::time_point_cast<sqlitedb::Time::duration>(*l.expires);
          deductBatches(r.ctx, tx, pid, l.qty, pref);
        }
      }
    });
    // The audit and the event run only after the transaction has committed, so a failed return
    // leaves neither.
    audit(p, r.ctx, "stock.supplier_return", "supplier_return", id, u,
          json::Value(json::Map{{"supplier", supplierName}, {"number", number},
                                {"items", static_cast<std::int64_t>(lines.size())}, {"settle", settle},
                                {"total", total}, {"toDebt", toDebt}, {"paid", paid}, {"owed", owed}}));
    emit(p, u.BranchID, "stock:changed", json::Map{});
    std::string msg = "Возврат " + number + " оформлен";
    // The message follows the split: exchange first, then debt with a remainder, debt alone, paid,
    // and owed. A total of 0 adds nothing.
    if (settle == "exchange") msg += " — обмен на месте, остаток не изменился";
    else if (toDebt > 0 && owed > 0)
      msg += " — " + jsNumStr(toDebt) + " ₸ списано с долга, " + jsNumStr(owed) + " ₸ поставщик должен вам";
    else if (toDebt > 0) msg += " — " + jsNumStr(toDebt) + " ₸ списано с долга поставщику";
    else if (paid > 0) msg += " — поставщик вернул " + jsNumStr(paid) + " ₸";
    else if (owed > 0) msg += " — поставщик должен вам " + jsNumStr(owed) + " ₸";
    // The answer re-reads the saved return through supplierReturnDoc, so it has the same shape as
    // GET. data is null if that read finds nothing.
    auto doc = supplierReturnDoc(r.ctx, p.db(), u.BranchID, id);
    writeJSON(w, 201, json::Map{{"success", true}, {"message", msg}, {"data", doc ? *doc : json::Value()}});
  } catch (const std::exception& e) {
    // An HttpError, such as the 409 from settleDebtFIFO, keeps its own status and message. Other
    // errors go to fail.
    if (const auto* he = findError<HttpError>(e)) return bad(w, he->status, he->msg);
    fail(p, w, e);
  }
}

void supplierReturnList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // The limit defaults to 100. A value in (0, 500] is cut to a whole number, so 12.7 gives 12,
    // while 0, 600 or text that is not a number leave 100.
    std::int64_t limit = 100;
    if (r.hasQuery("limit")) {
      const double n = jsNumberString(r.query("limit"));
      if (n > 0 && n <= 500) limit = static_cast<std::int64_t>(std::trunc(n));
    }
    const std::string sid = r.query("supplierId");
    // An empty supplierId lists all of the branch's returns. The 1 = 1 condition takes no
    // arguments.
    auto rows = sid.empty() ? returnRows(r.ctx, p.db(), u.BranchID, "1 = 1", {}, limit)
                            : returnRows(r.ctx, p.db(), u.BranchID, "r.supplier_id = ?", {sqlitedb::Arg(sid)}, limit);
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"}, {"data", std::move(rows)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void supplierReturnGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto doc = supplierReturnDoc(r.ctx, p.db(), u.BranchID, r.pathValue("id"));
    if (!doc) return bad(w, 404, "Возврат не найден");
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"}, {"data", std::move(*doc)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// The balance is the branch's debt minus supplierCredit, positive when the debt is larger. The two
// reads run separately, not in one transaction.
void supplierBalance(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    const std::string sid = r.pathValue("supplierId");
    const double debt = supplierDebt(r.ctx, dbtx(p.db()), u.BranchID, sid);
    const double credit = supplierCredit(r.ctx, dbtx(p.db()), u.BranchID, sid);
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"},
                                {"data", json::Map{{"supplierId", sid}, {"debt", debt}, {"credit", credit},
                                                   {"balance", round2(debt - credit)}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Starts from the product card's price with source card. If the branch has any arrival line for
// the product, the latest one overrides it, and an arrival from the given supplier is preferred
// over newer ones from others.
void lastPurchasePrice(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    const std::string pid = r.pathValue("productId");
    const std::string sid = r.query("supplierId");
    auto prod = one(r.ctx, p.db(), "SELECT id, name, qty, price_in FROM products WHERE id = ? AND branch_id = ? LIMIT 1",
                    pid, u.BranchID);
    if (!prod) return bad(w, 404, "Товар не найден");
    auto line = one(r.ctx, p.db(),
                    "SELECT i.price_in, a.id, a.created_at, a.invoice_no, a.supplier_id FROM stock_arrival_items i JOIN "
                    "stock_arrivals a ON a.id = i.arrival_id WHERE i.product_id = ? AND a.branch_id = ? ORDER BY "
                    "(a.supplier_id = ?) DESC, a.created_at DESC, i.id DESC LIMIT 1",
                    pid, u.BranchID, sid);
    json::Map data{{"productId", pid},
                   {"name", member(*prod, "name")},
                   {"qty", asInt(member(*prod, "qty"))},
                   {"priceIn", num(member(*prod, "priceIn"))},
                   {"source", "card"}};
    if (line) {
      data.set("priceIn", num(member(*line, "priceIn")));
      data.set("source", "arrival");
      data.set("arrivalId", member(*line, "id"));
      data.set("date", member(*line, "createdAt"));
      data.set("invoiceNo", truthy(member(*line, "invoiceNo")) ? member(*line, "invoiceNo") : json::Value());
      // sameSupplier is true only when a supplierId was passed and the chosen arrival carries
      // exactly that supplier as text.
      data.set("sameSupplier", !sid.empty() && textOf(*line, "supplierId") == sid && member(*line, "supplierId").isString());
    }
    json::Array batches;
    // Remaining stock with a known expiry, summed per date and listed earliest first. Batches
    // without an expiry or with nothing left are left out.
    for (const auto& b : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT expires_at, SUM(qty_remaining) AS qty FROM product_batches WHERE product_id = ? "
                                    "AND branch_id = ? AND qty_remaining > 0 AND expires_at IS NOT NULL GROUP BY expires_at "
                                    "ORDER BY expires_at ASC",
                                    pid, u.BranchID))
      batches.push_back(json::Map{{"expiresAt", member(b, "expiresAt")}, {"qty", asInt(member(b, "qty"))}});
    data.set("batches", std::move(batches));
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"}, {"data", std::move(data)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
