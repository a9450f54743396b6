/*
 * Handles the till sessions of a branch's open shift: create, update, remove and list, plus the
 * till device's entry in the branch's "devices.list". The create and update handlers read the body
 * with readBody and strField and hand any malformed input, raw body included, to toLegacy. Session
 * lookups are joined to shifts so that only the user's branch is reached. After a write,
 * sessionOut rebuilds the answered row and registerDevice records the device; create, update and
 * remove then broadcast through emit. The listing joins open sales, item counts and the
 * phone-helper state from phonehelp. routePosSessions also mounts the phone-helper routes.
 */
#include "catalog/shifts/possessions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <re2/re2.h>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "catalog/sales/saleview.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/shifts/devicelist.h"
#include "catalog/shifts/moneyread.h"
#include "catalog/shifts/phonehelp.h"
#include "catalog/shifts/texts.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

// Cap on phone sessions per shift, applied only to phone creates; the error text at the refusal
// repeats the number 30.
constexpr int kMaxPhones = 30;

// A case-insensitive partial match, so "Mozilla/5.0 (iPhone; …)" counts as a phone.
bool phoneUA(const net::Request& r) {
  static const re2::RE2 re("(?i)Android|iPhone|iPad|Mobile");
  return re2::RE2::PartialMatch(r.headers.get("User-Agent"), re);
}

// limited is false when the setting did not convert to a number, so tills are not capped. usable
// is false for an array or object setting, which makes sessionCreate hand off to toLegacy.
struct MaxSessions {
  double limit = 0;
  bool limited = false, usable = true;
};

MaxSessions maxSessions(Products& p, const platform::Context& ctx, const std::string& branch) {
  SettingVal v = settingVal(p, ctx, branch, "pos.max_sessions");
  // A setting that is missing entirely throws, and the caller answers it through fail.
  if (!v.found) throw std::runtime_error("настройки по умолчанию не загрузились");
  if (v.value.isArray() || v.value.isAnyObject()) return {0, false, false};
  JsNumOk n = jsPlus(v.value);
  return {n.ok ? n.value : 0, n.ok, true};
}

// Gives null for a non-text or empty id and for an id not among the loaded users; otherwise gives
// only the user's id and name.
json::Value person(const std::map<std::string, json::Value>& users, const json::Value& id) {
  if (!id.isString() || id.asString().empty()) return json::Value();
  auto it = users.find(id.asString());
  if (it == users.end()) return json::Value();
  return json::Map{{"id", it->second["id"]}, {"name", it->second["name"]}};
}

// open holds the session's open sale ids in id order; items and pays count the rows per open sale,
// with zero counts absent.
struct SessionOf {
  json::Value row;
  std::vector<std::string> open;
  std::map<std::string, int64_t> items, pays;
};

// The join to shifts confines the lookup to the given branch, so another branch's session answers
// as not found; whether the shift is open is not checked.
std::optional<SessionOf> sessionOf(Products& p, const platform::Context& ctx, const std::string& id,
                                   const std::string& branch) {
  auto row = one(ctx, p.db(),
                 "SELECT s.* FROM pos_sessions s JOIN shifts sh ON sh.id = s.shift_id WHERE s.id = ? AND sh.branch_id "
                 "= ? LIMIT 1",
                 id, branch);
  if (!row) return std::nullopt;
  SessionOf s{std::move(*row), {}, {}, {}};
  for (const auto& r : p.db().query(ctx, "SELECT id FROM sales WHERE pos_session_id = ? AND status = 'open' ORDER BY id", id))
    s.open.push_back(r[0].asText());
  s.items = countBy(ctx, p.db(), "sale_items", "sale_id", s.open);
  s.pays = countBy(ctx, p.db(), "sale_payments", "sale_id", s.open);
  return s;
}

