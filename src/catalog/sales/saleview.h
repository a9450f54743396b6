#pragma once
// The sale view: the one JSON form in which the sale routes answer a
// receipt (the sales row, its lines with their products, its payments and its
// client), and the small shared readers of receipts and settings.
//
// Every value of a DECIMAL column becomes a decimal text (json::Value::decimal,
// see prismaDec) unless its key is in the object's keep set: the receipt's
// own sums stay numbers, a line keeps its prices, discounts and total, a
// payment its amount; products and clients keep none.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/dbtx.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// A number whose JSON form is its plain decimal text as a string (0.95 →
// "0.95"): the decimal columns of payment, line and product answers.
json::Value prismaDec(double d);

// Row maps of a result with every DECIMAL column written as prismaDec,
// except the keys in keep (and NULL, which stays null).
json::Array decMaps(const sqlitedb::Result& res, const std::vector<std::string_view>& keep);

// The keep sets.
const std::vector<std::string_view>& saleNumFields();  // totalGross … discountPercent
const std::vector<std::string_view>& itemNumFields();  // priceOutBase … total

// The view of the receipt of that branch; none when there is no such row.
// Lines newest first, each product with its legacy barcodes (at most two),
// `checked` for ticked lines.
std::optional<json::Value> fullSale(Products& p, const platform::Context& ctx, std::string_view id,
                                    std::string_view branchId);

// The view of the receipt by id alone through q (a caller's transaction sees
// its own writes); lines by id, no barcodes.
std::optional<json::Value> saleWithRelations(Products& p, const platform::Context& ctx, const dbtx& q,
                                             std::string_view id);

// The view as saleAfterRecalc answers it (by id alone, lines newest first,
// products in one read, no barcodes, no `checked`); no recomputation here.
std::optional<json::Value> saleViewPlain(Products& p, const platform::Context& ctx, std::string_view id);

// The sum of the receipt's payments (0 for none).
double paidAmount(Products& p, const platform::Context& ctx, std::string_view id);

// The sum of `amount` over the payment rows whose isPrepayment is truthy.
double prepaidSum(const json::Array& payments);

// One branch setting decoded: the stored value; else null and found when a
// row exists; else the built-in default (null when the defaults lack the
// key); found false (and no error) when the defaults cannot be loaded.
struct SettingVal {
  json::Value value;
  bool found = false;
};
SettingVal settingVal(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view key);

// True only when the setting (the stored row, else the default) is the JSON
// boolean true. An unreadable default throws.
bool saleSettingOn(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view key);

}  // namespace catalog
