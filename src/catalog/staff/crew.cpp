#include "catalog/staff/crew.h"

#include "catalog/core/answers.h"
#include "catalog/core/products.h"
#include "catalog/sales/saleview.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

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
  if (!saleSettingOn(p, ctx, branchId, "payroll.split_equal")) return {};
  auto role = p.db().queryRow(ctx, "SELECT role FROM users WHERE id = ?", sellerId);
  if (role && (*role)[0].asText() == "owner") return {};
  if (p.db().queryRow(ctx, "SELECT 1 FROM channel_orders WHERE sale_id = ? LIMIT 1", saleId)) return {};
  return openCrew(p, ctx, branchId);
}

std::string crewSeller(Products& p, const platform::Context& ctx, std::string_view branchId,
                       std::string_view userId) {
  auto crew = openCrew(p, ctx, branchId);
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

void saleCrewSet(Products& p, const platform::Context& ctx, std::string_view saleId,
                 const std::vector<std::string>& userIds) {
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    tx.exec(ctx, "DELETE FROM sale_crew WHERE sale_id = ?", saleId);
    crewWrite(ctx, dbtx(tx), saleId, userIds);
  });
}

}  // namespace catalog
