// The built-in document: member order, table sizes and the values other
// packages rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nodestatic/embedded.h"
#include "nodestatic/nodestatic.h"
#include "nodestatic/reader.h"

namespace ns = nodestatic;
namespace rd = nodestatic::reader;

namespace {

std::string_view member(std::string_view name) {
  auto v = ns::Get(name);
  EXPECT_TRUE(v.has_value()) << name;
  return v.value_or("null");
}

std::vector<std::string> keysOf(std::string_view raw) {
  std::vector<std::string> out;
  for (auto& [k, v] : rd::Members(raw)) out.push_back(k);
  return out;
}

std::string_view field(std::string_view raw, std::string_view name) {
  for (auto& [k, v] : rd::Members(raw)) {
    if (k == name) return v;
  }
  ADD_FAILURE() << "no member " << name;
  return "null";
}

}  // namespace

TEST(Document, MembersInTheirFixedOrder) {
  std::vector<std::string> want = {
      "permission-keys", "default-settings", "settings-meta", "supplier-cash-methods",
      "varad-commission-table", "onboarding-data", "mobileRules", "phoneIdleDays",
      "nkt-card-fields", "kazpost-track-status", "b2b"};
  std::string_view raw(reinterpret_cast<const char*>(ns::detail::kStaticJson),
                       ns::detail::kStaticJsonSize);
  EXPECT_EQ(keysOf(rd::Value(raw)), want);
  for (const auto& name : want) EXPECT_TRUE(ns::Get(name).has_value()) << name;
}

TEST(Document, UnknownMemberIsNotFound) {
  for (const char* name : {"", "b2b-doc", "Permission-keys", "mobilerules", "default-settings "}) {
    EXPECT_FALSE(ns::Get(name).has_value()) << name;
  }
}

TEST(Document, GetAnswersTheRawMemberText) {
  std::string_view rules = member("mobileRules");
  EXPECT_EQ(rules.front(), '{');
  EXPECT_EQ(rules.back(), '}');
  EXPECT_EQ(rd::Value(rules), rules);
  EXPECT_EQ(member("phoneIdleDays"), "30");
  EXPECT_EQ(member("supplier-cash-methods"), R"(["cash","cash_unaccounted"])");
  EXPECT_EQ(ns::PhoneIdleDays(), 30);
}

