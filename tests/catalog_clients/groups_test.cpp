// Partner groups, move suggestions, the purchase card and the partner
// report over real HTTP.
#include <gtest/gtest.h>

#include <ctime>

#include "catalog/clients/clientgroups.h"
#include "catalog_clients/clientshop.h"

namespace clienttest {
namespace {

// "ж" is two bytes in UTF-8, so cyr(60) is 120 bytes. The test below accepts 60 letters and
// refuses 61, which shows the name limit counts letters, not bytes.
std::string cyr(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ж";
  return s;
}

// The partner card exists before the first read, and the seeding puts it into the first group. The
// count of 1 and the stored group_id both show this.
TEST(ClientGroups, FirstReadSeedsThreeGroupsOnce) {
  ClientShop sh;
  const std::string partner = sh.card("77020000001", "ИП Без группы", true);
  Answer a = sh.get("/api/client-groups");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& g = a.v["data"]["groups"];
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0]["name"].asString(), "Все партнёры");
  EXPECT_EQ(g[1]["name"].asString(), "VIP");
  EXPECT_EQ(g[2]["name"].asString(), "Новые");
  EXPECT_FALSE(g[0]["isDefault"].asBool());
  EXPECT_TRUE(g[2]["isDefault"].asBool());
  EXPECT_EQ(g[0]["count"].asInt(), 1);
  EXPECT_EQ(a.v["data"]["noGroup"].asInt(), 0);
  EXPECT_EQ(sh.value("SELECT group_id FROM clients WHERE id = ?", partner).asText(), g[0]["id"].asString());
  // Deleting all three seeded groups leaves the partner without a group. The second read then
  // returns no groups, so the seeding does not run again.
  for (const auto& x : g.asArray()) {
    Answer d = sh.call("DELETE", "/api/client-groups/" + x["id"].asString(), sh.owner);
    EXPECT_EQ(d.status, 200) << d.body;
  }
  Answer after = sh.get("/api/client-groups");
  EXPECT_EQ(after.v["data"]["groups"].size(), 0u);
  EXPECT_EQ(after.v["data"]["noGroup"].asInt(), 1);
}

TEST(ClientGroups, SaveRules) {
  ClientShop sh;
  // This read seeds the three groups. With the two 201 cases below (5 groups in all), the loop
  // starting at 6 reaches exactly 50.
  sh.get("/api/client-groups");  // three first groups
  struct Case {
    json::Map body;
    int status;
    std::string message;
  };
  // "vip" clashes with the seeded "VIP", so names are compared without case. "Спящие" never gets
  // saved until the last case, so the earlier cases fail only on their own field.
  const Case cases[] = {
      {json::Map{{"name", cyr(60)}}, 201, "Группа добавлена"},
      {json::Map{{"name", cyr(61)}}, 400, "Название группы — от 1 до 60 знаков"},
      {json::Map{{"name", "   "}}, 400, "Название группы — от 1 до 60 знаков"},
      {json::Map{{"name", "vip"}}, 409, "Группа «vip» уже есть"},
      {json::Map{{"name", "Спящие"}, {"idleDays", 12.5}}, 400, "«Не покупал дней» — целое число от 1 до 3650"},
      {json::Map{{"name", "Спящие"}, {"idleDays", 3651}}, 400, "«Не покупал дней» — целое число от 1 до 3650"},
      {json::Map{{"name", "Спящие"}, {"minMonth", -1}}, 400, "Сумма за месяц — число от 0"},
      {json::Map{{"name", "Спящие"}, {"waGroupJid", "77011234567@s.whatsapp.net"}}, 400, "Выберите группу WhatsApp из списка"},
      {json::Map{{"name", "Спящие"}, {"idleDays", "30"}, {"minMonth", 99.456}, {"waGroupJid", "1203@g.us"}, {"waGroupName", "Опт"}},
       201, "Группа добавлена"},
  };
  for (const auto& c : cases) {
    Answer a = sh.post("/api/client-groups", c.body);
    EXPECT_EQ(a.status, c.status) << json::marshal(c.body) << " " << a.body;
    EXPECT_EQ(a.v["message"].asString(), c.message);
    // Only the last case both succeeds and sends idleDays. The string "30" comes back as the
    // integer 30 (while 12.5 is refused), and 99.456 comes back as 99.46.
    if (c.status == 201 && c.body.contains("idleDays")) {
      EXPECT_EQ(a.v["data"]["idleDays"].asInt(), 30);
      EXPECT_EQ(a.v["data"]["minMonth"].asDouble(), 99.46);
      EXPECT_EQ(a.v["data"]["waGroupName"].asString(), "Опт");
    }
  }
  // The cashier's token is refused with 403 before any name check.
  EXPECT_EQ(sh.post("/api/client-groups", json::Map{{"name", "x"}}, sh.cashier).status, 403);
  for (int i = 6; i <= 50; ++i) {
    Answer a = sh.post("/api/client-groups", json::Map{{"name", "Группа " + std::to_string(i)}});
    ASSERT_EQ(a.status, 201) << i << " " << a.body;
  }
  // With 3 seeded, 2 from the cases and 45 from the loop (6..50), the branch holds 50 groups, and
  // the next create is refused.
  Answer full = sh.post("/api/client-groups", json::Map{{"name", "Пятьдесят первая"}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.v["message"].asString(), "Групп не больше 50");
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM client_groups WHERE branch_id = ?", sh.st.branch), 50);
  // 47 = 2 created by the cases + 45 by the loop. The three seeded groups write no
  // client_groups.create entry.
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "client_groups.create"), 47);
}

