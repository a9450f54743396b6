#pragma once
// Marketplace orders: the channel_orders record (row map, payload, held
// stock), the errors and answers of the order actions, the status pushes
// through the cloud, the stock held for an order, the SKU resolver and the
// sale made from an issued order. The order operations the cloud's order
// pull uses (cloud/varadops.h) are implemented here (newVaradOps); the
// gateway registers them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/dbtx.h"
#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "cloud/varadops.h"
#include "json/json.h"
#include "net/http.h"

namespace net {
class BodySpool;
}

namespace catalog {

// The parsed order and one held quantity are the cloud pull's own types.
using KOrder = cloud::VaradOrder;
using KRes = cloud::VaradRes;
using SkuMap = cloud::VaradSkuMap;
using ResPlan = cloud::VaradPlan;

// The failure of a marketplace action: answered with its status and
// {"success": false, "message"}.
struct KErr : HttpError {
  KErr(int status, std::string msg) : HttpError(status, std::move(msg)) {}
};

// ECMAScript String(v || ""): the text of a truthy value, else "".
std::string kcStr(const json::Value& v);

// ---- the clock of the order operations (push delays, payload times)
using VaradClock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clock (an empty function restores the system clock).
void setVaradClock(VaradClock c);
std::chrono::system_clock::time_point varadNow();
int64_t varadNowMs();

// ---- statuses
bool localClosed(const std::string& s);  // completed, declined, canceled, returned
// The row's text member, "" when it is not a text.
std::string rowText(const json::Value& row, const char* key);

// ---- the record
// The row decoded: the payload must be an object; the reservations a list
// of {"productId": text, "qty": whole number}, SQL NULL or JSON null.
// Anything else throws ErrUnsupported.
KOrder parseOrder(const json::Value& row);
// The branch's marketplace order by id (none when there is no row).
std::optional<KOrder> loadVaradOrder(Products& p, const platform::Context& ctx, const dbtx& q, const std::string& id,
                                     const std::string& branch);
// As loadVaradOrder on the database; no row throws KErr 404 "Заказ не найден".
KOrder orderOrFail(Products& p, const platform::Context& ctx, const std::string& id, const std::string& branch);
// The row for an answer, totalPrice as its shortest decimal text.
json::Value orderOut(Products& p, const platform::Context& ctx, const dbtx& q, const std::string& id);
// The JSON text of a JSON column (keys sorted, "<" ">" "&" escaped); "" when
// the value cannot be encoded.
std::string jsonArg(const json::Value& v);
// The reservations column: [{"productId", "qty"}].
std::string resArg(const std::vector<KRes>& res);
// ECMAScript Number() of v[key] when v is an object (absent: NaN); NaN otherwise.
double numProp(const json::Value& v, std::string_view key);
// attributes.varadDelivery.courierTransmissionDate read as a number is above 0.
bool handedOver(const json::Value& payload);
// The order lines: absent or falsy → empty; a list → it; anything else none.
std::optional<json::Array> payloadItems(const json::Value& payload);
// The keys in ECMAScript own-key order (array indexes ascending first).
std::vector<std::string> jsKeyOrder(const std::vector<std::string>& keys);
// A copy of an object with one member set (a non-object becomes {k: v}).
json::Value withKey(json::Value obj, std::string_view k, json::Value v);

// The failed answer of an action: KErr or CloudErr in the chain → its status
// and message; ErrUnsupported → the request (with its raw body) to the
// fallback; else logged "[VARAD-ORDERS] %v" and answered defStatus.
void varadFail(Products& p, net::ResponseWriter& w, net::Request& r, const std::shared_ptr<net::BodySpool>& raw,
               const std::exception& e, int defStatus);

// ---- status pushes
// POST "/api/store/varad/orders/<code>/status" through the cloud call;
// throws CloudErr.
json::Value pushVaradStatus(Products& p, const platform::Context& ctx, const std::string& branch, const KOrder& o,
                            const json::Value& body);
// A copy of the payload with pendingPush {body, attempts + 1, nextAt, lastError}.
json::Value queuedPush(const KOrder& o, const json::Value& body, const std::string& error);
// Whether a push failure fails the action (a CloudErr of status 1..499).
bool pushRefused(const std::exception& e);

// ---- stock held for orders (inside the caller's transaction)
std::vector<std::string> itemSkus(const json::Array& lines);
json::Array enrichItems(const json::Array& lines, const SkuMap& map);
// Throws ErrUnsupported for a line that is not an object, a truthy code
// that is not a text, a negative quantity, or a fraction it would hold.
ResPlan planReservation(const json::Array& lines, const SkuMap& map);
std::optional<KRes> holdReservation(const platform::Context& ctx, sqlitedb::Tx& tx, const std::vector<KRes>& plan,
                                    const std::string& document);
json::Array outOfStockNote(const platform::Context& ctx, sqlitedb::Tx& tx, const KRes& missed,
                           const json::Array& enriched);
void releaseReservation(const platform::Context& ctx, sqlitedb::Tx& tx, const KOrder& o);
bool changeStockIf(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& productId, int64_t change,
                   const std::string& reason, const std::string& document);
void changeStockMoveOnly(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& productId, int64_t change,
                         const std::string& reason, const std::string& document);

// ---- SKU resolver
SkuMap mapSkus(Products& p, const platform::Context& ctx, const std::string& branch,
               const std::vector<std::string>& skus);

// ---- hand-made links
struct SkuLinkResult {
  int64_t reserved = 0;    // open orders held again
  int64_t fiscalized = 0;  // orders sold before that got their sale
};
// Links the SKU to the product (KErr 404 "Товар не найден" for a product not
// of the branch), re-plans the branch's open orders that hold the SKU and
// makes the missing sales of completed ones. category: the item's, or null.
SkuLinkResult upsertSkuLink(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& sku,
                            const std::string& productId, const json::Value* category);
// Gives a product without a catalogue key the key the category tree has for
// the marketplace category (and its model, when that has none).
void applyCategoryFromVarad(Products& p, const platform::Context& ctx, const std::string& productId,
                            const std::string& category);

// ---- sale from an order
// {"saleId", "already": true} / {"pending": true} / {"saleId", "receiptNo"}.
json::Value completeOrderToSale(Products& p, const platform::Context& ctx, const std::string& branch,
                                const std::string& orderId);
// Settles the return of an order whose goods came back (the cloud pull):
// the patch holds the marketplace's fresh columns, payload the order's new
// payload.
void settleReturn(Products& p, const platform::Context& ctx, const std::string& branch, const KOrder& o,
                  const json::Value& payload, const json::Map& patch);

// The return of the order's sale: {"returnId", "totalReturn", "receiptNo"},
// or {"returnId": the first earlier return or null, "already": true} when
// nothing of the sale is left to return. KErr 409 when the sale is not the
// branch's.
json::Value createVaradReturn(Products& p, const platform::Context& ctx, const std::string& branch, const KOrder& o);

struct VaradPcts {
  double base = 0, credit = 0;
};
VaradPcts varadPcts(Products& p, const platform::Context& ctx, const std::string& branch);
json::Value orderEconomics(Products& p, const platform::Context& ctx, const std::string& branch, const KOrder& o,
                           const std::optional<VaradPcts>& pcts = std::nullopt);
std::string resolveVaradSaleUser(Products& p, const platform::Context& ctx, const std::string& branch,
                                 const KOrder& o, const std::string& shiftUser);

// The marketplace commission table, read once per process from the bridge
// operation "varad-commission-table" (errors are not kept).
struct CommissionTable {
  double defaultPct = 0;
  std::vector<std::pair<std::string, double>> level1;  // title, percent (file order)
  std::map<std::string, double> leaf;                   // lower-case title → percent
};
std::shared_ptr<const CommissionTable> varadShopTable(Products& p, const platform::Context& ctx);
// The percent of a category title (none for a falsy or non-scalar title).
std::optional<double> shopPct(const CommissionTable& t, const json::Value& title);
// Forgets the kept table (tests).
void resetVaradShopTable();

// Asks the cloud sync for a pass now ("wake-sync"), in the background with
// its own 5-second limit; the outcome is not seen.
void wakeSync(Products& p, const std::string& reason);
// The fingerprint of the assemblers' agreement text: "empty", or the first
// 16 hexadecimal digits of its SHA-256.
std::string ndaVersion(const std::string& text);

// ---- the cloud pull's order operations
std::shared_ptr<cloud::VaradOps> newVaradOps(std::shared_ptr<Products> p);

// The cloud agent's order pull as the order list reaches it (set by the
// gateway): whether the agent runs its workers in this process, and one pull
// for a branch ({"pulled", "fresh"}).
struct VaradPullHook {
  std::function<bool()> running;
  std::function<json::Value(const platform::Context&, const std::string& branch)> pull;
};
void setVaradPull(VaradPullHook h);
bool varadPullRunning();
// Runs the pull; none when no agent runs its workers here.
std::optional<json::Value> varadPullNow(const platform::Context& ctx, const std::string& branch);

// The counters of orders to pack and to hand over: {"count", "pack", "ship"}.
json::Value varadAttentionCount(Products& p, const platform::Context& ctx, const std::string& branch);

}  // namespace catalog
