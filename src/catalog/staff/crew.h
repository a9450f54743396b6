#pragma once
// The shift crew and the sale crew: who sold a receipt when the staff share
// sales equally.
#include <chrono>
#include <map>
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

// Replaces the receipt's crew with these user ids inside the caller's
// transaction; the first failure propagates (the caller rolls back and the
// old crew stays).
void saleCrewSet(const platform::Context& ctx, const dbtx& q, std::string_view saleId,
                 const std::vector<std::string>& userIds);

// The crew (user ids, in insertion order) of each sale, read 500 sales at a
// time; a sale whose cashier is an owner has none. Failures propagate.
std::map<std::string, std::vector<std::string>> saleCrew(const platform::Context& ctx, const Products& p,
                                                         const std::vector<std::string>& saleIds);

// The short names of everyone who joined the branch's crew between from
// and to (both included), one per person, in order of each person's first
// join in that range (ties by name). Database failures propagate.
std::vector<std::string> crewNamesBetween(Products& p, const platform::Context& ctx, std::string_view branch,
                                          std::chrono::system_clock::time_point from,
                                          std::chrono::system_clock::time_point to);

}  // namespace catalog
