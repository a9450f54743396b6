#pragma once
// Creating a product card: the plan of a body (every rule and refusal, the
// column list), the product transaction, and what follows it (opening
// batch, card arrival, price history, audit, journal, codes).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/product/productkit.h"
#include "json/json.h"
#include "sqlitedb/value.h"

namespace catalog {

struct PlanBarcode {
  std::string code, type;
  bool primary = false;
};

// A code the product will hold, checked again inside the write.
struct PlanCode {
  std::string code;
  bool legacy = false;  // the old code (its own refusal text)
};

// The outcome of planning: status 0 and everything the insert needs, or the
// refusal's status and reply.
struct CreatePlan {
  int status = 0;
  json::Value reply;
  std::vector<std::string> cols;
  sqlitedb::Args args;
  std::string name;
  std::int64_t qty = 0;
  std::vector<PlanBarcode> barcodes;
  std::vector<PlanCode> codes;
  double priceIn = 0, priceOut = 0;
  json::Value supplierID;
  std::optional<JsTime> expiresAt;
  std::vector<KitRow> kitRows;
  std::string kitMode;
  std::string ntin;
  json::Value gtin;
  std::string oktru;
};

// POST /api/products (and "/api/products/").
void create(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The plan of a decoded body (changed in place: attribute lists and objects
// become texts). Throws ErrUnsupported for what the back end must answer,
// and database failures.
CreatePlan planCreate(Products& p, net::Request& r, const User& u, json::Value& b);

// The type rule of a creation body: false sends the request to the back end.
bool createTypesOK(const json::Value& b);

// The rule for body "attributes" both plans share: absent, null, or an
// object of texts, truth values, null and numbers that have an ECMAScript text.
bool attrsTypesOK(const json::Value& b);

// The product transaction: the row, its stock move, kit and barcode rows
// under a fresh id and short code, with the plan's codes checked again
// inside it; a duplicate short code is retried up to three times. Gives the
// id; failures throw (a code taken meanwhile as HttpError 409).
std::string insertProduct(Products& p, const platform::Context& ctx, const User& u, const CreatePlan& plan,
                          const std::function<std::string()>& codes = shortCode);

// After the commit: the opening batch and card arrival (qty > 0), the price
// history row, the audit row and the journal entry; failures are logged.
void afterCreate(Products& p, const platform::Context& ctx, const User& u, const std::string& id,
                 const CreatePlan& plan);

// The product of the id as the plain list form gives it, re-read after a
// write; a read failure or no row throws (answered 500).
json::Value reread(Products& p, const platform::Context& ctx, const std::string& id);

// The refusal of a code held by another goods item.
std::string codeHeldMsg(const std::string& code, const std::string& holder, bool legacy);

// The refusal plan {success false, message}.
template <class Plan>
Plan refusal(int status, std::string message) {
  Plan pl;
  pl.status = status;
  pl.reply = json::Map{{"success", false}, {"message", std::move(message)}};
  return pl;
}

}  // namespace catalog
