// Counting devices: the till of each user ("desk"), the till's second-screen
// phone ("screen") and phones that count on their own ("standalone"); how a
// request's device is found or attached, the devices list, switching a
// device off and removing its record, and the per-device split of counts.
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/inventory/inventory.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Whole device row by id, used to hand back a device right after its insert.
const char* const kSelectDevice = "SELECT * FROM inventory_devices WHERE id = ?";

// Inserts one device row with created_at and last_seen_at both set to now. The role arrives
// already normalised by attachDevice. For screen, a live screen already on the same inventory
// makes it throw 409 naming that phone's user. Name, zone and client key are cut by jsSlice to
// 200, 120 and 64 and passed through nullable, as is the session. The new row is read back so
// callers get every column as stored.
json::Value insertDevice(const platform::Context& ctx, const dbtx& q, std::string_view invId, std::string_view userId,
                         bool blind, const std::string& role, std::string_view name, std::string_view zone,
                         std::string_view session, std::string_view clientKey) {
  if (role == "screen") {
    auto live = q.queryRow(ctx,
                           "SELECT d.id, u.name user_name FROM inventory_devices d LEFT JOIN users u ON u.id = "
                           "d.user_id WHERE d.inventory_id = ? AND d.role = 'screen' AND d.revoked_at IS NULL ORDER BY "
                           "d.id LIMIT 1",
                           invId);
    if (live) {
      // A null or empty user name is replaced by a generic word in the message.
      const std::string who = (*live)[1].isNull() || (*live)[1].asText().empty() ? "сотрудник" : (*live)[1].asText();
      throw HttpError(409, "Вторым экраном уже работает телефон (" + who +
                               "). Отключите его или подключайтесь самостоятельным устройством.");
    }
  }
  const std::string id = mysqldb::NewID();
  q.exec(ctx,
         "INSERT INTO inventory_devices (id, inventory_id, user_id, role, device_name, zone, blind, mobile_session_id, "
         "client_key, created_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
         id, invId, userId, role, nullable(jsSlice(name, 200)), nullable(jsSlice(zone, 120)), blind, nullable(session),
         nullable(jsSlice(clientKey, 64)));
  platform::logf("[ИНВ] подключено устройство {} (пользователь {}, инвентаризация {})", role, userId, invId);
  auto row = one(ctx, q, kSelectDevice, id);
  // A row missing right after its own insert throws instead of returning an empty device.
  if (!row) throw std::runtime_error("sql: no rows in result set");
  return std::move(*row);
}

// A live device found by a look-up: its last_seen_at refreshed (failures
// ignored), the row as read.
json::Value seen(Products& p, const platform::Context& ctx, json::Value row) {
  try {
    // A failed touch is swallowed, so the caller still gets the device it already found.
    p.db().exec(ctx, "UPDATE inventory_devices SET last_seen_at = UTC_TIMESTAMP(3) WHERE id = ?", textOf(row, "id"));
  } catch (const std::exception&) {
  }
  return row;
}

// Keeps a non-empty string and turns anything else into a dash for display.
json::Value userNameOr(const json::Value& v) {
  return v.isString() && !v.asString().empty() ? v : json::Value("—");
}

// The count of the path in the user's branch, any status; answers 404.
bool invInBranch(Products& p, net::ResponseWriter& w, const net::Request& r, const User& u) {
  if (!p.db().queryRow(r.ctx, "SELECT id FROM inventories WHERE id = ? AND branch_id = ? LIMIT 1", r.pathValue("id"),
                       u.BranchID)) {
    // The 404 is written here, so callers just return on false.
    bad(w, 404, "Инвентаризация не найдена");
    return false;
  }
  return true;
}

}  // namespace

// Attaches a device under a normalised role. desk and screen stay as they are; any other value,
// such as tablet or an empty string, becomes standalone.
json::Value attachDevice(Products& p, const platform::Context& ctx, const dbtx& q, std::string_view invId,
                         std::string_view userId, bool blind, std::string_view role, std::string_view name,
                         std::string_view zone, std::string_view session, std::string_view clientKey) {
  const std::string r = role == "desk" || role == "screen" ? std::string(role) : "standalone";
  // A second screen is refused by a check that must hold until the insert:
  // outside a caller's transaction both run in one of their own.
  if (r == "screen" && !q.inTransaction())
    return inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // dbtx(tx) lets insertDevice run its live-screen check and its insert on the same
      // transaction.
      return insertDevice(ctx, dbtx(tx), invId, userId, blind, r, name, zone, session, clientKey);
    });
  // Other roles, and a screen inside a transaction the caller already holds, insert through q as
  // given.
  return insertDevice(ctx, q, invId, userId, blind, r, name, zone, session, clientKey);
}

