// ABC classes by profit, revenue or units and XYZ classes by the
// steadiness of weekly demand.
#include "catalog/reports/productabc.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "catalog/admin/settingsextra.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/product/productlist.h"
#include "catalog/product/producttree.h"
#include "catalog/reports/analytics.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

using namespace std::chrono;

namespace {

// Any metric other than "revenue" and "qty" is labelled as profit.
const char* metricLabel(const std::string& m) {
  if (m == "revenue") return "выручка";
  if (m == "qty") return "штуки";
  return "прибыль";
}

// The fourth XYZ column, "—", holds products without a demand class.
const char* const kGroups[3] = {"A", "B", "C"};
const char* const kXyz[4] = {"X", "Y", "Z", "—"};

// Halves toward positive infinity, then /100: the shares' two decimals.
double two(double x) { return jsRound(x * 100) / 100; }

// A date of the query as a local calendar day: a plain "YYYY-MM-DD" is that
// day; a date-time is the local day of its instant.
std::optional<LocalDate> queryDay(const std::string& s) {
  // A plain date is tried first. Anything else must parse as a date-time, or nothing is returned.
  if (auto d = readYMD(s)) return d;
  auto t = bodyDate(s);
  if (!t) return std::nullopt;
  return localDate(time_point_cast<system_clock::duration>(*t));
}

// A product row of the ABC answer. It is C and out of stock until proven otherwise, so a product
// whose catalog row is missing stays out of stock with the name "—". metric() picks the ranked
// figure.
struct Item {
  std::string id;
  json::Value name = "—", barcode, category, stock, priceOut;
  double qty = 0, revenue = 0, cost = 0, profit = 0;
  std::string xyz, xyzHint;
  bool isNew = false, outOfStock = true, soldWithoutStock = false;
  double share = 0, accShare = 0;
  int group = 2;
  double metric(const std::string& m) const { return m == "qty" ? qty : m == "revenue" ? revenue : profit; }
};

// X, Y and Z cells take their advice text. A "—" cell gets the rare-sales advice only when it
// holds products, and null otherwise.
json::Map matrixCell(int g, int x, int64_t positions, double revenue, double profit) {
  json::Value advice;
  if (x < 3) {
    advice = abcCellAdvice(std::string(kGroups[g]) + kXyz[x]);
  } else if (positions > 0) {
    advice = "Продаж слишком мало, чтобы судить о спросе";
  }
  return json::Map{{"advice", advice}, {"group", kGroups[g]}, {"positions", positions},
                   {"profit", profit},  {"revenue", revenue},  {"xyz", kXyz[x]}};
}

}  // namespace

bool OwnsProductAbc(const net::Request& r) { return r.method == "GET" && oneSlash(r.path) == "/api/products/abc"; }

void routeProductAbc(Products& p) {
  p.mux->handle("GET /api/products/abc", auth(p, "products.view", productAbc));
  // The second pattern also accepts the path with a trailing slash.
  p.mux->handle("GET /api/products/abc/{$}", auth(p, "products.view", productAbc));
}

std::string abcCellAdvice(const std::string& cell) {
  static const std::map<std::string, std::string> advice = {
      {"AX", "Основа магазина: приносит деньги и берут ровно. Не должно кончаться никогда"},
      {"AY", "Деньги есть, но спрос гуляет — запас держать с оглядкой на сезон"},
      {"AZ", "Деньги есть, но спрос рваный — следить руками, большой запас рискован"},
      {"BX", "Спокойная середина — обычный заказ по расходу"},
      {"BY", "Середина с колебаниями — смотреть перед заказом"},
      {"BZ", "Середина, спрос непредсказуем — брать понемногу"},
      {"CX", "Денег мало, но берут ровно — возможно, за ним приходят. Проверьте, прежде чем убирать"},
      {"CY", "Хвост, спрос гуляет — сокращать"},
      {"CZ", "Мало денег и непредсказуемо — первый кандидат на вывод из ассортимента"},
  };
  auto it = advice.find(cell);
  // A cell outside the nine pairs gets empty advice.
  return it == advice.end() ? std::string() : it->second;
}

