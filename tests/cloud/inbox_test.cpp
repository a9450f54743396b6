// The cabinet inbox, its read mark and what's new, through the real gateway.
#include <string>

#include "catalog_admin/shop.h"
#include "mysqldb/ids.h"

namespace {

using admintest::Shop;

// Deletes before inserting so the branch keeps a single row for the key and a second call replaces
// the first; raw is stored as given and unchecked, which lets tests plant values that are not JSON
// strings or not times.
void setRaw(Shop& s, const std::string& key, const std::string& raw) {
  s.st.db.exec(platform::Context::background(), "DELETE FROM settings WHERE branch_id = ? AND `key` = ?",
               s.st.branch, key);
  s.st.db.exec(platform::Context::background(),
               "INSERT INTO settings (id, branch_id, `key`, value) VALUES (?, ?, ?, ?)", mysqldb::NewID(),
               s.st.branch, key, raw);
}

// One applied (or other) command at 2026-03-01 10:00:00 plus n seconds.
void command(Shop& s, const std::string& id, const std::string& type, int n, const std::string& status = "applied") {
  // The stamp is minutes n / 60 and seconds n % 60 within the ten o'clock hour, e.g. n = 75 gives
  // 10:01:15.000, so n must stay below 3600; 32 bytes hold the 23-character text.
  char at[32];
  std::snprintf(at, sizeof at, "2026-03-01 10:%02d:%02d.000", n / 60, n % 60);
  // command_id is derived as "c-" plus the row id, so each row id must be unique within a test.
  s.st.db.exec(platform::Context::background(),
               "INSERT INTO remote_command_log (id, command_id, branch_id, type, status, created_at) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               id, "c-" + id, s.st.branch, type, status, std::string(at));
}

// With no mark stored, seenAt falls back to the Unix epoch, and the body is compared whole after
// marshalling.
TEST(CloudInbox, FreshStoreAndAnyRole) {
  Shop s;
  // The cashier holds no key that matters: signed in is enough.
  auto a = s.call("GET", "/api/integrations/cloud/inbox", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"count":0,"items":[],"seenAt":"1970-01-01T00:00:00.000Z"})");
  // An empty token gives 401, while the cashier passes both the inbox and the whats-new routes.
  EXPECT_EQ(s.call("GET", "/api/integrations/cloud/inbox", "").status, 401);
  EXPECT_EQ(s.call("GET", "/api/integrations/cloud/whats-new", s.cashier).status, 200);
}

TEST(CloudInbox, ItemsTitlesAndFreshness) {
  Shop s;
  // r4 is failed and r3 is service.ping, so of the five rows only r0, r2 and r1 come back, newest
  // first.
  command(s, "r1", "product.update", 1);
  command(s, "r2", "custom.thing", 2);
  command(s, "r3", "service.ping", 3);
  command(s, "r4", "product.create", 4, "failed");
  command(s, "r0", "debt.pay", 2);  // same time as r2: id ascending
  setRaw(s, "cabinet.inbox_seen_at", R"("2026-03-01T10:00:01.000Z")");
  auto a = s.call("GET", "/api/integrations/cloud/inbox", s.manager);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["seenAt"], json::Value("2026-03-01T10:00:01.000Z"));
  ASSERT_EQ(d["items"].asArray().size(), 3u) << a.body;
  // r0 and r2 share second 2 and r0 leads, so equal times are ordered by id ascending.
  EXPECT_EQ(d["items"][0]["id"], json::Value("r0"));
  EXPECT_EQ(d["items"][0]["title"], json::Value("Принято погашение долга (владелец)"));
  EXPECT_EQ(d["items"][1]["id"], json::Value("r2"));
  // A type with no known title is shown as the raw type string.
  EXPECT_EQ(d["items"][1]["title"], json::Value("custom.thing"));
  // The stored "10:00:02.000" comes back as ISO time with milliseconds and a Z suffix.
  EXPECT_EQ(d["items"][1]["at"], json::Value("2026-03-01T10:00:02.000Z"));
  // The mark equals r1's time: not fresh.
  EXPECT_EQ(d["items"][2]["id"], json::Value("r1"));
  EXPECT_EQ(d["items"][2]["title"], json::Value("Изменён товар"));
  // fresh needs a time strictly after the mark: r1 at 10:00:01 equals it, while r0 and r2 at
  // 10:00:02 pass, hence count 2.
  EXPECT_EQ(d["items"][2]["fresh"], json::Value(false));
  EXPECT_EQ(d["items"][0]["fresh"], json::Value(true));
  EXPECT_EQ(d["count"], json::Value(2));

  // A mark with an offset is taken in UTC.
  setRaw(s, "cabinet.inbox_seen_at", R"("2026-03-01T15:00:03+05:00")");
  a = s.call("GET", "/api/integrations/cloud/inbox", s.manager);
  // 15:00:03 minus five hours is 10:00:03Z, later than the newest item at 10:00:02, so nothing is
  // fresh.
  EXPECT_EQ(a.v["data"]["seenAt"], json::Value("2026-03-01T10:00:03.000Z"));
  EXPECT_EQ(a.v["data"]["count"], json::Value(0));
}

