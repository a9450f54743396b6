// Changing one line of an open receipt: its quantity, price and discount; a
// kit line stands for its whole group.
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saleedit.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "catalog/sales/salewrite.h"

namespace catalog {

namespace {

// Units per kit of a group line (1 when unset).
std::int64_t unitsPerKit(const json::Value& line) {
  std::int64_t u = asInt(member(line, "kitUnitQty"));
  // Zero or negative counts as 1, so multiplying by it never zeroes a quantity.
  return u <= 0 ? 1 : u;
}

}  // namespace

void saleUpdateItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  // A null pointer means the member is absent, and that field is left alone.
  const json::Value* qtyIn = body.get("qty");
  const json::Value* priceIn = body.get("priceOutActual");
  const json::Value* discIn = body.get("discountActual");
  const std::string saleId = r.pathValue("id"), itemId = r.pathValue("itemId");
  try {
    OpenSale os = openSale(p, r.ctx, saleId, u.BranchID);
    if (os.status) return bad(w, os.status, os.message);
    const json::Value& sale = *os.row;
    auto lineRow = one(r.ctx, p.db(), "SELECT * FROM sale_items WHERE id = ? AND sale_id = ?", itemId, saleId);
    if (!lineRow) return bad(w, 404, "Позиция не найдена");
    const json::Value& line = *lineRow;
    const std::int64_t curQty = asInt(member(line, "qty"));
    const double curPrice = num(member(line, "priceOutActual"));
    const double curDisc = num(member(line, "discountActual"));
    const double discBase = num(member(line, "discountBase"));

    std::optional<std::int64_t> qtyV;
    std::optional<double> priceV, discV;
    bool priceChanged = false, discChanged = false;

    if (qtyIn) {
      const JsNum n = jsNum(*qtyIn);
      if (!n.handled) return toLegacy(p, w, r, b.raw);  // an object or a list
      // A value equal to the current one is no change and skips every check below, including the
      // composition lock.
      if (n.value != static_cast<double>(curQty)) {
        if (!n.finite || n.value <= 0) return bad(w, 400, "Количество должно быть > 0");
        if (auto lock = compositionLocked(sale); !lock.empty()) return bad(w, 400, lock);
        if (auto msg = qtyMsg(n.value); !msg.empty()) return bad(w, 400, msg);
        // The cast drops any fractional part.
        qtyV = static_cast<std::int64_t>(n.value);
      }
    }
    if (priceIn) {
      const JsNum n = jsNum(*priceIn);
      if (!n.handled) return toLegacy(p, w, r, b.raw);  // an object or a list
      // An unchanged price needs no right, so clients may resend the current price.
      if (n.value != curPrice) {
        // The right comes before the value: no price of any kind without it.
        if (!u.Can({"pos.change_price"})) return bad(w, 403, "Нет права менять цену");
        if (!n.finite || n.value < 0) return bad(w, 400, "Цена не может быть отрицательной");
        const double checkPct = numOr0(member(sale, "discountPercent")).first;
        const double base = num(member(line, "priceOutBase"));
        // Runs only when the receipt has a percent, the request sends no discount of its own, and
        // the setting is on.
        if (checkPct > 0 && !discIn && saleSettingOn(p, r.ctx, u.BranchID, "pos.no_percent_on_lowered_price")) {
          // Pricing below base a line that carries exactly the receipt percent drops it to its
          // base discount. Example: base 1000, new price 900, receipt 10, discount 10, base
          // discount 0 gives a discount of 0.
          if (base > n.value && curDisc == checkPct) {
            discV = discBase;
            discChanged = false;
          } else if (n.value == base && curDisc == discBase && checkPct > discBase) {
            discV = checkPct;
            discChanged = true;
          }
        }
        priceV = n.value;
        // price_changed compares with the base, not the current price, so a price set back to base
        // clears it.
        priceChanged = n.value != base;
      }
    }
    if (discIn) {
      const JsNum n = jsNum(*discIn);
      if (!n.handled) return toLegacy(p, w, r, b.raw);  // an object or a list
      if (n.value != curDisc) {
        if (!n.finite || n.value < 0) return bad(w, 400, "Некорректная скидка");
        if (n.value > 100) return bad(w, 400, "Скидка не может превышать 100%");
        // Example: a base discount of 5 rejects 3 but allows 5 or more.
        if (discBase > n.value)
          return bad(w, 400, "Скидку нельзя опустить ниже базовой (" + prismaStr(member(line, "discountBase")) + "%)");
        // A limit that reads as NaN never asks for a PIN.
        const double maxDiscount = jsNum(settingVal(p, r.ctx, u.BranchID, "limits.max_discount_percent").value).value;
        if (n.value > maxDiscount && !u.Can({"pos.discount_over_limit"})) {
          const json::Value pin = body["pin"];
          if (!truthy(pin))
            return bad(w, 403, "Скидка свыше " + jsNumText(maxDiscount).value_or("") + "% требует PIN менеджера");
          PinCheck pc = consumePin(p, r.ctx, pin, u.BranchID, u.ID);
          if (!pc.ok) return toLegacy(p, w, r, b.raw);
          if (!pc.valid) return bad(w, 403, pc.reason);
        }
        discV = n.value;
        discChanged = n.value != discBase;
      }
    }
    // A bigger quantity alone passes without the paid check; any price or discount change, or a
    // smaller quantity, needs it.
    if (priceV || discV || (qtyV && *qtyV < curQty)) {
      if (auto paid = paidLock(p, r.ctx, saleId); !paid.empty()) return bad(w, 409, paid);
    }

    const std::string group = truthy(member(line, "kitGroupId")) ? textOf(line, "kitGroupId") : "";
    if (group.empty()) {
      // Fields left unchanged come from the current row, so the total always reflects all three.
      const double price = priceV ? *priceV : curPrice;
      const double qty = static_cast<double>(qtyV ? *qtyV : curQty);
      const double disc = discV ? *discV : curDisc;
      std::string sql = "UPDATE sale_items SET ";
      sqlitedb::Args args;
      if (qtyV) {
        sql += "qty = ?, ";
        args.emplace_back(*qtyV);
      }
      if (priceV) {
        sql += "price_out_actual = ?, price_changed = ?, ";
        args.emplace_back(*priceV);
        args.emplace_back(priceChanged);
      }
      if (discV) {
        sql += "discount_actual = ?, discount_changed = ?, ";
        args.emplace_back(*discV);
        args.emplace_back(discChanged);
      }
      // The total is rewritten on every call, even when only one field changed.
      sql += "total = ? WHERE id = ?";
      args.emplace_back(lineTotal(price, qty, disc));
      args.emplace_back(itemId);
      p.db().execv(r.ctx, sql, args);
      return replySale(p, w, r.ctx, saleId, "Позиция обновлена");
    }

    // A kit line: the request speaks of whole kits.
    json::Array members = rowsAsMaps(r.ctx, p.db(),
                                     "SELECT * FROM sale_items WHERE sale_id = ? AND kit_group_id = ? AND "
                                     "status = 'active' ORDER BY id",
                                     saleId, group);
    double oldK = 0;
    // oldK is the price of one whole kit. Example: members of 2×300 and 1×400 give 1000.
    for (const auto& m : members) oldK += static_cast<double>(unitsPerKit(m)) * num(member(m, "priceOutActual"));
    if (qtyV) {
      KitOf k = kitOf(p, r.ctx, textOf(line, "kitProductId"));
      // Component stock is checked for the new kit count only when the kit has components.
      if (k.kit && !k.comps.empty()) {
        if (auto msg = kitShortage(p, r.ctx, saleId, k.comps, *qtyV, group); !msg.empty()) return bad(w, 400, msg);
      }
    }
    // By default each member keeps its present unit price, in the same id order as members.
    std::vector<double> units;
    for (const auto& m : members) units.push_back(num(member(m, "priceOutActual")));
    // A kit whose present price is 0 is not spread, and keeps its unit prices.
    if (priceV && oldK > 0 && !members.empty()) {
      // The kit's present unit prices are the weights of the spread; the
      // spread never leaves the group above the asked price.
      std::vector<KitComp> parts;
      for (const auto& m : members)
        parts.push_back(KitComp{textOf(m, "id"), unitsPerKit(m),
                                json::Value(json::Map{{"priceOut", num(member(m, "priceOutActual"))}})});
      units = allocateKitUnits(*priceV, parts, "retail");
    }
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      for (size_t i = 0; i < members.size(); ++i) {
        const json::Value& m = members[i];
        // The request's quantity counts kits. Example: 2 units per kit and 3 kits give 6.
        const std::int64_t q = qtyV ? unitsPerKit(m) * *qtyV : asInt(member(m, "qty"));
        // A new discount applies to every member of the group alike.
        const double d = discV ? *discV : num(member(m, "discountActual"));
        std::string sql = "UPDATE sale_items SET qty = ?, price_out_actual = ?, discount_actual = ?, ";
        sqlitedb::Args args{sqlitedb::Arg(q), sqlitedb::Arg(units[i]), sqlitedb::Arg(d)};
        // Here the flag is only ever set to 1; otherwise each member keeps its stored value.
        if (priceChanged) sql += "price_changed = 1, ";
        if (discV) {
          sql += "discount_changed = ?, ";
          // Each member is compared with its own base discount.
          args.emplace_back(d != num(member(m, "discountBase")));
        }
        sql += "total = ? WHERE id = ?";
        args.emplace_back(lineTotal(units[i], static_cast<double>(q), d));
        args.emplace_back(textOf(m, "id"));
        tx.execv(r.ctx, sql, args);
      }
    });
    replySale(p, w, r.ctx, saleId, "Набор обновлён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
