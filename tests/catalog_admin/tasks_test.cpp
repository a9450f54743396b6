// Owner tasks over real HTTP: who may set and change them, the field rules,
// marks by day, the voice interval, the WhatsApp notice, and the digest text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <set>

#include "catalog/admin/ownertasks.h"
#include "catalog/core/wasender.h"
#include "catalog_admin/shop.h"
#include "fakes/fake_wa.h"
#include "net/server.h"

namespace {

using admintest::Answer;
using admintest::Shop;

// Local days are the shop's: one fixed zone for every test here.
struct PinnedZone {
  // Runs during static initialisation, before any test body, so every call that reads local time
  // sees the same zone. tzset makes the C library reread TZ after setenv has replaced it.
  PinnedZone() {
    setenv("TZ", "Asia/Almaty", 1);
    tzset();
  }
} pinned;

// Uses EXPECT rather than ASSERT, so a refused create is reported but the calling test goes on.
// The returned id is read from data.id of the reply.
std::string createTask(Shop& shop, const std::string& token, const std::string& body) {
  Answer a = shop.call("POST", "/api/owner-tasks", token, body);
  EXPECT_EQ(a.status, 201) << a.body;
  return a.v["data"]["id"].asString();
}

// Each refusal row pairs a caller and body with the status and message the handler must give. A
// cashier is refused before the body matters, and kind is matched case-sensitively. Text that
// trims to nothing and a JSON array both count as a missing task. Only unparseable JSON gets the
// generic message.
TEST(OwnerTasks, WhoSetsTasksAndTheFieldRules) {
  Shop shop;
  struct Case {
    const char* name;
    std::string token, body;
    int status;
    const char* message;
  } cases[] = {
      {"a cashier", shop.cashier, R"({"text": "Помыть витрину"})", 403, "Задачи ставит владелец или управляющий"},
      {"capital kind", shop.manager, R"({"kind": "Evening", "text": "x"})", 400, "Вид задачи: текущая или вечерняя"},
      {"spaces only", shop.manager, R"({"text": "   "})", 400, "Напишите задачу"},
      {"a list body", shop.manager, "[1]", 400, "Напишите задачу"},
      {"broken JSON", shop.manager, "{", 400, "Неверный запрос"},
  };
  for (const auto& c : cases) {
    Answer a = shop.call("POST", "/api/owner-tasks", c.token, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.message(), c.message) << c.name;
  }
  // A numeric kind is not refused: the row read below shows it stored as "current". The text loses
  // its leading spaces and its trailing newline.
  std::string id = createTask(shop, shop.manager, R"({"kind": 5, "text": "  Проверить ценники \n"})");
  auto row = shop.st.db.queryRow(platform::Context::background(),
                                 "SELECT kind, text, created_by FROM owner_tasks WHERE id = ?", id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].asText(), "current");
  EXPECT_EQ((*row)[1].asText(), "Проверить ценники");
  // created_by holds the caller's display name, not a user id.
  EXPECT_EQ((*row)[2].asText(), "Менеджер Анна");
  // Each "ё" is two bytes in UTF-8, so 501 of them make 1002 bytes. The stored text is the first
  // 1000 bytes, which is 500 letters, so this check cannot tell a byte limit from a 500-character
  // limit.
  std::string longText;
  for (int i = 0; i < 501; ++i) longText += "ё";
  std::string longId = createTask(shop, shop.owner, json::marshal(json::Map{{"text", longText}}));
  auto cut = shop.st.db.queryRow(platform::Context::background(), "SELECT text FROM owner_tasks WHERE id = ?", longId);
  EXPECT_EQ((*cut)[0].asText(), longText.substr(0, 1000));
  // Two audit rows are expected, from the manager's and the owner's creates; none of the refused
  // requests in the table wrote one.
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'owner_task.create'"), 2);
}

