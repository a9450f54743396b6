#include "catalog/product/productlist.h"

#include <charconv>
#include <chrono>
#include <utility>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/core/errors.h"
#include "catalog/core/productread.h"
#include "catalog/core/rowmaps.h"
#include "sqlitedb/searchindex.h"
#include "catalog/core/settings.h"
#include "catalog/product/productload.h"
#include "catalog/product/productmove.h"
#include "catalog/product/productsearch.h"
#include "catalog/product/productsummary.h"

namespace catalog {

namespace {

// How long one product list read may take the store.
constexpr std::chrono::seconds kListReadLimit{5};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component: "+" is a blank, "%XX" a byte; false for a bad escape.
bool unescapeQuery(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string joinWords(std::string_view s) {
  std::string out;
  for (const auto& w : jsWords(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool nineDigits(const std::string& s) { return s.size() <= 9 && allDigits(s); }

// A page or limit value: the decimal integer, or def when empty.
std::int64_t intOr(const std::string& s, std::int64_t def) {
  if (s.empty()) return def;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && ptr == s.data() + s.size() ? n : def;
}

}  // namespace

std::optional<QueryValues> expressQuery(std::string_view raw) {
  // 1: every pair decodes.
  std::map<std::string, std::vector<std::string>> all;
  std::string key, value;
  size_t start = 0;
  while (start <= raw.size()) {
    const size_t amp = raw.find('&', start);
    const std::string_view pair =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescapeQuery(k, key) || !unescapeQuery(v, value)) return std::nullopt;
    all[key].push_back(value);
  }
  // 2: at most 100 keys.
  if (all.size() > 100) return std::nullopt;
  // 3, 4: one value each, plain UTF-8 keys; search texts normalised.
  QueryValues out;
  for (auto& [k, vs] : all) {
    if (vs.size() != 1) return std::nullopt;
    if (k.find_first_of("[]") != std::string::npos) return std::nullopt;
    if (!ecmautf8::valid(k) || !ecmautf8::valid(vs[0])) return std::nullopt;
    std::string v = std::move(vs[0]);
    if (k == "search" || k == "q" || k == "query" || k == "term") v = joinWords(v);
    out.emplace(k, std::move(v));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> listQuery(std::string_view raw) {
  auto q = expressQuery(raw);
  if (!q) return std::nullopt;
  for (const char* k : {"page", "limit"}) {
    const std::string& v = qv(*q, k);
    if (!v.empty() && !nineDigits(v)) return std::nullopt;
  }
  return q;
}

json::Map listData(Products& p, const platform::Context& ctx, const QueryValues& q, const std::string& branch) {
  // 1: paging.
  std::int64_t page = intOr(qv(q, "page"), 1);
  if (page < 1) page = 1;
  std::int64_t limit = intOr(qv(q, "limit"), 50);
  if (limit > 2000) limit = 2000;

  // 2, 3: threshold and filter.
  const double threshold = lowStockThreshold(p, ctx, branch);
  const bool indexed = !qv(q, "search").empty() && sqlitedb::hasProductSearch(ctx, p.db());
  const Filter f = buildFilter(q, branch, threshold, indexed);

  // 4, 5: the page, newest first, and the total. One pass over the matching
  // products gives the page's ids and their count (sorting ids rather than
  // whole rows); the rows are then loaded by id. An empty first page means
  // nothing matched; only a page past the end (or a limit of 0) needs the
  // count on its own.
  sqlitedb::Args args = f.where.args;
  args.emplace_back(limit);
  args.emplace_back((page - 1) * limit);
  const auto pageIds = p.db().queryv(
      ctx, "SELECT id, COUNT(*) OVER () FROM products WHERE " + f.where.text +
               " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
      args);
  std::int64_t total = 0;
  json::Array items;
  if (pageIds.empty() && (page > 1 || limit <= 0)) {
    auto countRow = p.db().queryRowv(ctx, "SELECT COUNT(*) FROM products WHERE " + f.where.text, f.where.args);
    total = countRow ? (*countRow)[0].asInt() : 0;
  } else if (!pageIds.empty()) {
    total = pageIds[0][1].asInt();
    sqlitedb::Args byId;
    byId.reserve(pageIds.size());
    for (const auto& row : pageIds) byId.emplace_back(row[0].asText());
    items = loadProducts(p, ctx, false, "id IN (" + marks(byId.size()) + ") ORDER BY created_at DESC, id DESC", byId);
  }

  // 6: the totals block.
  json::Value sum;
  if (qv(q, "summary") == "1") sum = summary(p, ctx, branch, f);

  // 7: received and sold per product.
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(str(it["id"]));
  const auto moves = stockMovement(p, ctx, branch, ids);
  for (auto& it : items) {
    const auto m = moves.find(str(std::as_const(it)["id"]));
    const Move mv = m == moves.end() ? Move{} : m->second;
    it["received"] = mv.received;
    it["sold"] = mv.sold;
  }

  // 9: model rows on request.
  if (qv(q, "withModels") == "true") {
    ModelRows models = modelRows(p, ctx, q, branch, page, limit);
    if (qv(q, "onlyModels") == "true") {
      items = std::move(models.rows);
      total = models.count;
    } else {
      // The same first models head every page (the till relies on this shape).
      total += static_cast<std::int64_t>(models.rows.size());
      models.rows.insert(models.rows.end(), std::make_move_iterator(items.begin()),
                         std::make_move_iterator(items.end()));
      items = std::move(models.rows);
    }
  }

  // 8: the answer.
  return json::Map{
      {"items", std::move(items)}, {"limit", limit},    {"lowThreshold", threshold},
      {"page", page},              {"summary", std::move(sum)}, {"total", total},
  };
}

void list(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = listQuery(r.rawQuery);
  if (!q) {
    p.fallback(w, r);
    return;
  }
  if (searchTooLong(qv(*q, "search"))) return bad(w, 400, kSearchTooLong);
  json::Map data;
  try {
    // A list read that the store cannot finish in a few seconds is given up
    // (its statements stop at the deadline) rather than holding a pooled
    // connection that code lookups and sign-ins wait for.
    data = listData(p, r.ctx.withTimeout(kListReadLimit), *q, u.BranchID);
  } catch (const std::exception& e) {
    if (findError<ErrUnsupported>(e))
      p.fallback(w, r);
    else
      fail(p, w, e);
    return;
  }
  ok(w, 200, std::move(data));
}

}  // namespace catalog
