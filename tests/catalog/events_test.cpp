// The event queue, the product-change notice and the audit rows.
#include <gtest/gtest.h>

#include <condition_variable>

#include "catalog/core/audit.h"
#include "catalog/core/events.h"
#include "harness.h"
#include "json/json.h"

using namespace cattest;

namespace {

// The in-process realtime server's place: records events; can hold the
// sender until released.
struct Screens : legacy::Emitter {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::string> seen;  // "room event payload"
  void Emit(const std::string& room, const std::string& event, const json::Value& payload) override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !hold; });
    seen.push_back(room + " " + event + " " + json::marshal(payload));
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }
  void release() {
    {
      std::lock_guard l(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

}  // namespace

TEST(Events, QueuedInOrderAcrossServices) {
  Store st;
  auto screens = std::make_shared<Screens>();
  st.lg->setEmitter(screens);
  Fallback fb;
  auto a = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  auto b = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  catalog::emit(*a, "b1", "sale:changed", json::Map{{"id", "s1"}});
  catalog::emit(*b, "", "settings:changed", json::Map{});
  catalog::emit(*a, "b1", "sale:changed", json::Map{{"id", "s2"}});
  ASSERT_TRUE(screens->waitFor(3));
  std::lock_guard l(screens->mu);
  EXPECT_EQ(screens->seen, (std::vector<std::string>{"branch:b1 sale:changed {\"id\":\"s1\"}",
                                                      "branch: settings:changed {}",
                                                      "branch:b1 sale:changed {\"id\":\"s2\"}"}));
}

TEST(Events, AFullQueueDropsTheNewEvent) {
  Store st;
  auto screens = std::make_shared<Screens>();
  screens->hold = true;
  st.lg->setEmitter(screens);
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  catalog::emit(*p, "b1", "first", nullptr);
  // Wait until the sender holds the first one.
  for (int i = 0; i < 200 && catalog::emitQueued() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(catalog::emitQueued(), 0u);
  for (int i = 0; i < 4096; ++i) catalog::emit(*p, "b1", "e" + std::to_string(i), i);
  EXPECT_EQ(catalog::emitQueued(), 4096u);
  testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  catalog::emit(*p, "b1", "lost", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[СОБЫТИЯ] очередь переполнена, lost пропущено"), std::string::npos) << log;
  screens->release();
  ASSERT_TRUE(screens->waitFor(4097));
  std::lock_guard l(screens->mu);
  EXPECT_EQ(screens->seen.front(), "branch:b1 first null");
  EXPECT_EQ(screens->seen[4096], "branch:b1 e4095 4095");
  for (const auto& s : screens->seen) EXPECT_EQ(s.find("lost"), std::string::npos);
}

TEST(Events, FailedSendsAreLogged) {
  Store st;  // no legacy server and no realtime server: the bridge fails
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  testing::internal::CaptureStderr();
  catalog::emit(*p, "b1", "sale:changed", nullptr);
  catalog::changed(*p, "b1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.reset();  // waits for the notice task
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[СОБЫТИЯ] sale:changed не ушло: "), std::string::npos) << log;
  EXPECT_NE(log.find("[СПРАВОЧНИКИ] событие экранам не ушло: "), std::string::npos) << log;
}

TEST(Events, ProductChangedNotice) {
  Store st;
  auto screens = std::make_shared<Screens>();
  st.lg->setEmitter(screens);
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  catalog::changed(*p, "b7");
  ASSERT_TRUE(screens->waitFor(1));
  std::lock_guard l(screens->mu);
  EXPECT_EQ(screens->seen.at(0), "branch:b7 product:changed {}");
}

TEST(Audit, RowsWithNullsAndDetails) {
  Store st;
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  auto owner = st.db.queryRow(bg(), "SELECT id, branch_id FROM users WHERE login = 'owner'");
  ASSERT_TRUE(owner);
  legacy::User u;
  u.ID = (*owner)["id"].asText();
  u.BranchID = (*owner)["branch_id"].asText();
  auto cancelled = bg().withCancel();
  cancelled.cancel();  // the client has gone: the row is still written
  catalog::audit(*p, cancelled, "settings.update", "", "", u);
  catalog::audit(*p, bg(), "sale.complete", "sale", "s1", legacy::User{},
                 json::Value(json::Map{{"total", 1500.5}, {"a", "<b>"}}));
  auto rows = st.db.query(bg(), "SELECT action, branch_id, user_id, entity_type, entity_id, details, ip FROM audit_logs "
                                "ORDER BY created_at, action DESC");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["action"].asText(), "settings.update");
  EXPECT_EQ(rows[0]["user_id"].asText(), u.ID);
  EXPECT_TRUE(rows[0]["entity_type"].isNull());
  EXPECT_TRUE(rows[0]["entity_id"].isNull());
  EXPECT_TRUE(rows[0]["details"].isNull());
  EXPECT_TRUE(rows[0]["ip"].isNull());
  EXPECT_TRUE(rows[1]["user_id"].isNull());
  EXPECT_EQ(rows[1]["branch_id"].asText(), "");
  EXPECT_EQ(rows[1]["details"].asText(), R"({"a":"\u003cb\u003e","total":1500.5})");
  // A failure is logged, never thrown.
  st.db.close();
  testing::internal::CaptureStderr();
  catalog::audit(*p, bg(), "x.y", "", "", u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[СПРАВОЧНИКИ] аудит x.y: "), std::string::npos);
}
