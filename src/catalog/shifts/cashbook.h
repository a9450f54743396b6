#pragma once
// Shared pieces of the shifts and cash area that the sale code uses: the cash
// book writer, the batch reader by id, and the process memory of the tills'
// phone helpers and line check-offs.
#include <map>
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

// Rows of a table by id: columns is a fixed SQL column list (it must name
// `id`), table a fixed table name. Empty and repeated ids are dropped; the
// ids are read in batches of 1000. id → row map.
std::map<std::string, json::Value> byID(const platform::Context& ctx, const dbtx& q, std::string_view table,
                                        std::string_view columns, const std::vector<std::string>& ids);

// The branch's open shift (status 'open', lowest id); "" when none.
// Database failures propagate.
std::string openShift(Products& p, const platform::Context& ctx, std::string_view branchId);

// The rows of a child table by parent id: every column as row maps, each
// parent's rows in id order; empty and repeated ids are dropped, the ids are
// read in batches of 1000 (table and parent column are fixed SQL names).
// No ids: no query and an empty map.
std::map<std::string, json::Array> childRows(const platform::Context& ctx, const dbtx& q, std::string_view table,
                                             std::string_view parentColumn, const std::vector<std::string>& ids);

// The phone helper who last scanned into the till with that device id in
// that branch, when noted within the last 120 s; an older note is dropped
// and "" given.
std::string helperNoteGet(std::string_view branchId, std::string_view deviceId);
void helperNoteSet(std::string_view branchId, std::string_view deviceId, std::string_view name);

// Line check-offs of the till (receipt id → ticked line ids), in memory only.
bool itemChecked(std::string_view saleId, std::string_view itemId);
void setItemChecked(std::string_view saleId, std::string_view itemId, bool checked);
void clearChecked(std::string_view saleId);

}  // namespace catalog
