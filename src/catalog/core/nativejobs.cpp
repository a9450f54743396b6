#include "catalog/core/nativejobs.h"

#include "catalog/core/answers.h"
#include "platform/log.h"

namespace catalog {

std::vector<std::string> branches(Products& p, const platform::Context& ctx) {
  std::vector<std::string> out;
  for (const auto& row : rowsAsMaps(ctx, p.db(), "SELECT id FROM branches ORDER BY id")) {
    const json::Value* id = row.get("id");
    out.push_back(id && id->isString() ? id->asString() : std::string());
  }
  return out;
}

void NightlyTimesheet(Products& p, const platform::Context& ctx) {
  TimesheetOps ops;
  ops.config = [&p](const platform::Context& c, const std::string& branch) { return tsConfig(p, c, branch); };
  ops.nightly = [&p](const platform::Context& c, const std::string& branch, const TsConfig& cfg) {
    return tsNightly(p, c, branch, cfg);
  };
  NightlyTimesheet(p, ctx, ops);
}

void NightlyTimesheet(Products& p, const platform::Context& ctx, const TimesheetOps& ops) {
  std::vector<std::string> ids;
  try {
    ids = branches(p, ctx);
  } catch (const std::exception& e) {
    platform::logf("[ТАБЕЛЬ] ночной пересчёт: {}", e.what());
    return;
  }
  for (const auto& branch : ids) {
    try {
      TsConfig cfg = ops.config(ctx, branch);
      // Invalid settings give an all-zero configuration; closing the day
      // with it would mark lateness and breaks wrongly, so the branch waits
      // until its settings are mended.
      if (!cfg.valid) {
        platform::logf("[ТАБЕЛЬ] {}: настройки табеля неверны — филиал пропущен", branch);
        continue;
      }
      ops.nightly(ctx, branch, cfg);
    } catch (const std::exception& e) {
      platform::logf("[ТАБЕЛЬ] {}: {}", branch, e.what());
    }
  }
}

void ProductChangesRetention(Products& p, const platform::Context& ctx) {
  ProductChangesRetention(p, ctx, std::chrono::system_clock::now());
}

void ProductChangesRetention(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now) {
  auto cutoff = std::chrono::time_point_cast<std::chrono::milliseconds>(now - std::chrono::hours(24 * 730));
  try {
    auto res = p.db().exec(ctx, "DELETE FROM product_changes WHERE created_at < ?", cutoff);
    if (res.rowsAffected > 0) platform::logf("[журнал товара] удалено старых записей: {}", res.rowsAffected);
  } catch (const std::exception& e) {
    platform::logf("[журнал товара] чистка: {}", e.what());
  }
}

}  // namespace catalog
