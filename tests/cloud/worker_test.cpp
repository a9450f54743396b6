// The sync loop on the test clock: when passes run, how they back off and
// how wakes bring the next one forward; what one pass does and announces.
#include "cloud/schedule.h"
#include "cloud/shop.h"

namespace {

using cloudtest::Shop;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Runs the loop on the test thread until `until` after t0; the times of
// the passes, as offsets from t0.
struct LoopRun {
  std::vector<ms> passes;
};

// Replaces the outbox slot so every pass records its time since t0 and, when work is given,
// returns work's result for the 1-based pass number.
std::vector<ms> runLoop(Shop& s, std::chrono::milliseconds first, std::chrono::seconds until,
                        std::function<json::Value(int pass)> work = nullptr) {
  // Shared so the list the slot lambda appends to and the list returned are the same one.
  auto passes = std::make_shared<std::vector<ms>>();
  s.agent->slots().processOutbox = [&s, passes, work](const platform::Context&) -> json::Value {
    passes->push_back(std::chrono::duration_cast<ms>(s.clock.now() - cloudtest::t0()));
    return work ? work(int(passes->size())) : json::Value();
  };
  platform::Context done = platform::Context::background().withCancel();
  EXPECT_TRUE(s.agent->armWorker(done));
  // The clock cancels done at t0 plus until, which is what ends syncLoop on this thread.
  s.clock.stopAt(cloudtest::t0() + until, done);
  s.agent->syncLoop(done, first);
  return *passes;
}

TEST(Worker, StoreSeed) {
  // The expected values follow h = 31·h + unit over 16-bit code units, wrapped to 32 bits, then
  // its absolute value: "abc" gives (97·31 + 98)·31 + 99 = 96354.
  EXPECT_EQ(cloud::seedOf("abc"), 96354);
  // This string's sum wraps to the lowest 32-bit value, whose absolute value, 2147483648, fits
  // only in the 64-bit result.
  EXPECT_EQ(cloud::seedOf("polygenelubricants"), 2147483648LL);
  EXPECT_EQ(cloud::seedOf(""), 0);
  // A character outside the basic plane counts as its two surrogates.
  EXPECT_EQ(cloud::seedOf("\xF0\x9F\x98\x80"), std::abs(int64_t(int32_t(0xD83D * 31u + 0xDE00))));
  Shop s;
  s.set("BRANCH_PREFIX", "abc");
  // With BRANCH_PREFIX set to "abc" the store's seed equals seedOf("abc").
  EXPECT_EQ(s.agent->storeSeed(), 96354);
}

TEST(Worker, FirstPassAndIdleBackoff) {
  Shop s;
  // Seed 96354: first pass 26.354 s after start; then 30, 60, 120, 240,
  // 300 s while idle; a pass with work brings the pause back to 30 s.
  auto passes = runLoop(s, ms(96354 % 25000) + 5s, 1200s, [](int n) {
    return n == 6 ? json::Value(json::Map{{"sent", 1}}) : json::Value(json::Map{{"sent", 0}});
  });
  // The first delay is 96354 % 25000 + 5000 = 26354 ms; the eight expected passes end at 836.354
  // s, inside the 1200 s run, and later passes are cut off by the resize.
  std::vector<ms> want = {ms(26354)};
  // After the sixth pass, which sent one item, the idle seventh pass also waits only 30 s, as the
  // first idle pass after start did.
  for (int d : {30, 60, 120, 240, 300, 30, 30}) want.push_back(want.back() + std::chrono::seconds(d));
  ASSERT_GE(passes.size(), want.size());
  passes.resize(want.size());
  EXPECT_EQ(passes, want);
}

TEST(Worker, JitterStaysWithinAFifth) {
  Shop s;
  // A random value of 0 gives the lowest jitter: the 30 s idle pause shrinks by a fifth to 24 s.
  s.agent->randomSource = [] { return 0.0; };
  auto passes = runLoop(s, 5s, 100s);
  ASSERT_GE(passes.size(), 2u);
  EXPECT_EQ(passes[1] - passes[0], 24s);
}

TEST(Worker, BurstOfWakesMakesOnePass) {
  Shop s;
  bool fired = false;
  // The hook acts only on the clock's first wait, during the 20 s first delay; five wakes there
  // give one pass at 500 ms, and the next comes a normal 30 s later.
  s.clock.onWait([&] {
    if (fired) return;
    fired = true;
    for (int i = 0; i < 5; ++i) s.agent->Wake("sale");
  });
  auto passes = runLoop(s, 20s, 40s);
  ASSERT_GE(passes.size(), 2u);
  EXPECT_EQ(passes[0], 500ms);
  EXPECT_EQ(passes[1], 30500ms);
}

TEST(Worker, WakesDuringAPassMakeOneMorePass) {
  Shop s;
  // Every pass wakes three times here, yet each is followed by just one more pass 500 ms later: 10
  // s, 10.5 s, 11 s.
  s.agent->slots().wsTick = [&](const platform::Context&) {
    for (int i = 0; i < 3; ++i) s.agent->Wake("sale");
    return json::Value();
  };
  auto passes = runLoop(s, 10s, 60s);
  ASSERT_GE(passes.size(), 3u);
  EXPECT_EQ(passes[0], 10s);
  EXPECT_EQ(passes[1], 10500ms);
  EXPECT_EQ(passes[2], 11s);
}

TEST(Worker, WakeBeforeStartLeavesNoMark) {
  Shop s;
  s.agent->Wake("early");
  // Without armWorker the wake is dropped rather than kept for later.
  EXPECT_FALSE(s.agent->workerState().wakePending);
  EXPECT_FALSE(s.agent->workerStarted());
}

TEST(Worker, PassAnnouncesChangedCounters) {
  Shop s;
  auto& a = *s.agent;
  int pulls = 0;
  a.slots().pullDeviceSales = [&](const platform::Context&) {
    ++pulls;
    return json::Value(json::Map{{"pulled", 2}, {"done", pulls >= 2}});
  };
  a.slots().varadAttentionCount = [](const platform::Context&, const std::string&) {
    return json::Value(json::Map{{"count", 3}, {"pack", 2}, {"ship", 1}});
  };
  a.setCounters([](cloud::CloudNative::Counters& c) {
    c.ordersCount = 3;
    c.deviceSales = 4;
  });
  EXPECT_EQ(a.tick(s.ctx), 2);
  // Events are checked with eventually, polling, rather than read right after tick returns.
  EXPECT_TRUE(cloudtest::eventually([&] { return s.events->of("shop-orders:count").size() == 1; }));
  auto sent = s.events->of("shop-orders:count")[0];
  EXPECT_EQ(sent.room, "");
  EXPECT_EQ(sent.payload["grew"], json::Value(true));
  EXPECT_EQ(a.counters().deviceSales, 4);  // not done: pulled again next time
  EXPECT_EQ(a.tick(s.ctx), 2);
  EXPECT_EQ(a.counters().deviceSales, 0);
  // Lowering ordersCount to 2 makes the next pass announce the count again, now with grew false.
  a.setCounters([](cloud::CloudNative::Counters& c) { c.ordersCount = 2; });
  a.tick(s.ctx);
  EXPECT_TRUE(cloudtest::eventually([&] { return s.events->of("shop-orders:count").size() == 2; }));
  EXPECT_EQ(s.events->of("shop-orders:count")[1].payload["grew"], json::Value(false));
  // The attention event: sent on the first pass only, the pair unchanged.
  EXPECT_TRUE(cloudtest::eventually([&] { return s.events->of("varad-orders:attention").size() == 1; }));
  // A 100 ms wait with no second attention event shows unchanged pack and ship numbers are not
  // announced again.
  EXPECT_FALSE(cloudtest::eventually([&] { return s.events->of("varad-orders:attention").size() > 1; }, 100ms));
}

TEST(Worker, FailingPassCountsWhatWasDone) {
  Shop s;
  s.agent->slots().processOutbox = [](const platform::Context&) { return json::Value(json::Map{{"sent", 3}}); };
  s.agent->slots().pushCatalog = [](const platform::Context&) -> json::Value { throw std::runtime_error("fault"); };
  // The throwing catalog push does not lose the three items the outbox sent, and the ticking flag
  // is cleared on the failing path too.
  EXPECT_EQ(s.agent->tick(s.ctx), 3);
  EXPECT_FALSE(s.agent->workerState().ticking);
}

TEST(Worker, FlushSuggestions) {
  Shop s;
  for (int i = 0; i < 25; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "s%02d", i);
    // Twenty-five suggestions s00 to s24 for this branch; the 8-byte buffer holds "s", two digits
    // and the terminator.
    s.st.db.exec(s.ctx,
                 "INSERT INTO suggestions (id, branch_id, block_code, text, created_at, updated_at) VALUES (?, ?, 'pos', "
                 "'x', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                 std::string(id), s.st.branch);
  }
  std::vector<std::string> sent;
  s.agent->slots().suggestionSend = [&](const platform::Context&, const std::string& id) {
    sent.push_back(id);
    // False for s03 and s07 marks those sends as failed; the flush goes on to the rest.
    return id != "s03" && id != "s07";
  };
  s.agent->flushSuggestions(s.ctx);
  // One flush sends at most 20 of the 25, from s00 to s19.
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(sent.front(), "s00");
  EXPECT_EQ(sent.back(), "s19");
}

}  // namespace
