// The analytics dashboard and the revenue forecast.
#include "catalog/reports/analytics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/jsmap.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/product/producttree.h"
#include "catalog/reports/reports.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

using namespace std::chrono;

namespace {

// The sales counted as sold: completed, returned or partly returned ones of the branch, completed
// inside the closed window. The three placeholders take the branch, from and to, in that order.
constexpr const char* kSoldIn =
    "s.branch_id = ? AND s.status IN ('completed', 'returned', 'partial_returned') AND s.completed_at >= ? AND "
    "s.completed_at <= ?";
// The same window but without fully returned sales. The line items and the peak-hour counts read
// through it, so a fully returned check adds neither revenue nor a check to them.
constexpr const char* kKeptIn =
    "s.branch_id = ? AND s.status IN ('completed', 'partial_returned') AND s.completed_at >= ? AND s.completed_at <= ?";

size_t points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Counts code points by skipping UTF-8 continuation bytes (top bits 10) and cuts just before the
// lead byte of point n. For "абв" (6 bytes) and n = 2, the count reaches 2 at byte 4, so "аб" is
// returned. A text of n points or fewer comes back whole.
std::string cutPoints(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  return s;
}

// A canonical array index: digits without a leading zero (except "0").
bool canonicalIndex(const std::string& s, size_t& out) {
  // Empty texts, texts over ten characters and leading zeros are refused, so "01" and "007" are
  // not indexes while "0" is index 0. Any non-digit also fails.
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  out = n;
  return true;
}

// One active sale line of the window. product keeps the whole joined row (moved in), so attrText
// can read brand, size, season, color and attributes from it later.
struct Line {
  std::string productID, catalogKey, categoryID;
  int64_t qty = 0;
  double total = 0, priceIn = 0;
  json::Value product;
  std::string attr;  // the attribute text, when a code is asked for
};

// Per-product sums for the ABC classes. loss is filled only in the copies kept in the below-cost
// list.
struct AbcRow {
  std::string id;
  double revenue = 0, cost = 0, loss = 0;
  int64_t qty = 0;
};

// The attribute text of one line; false when it cannot be produced.
bool attrText(const json::Value& product, const std::string& code, std::string& out) {
  json::Value v;
  bool present = false;
  // The four column codes are read straight from the row and count as present even when the value
  // is null. A null then ends up as "Не указано".
  if (code == "size" || code == "season" || code == "brand" || code == "color") {
    v = member(product, code.c_str());
    present = true;
  } else {
    // Any other code is looked up in the parsed attributes value. For an object it is a key. For a
    // list it is a canonical index or "length".
    const json::Value raw = member(product, "attributes");
    const json::Value parsed = raw.isNull() ? json::Value() : jsonField(raw);
    // "constructor" and "__proto__" give false when an object lacks them as keys, and always give
    // false on a list. A false makes the whole report go to p.fallback.
    const bool protoKey = code == "constructor" || code == "__proto__";
    if (parsed.isAnyObject()) {
      if (const json::Value* m = parsed.get(code)) {
        v = *m;
        present = true;
      } else if (protoKey) {
        return false;
      }
    } else if (const json::Array* list = parsed.ifArray()) {
      size_t i = 0;
      if (protoKey) return false;
      // For a list of three values, code "2" picks the third, "3" finds nothing, and "length"
      // gives 3, later printed by jsNumText.
      if (canonicalIndex(code, i) && i < list->size()) {
        v = (*list)[i];
        present = true;
      } else if (code == "length") {
        v = static_cast<double>(list->size());
        present = true;
      }
    }
  }
  // out is the line's own attr field, so it is reset here and a value from another code cannot
  // carry over.
  out.clear();
  if (present && !v.isNull()) {
    auto t = attrString(v);
    // Objects, nested lists and numbers without a plain text have no text. The false return marks
    // the report as one that cannot be drawn.
    if (!t) return false;
    out = jsTrim(*t);
  }
  // Absent, null and blank values all fall into one "Не указано" bucket, which can also be chosen
  // as the filter value.
  if (out.empty()) out = "Не указано";
  return true;
}

// Both summaries must hold key, since get() is dereferenced unchecked. changePercent is null
// unless compare is set.
json::Value cardOf(const json::Map& cur, const json::Map& prev, const char* key, bool compare) {
  const double c = cur.get(key)->asDouble();
  return json::Map{{"value", *cur.get(key)},
                   {"changePercent", compare ? json::Value(changePercent(c, prev.get(key)->asDouble())) : json::Value()}};
}

}  // namespace

