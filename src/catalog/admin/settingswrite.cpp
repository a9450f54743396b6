/*
 * Handles the settings writes that are more than a change of keys. Device entries are edited
 * through editDeviceList. The radio station list is kept as a JSON array setting. Loyalty tiers
 * are replaced together with the raise of client discounts they imply, and the fixed expenses are
 * replaced as a whole. The loyalty and expense writes each run inside one transaction.
 * OwnsSettingsWrite picks the requests served here, and routeSettingsWrite registers them under
 * the "settings.edit" permission. Each success ends with an audit, a 200 answer and a
 * "settings:changed" event. Bodies or stored values that cannot be judged go to the legacy handler
 * or to p.fallback.
 */
#include "catalog/admin/settingswrite.h"

#include <chrono>
#include <cmath>
#include <regex>
#include <utility>

#include "catalog/admin/settingsread.h"
#include "catalog/admin/adminutil.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/settings.h"
#include "catalog/shifts/devicelist.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/crypto.h"

namespace catalog {

namespace {

const json::ParseOptions kLoose{json::Numbers::Double, json::Objects::Map, json::Utf8::Replace};
// Checked before each append, so a list already holding 50 items takes no new one, while
// duplicates are still skipped quietly.
constexpr size_t kListMax = 50;

// n base-36 digits, each drawn uniformly from the cryptographic source.
std::string randBase36(size_t n) {
  std::string out;
  while (out.size() < n) {
    // Each round draws n bytes and may yield fewer characters than that. For example, with n = 4
    // and one byte rejected, a second round supplies the missing character and its other bytes are
    // dropped.
    for (unsigned char b : platform::randomBytes(n)) {
      if (b >= 252) continue;  // 252 = 7 × 36: keeps the draw uniform
      if (out.size() < n) out += "0123456789abcdefghijklmnopqrstuvwxyz"[b % 36];
    }
  }
  return out;
}

// The answer is written before the event is emitted.
void changedList(Products& p, net::ResponseWriter& w, const net::Request& r, const User& u, const char* action,
                 json::Map details, json::Map data, const char* message) {
  audit(p, r.ctx, action, "", "", u, json::Value(std::move(details)));
  ok(w, 200, std::move(data), message);
  emit(p, u.BranchID, "settings:changed", json::Map{});
}

// A station of the radio list from one item: {id, name, url}; a message for
// a refusal; nullopt when the item's values are not ours to judge.
struct Station {
  json::Value value;
  std::string message;
};
std::optional<Station> radioStation(const json::Value& item) {
  static const std::regex httpURL("^https?://", std::regex::icase);
  json::Value none;
  auto field = [&](const char* k) -> const json::Value& {
    // A non-object item reads every field as null.
    const json::Value* v = item.isAnyObject() ? item.get(k) : nullptr;
    return v ? *v : none;
  };
  auto name = jsStringOr(field("name")), url = jsStringOr(field("url"));
  if (!name || !url) return std::nullopt;
  // Names are cut to 60 and links to 500 after trimming. The emptiness check below runs on the cut
  // values.
  std::string n = jsSlice(jsTrim(*name), 60), l = jsSlice(jsTrim(*url), 500);
  if (n.empty() || l.empty()) return Station{{}, "Название и ссылка обязательны"};
  if (!std::regex_search(l, httpURL)) return Station{{}, "Ссылка на поток должна начинаться с http:// или https://"};
  auto id = jsStringOr(field("id"));
  // The id is checked only after the name and link, so an item with a bad link gets a 400 whatever
  // its id is.
  if (!id) return std::nullopt;
  std::string sid = jsTrim(*id);
  if (sid.empty()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // For example, "st_" plus the current milliseconds in base 36, "_", and four random base-36
    // characters.
    sid = "st_" + admin::base36(uint64_t(ms.count()), false) + "_" + randBase36(4);
  }
  return Station{json::Map{{"id", sid}, {"name", n}, {"url", l}}, ""};
}

bool percentOK(const std::string& d) {
  double v = jsNumberString(d);
  // The bounds are inclusive. A NaN fails both comparisons.
  return v >= 0 && v <= 100;
}
// Zero passes; a NaN fails.
bool notNegative(const std::string& d) { return jsNumberString(d) >= 0; }

}  // namespace

std::optional<std::string> prismaDecimal(const json::Value& v) {
  if (v.isNumber()) {
    double d = v.asDouble();
    if (!std::isfinite(d)) return std::nullopt;
    return decimalArg(d);
  }
  // Accepts "12", "12.", "-0.5" and ".5". Rejects "1e3", "+1" and texts with spaces. A matching
  // text is returned unchanged, so "007" stays "007".
  static const std::regex decimalInRE(R"(^-?(\d+\.?\d*|\.\d+)$)");
  if (v.isString() && std::regex_match(v.asString(), decimalInRE)) return v.asString();
  return std::nullopt;
}

std::optional<json::Array> settingList(Products& p, const platform::Context& ctx, const std::string& branch,
                                       const std::string& key) {
  auto raw = settingValue(p, ctx, branch, key);
  if (!raw) return std::nullopt;
  auto v = json::tryParse(*raw, kLoose);
  // A stored value that is not an array, null included, counts the same as no row.
  if (!v || !v->isArray()) return std::nullopt;
  return v->asArray();
}

json::Array listSetting(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& key) {
  // An empty stored array falls through to the default, so once the last item is removed and [] is
  // saved, reads return the default list.
  if (auto l = settingList(p, ctx, branch, key); l && !l->empty()) return *l;
  auto defs = defaults(p, ctx);
  auto it = defs.find(key);
  if (it == defs.end()) return {};
  auto v = json::tryParse(it->second, kLoose);
  return v && v->isArray() ? v->asArray() : json::Array{};
}

bool OwnsSettingsWrite(const net::Request& r) {
  std::string_view path = oneSlash(r.path);
  constexpr std::string_view list = "/api/settings/list/", devices = "/api/settings/devices/";
  auto oneSegment = [&](std::string_view prefix) {
    if (!startsWith(path, prefix)) return false;
    std::string_view rest = path.substr(prefix.size());
    // For example, "/api/settings/devices/abc" matches, while "/api/settings/devices/" and
    // "/api/settings/devices/a/b" do not.
    return !rest.empty() && rest.find('/') == std::string_view::npos;
  };
  auto listParts = [&]() -> std::vector<std::string_view> {
    if (!startsWith(path, list)) return {};
    return segments(path.substr(list.size()));
  };
  if (r.method == "POST") {
    auto s = listParts();
    // Only a list path of exactly two segments whose first segment is not empty and whose second
    // is "add".
    return s.size() == 2 && !s[0].empty() && s[1] == "add";
  }
  if (r.method == "DELETE") {
    if (oneSegment(devices)) return true;
    auto s = listParts();
    return s.size() == 2 && !s[0].empty() && !s[1].empty();
  }
  if (r.method == "PUT")
    return oneSegment(devices) || path == "/api/settings/loyalty-tiers" || path == "/api/settings/expenses-config";
  return false;
}

void routeSettingsWrite(Products& p) {
  admin::routeBoth(p, "DELETE /api/settings/devices/{id}", auth(p, "settings.edit", deviceRemove));
  admin::routeBoth(p, "PUT /api/settings/devices/{id}", auth(p, "settings.edit", deviceKind));
  admin::routeBoth(p, "POST /api/settings/list/{key}/add", auth(p, "settings.edit", listItemAdd));
  admin::routeBoth(p, "DELETE /api/settings/list/{key}/{id}", auth(p, "settings.edit", listItemRemove));
  admin::routeBoth(p, "PUT /api/settings/loyalty-tiers", auth(p, "settings.edit", loyaltyTiersUpdate));
  admin::routeBoth(p, "PUT /api/settings/expenses-config", auth(p, "settings.edit", expensesConfigUpdate));
}

void deviceRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  json::Array kept;
  bool nullEntry = false;
  try {
    // kept is cleared at the start, so each run of the callback starts from nothing.
    editDeviceList(p, r.ctx, u.BranchID, [&](json::Array& list) {
      kept.clear();
      for (auto& e : list) {
        // A null entry stops the edit with false and sets the flag; the request then goes to
        // p.fallback.
        if (e.isNull()) return !(nullEntry = true);
        const json::Value* eid = e.isAnyObject() ? e.get("id") : nullptr;
        // Every entry with that id is dropped. An id that matches nothing still rewrites the list
        // unchanged and answers 200.
        if (eid && eid->isString() && eid->asString() == id) continue;
        kept.push_back(e);
      }
      list = kept;
      return true;
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (nullEntry) return p.fallback(w, r);
  changedList(p, w, r, u, "device.remove", json::Map{{"id", id}}, json::Map{{"devices", std::move(kept)}},
              "Устройство убрано из списка");
}

void deviceKind(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // Only the owner role or an elevated user may change a device kind.
  if (!(u.Role == "owner" || u.Elevated)) return bad(w, 403, "Вид устройства меняет только владелец");
  Body b = readBody(r);
  // The field is read through the const overload, and the body is checked only after this.
  const json::Value& k = b.ok ? std::as_const(b.obj)["kind"] : json::Value();
  std::string kind = k.isString() ? k.asString() : std::string();
  if (!b.ok || !(kind == "pc" || kind == "monoblock" || kind == "tablet"))
    return bad(w, 400, "Вид устройства: pc, monoblock или tablet");
  const std::string id = r.pathValue("id");
  json::Array saved;
  bool matched = false;
  try {
    editDeviceList(p, r.ctx, u.BranchID, [&](json::Array& list) {
      matched = false;
      for (auto& e : list) {
        json::Map* m = e.ifMap();
        const json::Value* eid = m ? m->get("id") : nullptr;
        if (!eid || !eid->isString() || eid->asString() != id) continue;
        matched = true;
        // "pc" is stored as no kind field at all. Every entry with the id is changed.
        if (kind == "pc")
          m->erase("kind");
        else
          m->set("kind", kind);
      }
      if (matched) saved = list;
      // Returning false when nothing matched ends the edit and leads to the 404 below.
      return matched;
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (!matched) return bad(w, 404, "Устройство не найдено — откройте на нём кассу, и оно появится в списке");
  changedList(p, w, r, u, "device.kind", json::Map{{"id", id}, {"kind", kind}}, json::Map{{"devices", std::move(saved)}},
              "Вид устройства сохранён");
}

void listItemAdd(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const std::string key = r.pathValue("key");
  // Only the radio station list can be edited here.
  if (key != "radio.stations") return bad(w, 400, "Этот список так не редактируется");
  json::Array items;
  if (const json::Value& list = std::as_const(b.obj)["items"]; list.isArray()) {
    items = list.asArray();
    if (items.empty()) return bad(w, 400, "Нечего добавлять");
  } else {
    // Without an "items" array, the single "item" field is taken as the only item.
    items.push_back(std::as_const(b.obj)["item"]);
  }
  json::Array list;
  int64_t added = 0;
  try {
    list = listSetting(p, r.ctx, u.BranchID, key);
    for (const auto& item : items) {
      auto st = radioStation(item);
      // A legacy hand-over or a refusal of any item drops the whole request, even items already
      // accepted; nothing is saved.
      if (!st) return toLegacy(p, w, r, b.raw);
      if (!st->message.empty()) return bad(w, 400, st->message);
      bool dup = false;
      for (const auto& e : list) {
        if (e.isNull()) return toLegacy(p, w, r, b.raw);
        if (!e.isAnyObject()) continue;
        const json::Value *eid = e.get("id"), *eurl = e.get("url");
        // A match on either id or link counts as a duplicate. Items added earlier in this request
        // are in the list too, so repeats within the body are dropped.
        if ((eid && *eid == st->value["id"]) || (eurl && *eurl == st->value["url"])) dup = true;
      }
      if (dup) continue;
      if (list.size() >= kListMax)
        return bad(w, 409, "Больше " + std::to_string(kListMax) + " элементов в этом списке не поместится");
      list.push_back(std::move(st->value));
      ++added;
    }
    // Nothing is saved when every item was a duplicate, yet the answer is still 200.
    if (added > 0) saveSettingValue(p, r.ctx, u.BranchID, key, list);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  changedList(p, w, r, u, "settings.list_add", json::Map{{"key", key}, {"added", added}},
              json::Map{{"list", std::move(list)}, {"added", added}}, added > 0 ? "Добавлено" : "Уже есть в списке");
}

void listItemRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string key = r.pathValue("key"), id = r.pathValue("id");
  if (key != "radio.stations") return bad(w, 400, "Этот список так не редактируется");
  json::Array kept;
  try {
    json::Array list = listSetting(p, r.ctx, u.BranchID, key);
    bool dropped = false;
    for (auto& e : list) {
      // An entry without an id, or one that is not an object, is compared as "undefined".
      std::string eid = "undefined";
      if (const json::Value* v = e.isAnyObject() ? e.get("id") : nullptr) {
        auto s = jsStr(*v);
        // An id that jsStr cannot turn into a text sends the request to p.fallback with nothing
        // saved.
        if (!s) return p.fallback(w, r);
        eid = *s;
      }
      if (eid == id) {
        dropped = true;
        continue;
      }
      kept.push_back(std::move(e));
    }
    // The list is saved only when something was removed; otherwise the answer is still 200 with
    // the list unchanged.
    if (dropped) saveSettingValue(p, r.ctx, u.BranchID, key, kept);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  changedList(p, w, r, u, "settings.list_remove", json::Map{{"key", key}, {"id", id}},
              json::Map{{"list", std::move(kept)}}, "Убрано");
}

void loyaltyTiersUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& tiers = std::as_const(b.obj)["tiers"];
  if (!tiers.isArray()) return bad(w, 400, "tiers должен быть массивом");
  std::vector<std::pair<std::string, std::string>> in;
  // Every tier is converted before any range is checked, so a value that cannot be converted goes
  // to the legacy handler even when another tier would be refused.
  for (const auto& e : tiers.asArray()) {
    json::Value none;
    auto from = prismaDecimal(e.isAnyObject() ? e["amountFrom"] : none);
    auto pct = prismaDecimal(e.isAnyObject() ? e["discountPercent"] : none);
    if (!from || !pct) return toLegacy(p, w, r, b.raw);
    in.emplace_back(*from, *pct);
  }
  // A discount outside 0-100 % or a negative threshold would give buyers a
  // wrong price at the till.
  for (const auto& [from, pct] : in) {
    if (!notNegative(from)) return bad(w, 400, "Сумма уровня не может быть отрицательной");
    if (!percentOK(pct)) return bad(w, 400, "Скидка уровня — от 0 до 100 %");
  }
  json::Array rows;
  int64_t raised = 0;
  try {
    // The tiers and the raised client discounts land together.
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      tx.exec(r.ctx, "DELETE FROM loyalty_tiers WHERE branch_id = ?", u.BranchID);
      for (const auto& [from, pct] : in)
        tx.exec(r.ctx, "INSERT INTO loyalty_tiers (id, branch_id, amount_from, discount_percent) VALUES (?, ?, ?, ?)",
                mysqldb::NewID(), u.BranchID, from, pct);
      // The rows are reread inside the transaction, ordered by threshold and then id; the raise
      // below and the answer both use this order.
      rows = rowsAsMaps(r.ctx, tx, "SELECT * FROM loyalty_tiers WHERE branch_id = ? ORDER BY amount_from ASC, id ASC",
                        u.BranchID);
      auto clients =
          rowsAsMaps(r.ctx, tx, "SELECT id, total_spent, discount_percent FROM clients WHERE branch_id = ?", u.BranchID);
      for (const auto& c : clients) {
        double spent = num(member(c, "totalSpent")), target = 0;
        for (const auto& t : rows)
          if (!(num(member(t, "amountFrom")) > spent)) target = num(member(t, "discountPercent"));
        // Discounts are only raised: a client at 7 % whose target is 5 keeps 7.
        if (target > num(member(c, "discountPercent"))) {
          tx.exec(r.ctx, "UPDATE clients SET discount_percent = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                  decimalArg(target), textOf(c, "id"));
          ++raised;
        }
      }
    });
  } catch (const std::exception& e) {
    return failErr(p, w, e);
  }
  audit(p, r.ctx, "settings.loyalty_update", "", "", u,
        json::Value(json::Map{{"tiers", int64_t(rows.size())}, {"clientsUpdated", raised}}));
  // The decimal columns go back as texts.
  for (auto& row : rows) decimalText(row, {"amountFrom", "discountPercent"});
  ok(w, 200, std::move(rows),
     raised > 0 ? "Уровни обновлены, скидка пересчитана у " + std::to_string(raised) + " клиентов"
                : std::string("Уровни лояльности обновлены"));
  emit(p, u.BranchID, "settings:changed", json::Map{});
}

void expensesConfigUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& list = std::as_const(b.obj)["expenses"];
  if (!list.isArray()) return bad(w, 400, "expenses должен быть массивом");
  struct Expense {
    std::string name, amount, period;
    bool active = true;
  };
  std::vector<Expense> in;
  for (const auto& e : list.asArray()) {
    json::Value none;
    auto field = [&](const char* k) -> const json::Value* { return e.isAnyObject() ? e.get(k) : nullptr; };
    Expense x;
    const json::Value* name = field("name");
    if (!name || !name->isString()) return toLegacy(p, w, r, b.raw);
    x.name = name->asString();
    // The amount goes through the same conversion as the tier values.
    auto amount = prismaDecimal(field("amount") ? *field("amount") : none);
    if (!amount) return toLegacy(p, w, r, b.raw);
    x.amount = *amount;
    const json::Value* period = field("period");
    // A missing or falsy period becomes "monthly". Any text is kept as it is, and any other value
    // goes to the legacy handler.
    if (!period || !truthy(*period)) x.period = "monthly";
    else if (period->isString()) x.period = period->asString();
    else return toLegacy(p, w, r, b.raw);
    if (const json::Value* a = field("isActive")) {
      // A missing "isActive" leaves the item active; a value that is not a boolean goes to the
      // legacy handler.
      if (!a->isBool()) return toLegacy(p, w, r, b.raw);
      x.active = a->asBool();
    }
    in.push_back(std::move(x));
  }
  for (const auto& x : in)
    if (!notNegative(x.amount)) return bad(w, 400, "Сумма расхода не может быть отрицательной");
  try {
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      // The branch's expenses are replaced as a whole: an empty array leaves none.
      tx.exec(r.ctx, "DELETE FROM expenses_config WHERE branch_id = ?", u.BranchID);
      for (const auto& x : in)
        tx.exec(r.ctx,
                "INSERT INTO expenses_config (id, branch_id, name, amount, period, is_active) VALUES (?, ?, ?, ?, ?, ?)",
                mysqldb::NewID(), u.BranchID, x.name, x.amount, x.period, x.active);
    });
  } catch (const std::exception& e) {
    return failErr(p, w, e);
  }
  audit(p, r.ctx, "settings.expenses_update", "", "", u);
  json::Array rows;
  try {
    // The rows are read back after the commit and the audit, outside the transaction.
    rows = rowsAsMaps(r.ctx, p.db(), "SELECT * FROM expenses_config WHERE branch_id = ? ORDER BY id", u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  for (auto& row : rows) decimalText(row, {"amount"});
  ok(w, 200, std::move(rows), "Постоянные расходы обновлены");
  emit(p, u.BranchID, "settings:changed", json::Map{});
}

}  // namespace catalog
