// The cabinet inbox (the changes the owner's cloud cabinet made, as the
// remote commands the agent applied), its read mark, and the release notes
// of the running version.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "catalog/cloud/cloudcfg.h"
#include "catalog/cloudfeat/feat.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/products.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

constexpr std::string_view kSeenKey = "cabinet.inbox_seen_at";

const std::map<std::string_view, std::string_view>& cmdTitles() {
  static const std::map<std::string_view, std::string_view> t = {
      {"product.update", "Изменён товар"},
      {"product.create", "Добавлен товар"},
      {"product.deactivate", "Убран товар"},
      {"supply.approve", "Проведена поставка"},
      {"supply.reject", "Отклонена поставка"},
      {"supply.update_items", "Изменены позиции поставки"},
      {"settings.update", "Изменены настройки"},
      {"branch.update", "Изменены реквизиты магазина"},
      {"dict.save", "Сохранены справочники"},
      {"dict.add_value", "Добавлено значение в справочник"},
      {"dict.remove_value", "Убрано значение из справочника"},
      {"card_layout.save", "Изменена карточка товара"},
      {"product_type.create", "Добавлен вид товара"},
      {"product_type.update", "Изменён вид товара"},
      {"product_type.remove", "Убран вид товара"},
      {"product_field.create", "Добавлено поле товара"},
      {"product_field.update", "Изменено поле товара"},
      {"product_field.remove", "Убрано поле товара"},
      {"nkt.card_fields_save", "Настроена карточка НКТ"},
      {"nkt.categories_save", "Сохранены категории Нацкаталога"},
      {"nkt.bulk_submit", "Отправлены заявки в НКТ"},
      {"nkt.bulk_check", "Проверены коды НКТ"},
      {"nkt.bulk_publish", "Опубликованы карточки НКТ"},
      {"nkt.card_create", "Создана карточка НКТ"},
      {"nkt.request_sync", "Проверена заявка НКТ"},
      {"nkt.request_publish", "Опубликована заявка НКТ"},
      {"user.create", "Добавлен сотрудник"},
      {"user.update", "Изменён сотрудник"},
      {"user.deactivate", "Заблокирован сотрудник"},
      {"user.permissions", "Изменены права сотрудника"},
      {"role.permissions", "Изменены права роли"},
      {"label.print", "Напечатаны этикетки"},
      {"layaway.pay", "Принята оплата по отложке (владелец)"},
      {"debt.pay", "Принято погашение долга (владелец)"},
      {"daily_close.apply", "Сдан дневной отчёт из кабинета"},
      {"ofd.flush", "Отправлены недошедшие чеки в ОФД"},
  };
  return t;
}

// An RFC 3339 date-time in a text (fraction optional, "Z" or an offset).
bool parseTime(const json::Value& v, mysqldb::Time& out) {
  return v.isString() && !v.asString().empty() && mysqldb::ParseGoTime(v.asString(), out);
}

}  // namespace

void cloudInbox(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Map mark = settingJSONMap(p, r.ctx, u.BranchID, {std::string(kSeenKey)});
  mysqldb::Time seen{};  // the Unix epoch
  const json::Value* m = mark.get(kSeenKey);
  if (m && truthy(*m) && !parseTime(*m, seen)) {
    // A mark this store did not write: the old server reads it.
    throw ErrUnsupported();
  }
  json::Array rows = rowsAsMaps(r.ctx, p.db(),
                                "SELECT id, type, created_at FROM remote_command_log "
                                "WHERE branch_id = ? AND status = 'applied' "
                                "ORDER BY created_at DESC, id ASC LIMIT 50",  // service rows included
                                u.BranchID);
  json::Array items;
  int count = 0;
  for (const auto& row : rows) {
    const json::Value& t = row["type"];
    std::string type = t.isString() ? t.asString() : std::string();
    if (type.starts_with("service.")) continue;
    auto title = cmdTitles().find(type);
    mysqldb::Time at{};
    bool fresh = parseTime(row["createdAt"], at) && at > seen;
    if (fresh) count++;
    items.push_back(json::Map{{"id", row["id"]},
                              {"type", type},
                              {"title", title == cmdTitles().end() ? type : std::string(title->second)},
                              {"at", row["createdAt"]},
                              {"fresh", fresh}});
  }
  ok(w, 200, json::Map{{"count", count}, {"seenAt", mysqldb::JSTime(seen)}, {"items", std::move(items)}});
}

void cloudInboxSeen(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::string now = mysqldb::JSTime(std::chrono::system_clock::now());
  saveSettingValue(p, r.ctx, u.BranchID, kSeenKey, json::Value(now));
  ok(w, 200, json::Map{{"seenAt", now}});
}

void cloudWhatsNew(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  CloudCfg c = cloudConfig(p, r.ctx, u.BranchID);
  std::string version = appVersion(p);
  std::string notes;
  const json::Value& rel = c.targetRelease;
  if (rel.isAnyObject() && rel["version"].isString() && rel["version"].asString() == version &&
      truthy(rel["notes"]))
    notes = jsAnyString(rel["notes"]);
  // Items: lines, and parts joined by ";", each trimmed, empty ones dropped.
  json::Array items;
  size_t from = 0;
  while (from <= notes.size()) {
    size_t at = notes.find_first_of("\n;", from);
    if (at == std::string::npos) at = notes.size();
    std::string piece = jsTrim(std::string_view(notes).substr(from, at - from));
    if (!piece.empty()) items.push_back(piece);
    from = at + 1;
  }
  ok(w, 200, json::Map{{"version", version}, {"notes", notes}, {"items", std::move(items)}});
}

bool OwnsCloudInbox(const net::Request& r) {
  return requestIn(r, {"GET /api/integrations/cloud/inbox", "GET /api/integrations/cloud/whats-new",
                       "POST /api/integrations/cloud/inbox/seen"});
}

}  // namespace catalog
