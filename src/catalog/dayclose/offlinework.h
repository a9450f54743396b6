#pragma once
// The offline-work report ("GET /api/reports/offline-work"): receipts the
// fiscal queue delivered 15 minutes or more after they were queued, grouped
// into intervals of offline work, the operations still waiting, and the
// network and operator events of the period. The spreadsheet act of the
// downloads reads the same data.
#include <chrono>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

struct OfflineInterval {
  std::chrono::system_clock::time_point from, to, fFrom, fTo, last;
  int64_t count = 0;
  double total = 0;
  json::Array receipts;  // late receipt objects, in queue order
};

struct OfflineData {
  std::vector<OfflineInterval> ivs;
  int64_t pendingCount = 0;
  double pendingTotal = 0;
};

// The late receipts and pending operations of the branch queued within the
// period (both ends included). Throws ErrUnsupported for a queue row whose
// document id is not a text; database failures throw.
OfflineData offlineWorkData(Products& p, const platform::Context& ctx, const std::string& branch,
                            std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to);

void reportOfflineWork(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
