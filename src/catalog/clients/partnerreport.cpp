// The partner purchase card and the partner report.
#include "catalog/clients/partnerreport.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "catalog/clients/clientgroups.h"
#include "catalog/clients/clients.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/product/productlist.h"
#include "catalog/reports/reportrange.h"
#include "net/router.h"

namespace catalog {

namespace {

// The clause uses the alias s, so every query that appends it must name sales as s.
constexpr const char* kCounted = "s.status IN ('completed', 'returned', 'partial_returned', 'debt')";

// Zero-pads the month: year 2024, month 3 gives "2024-03". Both bucketing and lookup go through
// this function, so their keys match.
std::string monthKey(const LocalDate& d) { return fmt::format("{:04}-{:02}", d.year, d.month); }

}  // namespace

// Builds one partner's card: lifetime sums, the 30-day net, up to ten products net of returns,
// twelve monthly buckets, the last purchase time and the open credit.
void partnerPurchases(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const std::string& br = u.BranchID;
  try {
    auto row = clientRow(r.ctx, p.db(), id, br);
    // A client that exists but is not a partner gets the same 404 as a missing one.
    if (!row || !(*row)["isPartner"].asBool()) return bad(w, 404, "Партнёр не найден");
    const auto now = std::chrono::system_clock::now();
    auto all = partnerStats(p, r.ctx, br, id, std::nullopt, std::nullopt);
    auto last30 = partnerStats(p, r.ctx, br, id, now - std::chrono::hours(24 * 30), std::nullopt);
    // Profit is included only for users allowed cash.view_all.
    const bool withProfit = u.Can({"cash.view_all"});
    auto ai = all.find(id);
    json::Map card = statOut(ai == all.end() ? nullptr : &ai->second, withProfit);
    auto li = last30.find(id);
    // A partner with nothing in the last 30 days gets 0.
    card.set("net30", li == last30.end() ? 0.0 : round2(li->second.Total - li->second.Returns));

    struct Top {
      std::string productId;
      json::Value name;
      double qty = 0, total = 0;
    };
    std::vector<Top> sold;
    // All-time sold quantity and total per product, over counted sales only. The LEFT JOIN keeps
    // lines whose product row is gone, and their name is null.
    for (const auto& t : p.db().query(r.ctx,
                                      std::string("SELECT si.product_id, pr.name, COALESCE(SUM(si.qty), 0), "
                                                  "COALESCE(SUM(si.total), 0) FROM sale_items si JOIN sales s ON s.id "
                                                  "= si.sale_id LEFT JOIN products pr ON pr.id = si.product_id WHERE "
                                                  "s.client_id = ? AND ") +
                                          kCounted + " GROUP BY si.product_id, pr.name ORDER BY si.product_id",
                                      id))
      sold.push_back(Top{t[0].asText(), t[1].isNull() ? json::Value() : json::Value(t[1].asText()), t[2].asDouble(),
                         t[3].asDouble()});
    std::map<std::string, std::pair<double, double>> back;
    // Returned quantity and total per product, matched through the returned sale item. This query
    // filters by client only, not by sale status.
    for (const auto& t : p.db().query(r.ctx,
                                      "SELECT si.product_id, COALESCE(SUM(ri.qty), 0), COALESCE(SUM(ri.total), 0) FROM "
                                      "return_items ri JOIN returns rt ON rt.id = ri.return_id JOIN sales s ON s.id = "
                                      "rt.sale_id JOIN sale_items si ON si.id = ri.sale_item_id WHERE s.client_id = ? "
                                      "GROUP BY si.product_id",
                                      id))
      back[t[0].asText()] = {t[1].asDouble(), t[2].asDouble()};
    std::vector<Top> kept;
    // Each Top is copied, so sold stays unchanged. A product with 5 sold and 5 returned nets 0 and
    // drops out.
    for (auto t : sold) {
      auto b = back.find(t.productId);
      if (b != back.end()) {
        t.qty -= b->second.first;
        t.total -= b->second.second;
      }
      if (t.qty > 0) kept.push_back(std::move(t));
    }
    // Sorts by net quantity descending, then by net total. stable_sort keeps the query's
    // product_id order for full ties.
    std::stable_sort(kept.begin(), kept.end(), [](const Top& a, const Top& b) {
      if (a.qty != b.qty) return a.qty > b.qty;
      return a.total > b.total;
    });
    json::Array top;
    // Only the first ten products are sent.
    for (size_t i = 0; i < kept.size() && i < 10; ++i)
      top.push_back(json::Map{{"productId", kept[i].productId},
                              {"name", kept[i].name},
                              {"qty", kept[i].qty},
                              {"total", round2(kept[i].total)}});
    card.set("top", std::move(top));

    const LocalDate today = localDate(now);
    // Sets the start to the first day of the month eleven months back. The month passed can be
    // zero or negative: for March it is 3 - 11 = -8.
    const RTime start = localAt(today.year, today.month - 11, 1);
    struct Bucket {
      int64_t checks = 0;
      double total = 0, returns = 0;
    };
    std::map<std::string, Bucket> buckets;
    // Each counted sale goes into the local month of its effective date. Rows whose time does not
    // read are skipped.
    for (const auto& t : rowsAsMaps(r.ctx, p.db(),
                                    std::string("SELECT COALESCE(s.debt_at, s.completed_at, s.created_at) AS at, "
                                                "s.total_net FROM sales s WHERE s.client_id = ? AND ") +
                                        kCounted + " AND COALESCE(s.debt_at, s.completed_at, s.created_at) >= ?",
                                    id, start)) {
      auto at = exprTime(t["at"]);
      if (!at) continue;
      auto& b = buckets[monthKey(localDate(*at))];
      b.checks += 1;
      b.total += num(t["totalNet"]);
    }
    // Returns land in the month they were created, not the month of their sale, and lower that
    // month's net.
    for (const auto& t : p.db().query(r.ctx,
                                      "SELECT rt.created_at, rt.total_return FROM returns rt JOIN sales s ON s.id = "
                                      "rt.sale_id WHERE s.client_id = ? AND rt.created_at >= ?",
                                      id, start)) {
      auto at = t[0].time();
      if (!at) continue;
      buckets[monthKey(localDate(*at))].returns += t[1].asDouble();
    }
    json::Array months;
    for (int i = 0; i < 12; ++i) {
      // Runs from the oldest month (i = 0) to the current one (i = 11). A month with no sales or
      // returns answers 0 checks and 0 net.
      const LocalDate d = localDate(localAt(today.year, today.month - 11 + i, 1, 12));
      const std::string k = monthKey(d);
      auto b = buckets.find(k);
      const Bucket bk = b == buckets.end() ? Bucket{} : b->second;
      months.push_back(json::Map{{"month", k}, {"checks", bk.checks}, {"net", round2(bk.total - bk.returns)}});
    }
    card.set("months", std::move(months));
    // Both lookups load every partner of the branch, then pick this one.
    auto last = partnerLast(p, r.ctx, br);
    auto lt = last.find(id);
    card.set("lastSaleAt", lt == last.end() ? json::Value() : json::Value(isoTime(lt->second)));
    auto debts = partnerDebts(p, r.ctx, br);
    auto dt = debts.find(id);
    // A partner with no open credit sale shows a debt of 0.
    card.set("debt", dt == debts.end() ? 0.0 : dt->second);
    ok(w, 200, std::move(card));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Filters partners by group and leaves out inactive partners with nothing in the period. Each row
// joins statOut with contact, group, debt and last sale, and the kept rows are summed into one
// total.
PartnersReport partnersReportData(Products& p, const platform::Context& ctx, const std::string& branch, StatTime from,
                                  StatTime to, const std::string& group, bool withProfit) {
  std::map<std::string, std::string> groupNames;
  // A client group_id missing from this map counts as no group.
  for (const auto& g : groupRows(p, ctx, branch)) groupNames[textOf(g, "id")] = textOf(g, "name");
  json::Array partners = rowsAsMaps(ctx, p.db(),
                                    "SELECT id, name, phone, group_id, is_active FROM clients WHERE branch_id = ? AND "
                                    "is_partner = 1",
                                    branch);
  auto stats = partnerStats(p, ctx, branch, "", from, to);
  auto last = partnerLast(p, ctx, branch);
  auto debts = partnerDebts(p, ctx, branch);
  struct Row {
    json::Map m;
    double net = 0;
    std::string name;
  };
  std::vector<Row> rows;
  partnerStat sum;
  double debtSum = 0;
  for (const auto& c : partners) {
    const std::string id = textOf(c, "id");
    const std::string gid = textOf(c, "groupId");
    auto g = groupNames.find(gid);
    const bool known = !gid.empty() && g != groupNames.end();
    // "none" keeps only partners without a known group. Any other non-empty value keeps only
    // members of that exact group, so an unknown id yields no rows.
    if (group == "none" && known) continue;
    if (!group.empty() && group != "none" && (!known || gid != group)) continue;
    auto st = stats.find(id);
    const partnerStat* s = st == stats.end() ? nullptr : &st->second;
    const bool active = c["isActive"].isBool() && c["isActive"].asBool();
    // Inactive partners stay only with checks or returns in the period. Active partners appear
    // even when all their sums are zero.
    if (!active && !(s && (s->Checks != 0 || s->Returns != 0))) continue;
    Row row;
    row.m = statOut(s, withProfit);
    row.m.set("id", id);
    row.m.set("name", member(c, "name"));
    row.m.set("phone", member(c, "phone"));
    row.m.set("isActive", active);
    row.m.set("groupId", known ? json::Value(gid) : json::Value());
    row.m.set("group", known ? json::Value(g->second) : json::Value());
    auto d = debts.find(id);
    const double debt = d == debts.end() ? 0.0 : d->second;
    row.m.set("debt", debt);
    auto lt = last.find(id);
    row.m.set("lastSaleAt", lt == last.end() ? json::Value() : json::Value(isoTime(lt->second)));
    // net is stored unrounded. The sort compares round2 of it, so nets equal to the cent fall back
    // to name order.
    row.net = s ? s->Total - s->Returns : 0.0;
    row.name = textOf(c, "name");
    // The total adds up only the rows kept.
    if (s) {
      sum.Checks += s->Checks;
      sum.Total += s->Total;
      sum.Returns += s->Returns;
      sum.Units += s->Units;
      sum.Profit += s->Profit;
    }
    // Debt is not bounded by the period, so the debt total covers every kept partner's current
    // open credit.
    debtSum += debt;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const double na = round2(a.net), nb = round2(b.net);
    if (na != nb) return na > nb;
    return a.name < b.name;
  });
  PartnersReport out;
  for (auto& r : rows) out.rows.push_back(std::move(r.m));
  out.total = statOut(&sum, withProfit);
  out.total.set("debt", round2(debtSum));
  // The partner count equals the number of rows.
  out.total.set("partners", static_cast<int64_t>(out.rows.size()));
  return out;
}

void partnersReport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, bool asXlsx) {
  auto q = expressQuery(r.rawQuery);
  ReportRange range;
  if (q) range = resolveRange(*q, std::chrono::system_clock::now());
  // A query that does not parse or does not resolve to a period gets 400 before any database work.
  if (!q || !range.ok) return bad(w, 400, "Укажите период: с какого дня по какой");
  const bool withProfit = u.Can({"cash.view_all"});
  const std::string group = (*q)["group"];
  try {
    PartnersReport rep = partnersReportData(p, r.ctx, u.BranchID, range.from, range.to, group, withProfit);
    // The workbook path returns before the groups list is loaded, because that list is only part
    // of the JSON answer.
    if (asXlsx) return sendPartnersXlsx(p, w, rep, range.from, range.to, withProfit);
    json::Array groups;
    // Lists every group of the branch, whatever group filter was applied.
    for (const auto& g : groupRows(p, r.ctx, u.BranchID))
      groups.push_back(json::Map{{"id", member(g, "id")}, {"name", member(g, "name")}});
    ok(w, 200,
       json::Map{{"from", localYMD(range.from)},
                 {"to", localYMD(range.to)},
                 {"rows", std::move(rep.rows)},
                 {"total", std::move(rep.total)},
                 {"groups", std::move(groups)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

namespace {

void reportJSON(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  partnersReport(p, w, r, u, false);
}
void reportXlsx(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  partnersReport(p, w, r, u, true);
}

}  // namespace

// Both report routes need reports.daily, while the purchase card needs pos.sell.
void routePartnerReport(Products& p) {
  auto& m = *p.mux;
  m.handle("GET /api/client-groups/purchases/{id}", auth(p, "pos.sell", partnerPurchases));
  m.handle("GET /api/client-groups/report", auth(p, "reports.daily", reportJSON));
  m.handle("GET /api/client-groups/report.xlsx", auth(p, "reports.daily", reportXlsx));
}

}  // namespace catalog
