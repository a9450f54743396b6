/*
 * Answers the back office's read-only dictionary pages from the database. It serves a paged,
 * optionally filtered list of one dictionary with its total, the row counts per dictionary beside
 * the branch's recorded sync times, and one product's code history limited to the user's branch.
 * Each handler first passes nktQuery, so a refused query string reaches the fallback before any
 * database work.
 */
#include "catalog/nktdict/nktlocalread.h"

#include <cmath>
#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/settings.h"
#include "catalog/nktdict/nktdicts.h"

namespace catalog {

namespace {

// The nine dictionaries the cloud sync keeps, in its order.
constexpr const char* kNktDicts[] = {"oktru",   "tnved",   "country",           "measure_unit",  "clothes_type",
                                     "product_size_type", "package", "material_packaging", "packaging_type"};

}  // namespace

bool OwnsNktLocalRead(const net::Request& r) {
  if (r.method != "GET") return false;
  if (r.path == "/api/nkt/dict-items" || r.path == "/api/nkt/dict-status") return true;
  constexpr std::string_view prefix = "/api/nkt/products/";
  if (!startsWith(r.path, prefix)) return false;
  auto parts = segments(std::string_view(r.path).substr(prefix.size()));
  // Only ".../<id>/history" with a valid record id is owned; other paths stay with the fallback.
  return parts.size() == 2 && recordID(parts[0]) && parts[1] == "history";
}

void nktDictItems(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  // The rules match the local search but with a top of 500, and a non-whole value goes to the
  // fallback. Example: limit=20 with page=3 gives OFFSET 40; page "0" becomes 1, and a page above
  // 1e9 goes to the fallback.
  double limit = jsNumberString(qv(*q, "limit"));
  if (std::isnan(limit) || limit == 0) limit = 50;
  limit = std::max(1.0, std::min(500.0, limit));
  double page = jsNumberString(qv(*q, "page"));
  if (std::isnan(page) || page == 0) page = 1;
  page = std::max(1.0, page);
  if (limit != std::floor(limit) || page != std::floor(page) || page > 1e9) return p.fallback(w, r);
  const std::string dict = qv(*q, "dict");
  const std::string text = jsTrim(qv(*q, "q"));
  std::string filter = "dict = ?";
  sqlitedb::Args args{sqlitedb::Arg(dict)};
  // The text is bound three times: as a code prefix and as a substring of name and of name_kk.
  // Retired rows are included, with retired_at in each item.
  if (!text.empty()) {
    filter +=
        " AND (code LIKE CONCAT(?, '%') OR name LIKE CONCAT('%', ?, '%') OR name_kk LIKE CONCAT('%', ?, '%'))";
    for (int i = 0; i < 3; ++i) args.push_back(sqlitedb::Arg(text));
  }
  const int64_t lim = static_cast<int64_t>(limit), pg = static_cast<int64_t>(page);
  try {
    sqlitedb::Args rowArgs = args;
    rowArgs.push_back(sqlitedb::Arg(lim));
    rowArgs.push_back(sqlitedb::Arg((pg - 1) * lim));
    auto items = rowsAsMapsv(r.ctx, p.db(),
                             "SELECT code, name, name_kk, retired_at FROM nkt_dict_items WHERE " + filter + " ORDER BY " +
                                 (text.empty() ? "code ASC, id ASC" : "name ASC, id ASC") + " LIMIT ? OFFSET ?",
                             rowArgs);
    // The count uses the same filter without limit and offset, so total counts every matching row.
    auto total = p.db().queryRowv(r.ctx, "SELECT COUNT(*) FROM nkt_dict_items WHERE " + filter, args);
    ok(w, 200,
       json::Map{{"items", std::move(items)}, {"total", total ? (*total)[0].asInt() : 0}, {"page", pg}, {"limit", lim}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void nktDictStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  try {
    std::map<std::string, int64_t> counts;
    // These counts include retired rows.
    for (const auto& row : p.db().query(r.ctx, "SELECT dict, COUNT(*) n FROM nkt_dict_items GROUP BY dict"))
      counts[row[0].asText()] = row[1].asInt();
    auto synced = settingAny(p, r.ctx, u.BranchID, "nkt.dict_synced_at");
    // A stored value that is not an object reads as having no sync times.
    json::Value state = synced && synced->isAnyObject() ? *synced : json::Value(json::Map{});
    json::Array out;
    // The answer lists exactly these nine dictionaries in this order, each with count 0 and a null
    // syncedAt when unfilled. Other dictionaries in the table are not reported.
    for (const char* d : kNktDicts) {
      const json::Value v = member(state, d);
      auto it = counts.find(d);
      out.push_back(json::Map{{"dict", d},
                              {"count", it == counts.end() ? int64_t(0) : it->second},
                              {"syncedAt", truthy(v) ? v : json::Value()}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void nktCodeHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  try {
    // The join with products keeps out another branch's product, whose id gives an empty list
    // rather than an error. Entries come newest first, ties by id.
    ok(w, 200,
       rowsAsMaps(r.ctx, p.db(),
                  "SELECT h.id AS id, h.product_id AS product_id, h.code_type AS code_type, h.value AS value, "
                  "h.status AS status, h.source AS source, h.created_at AS created_at "
                  "FROM nkt_code_history h JOIN products pr ON pr.id = h.product_id "
                  "WHERE h.product_id = ? AND pr.branch_id = ? ORDER BY h.created_at DESC, h.id ASC",
                  r.pathValue("id"), u.BranchID));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
