/*
 * Keeps two records of who works a sale: the branch's open shift crew in shift_crew and each
 * receipt's crew in sale_crew. openCrew is the one reader of open members, and both crewSnapshot
 * and crewSeller build on it. crewSnapshot decides whether a sale gets a crew at all, and
 * crewSeller picks who counts as the seller. crewWrite and saleCrewSet write sale_crew through the
 * caller's dbtx, saleCrew reads it back in batches, and crewNamesBetween lists who joined over a
 * time range.
 */
#include "catalog/staff/crew.h"

#include "catalog/core/answers.h"
#include "catalog/core/products.h"
#include "catalog/dayclose/shiftclear.h"
#include "catalog/sales/saleview.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// Ordering by joined_at and then id keeps ties in a stable order, so back() in crewSeller always
// picks the same latest joiner.
std::vector<std::string> openCrew(Products& p, const platform::Context& ctx, std::string_view branchId) {
  std::vector<std::string> out;
  auto rows = p.db().query(ctx,
                           "SELECT user_id FROM shift_crew WHERE branch_id = ? AND left_at IS NULL "
                           "ORDER BY joined_at, id",
                           branchId);
  for (const auto& r : rows) out.push_back(r[0].asText());
  return out;
}

}  // namespace

std::vector<std::string> crewSnapshot(Products& p, const platform::Context& ctx, std::string_view branchId,
                                      std::string_view saleId, std::string_view sellerId) {
  // Each check returns an empty crew: setting off, seller an owner, or the sale tied to a channel
  // order. A seller with no users row has no role and passes the owner check.
  if (!saleSettingOn(p, ctx, branchId, "payroll.split_equal")) return {};
  auto role = p.db().queryRow(ctx, "SELECT role FROM users WHERE id = ?", sellerId);
  if (role && (*role)[0].asText() == "owner") return {};
  if (p.db().queryRow(ctx, "SELECT 1 FROM channel_orders WHERE sale_id = ? LIMIT 1", saleId)) return {};
  return openCrew(p, ctx, branchId);
}

std::string crewSeller(Products& p, const platform::Context& ctx, std::string_view branchId,
                       std::string_view userId) {
  auto crew = openCrew(p, ctx, branchId);
  // Example: with open crew [a, b], user b gets b and user c gets b (the last joiner); with no
  // crew open, c gets c.
  if (crew.empty()) return std::string(userId);
  for (const auto& c : crew)
    if (c == userId) return std::string(userId);
  return crew.back();
}

void crewWrite(const platform::Context& ctx, const dbtx& q, std::string_view saleId,
               const std::vector<std::string>& userIds) {
  for (const auto& u : userIds)
    q.exec(ctx, "INSERT INTO sale_crew (id, sale_id, user_id, created_at) VALUES (?, ?, ?, UTC_TIMESTAMP(3))",
           mysqldb::NewID(), saleId, u);
}

}  // namespace catalog

namespace catalog {

void saleCrewSet(const platform::Context& ctx, const dbtx& q, std::string_view saleId,
                 const std::vector<std::string>& userIds) {
  // Deleting first makes the call a full replacement, so an empty list leaves the receipt with no
  // crew.
  q.exec(ctx, "DELETE FROM sale_crew WHERE sale_id = ?", saleId);
  crewWrite(ctx, q, saleId, userIds);
}

std::map<std::string, std::vector<std::string>> saleCrew(const platform::Context& ctx, const Products& p,
                                                         const std::vector<std::string>& saleIds) {
  std::map<std::string, std::vector<std::string>> out;
  // Batches of at most 500 placeholders keep each IN list bounded, so 1200 ids run as 500, 500 and
  // 200. A sale with no crew rows, or with an owner as cashier, gets no map key. The LEFT JOIN
  // lets a sale whose users row is missing through with role NULL.
  for (std::size_t at = 0; at < saleIds.size(); at += 500) {
    const std::size_t n = std::min<std::size_t>(500, saleIds.size() - at);
    std::string sql =
        "SELECT sc.sale_id, sc.user_id FROM sale_crew sc JOIN sales s ON s.id = sc.sale_id "
        "LEFT JOIN users u ON u.id = s.user_id WHERE (u.role IS NULL OR u.role <> 'owner') AND sc.sale_id IN (";
    std::vector<sqlitedb::Arg> args;
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ", ?" : "?";
      args.emplace_back(saleIds[at + i]);
    }
    sql += ") ORDER BY sc.created_at, sc.id";
    for (const auto& r : p.db().queryv(ctx, sql, args)) out[r[0].asText()].push_back(r[1].asText());
  }
  return out;
}

}  // namespace catalog

namespace catalog {

std::vector<std::string> crewNamesBetween(Products& p, const platform::Context& ctx, std::string_view branch,
                                          std::chrono::system_clock::time_point from,
                                          std::chrono::system_clock::time_point to) {
  auto rows = p.db().query(ctx,
                           "SELECT u.name, MIN(sc.joined_at) AS first_join FROM shift_crew sc "
                           "JOIN users u ON u.id = sc.user_id "
                           "WHERE sc.branch_id = ? AND sc.joined_at >= ? AND sc.joined_at <= ? "
                           "GROUP BY sc.user_id, u.name ORDER BY first_join, u.name",
                           branch, from, to);
  std::vector<std::string> out;
  out.reserve(rows.size());
  // Grouping by user id yields one row per person, and a NULL name goes to shortName as JSON null.
  for (const auto& r : rows) out.push_back(shortName(r[0].isNull() ? json::Value() : json::Value(r[0].asText())));
  return out;
}

}  // namespace catalog
