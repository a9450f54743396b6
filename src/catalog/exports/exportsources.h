#pragma once
// Where the spreadsheet downloads take the data that other features own:
// the computed inventory document, the report period of a query, the
// offline-work data of the day journal, the marketplace economics and the
// price-bot figures. Each is one small interface; the registrar of the
// downloads fills what is built, and a download whose source is not set
// hands its request, unchanged, to the fallback. Documents travel as the
// JSON values those features answer with (times as RFC 3339 texts).
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// Inventory counts: the inventory of the branch with that id, computed
// without the per-device split: {"inventory": {id, type, createdAt,
// confirmedAt}, "summary": {...}, "items": [...]}; none when the branch has
// no such inventory. Database failures throw.
class InventoryDocs {
 public:
  virtual ~InventoryDocs() = default;
  virtual std::optional<json::Value> document(Products& p, const platform::Context& ctx, const std::string& id,
                                              const std::string& branch) = 0;
};

// A report period: the local start and end.
struct Period {
  std::chrono::system_clock::time_point from, to;
};

// Reports: the period of a report request's query; none when the query or
// the period is refused (the request then goes to the fallback).
class ReportPeriods {
 public:
  virtual ~ReportPeriods() = default;
  virtual std::optional<Period> period(Products& p, const net::Request& r) = 0;
};

// Day journal: the offline-work data of a branch for a period:
// {"intervals": [{from, to, fFrom, fTo, count, total, receipts: [{receiptNo,
// kind, soldAt, fiscalizedAt, delayMin, total, webkassaCheckNo}]}],
// "pendingCount", "pendingTotal"}. ErrUnsupported for what the journal does
// not read natively.
class OfflineWork {
 public:
  virtual ~OfflineWork() = default;
  virtual json::Value data(Products& p, const platform::Context& ctx, const std::string& branch,
                           const Period& period) = 0;
};

// Marketplace orders: the economics period of the query values (none:
// malformed), the report {"rows": [...], "payouts": [...]} of a branch
// (dateBy "created" or "completed"), the regrouping of rows into payout
// days, and the marketplace error answer.
class VaradEconomics {
 public:
  virtual ~VaradEconomics() = default;
  virtual std::optional<Period> period(const std::map<std::string, std::string>& q) = 0;
  virtual json::Value report(Products& p, const platform::Context& ctx, const std::string& branch,
                             const Period& period, const std::string& dateBy) = 0;
  virtual json::Array payouts(const json::Array& rows) = 0;
  virtual void fail(Products& p, net::ResponseWriter& w, net::Request& r, const std::exception& e,
                    int defaultStatus) = 0;
};

// The price bot: the branch's bot settings, the commission table and the
// figures of one link (a row of varad_product_links with p_price_in and
// p_price_out): {commissionPct, floor, ceiling, price, ...}; none when the
// bot declines (a setting that is not a number).
class PriceBot {
 public:
  virtual ~PriceBot() = default;
  virtual json::Value settings(Products& p, const platform::Context& ctx, const std::string& branch) = 0;
  virtual json::Value shopTable(Products& p, const platform::Context& ctx) = 0;
  virtual std::optional<json::Value> calc(const json::Value& table, const json::Value& link, double priceIn,
                                          double priceOut, const json::Value& settings) = 0;
};

struct ExportSources {
  std::shared_ptr<InventoryDocs> inventory;
  std::shared_ptr<ReportPeriods> periods;
  std::shared_ptr<OfflineWork> offline;
  std::shared_ptr<VaradEconomics> economics;
  std::shared_ptr<PriceBot> bot;
};

}  // namespace catalog
