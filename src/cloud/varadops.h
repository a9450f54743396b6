#pragma once
// The marketplace order operations the cloud's order pull and upkeep use
// (syncvarad.cpp): the order model, SKU mapping, reservations, the sale of
// an order, the return settling and the status push. The marketplace orders
// feature implements them and registers its implementation once at start
// with setVaradOps; until then the pass's order steps claim nothing.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace cloud {

// One held reservation: a whole number of units of a product.
struct VaradRes {
  std::string productID;
  int64_t qty = 0;
};

// A stored marketplace order: the row (camelCase keys), the decoded payload
// and the reservations it holds.
struct VaradOrder {
  json::Value row;
  json::Value payload;
  std::vector<VaradRes> reservations;
  bool hasRes = false;
};

// The SKU map of an order's lines: SKU → local product {id, name, qty,
// active}, and the SKUs that fit two products.
struct VaradSkuMap {
  std::map<std::string, json::Value> products;
  std::set<std::string> ambiguous;
};

struct VaradPlan {
  bool ok = false;  // no shortage and at least one reservation
  std::vector<VaradRes> reservations;
  json::Array shortages;
};

class VaradOps {
 public:
  virtual ~VaradOps() = default;
  // Throws for a payload that is not an object or malformed reservations.
  virtual VaradOrder parseOrder(const json::Value& row) = 0;
  // The lines (none for a value that is neither absent, falsy nor a list).
  virtual std::optional<json::Array> payloadItems(const json::Value& payload) = 0;
  virtual std::vector<std::string> itemSkus(const json::Array& lines) = 0;
  virtual VaradSkuMap mapSkus(const platform::Context& ctx, const std::string& branch,
                              const std::vector<std::string>& skus) = 0;
  // Throws for a line that cannot be planned.
  virtual VaradPlan planReservation(const json::Array& lines, const VaradSkuMap& map) = 0;
  virtual json::Array enrichItems(const json::Array& lines, const VaradSkuMap& map) = 0;
  // The short reservation, or none when every line was held.
  virtual std::optional<VaradRes> holdReservation(const platform::Context& ctx, sqlitedb::Tx& tx,
                                                  const std::vector<VaradRes>& res, const std::string& document) = 0;
  virtual json::Array outOfStockNote(const platform::Context& ctx, sqlitedb::Tx& tx, const VaradRes& shortRes,
                                     const json::Array& enriched) = 0;
  virtual void releaseReservation(const platform::Context& ctx, sqlitedb::Tx& tx, const VaradOrder& order) = 0;
  virtual std::string resArg(const std::vector<VaradRes>& res) = 0;
  virtual bool handedOver(const json::Value& payload) = 0;
  // {"saleId"} / {"already"} / {"pending": true}; throws.
  virtual json::Value completeOrderToSale(const platform::Context& ctx, const std::string& branch,
                                          const std::string& rowId) = 0;
  virtual void settleReturn(const platform::Context& ctx, const std::string& branch, const VaradOrder& order,
                            const json::Value& payload, const json::Map& patch) = 0;
  // Throws catalog::CloudErr for a refused or failed push.
  virtual json::Value pushVaradStatus(const platform::Context& ctx, const std::string& branch,
                                      const VaradOrder& order, const json::Value& body) = 0;
  virtual json::Value queuedPush(const VaradOrder& order, const json::Value& body, const std::string& error) = 0;
};

void setVaradOps(std::shared_ptr<VaradOps> ops);
std::shared_ptr<VaradOps> varadOps();

}  // namespace cloud