// Finds the live device a request counts with, attaching a new one when none matches. It tries
// three keys in order: the user's mobile session, then the X-Mobile-Device header, then the user's
// desk. Every lookup skips revoked devices, so after a revocation the same caller gets a fresh
// row. Each device found gets its last_seen_at refreshed through seen.
json::Value deviceFor(Products& p, const platform::Context& ctx, std::string_view invId, const net::Request& r,
                      const User& u) {
  // The key is cut to 64 like the stored client_key, so a longer header still finds the row it
  // created.
  const std::string key = jsSlice(r.headers.get("X-Mobile-Device"), 64);
  if (u.mobile && !u.mobile->Session.empty()) {
    auto d = one(ctx, p.db(),
                 "SELECT * FROM inventory_devices WHERE inventory_id = ? AND mobile_session_id = ? AND revoked_at IS "
                 "NULL ORDER BY id LIMIT 1",
                 invId, u.mobile->Session);
    if (d) return seen(p, ctx, std::move(*d));
    // Session phones are standalone and not blind, get a generic name, and keep the header key as
    // well.
    return attachDevice(p, ctx, p.db(), invId, u.ID, false, "standalone", "Телефон", "", u.mobile->Session, key);
  }
  if (!key.empty()) {
    // A key opens only the device its own user attached with it: a
    // colleague sending the same key gets a device (and area) of their own.
    auto d = one(ctx, p.db(),
                 "SELECT * FROM inventory_devices WHERE inventory_id = ? AND client_key = ? AND user_id = ? AND "
                 "revoked_at IS NULL ORDER BY id LIMIT 1",
                 invId, key, u.ID);
    if (d) return seen(p, ctx, std::move(*d));
    std::string agent = r.headers.get("User-Agent");
    // The User-Agent text names a keyed phone; the generic name is used when that header is empty.
    return attachDevice(p, ctx, p.db(), invId, u.ID, false, "standalone", agent.empty() ? "Телефон" : agent, "", "",
                        key);
  }
  auto d = one(ctx, p.db(),
               "SELECT * FROM inventory_devices WHERE inventory_id = ? AND user_id = ? AND role = 'desk' AND revoked_at "
               "IS NULL ORDER BY id LIMIT 1",
               invId, u.ID);
  if (d) return seen(p, ctx, std::move(*d));
  // With neither a session nor a key, the request is treated as this user's till.
  return attachDevice(p, ctx, p.db(), invId, u.ID, false, "desk", "Компьютер кассы", "", "", "");
}

// Splits the scans of one count by product and device. Scan deltas are summed per pair, and pairs
// netting to zero are dropped: a phone that scanned +3 and then -3 of a product does not appear
// under it. Each entry gets its device's role, zone, user id and user name when the device row
// still exists. A scan from a removed device keeps only deviceId, units and lastAt. The map key is
// the product id, with devices in device id order.
std::map<std::string, json::Array> byDevice(Products& p, const platform::Context& ctx, std::string_view invId) {
  std::map<std::string, json::Array> out;
  auto groups = rowsAsMaps(ctx, p.db(),
                           "SELECT product_id, device_id, COALESCE(SUM(delta), 0) units, MAX(scanned_at) last_at FROM "
                           "inventory_scans WHERE inventory_id = ? GROUP BY product_id, device_id HAVING "
                           "COALESCE(SUM(delta), 0) <> 0 ORDER BY product_id, device_id",
                           invId);
  // With no scans there is nothing to label, so the device query is not run.
  if (groups.empty()) return out;
  std::map<std::string, json::Value> devices;
  for (auto& d : rowsAsMaps(ctx, p.db(),
                            "SELECT d.id, d.role, d.zone, d.user_id, u.name user_name FROM inventory_devices d LEFT "
                            "JOIN users u ON u.id = d.user_id WHERE d.inventory_id = ?",
                            invId))
    devices[textOf(d, "id")] = std::move(d);
  for (const auto& g : groups) {
    json::Map e{{"deviceId", member(g, "deviceId")}, {"units", member(g, "units")}, {"lastAt", member(g, "lastAt")}};
    auto d = devices.find(textOf(g, "deviceId"));
    if (d != devices.end()) {
      e.set("role", member(d->second, "role"));
      e.set("zone", member(d->second, "zone"));
      e.set("userId", member(d->second, "userId"));
      e.set("userName", userNameOr(member(d->second, "userName")));
    }
    out[textOf(g, "productId")].push_back(std::move(e));
  }
  return out;
}

