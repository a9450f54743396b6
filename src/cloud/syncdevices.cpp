// Sales that staff devices made offline and handed to the cloud: taken page
// by page, booked into the open shift through the offline import on behalf
// of a local user, and acknowledged with the reason of every refusal.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "catalog/auth/perms.h"
#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/sales/saleextra.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Timeout for each device-sales GET and each ack POST.
constexpr auto kDeviceCall = std::chrono::seconds(30);
// At most 20 pages per call. If the cap is reached while the cloud still reports more, the loop
// ends with done left false, so the caller can tell that sales remain.
constexpr int kDevicePages = 20;

// Every exit returns this shape. The reason is added only when one is given, so a normal finish
// carries just the three counters.
json::Value answer(int64_t pulled, int64_t errors, bool done, const char* reason = nullptr) {
  json::Map m{{"pulled", pulled}, {"errors", errors}, {"done", done}};
  if (reason) m.set("reason", reason);
  return m;
}

// Reads a key only from an object-like value. Anything else yields one shared empty value, so
// chains such as member(member(ans, "data"), "items") never fail on a missing level, and the
// returned reference stays valid.
const json::Value& member(const json::Value& v, const char* k) {
  static const json::Value none;
  return v.isAnyObject() ? v[k] : none;
}

json::Value errEntry(const json::Value& offlineId, const std::string& message) {
  return json::Object{{"offlineId", offlineId}, {"message", message}};
}

}  // namespace

// Resolves the user a seller's sales are booked under: first the active user with that id in this
// branch, then the earliest-created active owner. Returns nullopt when neither exists, and the
// caller then refuses the seller's whole group.
std::optional<catalog::User> actorFor(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                                      const std::string& sellerId) {
  auto& p = a.products();
  std::optional<sqlitedb::Row> row;
  // An empty sellerId skips straight to the owner lookup.
  if (!sellerId.empty())
    row = p.db().queryRow(ctx, "SELECT id, branch_id, role FROM users WHERE id = ? AND branch_id = ? AND is_active = 1 "
                               "LIMIT 1",
                          sellerId, branch);
  bool stand = false;
  if (!row) {
    row = p.db().queryRow(ctx,
                          "SELECT id, branch_id, role FROM users WHERE branch_id = ? AND role = 'owner' AND "
                          "is_active = 1 ORDER BY created_at ASC LIMIT 1",
                          branch);
    if (!row) return std::nullopt;
    stand = true;
  }
  catalog::User u;
  u.ID = (*row)[0].asText();
  // The branch comes from the argument; the queried branch_id column is not read.
  u.BranchID = branch;
  if (stand) {
    // A seller the store does not know books in the owner's name with a
    // cashier's rights, so the price, discount and new-product rules hold.
    u.Role = "cashier";
    u.Permissions = catalog::grantedKeys(p, ctx, branch, u.Role, "");
  } else {
    // A role that is not text becomes empty, and permissions are then looked up for that empty
    // role and this user id.
    u.Role = (*row)[2].isText() ? (*row)[2].asText() : "";
    u.Permissions = catalog::grantedKeys(p, ctx, branch, u.Role, u.ID);
  }
  return u;
}

