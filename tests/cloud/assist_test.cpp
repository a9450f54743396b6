// The support chat, guide and assistant pass-through, the support context
// and the suggestions, over real HTTP against the fake cloud.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "catalog/cloudfeat/assist.h"
#include "catalog/cloudfeat/passthrough.h"
#include "catalog/cloudfeat/suggestions.h"
#include "catalog/core/settings.h"
#include "cloud/screens.h"
#include "net/http.h"

namespace {

using admintest::handedOver;
using screentest::Shop;

// The store's own service, for the calls the routes make inside.
std::shared_ptr<catalog::Products> service(Shop& s) {
  // Builds the store's Products service on the shop database, the gateway's legacy client and the
  // install folder, with a 404 fallback handler. NodeEnv reads the process environment, and unset
  // names give empty text.
  auto p = catalog::NewProducts(s.st.db, &s.s->g->legacyClient(),
                                [](net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); }, s.st.install);
  p->NodeEnv = [](const std::string& k) {
    const char* v = getenv(k.c_str());
    return std::string(v ? v : "");
  };
  return p;
}

// A session user for calling the pass-through directly, as the branch owner.
catalog::User owner(Shop& s) {
  catalog::User u;
  u.ID = s.st.owner.id;
  u.BranchID = s.st.branch;
  u.Role = "owner";
  u.Name = "Владелец";
  return u;
}

// A raw request (the test's own content type).
net::ClientResponse rawPost(Shop& s, const std::string& path, const std::string& token, const std::string& type,
                            const std::string& body) {
  // Unlike s.call, this lets the test choose the Content-Type.
  net::Headers h;
  h.set("Authorization", "Bearer " + token);
  h.set("Content-Type", type);
  return s.s->gwtest::Served::call("POST", path, h, body);
}

// The cashier holds every permission and is still refused the Pro assistant routes. Those need the
// owner role, or an X-Elevation header from s.elevation().
TEST(CloudAssist, GuardsOfTheHelpRoutes) {
  Shop s;
  s.cashierHoldsAll();
  // Every cloud path answers 200, so a route that passes its guards ends at 200.
  s.cloud.server().otherwise(fakes::Reply::json(200, R"({"ok":true})"));
  const char* const ownerOnly[][2] = {{"GET", "/api/ai-pro/status"},  {"POST", "/api/ai-pro/ask"},
                                      {"POST", "/api/ai-pro/feedback"}, {"POST", "/api/ai-pro/action"},
                                      {"POST", "/api/ai-pro/memory"},   {"POST", "/api/ai-pro/memory/delete"},
                                      {"GET", "/api/ai-pro/memory"}};
  std::string elev = s.elevation();
  for (const auto& c : ownerOnly) {
    auto a = s.call(c[0], c[1], s.cashier, "{}");
    EXPECT_EQ(a.status, 403) << c[1];
    EXPECT_EQ(a.message(), "Гид Pro — только для владельца магазина") << c[1];
    auto e = s.with(c[0], c[1], s.cashier, "{}", screentest::header("X-Elevation", elev));
    EXPECT_EQ(e.status, 200) << c[1] << ": " << e.body;
  }
  const char* const anyone[][2] = {{"GET", "/api/support/thread"}, {"POST", "/api/support/messages"},
                                   {"GET", "/api/guide/status"},   {"POST", "/api/guide/ask"},
                                   {"POST", "/api/guide/handoff"}, {"POST", "/api/guide/feedback"}};
  // The support chat and guide routes need only a session.
  for (const auto& c : anyone) EXPECT_EQ(s.call(c[0], c[1], s.cashier, "{}").status, 200) << c[1];
  // The flush needs "settings.edit"; the list, create and vote only a session.
  Shop plain;
  auto f = plain.call("POST", "/api/suggestions/flush", plain.cashier);
  EXPECT_EQ(f.status, 403) << f.body;
  EXPECT_EQ(f.message(), "Недостаточно прав для этой операции");
  EXPECT_EQ(plain.call("GET", "/api/suggestions/", plain.cashier).status, 200);
  EXPECT_EQ(plain.call("POST", "/api/suggestions/flush", plain.owner).status, 200);
}