TEST(ClientGroups, MoveKeepAndDelete) {
  ClientShop sh;
  Answer list = sh.get("/api/client-groups");
  const std::string all = list.v["data"]["groups"][0]["id"].asString();
  // Giving "Все партнёры" a chat name lets the move hint below name the chat the partners leave.
  Answer wa1 = sh.call("PUT", "/api/client-groups/" + all, sh.owner,
                       json::marshal(json::Map{{"waGroupJid", "111@g.us"}, {"waGroupName", "Опт-чат"}}));
  ASSERT_EQ(wa1.status, 200) << wa1.body;
  // No waGroupName is sent here, and the hint below names this chat «Крупные», the group's own
  // name.
  Answer vip = sh.post("/api/client-groups", json::Map{{"name", "Крупные"}, {"waGroupJid", "222@g.us"}});
  ASSERT_EQ(vip.status, 201) << vip.body;
  const std::string big = vip.v["data"]["id"].asString();
  const std::string a = sh.card("77020000011", "А", true), b = sh.card("77020000012", "Б", true);
  // Partners are put into the first group directly in the store, so the move starts from a known
  // group.
  sh.st.db.exec(bg(), "UPDATE clients SET group_id = ? WHERE is_partner = 1", all);
  const std::string customer = sh.card("77020000013", "Покупатель");
  // The customer is not a partner, so only a and b move and the count is 2.
  Answer moved = sh.post("/api/client-groups/move", json::Map{{"ids", json::Array{a, b, customer}}, {"groupId", big}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.v["data"]["count"].asInt(), 2);
  EXPECT_EQ(moved.v["message"].asString(), "Перенесено в «Крупные»: 2");
  EXPECT_EQ(moved.v["data"]["waHint"].asString(),
            "Добавьте партнёров в группу WhatsApp «Крупные» и уберите из «Опт-чат»");
  // A move stamps group_keep_until on the moved card.
  EXPECT_FALSE(sh.value("SELECT group_keep_until FROM clients WHERE id = ?", a).isNull());
  EXPECT_EQ(sh.post("/api/client-groups/move", json::Map{{"ids", json::Array{}}}).v["message"].asString(), "Отметьте партнёров");
  Answer keep = sh.post("/api/client-groups/keep", json::Map{{"ids", json::Array{a}}});
  EXPECT_EQ(keep.v["message"].asString(), "Оставили — 30 дней не напомним");
  // Deleting a group frees its 2 partners and clears their group_keep_until, as checked for a.
  Answer del = sh.call("DELETE", "/api/client-groups/" + big, sh.owner);
  EXPECT_EQ(del.v["message"].asString(), "Группа «Крупные» удалена, партнёров без группы: 2");
  EXPECT_EQ(del.v["data"]["freed"].asInt(), 2);
  EXPECT_TRUE(sh.value("SELECT group_keep_until FROM clients WHERE id = ?", a).isNull());
  // With no target name and one source chat, the hint only asks to remove. With no source chats
  // and a count of 0, there is no hint at all.
  EXPECT_EQ(catalog::waMoveHint("", {"Один"}, 1), "Уберите партнёра из группы WhatsApp «Один»");
  EXPECT_EQ(catalog::waMoveHint("X", {}, 0), "");
}

TEST(ClientGroups, IdleHintsCountWholeDays) {
  ClientShop sh;
  Answer list = sh.get("/api/client-groups");
  const std::string all = list.v["data"]["groups"][0]["id"].asString();
  const std::string fresh = list.v["data"]["groups"][2]["id"].asString();
  Answer rule = sh.call("PUT", "/api/client-groups/" + all, sh.owner, json::marshal(json::Map{{"idleDays", 30}}));
  ASSERT_EQ(rule.status, 200) << rule.body;
  const std::string sleepy = sh.card("77020000021", "Давно", true), awake = sh.card("77020000022", "Недавно", true);
  const std::string kept = sh.card("77020000023", "Оставлен", true);
  sh.st.db.exec(bg(), "UPDATE clients SET group_id = ? WHERE is_partner = 1", all);
  // hoursAgo(-24) lies one day in the future, so this card is still kept and gets no hint despite
  // 40 idle days.
  sh.st.db.exec(bg(), "UPDATE clients SET group_keep_until = ? WHERE id = ?", hoursAgo(-24), kept);
  // 30 days 3 hours counts as 30 whole days, which reaches the rule of 30 and gives a hint. The
  // next sale is 29 days 23 hours old, only 29 whole days, so it gives none.
  sh.sale(sleepy, 100, "completed", hoursAgo(30 * 24 + 3));
  sh.sale(awake, 100, "completed", hoursAgo(29 * 24 + 23));
  sh.sale(kept, 100, "completed", hoursAgo(40 * 24));
  Answer h = sh.get("/api/client-groups/hints");
  ASSERT_EQ(h.status, 200) << h.body;
  ASSERT_EQ(h.v["data"].size(), 1u) << h.body;
  const json::Value& x = h.v["data"][0];
  EXPECT_EQ(x["clientId"].asString(), sleepy);
  EXPECT_EQ(x["kind"].asString(), "idle");
  EXPECT_EQ(x["days"].asInt(), 30);
  EXPECT_TRUE(x["bought"].asBool());
  EXPECT_EQ(x["toId"].asString(), list.v["data"]["groups"][1]["id"].asString());  // the first other group without an entry rule
  EXPECT_EQ(x["idleDays"].asInt(), 30);
  (void)fresh;
  // The rule itself, as a table.
  using catalog::groupRule;
  // In these cases the last number of each rule acts as the net threshold. g2 and g4 both sit at
  // 50000, and g2 also carries the idle rule of 30.
  const std::vector<groupRule> rules{{"g1", 0, 0, 0}, {"g2", 30, 0, 50000}, {"g3", 0, 0, 100000}, {"g4", 0, 0, 50000}};
  struct Case {
    std::string current;
    int64_t idle;
    double net;
    std::string kind, target;
  };
  // Without a group, 120000 picks g3, and 60000 picks g2, the earlier of the two 50000 rules. In
  // g3, 60000 gives nothing. In g2, 31 idle days send the card to g1. In g1, a net of exactly
  // 50000 is enough to move up to g2.
  const Case cases[] = {
      {"", 0, 120000, "up", "g3"},  {"", 0, 60000, "up", "g2"},   {"g3", 0, 60000, "", ""},
      {"g2", 31, 0, "idle", "g1"},  {"g1", 0, 10, "", ""},        {"g1", 0, 50000, "up", "g2"},
  };
  for (const auto& c : cases) {
    auto got = catalog::groupHint(rules, c.current, c.idle, c.net);
    EXPECT_EQ(got.kind, c.kind) << c.current << " " << c.net;
    EXPECT_EQ(got.target, c.target) << c.current << " " << c.net;
  }
}

TEST(PartnerReport, PurchaseCardMonthsAndTop) {
  ClientShop sh;
  const std::string p = sh.card("77020000031", "ТОО Опт", true);
  // Just after local midnight on the first of this month: the stored UTC
  // time lies in the previous month.
  const std::time_t tt = std::time(nullptr);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // A copy of today's local date set to 00:30 on the first of this month. tm_isdst = -1 lets
  // mktime decide whether daylight time applies.
  std::tm first = tm;
  first.tm_mday = 1;
  first.tm_hour = 0;
  first.tm_min = 30;
  first.tm_sec = 0;
  first.tm_isdst = -1;
  const auto firstAt = std::chrono::system_clock::from_time_t(std::mktime(&first));
  // 3 units of water for 3000 with cost_in 500. The cheese sale is 5 units for 5000.
  const std::string s1 = sh.sale(p, 3000, "completed", at(firstAt), 500, 3);
  sh.sale(p, 5000, "completed", at(firstAt), 0, 5, saletest::kCheese);
  // Returning 1 of the 3 water units for 1000 leaves water at qty 2 and total 2000. The net is
  // 3000 + 5000 − 1000 = 7000.
  sh.giveBack(s1, 1, 1000);
  Answer a = sh.get("/api/client-groups/purchases/" + p);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  // Index 11 is the last of the twelve months and must be the current local month, not the earlier
  // month of the stored UTC time.
  ASSERT_EQ(d["months"].size(), 12u);
  const json::Value& now = d["months"][11];
  char ym[8];
  std::snprintf(ym, sizeof ym, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  EXPECT_EQ(now["month"].asString(), ym);
  EXPECT_EQ(now["checks"].asInt(), 2);
  EXPECT_EQ(now["net"].asDouble(), 7000);
  // Cheese (5000) ranks above water (2000 after the return).
  ASSERT_EQ(d["top"].size(), 2u);
  EXPECT_EQ(d["top"][0]["productId"].asString(), saletest::kCheese);
  EXPECT_EQ(d["top"][1]["qty"].asDouble(), 2);
  EXPECT_EQ(d["top"][1]["total"].asDouble(), 2000);
  EXPECT_EQ(d["checks"].asInt(), 2);
  EXPECT_EQ(d["net"].asDouble(), 7000);
  EXPECT_TRUE(d.get("profit"));  // the owner sees profit
  const std::string customer = sh.card("77020000032", "Покупатель");
  // A card that is not a partner is answered as not found.
  EXPECT_EQ(sh.get("/api/client-groups/purchases/" + customer).v["message"].asString(), "Партнёр не найден");
}

TEST(PartnerReport, ReportRowsTotalsAndProfitRight) {
  ClientShop sh;
  // Бета is created first, yet Альфа comes first in the rows below, so rows are ordered by name.
  const std::string a = sh.card("77020000041", "Бета", true), b = sh.card("77020000042", "Альфа", true);
  const std::string gone = sh.card("77020000043", "Убранный", true, 0, false);
  // The inactive partner with no purchases is left out of the rows. The inactive one whose return
  // falls in the period is still a row.
  sh.card("77020000044", "Убранный без покупок", true, 0, false);
  sh.sale(a, 1000);
  sh.sale(b, 1000);
  // The sale lies 400 days back, outside the period, but its return (half an hour ago) falls
  // inside. That gives a row with net −400 and 0 checks.
  const std::string old = sh.sale(gone, 400, "completed", hoursAgo(24 * 400));
  sh.giveBack(old, 1, 400);
  // reports.daily lets the cashier read the report, but profit stays hidden from this account.
  sh.grantCashier("reports.daily", true);
  // The last three local days, so the test does not depend on the hour.
  auto ymd = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  const std::time_t now = std::time(nullptr);
  const std::string period = "?from=" + ymd(now - 2 * 86400) + "&to=" + ymd(now + 3600);
  Answer r = sh.get("/api/client-groups/report" + period, sh.cashier);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value& rows = r.v["data"]["rows"];
  ASSERT_EQ(rows.size(), 3u) << r.body;
  EXPECT_EQ(rows[0]["name"].asString(), "Альфа");
  EXPECT_EQ(rows[1]["name"].asString(), "Бета");
  EXPECT_EQ(rows[2]["net"].asDouble(), -400);
  EXPECT_EQ(rows[2]["checks"].asInt(), 0);
  for (const auto& row : rows.asArray()) EXPECT_FALSE(row.get("profit"));
  EXPECT_FALSE(r.v["data"]["total"].get("profit"));
  EXPECT_EQ(r.v["data"]["total"]["partners"].asInt(), 3);
  // The total is 1000 + 1000 − 400 = 1600 over the 3 partners in the rows.
  EXPECT_EQ(r.v["data"]["total"]["net"].asDouble(), 1600);
  EXPECT_EQ(r.v["data"]["groups"].size(), 3u);
  // The owner's token gets profit on the same rows.
  EXPECT_TRUE(sh.get("/api/client-groups/report" + period).v["data"]["rows"][0].get("profit"));
  // A from value with a time part and no to is refused with the period message.
  Answer t = sh.get("/api/client-groups/report?from=2025-03-01T08:00");
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(t.v["message"].asString(), "Укажите период: с какого дня по какой");
  Answer none = sh.get("/api/client-groups/report" + period + "&group=none");
  EXPECT_EQ(none.v["data"]["rows"].size(), 0u);  // every partner joined "Все партнёры"
}

}  // namespace
}  // namespace clienttest
