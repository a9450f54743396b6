// Price modes of a receipt (retail, wholesale), the list of lines whose
// catalogue price moved, and repricing to current prices.
#include <algorithm>
#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saleedit.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/saleinternal.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "catalog/sales/salewrite.h"
#include "fmt/format.h"

namespace catalog {

namespace {

// One pending write for a sale_items row: the new unit price, the product's or kit's own discount
// (base), the discount to apply (disc) and the quantity used to recompute the line total.
struct Upd {
  std::string id;
  double price = 0, base = 0, disc = 0;
  std::int64_t qty = 0;
};

// A NULL column reads as 0, so a product with no wholesale price or no discount counts as zero
// instead of failing.
double dec(const sqlitedb::Value& v) { return v.isNull() ? 0.0 : v.asDouble(); }

}  // namespace

// Reprices the active lines of a receipt to catalogue prices for mode, then writes the new mode
// and every line update in one transaction. Lines with price_changed set are skipped in both
// passes, so prices set by hand survive. Kit lines are priced by the group pass below; the
// remaining lines are priced by the plain pass. A missing receipt throws runtime_error, and a
// partner receipt throws ErrUnsupported before anything is written.
void applyPriceMode(Products& p, const platform::Context& ctx, std::string_view saleId, std::string_view mode) {
  auto sale = one(ctx, p.db(), "SELECT id, discount_percent, client_id, branch_id FROM sales WHERE id = ?", saleId);
  if (!sale) throw std::runtime_error("чек " + std::string(saleId) + " пропал");
  if (partnerReceipt(p, ctx, *sale, mode)) throw ErrUnsupported();
  // The receipt-wide discount percent; a value numOr0 cannot read becomes 0.
  const double checkDisc = numOr0(member(*sale, "discountPercent")).first;
  // 0 line id, 1 product_id, 2 qty, 3 price_changed, 4 kit_group_id, 5 kit_product_id, 6 product id,
  // 7 price_out, 8 price_wholesale, 9 discount_percent
  auto lines = p.db().query(ctx,
                            "SELECT si.id, si.product_id, si.qty, si.price_changed, si.kit_group_id, si.kit_product_id, "
                            "pr.id, pr.price_out, pr.price_wholesale, pr.discount_percent FROM sale_items si "
                            "LEFT JOIN products pr ON pr.id = si.product_id WHERE si.sale_id = ? AND "
                            "si.status = 'active' ORDER BY si.id",
                            saleId);
  // NULL becomes an empty string, so a line without a kit group reads as "not in a kit".
  auto text = [](const sqlitedb::Value& v) { return v.isNull() ? std::string() : v.asText(); };
  std::vector<Upd> upds;
  // Kit groups not priced by hand, in the order of their first lines.
  std::vector<std::string> groups;
  // Maps each kit group id to the indexes of its lines in query order. The separate groups vector
  // keeps first-seen order, because std::map iterates in key order.
  std::map<std::string, std::vector<size_t>> groupLines;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string g = text(lines[i][4]);
    // Only the line priced by hand is left out. Other lines of the same group are still repriced.
    if (g.empty() || lines[i][3].asInt() != 0) continue;
    if (!groupLines.count(g)) groups.push_back(g);
    groupLines[g].push_back(i);
  }
  for (const auto& g : groups) {
    const auto& idx = groupLines[g];
    // The kit is resolved from the kit_product_id of the group's first line. If it is unknown or
    // has no components, the group's lines get no update. The plain pass skips them too, because
    // they carry a group id.
    KitOf k = kitOf(p, ctx, text(lines[idx.front()][5]));
    if (!k.kit || k.comps.empty()) continue;
    const double K = kitPrice(*k.kit, k.comps, mode);
    // The kit counts as special only when wholesale really differs from the retail kit price.
    // Example: retail 10000 and wholesale 9000 give special, so base and disc stay 0. If wholesale
    // also comes to 10000, the kit and receipt discounts apply as in retail.
    const bool special = mode == "wholesale" && K != kitPrice(*k.kit, k.comps, "retail");
    // units is parallel to k.comps; units[c] becomes the unit price of the line holding component
    // c.
    const auto units = allocateKitUnits(K, k.comps, mode);
    double base = 0, disc = 0;
    if (!special) {
      base = numOr0(member(*k.kit, "discountPercent")).first;
      // The larger of the kit's and the receipt's discount wins. A kit at 5% on a 10% receipt gets
      // 10%, and discount_changed is written as true because 10 differs from 5.
      disc = std::max(base, checkDisc);
    }
    for (size_t i : idx) {
      const std::string pid = text(lines[i][1]);
      // A line gets the price of the first component with its product id. A line matching no
      // component gets no update.
      for (size_t c = 0; c < k.comps.size(); ++c) {
        if (k.comps[c].productID != pid) continue;
        upds.push_back(Upd{lines[i][0].asText(), units[c], base, disc, lines[i][2].asInt()});
        break;
      }
    }
  }
  for (const auto& l : lines) {
    // Skips lines priced by hand, lines whose product row is gone (the LEFT JOIN yields NULL), and
    // kit lines already handled.
    if (l[3].asInt() != 0 || l[6].isNull() || !text(l[4]).empty()) continue;
    const double priceOut = dec(l[7]);
    const double wholesale = dec(l[8]);
    // Wholesale falls back to the retail price when the product has no positive wholesale price.
    // Example: price_out 500 and wholesale 0 give 500, isOpt stays false and discounts apply.
    // Wholesale 450 gives 450 with no discount.
    const double price = mode == "wholesale" && wholesale > 0 ? wholesale : priceOut;
    const bool isOpt = mode == "wholesale" && price != priceOut;
    double base = 0, disc = 0;
    if (!isOpt) {
      base = l[9].isNull() ? 0 : l[9].asDouble();
      disc = std::max(base, checkDisc);
    }
    upds.push_back(Upd{l[0].asText(), price, base, disc, l[2].asInt()});
  }
  // The mode and the line prices commit together, so a failure leaves neither half written.
  // Receipt totals on the sales row are not touched here.
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    tx.exec(ctx, "UPDATE sales SET price_mode = ? WHERE id = ?", mode, saleId);
    for (const auto& u : upds)
      tx.exec(ctx,
              "UPDATE sale_items SET price_out_actual = ?, discount_base = ?, discount_actual = ?, "
              "discount_changed = ?, total = ? WHERE id = ?",
              u.price, u.base, u.disc, u.disc != u.base, lineTotal(u.price, static_cast<double>(u.qty), u.disc), u.id);
  });
}

