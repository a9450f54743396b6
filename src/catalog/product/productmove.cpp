#include "catalog/product/productmove.h"

#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/productload.h"
#include "catalog/product/productsearch.h"

namespace catalog {

namespace {

constexpr size_t kChunk = 1000;

// A grouped sum read as text and parsed as a decimal number; NULL, empty or
// unparsable text gives 0.
double sumOf(const sqlitedb::Value& v) {
  if (v.isInt()) return static_cast<double>(v.i());
  if (v.isDouble()) return v.d();
  const std::string t = v.asText();
  if (t.empty()) return 0;
  double d = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, d);
  if (ec != std::errc() || ptr != e) return 0;
  return d;
}

enum class Step { received, sold, returned };

void applySums(const sqlitedb::Result& res, std::map<std::string, Move>& out, Step step) {
  for (const auto& row : res) {
    auto it = out.find(row[0].asText());
    if (it == out.end()) continue;
    const double s = sumOf(row[1]);
    Move& m = it->second;
    switch (step) {
      case Step::received: m.received = s; break;
      case Step::sold: m.sold = s; break;
      case Step::returned: m.sold = std::max(0.0, m.sold - s); break;
    }
  }
}

// A model's text column when it is a non-empty text, else null.
json::Value textOrNull(const json::Value& m, std::string_view key) {
  const json::Value& v = m[key];
  if (v.isString() && !v.asString().empty()) return v;
  return nullptr;
}

// The search condition on product_models.
SqlPart modelSearch(const std::string& text) {
  const std::string t = jsTrim(text);
  static const std::string kVariant =
      "EXISTS (SELECT 1 FROM products v WHERE v.model_id = product_models.id AND v.barcode LIKE ? AND v.is_active = 1)";
  if (allDigits(t)) {
    return SqlPart{"(name LIKE ? OR short_code LIKE ? OR barcode LIKE ? OR " + kVariant + ")",
                   {"%" + t + "%", t + "%", t + "%", t + "%"}};
  }
  SqlPart name = nameWords(t, "");
  SqlPart out{"((" + name.text + ") OR brand LIKE ? OR barcode LIKE ? OR " + kVariant + " OR short_code = ?)",
              std::move(name.args)};
  out.args.emplace_back("%" + t + "%");
  out.args.emplace_back(t + "%");
  out.args.emplace_back(t + "%");
  out.args.emplace_back(jsUpper(t));
  return out;
}

}  // namespace

std::map<std::string, Move> stockMovement(Products& p, const platform::Context& ctx, const std::string& branch,
                                          const std::vector<std::string>& ids) {
  std::map<std::string, Move> out;
  for (const auto& id : ids) out.emplace(id, Move{});
  // Received: "+branch_id" keeps the planner on the product index (the
  // branch index holds every batch of the branch). Sold: each line's sale is
  // checked by its key, rather than listing every sale of the branch first.
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - start);
    std::string in = "(";
    in += marks(n);
    in += ")";
    sqlitedb::Args args;
    args.reserve(n + 1);

    args.emplace_back(branch);
    for (size_t i = 0; i < n; ++i) args.emplace_back(ids[start + i]);
    applySums(p.db().queryv(ctx,
                            "SELECT product_id, SUM(qty_received) FROM product_batches WHERE +branch_id = ? AND "
                            "product_id IN " + in + " GROUP BY product_id",
                            args),
              out, Step::received);

    args.clear();
    for (size_t i = 0; i < n; ++i) args.emplace_back(ids[start + i]);
    args.emplace_back(branch);
    applySums(p.db().queryv(ctx,
                            "SELECT si.product_id, SUM(si.qty) FROM sale_items si WHERE si.product_id IN " + in +
                                "\n  AND EXISTS (SELECT 1 FROM sales s WHERE s.id = si.sale_id AND s.branch_id = ? AND "
                                "s.status IN ('completed','partial_returned','returned')) GROUP BY si.product_id",
                            args),
              out, Step::sold);
    applySums(p.db().queryv(ctx,
                            "SELECT ri.product_id, SUM(ri.qty) FROM return_items ri WHERE ri.product_id IN " + in +
                                "\n  AND ri.return_id IN (SELECT id FROM returns WHERE branch_id = ?) GROUP BY "
                                "ri.product_id",
                            args),
              out, Step::returned);
  }
  return out;
}