// Lists every device of the count, revoked ones included, oldest first, with its scan totals.
// positions counts the distinct products the device scanned, even ones whose deltas net to zero.
// units is the net sum and lastScanAt the latest scan. A device with no scans gets 0, 0 and null.
void invDevices(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto id = invExists(p, w, r, u);
  if (!id) return;
  const auto& ctx = r.ctx;
  try {
    auto rows = rowsAsMaps(ctx, p.db(),
                           "SELECT d.*, u.name user_name FROM inventory_devices d LEFT JOIN users u ON u.id = d.user_id "
                           "WHERE d.inventory_id = ? ORDER BY d.created_at ASC, d.id ASC",
                           *id);
    // No devices means no scans to total, so the empty list is answered at once.
    if (rows.empty()) return ok(w, 200, json::Array{});
    std::map<std::string, json::Value> totals;
    for (auto& t : rowsAsMaps(ctx, p.db(),
                              "SELECT device_id, COUNT(DISTINCT product_id) positions, COALESCE(SUM(delta), 0) units, "
                              "MAX(scanned_at) last_at FROM inventory_scans WHERE inventory_id = ? GROUP BY device_id",
                              *id))
      totals[textOf(t, "deviceId")] = std::move(t);
    json::Array out;
    for (const auto& d : rows) {
      auto t = totals.find(textOf(d, "id"));
      const bool has = t != totals.end();
      out.push_back(json::Map{{"id", member(d, "id")},
                              {"role", member(d, "role")},
                              {"blind", member(d, "blind")},
                              {"userId", member(d, "userId")},
                              {"deviceName", member(d, "deviceName")},
                              {"zone", member(d, "zone")},
                              {"createdAt", member(d, "createdAt")},
                              {"lastSeenAt", member(d, "lastSeenAt")},
                              {"revokedAt", member(d, "revokedAt")},
                              {"userName", userNameOr(member(d, "userName"))},
                              {"positions", has ? asInt(member(t->second, "positions")) : 0},
                              {"units", has ? asInt(member(t->second, "units")) : 0},
                              {"lastScanAt", has ? member(t->second, "lastAt") : json::Value()}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Switches a device off. Its count must be in the user's branch and the device must belong to that
// count; a desk is refused with 400. A device already revoked is left as is, but the audit, the
// event and the answer still follow, so repeating the call gives the same answer. Its scans are
// not touched.
void deviceRevoke(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const auto& ctx = r.ctx;
  const std::string id = r.pathValue("id"), deviceId = r.pathValue("deviceId");
  try {
    if (!invInBranch(p, w, r, u)) return;
    auto d = one(ctx, p.db(), "SELECT * FROM inventory_devices WHERE id = ? AND inventory_id = ? LIMIT 1", deviceId, id);
    if (!d) return bad(w, 404, "Устройство не найдено");
    if (textOf(*d, "role") == "desk") return bad(w, 400, "Компьютер кассы отключить нельзя");
    if (member(*d, "revokedAt").isNull()) {
      p.db().exec(ctx, "UPDATE inventory_devices SET revoked_at = UTC_TIMESTAMP(3) WHERE id = ?", deviceId);
      // A phone that came in by a mobile session also loses that session if it is still live, with
      // the revoking user recorded. A failure there is swallowed, so the device stays revoked.
      if (const std::string s = textOf(*d, "mobileSessionId"); !s.empty()) {
        try {
          p.db().exec(ctx,
                      "UPDATE mobile_sessions SET revoked_at = UTC_TIMESTAMP(3), revoked_by = ? WHERE id = ? AND "
                      "revoked_at IS NULL",
                      u.ID, s);
        } catch (const std::exception&) {
        }
      }
      platform::logf("[ИНВ] устройство {} отключено (кем {})", deviceId, u.ID);
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  audit(p, ctx, "inventory.device_revoke", "inventory", id, u, json::Value(json::Map{{"deviceId", deviceId}}));
  emit(p, u.BranchID, "inventory:devices", json::Map{{"inventoryId", id}});
  ok(w, 200, json::Value(), "Устройство отключено. Посчитанное им осталось в документе.");
}

// Removes the record of a device that never scanned. The scan count is taken by device_id alone,
// over every count, and any scan keeps the row with a 400; a desk is refused as well. Unlike
// revoking, no audit record is written. A phone whose row is removed gets a new one on its next
// request through deviceFor.
void deviceForget(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const auto& ctx = r.ctx;
  const std::string id = r.pathValue("id"), deviceId = r.pathValue("deviceId");
  try {
    if (!invInBranch(p, w, r, u)) return;
    auto d = one(ctx, p.db(), "SELECT * FROM inventory_devices WHERE id = ? AND inventory_id = ? LIMIT 1", deviceId, id);
    if (!d) return bad(w, 404, "Устройство не найдено");
    if (textOf(*d, "role") == "desk") return bad(w, 400, "Компьютер кассы из списка не убирается");
    auto n = p.db().queryRow(ctx, "SELECT COUNT(*) FROM inventory_scans WHERE device_id = ?", deviceId);
    if (n && (*n)[0].asInt() > 0)
      return bad(w, 400,
                 "Этим телефоном уже считали — запись нужна, чтобы было видно, кто это сделал. Его можно только "
                 "отключить.");
    p.db().exec(ctx, "DELETE FROM inventory_devices WHERE id = ?", deviceId);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  emit(p, u.BranchID, "inventory:devices", json::Map{{"inventoryId", id}});
  ok(w, 200, json::Value(), "Запись убрана из списка");
}

}  // namespace catalog
