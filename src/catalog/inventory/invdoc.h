#pragma once
// The computed inventory document: one count loaded with its user, cycle and
// lines (invLoad) and worked out line by line (buildInventory): the units
// sold and received since each line's count began, the difference, earlier
// counts of the product, the per-device split, the summary and, for an open
// partial or edit count, the rest of the active catalogue. The inventory
// reads, the write answers, the cycle read and the spreadsheet export all
// answer this one document.
//
//   auto inv = invLoad(p, ctx, "id = ? AND branch_id = ?", {id, u.BranchID});
//   if (inv) ok(w, 200, buildInventory(p, ctx, *inv, true));
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

// The inventories row matching the condition (its columns in camelCase)
// with "user" ({name} or null), "cycle" ({id, name, createdAt} or null) and
// "items" (the lines in id order with the joined product columns pName,
// pBarcode, pGtin, pSize, pColor, pPriceIn, pPriceOut, pModelId, pNtin and
// the marketplace link's kEnabled and kHas); nullopt when no row matches.
// Database failures propagate.
std::optional<json::Value> invLoad(Products& p, const platform::Context& ctx, std::string_view cond,
                                   const sqlitedb::Args& args);

// The computed document of a loaded inventory: its keys with "items"
// replaced by the computed lines, plus "summary" and "freshDays".
// withDevices adds each line's "byDevice". Database failures propagate.
json::Value buildInventory(Products& p, const platform::Context& ctx, const json::Value& inv, bool withDevices);

// The answer of a count: {"item": the document's line of the product (null
// when none), "summary": the document's summary}, the same values
// buildInventory gives, without building every line. inv is the count's
// inventories row map.
json::Value countView(Products& p, const platform::Context& ctx, const json::Value& inv, std::string_view productId);

// A query of (product id, sum) rows as product id → the sum as a number.
std::map<std::string, double> sumMap(Products& p, const platform::Context& ctx, std::string_view sql,
                                     const sqlitedb::Args& args);

}  // namespace catalog