TEST(OwnerTasks, MarksListAndHistory) {
  Shop shop;
  std::string cur = createTask(shop, shop.owner, R"({"text": "Разложить товар"})");
  std::string eve = createTask(shop, shop.owner, R"({"kind": "evening", "text": "Закрыть кассу"})");
  std::string old = createTask(shop, shop.owner, R"({"text": "Вчерашнее"})");
  // Done yesterday (local day): gone from today's list, kept in the history.
  // The same hour a day ago is yesterday at any time of day (the zone has no
  // daylight saving).
  shop.st.db.exec(platform::Context::background(),
                  "UPDATE owner_tasks SET done_at = ?, done_by = 'Кассир' WHERE id = ?",
                  std::chrono::system_clock::now() - std::chrono::hours(24), old);

  // A cashier may mark, not rename; a non-empty text "0" is truthy.
  EXPECT_EQ(shop.call("PUT", "/api/owner-tasks/" + cur, shop.cashier, R"({"text": "Другое"})").message(),
            "Задачу меняет владелец или управляющий");
  Answer a = shop.call("PUT", "/api/owner-tasks/" + cur, shop.cashier, R"({"done": "0"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Сохранено");
  // The list names eve twice plus an unknown id. The reply counts 2, yet the next check finds a
  // single mark row for eve, so a repeated id does not add a second mark for the day.
  a = shop.call("POST", "/api/owner-tasks/check", shop.cashier,
                json::marshal(json::Map{{"done", json::Array{eve, eve, "missing-id"}}}));
  EXPECT_EQ(a.v["data"]["marked"], json::Value(2.0));
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM owner_task_marks WHERE task_id = ?", eve), 1);

  // As seen by the cashier: the task done yesterday is absent from today's current list, and
  // doneBy carries the marker's display name. open is 0 because both listed tasks are done,
  // voiceMinutes shows 15 with nothing stored, and canManage is false for a cashier.
  a = shop.call("GET", "/api/owner-tasks", shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  ASSERT_EQ(d["current"].size(), 1u);
  EXPECT_EQ(d["current"][0]["id"], json::Value(cur));
  EXPECT_EQ(d["current"][0]["done"], json::Value(true));
  EXPECT_EQ(d["current"][0]["doneBy"], json::Value("Кассир Борис"));
  ASSERT_EQ(d["evening"].size(), 1u);
  EXPECT_EQ(d["evening"][0]["done"], json::Value(true));
  EXPECT_EQ(d["open"], json::Value(0.0));
  EXPECT_EQ(d["voiceMinutes"], json::Value(15.0));
  EXPECT_EQ(d["canManage"], json::Value(false));
  EXPECT_EQ(d["day"], json::Value(catalog::ownerTaskDay()));

  // With days=2, the first entry is today with cur and eve. The second is yesterday with old,
  // whose by field is the raw done_by text written by the UPDATE above.
  a = shop.call("GET", "/api/owner-tasks/history?days=2", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& days = a.v["data"]["days"].asArray();
  ASSERT_EQ(days.size(), 2u) << a.body;
  EXPECT_EQ(days[0]["day"], json::Value(catalog::ownerTaskDay()));
  EXPECT_EQ(days[0]["items"].size(), 2u);
  EXPECT_EQ(days[1]["items"][0]["id"], json::Value(old));
  EXPECT_EQ(days[1]["items"][0]["by"], json::Value("Кассир"));
  // One day only: yesterday's is left out.
  a = shop.call("GET", "/api/owner-tasks/history?days=1", shop.owner);
  EXPECT_EQ(a.v["data"]["days"].size(), 1u) << a.body;

  // Reopen, unmark, remove.
  shop.call("PUT", "/api/owner-tasks/" + cur, shop.cashier, R"({"done": 0})");
  shop.call("POST", "/api/owner-tasks/check", shop.cashier, json::marshal(json::Map{{"undone", json::Array{eve}}}));
  a = shop.call("GET", "/api/owner-tasks", shop.owner);
  // open is 1 after cur is reopened and eve unmarked, so the unmarked evening task does not add to
  // it.
  EXPECT_EQ(a.v["data"]["open"], json::Value(1.0));
  EXPECT_EQ(a.v["data"]["evening"][0]["done"], json::Value(false));
  EXPECT_EQ(shop.call("DELETE", "/api/owner-tasks/" + cur, shop.cashier).message(),
            "Задачу убирает владелец или управляющий");
  EXPECT_EQ(shop.call("DELETE", "/api/owner-tasks/" + cur, shop.manager).message(), "Задача убрана");
  // Once removed, the task answers 404 to both an update and a second delete.
  EXPECT_EQ(shop.call("PUT", "/api/owner-tasks/" + cur, shop.manager, R"({"done": true})").status, 404);
  EXPECT_EQ(shop.call("DELETE", "/api/owner-tasks/" + cur, shop.manager).status, 404);
}

TEST(OwnerTasks, SeenPrintedAndVoice) {
  Shop shop;
  std::string id = createTask(shop, shop.owner, R"({"text": "Задача"})");
  // The first call marks the one unseen task for this cashier and reports 1; the repeat finds
  // nothing left to mark and reports 0.
  EXPECT_EQ(shop.call("POST", "/api/owner-tasks/seen", shop.cashier).v["data"]["seen"], json::Value(1.0));
  EXPECT_EQ(shop.call("POST", "/api/owner-tasks/seen", shop.cashier).v["data"]["seen"], json::Value(0.0));
  json::Array many;
  // 201 copies of one id make a list that is refused with the same message as an empty one, while
  // a list of one id is accepted below.
  for (int i = 0; i < 201; ++i) many.push_back(id);
  EXPECT_EQ(shop.call("POST", "/api/owner-tasks/printed", shop.cashier, json::marshal(json::Map{{"ids", many}})).message(),
            "Нет задач для отметки");
  EXPECT_EQ(shop.call("POST", "/api/owner-tasks/printed", shop.cashier, json::marshal(json::Map{{"ids", json::Array{id}}})).status,
            200);
  EXPECT_EQ(shop.call("GET", "/api/owner-tasks", shop.cashier).v["data"]["current"][0]["printed"], json::Value(true));

  // The rows run in order and each reads the stored value back, so a refused row expects the value
  // left by the row before. "20" as a string is taken, 25 is refused and 20 stays, and an empty
  // object stores 0. 15.9 is cut down to 15, and broken JSON leaves 15.
  struct Case {
    const char* body;
    int status;
    double stored;
  } cases[] = {{R"({"minutes": "20"})", 200, 20}, {R"({"minutes": 25})", 400, 20}, {"{}", 200, 0},
               {R"({"minutes": 15.9})", 200, 15}, {"{", 400, 15}};
  for (const auto& c : cases) {
    Answer a = shop.call("PUT", "/api/owner-tasks/voice", shop.manager, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(shop.call("GET", "/api/owner-tasks", shop.cashier).v["data"]["voiceMinutes"], json::Value(c.stored))
        << c.body;
  }
  EXPECT_EQ(shop.call("PUT", "/api/owner-tasks/voice", shop.cashier, R"({"minutes": 10})").message(),
            "Настраивает владелец или управляющий");
}

TEST(OwnerTasks, NewTaskNoticeGoesToTheWorkGroup) {
  Shop shop;
  // The fake records each WhatsApp send as a pair of group and text, read back later with waitFor.
  auto sender = std::make_shared<fakes::FakeWa>();
  // The service as the gateway builds it, with a WhatsApp sender.
  auto p = catalog::NewProducts(shop.st.db, &shop.s->g->legacyClient(),
                                [](net::ResponseWriter& w, net::Request&) { w.writeHeader(599); }, shop.st.install);
  // The fallback handler given to NewProducts answers 599, so a request the service did not serve
  // itself would fail the 201 checks below. WA hands the service this test's fake sender.
  p->WA = [sender] { return sender; };
  net::Server srv(catalog::asHandler(p));
  // Port 0 lets the OS choose a free port, which srv.port() then reports for the base URL.
  srv.listen("127.0.0.1:0");
  std::thread th([&] { srv.serve(); });
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  // Each call builds its own client, sends a bearer token and a JSON body to the create route, and
  // returns only the status.
  auto post = [&](const std::string& token, const std::string& body) {
    net::HttpClient c(net::ClientOptions{});
    net::ClientRequest r;
    r.method = "POST";
    r.url = base + "/api/owner-tasks";
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Authorization", "Bearer " + token);
    r.body = body;
    return c.send(r).status;
  };

  // Without a group setting, nothing is sent.
  catalog::ownerTaskToGroup(*p, shop.st.branch, "current", "Без группы", "Анна");
  // Called directly with no group setting stored for the branch, nothing reaches the sender.
  EXPECT_TRUE(sender->waitFor(0).empty());
  // The value is stored as a JSON string, hence the inner double quotes around the group id.
  shop.st.db.exec(platform::Context::background(),
                  "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES ('s-wa', ?, "
                  "'kazpost.wa_group', '\"120363-work@g.us\"', UTC_TIMESTAMP(3))",
                  shop.st.branch);
  EXPECT_EQ(post(shop.manager, R"({"text": " Пересчитать кассу "})"), 201);
  EXPECT_EQ(post(shop.owner, R"({"kind": "evening", "text": "Выключить свет"})"), 201);
  auto sent = sender->waitFor(2);
  // Shutdown and join come before the ASSERT, so a failing size check cannot leave a joinable
  // std::thread, whose destructor would call std::terminate.
  srv.shutdown(std::chrono::seconds(2));
  th.join();
  ASSERT_EQ(sent.size(), 2u);
  // Both notices go to the stored group. The texts are compared as a set because the two sends may
  // arrive in either order. Each carries the author's display name in parentheses and the trimmed
  // task text after a newline, and the evening one uses its own wording.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent[0].first, "120363-work@g.us");
  std::set<std::string> texts{sent[0].second, sent[1].second};
  EXPECT_EQ(texts, (std::set<std::string>{
                       "📋 Новая задача от владельца (Менеджер Анна):\nПересчитать кассу",
                       "🌙 Новая вечерняя задача — каждый день при закрытии смены (Владелец):\nВыключить свет"}));
}

TEST(OwnerTasks, DigestText) {
  using catalog::DigestRow;
  // No rows give an empty string, not a header alone.
  EXPECT_EQ(catalog::ownerTasksDigestText({}), "");
  std::vector<DigestRow> many;
  // 17 done rows; only T1 carries a name, in the third field.
  for (int i = 1; i <= 17; ++i) many.push_back({"current", "T" + std::to_string(i), i == 1 ? "Анна" : "", "", true, false});
  std::string text = catalog::ownerTasksDigestText(many);
  // The done section opens with the count 17. T1 shows "— Анна", while T2 has no dash because its
  // name is empty.
  EXPECT_EQ(text.rfind("Задачи за день:\n✅ Выполнено: 17\n• T1 — Анна\n• T2\n", 0), 0u) << text;
  // Only 15 rows are listed and the other two are summed up as "…и ещё 2", so T16 and T17 never
  // appear.
  EXPECT_NE(text.find("• T15\n…и ещё 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("T16"), std::string::npos);
  // The evening row has its sixth field true and a name in the fourth, so it counts as done and
  // shows "— Борис". The other two form the not-done section, and evening rows get the 🌙 prefix in
  // both sections.
  EXPECT_EQ(catalog::ownerTasksDigestText({{"current", "Открытая", "", "", false, false},
                                           {"evening", "Касса", "", "Борис", false, true},
                                           {"evening", "Свет", "", "", false, false}}),
            "Задачи за день:\n✅ Выполнено: 1\n• 🌙 Касса — Борис\n❌ Не выполнено: 2\n• Открытая\n• 🌙 Свет");
  // With nothing done, the done count still shows 0 with no list under it.
  EXPECT_EQ(catalog::ownerTasksDigestText({{"current", "Открытая", "", "", false, false}}),
            "Задачи за день:\n✅ Выполнено: 0\n❌ Не выполнено: 1\n• Открытая");
}

}  // namespace
