// Spending resets, bulk actions of the client list and the scheduled
// loyalty reset.
#include "catalog/clients/clientbulk.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

#include "catalog/clients/clients.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/nativejobs.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/settings.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The manual reset's base: the first tier's discount, whatever its threshold.
double manualBase(Products& p, const platform::Context& ctx, const std::string& br) {
  auto tiers = loyaltyTiers(p, ctx, p.db(), br);
  return tiers.empty() ? 0.0 : tiers.front().discount;
}

// The scheduled reset's base: the first tier starting at or below 0.
double scheduledBase(Products& p, const platform::Context& ctx, const std::string& br) {
  for (const auto& t : loyaltyTiers(p, ctx, p.db(), br))
    if (t.from <= 0) return t.discount;
  return 0.0;
}

}  // namespace

void clientResetSpent(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const std::string id = r.pathValue("id");
  try {
    if (!clientRow(r.ctx, p.db(), id, u.BranchID)) return bad(w, 404, "Клиент не найден");
    const double base = manualBase(p, r.ctx, u.BranchID);
    p.db().exec(r.ctx,
                "UPDATE clients SET total_spent = 0, discount_percent = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                decimalArg(base), id);
    auto row = clientRow(r.ctx, p.db(), id, u.BranchID);
    if (!row) throw std::runtime_error("клиент не перечитан: запись не найдена");
    clientsChanged(p, u.BranchID);
    ok(w, 200, serializeClient(*row), "Сумма обнулена, скидка сброшена до 1-го уровня");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void clientResetAll(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    const double base = manualBase(p, r.ctx, u.BranchID);
    const int64_t n = p.db()
                          .exec(r.ctx,
                                "UPDATE clients SET total_spent = 0, discount_percent = ?, updated_at = "
                                "UTC_TIMESTAMP(3) WHERE branch_id = ?",
                                decimalArg(base), u.BranchID)
                          .rowsAffected;
    clientsChanged(p, u.BranchID);
    ok(w, 200, json::Map{{"count", n}}, fmt::format("Обнулено клиентов: {}", n));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void clientBulk(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const std::string& mode) {
  Body b = readBody(r);
  if (!b.ok || !b.obj.isAnyObject()) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  const json::Value& allV = body["all"];
  const bool all = allV.isBool() && allV.asBool();
  std::vector<std::string> ids;
  if (const json::Array* list = body["ids"].ifArray())
    for (const auto& e : *list) {
      if (!truthy(e)) continue;
      if (!e.isString()) return toLegacy(p, w, r, b.raw);
      ids.push_back(e.asString());
    }
  if (!all && ids.empty())
    return bad(w, 400, std::string("Отметьте клиентов или выберите ") + (mode == "discount" ? "«всем»" : "«всех»"));
  double percent = 0;
  if (mode == "discount") {
    const json::Value* d = body.get("discountPercent");
    if (d && (d->isAnyObject() || d->isArray())) return toLegacy(p, w, r, b.raw);
    auto n = d ? jsNumber(*d) : std::nullopt;
    if (!n || !std::isfinite(*n) || *n < 0 || *n > 100) return bad(w, 400, "Скидка — число от 0 до 100");
    if (*n > 0 && *n < 0.000001) return toLegacy(p, w, r, b.raw);
    percent = *n == 0 ? 0.0 : *n;
  }
  // The selection: every customer of the branch, or the listed cards.
  std::string sel = "branch_id = ?";
  sqlitedb::Args selArgs{u.BranchID};
  if (all) {
    sel += " AND is_partner = 0";
  } else {
    sel += " AND id IN (" + marks(ids.size()) + ")";
    selArgs.insert(selArgs.end(), ids.begin(), ids.end());
  }
  try {
    if (mode == "restore") {
      const int64_t n =
          p.db().execv(r.ctx, "UPDATE clients SET is_active = 1, updated_at = UTC_TIMESTAMP(3) WHERE " + sel, selArgs)
              .rowsAffected;
      audit(p, r.ctx, "clients.bulk_restore", "", "", u, json::Value(json::Map{{"count", n}}));
      clientsChanged(p, u.BranchID);
      return ok(w, 200, json::Map{{"count", n}}, fmt::format("Возвращено в список: {}", n));
    }
    if (mode == "discount") {
      sqlitedb::Args args{decimalArg(percent)};
      args.insert(args.end(), selArgs.begin(), selArgs.end());
      const int64_t n = p.db()
                            .execv(r.ctx,
                                   "UPDATE clients SET discount_percent = ?, updated_at = UTC_TIMESTAMP(3) WHERE " + sel,
                                   args)
                            .rowsAffected;
      audit(p, r.ctx, "clients.bulk_discount", "", "", u,
            json::Value(json::Map{{"count", n}, {"percent", percent}, {"all", all}}));
      clientsChanged(p, u.BranchID);
      const std::string text = jsNumToString(percent).value_or("0");
      return ok(w, 200, json::Map{{"count", n}, {"percent", percent}},
                fmt::format("Личная скидка {}% поставлена: клиентов {}. Если уровень по накоплениям выше — применится "
                            "он.",
                            text, n));
    }
    // hide: cards with a debt or a layaway (any state) stay.
    const std::string blocked =
        "EXISTS (SELECT 1 FROM sales s WHERE s.client_id = clients.id AND s.status IN ('debt', 'layaway'))";
    auto [n, skipped] = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      const int64_t sk = tx.queryRowv(r.ctx, "SELECT COUNT(*) FROM clients WHERE " + sel + " AND " + blocked, selArgs)
                             ->operator[](0)
                             .asInt();
      const int64_t done = tx.execv(r.ctx,
                                    "UPDATE clients SET is_active = 0, updated_at = UTC_TIMESTAMP(3) WHERE " + sel +
                                        " AND NOT " + blocked,
                                    selArgs)
                               .rowsAffected;
      return std::pair<int64_t, int64_t>(done, sk);
    });
    audit(p, r.ctx, "clients.bulk_hide", "", "", u,
          json::Value(json::Map{{"count", n}, {"skipped", skipped}, {"all", all}}));
    clientsChanged(p, u.BranchID);
    std::string msg = fmt::format("Убрано клиентов: {}", n);
    if (skipped > 0) msg += fmt::format(". Пропущено с долгом или отложкой: {}", skipped);
    ok(w, 200, json::Map{{"count", n}, {"skipped", skipped}}, msg);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void clientBulkDiscount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  clientBulk(p, w, r, u, "discount");
}
void clientBulkHide(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  clientBulk(p, w, r, u, "hide");
}
void clientBulkRestore(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  clientBulk(p, w, r, u, "restore");
}

void LoyaltyAutoReset(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now) {
  std::vector<std::string> list;
  try {
    list = branches(p, ctx);
  } catch (const std::exception& e) {
    platform::logf("[LOYALTY] авто-обнуление: {}", e.what());
    return;
  }
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const std::string stamp = fmt::format("{}-{}", tm.tm_year + 1900, tm.tm_mon + 1);
  for (const auto& br : list) {
    try {
      auto text = [&](const char* key) {
        auto v = settingAny(p, ctx, br, key);
        return v && v->isString() ? v->asString() : std::string();
      };
      const std::string period = text("loyalty.reset_period");
      if (period.empty() || period == "none") continue;
      const bool due = (period == "monthly" && tm.tm_mday == 1) ||
                       (period == "yearly" && tm.tm_mday == 1 && tm.tm_mon == 0);
      if (!due) continue;
      if (text("loyalty.last_reset") == stamp) continue;
      double base = 0;
      try {
        base = scheduledBase(p, ctx, br);
      } catch (const std::exception&) {
        base = 0;
      }
      const int64_t n = p.db()
                            .exec(ctx, "UPDATE clients SET total_spent = 0, discount_percent = ? WHERE branch_id = ?",
                                  decimalArg(base), br)
                            .rowsAffected;
      saveSettingValue(p, ctx, br, "loyalty.last_reset", json::Value(stamp));
      platform::logf("[LOYALTY] авто-обнуление ({}) branch={}: {} клиентов", period, br, n);
    } catch (const std::exception& e) {
      platform::logf("[LOYALTY] авто-обнуление: {}", e.what());
    }
  }
}

}  // namespace catalog