// Gives 0 for ids that countBy left out because they have no rows.
int64_t countOf(const std::map<std::string, int64_t>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

void sessionCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  StrField label = strField(b.obj, "label"), name = strField(b.obj, "deviceName", 120),
           device = strField(b.obj, "deviceId"), cashbox = strField(b.obj, "cashboxId"),
           seller = strField(b.obj, "sellerId");
  for (const auto* f : {&label, &name, &device, &cashbox, &seller})
    if (!f->ok) return toLegacy(p, w, r, b.raw);
  const json::Value* ph = b.obj.get("phone");
  // Either an explicit "phone": true or a mobile User-Agent makes a phone session, so "phone":
  // false on a phone browser still counts as a phone.
  const bool phone = (ph && ph->isBool() && ph->asBool()) || phoneUA(r);
  try {
    const MaxSessions max = maxSessions(p, r.ctx, u.BranchID);
    // The limits are counted and the session written in one immediate
    // transaction, so simultaneous creates cannot pass them.
    enum class Out { ok, noShift, tills, phones } out = Out::ok;
    std::string id;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      auto shift = tx.queryRow(r.ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                               u.BranchID);
      // Without an open shift nothing is written and the handler answers 400.
      if (!shift) return void(out = Out::noShift);
      const std::string shiftId = (*shift)[0].asText();
      // Only non-phone sessions are counted; this count also numbers the default label.
      const int64_t tills =
          tx.queryRow(r.ctx, "SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ? AND is_phone = 0", shiftId)->operator[](0).asInt();
      // An unusable setting leaves out at ok and id empty, the single case handed to toLegacy
      // after the transaction.
      if (!max.usable) return;
      if (!phone) {
        // For example, with a limit of 3, three existing tills refuse a fourth, while two allow
        // it. Phone sessions skip this limit and face only the cap of 30.
        if (max.limited && !(max.limit > double(tills))) return void(out = Out::tills);
      } else {
        const int64_t phones =
            tx.queryRow(r.ctx, "SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ? AND is_phone = 1", shiftId)
                ->operator[](0)
                .asInt();
        if (phones >= kMaxPhones) return void(out = Out::phones);
      }
      std::string sellerId;
      // An unknown or inactive seller is dropped to NULL silently here, while sessionUpdate
      // answers 400 for one.
      if (seller.present)
        if (auto s = tx.queryRow(r.ctx, "SELECT id FROM users WHERE id = ? AND branch_id = ? AND is_active = 1 LIMIT 1",
                                 seller.text, u.BranchID))
          sellerId = (*s)[0].asText();
      // A label wins, then "Касса — " plus the device name, then a number. For example, with two
      // tills the next session, phone or not, is named "Касса 3".
      std::string text = label.present ? label.text
                         : name.present ? "Касса — " + name.text
                                        : "Касса " + std::to_string(tills + 1);
      id = mysqldb::NewID();
      tx.exec(r.ctx,
              "INSERT INTO pos_sessions (id, shift_id, user_id, seller_id, is_phone, label, status, cashbox_id, "
              "device_id, device_name, created_at)\n VALUES (?, ?, ?, ?, ?, ?, 'free', ?, ?, ?, UTC_TIMESTAMP(3))",
              id, shiftId, u.ID, nullable(sellerId), phone, text, nullable(cashbox.text), nullable(device.text),
              nullable(name.text));
    });
    if (!max.usable && out == Out::ok && id.empty()) return toLegacy(p, w, r, b.raw);
    if (out == Out::noShift) return bad(w, 400, "Сначала откройте смену");
    if (out == Out::tills) return bad(w, 400, "Достигнут лимит касс (" + json::jsNumberToString(max.limit) + ")");
    if (out == Out::phones) return bad(w, 400, "Слишком много телефонов в смене (30)");
    // The row is read after commit; if it is gone, null is answered and broadcast.
    auto s = sessionOut(p, r.ctx, id);
    registerDevice(p, r.ctx, u.BranchID, device.text, name.text);
    json::Value data = s ? *s : json::Value();
    emit(p, u.BranchID, "pos:session_created", data);
    ok(w, 201, std::move(data), "Касса добавлена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void sessionUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  StrField status = strField(b.obj, "status"), label = strField(b.obj, "label"), user = strField(b.obj, "userId"),
           device = strField(b.obj, "deviceId"), name = strField(b.obj, "deviceName", 120),
           cashbox = strField(b.obj, "cashboxId"), seller = strField(b.obj, "sellerId");
  for (const auto* f : {&status, &label, &user, &device, &name, &cashbox, &seller})
    if (!f->ok) return toLegacy(p, w, r, b.raw);
  // Any other status text goes to toLegacy; a falsy status is treated as absent and left
  // unchanged.
  if (status.present && status.text != "free" && status.text != "busy" && status.text != "hold")
    return toLegacy(p, w, r, b.raw);
  const std::string id = r.pathValue("id");
  try {
    auto s = sessionOf(p, r.ctx, id, u.BranchID);
    if (!s) return bad(w, 404, "Касса не найдена");
    std::string sets;
    sqlitedb::Args args;
    // Keeps the SET fragments and args in the same order; the id is appended last for the WHERE
    // placeholder.
    auto set = [&](const char* col, sqlitedb::Arg v) {
      if (!sets.empty()) sets += ", ";
      sets += col;
      sets += " = ?";
      args.push_back(std::move(v));
    };
    if (status.present) set("status", status.text);
    if (label.present) set("label", label.text);
    // The new user must belong to the branch, active or not, while a seller must also be active.
    if (user.present) {
      auto f = p.db().queryRow(r.ctx, "SELECT id FROM users WHERE id = ? AND branch_id = ? LIMIT 1", user.text, u.BranchID);
      if (!f) return bad(w, 400, "Сотрудник не найден в этом магазине");
      set("user_id", (*f)[0].asText());
    }
    // This checks that the key is present, not that it is truthy, so sending null or "" writes
    // nullable of the empty text to cashbox_id.
    if (b.obj.get("cashboxId")) set("cashbox_id", nullable(cashbox.text));
    // A present but falsy sellerId explicitly sets seller_id to NULL.
    if (b.obj.get("sellerId")) {
      if (seller.present) {
        auto f = p.db().queryRow(r.ctx, "SELECT id FROM users WHERE id = ? AND branch_id = ? AND is_active = 1 LIMIT 1",
                                 seller.text, u.BranchID);
        if (!f) return bad(w, 400, "Продавец не найден в этом магазине");
        set("seller_id", (*f)[0].asText());
      } else {
        set("seller_id", sqlitedb::Arg());
      }
    }
    // Rebinding is refused with 409 only when the session already has a different device and one
    // of its open sales has lines. Each accepted device write also sets is_phone again from the
    // body or User-Agent, and the device name is written only together with a device.
    if (device.present) {
      const std::string stored = textOf(s->row, "deviceId");
      bool withItems = false;
      for (const auto& sale : s->open) withItems = withItems || countOf(s->items, sale) > 0;
      if (!stored.empty() && stored != device.text && withItems)
        return bad(w, 409, truthy(b.obj["reclaim"]) ? "Нельзя забрать кассу с незавершённым чеком"
                                                    : "Касса уже привязана к другому устройству");
      set("device_id", device.text);
      if (name.present) set("device_name", name.text);
      const json::Value* ph = b.obj.get("phone");
      set("is_phone", (ph && ph->isBool() && ph->asBool()) || phoneUA(r));
    }
    // With nothing to change, no UPDATE runs, but the row is still answered and broadcast.
    if (!sets.empty()) {
      args.push_back(id);
      p.db().execv(r.ctx, "UPDATE pos_sessions SET " + sets + " WHERE id = ?", args);
    }
    auto out = sessionOut(p, r.ctx, id);
    if (device.present) registerDevice(p, r.ctx, u.BranchID, device.text, name.text);
    json::Value data = out ? *out : json::Value();
    emit(p, u.BranchID, "pos:session_updated", data);
    ok(w, 200, std::move(data), "Касса обновлена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Every open sale is checked for lines before any is checked for payments, so the lines message
// wins. Only sales with neither can reach the transaction, which deletes them together with the
// session.
void sessionRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  try {
    auto s = sessionOf(p, r.ctx, id, u.BranchID);
    if (!s) return bad(w, 404, "Касса не найдена");
    for (const auto& sale : s->open)
      if (countOf(s->items, sale) > 0) return bad(w, 400, "В кассе есть незавершённый чек с товарами");
    for (const auto& sale : s->open)
      if (countOf(s->pays, sale) > 0)
        return bad(w, 400,
                   "В чеке есть внесённая оплата — уберите её (деньги вернутся клиенту), потом закрывайте кассу");
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      if (!s->open.empty()) {
        // One placeholder per open sale id.
        sqlitedb::Args ids(s->open.begin(), s->open.end());
        tx.execv(r.ctx, "DELETE FROM sales WHERE id IN (" + marks(ids.size()) + ")", ids);
      }
      tx.exec(r.ctx, "DELETE FROM pos_sessions WHERE id = ?", id);
    });
    emit(p, u.BranchID, "pos:session_closed", json::Map{{"id", id}});
    ok(w, 200, json::Value(), "Касса закрыта");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

// For example, {"label": 0} reads as absent, {"label": 5} as not ok, and with maxLen 120 a long
// name is cut by code points rather than bytes.
StrField strField(const json::Value& body, std::string_view key, size_t maxLen) {
  const json::Value& v = body[key];
  if (!truthy(v)) return {};
  if (!v.isString()) return {"", false, false};
  return {maxLen > 0 ? firstCodePoints(v.asString(), maxLen) : v.asString(), true, true};
}

std::optional<json::Value> sessionOut(Products& p, const platform::Context& ctx, const std::string& id) {
  auto rows = decMaps(p.db().query(ctx, "SELECT * FROM pos_sessions WHERE id = ? LIMIT 1", id), {});
  if (rows.empty()) return std::nullopt;
  json::Value row = std::move(rows.front());
  // Both the user and the seller are fetched in one byID call; person then maps an empty or
  // unknown id to null.
  auto users = byID(ctx, p.db(), "users", "id, name", {textOf(row, "userId"), textOf(row, "sellerId")});
  row["user"] = person(users, row["userId"]);
  row["seller"] = person(users, row["sellerId"]);
  return row;
}

void posSessions(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto shift = p.db().queryRow(r.ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                                 u.BranchID);
    // Without an open shift the answer is an empty array, not an error.
    if (!shift) return ok(w, 200, json::Array{});
    json::Array sessions = decMaps(
        p.db().query(r.ctx, "SELECT * FROM pos_sessions WHERE shift_id = ? ORDER BY created_at, id", (*shift)[0].asText()),
        {});
    std::vector<std::string> people, ids;
    for (const auto& s : sessions) {
      people.push_back(textOf(s, "userId"));
      people.push_back(textOf(s, "sellerId"));
      ids.push_back(textOf(s, "id"));
    }
    auto users = byID(r.ctx, p.db(), "users", "id, name", people);
    Grouped open;
    std::map<std::string, int64_t> items;
    // The sales query is skipped when there are no sessions, so no empty IN list is built.
    if (!sessions.empty()) {
      open = groupIn(r.ctx, p.db(),
                     "SELECT id, receipt_no, total_net, created_at, split_group_id, pos_session_id FROM sales WHERE "
                     "status = 'open' AND pos_session_id IN ",
                     ids, " ORDER BY created_at, id", "posSessionId");
      std::vector<std::string> saleIds;
      for (const auto& [k, rows] : open)
        for (const auto& s : rows) saleIds.push_back(textOf(s, "id"));
      items = countBy(r.ctx, p.db(), "sale_items", "sale_id", saleIds);
    }
    for (auto& s : sessions) {
      s["user"] = person(users, s["userId"]);
      s["seller"] = person(users, s["sellerId"]);
      json::Array sales;
      if (auto it = open.find(textOf(s, "id")); it != open.end())
        for (auto sale : it->second) {
          sale.ifMap()->erase("posSessionId");
          // Only a numeric totalNet is reformatted with prismaDec; other values pass through
          // unchanged.
          if (const json::Value* t = sale.get("totalNet"); t && t->isNumber()) sale["totalNet"] = prismaDec(t->asDouble());
          sale["_count"] = json::Map{{"items", countOf(items, textOf(sale, "id"))}};
          sales.push_back(std::move(sale));
        }
      if (const std::string device = textOf(s, "deviceId"); !device.empty()) {
        if (std::string code = helperGet(u.BranchID, device); !code.empty()) s["helperCode"] = std::move(code);
        const std::string current = currentSaleGet(u.BranchID, device);
        // currentSaleId is shown only when the declared receipt is still one of this session's
        // open sales, so a closed or foreign receipt stays hidden.
        if (!current.empty() && std::any_of(sales.begin(), sales.end(),
                                            [&](const json::Value& sale) { return textOf(sale, "id") == current; }))
          s["currentSaleId"] = current;
      }
      s["sales"] = std::move(sales);
    }
    ok(w, 200, std::move(sessions));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// The name is the given one, then the entry's existing truthy name, then the device id. An
// existing entry keeps its other keys and has id, name and lastSeenAt overwritten.
void registerDevice(Products& p, const platform::Context& ctx, const std::string& branch,
                    const std::string& deviceId, const std::string& deviceName) {
  if (deviceId.empty()) return;
  try {
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::string nowText = mysqldb::JSTime(now);
    // The cut-off, 30 days before now at millisecond precision.
    const JsTime oldest = std::chrono::time_point_cast<std::chrono::milliseconds>(now - std::chrono::hours(24 * 30));
    // Entries are read through const views: a lookup on a writable entry
    // would add the missing key to it.
    auto isThis = [&](const json::Value& e) {
      return e.isAnyObject() && e["id"].isString() && e["id"].asString() == deviceId;
    };
    editDeviceList(p, ctx, branch, [&](json::Array& list) {
      json::Value* found = nullptr;
      for (auto& e : list)
        if (isThis(e)) {
          found = &e;
          break;
        }
      json::Value known = found ? std::as_const(*found)["name"] : json::Value();
      json::Value name = !deviceName.empty() ? json::Value(deviceName) : truthy(known) ? known : json::Value(deviceId);
      if (found) {
        json::Map m;
        // Copies the entry's keys whichever object form it holds before the three keys are
        // overwritten.
        if (const auto* mm = found->ifMap()) m = *mm;
        if (const auto* o = found->ifObject())
          for (const auto& kv : *o) m.set(kv.K, kv.V);
        m.set("id", deviceId);
        m.set("name", name);
        m.set("lastSeenAt", nowText);
        *found = std::move(m);
      } else {
        list.push_back(json::Map{{"id", deviceId}, {"name", name}, {"lastSeenAt", nowText}});
      }
      auto seen = [](const json::Value& e) -> std::string {
        if (!e.isAnyObject() || !truthy(e["lastSeenAt"])) return "";
        // "\x01" marks a truthy lastSeenAt that is not text; such entries are dropped unless they
        // are this device's entry.
        return e["lastSeenAt"].isString() ? e["lastSeenAt"].asString() : "\x01";
      };
      json::Array kept;
      for (auto& e : list) {
        const std::string at = seen(e);
        // Entries without lastSeenAt and the current device are always kept; the rest are kept
        // only when their text parses and is not older than the cut-off.
        bool keep = at.empty() || isThis(e);
        if (!keep && at != "\x01") {
          auto t = jsTime(json::Value(at));
          keep = t && *t >= oldest;
        }
        if (keep) kept.push_back(std::move(e));
      }
      // The sort is descending by lastSeenAt text, and entries without one sort last; stable_sort
      // keeps ties in list order.
      std::stable_sort(kept.begin(), kept.end(),
                       [&](const json::Value& a, const json::Value& b) { return seen(a) > seen(b); });
      // Applied after the sort, so the first 50 in that order survive.
      if (kept.size() > 50) kept.resize(50);
      list = std::move(kept);
      return true;
    });
  } catch (const std::exception&) {
  }
}

bool OwnsPosSessions(const net::Request& r) {
  // POST is owned only for these exact paths; PUT and DELETE only under "/api/pos/sessions/"
  // followed by a valid record id.
  if (r.method == "POST")
    return oneOf(r.path, {"/api/pos/sessions", "/api/pos/sessions/", "/api/pos/remote-scan", "/api/pos/helper-unknown",
                          "/api/pos/current-sale", "/api/pos/item-check"});
  if (r.method != "PUT" && r.method != "DELETE") return false;
  constexpr std::string_view head = "/api/pos/sessions/";
  return startsWith(r.path, head) && recordID(std::string_view(r.path).substr(head.size()));
}

void routePosSessions(Products& p) {
  p.mux->handle("POST /api/pos/sessions", auth(p, "pos.sell", sessionCreate));
  // The trailing-slash path also creates, matching the paths listed in OwnsPosSessions.
  p.mux->handle("POST /api/pos/sessions/{$}", auth(p, "pos.sell", sessionCreate));
  p.mux->handle("PUT /api/pos/sessions/{id}", auth(p, "pos.sell", sessionUpdate));
  p.mux->handle("DELETE /api/pos/sessions/{id}", auth(p, "pos.sell", sessionRemove));
  routePhoneHelpers(p);
}

}  // namespace catalog
