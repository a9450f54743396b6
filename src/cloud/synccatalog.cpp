// The catalogue exchange with the cloud and the master data pull.
#include "catalog/cloud/ax.h"
#include "catalog/cloudsync/catalogpayload.h"
#include "catalog/core/ecma.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "platform/log.h"

namespace cloud {

namespace {

constexpr int kCatalogBatch = 300;
constexpr int kCatalogBatches = 40;
constexpr auto kCatalogTimeout = std::chrono::seconds(30);

// The answer of an exchange not built yet: the caller sees it failed.
json::Value notYet(const char* what) {
  return json::Map{{"online", false}, {"error", std::string("Без старой кассы пока недоступно: ") + what}};
}

int64_t pushCatalogInner(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                         const CloudTarget& target) {
  json::Value v = a.settingAny(ctx, branch, "sync.catalog_payload_v");
  if (!(v.isString() && v.asString() == catalog::kCatalogPayloadV)) {
    a.setSyncSetting(ctx, branch, "sync.catalog_push_at", "");
    a.setSyncSetting(ctx, branch, "sync.catalog_push_id", "");
    a.setSyncSetting(ctx, branch, "sync.catalog_payload_v", catalog::kCatalogPayloadV);
    platform::logf("[SYNC] формат каталога v{} — каталог переедет в облако заново", catalog::kCatalogPayloadV);
  }
  int64_t sent = 0;
  net::Headers h;
  h.set(target.hdr, target.key);
  for (int round = 0; round < kCatalogBatches; ++round) {
    std::string where = branch.empty() ? "1 = 1" : "branch_id = ?";
    std::vector<sqlitedb::Arg> args;
    if (!branch.empty()) args.emplace_back(branch);
    // The cursor: the time of the last product sent and, among products of
    // that same time, its id.
    if (auto at = catalog::jsDate(getSyncSetting(a, ctx, branch, "sync.catalog_push_at"))) {
      const json::Value idv = getSyncSetting(a, ctx, branch, "sync.catalog_push_id");
      const std::string lastId = idv.isString() ? idv.asString() : "";
      where += " AND (updated_at > ? OR (updated_at = ? AND id > ?))";
      args.emplace_back(*at);
      args.emplace_back(*at);
      args.emplace_back(lastId);
    }
    auto rows = catalog::prismaFind(ctx, a.products().db(), "Product", where,
                                    "ORDER BY updated_at ASC, id ASC LIMIT " + std::to_string(kCatalogBatch), true,
                                    args);
    if (rows.empty()) break;
    catalog::CatalogRel rel = catalog::loadCatalogRel(ctx, a.products(), rows);
    json::Array items;
    items.reserve(rows.size());
    for (const auto& r : rows) items.push_back(catalog::catalogPayload(a.products(), r, rel));
    const json::Value body = json::Map{{"items", std::move(items)}};
    catalog::ax(ctx, "POST", target.url + "/api/sync/catalog", h, &body, {}, kCatalogTimeout);
    const json::Object& last = rows.back();
    const json::Value* at = last.get("updatedAt");
    const json::Value* id = last.get("id");
    a.setSyncSetting(ctx, branch, "sync.catalog_push_at", at ? *at : json::Value(""));
    a.setSyncSetting(ctx, branch, "sync.catalog_push_id", id ? *id : json::Value(""));
    sent += static_cast<int64_t>(rows.size());
    if (static_cast<int>(rows.size()) < kCatalogBatch) break;
  }
  if (sent > 0) platform::logf("[SYNC] каталог: отправлено {} товаров в облако", sent);
  return sent;
}

}  // namespace

json::Value pushCatalog(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  try {
    auto target = a.resolveCloud(ctx, branch);
    if (!target) return json::Map{{"pushed", 0}, {"online", false}};
    return json::Map{{"pushed", pushCatalogInner(a, ctx, branch, *target)}, {"online", true}};
  } catch (const std::exception& e) {
    platform::logf("[SYNC] каталог push: {}", e.what());
    return json::Map{{"pushed", 0}, {"online", false}, {"error", e.what()}};
  }
}

json::Value pullCatalog(CloudNative&, const platform::Context&, const std::string&, bool) {
  return notYet("pullCatalog");
}
json::Value pullMasterData(CloudNative&, const platform::Context&, const std::string&) {
  return notYet("pullMasterData");
}
json::Value reconcileWithCloud(CloudNative&, const platform::Context&, const std::string&, double) {
  return notYet("reconcileWithCloud");
}

}  // namespace cloud
