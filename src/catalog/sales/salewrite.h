#pragma once
// The open receipt: its route family ("/api/sales" and the receipt's line
// paths), creation and numbering, the manager PIN check, adding and removing
// lines (plain, marked, weighed goods and kits) and cancelling.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

bool OwnsSaleEdit(const net::Request& r);
void routeSaleEdit(Products& p);

void saleCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleAddItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleRemoveItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The next receipt number of the branch and local day ("%s-%s-%04d":
// prefix, YYMMDD, sequence), taken inside the caller's transaction.
std::string nextReceiptNoTx(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
                            std::string_view prefix, std::chrono::system_clock::time_point now);
// The same in a transaction of its own, tried up to four times on a
// duplicate counter row.
std::string nextReceiptNo(Products& p, const platform::Context& ctx, std::string_view branchId,
                          std::string_view prefix);

// Spends a manager's one-time PIN through "consume-pin". ok false: the
// bridge failed or its answer did not read (callers hand the request on).
struct PinCheck {
  bool valid = false;
  std::string reason;
  bool ok = false;
};
PinCheck consumePin(Products& p, const platform::Context& ctx, const json::Value& pin, std::string_view branchId,
                    std::string_view actorId = "");

// Appends "с телефона: <name>" to the receipt's comment once, when a phone
// helper scanned into its till lately. Failures are logged.
void noteHelper(Products& p, const platform::Context& ctx, const json::Value& saleRow);

// ---- kits

// One component of a kit: its product id, units per kit and the product as
// it is now (none when the product row is gone).
struct KitComp {
  std::string productID;
  std::int64_t qty = 0;
  std::optional<json::Value> comp;
};
struct KitOf {
  std::optional<json::Value> kit;  // the kit's products row
  std::vector<KitComp> comps;      // by component product id
};
KitOf kitOfQ(const platform::Context& ctx, const dbtx& q, std::string_view kitId);
KitOf kitOf(Products& p, const platform::Context& ctx, std::string_view kitId);

double compPrice(const std::optional<json::Value>& c, std::string_view mode);
double kitPrice(const json::Value& kit, const std::vector<KitComp>& comps, std::string_view mode);
// Whole-tenge unit prices per component that spread the kit price; their
// sum never exceeds the kit price and equals it whenever whole prices can.
std::vector<double> allocateKitUnits(double kitPrice, const std::vector<KitComp>& comps, std::string_view mode);
// "" when the receipt can hold wantKits kits (the lines of excludeGroup left
// out of its sums), else the refusal text.
std::string kitShortage(Products& p, const platform::Context& ctx, std::string_view saleId,
                        const std::vector<KitComp>& comps, std::int64_t wantKits, std::string_view excludeGroup);

}  // namespace catalog
