#pragma once
// The operator's print form of a fiscalised sale through one shared,
// short-lived cache: concurrent callers for one sale share one operator
// request; a form fetched successfully is kept 300 s; at most 50 forms are
// kept (the oldest goes first); a failed fetch is not kept.
#include <chrono>
#include <functional>
#include <string>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// The active client's getPrintFormat(sale id, "ru-RU") through the cache.
// Never throws: operator failures come back inside the result.
json::Map printFormatShared(Products& p, const platform::Context& ctx, const std::string& saleId);

// The cache's clock (tests); nullptr restores the steady clock.
void setPrintFormClock(std::function<std::chrono::steady_clock::time_point()> now);
// Empties the cache (tests).
void resetPrintFormCache();

}  // namespace catalog