TEST(CloudInbox, ServiceCommandsAreNotCountedInTheFifty) {
  Shop s;
  // Times run over seconds 0..59, with r100..r149 plain updates and r150..r159, the newest ten,
  // service.sync.
  for (int i = 0; i < 60; i++)
    command(s, "r" + std::to_string(100 + i), i >= 50 ? "service.sync" : "product.update", i);
  auto a = s.call("GET", "/api/integrations/cloud/inbox", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  // 40 is what remains when the fifty newest rows, i = 10..59, are taken and the ten service rows
  // among them dropped; the newest kept is i = 49, r149. With no mark every item is fresh, so
  // count equals the item count.
  EXPECT_EQ(a.v["data"]["items"].asArray().size(), 40u);
  EXPECT_EQ(a.v["data"]["count"], json::Value(40));
  EXPECT_EQ(a.v["data"]["items"][0]["id"], json::Value("r149"));
}

TEST(CloudInbox, MarksThatAreNotTimes) {
  Shop s;
  struct Case {
    std::string raw;
    bool handedOver;
  } cases[] = {
      {"1700000000000", true}, {"true", true},  {R"({"a":1})", true}, {"[]", true},
      {R"("yesterday")", true}, {"0", false},   {"null", false},      {R"("")", false},
      {"false", false},
  };
  // The same key is overwritten on each pass, so each case sees only its own mark.
  for (const auto& c : cases) {
    setRaw(s, "cabinet.inbox_seen_at", c.raw);
    auto a = s.call("GET", "/api/integrations/cloud/inbox", s.owner);
    // A number, boolean true, an object, an array or a string that is not a time hands the request
    // over to the old server; zero, null, the empty string and false all read as no mark.
    if (c.handedOver) {
      EXPECT_TRUE(admintest::handedOver(a)) << c.raw << ": " << a.body;
    } else {
      EXPECT_EQ(a.status, 200) << c.raw << ": " << a.body;
      EXPECT_EQ(a.v["data"]["seenAt"], json::Value("1970-01-01T00:00:00.000Z")) << c.raw;
    }
  }
}

TEST(CloudInbox, SeenMarksEverythingRead) {
  Shop s;
  command(s, "r1", "product.update", 1);
  auto before = std::chrono::system_clock::now();
  int64_t audits = s.st.count("SELECT COUNT(*) FROM audit_logs");
  // The body is not JSON yet the call succeeds, so the route does not need it, and a cashier may
  // set the mark.
  auto a = s.call("POST", "/api/integrations/cloud/inbox/seen", s.cashier, "not json at all");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "OK");
  std::string at = a.v["data"]["seenAt"].asString();
  mysqldb::Time t;
  ASSERT_TRUE(mysqldb::ParseGoTime(at, t)) << at;
  // 24 characters is the full YYYY-MM-DDTHH:MM:SS.mmmZ form.
  EXPECT_EQ(at.size(), 24u) << at;
  // before is cut to whole seconds so the check holds whatever sub-second part the parsed time
  // keeps.
  EXPECT_GE(t, std::chrono::time_point_cast<std::chrono::seconds>(before));
  // The mark is stored as a JSON string, quotes included.
  EXPECT_EQ(s.setting("cabinet.inbox_seen_at"), "\"" + at + "\"");
  a = s.call("GET", "/api/integrations/cloud/inbox", s.cashier);
  EXPECT_EQ(a.v["data"]["seenAt"], json::Value(at));
  EXPECT_EQ(a.v["data"]["count"], json::Value(0));
  // r1 is older than the new mark, so it stays listed but is no longer fresh.
  EXPECT_EQ(a.v["data"]["items"][0]["fresh"], json::Value(false));
  // Marking the inbox read writes no audit row.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs"), audits);
}

TEST(CloudWhatsNew, NotesOfTheRunningVersionOnly) {
  Shop s;
  auto a = s.call("GET", "/api/integrations/cloud/whats-new", s.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  std::string version = a.v["data"]["version"].asString();
  ASSERT_FALSE(version.empty());
  // Before any target release is stored, notes are empty and items an empty array, while version
  // is still filled.
  EXPECT_EQ(a.v["data"]["notes"], json::Value(""));
  EXPECT_EQ(json::marshal(a.v["data"]["items"]), "[]");

  // Each case plants a cloud.target_release value; notes come back verbatim, while items split
  // them on line breaks and semicolons, trim spaces and tabs and drop empty pieces, so the second
  // case yields one, two, three.
  struct Case {
    std::string release;
    std::string notes;
    std::string items;
  } cases[] = {
      {R"({"version":")" + version + R"(","notes":"a\nb; c"})", "a\nb; c", R"(["a","b","c"])"},
      {R"({"version":")" + version + R"(","notes":"\r\n  one \r\n\n;;two;\t three\r\n"})",
       "\r\n  one \r\n\n;;two;\t three\r\n", R"(["one","two","three"])"},
      {R"({"version":")" + version + R"(","notes":42})", "42", R"(["42"])"},
      {R"({"version":")" + version + R"(","notes":""})", "", "[]"},
      {R"({"version":")" + version + R"("})", "", "[]"},
      {R"({"version":"0.0.1-other","notes":"a"})", "", "[]"},
      {R"("text")", "", "[]"},
      {"null", "", "[]"},
  };
  // A number as notes is given as its text (42 gives "42"); a release for another version, a
  // missing notes member, a plain string or null gives no notes at all.
  for (const auto& c : cases) {
    setRaw(s, "cloud.target_release", c.release);
    a = s.call("GET", "/api/integrations/cloud/whats-new", s.cashier);
    ASSERT_EQ(a.status, 200) << c.release << ": " << a.body;
    EXPECT_EQ(a.v["data"]["version"], json::Value(version));
    EXPECT_EQ(a.v["data"]["notes"], json::Value(c.notes)) << c.release;
    EXPECT_EQ(json::marshal(a.v["data"]["items"]), c.items) << c.release;
  }
  // Cloud settings that cannot be used: the old server answers.
  setRaw(s, "cloud.api_url", "42");
  // A cloud.api_url that is a bare number cannot be used, and whats-new is then handed to the old
  // server even for a cashier.
  EXPECT_TRUE(admintest::handedOver(s.call("GET", "/api/integrations/cloud/whats-new", s.cashier)));
}

}  // namespace
