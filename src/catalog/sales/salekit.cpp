// Kits on a receipt: a kit becomes one line per component sharing a kit
// group id, its price spread over the components in whole tenge.
#include <cmath>
#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/saleinternal.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/salewrite.h"
#include "mysqldb/ids.h"

namespace catalog {

// Reads the kit row and then one row per item of product_kit_items in product_id order. The LEFT
// JOIN keeps items whose product row is missing: such an item gets no comp, and kitShortage and
// bookOfflineSale both treat that as a component removed from the catalogue. When the kit id
// matches no product, the result has no kit and no components.
KitOf kitOfQ(const platform::Context& ctx, const dbtx& q, std::string_view kitId) {
  KitOf k;
  k.kit = one(ctx, q, "SELECT * FROM products WHERE id = ?", kitId);
  if (!k.kit) return k;
  auto rows = q.query(ctx,
                      "SELECT pki.product_id, pki.qty, pr.id, pr.name, pr.qty, pr.price_out, pr.price_wholesale, "
                      "pr.discount_percent, pr.is_active, pr.marking_required, pr.is_kit FROM product_kit_items pki "
                      "LEFT JOIN products pr ON pr.id = pki.product_id WHERE pki.kit_id = ? ORDER BY pki.product_id",
                      kitId);
  for (const auto& r : rows) {
    KitComp c;
    // A product id that is not text becomes an empty string instead of failing the read.
    c.productID = r[0].isText() ? r[0].str() : std::string();
    c.qty = r[1].asInt();
    if (!r[2].isNull()) {
      // Missing prices and discounts stay JSON null, so num() and numOr0 decide later how an
      // absent value counts.
      auto numOrNull = [](const sqlitedb::Value& v) { return v.isNull() ? json::Value() : json::Value(v.asDouble()); };
      c.comp = json::Map{{"id", r[2].asText()},
                         {"name", r[3].isNull() ? json::Value() : json::Value(r[3].asText())},
                         {"qty", r[4].asInt()},
                         {"priceOut", numOrNull(r[5])},
                         {"priceWholesale", numOrNull(r[6])},
                         {"discountPercent", numOrNull(r[7])},
                         {"isActive", r[8].asInt() != 0},
                         {"markingRequired", r[9].asInt() != 0},
                         {"isKit", r[10].asInt() != 0}};
    }
    k.comps.push_back(std::move(c));
  }
  return k;
}

// Same read as kitOfQ, done on the products database outside any transaction.
KitOf kitOf(Products& p, const platform::Context& ctx, std::string_view kitId) {
  return kitOfQ(ctx, dbtx(p.db()), kitId);
}

// A wholesale sale uses the component's wholesale price only when it is positive and otherwise
// falls back to priceOut. A missing component is priced at 0.
double compPrice(const std::optional<json::Value>& c, std::string_view mode) {
  if (!c) return 0;
  if (mode == "wholesale") {
    double w = num(member(*c, "priceWholesale"));
    if (w > 0) return w;
  }
  return num(member(*c, "priceOut"));
}

// A kit whose kitPriceMode is "fixed" sells at its own price, with the same wholesale fallback as
// compPrice. Any other kit costs the sum of its component prices times their quantities: for
// example, components at 300×1 and 200×2 give 700.
double kitPrice(const json::Value& kit, const std::vector<KitComp>& comps, std::string_view mode) {
  if (member(kit, "kitPriceMode") == json::Value("fixed")) {
    if (mode == "wholesale") {
      double w = num(member(kit, "priceWholesale"));
      if (w > 0) return w;
    }
    return num(member(kit, "priceOut"));
  }
  double s = 0;
  for (const auto& c : comps) s += compPrice(c.comp, mode) * static_cast<double>(c.qty);
  return s;
}

namespace {

// Whole units per quantity that add up to exactly d (a small change-making
// search); empty when none does.
std::optional<std::vector<std::int64_t>> exactFill(std::int64_t d, const std::vector<std::int64_t>& qtys) {
  // The table has one slot per amount, so d is capped at 100000 to bound memory. A zero or
  // negative d has nothing to fill.
  if (d <= 0 || d > 100000) return std::nullopt;
  std::vector<int> from(static_cast<size_t>(d) + 1, -2);  // -2 unreachable, -1 start, else component index
  from[0] = -1;
  // Fills amounts from the bottom up. Each reachable amount s records the first component whose
  // quantity steps to s from an amount already reachable. Example with d=2 and qtys [2,3]: amount
  // 1 stays unreachable, and amount 2 is reached from 0 through index 0.
  for (std::int64_t s = 1; s <= d; ++s)
    for (size_t i = 0; i < qtys.size(); ++i)
      if (qtys[i] >= 1 && qtys[i] <= s && from[static_cast<size_t>(s - qtys[i])] != -2) {
        from[static_cast<size_t>(s)] = static_cast<int>(i);
        break;
      }
  if (from[static_cast<size_t>(d)] == -2) return std::nullopt;
  std::vector<std::int64_t> add(qtys.size(), 0);
  // Walks back from d along the recorded steps and counts one extra unit for each component step.
  // In the example above the result is [1,0].
  for (std::int64_t s = d; s > 0;) {
    int i = from[static_cast<size_t>(s)];
    ++add[static_cast<size_t>(i)];
    s -= qtys[static_cast<size_t>(i)];
  }
  return add;
}

}  // namespace

// Splits the kit price K into a whole unit price per component so that the sum of qty×unit
// approaches K. Each share follows the component's own price (compPrice/R), or is equal when all
// prices are zero. Example with K=1000, A 300×1 and B 200×2: R=700, so A=429 and B=286, which sums
// to 1001.
std::vector<double> allocateKitUnits(double K, const std::vector<KitComp>& comps, std::string_view mode) {
  std::vector<double> units;
  if (comps.empty()) return units;
  double R = 0, totalQty = 0;
  for (const auto& c : comps) {
    R += compPrice(c.comp, mode) * static_cast<double>(c.qty);
    totalQty += static_cast<double>(c.qty);
  }
  for (const auto& c : comps)
    units.push_back(R > 0 ? jsRound(compPrice(c.comp, mode) * K / R) : jsRound(K / totalQty));
  auto sum = [&] {
    double s = 0;
    for (size_t i = 0; i < comps.size(); ++i) s += static_cast<double>(comps[i].qty) * units[i];
    return s;
  };
  double diff = K - sum();
  if (diff != 0) {
    // The rounding difference goes to the first component with quantity 1, because it can absorb
    // any whole amount. Without one, it goes to the last component. In the example, diff is -1, A
    // becomes 428 and the sum is 1000.
    size_t pick = comps.size() - 1;
    for (size_t i = 0; i < comps.size(); ++i)
      if (comps[i].qty == 1) {
        pick = i;
        break;
      }
    const double q = static_cast<double>(comps[pick].qty < 1 ? 1 : comps[pick].qty);
    units[pick] += jsRound(diff / q);
    // The single correction can leave the group above the kit price (a
    // remainder rounded away from zero on a component of several units):
    // take the excess off that component, then give back what whole prices
    // can carry exactly.
    double over = sum() - K;
    // Example with K=1002, A 100×2 and B 100×3: every unit is 200 and the sum is 1000. B gets
    // round(2/3)=1, so the sum becomes 1003. Taking ceil(1/3)=1 back leaves 1000.
    if (over > 0) {
      units[pick] -= std::ceil(over / q);
      if (units[pick] < 0) units[pick] = 0;
    }
    double under = K - sum();
    // Only a whole shortfall is refilled. With the 2 still missing in the example,
    // exactFill([2,3]) adds one unit to A, which gives 1002 exactly. When no combination fits, the
    // shortfall stays.
    if (under > 0 && under == std::trunc(under)) {
      std::vector<std::int64_t> qtys;
      for (const auto& c : comps) qtys.push_back(c.qty);
      if (auto add = exactFill(static_cast<std::int64_t>(under), qtys))
        for (size_t i = 0; i < comps.size(); ++i) units[i] += static_cast<double>((*add)[i]);
    }
  }
  for (auto& u : units)
    if (u == 0) u = 0;  // no negative zero
  return units;
}

// Checks whether wantKits whole kits fit the stock. Stock counts as available only after
// subtracting what active lines of this sale already hold for the same products. The lines of
// excludeGroup are left out of that subtraction, because the caller counts them in wantKits. An
// empty result means everything is available.
std::string kitShortage(Products& p, const platform::Context& ctx, std::string_view saleId,
                        const std::vector<KitComp>& comps, std::int64_t wantKits, std::string_view excludeGroup) {
  std::map<std::string, double> held;
  if (!comps.empty()) {
    std::vector<sqlitedb::Arg> args{sqlitedb::Arg(saleId)};
    for (const auto& c : comps) args.emplace_back(c.productID);
    std::string sql = "SELECT product_id, SUM(qty) FROM sale_items WHERE sale_id = ? AND status = 'active' AND "
                      "product_id IN (" + marks(comps.size()) + ")";
    if (!excludeGroup.empty()) {
      sql += " AND (kit_group_id IS NULL OR kit_group_id <> ?)";
      args.emplace_back(excludeGroup);
    }
    sql += " GROUP BY product_id";
    for (const auto& r : p.db().queryv(ctx, sql, args)) held[r[0].asText()] = r[1].asDouble();
  }
  std::string lacks;
  auto add = [&](const std::string& s) {
    if (!lacks.empty()) lacks += "; ";
    lacks += s;
  };
  for (const auto& c : comps) {
    // A missing or inactive component is always reported, whatever the stock. The name falls back
    // to a generic word when the component has none.
    if (!c.comp || !truthy(member(*c.comp, "isActive"))) {
      std::string name = c.comp && truthy(member(*c.comp, "name")) ? str(member(*c.comp, "name")) : "товар";
      add("«" + name + "» удалён из базы");
      continue;
    }
    const double need = static_cast<double>(wantKits) * static_cast<double>(c.qty);
    auto it = held.find(c.productID);
    // Example: stock 10, 4 already on other lines of the sale, and 3 kits of 2 units each: need 6
    // and have 6, so nothing is reported. A negative availability is shown as 0.
    const double have = num(member(*c.comp, "qty")) - (it == held.end() ? 0 : it->second);
    if (need > have)
      add("«" + str(member(*c.comp, "name")) + "»: нужно " + jsNumText(need).value_or("") + ", доступно " +
          jsNumText(have > 0 ? have : 0).value_or(""));
  }
  return lacks.empty() ? "" : "Набора нет в наличии — не хватает: " + lacks;
}

// Adds addQty kits to a sale. It extends the earliest active group of this kit whose price was not
// changed, or creates a new group with freshly split prices.
void kitRoad(Products& p, net::ResponseWriter& w, net::Request& r, const User&, const json::Value& sale,
             const json::Value& kitProduct, std::int64_t addQty) {
  const std::string saleId = textOf(sale, "id"), kitId = textOf(kitProduct, "id");
  const std::string mode = textOf(sale, "priceMode");
  try {
    KitOf k = kitOf(p, r.ctx, kitId);
    // A kit without components cannot become receipt lines, so the request is refused before
    // anything is written.
    if (!k.kit || k.comps.empty()) return bad(w, 400, "У набора пустой состав — заполните его в карточке товара");
    auto first = p.db().queryRow(r.ctx,
                                 "SELECT kit_group_id FROM sale_items WHERE sale_id = ? AND kit_product_id = ? AND "
                                 "status = 'active' AND price_changed = 0 ORDER BY id LIMIT 1",
                                 saleId, kitId);
    std::string group = first && !(*first)[0].isNull() ? (*first)[0].asText() : "";
    std::int64_t haveKits = 0;
    sqlitedb::Result groupLines;
    if (!group.empty()) {
      groupLines = p.db().query(r.ctx,
                                "SELECT id, qty, kit_unit_qty, price_out_actual, discount_actual FROM sale_items "
                                "WHERE sale_id = ? AND kit_group_id = ? ORDER BY id",
                                saleId, group);
      if (!groupLines.empty()) {
        // The number of kits already in the group is taken from its first line: qty divided by the
        // units per kit. For example, 6 items at 2 per kit make 3 kits.
        std::int64_t unit = groupLines[0][2].asInt();
        if (unit < 1) unit = 1;
        haveKits = static_cast<std::int64_t>(
            jsRound(static_cast<double>(groupLines[0][1].asInt()) / static_cast<double>(unit)));
      }
    }
    // The whole resulting kit count is checked against stock, with the group's own lines excluded
    // so they are not counted twice.
    if (auto msg = kitShortage(p, r.ctx, saleId, k.comps, addQty + haveKits, group); !msg.empty())
      return bad(w, 400, msg);
    if (!group.empty()) {
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        for (const auto& l : groupLines) {
          std::int64_t unit = l[2].asInt();
          if (unit <= 0) unit = 1;
          // Each line grows by addQty times its units per kit. The line keeps its price and
          // discount, and only the total is recomputed.
          const std::int64_t q = l[1].asInt() + addQty * unit;
          tx.exec(r.ctx, "UPDATE sale_items SET qty = ?, total = ? WHERE id = ?", q,
                  lineTotal(l[3].asDouble(), static_cast<double>(q), l[4].asDouble()), l[0].asText());
        }
      });
    } else {
      const double K = kitPrice(*k.kit, k.comps, mode);
      const double retailK = kitPrice(*k.kit, k.comps, "retail");
      // A wholesale price that differs from retail counts as special and carries no discount.
      // Otherwise the line discount is the larger of the kit's discount and the sale's discount.
      const bool special = mode == "wholesale" && K != retailK;
      auto units = allocateKitUnits(K, k.comps, mode);
      // Retail units become price_out_base and the mode's units become price_out_actual, so a
      // wholesale kit records its retail reference as the base price.
      auto retailUnits = allocateKitUnits(retailK, k.comps, "retail");
      double discBase = 0, discActual = 0;
      if (!special) {
        discBase = numOr0(member(*k.kit, "discountPercent")).first;
        double sd = numOr0(member(sale, "discountPercent")).first;
        discActual = discBase > sd ? discBase : sd;
      }
      // All lines of one group share one group id and one creation time. kitRoad reads the group
      // back by that id in id order.
      const std::string groupId = mysqldb::NewID();
      const auto createdAt = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        for (size_t i = 0; i < k.comps.size(); ++i) {
          const auto& c = k.comps[i];
          const std::int64_t q = addQty * c.qty;
          tx.exec(r.ctx,
                  "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, "
                  "discount_base, discount_actual, discount_changed, total, kit_group_id, kit_product_id, kit_name, "
                  "kit_unit_qty, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  mysqldb::NewID(), saleId, c.productID, q, retailUnits[i], units[i], discBase, discActual,
                  discActual != discBase, lineTotal(units[i], static_cast<double>(q), discActual), groupId, kitId,
                  textOf(*k.kit, "name"), c.qty, std::chrono::system_clock::time_point(createdAt));
        }
      });
    }
    noteHelper(p, r.ctx, sale);
    replySale(p, w, r.ctx, saleId, "Набор добавлен");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
