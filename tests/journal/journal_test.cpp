// The action journal around handlers of this process: what is recorded,
// under which key and policy, what is cleaned out of stored bodies, how
// rows age. The journal runs on its real SQLite file in a temp folder; the
// signed-in user comes from the legacy client's in-process sign-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fakes/binary.h"
#include "journal/journal.h"
#include "legacy/legacy.h"
#include "net/body.h"
#include "sqlitedb/db.h"

using journal::Journal;

namespace {

struct World {
  std::string dir = fakes::tempDir("journal");
  legacy::Client legacy{"off", dir};
  std::unique_ptr<Journal> j;
  journal::Clock::time_point clock = journal::Clock::from_time_t(1765800000);  // 2025-12-15 12:00 UTC

  World() {
    // "Bearer <user>@<branch>" signs in as that user of that branch.
    legacy.UseAuth([](const platform::Context&, const net::Request& r) {
      std::string a = r.headers.get("Authorization");
      if (a.rfind("Bearer ", 0) != 0) throw legacy::AuthError("Требуется авторизация");
      std::string who = a.substr(7);
      legacy::User u;
      size_t at = who.find('@');
      u.ID = who.substr(0, at);
      u.Name = "  ";
      u.Login = u.ID + "-login";
      if (at != std::string::npos) u.BranchID = who.substr(at + 1);
      u.Role = "cashier";
      return u;
    });
    j = Journal::Open(dir + "/data", &legacy);
    j->now = [this] { return clock; };
  }

  struct Sent {
    net::ResponseRecorder w;
    std::string bodySeen;
  };
  // One request through the journal to a handler answering `status` and
  // `answer` ("" writes nothing at all).
  Sent send(const std::string& method, const std::string& target, const std::string& body, int status,
            const std::string& answer, const std::string& who = "") {
    net::Request r = net::makeRequest(method, target, body);
    r.contentLength = static_cast<int64_t>(body.size());
    if (!who.empty()) r.headers.set("Authorization", "Bearer " + who);
    Sent s;
    auto h = j->Wrap([&](net::ResponseWriter& w, net::Request& in) {
      s.bodySeen = in.readBody();
      if (answer.empty()) return;
      w.writeHeader(status);
      w.write(answer);
    });
    h(s.w, r);
    return s;
  }
  std::vector<journal::Entry> rows(const std::string& kind = "", const std::string& doc = "") {
    return j->List(platform::Context::background(), kind, doc, 500);
  }
};

std::string fail(const char* message) { return std::string(R"({"success":false,"message":")") + message + "\"}"; }

}  // namespace

TEST(Journal, UnmatchedRequestsPassUntouched) {
  World w;
  net::Request r = net::makeRequest("POST", "/api/clients", "{\"a\":1}");
  auto originalBody = r.body;
  net::ResponseRecorder out;
  net::ResponseWriter* seenWriter = nullptr;
  std::shared_ptr<net::BodyReader> seenBody;
  w.j->Wrap([&](net::ResponseWriter& rw, net::Request& in) {
    seenWriter = &rw;
    seenBody = in.body;
    rw.writeHeader(500);
  })(out, r);
  EXPECT_EQ(seenWriter, &out);
  EXPECT_EQ(seenBody, originalBody);
  EXPECT_TRUE(w.rows().empty());
}

TEST(Journal, FailuresAndStepsAreRecordedWithTheirDetail) {
  World w;
  // A failed discount change: keyed by the sale, with params, body and message.
  w.send("PUT", "/api/sales/s1/discount?mode=all&mode=x&token=zz", R"({"discount":15,"note":"<b>"})", 400,
         fail("Скидка больше суммы"), "u1@b1");
  // A failed sale creation has no id in its answer: no row.
  w.send("POST", "/api/sales", "{}", 400, fail("нет товаров"), "u1@b1");
  // A handler that writes nothing: status 0, counted as a success.
  w.send("DELETE", "/api/sales/s2/layaway", "", 0, "");
  auto all = w.rows();
  ASSERT_EQ(all.size(), 2u);
  const auto& d = all[1];
  EXPECT_EQ(d.Kind, "sale");
  EXPECT_EQ(d.DocID, "s1");
  EXPECT_EQ(d.Action, "PUT /sales/:id/discount");
  EXPECT_EQ(d.Status, 400);
  EXPECT_EQ(d.UserID, "u1");
  EXPECT_EQ(d.UserName, "u1-login");  // a blank name gives the login
  EXPECT_EQ(d.At, "2025-12-15T12:00:00Z");
  EXPECT_EQ(json::marshal(d.Detail),
            R"({"body":{"discount":15,"note":"\u003cb\u003e"},"message":"Скидка больше суммы",)"
            R"("params":{"id":"s1"},"query":{"mode":"all"}})");
  EXPECT_EQ(all[0].Status, 0);
  EXPECT_EQ(all[0].UserID, "");
  EXPECT_EQ(json::marshal(all[0].Detail), R"({"params":{"id":"s2"}})");
}