// Only a POST to /api/suggestions/<id>/vote reaches the cloud, with an id of letters, digits,
// underscore and hyphen. A dot, a trailing slash, another method, 65 characters or other paths
// fall to the offline back end's 404.
TEST(CloudAssist, SuggestionPathsReachTheRoutesOrTheFallback) {
  Shop s;
  s.cloud.ok("POST /api/agent/suggestions/A1_b-2/vote", R"({"votes":3})");
  struct Case {
    std::string method, path;
    bool served;
  } cases[] = {
      {"POST", "/api/suggestions/A1_b-2/vote", true},
      {"POST", "/api/suggestions/a.b/vote", false},
      {"POST", "/api/suggestions/A1_b-2/vote/", false},
      {"GET", "/api/suggestions/A1_b-2/vote", false},
      {"POST", "/api/suggestions/" + std::string(65, 'a') + "/vote", false},
      {"GET", "/api/suggestions/x", false},
      {"PUT", "/api/support/thread", false},
  };
  for (const auto& c : cases) {
    auto a = s.call(c.method, c.path, s.owner);
    if (c.served) {
      EXPECT_EQ(a.status, 200) << c.path << ": " << a.body;
    } else {
      // The offline back end's answer, and nothing asked of the cloud.
      EXPECT_EQ(a.status, 404) << c.method << " " << c.path << ": " << a.body;
    }
  }
  // Only the one served case produced a cloud request.
  EXPECT_EQ(s.cloud.requests().size(), 1u);
  // HEAD is not answered as the support thread.
  EXPECT_NE(s.s->call("HEAD", "/api/support/thread", "", s.owner).status, 200);
}

// For ask, role is forced to owner over any client value. An array or a string sent to ask goes to
// the old server. feedback passes an array verbatim, and false or blank bodies become {}.
TEST(CloudPassThrough, BodiesAsForwarded) {
  Shop s;
  s.cloud.server().otherwise(fakes::Reply::json(200, "{}"));
  const std::string ask = "/api/ai-pro/ask";           // extra {role: "owner"}
  const std::string feedback = "/api/guide/feedback";  // no extra
  struct Case {
    std::string path, body, sent;  // "" sent: handed to the old server
  } cases[] = {
      {ask, "", R"({"role":"owner"})"},
      {ask, R"({"text":"a","role":"x"})", R"({"role":"owner","text":"a"})"},
      {ask, "[1,2]", ""},
      {feedback, "[1,2]", "[1,2]"},
      {feedback, "false", "{}"},
      {ask, "false", R"({"role":"owner"})"},
      {ask, "\"text\"", ""},
      {feedback, R"({"b":1,"2":2,"1":{"y":1,"x":2}})", R"({"1":{"y":1,"x":2},"2":2,"b":1})"},
      {feedback, "  \n ", "{}"},
  };
  // The fake cloud's log is cleared each round, so requests(upstream) holds only this case's
  // forward.
  for (const auto& c : cases) {
    s.cloud.server().clear();
    std::string upstream = c.path == ask ? "POST /api/agent/ai-pro/ask" : "POST /api/agent/guide/feedback";
    auto a = s.call("POST", c.path, s.owner, c.body);
    if (c.sent.empty()) {
      EXPECT_TRUE(handedOver(a)) << c.body << ": " << a.body;
      EXPECT_TRUE(s.cloud.requests(upstream).empty()) << c.body;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.body << ": " << a.body;
    ASSERT_EQ(s.cloud.requests(upstream).size(), 1u) << c.body;
    // Object keys are forwarded in JavaScript order: "1" and "2" first, then "b", while the nested
    // keys stay as given.
    EXPECT_EQ(s.cloud.requests(upstream)[0].body, c.sent) << c.body;
    // Each forward carries screentest's store key in X-Store-Key.
    EXPECT_EQ(s.cloud.requests(upstream)[0].headers.get("X-Store-Key"), screentest::kStoreKey);
  }
  // JSON sent as text/plain is the old server's.
  auto plain = rawPost(s, feedback, s.owner, "text/plain", R"({"a":1})");
  // A JSON body labelled text/plain is not parsed as JSON. The old server answers 400 with
  // core_unsupported.
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find("core_unsupported"), std::string::npos) << plain.body;
}