// Only GET on exactly these two paths counts as handled here.
bool OwnsAnalytics(const net::Request& r) {
  return r.method == "GET" && oneOf(r.path, {"/api/reports/analytics", "/api/reports/forecast"});
}

// Both endpoints need the "reports.analytics" permission through auth.
void routeAnalytics(Products& p) {
  p.mux->handle("GET /api/reports/analytics", auth(p, "reports.analytics", reportAnalytics));
  p.mux->handle("GET /api/reports/forecast", auth(p, "reports.analytics", reportForecast));
}

// Sums total_net per local calendar day of completed_at. Rows whose time cannot be read are
// skipped. The "YYYY-MM-DD" keys sort as dates, so the map iterates from the earliest day.
std::map<std::string, double> dailyRevenue(Products& p, const platform::Context& ctx, const std::string& branch,
                                           RTime from, RTime to, const std::string& channel) {
  std::map<std::string, double> out;
  for (const auto& row : p.db().query(ctx,
                                      std::string("SELECT s.completed_at, s.total_net FROM sales s WHERE ") + kSoldIn +
                                          channelClause(channel) + " ORDER BY s.id",
                                      branch, from, to))
    if (auto t = row[0].time()) out[localYMD(*t)] += row[1].asDouble();
  return out;
}

// The separator is added before the null check. ["a", null, "b"] therefore gives "a, , b", while a
// nested list anywhere fails the whole value.
std::optional<std::string> attrString(const json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isBool()) return std::string(v.asBool() ? "true" : "false");
  if (v.isNumber()) return jsNumText(v.asDouble());
  if (const json::Array* list = v.ifArray()) {
    std::string out;
    for (size_t i = 0; i < list->size(); ++i) {
      const json::Value& e = (*list)[i];
      if (i) out += ", ";
      if (e.isNull()) continue;
      if (e.isArray()) return std::nullopt;
      auto t = attrString(e);
      if (!t) return std::nullopt;
      out += *t;
    }
    return out;
  }
  return std::nullopt;
}

// The atomic flag makes the missing-file message appear once per process. Every caller then shares
// one static empty tree.
std::shared_ptr<const CatTree> treeOrEmpty(Products& p) {
  // A store without the category file still has its own categories: the
  // dashboard falls back to them instead of failing every request.
  static std::atomic<bool> logged{false};
  std::error_code ec;
  const std::string file = treeFile(p.installPath);
  // Only a definite "does not exist" gives the empty tree. When the existence check itself errors,
  // ec is set and tree(p) is tried instead.
  if (!std::filesystem::exists(file, ec) && !ec) {
    if (!logged.exchange(true)) platform::logf("[ОТЧЁТЫ] нет справочника категорий {}: группы по категориям магазина", file);
    static const auto empty = std::make_shared<const CatTree>();
    return empty;
  }
  return tree(p);
}