TEST(Journal, BodiesAndAnswersBeyondTheLimit) {
  World w;
  std::string big = R"({"saleId":"s1","pad":")" + std::string(70000, 'x') + "\"}";
  auto s = w.send("POST", "/api/returns/", big, 400, R"({"success":false,"message":"нет","data":{"id":"r1"}})");
  EXPECT_EQ(s.bodySeen, big);  // the handler still reads the whole body
  // An answer longer than 64 KiB is not read: no data id, no row.
  std::string longAnswer = R"({"success":true,"data":{"id":"s9"},"pad":")" + std::string(70000, 'y') + "\"}";
  w.send("POST", "/api/sales/", "{}", 200, longAnswer);
  auto all = w.rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].DocID, "r1");  // the key could not come from the body
  EXPECT_EQ(json::marshal(all[0].Detail), R"({"body":"больше 64 КБ — не записано","message":"нет","params":{}})");
}

TEST(Journal, BodiesReadAheadCountAgainstTheBodyMemoryBudget) {
  World w;
  const net::BodyLimits saved = net::bodyLimits();
  std::string body = R"({"saleId":"s1","pad":")" + std::string(60000, 'x') + "\"}";
  struct Case {
    const char* what;
    size_t budget;
    bool inMemory;
  } cases[] = {{"room in the budget: held in memory, charged", size_t(64) << 20, true},
               {"budget spent: held in a body file", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::setBodyLimits({c.budget, size_t(1) << 20, w.dir});
    size_t before = net::bodyMemoryInUse(), during = 0;
    std::string seen;
    net::Request r = net::makeRequest("POST", "/api/returns/", body);
    r.contentLength = static_cast<int64_t>(body.size());
    net::ResponseRecorder out;
    w.j->Wrap([&](net::ResponseWriter& rw, net::Request& in) {
      during = net::bodyMemoryInUse();
      seen = in.readBody();
      rw.writeHeader(400);
      rw.write(R"({"success":false,"message":"нет","data":{"id":"r)" + std::to_string(c.budget) + "\"}}");
    })(out, r);
    EXPECT_EQ(seen, body);
    if (c.inMemory) {
      EXPECT_GE(during, before + body.size());
    } else {
      EXPECT_EQ(during, before);
    }
    EXPECT_EQ(net::bodyMemoryInUse(), before);  // given back with the request
  }
  net::setBodyLimits(saved);
  auto all = w.rows();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& e : all) EXPECT_EQ(json::marshal(e.Detail["body"]["saleId"]), "\"s1\"") << e.DocID;
}

TEST(Journal, RetentionPoliciesDecideWhatIsKept) {
  World w;
  // Returns ("success" by default): a failure is kept, the finishing success
  // erases every row of the sale and adds none.
  w.send("POST", "/api/returns/", R"({"saleId":"s1"})", 400, fail("нет"));
  w.send("DELETE", "/api/returns/s1", "", 409, fail("занято"));
  w.send("POST", "/api/returns/", R"({"saleId":"s2"})", 400, fail("нет"));
  ASSERT_EQ(w.rows("return").size(), 3u);
  w.send("POST", "/api/returns/", R"({"saleId":"s1"})", 201, R"({"success":true,"data":{"id":"r5"}})");
  auto left = w.rows("return");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].DocID, "s2");
  // Sales ("day"): a successful completion is recorded like any other step.
  w.send("PUT", "/api/sales/s7/complete", "{}", 200, R"({"success":true})");
  EXPECT_EQ(w.rows("sale", "s7").size(), 1u);
  // Products ("month"): every edit; under "success" only the failed ones.
  w.send("PUT", "/api/products/p1", "{}", 200, R"({"success":true})");
  EXPECT_EQ(w.rows("product").size(), 1u);
  w.j->SetKeep({{"product", "success"}, {"sale", "week"}, {"return", "day"}});
  EXPECT_EQ(w.j->Keep("product"), "success");
  EXPECT_EQ(w.j->Keep("sale"), "day");  // "week" is dropped: the default
  EXPECT_EQ(w.j->Keep("return"), "day");
  EXPECT_EQ(w.j->Keep("other"), "success");
  w.send("PUT", "/api/products/p2", "{}", 200, R"({"success":true})");
  w.send("PUT", "/api/products/p3", "{}", 400, fail("цена"));
  auto products = w.rows("product");
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].DocID, "p3");
  // Under "day" a finishing success of a return is recorded, not erasing.
  w.send("POST", "/api/returns/", R"({"saleId":"s2"})", 201, R"({"success":true,"data":{"id":"r6"}})");
  EXPECT_EQ(w.rows("return", "s2").size(), 2u);
  w.j->SetKeep({});
  EXPECT_EQ(w.j->Keep("return"), "success");
}

