#include "catalog/product/productsummary.h"

#include <charconv>
#include <cmath>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/settings.h"

namespace catalog {

namespace {

// A value read as text and then as a decimal number; NULL, empty or
// unparsable text counts as 0.
double dec(const sqlitedb::Value& v) {
  if (v.isInt()) return static_cast<double>(v.i());
  if (v.isDouble()) return v.d();
  const std::string t = v.asText();
  if (t.empty()) return 0;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  double d = 0;
  auto [ptr, ec] = std::from_chars(b, e, d);
  return ec == std::errc() && ptr == e ? d : 0;
}

sqlitedb::Row oneRow(Products& p, const platform::Context& ctx, const std::string& sql,
                     const sqlitedb::Args& args) {
  auto r = p.db().queryRowv(ctx, sql, args);
  return r ? *r : sqlitedb::Row();
}

double at(const sqlitedb::Row& r, size_t i) { return i < r.size() ? dec(r[i]) : 0; }

}  // namespace

json::Map summary(Products& p, const platform::Context& ctx, const std::string& branch, const Filter& f) {
  // One statement: the matching ids of each filter set are read once (the
  // two materialised lists), and the six sums are one-row tables side by
  // side, all from one moment of the store.
  const std::string win = "IN (SELECT id FROM where_ids)";
  const std::string sin = "IN (SELECT id FROM sum_ids)";
  const std::string sql =
      "WITH where_ids AS MATERIALIZED (SELECT id FROM products WHERE " + f.where.text +
      "),\n  sum_ids AS MATERIALIZED (SELECT p.id FROM products p WHERE " + f.sum.text +
      ")\nSELECT st.*, so.*, re.*, sc.*, rc.*, cm.* FROM\n"
      // 1: stock.
      " (SELECT COUNT(*) cnt,\n  COALESCE(SUM(GREATEST(p.qty,0)), 0) qty,\n"
      "  COALESCE(SUM(GREATEST(p.qty,0) * p.price_in), 0) cost_value,\n"
      "  COALESCE(SUM(GREATEST(p.qty,0) * p.price_out), 0) sale_value\n"
      "  FROM products p WHERE " + f.sum.text + ") st,\n"
      // 2: sold, returned, cost of sales, cost of returns, commissions.
      " (SELECT SUM(si.qty), SUM(si.total) FROM sale_items si WHERE si.product_id " + win +
      "\n  AND si.sale_id IN (SELECT id FROM sales WHERE branch_id = ? AND status IN "
      "('completed','partial_returned','returned'))) so,\n"
      " (SELECT SUM(ri.qty), SUM(ri.total) FROM return_items ri WHERE ri.product_id " + win +
      "\n  AND ri.return_id IN (SELECT id FROM returns WHERE branch_id = ?)) re,\n"
      " (SELECT SUM(COALESCE(si.cost_in, pr.price_in) * si.qty) c\n"
      "  FROM sale_items si JOIN sales s ON s.id = si.sale_id JOIN products pr ON pr.id = si.product_id\n"
      "  WHERE s.branch_id = ? AND s.status IN ('completed','partial_returned','returned') AND si.product_id " + sin +
      ") sc,\n"
      " (SELECT SUM(COALESCE(si.cost_in, pr.price_in) * ri.qty) c\n"
      "  FROM return_items ri JOIN returns r ON r.id = ri.return_id LEFT JOIN sale_items si ON si.id = "
      "ri.sale_item_id\n"
      "  JOIN products pr ON pr.id = ri.product_id\n"
      "  WHERE r.branch_id = ? AND ri.product_id " + sin + ") rc,\n"
      " (SELECT SUM(sp.commission_amount * f.part / s.total_net) c\n"
      "  FROM sale_payments sp JOIN sales s ON s.id = sp.sale_id\n"
      "  JOIN (SELECT sale_id, SUM(total) part FROM sale_items WHERE product_id " + sin +
      " GROUP BY sale_id) f ON f.sale_id = s.id\n"
      "  WHERE s.branch_id = ? AND s.status IN ('completed','partial_returned','returned') AND "
      "s.total_net > 0) cm";
  sqlitedb::Args args = f.where.args;
  args.insert(args.end(), f.sum.args.begin(), f.sum.args.end());
  args.insert(args.end(), f.sum.args.begin(), f.sum.args.end());
  for (int i = 0; i < 5; ++i) args.emplace_back(branch);
  const sqlitedb::Row sums = oneRow(p, ctx, sql, args);

  // 3: the tax rate.
  double taxRate = 0;
  if (auto raw = settingValue(p, ctx, branch, "tax.rate")) {
    taxRate = jsNumberJSON(*raw);
    if (std::isnan(taxRate)) taxRate = 0;
  }

  // 4, 5: the figures.
  const double count = at(sums, 0), totalQty = at(sums, 1), costValue = at(sums, 2), saleValue = at(sums, 3);
  const double soldQty = std::max(0.0, at(sums, 4) - at(sums, 6));
  const double revenue = std::max(0.0, at(sums, 5) - at(sums, 7));
  const double cost = std::max(0.0, at(sums, 8) - at(sums, 9));
  const double gross = revenue - cost;
  const double tax = taxRate * revenue / 100;
  const double net = gross - at(sums, 10) - tax;
  const double grossMargin = revenue > 0 ? jsRound(gross / revenue * 1000) / 10 : 0;
  const double netMargin = revenue > 0 ? jsRound(net / revenue * 1000) / 10 : 0;

  json::Map out{
      {"count", count},
      {"totalQty", totalQty},
      {"costValue", costValue},
      {"saleValue", saleValue},
      {"potentialProfit", saleValue - costValue},
      {"soldQty", soldQty},
      {"revenue", revenue},
      {"grossProfit", jsRound(gross)},
      {"netProfit", jsRound(net)},
      {"grossMargin", grossMargin},
      {"netMargin", netMargin},
  };
  // 6: a figure that is not finite cannot be answered natively.
  for (const auto& kv : out)
    if (!std::isfinite(kv.V.asDouble())) throw ErrUnsupported();
  return out;
}

}  // namespace catalog