// Reads the query, then builds the cards, the channel split, the ABC classes and the below-cost
// list from the same line items. Next come the attribute breakdown and filter, the categories of
// the picked lines and the peak hours. The response goes out only if every attribute value could
// be printed.
void reportAnalytics(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ReportQuery rq = reportQuery(p, w, r);
  if (!rq.ok) return;
  const bool hasAttrValue = rq.q.count("attrValue") > 0;
  // Any byte of 0xF0 or above in attrValue ends the request through fallback. That range covers
  // every lead byte of a four-byte UTF-8 sequence.
  if (hasAttrValue)
    for (unsigned char c : rq.q["attrValue"])
      if (c >= 0xF0) return p.fallback(w, r);
  std::string channel = rq.q["channel"];
  // An unknown or missing channel is read as "all".
  if (channel != "all" && channel != "hall" && channel != "varad") channel = "all";
  const std::string& br = u.BranchID;
  try {
    SalesSummary cur = salesSummaryCh(p, r.ctx, br, rq.from, rq.to, channel);
    FixedExpenses fx = fixedExpenses(p, r.ctx, br, rq.from, rq.to);
    // byChannel always reads the hall summary, so when channel is already "hall" the current one
    // is reused instead of running a second query.
    SalesSummary hall = channel == "hall" ? cur : salesSummaryCh(p, r.ctx, br, rq.from, rq.to, "hall");
    const json::Value& vs = *hall.summary.get("varadShop");
    json::Map byChannel{{"hall", json::Map{{"revenue", *hall.summary.get("net")}, {"checks", *hall.summary.get("checksCount")}}},
                        {"varad", json::Map{{"revenue", vs["total"]}, {"checks", vs["checks"]}}}};
    // The previous period has the same length and ends 1 ms before from. For 1 March 00:00 to 31
    // March 23:59:59.999 in a non-leap year, it runs from 29 January 00:00 to 28 February
    // 23:59:59.999, not over calendar February.
    const RTime prevTo = rq.from - milliseconds(1);
    const RTime prevFrom = prevTo - (rq.to - rq.from);
    SalesSummary prev = salesSummaryCh(p, r.ctx, br, prevFrom, prevTo, channel);
    json::Array byDay;
    for (const auto& [d, v] : dailyRevenue(p, r.ctx, br, rq.from, rq.to, channel))
      byDay.push_back(json::Map{{"date", d}, {"value", round2(v)}});

    // Only active items of kept sales are read. ORDER BY si.id fixes the order in which products
    // and attribute values are first met.
    std::vector<Line> lines;
    for (auto& row : rowsAsMaps(r.ctx, p.db(),
                                std::string("SELECT si.product_id, si.qty, si.total, pr.category_id, pr.catalog_key, "
                                            "pr.price_in, pr.brand, pr.season, pr.size, pr.color, pr.attributes FROM "
                                            "sale_items si JOIN sales s ON s.id = si.sale_id JOIN products pr ON pr.id = "
                                            "si.product_id WHERE si.status = 'active' AND ") +
                                    kKeptIn + channelClause(channel) + " ORDER BY si.id",
                                br, rq.from, rq.to)) {
      Line l;
      l.productID = textOf(row, "productId");
      l.catalogKey = textOf(row, "catalogKey");
      l.categoryID = textOf(row, "categoryId");
      l.qty = asInt(row["qty"]);
      l.total = num(row["total"]);
      l.priceIn = num(row["priceIn"]);
      l.product = std::move(row);
      lines.push_back(std::move(l));
    }
    jsMap<AbcRow> rows;
    for (const auto& l : lines) {
      AbcRow& a = rows.add(l.productID);
      a.id = l.productID;
      a.revenue += l.total;
      a.qty += l.qty;
      a.cost += static_cast<double>(l.qty) * l.priceIn;
    }
    std::vector<AbcRow> all;
    for (const auto& k : rows.ordered()) all.push_back(*rows.find(k));
    std::vector<AbcRow> below;
    // A product is below cost only with a positive cost above its revenue. Cost 500 against
    // revenue 300 gives loss 200. The stable sort keeps the earlier order for equal losses.
    for (const auto& a : all)
      if (a.cost > 0 && a.cost > a.revenue) {
        AbcRow b = a;
        b.loss = a.cost - a.revenue;
        below.push_back(b);
      }
    std::stable_sort(below.begin(), below.end(), [](const AbcRow& x, const AbcRow& y) { return x.loss > y.loss; });
    std::vector<AbcRow> sorted = all;
    std::stable_sort(sorted.begin(), sorted.end(), [](const AbcRow& x, const AbcRow& y) { return x.revenue > y.revenue; });
    double total = 0;
    for (const auto& a : all) total += a.revenue;
    std::vector<AbcRow> cls[3];
    double cum = 0;
    // Each product's share includes its own revenue: up to 80% is A, up to 95% is B, the rest C.
    // With revenues 600, 250 and 150 of 1000, the shares 0.6, 0.85 and 1.0 give A, B and C. With a
    // zero total every product is C.
    for (const auto& a : sorted) {
      const double share = total > 0 ? (cum + a.revenue) / total : 1;
      cls[share <= 0.8 ? 0 : share <= 0.95 ? 1 : 2].push_back(a);
      cum += a.revenue;
    }
    std::vector<std::string> ids;
    for (const auto& c : cls)
      for (size_t i = 0; i < c.size() && i < 100; ++i) ids.push_back(c[i].id);
    for (size_t i = 0; i < below.size() && i < 50; ++i) ids.push_back(below[i].id);
    Grouped named = groupIn(r.ctx, p.db(), "SELECT id, name FROM products WHERE id IN ", ids, "", "id");
    auto nameOf = [&](const std::string& id) -> std::string {
      auto it = named.find(id);
      // A product without a row, or an empty group, gets an empty name.
      if (it == named.end() || it->second.empty()) return "";
      return textOf(it->second.front(), "name");
    };
    json::Map abc;
    const char* letters[3] = {"A", "B", "C"};
    for (int k = 0; k < 3; ++k) {
      double rev = 0;
      for (const auto& a : cls[k]) rev += a.revenue;
      rev = round2(rev);
      json::Array items;
      for (size_t i = 0; i < cls[k].size() && i < 100; ++i) {
        const AbcRow& a = cls[k][i];
        items.push_back(json::Map{{"id", a.id},
                                  {"name", nameOf(a.id)},
                                  {"revenue", round2(a.revenue)},
                                  {"qty", a.qty},
                                  {"share", total > 0 ? round2(a.revenue / total * 100) : 0.0}});
      }
      // count, revenue and share cover the whole class, while items holds at most its first 100
      // products.
      abc.set(letters[k], json::Map{{"count", static_cast<int64_t>(cls[k].size())},
                                    {"revenue", rev},
                                    {"share", total > 0 ? round2(rev / total * 100) : 0.0},
                                    {"items", std::move(items)}});
    }
    // The loss total sums every below-cost product, although only the first 50 are itemised.
    double lossSum = 0;
    json::Array belowItems;
    for (size_t i = 0; i < below.size(); ++i) {
      lossSum += below[i].loss;
      if (i < 50)
        belowItems.push_back(json::Map{{"id", below[i].id},
                                       {"name", nameOf(below[i].id)},
                                       {"qty", below[i].qty},
                                       {"revenue", round2(below[i].revenue)},
                                       {"cost", round2(below[i].cost)},
                                       {"loss", round2(below[i].loss)}});
    }
    json::Map belowCost{{"count", static_cast<int64_t>(below.size())}, {"loss", round2(lossSum)},
                        {"items", std::move(belowItems)}};

    // Attribute breakdown and filter.
    std::string code;
    // Only the bytes a-z, 0-9 and "_" are kept from the code. Everything else is dropped rather
    // than replaced, and the result is cut to 40 characters.
    for (char c : rq.q["attr"])
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') code += c;
    code = code.substr(0, std::min<size_t>(code.size(), 40));
    // The wanted value is cut to 120 code points and later compared byte for byte with each line's
    // attribute text.
    const std::string wanted = hasAttrValue ? cutPoints(rq.q["attrValue"], 120) : std::string();
    bool unrenderable = false;
    json::Value byAttr, attrFilter;
    std::vector<const Line*> picked;
    // By default every line is picked. Only a code with a non-empty value narrows the set, and the
    // category chart reads this set.
    for (const auto& l : lines) picked.push_back(&l);
    if (!code.empty()) {
      struct Acc {
        double revenue = 0, profit = 0;
        int64_t qty = 0;
      };
      jsMap<Acc> accs;
      // attrText runs for every line even after a failure, so all accumulators fill. The failure
      // is answered only after the remaining queries, at the unrenderable check.
      for (auto& l : lines) {
        if (!attrText(l.product, code, l.attr)) unrenderable = true;
        Acc& a = accs.add(l.attr);
        a.revenue += l.total;
        a.profit += l.total - static_cast<double>(l.qty) * l.priceIn;
        a.qty += l.qty;
      }
      struct Out {
        json::Map m;
        double revenue;
      };
      std::vector<Out> outs;
      // The values are ordered by rounded revenue, highest first. Ties keep the accumulator order,
      // and only the top 30 are sent.
      for (const auto& k : accs.ordered()) {
        const Acc& a = *accs.find(k);
        outs.push_back(Out{json::Map{{"value", k}, {"revenue", round2(a.revenue)}, {"profit", round2(a.profit)}, {"qty", a.qty}},
                           round2(a.revenue)});
      }
      std::stable_sort(outs.begin(), outs.end(), [](const Out& x, const Out& y) { return x.revenue > y.revenue; });
      json::Array list;
      for (size_t i = 0; i < outs.size() && i < 30; ++i) list.push_back(std::move(outs[i].m));
      byAttr = std::move(list);
      // Revenue and profit are rounded after each added line, not once at the end. lines counts
      // the matching items.
      if (!wanted.empty()) {
        picked.clear();
        double revenue = 0, profit = 0;
        int64_t qty = 0, n = 0;
        for (const auto& l : lines)
          if (l.attr == wanted) {
            picked.push_back(&l);
            revenue = round2(revenue + l.total);
            profit = round2(profit + l.total - static_cast<double>(l.qty) * l.priceIn);
            qty += l.qty;
            ++n;
          }
        attrFilter = json::Map{{"attr", code}, {"value", wanted}, {"revenue", revenue},
                               {"profit", profit}, {"qty", qty},   {"lines", n}};
      }
    }
    (void)points;

    // Categories.
    auto t = treeOrEmpty(p);
    // The store's categories are the branch's own ones plus those with no branch. A null name is
    // stored as empty text.
    std::map<std::string, std::string> storeCats;
    for (const auto& row : p.db().query(r.ctx, "SELECT id, name FROM categories WHERE branch_id = ? OR branch_id IS NULL", br))
      storeCats[row[0].asText()] = row[1].isText() ? row[1].asText() : std::string();
    struct Cat {
      std::string label;
      double revenue = 0, profit = 0;
    };
    jsMap<Cat> cats;
    // A line whose catalog key maps to a non-empty group is keyed "grp:" plus that group and
    // labelled with it. Otherwise it is keyed by its category id and labelled with the store name,
    // or "Без категории" when the name is missing or empty. Lines with no category at all share
    // the key "none".
    for (const Line* l : picked) {
      auto g = t->groups.find(l->catalogKey);
      const std::string group = g == t->groups.end() ? std::string() : g->second;
      const std::string key = !group.empty() ? "grp:" + group : !l->categoryID.empty() ? l->categoryID : "none";
      const bool fresh = !cats.contains(key);
      Cat& c = cats.add(key);
      if (fresh) {
        if (!group.empty()) {
          c.label = group;
        } else {
          auto sc = storeCats.find(key);
          c.label = !l->categoryID.empty() && sc != storeCats.end() && !sc->second.empty() ? sc->second : "Без категории";
        }
      }
      c.revenue += l->total;
      c.profit += l->total - static_cast<double>(l->qty) * l->priceIn;
    }
    json::Array categories;
    for (const auto& k : cats.ordered()) {
      const Cat& c = *cats.find(k);
      categories.push_back(json::Map{{"category", c.label}, {"revenue", round2(c.revenue)}, {"profit", round2(c.profit)}});
    }
    // Checks of kept sales per local hour. This query adds no channel clause.
    int64_t hours[24] = {};
    for (const auto& row : p.db().query(r.ctx, std::string("SELECT s.completed_at FROM sales s WHERE ") + kKeptIn, br,
                                        rq.from, rq.to))
      if (auto tm = row[0].time()) hours[localHour(*tm)] += 1;
    json::Array peak;
    for (int h = 0; h < 24; ++h) peak.push_back(json::Map{{"hour", h}, {"count", hours[h]}});
    // The fallback comes only after all queries have run, and replaces the whole JSON answer.
    if (unrenderable) return p.fallback(w, r);

    json::Array payTypes;
    const json::Value& byPayment = *cur.summary.get("byPayment");
    for (const auto& type : cur.paymentTypes) payTypes.push_back(json::Map{{"type", type}, {"value", byPayment[type]}});
    // The percentage changes are shown only when the previous period had at least one check.
    // Otherwise they are null.
    const bool compare = prev.summary.get("checksCount")->asInt() > 0;
    const double profitNow = cur.summary.get("profit")->asDouble();
    json::Map cards{{"revenue", cardOf(cur.summary, prev.summary, "net", compare)},
                    {"profit", cardOf(cur.summary, prev.summary, "profit", compare)},
                    {"margin", cardOf(cur.summary, prev.summary, "margin", compare)},
                    {"checks", cardOf(cur.summary, prev.summary, "checksCount", compare)},
                    {"avgCheck", cardOf(cur.summary, prev.summary, "avgCheck", compare)},
                    {"returns", cardOf(cur.summary, prev.summary, "returnsTotal", compare)},
                    {"netProfit", json::Map{{"value", round2(profitNow - fx.total)}}},
                    {"fixedExpenses", json::Map{{"value", fx.total}, {"perDay", *fx.summary.get("perDay")}}}};
    json::Map charts{{"revenueByDay", std::move(byDay)},  {"paymentTypes", std::move(payTypes)},
                     {"categories", std::move(categories)}, {"peakHours", std::move(peak)},
                     {"byAttr", std::move(byAttr)},        {"attrFilter", std::move(attrFilter)}};
    ok(w, 200,
       json::Map{{"range", rangeOut(rq.from, rq.to)},
                 {"channel", channel},
                 {"byChannel", std::move(byChannel)},
                 {"abc", std::move(abc)},
                 {"belowCost", std::move(belowCost)},
                 {"cards", std::move(cards)},
                 {"charts", std::move(charts)}});
  } catch (const std::exception& e) {
    // Any exception thrown while building the report is answered through fail.
    fail(p, w, e);
  }
}