TEST(PermissionKeys, CatalogueRolesGroupsAndHints) {
  std::string_view pk = member("permission-keys");
  EXPECT_EQ(keysOf(pk), (std::vector<std::string>{"keys", "roleDefaults", "groups", "hints"}));

  auto keys = rd::Members(field(pk, "keys"));
  ASSERT_EQ(keys.size(), 39u);
  EXPECT_EQ(keys.front().first, "pos.open_shift");
  EXPECT_EQ(rd::String(keys.front().second), "Открытие смены");
  EXPECT_EQ(keys[36].first, "settings.autoreply");
  EXPECT_EQ(rd::String(keys[36].second), "Настройки «Автоответчика»");
  EXPECT_EQ(keys.back().first, "marketing.whatsapp");
  std::vector<std::string> order;
  for (auto& [k, v] : keys) order.push_back(k);

  EXPECT_EQ(keysOf(field(pk, "roleDefaults")),
            (std::vector<std::string>{"cashier", "manager", "accountant", "merchandiser", "owner"}));
  const auto& roles = ns::RoleDefaults();
  ASSERT_EQ(roles.size(), 5u);
  for (const auto& r : roles) {
    std::vector<std::string> rk;
    for (auto& [k, allowed] : r.allowed) rk.push_back(k);
    if (r.role == "accountant") {
      std::vector<std::string> want = order;
      std::erase(want, "stock.quick_arrival");
      std::erase(want, "stock.supplier_debt");
      EXPECT_EQ(rk, want);
    } else {
      EXPECT_EQ(rk, order) << r.role;
    }
  }
  auto allowed = [&](std::string_view role, std::string_view key) {
    for (const auto& r : roles) {
      if (r.role != role) continue;
      for (auto& [k, a] : r.allowed) {
        if (k == key) return a;
      }
    }
    ADD_FAILURE() << role << " " << key;
    return false;
  };
  EXPECT_TRUE(allowed("owner", "settings.users"));
  EXPECT_FALSE(allowed("manager", "settings.users"));
  EXPECT_TRUE(allowed("cashier", "settings.update_app"));
  EXPECT_TRUE(allowed("merchandiser", "stock.quick_arrival"));
  EXPECT_FALSE(allowed("merchandiser", "stock.supplier_debt"));
  EXPECT_TRUE(allowed("accountant", "reports.payroll"));
  EXPECT_FALSE(allowed("cashier", "pos.change_price"));
  for (const auto& r : roles) {
    if (r.role != "owner") continue;
    for (auto& [k, a] : r.allowed) EXPECT_TRUE(a) << k;
  }

  // Seven groups that together list every key once, in catalogue order.
  std::vector<std::string> groupNames, flat;
  for (std::string_view g : rd::Elements(field(pk, "groups"))) {
    EXPECT_EQ(keysOf(g), (std::vector<std::string>{"group", "keys"}));
    groupNames.push_back(rd::String(field(g, "group")));
    for (auto& k : rd::Strings(field(g, "keys"))) flat.push_back(k);
  }
  EXPECT_EQ(groupNames, (std::vector<std::string>{"Касса", "Возвраты", "Товары", "Кассовая книга",
                                                  "Отчёты", "Настройки", "Маркетинг"}));
  EXPECT_EQ(flat, order);

  auto hints = rd::Members(field(pk, "hints"));
  ASSERT_EQ(hints.size(), 39u);
  for (std::size_t i = 0; i < hints.size(); ++i) {
    EXPECT_EQ(hints[i].first, order[i]);
    EXPECT_FALSE(rd::String(hints[i].second).empty());
  }
  EXPECT_EQ(rd::String(hints[0].second),
            "Начинать рабочий день на кассе: открыть смену и вносить разменные деньги.");
}

TEST(DefaultSettings, AllKeysInOrderWithTheirDefaults) {
  const auto& rows = ns::DefaultSettings();
  ASSERT_EQ(rows.size(), 163u);
  auto raw = rd::Members(member("default-settings"));
  ASSERT_EQ(raw.size(), rows.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].key, raw[i].first);
    EXPECT_EQ(rows[i].value, raw[i].second);
    EXPECT_TRUE(seen.insert(rows[i].key).second) << rows[i].key;
  }
  EXPECT_EQ(rows.front().key, "store.name");
  EXPECT_EQ(rows[6].key, "limits.max_discount_percent");
  EXPECT_EQ(rows[45].key, "security.elevation_sticky");
  EXPECT_EQ(rows.back().key, "sync.interval_seconds");

  std::map<std::string, std::string> want = {
      {"store.name", R"("")"},
      {"store.industry_profile", R"("auto")"},
      {"store.logo", "null"},
      {"ofd.info", "null"},
      {"sync.last_sync_at", "null"},
      {"limits.max_return_without_pin", "50000"},
      {"varad.unisex_kids", R"("Девочки")"},
      {"autoreply.group_links", "[]"},
      {"pos.quick_cash_amounts", "[500,2000,5000,10000,20000,50000]"},
      {"pos.qty_flash", "false"},
      {"help.onboarding_bar", "true"},
      {"webkassa.vat_rate", "12"},
      {"nkt.default_unit", R"("796")"},
      {"receipt.footer_text", R"("Спасибо за покупку!\nОбмен и возврат в течение 14 дней")"},
      {"receipt.charset", R"("PC866_CYRILLIC2")"},
      {"label.active_id", R"("preset_61x30")"},
      {"dict.seasons", R"(["Зима","Демисезон","Лето","Круглогодичный"])"},
      {"tax.rate", "3"},
  };
  for (auto& [k, v] : want) EXPECT_EQ(ns::DefaultSetting(k), v) << k;
  EXPECT_FALSE(ns::DefaultSetting("no.such_key").has_value());
  EXPECT_EQ(rd::String(*ns::DefaultSetting("receipt.footer_text")),
            "Спасибо за покупку!\nОбмен и возврат в течение 14 дней");

  // Secret settings that have a default default to empty texts; the camera
  // passwords have no default at all.
  int secrets = 0;
  for (auto& k : rd::Strings(field(member("settings-meta"), "secretKeys"))) {
    auto v = ns::DefaultSetting(k);
    if (k.rfind("camera", 0) == 0) {
      EXPECT_FALSE(v.has_value()) << k;
      continue;
    }
    EXPECT_EQ(v, R"("")") << k;
    ++secrets;
  }
  EXPECT_EQ(secrets, 6);
}