TEST(Journal, ReceivingSessionsKeyTheirSteps) {
  World w;
  // Without a learned session: the branch key; without a branch: no row.
  w.send("POST", "/api/receiving/session/scan", R"({"code":"1"})", 200, R"({"success":true})", "u1@b1");
  w.send("POST", "/api/receiving/session/scan", R"({"code":"1"})", 200, R"({"success":true})");
  ASSERT_EQ(w.rows("receiving").size(), 1u);
  EXPECT_EQ(w.rows("receiving")[0].DocID, "branch:b1");
  // The probe teaches the branch's session; later steps are keyed by it.
  w.send("GET", "/api/receiving/session/", "", 200, R"({"success":true,"data":{"id":"rs1"}})", "u1@b1");
  w.send("PATCH", "/api/receiving/session/item/it1", R"({"qty":2})", 400, fail("мало"), "u1@b1");
  w.send("POST", "/api/receiving/session/scan", "{}", 200, R"({"success":true})", "u2@b2");
  EXPECT_EQ(w.rows("receiving", "rs1").size(), 1u);
  EXPECT_EQ(w.rows("receiving", "branch:b2").size(), 1u);
  // The submit closes the session: its rows go, the branch forgets it.
  w.send("POST", "/api/receiving/session/submit", "{}", 200, R"({"success":true,"data":{"id":"rs1"}})", "u1@b1");
  EXPECT_TRUE(w.rows("receiving", "rs1").empty());
  w.send("POST", "/api/receiving/session/scan", "{}", 200, R"({"success":true})", "u1@b1");
  EXPECT_EQ(w.rows("receiving", "branch:b1").size(), 2u);
}

TEST(Journal, CleanDropsSecretsAndBoundsSizes) {
  std::string longText(300, 'a');
  std::string cyr;
  for (int i = 0; i < 201; ++i) cyr += "ж";
  std::string list80 = "[";
  for (int i = 0; i < 80; ++i) list80 += (i ? "," : "") + std::to_string(i);
  list80 += "]";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"cardNumber":"4111111111111111","PIN":"1","authToken":"t","Password2":"p","CVV":"1","otpCode":"1",)"
       R"("clientSecret":"s","Authorization":"a","passwd":"p","qty":2})",
       R"({"qty":2})"},
      {R"({"pay":{"card_no":"4111","sum":5,"x":{"pin":1,"y":{"z":1}}},"items":[{"Card":"1","n":1}]})",
       R"({"items":[{"n":1}],"pay":{"sum":5,"x":{"y":"…"}}})"},
      // Keys fold as Unicode letters do ("ſ" is s, the Kelvin sign is k);
      // values are never looked at.
      {R"({"paſſword":"1","to\u212aen":"1","note":"pinned"})", R"({"note":"pinned"})"},
      {R"({"t":")" + longText + "\"}", R"({"t":")" + std::string(200, 'a') + "…\"}"},
      {R"({"t":")" + cyr + "\"}", R"({"t":")" + cyr.substr(0, 400) + "…\"}"},
      {R"({"l":)" + list80 + "}", R"({"l":[)" + list80.substr(1, list80.find(",50") - 1) + "]}"},
      {R"({"a":{"b":{"c":{"d":1}}},"n":null,"f":1.5})", R"({"a":{"b":{"c":"…"}},"f":1.5,"n":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::marshal(journal::clean(json::parse(c.in), 0)), c.want) << c.in;
}

