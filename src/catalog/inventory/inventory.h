#pragma once
// Inventory counts: the shared operations of the count documents, their
// lines, counting devices and working areas. The predicates and registrars
// are declared in core/owns.h and core/registrars.h; the computed document
// is in invdoc.h.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/dbtx.h"
#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

// ---- documents (inventorywrite.cpp)

// The count of that id in that branch as a row map; nullopt when none.
std::optional<json::Value> invRow(Products& p, const platform::Context& ctx, std::string_view id,
                                  std::string_view branch);
// Reloads the count, builds its document without devices and answers
// {"success": true, "message", "data": document} with the status.
void writeInventory(Products& p, net::ResponseWriter& w, const platform::Context& ctx, const std::string& id,
                    int status, const std::string& message);

void invStart(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invCopy(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void inventoryStaff(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// ---- counting (inventorycount.cpp)

// The one writer of a line's counted quantity and of its log row, inside
// the caller's transaction: adds to a counted line in mode "add", sets it
// otherwise (a first count takes a fresh system-quantity snapshot). Gives
// the line after the change. Database failures propagate.
json::Value applyCount(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view invId,
                       std::string_view productId, std::int64_t qty, std::string_view mode, bool scanned,
                       std::string_view deviceId, std::string_view userId);
// The product a count body names by "productId" or by "barcode"; nullopt
// when none. A value of a kind not read throws ErrUnsupported.
std::optional<json::Value> resolveInvProduct(Products& p, const platform::Context& ctx, std::string_view branch,
                                             const json::Value& body);
// After resolveInvProduct found nothing: answers 409 and gives true when
// the code is an active model's general code.
bool modelRefusal(Products& p, const platform::Context& ctx, net::ResponseWriter& w, std::string_view branch,
                  const json::Value& body);
// The quantity of a count: ECMAScript Number cut toward zero; nullopt for
// NaN or an infinity; beyond ±2147483647 throws errQtyBig; a list or an
// object throws ErrUnsupported.
std::optional<std::int64_t> intArg(const json::Value& v);
// The 400 of a quantity that is too large.
HttpError errQtyBig();

void invCount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invUncount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// ---- devices (inventorydevices.cpp)

// Inserts one counting device (a second live "screen" refused with 409, the
// check and insert in one transaction) and gives its row map.
json::Value attachDevice(Products& p, const platform::Context& ctx, const dbtx& q, std::string_view invId,
                         std::string_view userId, bool blind, std::string_view role, std::string_view name,
                         std::string_view zone, std::string_view session, std::string_view clientKey);
// The calling device of the request in the count, found or attached.
json::Value deviceFor(Products& p, const platform::Context& ctx, std::string_view invId, const net::Request& r,
                      const User& u);
// Product id → the devices that counted it (nonzero sums), device-id order.
std::map<std::string, json::Array> byDevice(Products& p, const platform::Context& ctx, std::string_view invId);

void invDevices(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void deviceRevoke(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void deviceForget(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// ---- working areas (inventorypass.cpp)

void passList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void passScan(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void passCommit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void passSet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void passRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void passClear(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// ---- cycles (inventorycycles.cpp)

void cycleStart(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cycleClose(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cycleDelete(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invCycles(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invCycleGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// ---- confirm and revert (inventoryclose.cpp)

// Units since each counted line's count began: product id → whole units
// sold (or received) in the branch, limited to the products when given.
enum class Since { Sold, Received };
std::map<std::string, std::int64_t> sinceMap(const platform::Context& ctx, const dbtx& q, Since kind,
                                             std::string_view invId, std::string_view branch,
                                             const std::vector<std::string>* products = nullptr);

void invConfirm(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invRevert(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// ---- reads (inventoryread.cpp)

// The query-string front of the reads: the first value of each key; nullopt
// after handing a refused query to the fallback.
std::optional<std::map<std::string, std::string>> invQuery(Products& p, net::ResponseWriter& w, net::Request& r);
// The path's count in the user's branch; nullopt after answering (the
// fallback, 404 "Инвентаризация не найдена" or a failure).
std::optional<std::string> invExists(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

void invList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invCurrent(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invOne(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invAdjustments(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void invEdits(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// ---- shared SQL pieces (invdoc.cpp)

// The grouped statement of units since each counted line's count began:
// (product id, sum) rows over the count's counted lines, of the branch
// (any branch when empty), up to the upper time when it is not null, for
// the products when a list is given.
struct SinceQuery {
  std::string sql;
  sqlitedb::Args args;
};
SinceQuery sinceQuery(Since kind, std::string_view invId, std::string_view branch, const json::Value& upper,
                      const std::vector<std::string>* products);

}  // namespace catalog