TEST(DefaultSettings, CompoundDefaults) {
  auto methods = rd::Elements(*ns::DefaultSetting("payments.methods"));
  ASSERT_EQ(methods.size(), 10u);
  EXPECT_EQ(keysOf(methods[0]),
            (std::vector<std::string>{"code", "name", "kind", "wkType", "commission", "active"}));
  EXPECT_EQ(methods[1], R"({"code":"varad_qr","name":"Varad QR","kind":"cashless","wkType":4,"commission":0.95,"active":true})");
  EXPECT_EQ(rd::String(field(methods[9], "code")), "transfer");

  auto stations = rd::Elements(*ns::DefaultSetting("radio.stations"));
  ASSERT_EQ(stations.size(), 6u);
  for (auto s : stations) {
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"id", "name", "url"}));
    EXPECT_EQ(rd::String(field(s, "url")).rfind("https://", 0), 0u);
  }
  EXPECT_EQ(rd::String(field(stations[5], "name")), "Европа Плюс");

  auto templates = rd::Elements(*ns::DefaultSetting("label.templates"));
  ASSERT_EQ(templates.size(), 3u);
  EXPECT_EQ(rd::String(field(templates[0], "id")), "preset_61x30");
  EXPECT_EQ(rd::String(field(templates[0], "name")), "Ценник 61×30");
  int strikes = 0;
  for (auto t : templates) {
    EXPECT_EQ(field(t, "gapMm"), "2");
    EXPECT_EQ(field(t, "dpi"), "203");
    EXPECT_EQ(field(t, "barcodeType"), R"("code128")");
    for (auto e : rd::Elements(field(t, "elements"))) {
      auto k = keysOf(e);
      if (k.size() == 10) {
        EXPECT_EQ(k.back(), "strike");
        ++strikes;
      }
    }
  }
  EXPECT_EQ(strikes, 1);
  EXPECT_EQ(rd::Elements(field(templates[0], "elements"))[4],
            R"({"id":"e4","type":"oldPrice","x":2,"y":25,"w":20,"h":4,"size":3,"bold":false,"align":"left","strike":true})");
  EXPECT_EQ(rd::Elements(field(templates[1], "elements"))[4],
            R"({"id":"a6","type":"shortCode","x":2,"y":32.2,"w":54,"h":2.6,"size":2.2,"bold":true,"align":"center"})");
}

TEST(SettingsMeta, SecretAndHiddenKeys) {
  std::string_view meta = member("settings-meta");
  EXPECT_EQ(keysOf(meta), (std::vector<std::string>{"secretKeys", "hiddenKeys"}));
  EXPECT_EQ(rd::Strings(field(meta, "secretKeys")),
            (std::vector<std::string>{"webkassa.password", "webkassa.api_key", "rekassa.password",
                                      "rekassa.api_key", "rekassa.pin", "nkt.api_token",
                                      "camera.password", "camera2.password"}));
  EXPECT_EQ(rd::Strings(field(meta, "hiddenKeys")),
            (std::vector<std::string>{"terminals.varad_tokens", "cloud.store_key",
                                      "autoreply.catalog_token", "kazpost.phone_key",
                                      "kazpost.postkz_password", "kazpost.postkz_token"}));
}

