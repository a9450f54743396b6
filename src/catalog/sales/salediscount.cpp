// The receipt-wide discount: the route, the push of a percent down to the
// lines, and the loyalty tier of a client's spend.
#include <algorithm>
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saleedit.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "catalog/sales/salewrite.h"

namespace catalog {

void applyCheckDiscount(Products& p, const platform::Context& ctx, std::string_view saleId, double percent) {
  // A NaN percent is stored and pushed as 0.
  const double P = std::isnan(percent) ? 0 : percent;
  auto sale = p.db().queryRow(ctx, "SELECT branch_id, discount_percent FROM sales WHERE id = ?", saleId);
  if (!sale) throw std::runtime_error("чек " + std::string(saleId) + " пропал");
  const std::string branch = (*sale)[0].asText();
  // R is the percent before this call, with null read as 0. It is used to tell pushed discounts
  // from hand-given ones.
  const double R = (*sale)[1].isNull() ? 0 : (*sale)[1].asDouble();
  auto lines = p.db().query(ctx,
                            "SELECT id, qty, price_out_base, price_out_actual, price_changed, discount_base, "
                            "discount_actual FROM sale_items WHERE sale_id = ? AND status = 'active' ORDER BY id",
                            saleId);
  // Both settings are read before the transaction and apply to every line.
  const bool keep = saleSettingOn(p, ctx, branch, "pos.keep_item_discount");
  const bool noLowered = saleSettingOn(p, ctx, branch, "pos.no_percent_on_lowered_price");
  auto d = [](const sqlitedb::Value& v) { return v.isNull() ? 0.0 : v.asDouble(); };
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    tx.exec(ctx, "UPDATE sales SET discount_percent = ? WHERE id = ?", P, saleId);
    for (const auto& l : lines) {
      const double base = d(l[2]), actual = d(l[3]), own = d(l[5]), cur = d(l[6]);
      // S is the receipt percent, or 0 when noLowered is on and the line was priced by hand below
      // its base price.
      const double S = noLowered && l[4].asInt() != 0 && actual < base ? 0 : P;
      // With keep on, a current discount that differs from the old receipt percent counts as
      // hand-given and is kept. Example: R 10, P 5, own 0: cur 10 gives M 0 and D 5, while cur 15
      // gives M 15 and D 15.
      const double M = keep && cur != R ? cur : 0;
      // Taking the maximum with own means a line never drops below its base discount.
      const double D = std::max({S, own, M});
      tx.exec(ctx, "UPDATE sale_items SET discount_actual = ?, discount_changed = ?, total = ? WHERE id = ?", D,
              D != own, lineTotal(actual, static_cast<double>(l[1].asInt()), D), l[0].asText());
    }
  });
}

double loyaltyDiscount(Products& p, const platform::Context& ctx, std::string_view branchId,
                       const json::Value& spend) {
  // A spend that does not read as a number counts as 0.
  const double s = numOr0(spend).first;
  double out = 0;
  for (const auto& t : rowsAsMaps(ctx, p.db(),
                                  "SELECT amount_from, discount_percent FROM loyalty_tiers WHERE branch_id = ? "
                                  "ORDER BY amount_from ASC",
                                  branchId))
    if (num(member(t, "amountFrom")) <= s) out = num(member(t, "discountPercent"));
  return out;
}

void saleDiscount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const JsNum n = jsNum(b.obj["percent"]);
  // A percent of a type jsNum cannot handle sends the whole request to toLegacy.
  if (!n.handled) return toLegacy(p, w, r, b.raw);
  const std::string saleId = r.pathValue("id");
  try {
    OpenSale os = openSale(p, r.ctx, saleId, u.BranchID);
    if (os.status) return bad(w, os.status, os.message);
    const double pct = n.value;
    // 0 and 100 are both allowed.
    if (std::isnan(pct) || pct < 0 || pct > 100) return bad(w, 400, "Некорректный процент");
    // Once any payment is taken the discount is refused with 409.
    if (auto paid = paidLock(p, r.ctx, saleId); !paid.empty()) return bad(w, 409, paid);
    // A limit that reads as NaN makes pct > limit false, so no PIN is ever asked.
    const double limit = jsNum(settingVal(p, r.ctx, u.BranchID, "limits.max_discount_percent").value).value;
    if (pct > limit && !u.Can({"pos.discount_over_limit"})) {
      const json::Value pin = b.obj["pin"];
      // A falsy pin gets a 403 without calling the bridge.
      if (!truthy(pin)) return bad(w, 403, "Скидка свыше " + jsNumText(limit).value_or("") + "% требует PIN менеджера");
      PinCheck pc = consumePin(p, r.ctx, pin, u.BranchID, u.ID);
      // A PIN reply that cannot be understood hands the whole request to toLegacy, not a 403.
      if (!pc.ok) return toLegacy(p, w, r, b.raw);
      if (!pc.valid) return bad(w, 403, pc.reason);
    }
    applyCheckDiscount(p, r.ctx, saleId, pct);
    audit(p, r.ctx, "sale.discount", "sale", saleId, u,
          json::Value(json::Map{{"percent", pct}, {"receiptNo", textOf(*os.row, "receiptNo")}}));
    replySale(p, w, r.ctx, saleId, "Скидка " + jsNumText(pct).value_or("") + "% применена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