ModelRows modelRows(Products& p, const platform::Context& ctx, const QueryValues& q, const std::string& branch,
                    std::int64_t page, std::int64_t limit) {
  const bool onlyModels = qv(q, "onlyModels") == "true";
  const bool withVariants = qv(q, "withVariants") == "true";

  // 1, 2: the conditions on product_models.
  SqlPart w{"branch_id = ? AND is_active = 1", {branch}};
  if (const std::string& s = qv(q, "search"); !s.empty()) {
    SqlPart c = modelSearch(s);
    w.text += " AND " + c.text;
    w.args.insert(w.args.end(), c.args.begin(), c.args.end());
  }
  if (const std::string& c = qv(q, "categoryId"); !c.empty()) {
    w.text += " AND category_id = ?";
    w.args.emplace_back(c);
  }

  // 3: the models of the page (without onlyModels always the first ones).
  std::string sql = "SELECT * FROM product_models WHERE " + w.text + " ORDER BY name ASC, id ASC LIMIT ?";
  sqlitedb::Args args = w.args;
  args.emplace_back(limit);
  if (onlyModels) {
    sql += " OFFSET ?";
    args.emplace_back((page - 1) * limit);
  }
  json::Array models = rowsAsMapsv(ctx, p.db(), sql, args);

  // 4: their active variants.
  std::vector<std::string> modelIds;
  modelIds.reserve(models.size());
  for (const auto& m : models) modelIds.push_back(str(m["id"]));
  const std::string order = withVariants
                                ? " ORDER BY model_id, (size GLOB '[0-9]*') DESC, CAST(size AS REAL), size, color, id"
                                : " ORDER BY model_id, id";
  Grouped variants = groupIn(ctx, p.db(), "SELECT * FROM products WHERE is_active = 1 AND model_id IN ", modelIds,
                             order, "modelId");

  // 5, 6: every variant in model order, completed when they are answered.
  json::Array all;
  std::vector<std::pair<size_t, size_t>> ranges;  // per model: [begin, end) in all
  std::vector<std::string> variantIds;
  for (const auto& id : modelIds) {
    const size_t begin = all.size();
    if (auto it = variants.find(id); it != variants.end()) {
      for (auto& v : it->second) {
        variantIds.push_back(str(std::as_const(v)["id"]));
        all.push_back(std::move(v));
      }
    }
    ranges.emplace_back(begin, all.size());
  }
  if (withVariants) fillProducts(p, ctx, all, false);

  // 7: their movement.
  const auto moves = stockMovement(p, ctx, branch, variantIds);

  // 8: one row per model with at least one active variant.
  ModelRows out;
  for (size_t mi = 0; mi < models.size(); ++mi) {
    const auto [begin, end] = ranges[mi];
    if (begin == end) continue;
    const json::Value& m = models[mi];
    std::vector<double> ins, outs;
    double qty = 0, qtyMin = 0, received = 0, sold = 0;
    json::Array sizes, colors;
    std::set<std::string> seenSizes, seenColors;
    json::Array rows;
    for (size_t i = begin; i < end; ++i) {
      const json::Value& v = all[i];
      const double pin = num(v["priceIn"]), pout = num(v["priceOut"]);
      if (pin > 0) ins.push_back(pin);
      if (pout > 0) outs.push_back(pout);
      qty += num(v["qty"]);
      qtyMin = std::max(qtyMin, num(v["qtyMin"]));
      if (auto it = moves.find(str(v["id"])); it != moves.end()) {
        received += it->second.received;
        sold += it->second.sold;
      }
      const std::string size = str(v["size"]), color = str(v["color"]);
      if (!size.empty() && seenSizes.insert(size).second) sizes.emplace_back(size);
      if (!color.empty() && seenColors.insert(color).second) colors.emplace_back(color);
      if (withVariants) rows.push_back(v);
    }
    const double priceIn = ins.empty() ? 0 : minOf(ins);
    const double priceOut = outs.empty() ? 0 : minOf(outs);
    const double priceMax = outs.empty() ? 0 : maxOf(outs);
    const std::string id = str(m["id"]);
    json::Map row{
        {"barcode", textOrNull(m, "barcode")},
        {"barcodesFull", json::Array{}},
        {"brand", m["brand"]},
        {"color", nullptr},
        {"colors", std::move(colors)},
        {"gtin", textOrNull(m, "gtin")},
        {"id", "model:" + id},
        {"isModel", true},
        {"marginPercent", calcMargin(priceIn, priceOut)},
        {"modelId", id},
        {"name", m["name"]},
        {"ntin", textOrNull(m, "ntin")},
        {"photoUrl", textOrNull(m, "photoUrl")},
        {"priceIn", priceIn},
        {"priceMax", priceMax},
        {"priceOut", priceOut},
        {"qty", qty},
        {"qtyMin", qtyMin},
        {"received", received},
        {"shortCode", m["shortCode"]},
        {"size", nullptr},
        {"sizes", std::move(sizes)},
        {"sold", sold},
        {"variantsCount", static_cast<std::int64_t>(end - begin)},
    };
    if (withVariants) row.set("variants", std::move(rows));
    out.rows.emplace_back(std::move(row));
  }

  // 9: the model count for paging through models alone.
  if (onlyModels) {
    auto r = p.db().queryRowv(ctx, "SELECT COUNT(*) FROM product_models WHERE " + w.text, w.args);
    out.count = r ? (*r)[0].asInt() : 0;
  }
  return out;
}

double calcMargin(double priceIn, double priceOut) {
  if (priceIn <= 0) return 0;
  const double m = (priceOut - priceIn) / priceIn * 100;
  double r = jsRound(m * 100) / 100;
  if (r < -100) r = -100;
  if (r > 9999999.99) r = 9999999.99;
  return r;
}

double minOf(const std::vector<double>& xs) {
  double m = xs.at(0);
  for (double x : xs) {
    if (std::isnan(x)) return x;
    if (x < m) m = x;
  }
  return m;
}

double maxOf(const std::vector<double>& xs) {
  double m = xs.at(0);
  for (double x : xs) {
    if (std::isnan(x)) return x;
    if (x > m) m = x;
  }
  return m;
}

}  // namespace catalog
