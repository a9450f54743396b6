#pragma once
// Shared pieces of the shifts and cash area that the sale code uses: the cash
// book writer and the batch readers by id (the phone helpers' memory is in
// phonehelp.h).
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/dbtx.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// One cash_book row (a new id, created_at now with milliseconds); a NULL
// shift when shiftId is empty, NULL comment and reference when empty.
// Database failures propagate.
void cashBook(Products& p, const platform::Context& ctx, const dbtx& q, std::string_view branchId,
              std::string_view shiftId, double amount, std::string_view userId, std::string_view type,
              std::string_view direction, std::string_view reference, std::string_view comment);

// The twelve cash-book types.
const std::set<std::string, std::less<>>& cashBookTypes();

// The id of the branch's open shift (the lowest id among the open ones),
// read on the main handle; "" when none is open.
std::string openShift(Products& p, const platform::Context& ctx, std::string_view branchId);

// The open shift with its stored opening time; openedAt is "" when that
// time does not read as a time. None when no shift is open.
struct OpenShiftAt {
  std::string id, openedAt;
};
std::optional<OpenShiftAt> openShiftAt(Products& p, const platform::Context& ctx, std::string_view branchId);

// What counts as cash ("owner_cash" never does):
// 1. one shift: its rows "in" less "out";
double shiftCash(const platform::Context& ctx, const dbtx& q, std::string_view shiftId);
// 2. the branch's open shift: its rows and the branch's shift-less rows
//    written at or after its opening time (openedAt as stored);
double openShiftCash(const platform::Context& ctx, const dbtx& q, std::string_view branchId,
                     std::string_view shiftId, std::string_view openedAt);
// 3. a till drawer reads only these types of the session's user (the
//    drawer's own sales, refunds, payments and handovers come from their
//    tables): an SQL list "'expense', …".
std::string_view drawerCashTypesSQL();

// Rows of a table by id: columns is a fixed SQL column list (it must name
// `id`), table a fixed table name. Empty and repeated ids are dropped; the
// ids are read in batches of 1000. id → row map.
std::map<std::string, json::Value> byID(const platform::Context& ctx, const dbtx& q, std::string_view table,
                                        std::string_view columns, const std::vector<std::string>& ids);

// The rows of a child table by parent id: every column as row maps, each
// parent's rows in id order; empty and repeated ids are dropped, the ids are
// read in batches of 1000 (table and parent column are fixed SQL names).
// No ids: no query and an empty map.
std::map<std::string, json::Array> childRows(const platform::Context& ctx, const dbtx& q, std::string_view table,
                                             std::string_view parentColumn, const std::vector<std::string>& ids);

}  // namespace catalog