TEST(Journal, PruneAgesRowsByPolicy) {
  World w;
  auto at = [&](int hoursAgo) { return journal::Clock::from_time_t(1765800000) - std::chrono::hours(hoursAgo); };
  struct Row {
    const char* kind;
    int hoursAgo;
    bool stays;
  } rows[] = {
      {"sale", 23, true},      {"sale", 25, false},     {"return", 119, true}, {"return", 121, false},
      {"product", 700, true},  {"product", 721, false}, {"other", 119, true},  {"other", 121, false},
      {"shift", 121, false},   {"receiving", 100, true},
  };
  {
    auto db = sqlitedb::OpenPlain(w.dir + "/data/core.db", 1);
    for (const auto& r : rows)
      db.exec(platform::Context::background(),
              "INSERT INTO action_journal (kind, doc_id, at, action, status) VALUES (?, ?, ?, 'x', 200)", r.kind,
              std::to_string(r.hoursAgo), journal::stamp(at(r.hoursAgo)));
    db.close();
  }
  w.j->Prune(platform::Context::background());
  std::set<std::string> left;
  for (const auto& e : w.rows()) left.insert(e.Kind + "/" + e.DocID);
  for (const auto& r : rows)
    EXPECT_EQ(left.count(std::string(r.kind) + "/" + std::to_string(r.hoursAgo)), r.stays ? 1u : 0u)
        << r.kind << " " << r.hoursAgo;
  // A configured "month" keeps an old sale; "other" kinds only in the
  // configuration still age by 120 hours.
  w.j->SetKeep({{"sale", "month"}, {"other", "month"}});
  {
    auto db = sqlitedb::OpenPlain(w.dir + "/data/core.db", 1);
    db.exec(platform::Context::background(),
            "INSERT INTO action_journal (kind, doc_id, at, action, status) VALUES ('sale', 'old', ?, 'x', 200), "
            "('other', 'old', ?, 'x', 200)",
            journal::stamp(at(200)), journal::stamp(at(200)));
    db.close();
  }
  w.j->Prune(platform::Context::background());
  EXPECT_EQ(w.rows("sale", "old").size(), 1u);
  EXPECT_TRUE(w.rows("other", "old").empty());
}

TEST(Journal, ListLimitsAndStoredForms) {
  World w;
  {
    auto db = sqlitedb::OpenPlain(w.dir + "/data/core.db", 1);
    auto tx = db.begin(platform::Context::background());
    for (int i = 0; i < 600; ++i)
      tx.exec(platform::Context::background(),
              "INSERT INTO action_journal (kind, doc_id, at, action, status, detail) VALUES ('sale', ?, ?, 'x', 200, ?)",
              i == 599 ? "last" : "d", i == 599 ? "garbage" : "2025-12-15T10:00:00.500Z", i == 599 ? "not json" : "{}");
    tx.commit();
    db.close();
  }
  auto ctx = platform::Context::background();
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 200}, {501, 200}, {-3, 200}, {500, 500}, {1, 1}};
  for (const auto& c : cases) EXPECT_EQ(w.j->List(ctx, "", "", c.limit).size(), c.want) << c.limit;
  auto newest = w.j->List(ctx, "", "", 2);
  EXPECT_EQ(newest[0].DocID, "last");
  EXPECT_EQ(newest[0].At, "0001-01-01T00:00:00Z");
  EXPECT_EQ(json::marshal(newest[0].Detail), "{}");
  EXPECT_EQ(newest[1].At, "2025-12-15T10:00:00.5Z");
}

TEST(Journal, StampForms) {
  auto base = journal::Clock::from_time_t(1765800000);
  EXPECT_EQ(journal::stamp(base), "2025-12-15T12:00:00Z");
  EXPECT_EQ(journal::stamp(base + std::chrono::milliseconds(120)), "2025-12-15T12:00:00.12Z");
  EXPECT_EQ(journal::stamp(base + std::chrono::nanoseconds(1)), "2025-12-15T12:00:00.000000001Z");
}

TEST(Journal, OpenFailures) {
  std::string dir = fakes::tempDir("journal-open");
  std::ofstream(dir + "/file") << "x";
  legacy::Client legacy("off", dir);
  try {
    Journal::Open(dir + "/file/sub", &legacy);
    FAIL() << "opened below a file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("каталог данных " + dir + "/file/sub: ", 0), 0u) << e.what();
  }
  std::filesystem::create_directories(dir + "/bad");
  std::ofstream(dir + "/bad/core.db") << std::string(4096, 'z');
  try {
    Journal::Open(dir + "/bad", &legacy);
    FAIL() << "opened a file that is not a database";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("журнал действий: ", 0), 0u) << e.what();
  }
}