// A zeroed summary with three groups and twelve matrix cells, every advice null. productAbc also
// starts from it and overwrites the counted fields.
json::Map abcEmptySummary(const std::string& metric, RTime from, RTime to) {
  json::Array groups, matrix;
  for (int g = 0; g < 3; ++g) {
    groups.push_back(json::Map{{"group", kGroups[g]}, {"positions", 0}, {"profit", 0}, {"revenue", 0}, {"share", 0}});
    for (int x = 0; x < 4; ++x) {
      json::Map cell = matrixCell(g, x, 0, 0, 0);
      cell.set("advice", json::Value());
      matrix.push_back(std::move(cell));
    }
  }
  return json::Map{{"from", mysqldb::JSTime(from)},
                   {"to", mysqldb::JSTime(to)},
                   {"metric", metric},
                   {"metricLabel", metricLabel(metric)},
                   {"positions", 0},
                   {"totals", json::Map{{"profit", 0}, {"qty", 0}, {"revenue", 0}}},
                   {"groups", std::move(groups)},
                   {"matrix", std::move(matrix)},
                   {"warnings", json::Map{{"aOutOfStock", 0}, {"newcomers", 0}, {"outOfStock", 0}}}};
}

// Reads one aggregated sale row per product and subtracts the returns. It then classes steadiness
// from weekly sales and joins the catalog rows. ABC groups come from the running share of the
// chosen metric, and the list, group totals, matrix and warnings are built in that ranked order.
void productAbc(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  std::string metric = (*q)["metric"];
  if (metric != "revenue" && metric != "qty") metric = "profit";
  const RTime now = system_clock::now();
  // The default window runs from 90 days ago through today. Both ends are widened to whole local
  // days.
  std::optional<LocalDate> fromDay = localDate(now - hours(24 * 90)), toDay = localDate(now);
  // A from or to that is given but unreadable sends the request to fallback.
  if (const std::string& f = (*q)["from"]; !f.empty() && !(fromDay = queryDay(f))) return p.fallback(w, r);
  if (const std::string& t = (*q)["to"]; !t.empty() && !(toDay = queryDay(t))) return p.fallback(w, r);
  const RTime from = localAt(fromDay->year, fromDay->month, fromDay->day);
  const RTime to = localAt(toDay->year, toDay->month, toDay->day, 23, 59, 59, 999);
  const std::string& br = u.BranchID;
  // Fully returned sales are included here because returns are subtracted separately from
  // return_items.
  const std::string inPeriod =
      "s.branch_id = ? AND s.status IN ('completed', 'partial_returned', 'returned') AND s.completed_at >= ? AND "
      "s.completed_at <= ? AND si.status = 'active'";
  try {
    std::vector<Item> items;
    struct Sold {
      double units = 0, total = 0, cost = 0, outUnits = 0;
    };
    std::vector<Sold> sold;
    // items and sold are filled in step, one entry per product in id order. A missing cost_in
    // counts as 0.
    for (const auto& row : p.db().query(r.ctx,
                                        "SELECT si.product_id, COALESCE(SUM(si.qty), 0), COALESCE(SUM(si.total), 0), "
                                        "COALESCE(SUM(COALESCE(si.cost_in, 0) * si.qty), 0), COALESCE(SUM(CASE WHEN "
                                        "si.sold_out_of_stock = 1 THEN si.qty ELSE 0 END), 0) FROM sale_items si JOIN "
                                        "sales s ON s.id = si.sale_id WHERE " +
                                            inPeriod + " GROUP BY si.product_id ORDER BY si.product_id",
                                        br, from, to)) {
      Item it;
      it.id = row[0].asText();
      items.push_back(std::move(it));
      sold.push_back(Sold{row[1].asDouble(), row[2].asDouble(), row[3].asDouble(), row[4].asDouble()});
    }
    // Returns are matched by their own creation time in the window, not by the date of the sale.
    std::map<std::string, std::pair<double, double>> back;
    for (const auto& row : p.db().query(r.ctx,
                                        "SELECT ri.product_id, COALESCE(SUM(ri.qty), 0), COALESCE(SUM(ri.total), 0) FROM "
                                        "return_items ri JOIN returns rt ON rt.id = ri.return_id WHERE rt.branch_id = ? "
                                        "AND rt.created_at >= ? AND rt.created_at <= ? GROUP BY ri.product_id",
                                        br, from, to))
      back[row[0].asText()] = {row[1].asDouble(), row[2].asDouble()};
    // No sales in the window gives an empty list and the zeroed summary.
    if (items.empty()) return ok(w, 200, json::Map{{"items", json::Array{}}, {"summary", abcEmptySummary(metric, from, to)}});
    // Sales per ISO week (YEARWEEK mode 3), in week order. Weeks without sales are absent and
    // padded with zeros later.
    std::map<std::string, std::vector<double>> weeks;
    for (const auto& row : p.db().query(r.ctx,
                                        "SELECT si.product_id, YEARWEEK(s.completed_at, 3) AS wk, COALESCE(SUM(si.qty), "
                                        "0) FROM sale_items si JOIN sales s ON s.id = si.sale_id WHERE " +
                                            inPeriod + " GROUP BY si.product_id, wk ORDER BY si.product_id, wk",
                                        br, from, to))
      weeks[row[0].asText()].push_back(row[2].asDouble());
    std::vector<std::string> ids;
    for (const auto& it : items) ids.push_back(it.id);
    Grouped prods = groupIn(r.ctx, p.db(),
                            "SELECT pr.id, pr.name, pr.barcode, pr.qty, pr.price_out, pr.created_at, pr.catalog_key, "
                            "c.name AS category_name FROM products pr LEFT JOIN categories c ON c.id = pr.category_id "
                            "WHERE pr.id IN ",
                            ids, "", "id");
    auto t = treeOrEmpty(p);
    std::map<std::string, RTime> firstIn;
    try {
      // First receipts are read in batches of at most 1000 ids. The branch comes first in each
      // batch's arguments.
      for (size_t at = 0; at < ids.size(); at += 1000) {
        const size_t n = std::min<size_t>(1000, ids.size() - at);
        sqlitedb::Args args{br};
        args.insert(args.end(), ids.begin() + static_cast<long>(at), ids.begin() + static_cast<long>(at + n));
        for (const auto& row : p.db().queryv(r.ctx,
                                             "SELECT product_id, MIN(received_at) FROM product_batches WHERE branch_id = "
                                             "? AND product_id IN (" + marks(n) + ") GROUP BY product_id",
                                             args))
          if (auto tm = row[1].time()) firstIn[row[0].asText()] = *tm;
      }
    } catch (const std::exception&) {
      // Products not read yet have no first receipt.
    }
    const int64_t periodMs = duration_cast<milliseconds>(to - from).count();
    // The period's length in rounded weeks, at least 1. The 90-day default gives about 13.
    const int64_t periodWeeks = std::max<int64_t>(1, static_cast<int64_t>(jsRound(static_cast<double>(periodMs) / 604800000.0)));
    for (size_t i = 0; i < items.size(); ++i) {
      Item& it = items[i];
      const Sold& s = sold[i];
      auto b = back.find(it.id);
      const double rq = b == back.end() ? 0 : b->second.first, rt = b == back.end() ? 0 : b->second.second;
      it.qty = std::max(0.0, s.units - rq);
      it.revenue = std::max(0.0, s.total - rt);
      // Quantity and revenue lose the returns, never going below 0, and the cost follows the kept
      // share. For 10 units costing 500 with 2 returned, qty is 8 and cost is 8 / 10 · 500 = 400.
      it.cost = std::max(0.0, it.qty / (s.units == 0 ? 1 : s.units) * s.cost);
      it.profit = it.revenue - it.cost;
      it.soldWithoutStock = s.outUnits > 0;
      std::vector<double> series = weeks[it.id];
      int64_t positive = 0;
      for (double v : series)
        if (v > 0) ++positive;
      // Fewer than three weeks with sales leave the product unclassed.
      if (positive < 3) {
        it.xyz = "—", it.xyzHint = "редкие продажи";
      } else {
        while (static_cast<int64_t>(series.size()) < periodWeeks) series.push_back(0);
        double mean = 0;
        for (double v : series) mean += v;
        mean /= static_cast<double>(series.size());
        if (series.size() < 3 || mean <= 0) {
          it.xyz = "—", it.xyzHint = "мало данных";
        } else {
          double var = 0;
          for (double v : series) var += (v - mean) * (v - mean);
          // A population coefficient of variation. Weeks 5, 15, 10 and 10 give mean 10, variance
          // 12.5 and cv ≈ 0.354, so Z, just above Y's 0.35.
          const double cv = std::sqrt(var / static_cast<double>(series.size())) / mean;
          if (cv <= 0.15)
            it.xyz = "X", it.xyzHint = "спрос ровный";
          else if (cv <= 0.35)
            it.xyz = "Y", it.xyzHint = "спрос колеблется";
          else
            it.xyz = "Z", it.xyzHint = "спрос рваный";
        }
      }
      json::Value start;
      auto pr = prods.find(it.id);
      if (pr != prods.end() && !pr->second.empty()) {
        const json::Value& row = pr->second.front();
        // Name and barcode are replaced only by truthy values. The category prefers the catalog
        // group over the store category name.
        if (truthy(row["name"])) it.name = row["name"];
        if (truthy(row["barcode"])) it.barcode = row["barcode"];
        auto g = t->groups.find(textOf(row, "catalogKey"));
        if (g != t->groups.end() && !g->second.empty())
          it.category = g->second;
        else if (truthy(row["categoryName"]))
          it.category = row["categoryName"];
        it.stock = member(row, "qty");
        if (!row["priceOut"].isNull()) it.priceOut = num(row["priceOut"]);
        it.outOfStock = num(row["qty"]) <= 0;
        start = member(row, "createdAt");
      }
      std::optional<RTime> st;
      // The first receipt in the branch is preferred over the product's creation time. A product
      // is new when that start lies within 45 days before the window's end.
      if (auto fi = firstIn.find(it.id); fi != firstIn.end())
        st = fi->second;
      else if (auto jt = jsTime(start))
        st = time_point_cast<system_clock::duration>(*jt);
      it.isNew = st && *st > to - hours(24 * 45);
    }
    double total = 0;
    // Negative metrics, such as losing profit, count as 0 in the total and in the shares.
    for (const auto& it : items) total += std::max(0.0, it.metric(metric));
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Highest metric first. Equal metrics keep the id order of the first query.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return items[a].metric(metric) > items[b].metric(metric); });
    double running = 0;
    for (size_t i : order) {
      Item& it = items[i];
      const double pct = total > 0 ? std::max(0.0, it.metric(metric)) / total * 100 : 0;
      running += pct;
      // The group comes from the unrounded running percentage including the product itself: up to
      // 80 is A, up to 95 is B, the rest C. The rounded figures are only for display.
      it.group = running <= 80 ? 0 : running <= 95 ? 1 : 2;
      it.share = two(pct);
      it.accShare = two(running);
    }
    json::Array out;
    double tProfit = 0, tQty = 0, tRevenue = 0;
    struct Agg {
      int64_t positions = 0;
      double metric = 0, revenue = 0, profit = 0;
    };
    Agg groups[3], cells[3][4];
    // Newcomers are counted among C products, out-of-stock ones among B and C, and out-of-stock A
    // products separately.
    int64_t newcomers = 0, outOfStock = 0, aOut = 0;
    for (size_t i : order) {
      const Item& it = items[i];
      tProfit += it.profit, tQty += it.qty, tRevenue += it.revenue;
      const int x = it.xyz == "X" ? 0 : it.xyz == "Y" ? 1 : it.xyz == "Z" ? 2 : 3;
      // Each product adds to its ABC group and to its matrix cell.
      for (Agg* a : {&groups[it.group], &cells[it.group][x]}) {
        a->positions += 1;
        a->metric += std::max(0.0, it.metric(metric));
        a->revenue += it.revenue;
        a->profit += it.profit;
      }
      if (it.isNew && it.group == 2) ++newcomers;
      if (it.outOfStock && it.group > 0) ++outOfStock;
      if (it.outOfStock && it.group == 0) ++aOut;
      out.push_back(json::Map{{"accShare", it.accShare},   {"barcode", it.barcode},
                              {"category", it.category},   {"cost", it.cost},
                              {"group", kGroups[it.group]}, {"isNew", it.isNew},
                              {"name", it.name},           {"outOfStock", it.outOfStock},
                              {"priceOut", it.priceOut},   {"productId", it.id},
                              {"profit", it.profit},       {"qty", it.qty},
                              {"revenue", it.revenue},     {"share", it.share},
                              {"soldWithoutStock", it.soldWithoutStock}, {"stock", it.stock},
                              {"xyz", it.xyz},             {"xyzHint", it.xyzHint}});
    }
    json::Array groupList, matrix;
    for (int g = 0; g < 3; ++g) {
      groupList.push_back(json::Map{{"group", kGroups[g]},
                                    {"positions", groups[g].positions},
                                    {"profit", groups[g].profit},
                                    {"revenue", groups[g].revenue},
                                    {"share", total > 0 ? jsRound(groups[g].metric / total * 1000) / 10 : 0.0}});
      for (int x = 0; x < 4; ++x)
        matrix.push_back(matrixCell(g, x, cells[g][x].positions, cells[g][x].revenue, cells[g][x].profit));
    }
    // from, to, metric and its label stay from the empty summary, and the counted fields are
    // overwritten.
    json::Map summary = abcEmptySummary(metric, from, to);
    summary.set("positions", static_cast<int64_t>(items.size()));
    summary.set("totals", json::Map{{"profit", tProfit}, {"qty", tQty}, {"revenue", tRevenue}});
    summary.set("groups", std::move(groupList));
    summary.set("matrix", std::move(matrix));
    summary.set("warnings", json::Map{{"aOutOfStock", aOut}, {"newcomers", newcomers}, {"outOfStock", outOfStock}});
    ok(w, 200, json::Map{{"items", std::move(out)}, {"summary", std::move(summary)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