// Keeps the query's range when from or to is given. Otherwise it moves the ends to the calendar
// period holding now.
ReportRange forecastRange(const ReportValues& q, RTime from, RTime to, RTime now) {
  auto has = [&](const char* k) {
    auto it = q.find(k);
    return it != q.end() && !it->second.empty();
  };
  ReportRange out{from, to, true};
  // A non-empty from or to wins over period.
  if (has("from") || has("to")) return out;
  auto it = q.find("period");
  const std::string period = it == q.end() ? "" : it->second;
  const LocalDate d = localDate(now);
  if (period == "week") {
    const std::time_t tt = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // Weeks start on Monday: Wednesday (tm_wday 3) goes back 2 days and Sunday (0) goes back 6.
    const int back = (tm.tm_wday + 6) % 7;
    out.from = localAt(d.year, d.month, d.day - back);
    out.to = localAt(d.year, d.month, d.day - back + 6, 23, 59, 59, 999);
  } else if (period == "month") {
    // Day 0 of the next month is passed as the last day of this one. For "month" and "year" only
    // the end moves, and from stays as read from the query.
    out.to = localAt(d.year, d.month + 1, 0, 23, 59, 59, 999);
  } else if (period == "quarter") {
    // The quarter's first month: May (5) gives (4 / 3) * 3 + 1 = 4. That makes April 1 the start
    // and day 0 of July, June 30, the end.
    const int first = (d.month - 1) / 3 * 3 + 1;
    out.from = localAt(d.year, first, 1);
    out.to = localAt(d.year, first + 3, 0, 23, 59, 59, 999);
  } else if (period == "year") {
    out.to = localAt(d.year, 12, 31, 23, 59, 59, 999);
  }
  return out;
}