// Handles a price-mode switch request. Any mode other than the string "wholesale" means retail.
// The receipt discount is set before applyPriceMode runs, because applyPriceMode reads
// discount_percent from the sales row. Wholesale clears it to 0, so lines without a wholesale
// price keep only their own discount. Retail on a partner client's receipt sets it to the
// partner's discount. Otherwise it is left as it was.
void salePriceMode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const std::string saleId = r.pathValue("id");
  try {
    OpenSale os = openSale(p, r.ctx, saleId, u.BranchID);
    if (os.status) return bad(w, os.status, os.message);
    const json::Value& sale = *os.row;
    const json::Value modeV = b.obj["mode"];
    const std::string mode = modeV.isString() && modeV.asString() == "wholesale" ? "wholesale" : "retail";
    // Receipts that have already deducted stock are refused.
    if (truthy(member(sale, "stockDeducted")))
      return bad(w, 400, "У отложки и долга режим цены не меняется — оформите заново");
    // A partner store's wholesale prices come from the wholesale rules.
    if (partnerReceipt(p, r.ctx, sale, mode)) return toLegacy(p, w, r, b.raw);
    if (mode == "wholesale") {
      applyCheckDiscount(p, r.ctx, saleId, 0);
    } else {
      const json::Value client = member(sale, "clientId");
      if (truthy(client) && client.isString()) {
        if (auto partner = p.db().queryRow(r.ctx, "SELECT discount_percent FROM clients WHERE id = ? AND is_partner = 1",
                                           client.asString()))
          applyCheckDiscount(p, r.ctx, saleId, dec((*partner)[0]));
      }
    }
    applyPriceMode(p, r.ctx, saleId, mode);
    replySale(p, w, r.ctx, saleId, mode == "wholesale" ? "Чек в режиме «Опт»" : "Чек в розничном режиме");
  } catch (const ErrUnsupported&) {
    throw;
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Lists the active non-kit lines of this branch whose current catalogue price, for the receipt's
// price mode, differs from the price on the line. Each entry carries old and new price, the retail
// price, the discount, and diff = (now − was) × qty. Example: was 1000, now 1100, qty 3 gives diff
// 300. Lines of deleted products or other branches are skipped, and partner is always false. A
// partner receipt throws ErrUnsupported after the query.
json::Array priceChanges(Products& p, const platform::Context& ctx, const json::Value& sale,
                         std::string_view branchId) {
  const std::string priceMode = str(member(sale, "priceMode"));
  // 0 id, 1 product_id, 2 qty, 3 price_out_actual, 4 discount_actual, 5 kit_group_id, 6 product id, 7 name,
  // 8 price_out, 9 price_wholesale, 10 branch_id
  auto lines = p.db().query(ctx,
                            "SELECT si.id, si.product_id, si.qty, si.price_out_actual, si.discount_actual, "
                            "si.kit_group_id, pr.id, pr.name, pr.price_out, pr.price_wholesale, pr.branch_id "
                            "FROM sale_items si LEFT JOIN products pr ON pr.id = si.product_id "
                            "WHERE si.sale_id = ? AND si.status = 'active' ORDER BY si.id",
                            textOf(sale, "id"));
  if (partnerReceipt(p, ctx, sale, priceMode)) throw ErrUnsupported();
  json::Array out;
  for (const auto& l : lines) {
    if (l[6].isNull() || l[10].asText() != branchId) continue;
    if (!l[5].isNull() && !l[5].asText().empty()) continue;
    const double was = dec(l[3]);
    const double priceOut = dec(l[8]), wholesale = dec(l[9]);
    const double now = priceMode == "wholesale" && wholesale > 0 ? wholesale : priceOut;
    // A current price of 0 is never offered. Prices are compared after jsRound, so only
    // differences that survive rounding are listed.
    if (now == 0 || jsRound(was) == jsRound(now)) continue;
    const std::int64_t qty = l[2].asInt();
    json::Map c;
    c.set("itemId", l[0].asText());
    c.set("productId", l[1].asText());
    c.set("name", l[7].isNull() ? std::string() : l[7].asText());
    c.set("qty", qty);
    // The line's current discount goes along so saleReprice can recompute the total with it.
    c.set("discount", dec(l[4]));
    c.set("oldPrice", round2(was));
    c.set("newPrice", round2(now));
    c.set("retailPrice", round2(priceOut));
    c.set("diff", round2((now - was) * static_cast<double>(qty)));
    c.set("partner", false);
    out.push_back(std::move(c));
  }
  return out;
}

// Applies priceChanges to an open receipt of the user's branch. It refuses when any payment other
// than a prepayment exists. With a prepayment, it refuses when the new total would fall below what
// was prepaid.
void saleReprice(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string saleId = r.pathValue("id");
  try {
    auto sale = one(r.ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ?", saleId, u.BranchID);
    if (!sale) return bad(w, 404, "Чек не найден");
    if (textOf(*sale, "status") != "open") return bad(w, 400, "Пересчитать можно только открытый чек");
    json::Array pays = rowsAsMaps(r.ctx, p.db(), "SELECT * FROM sale_payments WHERE sale_id = ? ORDER BY id", saleId);
    for (const auto& pm : pays)
      if (!truthy(member(pm, "isPrepayment")))
        return bad(w, 400, "В чеке уже есть оплата — уберите её, потом пересчитывайте");
    json::Array changes = priceChanges(p, r.ctx, *sale, u.BranchID);
    // Replies success with the full receipt view; data is null when the view cannot be built.
    auto answer = [&](const std::string& message) {
      auto view = fullSale(p, r.ctx, saleId, u.BranchID);
      writeJSON(w, 200,
                json::Map{{"success", true}, {"message", message}, {"data", view ? std::move(*view) : json::Value()}});
    };
    if (changes.empty()) return answer("Цены не менялись");
    const double prepaid = round2(prepaidSum(pays));
    if (prepaid > 0) {
      double diffs = 0;
      for (const auto& c : changes) diffs += num(member(c, "diff"));
      // The estimate adds raw price differences times quantity to total_net, without line
      // discounts. Example: total 10000, prepaid 9000, diffs −1500 give 8500, which is below 9000,
      // so the reprice is refused.
      const double next = round2(num(member(*sale, "totalNet"))) + diffs;
      if (prepaid > next)
        return bad(w, 400,
                   "По новым ценам чек выходит " + jsNumText(next).value_or("") + " ₸ — меньше принятой предоплаты (" +
                       jsNumText(prepaid).value_or("") +
                       " ₸). Пересчитать нельзя: отмените отложку (предоплата вернётся клиенту) или продайте по "
                       "старым ценам.");
    }
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      for (const auto& c : changes) {
        const double np = num(member(c, "newPrice"));
        // price_out_base takes the retail price even in wholesale mode. Clearing price_changed
        // makes applyPriceMode treat the line as catalogue-priced again.
        tx.exec(r.ctx,
                "UPDATE sale_items SET price_out_base = ?, price_out_actual = ?, price_changed = 0, total = ? "
                "WHERE id = ?",
                num(member(c, "retailPrice")), np,
                lineTotal(np, static_cast<double>(asInt(member(c, "qty"))), num(member(c, "discount"))),
                textOf(c, "itemId"));
      }
    });
    // Totals are recounted after the commit, outside the transaction.
    recalcIn(r.ctx, dbtx(p.db()), saleId);
    audit(p, r.ctx, "sale.reprice", "sale", saleId, u,
          json::Value(json::Map{{"receiptNo", textOf(*sale, "receiptNo")},
                                {"positions", static_cast<std::int64_t>(changes.size())}}));
    answer(fmt::format("Пересчитано по текущим ценам: позиций {}", changes.size()));
  } catch (const ErrUnsupported&) {
    throw;
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
