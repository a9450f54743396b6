#pragma once
// Invoice import (module "invoice-parse"): an .xlsx invoice read into a grid
// of cell values with its head guessed, and a photo of a paper invoice read
// by the cloud's recognition into the arrival form's rows. Nothing is
// written to the store.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// The grid of the first sheet: {"columns", "date", "headerRow", "invoiceNo",
// "rows", "supplierName"}. HttpError 400 for a file that is not a readable
// workbook; std::runtime_error "Лист пустой" when no cell holds a value.
json::Value parseInvoiceGrid(std::string_view file);

// Where the cloud's invoice recognition is reached for a branch: its base
// address, the key header and the key.
struct InvoiceCloud {
  std::string url, header, key;
};
using InvoiceCloudFn = std::function<std::optional<InvoiceCloud>(const platform::Context&, const std::string& branch)>;
// The cloud link installs its target look-up here; without one the target
// is the environment's CLOUD_API_URL with "x-api-key" (which recognition
// refuses), or none.
void setInvoiceCloud(InvoiceCloudFn f);
// The cloud target of a direct call for the branch (the invoice
// recognition, the marketplace waybill): the installed look-up (the cloud
// link: none while its breaker is open; the branch's address with
// "x-store-key" when connected; else CLOUD_API_URL with "x-api-key"), or
// without one the environment's CLOUD_API_URL with "x-api-key", or none.
std::optional<InvoiceCloud> resolveCloud(Products& p, const platform::Context& ctx, const std::string& branch);
// The overall limit of the recognition call (75 s); tests shorten it.
void setInvoiceOcrLimit(std::chrono::milliseconds limit);

// The cloud's recognition of the data URL: the answer's "data" (an object
// with an "items" list). HttpError with the status and message to answer.
json::Value recognizeInvoicePhoto(Products& p, const platform::Context& ctx, const std::string& branch,
                                  const json::Value& image);
// The photo answer built from the recognition's data; HttpError 422 when
// it holds no item.
json::Value invoicePhotoRows(const json::Value& data);

void parseInvoice(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void parseInvoicePhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