namespace {

// The same local wall time one year earlier (29 February becomes 1 March).
RTime yearBefore(RTime t) {
  // The millisecond part is kept apart. For instants before the epoch the remainder is negative,
  // hence the +1000 below.
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  const std::time_t tt = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return localAt(tm.tm_year + 1900 - 1, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 static_cast<int>(ms < 0 ? ms + 1000 : ms));
}

}  // namespace

// Fits a straight line to the daily revenue of the days elapsed so far. It projects the remaining
// days of the range and compares the total with the hall revenue of the same window a year
// earlier.
void reportForecast(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ReportQuery rq = reportQuery(p, w, r);
  if (!rq.ok) return;
  const RTime now = system_clock::now();
  const ReportRange range = forecastRange(rq.q, rq.from, rq.to, now);
  try {
    auto byDay = dailyRevenue(p, r.ctx, u.BranchID, range.from, range.to, "all");
    const int64_t totalDays = periodDays(range.from, range.to);
    // Time runs from the start to now, or to the range end if that is earlier, counted in whole
    // days up and at least 1. 1 March 00:00 to 10 March 12:00 is 9.5 days, so 10. A range that
    // starts in the future also gives 1.
    const int64_t span = duration_cast<milliseconds>(std::min(now, range.to) - range.from).count();
    const int64_t elapsed = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(span) / 86400000.0)));
    std::vector<double> y;
    // Day i is looked up by the local date of from plus i·24 h. A day without sales counts as 0.
    for (int64_t i = 0; i < elapsed; ++i) {
      auto it = byDay.find(localYMD(range.from + milliseconds(i * 86400000)));
      y.push_back(it == byDay.end() ? 0.0 : it->second);
    }
    double sum = 0;
    for (double v : y) sum += v;
    const double dailyAvg = round2(sum / static_cast<double>(elapsed));
    // With a single elapsed day the line is flat at that day's revenue.
    double slope = 0, intercept = y[0];
    const double n = static_cast<double>(elapsed);
    if (elapsed >= 2) {
      double sx = 0, sy = 0, sxy = 0, sxx = 0;
      for (int64_t i = 0; i < elapsed; ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += y[static_cast<size_t>(i)];
        sxy += x * y[static_cast<size_t>(i)];
        sxx += x * x;
      }
      // Least squares over x = 0…n−1. For 10, 20, 30: sx = 3, sy = 60, sxy = 80, sxx = 5, den = 6,
      // slope = (240 − 180) / 6 = 10, intercept = (60 − 30) / 3 = 10.
      const double den = sxx * n - sx * sx;
      slope = den != 0 ? (sxy * n - sx * sy) / den : 0;
      intercept = (sy - sx * slope) / n;
    }
    double forecast = sum;
    // Days from elapsed to totalDays − 1 add their predicted value, never below 0. Continuing the
    // example with totalDays 5 adds 40 and 50, so the forecast is 60 + 90 = 150.
    for (int64_t j = elapsed; j < totalDays; ++j) forecast += std::max(0.0, slope * static_cast<double>(j) + intercept);
    // Last year's figure covers the hall channel only, and is compared with the rounded forecast.
    SalesSummary last = salesSummaryCh(p, r.ctx, u.BranchID, yearBefore(range.from), yearBefore(range.to), "hall");
    const double lastNet = last.summary.get("net")->asDouble();
    ok(w, 200,
       json::Map{{"range", rangeOut(range.from, range.to)},
                 {"elapsedDays", elapsed},
                 {"totalDays", totalDays},
                 {"soFar", round2(sum)},
                 {"dailyAvg", dailyAvg},
                 {"forecast", json::Map{{"realistic", round2(forecast)},
                                        {"byAverage", round2(static_cast<double>(totalDays) * dailyAvg)},
                                        {"trend", slope > 0 ? "up" : slope < 0 ? "down" : "flat"},
                                        {"slope", round2(slope)}}},
                 {"lastYear", json::Map{{"net", lastNet}, {"changePercent", changePercent(round2(forecast), lastNet)}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