TEST(CommissionTable, DefaultLevelOneAndLeaves) {
  std::string_view t = member("varad-commission-table");
  EXPECT_EQ(keysOf(t), (std::vector<std::string>{"defaultPct", "level1", "leaf"}));
  EXPECT_EQ(field(t, "defaultPct"), "12.5");
  auto level1 = rd::Members(field(t, "level1"));
  ASSERT_EQ(level1.size(), 21u);
  EXPECT_EQ(level1.front().first, "Автотовары");
  EXPECT_EQ(level1[13].first, "Продукты питания");
  EXPECT_EQ(level1[13].second, "7.3");
  EXPECT_EQ(level1.back().first, "Украшения");
  EXPECT_EQ(level1.back().second, "15.5");
  auto leaf = rd::Members(field(t, "leaf"));
  ASSERT_EQ(leaf.size(), 245u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < leaf.size(); ++i) {
    EXPECT_EQ(leaf[i].second, i < 65 ? "15.5" : "7.3") << leaf[i].first;
    names.insert(leaf[i].first);
  }
  EXPECT_EQ(names.size(), 245u);
  EXPECT_EQ(leaf[0].first, "аккумуляторы для телефонов");
  EXPECT_EQ(leaf[64].first, "ювелирные четки");
  EXPECT_EQ(leaf[65].first, "абсент, самбука");
  EXPECT_EQ(leaf.back().first, "яйца");
}

TEST(Onboarding, StepsAndTopics) {
  std::string_view d = member("onboarding-data");
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"steps", "topics"}));
  auto steps = rd::Elements(field(d, "steps"));
  ASSERT_EQ(steps.size(), 11u);
  EXPECT_EQ(steps[0], R"({"key":"password","topic":"settings-password","title":"Сменить заводской пароль"})");
  EXPECT_EQ(steps[8], R"({"key":"firstsale","topic":"pos","title":"Первый чек"})");

  auto topics = rd::Elements(field(d, "topics"));
  ASSERT_EQ(topics.size(), 36u);
  std::map<std::string, std::size_t> lines = {
      {"settings-store", 5}, {"settings-password", 5}, {"settings-fonts", 2}, {"settings-users", 4},
      {"pos", 4},           {"products-card", 2},     {"journal", 3}};
  std::set<std::string> topicKeys;
  for (auto t : topics) {
    EXPECT_EQ(keysOf(t), (std::vector<std::string>{"key", "title", "text"}));
    std::string key = rd::String(field(t, "key"));
    topicKeys.insert(key);
    auto text = rd::Strings(field(t, "text"));
    EXPECT_GE(text.size(), 2u) << key;
    EXPECT_LE(text.size(), 5u) << key;
    if (lines.count(key)) {
      EXPECT_EQ(text.size(), lines[key]) << key;
    }
    for (auto& l : text) EXPECT_FALSE(l.empty()) << key;
  }
  EXPECT_EQ(topicKeys.size(), 36u);
  EXPECT_EQ(rd::String(field(topics.front(), "key")), "settings-store");
  EXPECT_EQ(rd::String(field(topics.back(), "key")), "products-card");
  // Every step points at a topic.
  for (auto s : steps) EXPECT_TRUE(topicKeys.count(rd::String(field(s, "topic")))) << s;
  // The password topic names the factory login first.
  auto pw = rd::Strings(field(topics[3], "text"));
  EXPECT_EQ(rd::String(field(topics[3], "key")), "settings-password");
  EXPECT_NE(pw[0].find("«owner»"), std::string::npos);
}