// The size check comes before the connection check. In this unconnected shop, the 11 MiB body gets
// 413, while a small body reaches the settings and gets 503.
TEST(CloudPassThrough, OversizedRequestBeforeTheSettings) {
  Shop s(false);
  std::string big = "{\"a\":\"" + std::string(11 * 1024 * 1024, 'x') + "\"}";
  auto a = s.call("POST", "/api/guide/ask", s.owner, big);
  EXPECT_EQ(a.status, 413) << a.body.substr(0, 200);
  EXPECT_EQ(a.message(), "Слишком большой запрос");
  a = s.call("POST", "/api/guide/ask", s.owner, "{}");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.message(),
            "Магазин не подключён к облаку — Zenk Гид открывается после подключения (Настройки → Облако)");
}

// JSON replies pass through with the cloud's status and JavaScript key order. HTML, blank or
// broken bodies become {} with the status kept, and 204 stays empty. A 404, an oversized reply or
// a refused connection becomes 503 with a message.
TEST(CloudPassThrough, CloudAnswersAsTheScreenGetsThem) {
  Shop s;
  const std::string thread = "GET /api/agent/support/thread";
  struct Case {
    std::function<void()> script;
    int status;
    std::string body;  // exact answer body; "*" + text: a failure message
  } cases[] = {
      {[&] { s.cloud.html(thread, 500); }, 500, "{}"},
      {[&] { s.cloud.raw(thread, 200, R"({"b":1,"2":"x","1":true})"); }, 200, R"({"1":true,"2":"x","b":1})"},
      {[&] { s.cloud.raw(thread, 201, "  "); }, 201, "{}"},
      {[&] { s.cloud.raw(thread, 409, R"({"success":false,"message":"m"})"); }, 409, R"({"success":false,"message":"m"})"},
      {[&] { s.cloud.badJSON(thread, 200); }, 200, "{}"},
      {[&] { s.cloud.noContent(thread); }, 204, ""},
      {[&] { s.cloud.fail(thread, 404, "nope"); }, 503,
       "*Чат с поддержкой скоро включится — обновление на нашей стороне ещё не приехало"},
      {[&] { s.cloud.huge(thread, 25 * 1024 * 1024); }, 503, "*Поддержка сейчас недоступна: fetch failed"},
      {[&] { s.connect(fakes::FakeCloud::refusedURL()); }, 503, "*Поддержка сейчас недоступна: fetch failed"},
  };
  // The cases share one shop and run in order. The last one points the shop at a refused address,
  // so it has to stay last.
  for (const auto& c : cases) {
    c.script();
    auto a = s.call("GET", "/api/support/thread", s.cashier);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.body.starts_with("*")) {
      EXPECT_EQ(a.message(), c.body.substr(1));
    } else {
      EXPECT_EQ(a.body, c.body);
      // Even the empty 204 answer is labelled JSON in UTF-8.
      EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

// The cloud would hold the answer for 5 s, but the 300 ms deadline aborts the wait. The result is
// 503, with the second CloudTexts entry as prefix and the timeout text after it.
TEST(CloudPassThrough, DeadlineGivesTheTimeoutText) {
  Shop s;
  s.cloud.silent("GET /api/agent/guide/status", std::chrono::seconds(5));
  auto p = service(s);
  net::ResponseRecorder w;
  net::Request r = net::makeRequest("GET", "/api/guide/status");
  auto t0 = std::chrono::steady_clock::now();
  catalog::passToCloudWait(*p, w, r, owner(s), "/api/agent/guide/status", false, nullptr,
                           catalog::CloudTexts{"nc", "down: ", "n404"}, std::chrono::milliseconds(300));
  // Four seconds is below the 5 s the cloud would hold, so only the deadline can explain an answer
  // this early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(json::parse(w.body)["message"], json::Value("down: The operation was aborted due to timeout"));
}

// Pro routes keep only known query keys, replace any role with owner, and send the keys sorted.
// Guide routes also sort and drop unknown keys, but they drop empty values, add no role, and
// re-encode a space as a plus.
TEST(CloudPassThrough, QueriesOfTheStatusRoutes) {
  Shop s;
  s.cloud.server().otherwise(fakes::Reply::json(200, "{}"));
  struct Case {
    std::string path, sent;
  } cases[] = {
      {"/api/ai-pro/status?role=admin&peek=1", "/api/agent/ai-pro/status?peek=1&role=owner"},
      {"/api/ai-pro/status", "/api/agent/ai-pro/status?role=owner"},
      {"/api/ai-pro/status?lang=kk&history=2&x=1", "/api/agent/ai-pro/status?history=2&lang=kk&role=owner"},
      {"/api/guide/status?lang=ru&screen=", "/api/agent/guide/status?lang=ru"},
      {"/api/guide/status", "/api/agent/guide/status"},
      {"/api/guide/status?screen=%D0%BA%D0%B0%D1%81%D1%81%D0%B0%201&lang=ru",
       "/api/agent/guide/status?lang=ru&screen=%D0%BA%D0%B0%D1%81%D1%81%D0%B0+1"},
      {"/api/ai-pro/memory?x=1", "/api/agent/ai-pro/memory?role=owner"},
  };
  // One cloud request per case, compared by its full target.
  for (const auto& c : cases) {
    s.cloud.server().clear();
    auto a = s.call("GET", c.path, s.owner);
    EXPECT_EQ(a.status, 200) << c.path << ": " << a.body;
    auto got = s.cloud.requests();
    ASSERT_EQ(got.size(), 1u) << c.path;
    EXPECT_EQ(got[0].target, c.sent);
  }
}

// The context in the forwarded body is the server's own object and replaces the client's "mine"
// text.
TEST(CloudPassThrough, SupportMessagesCarryTheContext) {
  Shop s;
  s.cloud.server().otherwise(fakes::Reply::json(200, "{}"));
  // A blank user name is forwarded as a null userName.
  s.st.db.exec(platform::Context::background(), "UPDATE users SET name = '' WHERE id = ?", s.st.cashier.id);
  s.setRaw("ofd.provider", R"("rekassa")");
  s.setRaw("rekassa.number", "12");
  auto a = s.call("POST", "/api/support/messages", s.cashier, R"({"text":"hi","context":"mine"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The forwarded body is parsed from the first recorded request to that path.
  json::Value sent = json::parse(s.cloud.requests("POST /api/agent/support/messages")[0].body);
  EXPECT_TRUE(sent["userName"].isNull());
  EXPECT_EQ(sent["text"], json::Value("hi"));
  // The OFD line joins the provider's display name and the number with " · ".
  EXPECT_EQ(sent["context"]["ofd"], json::Value("reKassa · 12"));
  EXPECT_TRUE(sent["context"]["printers"].isArray());
  a = s.call("POST", "/api/guide/ask", s.manager, R"({"q":"?"})");
  sent = json::parse(s.cloud.requests("POST /api/agent/guide/ask")[0].body);
  // The manager's name is sent with a guide question too.
  EXPECT_EQ(sent["userName"], json::Value("Менеджер Анна"));
}

// With no settings rows, the context reports the default OFD and empty printer and terminal lists.
// The database size is a number, and the free disk space is a whole non-negative number of
// megabytes.
TEST(CloudPassThrough, SupportContextCases) {
  Shop s;
  auto p = service(s);
  auto ctx = platform::Context::background();
  s.st.db.exec(ctx, "DELETE FROM settings WHERE branch_id = ?", s.st.branch);
  // The context is read straight from the service, without HTTP.
  auto c = catalog::supportContext(*p, ctx, s.st.branch);
  EXPECT_EQ(c["ofd"], json::Value("Webkassa"));
  EXPECT_EQ(json::marshal(c["printers"]), "[]");
  EXPECT_EQ(json::marshal(c["terminals"]), "[]");
  EXPECT_TRUE(c["dbSizeMb"].isNumber());
  ASSERT_TRUE(c.get("diskFreeMb"));
  EXPECT_GE(c["diskFreeMb"].asDouble(), 0);
  EXPECT_EQ(c["diskFreeMb"].asDouble(), std::round(c["diskFreeMb"].asDouble()));

  s.setRaw("ofd.provider", R"("none")");
  s.setRaw("receipt.printer_type", R"("xprinter")");
  s.setRaw("barcode.printer_type", R"("tsc")");
  // Terminals: an inactive entry is dropped, a missing IP is written as "без IP", and the type
  // stands in for a missing name.
  s.setRaw("terminals.list",
           R"([{"name":"Halyk 1","ip":"10.0.0.5","type":"halyk"},{"name":"off","active":false},{"type":"varad"}])");
  c = catalog::supportContext(*p, ctx, s.st.branch);
  EXPECT_EQ(c["ofd"], json::Value("Без ОФД (своя касса магазина)"));
  EXPECT_EQ(json::marshal(c["printers"]), R"(["чек: xprinter","этикетки: tsc"])");
  EXPECT_EQ(json::marshal(c["terminals"]), R"(["Halyk 1 · 10.0.0.5","varad · без IP"])");
  s.setRaw("ofd.provider", R"("webkassa")");
  s.setRaw("webkassa.cashbox", R"("CB-7")");
  // The printer interface is appended to the receipt printer's type.
  s.setRaw("receipt.printer_interface", R"("usb")");
  // Entries without a type, like {"name":"a"}, and null entries are dropped, which leaves the list
  // empty.
  s.setRaw("terminals.list", R"([{"name":"a"},null])");
  c = catalog::supportContext(*p, ctx, s.st.branch);
  EXPECT_EQ(c["ofd"], json::Value("Webkassa · CB-7"));
  EXPECT_EQ(c["printers"][0], json::Value("чек: xprinter usb"));
  EXPECT_EQ(json::marshal(c["terminals"]), "[]");

  // A folder that cannot be measured leaves the member out.
  EXPECT_FALSE(catalog::diskFreeMB("/no/such/folder"));
  p->installPath = "/no/such/folder";
  EXPECT_FALSE(catalog::supportContext(*p, ctx, s.st.branch).get("diskFreeMb"));
}

// ---- suggestions

std::string suggestion(Shop& s, const std::string& id, const std::string& status = "new",
                       const std::string& updated = "2026-03-01 00:00:00.000", bool sent = false) {
  // Inserts a suggestion with one vote, the given status and update time, and a fixed sent_at only
  // when sent is true. created_at comes from the database clock.
  s.st.db.exec(platform::Context::background(),
               "INSERT INTO suggestions (id, branch_id, block_code, text, status, votes, sent_at, created_at, "
               "updated_at) VALUES (?, ?, 'b', 'text', ?, 1, ?, UTC_TIMESTAMP(3), ?)",
               id, s.st.branch, status, sent ? sqlitedb::Arg("2026-03-01 00:00:00.000") : sqlitedb::Arg(), updated);
  return id;
}

// Text needs three characters after trimming, and "😀a" passes where "ab" fails. blockCode must be
// non-empty text: the number 0 is refused, while "0" is accepted.
TEST(CloudSuggestions, CreateRules) {
  Shop s(false);
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"blockCode":"b","text":"ab"})", 400, "Напишите, что хотите изменить"},
      {R"({"blockCode":0,"text":"abc"})", 400, "Не указан блок"},
      {R"({"text":"abc"})", 400, "Не указан блок"},
      {R"({"blockCode":"0","text":"  abc  ","screenshot":"http://x"})", 201, "Предложение отправлено — спасибо"},
      {R"({"blockCode":"b","text":"😀a"})", 201, "Предложение отправлено — спасибо"},
  };
  for (const auto& c : cases) {
    auto a = s.call("POST", "/api/suggestions", s.cashier, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(a.message(), c.message) << c.body;
  }
  // Oversized fields are cut, not refused: 5000 characters of text become 4000, and a
  // 300-character title becomes 190.
  std::string longText(5000, 'a'), longTitle(300, 'b');
  auto a = s.call("POST", "/api/suggestions/", s.cashier,
                  json::marshal(json::Map{{"blockCode", "b"}, {"text", longText}, {"blockTitle", longTitle}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["data"]["status"], json::Value("new"));
  auto row = s.st.db.queryRow(platform::Context::background(),
                              "SELECT LENGTH(text), LENGTH(block_title), user_name, sent_at FROM suggestions WHERE id = ?",
                              a.v["data"]["id"].asString());
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].asInt(), 4000);
  EXPECT_EQ((*row)[1].asInt(), 190);
  // The author name comes from the session user, and an unconnected shop leaves sent_at null.
  EXPECT_EQ((*row)[2].asText(), "Кассир Борис");
  EXPECT_TRUE((*row)[3].isNull());
  // The accepted "  abc  " was stored trimmed, and its screenshot value ended up NULL.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM suggestions WHERE text = 'abc' AND block_code = '0' AND screenshot IS NULL"),
            1);
  // Not connected: the list shows the local rows and no others.
  a = s.call("GET", "/api/suggestions", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["items"].asArray().size(), 3u);
  EXPECT_EQ(json::marshal(a.v["data"]["others"]), "[]");
  // Items omit the screenshot member entirely rather than setting it to null.
  EXPECT_EQ(a.v["data"]["items"][0].get("screenshot"), nullptr);
}

// The slow reply keeps the first send in flight for 500 ms. The second call, made at 150 ms, sees
// this and returns false without asking the cloud.
TEST(CloudSuggestions, DeliveredOnceAtATime) {
  Shop s;
  auto p = service(s);
  suggestion(s, "s1");
  fakes::Reply slow = fakes::FakeCloud::envelope(201, R"({"id":"c-1","ticket":"T-9"})");
  slow.delay = std::chrono::milliseconds(500);
  s.cloud.server().on("POST /api/agent/suggestions", slow);
  bool first = false, second = true;
  std::thread t([&] { first = catalog::suggestionSend(*p, platform::Context::background(), "s1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  second = catalog::suggestionSend(*p, platform::Context::background(), "s1");
  t.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  ASSERT_EQ(s.cloud.requests("POST /api/agent/suggestions").size(), 1u);
  json::Value sent = json::parse(s.cloud.requests("POST /api/agent/suggestions")[0].body);
  EXPECT_EQ(sent["localId"], json::Value("s1"));
  // The delivered body starts with the appVersion member.
  EXPECT_EQ(s.cloud.requests("POST /api/agent/suggestions")[0].body.find("{\"appVersion\""), 0u);
  auto row = s.st.db.queryRow(platform::Context::background(),
                              "SELECT cloud_id, ticket, sent_at FROM suggestions WHERE id = 's1'");
  EXPECT_EQ((*row)[0].asText(), "c-1");
  EXPECT_EQ((*row)[1].asText(), "T-9");
  // Delivery stores the cloud's id and ticket and stamps sent_at, and sent_at then blocks any
  // later send.
  EXPECT_FALSE((*row)[2].isNull());
  // Delivered once: never again.
  EXPECT_FALSE(catalog::suggestionSend(*p, platform::Context::background(), "s1"));
  EXPECT_EQ(s.cloud.requests("POST /api/agent/suggestions").size(), 1u);
}

// The list call applies the cloud's "mine" entries to local rows. It also removes released rows
// eight days old, while keeping those six days old.
TEST(CloudSuggestions, PullWritesTheCloudsView) {
  Shop s;
  auto now = std::chrono::system_clock::now();
  auto daysAgo = [&](int d) { return mysqldb::JSTime(now - std::chrono::hours(24 * d)); };
  // Turns the ISO text into the stored form by replacing the 'T' at index 10 with a space and
  // dropping the trailing 'Z'.
  auto stamp = [&](int d) {
    std::string t = daysAgo(d);  // 2026-03-01T00:00:00.000Z → stored form
    t[10] = ' ';
    t.pop_back();
    return t;
  };
  suggestion(s, "old", "released", stamp(8), true);
  suggestion(s, "recent", "released", stamp(6), true);
  for (const char* id : {"v1", "v2", "v3", "v4", "v5"}) suggestion(s, id, "new", stamp(1), true);
  // Every row starts with cloud_id "keep" and ticket "T0", so any field an entry leaves alone
  // stays visible.
  s.st.db.exec(platform::Context::background(), "UPDATE suggestions SET cloud_id = 'keep', ticket = 'T0'");
  s.cloud.ok("GET /api/agent/suggestions",
             R"({"mine":[{"localId":"v1","votes":2.7,"status":"planned","reply":"ок"},)"
             R"({"localId":"v2","votes":"5","status":"x"},)"
             R"({"localId":"v3","votes":0,"ticket":"","id":null},)"
             R"({"localId":"v4","ticket":true,"status":"y"},)"
             R"({"localId":"v5","ticket":"T5","id":"c5","releasedIn":"1.2"}],"others":{}})");
  auto a = s.call("GET", "/api/suggestions", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]["others"]), "{}");
  // The fields an entry may change, in the order status, votes, cloud_id, ticket, reply,
  // released_in.
  auto get = [&](const std::string& id) {
    return s.st.db.queryRow(platform::Context::background(),
                            "SELECT status, votes, cloud_id, ticket, reply, released_in FROM suggestions WHERE id = ?",
                            id);
  };
  EXPECT_FALSE(get("old"));
  EXPECT_TRUE(get("recent"));
  EXPECT_EQ((*get("v1"))[0].asText(), "planned");
  // The 2.7 votes are truncated to 2.
  EXPECT_EQ((*get("v1"))[1].asInt(), 2);
  EXPECT_EQ((*get("v1"))[4].asText(), "ок");
  EXPECT_EQ((*get("v2"))[0].asText(), "new");  // skipped
  // votes 0 leaves the stored 1 and an empty ticket leaves T0. An explicit null id clears
  // cloud_id, whereas an absent id, as for v1, keeps it.
  EXPECT_EQ((*get("v3"))[1].asInt(), 1);
  EXPECT_TRUE((*get("v3"))[2].isNull());
  EXPECT_EQ((*get("v3"))[3].asText(), "T0");
  EXPECT_EQ((*get("v4"))[0].asText(), "new");  // skipped
  EXPECT_EQ((*get("v5"))[2].asText(), "c5");
  EXPECT_EQ((*get("v5"))[3].asText(), "T5");
  EXPECT_EQ((*get("v5"))[5].asText(), "1.2");
  EXPECT_EQ((*get("v1"))[2].asText(), "keep");  // no "id" member
}

// The exchange limit drops to 300 ms so the two silent cloud routes cannot hold the list. It is
// restored before the assertions, so a failing one cannot leave the short limit for later tests.
TEST(CloudSuggestions, StalledCloudDoesNotHangTheList) {
  Shop s;
  catalog::setSuggestionExchangeLimit(std::chrono::milliseconds(300));
  suggestion(s, "q1");
  suggestion(s, "q2");
  s.cloud.silent("POST /api/agent/suggestions", std::chrono::seconds(10));
  s.cloud.silent("GET /api/agent/suggestions", std::chrono::seconds(10));
  auto t0 = std::chrono::steady_clock::now();
  auto a = s.call("GET", "/api/suggestions", s.cashier);
  auto took = std::chrono::steady_clock::now() - t0;
  catalog::setSuggestionExchangeLimit(std::chrono::seconds(15));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_LT(took, std::chrono::seconds(5));
  // Once the cloud stalls, the list shows the two local rows and no others.
  EXPECT_EQ(a.v["data"]["items"].asArray().size(), 2u);
  EXPECT_EQ(json::marshal(a.v["data"]["others"]), "[]");
  // The flush stopped at the first delivery the cloud did not answer.
  EXPECT_EQ(s.cloud.requests("POST /api/agent/suggestions").size(), 1u);
}

// A 500 for the first delivery does not stop the flush, unlike an unanswered one: f1 stays pending
// and f2 is sent. The empty data in f2's envelope leaves its cloud_id null.
TEST(CloudSuggestions, FlushAndVote) {
  Shop s;
  suggestion(s, "f1");
  suggestion(s, "f2");
  s.cloud.sequence("POST /api/agent/suggestions",
                   {fakes::FakeCloud::failure(500, "x"), fakes::FakeCloud::envelope(200, "")});
  auto a = s.call("POST", "/api/suggestions/flush", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"pending":2,"sent":1})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM suggestions WHERE id = 'f2' AND sent_at IS NOT NULL AND cloud_id IS NULL"),
            1);

  struct Case {
    fakes::Reply reply;
    int status;
    std::string message;
  } cases[] = {
      {fakes::FakeCloud::envelope(200, R"({"votes":4,"n":1.50})"), 200, "OK"},
      {fakes::FakeCloud::failure(409, "Уже голосовали"), 409, "Уже голосовали"},
      {fakes::Reply::json(409, R"({"success":false})"), 409, "Не удалось поддержать предложение"},
  };
  // A success envelope gives 200 with "OK", and a cloud failure passes its status and message on.
  // A failure without a message gets the default text.
  for (const auto& c : cases) {
    s.cloud.server().on("POST /api/agent/suggestions/X-1/vote", c.reply);
    a = s.call("POST", "/api/suggestions/X-1/vote", s.cashier);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.message(), c.message);
  }
  // This call meets the 409 reply still registered from the last case, and its answer is not
  // checked.
  a = s.call("POST", "/api/suggestions/X-1/vote", s.cashier);
  s.cloud.server().on("POST /api/agent/suggestions/X-1/vote", fakes::FakeCloud::envelope(200, R"({"n":1.50})"));
  a = s.call("POST", "/api/suggestions/X-1/vote", s.cashier);
  // The cloud's data is relayed with its number text as sent: 1.50, not 1.5.
  EXPECT_NE(a.body.find(R"("data":{"n":1.50})"), std::string::npos) << a.body;
  // An unreachable cloud gives 400 with the fetch failure text, and an unconnected shop gives 400
  // with its own message.
  s.connect(fakes::FakeCloud::refusedURL());
  a = s.call("POST", "/api/suggestions/X-1/vote", s.cashier);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "fetch failed");
  Shop off(false);
  a = off.call("POST", "/api/suggestions/X-1/vote", off.cashier);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Магазин не подключён к облаку");
}

}  // namespace