json::Value pullDeviceSales(CloudNative& a, const platform::Context& ctx, const std::string& branchIn) {
  // The guards run in order: branch, open shift, cloud target. Each one returns zero counts with
  // its own reason.
  const std::string branch = branchIn.empty() ? a.firstBranch(ctx) : branchIn;
  if (branch.empty()) return answer(0, 0, false, "нет филиала");
  if (count(a, ctx, "SELECT COUNT(*) FROM shifts WHERE branch_id = ? AND status = 'open'", {branch}) == 0)
    return answer(0, 0, false, "no_shift");
  auto t = a.resolveCloud(ctx, branch);
  if (!t) return answer(0, 0, false, "облако не настроено");
  net::Headers h;
  h.set(t->hdr, t->key);
  int64_t pulled = 0, errors = 0;
  bool done = false;
  for (int page = 0; page < kDevicePages; ++page) {
    // The request carries no page parameter, so each pass asks the same endpoint again.
    const json::Value ans = catalog::ax(ctx, "GET", t->url + "/api/sync/device-sales", h, nullptr, {}, kDeviceCall);
    const json::Value& data = member(ans, "data");
    const json::Value& items = member(data, "items");
    // Missing or empty items ends the run with done true, without sending an ack.
    if (!items.isArray() || items.asArray().empty()) {
      done = true;
      break;
    }
    // Groups by seller, in order of first appearance.
    std::vector<std::pair<std::string, std::vector<const json::Value*>>> groups;
    for (const json::Value& rec : items.asArray()) {
      const json::Value& sale = member(rec, "sale");
      const std::string key = catalog::jsOrEmpty(member(sale, "sellerId"));
      // The search is linear over the groups. Sales without a sellerId share the empty key and are
      // booked under the owner.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
      if (it == groups.end()) it = groups.insert(groups.end(), {key, {}});
      // These pointers refer into ans, which lives until the end of this page.
      it->second.push_back(&rec);
    }
    json::Array doneIds, errs;
    for (const auto& [seller, recs] : groups) {
      auto actor = actorFor(a, ctx, branch, seller);
      if (!actor) {
        // These refusals go into the ack but are not added to errors.
        for (const json::Value* r : recs) errs.push_back(errEntry(member(*r, "offlineId"), "нет пользователя для проведения"));
        continue;
      }
      std::vector<catalog::OffSale> sales;
      std::vector<const json::Value*> unparsed;
      for (const json::Value* r : recs) {
        // Rebuilds the sale as an object so that offlineId from the wrapper and a deviceName can
        // be attached. A sale's own non-empty deviceName wins over the wrapper's; if neither is
        // set, the field is null.
        json::Object rec;
        const json::Value& sale = member(*r, "sale");
        if (sale.isObject()) rec = sale.asObject();
        else if (sale.isMap()) rec = json::Object(sale.asMap().members());
        rec.set("offlineId", member(*r, "offlineId"));
        const json::Value& sd = member(sale, "deviceName");
        const json::Value& rd = member(*r, "deviceName");
        rec.set("deviceName", catalog::truthy(sd) ? sd : catalog::truthy(rd) ? rd : json::Value());
        if (auto s = catalog::parseOfflineSale(json::Value(std::move(rec)), a.now()))
          sales.push_back(std::move(*s));
        else
          unparsed.push_back(r);
      }
      // Sales that fail to parse are refused and counted, and the rest of the group is still
      // imported.
      for (const json::Value* r : unparsed) {
        errs.push_back(errEntry(member(*r, "offlineId"), "чек устройства не разобран"));
        ++errors;
      }
      // The whole group is imported in one call under the resolved actor, with source "cloud";
      // sales may be empty here.
      catalog::OfflineImport imp = catalog::importOfflineSales(a.products(), ctx, branch, sales, *actor, "cloud");
      // The call returns before this page's ack is sent, with the counts gathered so far and done
      // false.
      if (imp.pending) return answer(pulled, errors, false, "no_shift");
      for (const json::Value& res : imp.results) {
        const json::Value& st = member(res, "status");
        // Results without a string status are neither acknowledged nor refused.
        if (!st.isString()) continue;
        if (st.asString() == "done") {
          doneIds.push_back(member(res, "offlineId"));
          const json::Value& dup = member(res, "duplicate");
          // A duplicate is acknowledged as done, so the cloud clears it, but it is not counted
          // again in pulled.
          if (!(dup.isBool() && dup.asBool())) ++pulled;
        } else if (st.asString() == "error") {
          errs.push_back(json::Object{{"offlineId", member(res, "offlineId")}, {"message", member(res, "message")}});
          ++errors;
        }
      }
    }
    const json::Value body = json::Object{{"done", std::move(doneIds)}, {"errors", std::move(errs)}};
    const json::Value ack = catalog::ax(ctx, "POST", t->url + "/api/sync/device-sales/ack", h, &body, {}, kDeviceCall);
    // When the page says more, the ack's answer is ignored and the next page is fetched.
    if (catalog::truthy(member(data, "more"))) continue;
    const json::Value& ad = member(ack, "data");
    // A missing or non-numeric pending becomes NaN and counts as done. For example, pending 3
    // leaves done false.
    const double pending = catalog::jsNumOf(member(ad, "pending"), true);
    done = pending == 0 || std::isnan(pending);
    break;
  }
  // Logs only when at least one sale was booked or refused.
  if (pulled > 0 || errors > 0)
    platform::logf("[КОЛОНКА] чеков с устройств через облако: проведено {}, с ошибкой {}", pulled, errors);
  return answer(pulled, errors, done);
}

}  // namespace cloud