TEST(NktCardFields, GroupsFieldsAndScreenOrder) {
  std::string_view n = member("nkt-card-fields");
  EXPECT_EQ(keysOf(n), (std::vector<std::string>{"groups", "fields", "uiOrder"}));
  auto groups = rd::Elements(field(n, "groups"));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(rd::String(field(groups[1], "key")), "codes");
  auto fields = rd::Elements(field(n, "fields"));
  ASSERT_EQ(fields.size(), 23u);
  std::set<std::string> codes;
  for (auto f : fields) {
    codes.insert(rd::String(field(f, "code")));
    EXPECT_FALSE(rd::String(field(f, "hint")).empty());
  }
  EXPECT_EQ(codes.size(), 23u);
  EXPECT_EQ(fields[10],
            R"({"code":"oktru","group":"required","title":"Категория ОКТРУ","required":true,"sources":["type","settings"],"defaultSource":"type","dict":"oktru","ownBlock":true,"hint":"ОКТРУ — Общий классификатор товаров, работ и услуг Республики Казахстан. Это товарная группа, к которой Нацкаталог отнесёт ваш товар: «Детская одежда», «Обувь детская», «Носочно-чулочные изделия». Выбирается из списка, который вы отобрали в настройках, либо поиском по всему каталогу (91 тысяча позиций). Ошибётесь категорией — заявку завернут на модерации."})");
  EXPECT_EQ(keysOf(fields[22]), (std::vector<std::string>{"code", "group", "title", "required", "sources",
                                                          "defaultSource", "src", "kind", "hint"}));
  EXPECT_EQ(keysOf(fields[1]), (std::vector<std::string>{"code", "group", "title", "required", "sources",
                                                         "defaultSource", "hint"}));
  EXPECT_EQ(rd::Strings(field(n, "uiOrder")),
            (std::vector<std::string>{"country", "measure_unit", "a4282e5d", "quantity", "tnved",
                                      "name_ru", "name_kk", "short_name_ru"}));
}

TEST(TrackStatus, AllCodesWithTwoTexts) {
  auto rows = rd::Members(member("kazpost-track-status"));
  ASSERT_EQ(rows.size(), 142u);
  std::map<std::string, std::vector<std::string>> byCode;
  for (auto& [code, texts] : rows) {
    auto t = rd::Strings(texts);
    EXPECT_EQ(t.size(), 2u) << code;
    EXPECT_FALSE(t[0].empty()) << code;
    EXPECT_FALSE(t[1].empty()) << code;
    EXPECT_TRUE(byCode.emplace(code, t).second) << code;
  }
  EXPECT_EQ(rows.front().first, "CORRECT");
  EXPECT_EQ(rows[47].first, "EX\u0421");  // Cyrillic С beside the Latin "EXC"
  EXPECT_EQ(rows[42].first, "EXC");
  EXPECT_EQ(rows[131].first, "EMJ ");
  EXPECT_EQ(rows.back().first, "ReturnedCompany");
  EXPECT_TRUE(byCode.count("EMJ"));

  std::map<std::string, std::string> ru = {
      {"Registered", "Принято почтовое отправление"},
      {"DLV", "Передано почтальону/курьеру на доставку"},
      {"BOXISS", "Успешно вручено адресату"},
      {"DPAY", "Успешно вручено адресату"},
      {"Handed", "Вручено"},
      {"ISSPAY_O", "Вручено "},
      {"Delivered", "Ожидает получателя в пункте выдачи"},
      {"NON", "Ожидает получателя в пункте выдачи"},
      {"STR", "Ожидает получателя в пункте выдачи"},
      {"RET", "Почтовое отправление возвращено"},
      {"TRN", "Прибыло в центр сортировки"},
  };
  for (auto& [code, text] : ru) EXPECT_EQ(byCode[code][0], text) << code;
  EXPECT_EQ(byCode["TRN"][1], "Сұрыптау орталығына келді");
  EXPECT_EQ(byCode["BOXISS"][1], "Алушыға сәтті табысталды");

  // Exactly these statuses read as waiting at the pickup point.
  std::set<std::string> waiting;
  for (auto& [code, t] : byCode) {
    if (t[0].rfind("Ожидает получателя в пункте выдачи", 0) == 0) waiting.insert(code);
  }
  EXPECT_EQ(waiting, (std::set<std::string>{"NON", "NONDLV_S", "NONDLV_Z", "STR", "STRPST", "STRSC",
                                            "Delivered", "SM_STR", "RETSCSTR_I", "RETSCSTR_O", "EDF"}));
}
