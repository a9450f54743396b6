// The surcharge: a whole amount spread over the priced lines of an open
// receipt by raising their unit prices.
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saleedit.h"
#include "catalog/sales/saletotals.h"

namespace catalog {

namespace {

// Halves up, −0 as 0.
double halfUp(double x) {
  // Examples: 2.5 gives 3, −2.5 gives −2, and −0.3 gives 0.
  double r = std::floor(x);
  if (x - r >= 0.5) r += 1;
  return r == 0 ? 0 : r;
}

}  // namespace

// Spreads a whole amount A over the active lines with a positive price, in proportion to their
// totals. The last line takes A minus the shares already given, so the shares sum to A. Example: A
// = 100 and totals 300 and 700 give 30 and then 70. Each share becomes a per-unit raise, rounded
// and at least 1. Because of that rounding, the raise actually applied can differ from A.
void saleSurcharge(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto [amountIn, amountOk] = numOr0(b.obj["amount"]);
  auto note = jsStrOrFalsy(b.obj["note"]);
  if (!amountOk || !note) return toLegacy(p, w, r, b.raw);
  const double A = halfUp(amountIn);
  if (A <= 0) return bad(w, 400, "Сумма наценки должна быть больше нуля");
  const std::string saleId = r.pathValue("id");
  try {
    auto sale = p.db().queryRow(r.ctx, "SELECT status, receipt_no FROM sales WHERE id = ? AND branch_id = ?", saleId,
                                u.BranchID);
    if (!sale) return bad(w, 404, "Чек не найден");
    if ((*sale)[0].asText() != "open") return bad(w, 400, "Чек уже закрыт");
    auto rows = p.db().query(r.ctx,
                             "SELECT id, status, qty, price_out_actual, discount_actual, total FROM sale_items "
                             "WHERE sale_id = ? ORDER BY id",
                             saleId);
    auto d = [](const sqlitedb::Value& v) { return v.isNull() ? 0.0 : v.asDouble(); };
    std::vector<const sqlitedb::Row*> lines;
    for (const auto& l : rows)
      if (l[1].asText() == "active" && d(l[3]) > 0) lines.push_back(&l);
    if (lines.empty()) return bad(w, 400, "В чеке нет товаров для наценки");
    double N = 0;
    // N is the sum of the chosen lines' stored totals, the base that each line's share is
    // proportional to.
    for (const auto* l : lines) N += d((*l)[5]);
    if (N <= 0) return bad(w, 400, "Итог чека нулевой — наценку добавить не к чему");
    struct Raise {
      std::string id;
      double price, total;
    };
    std::vector<Raise> raises;
    double G = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const sqlitedb::Row& l = *lines[i];
      // G accumulates the shares given so far; a share of 0 or less leaves that line's price as it
      // is.
      const double S = i + 1 == lines.size() ? A - G : halfUp(d(l[5]) * A / N);
      G += S;
      if (S <= 0) continue;
      // F is the part of the price left after the discount. A 100% discount would make it 0 and
      // divide by zero, so 1 is used instead.
      double F = 1 - d(l[4]) / 100;
      if (F == 0) F = 1;
      const double qty = static_cast<double>(l[2].asInt());
      // Dividing by F makes the discounted total rise by about S. Example: S 30, qty 3, no
      // discount gives U 10.
      double U = halfUp(S / (F * qty));
      // The test also catches NaN, which becomes 1.
      if (!(U >= 1)) U = 1;
      const double price = d(l[3]) + U;
      raises.push_back(Raise{l[0].asText(), price, lineTotal(price, qty, d(l[4]))});
    }
    if (!raises.empty()) {
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        for (const auto& x : raises)
          tx.exec(r.ctx, "UPDATE sale_items SET price_out_actual = ?, price_changed = 1, total = ? WHERE id = ?",
                  x.price, x.total, x.id);
      });
    }
    // The receipt is recounted before the view is read, so the reply and message show the new
    // total.
    auto view = saleAfterRecalc(p, r.ctx, saleId);
    json::Value data = view ? std::move(*view) : json::Value();
    audit(p, r.ctx, "sale.surcharge", "", "", u,
          json::Value(json::Map{{"saleId", saleId},
                                {"receiptNo", (*sale)[1].isNull() ? json::Value() : json::Value((*sale)[1].asText())},
                                {"amount", A},
                                {"note", note->empty() ? json::Value() : json::Value(*note)}}));
    const std::string message = "Наценка добавлена — итог чека " + prismaStr(member(data, "totalNet")) + " ₸";
    writeJSON(w, 200, json::Map{{"success", true}, {"message", message}, {"data", std::move(data)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
