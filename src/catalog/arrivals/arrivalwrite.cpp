// Posting a goods arrival: the shape gate, the handler's checks and card
// preparation, the posting transaction (lines, overheads, landed costs,
// averages, batches, prices, supplier credit and payment, price labels) and
// what follows the commit.
#include "catalog/arrivals/arrivalwrite.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "catalog/arrivals/arrivalcards.h"
#include "catalog/arrivals/supplierpay.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/expiry.h"
#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/cardseams.h"
#include "catalog/product/productattrs.h"
#include "catalog/product/productmove.h"
#include "catalog/product/productplan.h"
#include "catalog/product/stockdoc.h"
#include "catalog/sales/saleview.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"
#include "sqlitedb/value.h"

namespace catalog {

namespace {

// An optional clock override guarded by clockMu; arrivalNow uses it when it is set.
std::mutex clockMu;
std::function<JsTime()> clockFn;

// An absent value counts as a scalar, so optional members pass.
bool scalar(const json::Value* v) {
  return !v || v->isNull() || v->isBool() || v->isNumber() || v->isString();
}
// Absent, falsy or a string; a truthy number or object fails.
bool falsyOrText(const json::Value* v) { return !v || !truthy(*v) || v->isString(); }
// A scalar whose number is not infinite (NaN passes).
bool finiteScalar(const json::Value* v) {
  if (!scalar(v)) return false;
  const double n = jsNumOf(v);
  return !std::isinf(n);
}
// NaN passes. Otherwise the truncated magnitude must fit a signed 32-bit integer (at most
// 2147483647).
bool int32Range(double n) { return std::isnan(n) || std::fabs(std::trunc(n)) <= 2147483647.0; }

// This is the per-line shape gate. A false result makes arrivalTypesOK reject the body, and the
// handler then sends it to the fallback.
bool lineOK(const json::Value& it) {
  if (!it.isAnyObject()) return false;
  if (!falsyOrText(it.get("productId")) || !falsyOrText(it.get("name"))) return false;
  for (const char* k : {"qty", "priceIn", "priceOut"})
    if (!finiteScalar(it.get(k))) return false;
  if (!int32Range(jsNumOf(it.get("qty")))) return false;
  const json::Value* prod = it.get("product");
  if (prod && prod->isArray()) return false;
  if (const json::Value* e = it.get("expiresAt")) {
    if (e->isNumber()) {
      const double x = std::fabs(e->asDouble());
      // A numeric expiry must be 0 or have a magnitude from 1e-6 up to, but not including, 1e21,
      // the range in which ECMAScript writes numbers without exponent notation.
      if (!(x == 0 || (x >= 1e-6 && x < 1e21))) return false;
    } else if (!(e->isNull() || e->isBool() || e->isString())) {
      return false;
    }
  }
  const json::Value* card = isFullNew(it);
  // A product object that is not a full card (its name is empty) still needs a name that converts
  // to text.
  if (prod && prod->isAnyObject() && !card) {
    const json::Value* n = prod->get("name");
    if (n && !jsStringOr(*n)) return false;
  }
  if (card) {
    const json::Value* n = card->get("name");
    if (!n || !n->isString()) return false;
    if (!falsyOrText(card->get("barcode")) || !falsyOrText(card->get("gtin"))) return false;
    if (const json::Value* lc = card->get("legacyCode"); lc && !jsStringOr(*lc)) return false;
    if (const json::Value* t = card->get("productTypeKey"); t && !t->isNull() && !t->isString()) return false;
    for (const char* k : {"priceIn", "priceOut", "discountPercent"})
      if (!finiteScalar(card->get(k))) return false;
    const json::Value* qm = card->get("qtyMin");
    if (!scalar(qm)) return false;
    const double q = jsNumOf(qm);
    // qtyMin must be NaN, 0, or a whole number within the 32-bit range. For example, 2.5 or 3e10
    // fails.
    if (!(std::isnan(q) || q == 0 || (q == std::trunc(q) && std::fabs(q) <= 2147483647.0))) return false;
    if (const json::Value* a = card->get("attributes"); a && !a->isNull() && !a->isAnyObject()) return false;
  } else {
    // Lines without card data must carry a barcode and category that are falsy or text, because
    // the simple card reads them as strings.
    if (!falsyOrText(it.get("barcode")) || !falsyOrText(it.get("categoryId"))) return false;
  }
  return true;
}

// Anything that does not convert to a string reads as "".
std::string nameText(const json::Value* v) { return v ? jsTrim(jsStringOr(*v).value_or("")) : ""; }

// One resolved line of the posting.
struct Line {
  // A row map of an existing product, or the new row from card creation.
  json::Value prod;  // the product row map
  std::int64_t qty = 0;
  double batchCost = 0;
  // batchCost plus the per-unit share of the arrival's overheads.
  double landedCost = 0;
  double newPriceOut = 0;
  // The raw priceOut member of the card or line, resolved into newPriceOut after all lines are
  // read.
  json::Value priceOutInput;
  bool isNew = false;
  std::optional<JsTime> expiresAt;
};

// The totals and labels that post fills in for the handler's reply, audit entry and follow-up
// steps.
struct Outcome {
  std::string arrivalID;
  int newCount = 0, updCount = 0;
  double surcharge = 0, expTotal = 0, totalCost = 0, paidNow = 0, creditUse = 0;
  json::Array labels, generalLabels;
};

struct Posting {
  const User* u = nullptr;
  const json::Array* items = nullptr;
  std::string supplierId, invoiceNo, method, kind;
  std::optional<std::string> supplierName;
  std::optional<JsTime> dueDate;
  const json::Value* body = nullptr;
  // Keyed by item index and filled only for lines with full card data, before the transaction
  // starts.
  std::map<size_t, json::Map> attrs;
  std::map<size_t, NktPair> nkt;
};

json::Value truthyOrNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

sqlitedb::Arg expiryArg(const std::optional<JsTime>& t) { return t ? sqlitedb::Arg(*t) : sqlitedb::Arg(); }

// Resolves every line to a product (existing, full card or simple card), computes overhead shares
// and payments, then writes the arrival, its items, batches, stock moves, prices and payments, and
// builds price labels. It throws HttpError for input problems; the caller runs it inside one
// transaction.
void post(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, const Posting& in, Outcome& out) {
  const User& u = *in.u;
  const std::string& branch = u.BranchID;
  std::vector<Line> lines;
  for (size_t i = 0; i < in.items->size(); ++i) {
    const json::Value& item = (*in.items)[i];
    const json::Value* card = isFullNew(item);
    const json::Value& src = card ? *card : item;
    double q = jsNumOf(item.get("qty"));
    // The quantity is truncated toward zero and NaN becomes 0, so -0.5 becomes -0 and passes the
    // negativity check as 0.
    q = std::isnan(q) ? 0 : std::trunc(q);
    if (q < 0) throw HttpError(400, "Количество в приёмке не может быть отрицательным");
    Line ln;
    ln.qty = static_cast<std::int64_t>(q);
    const double priceIn = posNum(src.get("priceIn"));
    if (const json::Value* po = src.get("priceOut")) ln.priceOutInput = *po;
    std::optional<json::Value> prod;
    const json::Value* pid = item.get("productId");
    // The product is looked up only within the user's branch. An id from another branch falls
    // through to card or name creation.
    if (pid && truthy(*pid))
      prod = one(ctx, tx,
                 "SELECT id, name, qty, price_in, price_out, barcode, ntin, gtin, size, color, short_code, model_id, "
                 "is_kit FROM products WHERE id = ? AND branch_id = ? LIMIT 1",
                 pid->asString(), branch);
    if (prod && truthy(member(*prod, "isKit")))
      throw HttpError(400, "«" + textOf(*prod, "name") + "» — набор: приходуйте его составляющие, а не сам набор");
    if (prod) {
      ln.prod = std::move(*prod);
    } else if (card) {
      auto a = in.attrs.find(i);
      auto n = in.nkt.find(i);
      ln.prod = arrivalNewCard(p, ctx, tx, *card, in.supplierId, a == in.attrs.end() ? json::Map{} : a->second,
                               priceIn, u, n == in.nkt.end() ? NktPair{} : n->second);
      ln.isNew = true;
    } else if (std::string name = nameText(item.get("name")); !name.empty()) {
      ln.prod = arrivalSimpleCard(p, ctx, tx, branch, item, name, priceIn, in.supplierId);
      ln.isNew = true;
    } else {
      // A line with no branch product, no card and no name is skipped. The handler has already
      // rejected such lines unless their productId was truthy.
      continue;
    }
    if (const json::Value* e = item.get("expiresAt")) {
      Expiry ex = parseExpiry(*e);
      if (!ex.ok) throw HttpError(400, "Неверная дата «Годен до» — нужен вид ГГГГ-ММ-ДД");
      ln.expiresAt = ex.date;
    }
    // A positive line price is used. Otherwise the product's current purchase price is used, which
    // for a new card is the 0 just stored.
    ln.batchCost = priceIn > 0 ? priceIn : num(member(ln.prod, "priceIn"));
    lines.push_back(std::move(ln));
  }
  if (lines.empty()) throw HttpError(400, "Не удалось определить товары поступления");

  // Overheads, costs and payment.
  const json::Value* exp = in.body->get("expenses");
  double parts[4] = {0, 0, 0, 0};
  const char* names[4] = {"logistics", "customs", "loaders", "other"};
  if (exp && exp->isAnyObject())
    for (int k = 0; k < 4; ++k) {
      const json::Value* v = exp->get(names[k]);
      const double n = v ? jsNumOf(v) : NAN;
      // Missing, NaN, zero or negative parts count as 0.
      parts[k] = n > 0 ? n : 0;
    }
  out.expTotal = parts[0] + parts[1] + parts[2] + parts[3];
  std::int64_t units = 0;
  for (const auto& l : lines)
    if (l.qty > 0) units += l.qty;
  // Overheads are spread over positive units only. For example, 3000 in overheads over lines of 2
  // and 4 units gives a surcharge of 500 per unit.
  out.surcharge = out.expTotal > 0 && units > 0 ? jsRound(out.expTotal / static_cast<double>(units)) : 0;
  double goods = 0;
  for (auto& l : lines) {
    l.landedCost = jsRound(l.batchCost + out.surcharge);
    l.newPriceOut = posNum(&l.priceOutInput);
    // Without a positive sale price on the line, the product's current sale price is kept.
    if (l.newPriceOut == 0) l.newPriceOut = num(member(l.prod, "priceOut"));
    if (l.qty > 0) goods += static_cast<double>(l.qty) * l.batchCost;
  }
  // Goods are costed at batch cost, not landed cost, so the overheads are counted once. With the
  // example above and a batch cost of 1000, the total is 3000 + 6000 = 9000.
  out.totalCost = jsRound(out.expTotal + goods);
  const json::Value* credit = in.body->get("creditAmount");
  const double creditAsked = credit ? jsNumOf(credit) : NAN;
  // Credit is the least of the amount asked, the supplier's available credit and the total. Credit
  // is used only with a supplier.
  if (creditAsked > 0 && !in.supplierId.empty())
    out.creditUse = round2(std::min({jsRound(creditAsked), supplierCredit(ctx, dbtx(tx), branch, in.supplierId),
                                     out.totalCost}));
  if (in.method != "debt") {
    const json::Value* pa = in.body->get("paidAmount");
    // An absent or null paidAmount means full payment. For example, a total of 9000 with 2000 of
    // credit gives paidNow 7000.
    double paid = pa && !pa->isNull() ? jsRound(jsNumOf(pa)) : out.totalCost;
    if (std::isnan(paid) || paid < 0) paid = 0;
    out.paidNow = std::min(paid, out.totalCost - out.creditUse);
    // Turns a negative zero into 0.
    if (out.paidNow == 0) out.paidNow = 0;
  }

  // Writes.
  out.arrivalID = mysqldb::NewID();
  sqlitedb::Arg expenses;
  // The expense breakdown is stored only when there were overheads; otherwise the column is NULL.
  if (out.expTotal > 0)
    expenses = sqlitedb::RawJson{json::marshal(json::Object{{"logistics", parts[0]},
                                                            {"customs", parts[1]},
                                                            {"loaders", parts[2]},
                                                            {"other", parts[3]},
                                                            {"total", out.expTotal},
                                                            {"perUnit", out.surcharge}})};
  std::string photo;
  if (const json::Value* ph = in.body->get("photoUrl"); ph && ph->isString()) photo = ph->asString();
  // paid_amount records both the credit used and the money paid now.
  tx.exec(ctx,
          "INSERT INTO stock_arrivals (id, branch_id, user_id, kind, payment_method, total_cost, paid_amount, "
          "supplier_id, supplier, invoice_no, photo_url, expenses, debt_due_date, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
          out.arrivalID, branch, u.ID, in.kind, in.method, decimalArg(out.totalCost),
          decimalArg(out.creditUse + out.paidNow), nullable(in.supplierId),
          in.supplierName ? sqlitedb::Arg(*in.supplierName) : sqlitedb::Arg(), nullable(in.invoiceNo),
          nullable(photo), expenses, expiryArg(in.dueDate));
  // Every line gets an item row, including lines with qty 0.
  for (const auto& l : lines)
    tx.exec(ctx,
            "INSERT INTO stock_arrival_items (id, arrival_id, product_id, qty, price_in, price_out, landed_cost, "
            "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            mysqldb::NewID(), out.arrivalID, textOf(l.prod, "id"), l.qty, decimalArg(l.batchCost),
            decimalArg(l.newPriceOut), decimalArg(l.landedCost), expiryArg(l.expiresAt));

  // Each line sees its product as the earlier lines of this posting left it.
  struct Seen {
    std::int64_t qty;
    double priceIn, priceOut;
  };
  // Keyed by product id, so a product that appears on several lines averages against the stock and
  // prices left by its earlier lines.
  std::map<std::string, Seen> seen;
  for (const auto& l : lines) {
    const std::string id = textOf(l.prod, "id");
    auto it = seen.find(id);
    if (it == seen.end())
      it = seen.emplace(id, Seen{asInt(member(l.prod, "qty")), num(member(l.prod, "priceIn")),
                                 num(member(l.prod, "priceOut"))})
               .first;
    Seen& s = it->second;
    // Uses the running stock and purchase price against this line's qty and landed cost.
    const double avg = averageCost(s.qty, s.priceIn, l.qty, l.landedCost);
    // Only lines with positive qty create a batch, at landed cost.
    if (l.qty > 0)
      tx.exec(ctx,
              "INSERT INTO product_batches (id, branch_id, product_id, supply_id, arrival_id, qty_received, "
              "qty_remaining, price_in, received_at, expires_at) VALUES (?, ?, ?, NULL, ?, ?, ?, ?, "
              "UTC_TIMESTAMP(3), ?)",
              mysqldb::NewID(), branch, id, out.arrivalID, l.qty, l.qty, decimalArg(l.landedCost),
              expiryArg(l.expiresAt));
    // A stock move is recorded for every line, including lines with qty 0.
    changeStockDoc(ctx, tx, id, l.qty, "arrival", out.arrivalID, in.invoiceNo, u.ID);
    // The supplier is filled in only on products that have none, and never replaces an existing
    // one.
    if (!in.supplierId.empty())
      tx.exec(ctx, "UPDATE products SET supplier_id = ? WHERE id = ? AND supplier_id IS NULL", in.supplierId, id);
    tx.exec(ctx,
            "UPDATE products SET price_in = ?, price_out = ?, margin_percent = ?, updated_at = UTC_TIMESTAMP(3) "
            "WHERE id = ?",
            decimalArg(avg), decimalArg(l.newPriceOut), decimalArg(calcMargin(avg, l.newPriceOut)), id);
    // A history row is written for new cards, or when the average cost or sale price actually
    // changed.
    if (l.isNew || avg != s.priceIn || l.newPriceOut != s.priceOut) {
      std::string comment =
          out.surcharge > 0
              ? "Поступление " + in.invoiceNo + " (закуп " + jsNumStr(l.batchCost) + "₸ + расходы " +
                    jsNumStr(out.surcharge) + "₸ = " + jsNumStr(l.landedCost) + "₸)"
              : "Поступление " + in.invoiceNo + " (партия " + jsNumStr(l.landedCost) + "₸)";
      tx.exec(ctx,
              "INSERT INTO product_price_history (id, product_id, price_in, price_out, changed_by_user_id, comment, "
              "changed_at) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
              mysqldb::NewID(), id, decimalArg(avg), decimalArg(l.newPriceOut), u.ID, jsTrim(comment));
    }
    // Carries the updated stock and prices to any later line for the same product.
    s = Seen{s.qty + l.qty, avg, l.newPriceOut};
    (l.isNew ? out.newCount : out.updCount) += 1;
  }

  // Credit used is booked as a supplier payment with method 'credit'.
  if (out.creditUse > 0)
    tx.exec(ctx,
            "INSERT INTO supplier_payments (id, branch_id, supplier_id, arrival_id, amount, method, comment, user_id, "
            "created_at) VALUES (?, ?, ?, ?, ?, 'credit', 'Зачёт долга поставщика (возврат товара)', ?, "
            "UTC_TIMESTAMP(3))",
            mysqldb::NewID(), branch, in.supplierId, out.arrivalID, decimalArg(out.creditUse), u.ID);
  if (out.paidNow > 0) {
    // The cash payment is tied to the branch's open shift.
    auto shift = openShiftIn(ctx, tx, branch);
    std::string comment = in.supplierName && !in.supplierName->empty() ? "Оплата поставщику: " + *in.supplierName
                                                                       : "Оплата за товар (без поставщика)";
    if (!in.invoiceNo.empty()) comment += " (" + in.invoiceNo + ")";
    payToSupplier(ctx, tx, branch, u.ID, in.supplierId, out.paidNow, out.arrivalID, in.method, comment, shift);
  }

  // Price labels.
  std::vector<std::string> modelIds;
  // Collects distinct model ids in line order, only from lines with at least one unit.
  for (const auto& l : lines) {
    const std::string m = textOf(l.prod, "modelId");
    if (l.qty >= 1 && !m.empty() && std::find(modelIds.begin(), modelIds.end(), m) == modelIds.end())
      modelIds.push_back(m);
  }
  json::Array models;
  if (!modelIds.empty()) {
    sqlitedb::Args args(modelIds.begin(), modelIds.end());
    models = rowsAsMapsv(ctx, tx,
                         "SELECT id, name, barcode, ntin, short_code FROM product_models WHERE id IN (" +
                             marks(modelIds.size()) + ") ORDER BY id",
                         args);
  }
  auto modelOf = [&](const std::string& id) -> const json::Value* {
    for (const auto& m : models)
      if (textOf(m, "id") == id) return &m;
    return nullptr;
  };
  for (const auto& l : lines) {
    if (l.qty <= 0) continue;
    json::Value shortCode = truthyOrNull(member(l.prod, "shortCode"));
    // A product with no short code takes its model's short code.
    if (shortCode.isNull())
      if (const json::Value* m = modelOf(textOf(l.prod, "modelId"))) shortCode = truthyOrNull(member(*m, "shortCode"));
    out.labels.push_back(json::Map{{"id", member(l.prod, "id")},
                                   {"name", member(l.prod, "name")},
                                   {"barcode", member(l.prod, "barcode")},
                                   {"size", member(l.prod, "size")},
                                   {"color", member(l.prod, "color")},
                                   {"article", member(l.prod, "barcode")},
                                   {"priceOut", l.newPriceOut},
                                   {"ntin", truthyOrNull(member(l.prod, "ntin"))},
                                   {"gtin", truthyOrNull(member(l.prod, "gtin"))},
                                   {"copies", l.qty},
                                   {"shortCode", shortCode}});
  }
  // One general label per model that has a barcode. It is priced at the lowest new sale price
  // among that model's lines, with copies summed.
  for (const auto& m : models) {
    if (!truthy(member(m, "barcode"))) continue;
    double low = NAN;
    std::int64_t copies = 0;
    for (const auto& l : lines)
      if (l.qty > 0 && textOf(l.prod, "modelId") == textOf(m, "id")) {
        low = std::isnan(low) ? l.newPriceOut : std::min(low, l.newPriceOut);
        copies += l.qty;
      }
    out.generalLabels.push_back(json::Map{{"id", json::Value()},
                                          {"name", member(m, "name")},
                                          {"barcode", member(m, "barcode")},
                                          {"article", member(m, "barcode")},
                                          {"ntin", truthyOrNull(member(m, "ntin"))},
                                          {"shortCode", truthyOrNull(member(m, "shortCode"))},
                                          {"priceOut", std::isnan(low) ? 0.0 : low},
                                          {"copies", copies}});
  }
}

}  // namespace

void setArrivalClock(std::function<JsTime()> now) {
  std::lock_guard l(clockMu);
  clockFn = std::move(now);
}

// The override is called while clockMu is held. Without an override, the system time is used,
// truncated to milliseconds.
JsTime arrivalNow() {
  {
    std::lock_guard l(clockMu);
    if (clockFn) return clockFn();
  }
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// text must start with head and be longer than it, with only ASCII digits after it. For example,
// "A123" with head "A" gives 123. The value sticks at UINT64_MAX once the next digit would
// overflow.
std::optional<std::uint64_t> numberAfter(std::string_view text, std::string_view head) {
  if (text.size() <= head.size() || text.substr(0, head.size()) != head) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text.substr(head.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Returns the product object only when it is an object with a non-empty trimmed name.
const json::Value* isFullNew(const json::Value& line) {
  const json::Value* prod = line.get("product");
  if (!prod || !prod->isAnyObject()) return nullptr;
  return nameText(prod->get("name")).empty() ? nullptr : prod;
}

// Checks only the JSON shapes of the body and its lines. A false result makes the handler pass the
// raw body to the fallback.
bool arrivalTypesOK(const json::Value& b) {
  for (const char* k : {"supplierId", "supplier", "invoiceNo", "photoUrl", "paymentMethod", "debtDueDate"})
    if (!falsyOrText(b.get(k))) return false;
  if (!scalar(b.get("paidAmount"))) return false;
  if (const json::Value* e = b.get("expenses"); e && e->isAnyObject())
    for (const char* k : {"logistics", "customs", "loaders", "other"})
      if (!finiteScalar(e->get(k))) return false;
  if (const json::Value* items = b.get("items"); items && items->isArray())
    for (const auto& it : items->asArray())
      if (!lineOK(it)) return false;
  return true;
}

bool OwnsArrivalWrite(const net::Request& r) {
  // A DELETE is owned only when the rest of the path after the prefix passes recordID.
  if (r.method == "POST") return r.path == "/api/stock/arrivals" || r.path == "/api/stock/debts/pay";
  constexpr std::string_view prefix = "/api/stock/arrivals/";
  return r.method == "DELETE" && r.path.size() > prefix.size() && std::string_view(r.path).substr(0, prefix.size()) == prefix &&
         recordID(std::string_view(r.path).substr(prefix.size()));
}

void routeArrivalWrite(Products& p) {
  // Creation and debt payment are wrapped in idem; cancellation is not.
  p.mux->handle("POST /api/stock/arrivals",
                auth(p, "stock.arrival", idem(p, "POST /api/stock/arrivals", arrivalCreate), {"stock.quick_arrival"}));
  p.mux->handle("DELETE /api/stock/arrivals/{id}", auth(p, "stock.arrival", arrivalCancel, {"stock.quick_arrival"}));
  p.mux->handle("POST /api/stock/debts/pay",
                auth(p, "stock.supplier_debt", idem(p, "POST /api/stock/debts/pay", supplierDebtPay)));
}

void arrivalCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok || !arrivalTypesOK(b.obj)) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  try {
    Posting in;
    in.u = &u;
    in.body = &body;
    const json::Value* kind = body.get("kind");
    // An unknown or non-string kind becomes "invoice".
    in.kind = kind && kind->isString() && oneOf(kind->asString(), {"invoice", "quick", "pos"}) ? kind->asString()
                                                                                                : "invoice";
    const json::Value* pm = body.get("paymentMethod");
    // A falsy payment method means "debt". arrivalTypesOK has already ensured a truthy value is
    // text.
    in.method = pm && truthy(*pm) ? pm->asString() : "debt";
    if (!supplierPayMethod(in.method)) return bad(w, 400, "Неизвестный способ оплаты поставщику");
    // A due date is kept only for debt. Its first ten characters are taken as a local day, ending
    // at 23:59:59.
    if (const json::Value* d = body.get("debtDueDate"); in.method == "debt" && d && d->isString() && d->asString().size() >= 10)
      in.dueDate = localDay(std::string_view(d->asString()).substr(0, 10), 23, 59, 59, 0);
    const json::Value* items = body.get("items");
    if (!items || !items->isArray() || items->asArray().empty()) return bad(w, 400, "Добавьте товары в поступление");
    in.items = &items->asArray();
    // Lines with a truthy productId are accepted here; a line without one needs card data or a
    // name.
    for (const auto& it : *in.items) {
      const json::Value* pid = it.get("productId");
      if (pid && truthy(*pid)) continue;
      if (!isFullNew(it) && nameText(it.get("name")).empty())
        return bad(w, 400, "В позиции нет ни товара из базы, ни данных нового товара");
    }
    if (const json::Value* s = body.get("supplierId"); s && s->isString() && !s->asString().empty())
      in.supplierId = s->asString();
    if (const json::Value* n = body.get("invoiceNo"); n && n->isString()) in.invoiceNo = n->asString();
    // The supplier name from the body is replaced by the distributor's stored name whenever
    // supplierId is given, even when that name is NULL.
    if (const json::Value* s = body.get("supplier"); s && truthy(*s)) in.supplierName = s->asString();
    if (!in.supplierId.empty()) {
      auto row = p.db().queryRow(r.ctx, "SELECT name FROM distributors WHERE id = ? AND branch_id = ? LIMIT 1",
                                 in.supplierId, u.BranchID);
      if (!row) return bad(w, 404, "Поставщик не найден");
      in.supplierName = (*row)[0].isNull() ? std::optional<std::string>() : (*row)[0].asText();
    }
    for (size_t i = 0; i < in.items->size(); ++i) {
      const json::Value* card = isFullNew((*in.items)[i]);
      if (!card) continue;
      if (const json::Value* t = card->get("productTypeKey"); t && truthy(*t) &&
                                                             !productTypeKnown(p, r.ctx, u.BranchID, *t))
        return bad(w, 400, "Неизвестный вид товара у «" + card->get("name")->asString() + "»");
      ensureSystem(p, r, u);
      const json::Value* attrs = card->get("attributes");
      AttrCheck chk = validateAttributes(p, r.ctx, u.BranchID, attrs ? *attrs : json::Value(), false);
      if (!chk.errors.empty()) {
        json::Value first = chk.errors.front();
        // Only the first error's message becomes the top-level message; the full list is returned
        // with it.
        return writeJSON(w, 422, json::Map{{"success", false}, {"message", member(first, "message")},
                                           {"errors", chk.errors}});
      }
      in.attrs[i] = std::move(chk.values);
      NktPair pair;
      const json::Value* gtin = card->get("gtin");
      const json::Value* barcode = card->get("barcode");
      const json::Value* autoNkt = card->get("autoNkt");
      // An explicit GTIN wins. Otherwise a barcode with autoNkt is looked up: a hit without a GTIN
      // uses the trimmed barcode, and a miss marks the card for registration.
      if (gtin && truthy(*gtin)) {
        pair.gtin = gtin->asString();
      } else if (barcode && truthy(*barcode) && autoNkt && truthy(*autoNkt)) {
        NktHit hit = nktLookup(p, r.ctx, r, barcode->asString());
        if (hit.found) pair.gtin = hit.gtin.empty() ? jsTrim(barcode->asString()) : hit.gtin;
        else pair.needsReg = true;
      }
      in.nkt[i] = pair;
    }
    // The right to create cards: lines with card data whose productId names
    // no product of the branch create one.
    std::set<std::string> known;
    {
      std::vector<std::string> ids;
      for (const auto& it : *in.items)
        if (const json::Value* pid = it.get("productId"); pid && truthy(*pid)) ids.push_back(pid->asString());
      // Ids are checked in chunks of 500 placeholders per query.
      for (size_t at = 0; at < ids.size(); at += 500) {
        const size_t n = std::min<size_t>(500, ids.size() - at);
        sqlitedb::Args args{sqlitedb::Arg(u.BranchID)};
        for (size_t k = 0; k < n; ++k) args.emplace_back(ids[at + k]);
        for (const auto& row : p.db().queryv(r.ctx, "SELECT id FROM products WHERE +branch_id = ? AND id IN (" + marks(n) + ")", args))
          known.insert(row[0].asText());
      }
    }
    // Counts lines with card data or a name whose productId is absent or not a product of the
    // branch. These are the lines post will turn into new cards.
    int creating = 0;
    for (const auto& it : *in.items) {
      if (!isFullNew(it) && nameText(it.get("name")).empty()) continue;
      const json::Value* pid = it.get("productId");
      if (pid && truthy(*pid) && known.count(pid->asString())) continue;
      ++creating;
    }
    if (creating > 0 && !u.Can({"products.create"}))
      return bad(w, 403, "В накладной " + std::to_string(creating) +
                             " новых товаров, а прав на создание товаров нет. Попросите завести карточки или выберите "
                             "товары из базы.");

    Outcome out;
    try {
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) { post(p, r.ctx, tx, in, out); });
    } catch (const ErrUnsupported&) {
      // Rethrown to the outer handler, which hands the request to the fallback.
      throw;
    } catch (const HttpError& e) {
      return bad(w, e.status, e.msg);
    } catch (const std::exception& e) {
      const auto* se = findError<sqlitedb::SqlError>(e);
      // MySQL error 1062 is a duplicate key, for example a barcode or invoice number that is
      // already taken.
      if (se && se->number() == 1062)
        return bad(w, 409, "Такой штрихкод/код или номер накладной уже есть — проверьте позиции");
      platform::logf("[ПРИХОД] ошибка базы при оформлении: {}", e.what());
      return bad(w, 500,
                 "Не удалось оформить поступление: ошибка базы данных. Попробуйте ещё раз, если повторится — сообщите "
                 "в поддержку");
    }

    // Runs only after the commit, so a failed posting never touches the cash.
    if (out.paidNow > 0) syncCashWithdrawal(p, r.ctx, u.BranchID, in.method, out.paidNow);
    audit(p, r.ctx, "stock.arrival", "arrival", out.arrivalID, u,
          json::Value(json::Map{{"items", static_cast<std::int64_t>(in.items->size())},
                                {"created", out.newCount},
                                {"expenses", out.expTotal},
                                {"kind", in.kind},
                                {"paid", out.paidNow},
                                {"method", in.method}}));
    std::string msg = out.newCount > 0 ? "Поступление оформлено: обновлено " + std::to_string(out.updCount) +
                                             ", создано новых товаров " + std::to_string(out.newCount)
                                       : "Поступление оформлено, остатки обновлены";
    if (out.surcharge > 0)
      msg += ". Расходы " + jsNumStr(out.expTotal) + "₸ распределены: +" + jsNumStr(out.surcharge) +
             "₸ к себестоимости за штуку";
    // The remaining debt is the total minus the credit used and the money paid now.
    if (const double debt = out.totalCost - out.creditUse - out.paidNow; debt > 0)
      msg += ". Долг поставщику: " + jsNumStr(debt) + " ₸";
    if (out.newCount > 0) {
      const std::string branch = u.BranchID;
      Products* svc = &p;
      // Runs only when cards were created. The lookup gets its own context with a 5-second limit,
      // and any failure is only logged.
      runInBackground(*p.Handler, [svc, branch](const platform::Context& done) {
        try {
          svc->lg().Bridge(done.withTimeout(std::chrono::seconds(5)), "nkt-lookup", json::Map{{"branchId", branch}});
        } catch (const std::exception& e) {
          platform::logf("[ПРИХОД] проверка в Нацкаталоге не запущена: {}", e.what());
        }
      });
    }
    json::Value data;
    try {
      auto rows = decMaps(p.db().query(r.ctx, "SELECT * FROM stock_arrivals WHERE id = ? LIMIT 1", out.arrivalID), {});
      if (rows.empty()) throw std::runtime_error("поступление не перечитано: sql: no rows in result set");
      data = std::move(rows.front());
      data["items"] = decMaps(
          p.db().query(r.ctx, "SELECT * FROM stock_arrival_items WHERE arrival_id = ? ORDER BY id", out.arrivalID), {});
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      // Adds the prefix unless the message already starts with it.
      if (what.rfind("поступление не перечитано", 0) != 0) what = "поступление не перечитано: " + what;
      return fail(p, w, std::runtime_error(what));
    }
    data["labels"] = std::move(out.labels);
    data["generalLabels"] = std::move(out.generalLabels);
    // The change is announced only after the arrival has been re-read successfully.
    emit(p, u.BranchID, "stock:changed", json::Map{});
    writeJSON(w, 201, json::Map{{"success", true}, {"message", msg}, {"data", std::move(data)}});
  } catch (const ErrUnsupported&) {
    return toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
