#pragma once
// The shift crew and the sale crew: who sold a receipt when the staff share
// sales equally.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/dbtx.h"
#include "platform/context.h"

namespace catalog {

class Products;

// With "payroll.split_equal" true, a seller whose role is not "owner" and no
// marketplace order naming the receipt: the user ids of the branch's open
// shift crew (members not yet left) in joining order; else none.
std::vector<std::string> crewSnapshot(Products& p, const platform::Context& ctx, std::string_view branchId,
                                      std::string_view saleId, std::string_view sellerId);

// The user when the open shift crew is empty or holds them, else the crew
// member who joined last.
std::string crewSeller(Products& p, const platform::Context& ctx, std::string_view branchId,
                       std::string_view userId);

// One sale_crew row per user id, in order; the first failure propagates.
void crewWrite(const platform::Context& ctx, const dbtx& q, std::string_view saleId,
               const std::vector<std::string>& userIds);

// Replaces the receipt's crew with these user ids in one transaction; on a
// failure the old crew stays.
void saleCrewSet(Products& p, const platform::Context& ctx, std::string_view saleId,
                 const std::vector<std::string>& userIds);

}  // namespace catalog
