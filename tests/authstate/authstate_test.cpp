#include "authstate/authstate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using authstate::Time;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<Time> t = std::make_shared<Time>(Time(std::chrono::seconds(1'800'000'000)));
  authstate::Clock fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  void advance(std::chrono::nanoseconds d) { *t += std::chrono::duration_cast<Time::duration>(d); }
  int64_t unix() const { return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(); }
};

std::string str(const json::Value& v, const char* k) { return v[k].asString(); }

std::string tempFile(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("zk-authstate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// ------------------------------------------------------------------ PINs

TEST(AuthstatePins, GenerateAnswersAFourDigitPinValidFiveMinutes) {
  FakeClock c;
  authstate::Pins p(c.fn());
  auto g = p.Generate("u1", "b1", "manager");
  std::string pin = str(g, "pin");
  ASSERT_EQ(pin.size(), 4u);
  EXPECT_GE(std::stoi(pin), 1000);
  EXPECT_LE(std::stoi(pin), 9999);
  EXPECT_EQ(g["expiresInSeconds"].asInt(), 300);
}

TEST(AuthstatePins, ConsumedAtExactlyThreeHundredSecondsStillValid) {
  FakeClock c;
  authstate::Pins p(c.fn());
  std::string pin = str(p.Generate("u1", "b1", "manager"), "pin");
  c.advance(300s);
  auto r = p.Consume(pin, "b1", "");
  EXPECT_TRUE(r["valid"].asBool());
  EXPECT_EQ(str(r, "userId"), "u1");
  EXPECT_EQ(str(r, "role"), "manager");
  // One use only.
  EXPECT_EQ(str(p.Consume(pin, "b1", ""), "reason"), "PIN не найден или истёк");
}

TEST(AuthstatePins, OneNanosecondPastLifeIsExpiredAndGone) {
  FakeClock c;
  authstate::Pins p(c.fn());
  std::string pin = str(p.Generate("u1", "b1", "manager"), "pin");
  c.advance(300s + 1ns);
  auto r = p.Consume(pin, "b1", "");
  EXPECT_FALSE(r["valid"].asBool());
  EXPECT_EQ(str(r, "reason"), "PIN истёк");
  EXPECT_EQ(str(p.Consume(pin, "b1", ""), "reason"), "PIN не найден или истёк");
}

TEST(AuthstatePins, OtherBranchIsRefusedAndThePinStays) {
  FakeClock c;
  authstate::Pins p(c.fn());
  std::string pin = str(p.Generate("u1", "b1", "manager"), "pin");
  EXPECT_EQ(str(p.Consume(pin, "b2", ""), "reason"), "PIN другого филиала");
  EXPECT_TRUE(p.Consume(pin, "b1", "")["valid"].asBool());
}

TEST(AuthstatePins, FiveMissesBlockTheBranchUntilANewPinOrTheWindowEnds) {
  FakeClock c;
  authstate::Pins p(c.fn());
  std::string pin = str(p.Generate("u1", "b1", "manager"), "pin");
  std::string wrong = pin == "1000" ? "1001" : "1000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(str(p.Consume(wrong, "b1", ""), "reason"), "PIN не найден или истёк");
  const std::string block =
      "Слишком много неверных PIN — попробуйте через 5 минут или попросите менеджера выдать новый";
  EXPECT_EQ(str(p.Consume(pin, "b1", ""), "reason"), block);
  // Five misses in its branch were five guesses at the live PIN: it is gone.
  EXPECT_FALSE(p.Peek(pin, "b1"));

  // A new PIN for any user of the branch lifts the block.
  std::string other = str(p.Generate("u2", "b1", "manager"), "pin");
  EXPECT_TRUE(p.Consume(other, "b1", "")["valid"].asBool());

  std::string third = str(p.Generate("u3", "b1", "manager"), "pin");
  std::string miss = third == "1000" ? "1001" : "1000";
  for (int i = 0; i < 5; ++i) p.Consume(miss, "b1", "");
  EXPECT_EQ(str(p.Consume(third, "b1", ""), "reason"), block);
  c.advance(301s);
  // The block is gone after its window; the PIN died at the fifth miss.
  EXPECT_EQ(str(p.Consume(third, "b1", ""), "reason"), "PIN не найден или истёк");
}

TEST(AuthstatePins, MissesBlockTheCallerAndWearOutOnlyThePinsOfTheBranch) {
  FakeClock c;
  authstate::Pins p(c.fn());
  const std::string block =
      "Слишком много неверных PIN — попробуйте через 5 минут или попросите менеджера выдать новый";
  std::string mine = str(p.Generate("m1", "b1", "manager"), "pin");
  std::string theirs = str(p.Generate("m2", "b2", "manager"), "pin");
  auto wrongFor = [&](std::set<std::string> live) {
    for (int n = 1000;; ++n)
      if (!live.count(std::to_string(n))) return std::to_string(n);
  };
  std::string wrong = wrongFor({mine, theirs});
  struct Step {
    const char* actor;
    std::string pin;
    const char* branch;
    std::string want;  // reason, or "" for valid
  };
  std::vector<Step> steps = {
      // A cashier at one till misses four times: the PIN has four misses.
      {"cashier@10.0.0.5", wrong, "b1", "PIN не найден или истёк"},
      {"cashier@10.0.0.5", wrong, "b1", "PIN не найден или истёк"},
      {"cashier@10.0.0.5", wrong, "b1", "PIN не найден или истёк"},
      {"cashier@10.0.0.5", wrong, "b1", "PIN не найден или истёк"},
      // Another caller's miss is the fifth against the PIN of the branch.
      {"cashier@10.0.0.6", wrong, "b1", "PIN не найден или истёк"},
      {"manager@10.0.0.7", mine, "b1", "PIN не найден или истёк"},
      // The fifth miss of the first cashier blocks that caller only.
      {"cashier@10.0.0.5", wrong, "b1", "PIN не найден или истёк"},
      {"cashier@10.0.0.5", wrong, "b1", block},
      {"cashier@10.0.0.6", wrong, "b1", "PIN не найден или истёк"},
      // The other branch's PIN never counted the misses of b1.
      {"cashier@10.0.0.6", theirs, "b2", ""},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.pin == theirs && s.want.empty()) {
      EXPECT_TRUE(p.Peek(theirs, "b2")) << i;
    }
    auto r = p.Consume(s.pin, s.branch, s.actor);
    if (s.want.empty()) {
      EXPECT_TRUE(r["valid"].asBool()) << i;
    } else {
      EXPECT_EQ(str(r, "reason"), s.want) << i;
    }
  }
  // A new PIN of the branch lifts the block of its callers.
  std::string fresh = str(p.Generate("m1", "b1", "manager"), "pin");
  EXPECT_TRUE(p.Consume(fresh, "b1", "cashier@10.0.0.5")["valid"].asBool());
  // A PIN named from another branch counts that try against itself.
  std::string named = str(p.Generate("m3", "b1", "manager"), "pin");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(str(p.Consume(named, "b9", "x" + std::to_string(i)), "reason"), "PIN другого филиала");
  EXPECT_FALSE(p.Peek(named, "b1"));
}

TEST(AuthstatePins, AMissAfterTheWindowStartsANewCount) {
  FakeClock c;
  authstate::Pins p(c.fn());
  for (int i = 0; i < 4; ++i) p.Consume("0000", "b1", "actor");
  c.advance(301s);
  p.Consume("0000", "b1", "actor");  // count 1 of a new window
  for (int i = 0; i < 3; ++i) p.Consume("0000", "b1", "actor");
  std::string pin = str(p.Generate("u1", "b1", "manager"), "pin");  // lifts only the branch key
  EXPECT_TRUE(p.Consume(pin, "b1", "actor")["valid"].asBool());
}

TEST(AuthstatePins, ASecondPinForTheSameUserReplacesTheFirst) {
  FakeClock c;
  authstate::Pins p(c.fn());
  std::string first = str(p.Generate("u1", "b1", "manager"), "pin");
  std::string second = str(p.Generate("u1", "b2", "manager"), "pin");
  if (first != second) {
    EXPECT_FALSE(p.Peek(first, "b1"));
  }
  EXPECT_TRUE(p.Peek(second, "b2"));
}

TEST(AuthstatePins, PeekConsumesNothing) {
  FakeClock c;
  authstate::Pins p(c.fn());
  std::string pin = str(p.Generate("u1", "b1", "manager"), "pin");
  EXPECT_TRUE(p.Peek(pin, "b1"));
  EXPECT_TRUE(p.Peek(pin, "b1"));
  EXPECT_FALSE(p.Peek(pin, "b2"));
  EXPECT_TRUE(p.Consume(pin, "b1", "")["valid"].asBool());
  EXPECT_FALSE(p.Peek(pin, "b1"));
}

TEST(AuthstatePins, NoDrawReplacesAnotherUsersLivePin) {
  FakeClock c;
  authstate::Pins p(c.fn());
  std::map<std::string, std::string> owner;  // pin -> user
  for (int i = 0; i < 9000; ++i) {
    std::string u = "u" + std::to_string(i);
    std::string pin = str(p.Generate(u, "b1", "manager"), "pin");
    ASSERT_FALSE(owner.count(pin)) << "pin " << pin << " handed out twice";
    owner[pin] = u;
  }
  EXPECT_EQ(owner.size(), 9000u);
  EXPECT_THROW(p.Generate("one-more", "b1", "manager"), authstate::PinsExhausted);
  // Every PIN still belongs to its user.
  for (const auto& [pin, u] : owner) ASSERT_TRUE(p.Peek(pin, "b1"));
  auto r = p.Consume(owner.begin()->first, "b1", "");
  EXPECT_EQ(str(r, "userId"), owner.begin()->second);
  // Once PINs expire the store has room again.
  c.advance(301s);
  EXPECT_EQ(str(p.Generate("one-more", "b1", "manager"), "pin").size(), 4u);
}

// ----------------------------------------------------------------- Codes

TEST(AuthstateCodes, IssueAnswersCodeHashAndLife) {
  FakeClock c;
  authstate::Codes codes(c.fn());
  auto r = codes.Issue("u1", "b1", json::Value(json::Map{{"path", "/m/receiving"}}));
  std::string code = str(r, "code");
  ASSERT_EQ(code.size(), 8u);
  for (char ch : code) EXPECT_NE(std::string("23456789ABCDEFGHJKLMNPQRSTUVWXYZ").find(ch), std::string::npos);
  EXPECT_EQ(str(r, "hash"), authstate::HashOf(code));
  EXPECT_EQ(r["expiresInSeconds"].asInt(), 600);
}

TEST(AuthstateCodes, ConsumeIsOneUseAndAcceptsLowerCaseWithBlanks) {
  FakeClock c;
  authstate::Codes codes(c.fn());
  std::string code = str(codes.Issue("u1", "b1", json::Value(json::Map{{"k", 1}})), "code");
  std::string typed = "  " + code + "\t";
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto r = codes.Consume(typed, "Pixel");
  EXPECT_TRUE(r["ok"].asBool());
  EXPECT_EQ(str(r, "userId"), "u1");
  EXPECT_EQ(str(r, "branchId"), "b1");
  EXPECT_EQ(r["payload"]["k"].asInt(), 1);
  EXPECT_EQ(str(r, "device"), "Pixel");
  EXPECT_EQ(str(codes.Consume(code, ""), "reason"), "Код не найден или уже использован");
}

TEST(AuthstateCodes, ExpiredCodeFailsAndIsGone) {
  FakeClock c;
  authstate::Codes codes(c.fn());
  std::string code = str(codes.Issue("u1", "b1", std::nullopt), "code");
  c.advance(601s);
  EXPECT_EQ(str(codes.Consume(code, ""), "reason"), "Код истёк — откройте QR заново");
  EXPECT_EQ(str(codes.Consume(code, ""), "reason"), "Код не найден или уже использован");
}

TEST(AuthstateCodes, NewCodeForTheSameUserDropsTheOldOne) {
  FakeClock c;
  authstate::Codes codes(c.fn());
  std::string first = str(codes.Issue("u1", "b1", std::nullopt), "code");
  std::string second = str(codes.Issue("u1", "b1", std::nullopt), "code");
  auto r = codes.Consume(first, "");
  if (first != second) {
    EXPECT_FALSE(r["ok"].asBool());
  }
  auto ok = codes.Consume(second, "");
  EXPECT_TRUE(ok["ok"].asBool());
  EXPECT_TRUE(ok["payload"].isNull());
  EXPECT_TRUE(ok["device"].isNull());
}

TEST(AuthstateCodes, DeviceLabelKeepsItsFirstSixtyFourLetters) {
  FakeClock c;
  authstate::Codes codes(c.fn());
  std::string label, want;
  for (int i = 0; i < 70; ++i) {
    label += "Ж";
    if (i < 64) want += "Ж";
  }
  std::string code = str(codes.Issue("u1", "b1", std::nullopt), "code");
  EXPECT_EQ(str(codes.Consume(code, label), "device"), want);
}

// --------------------------------------------------------------- Revoked

TEST(AuthstateRevoked, ExpiryRules) {
  FakeClock c;
  authstate::Revoked r(c.fn());
  EXPECT_FALSE(r.IsRevoked(""));
  r.Revoke("", 0);
  EXPECT_EQ(r.size(), 0u);

  r.Revoke("a", 0);  // 8 hours
  c.advance(8h - 1s);
  EXPECT_TRUE(r.IsRevoked("a"));
  c.advance(2s);
  EXPECT_FALSE(r.IsRevoked("a"));

  r.Revoke("past", c.unix() - 10);
  EXPECT_FALSE(r.IsRevoked("past"));
  EXPECT_EQ(r.size(), 0u);

  r.Revoke("b", c.unix() + 60);
  EXPECT_TRUE(r.check()("b"));
  r.Revoke("b", c.unix() + 3600);  // a second revocation moves the expiry
  c.advance(120s);
  EXPECT_TRUE(r.IsRevoked("b"));
}

TEST(AuthstateRevoked, LiveRevocationsAreNeverEvicted) {
  FakeClock c;
  authstate::Revoked r(c.fn());
  for (int i = 0; i < 10'001; ++i) r.Revoke("id" + std::to_string(i), c.unix() + 3600);
  EXPECT_TRUE(r.IsRevoked("id0"));
  EXPECT_TRUE(r.IsRevoked("id10000"));
  EXPECT_EQ(r.size(), 10'001u);
}

TEST(AuthstateRevoked, ExpiredEntriesArePrunedPastFiveThousand) {
  FakeClock c;
  authstate::Revoked r(c.fn());
  for (int i = 0; i < 5'000; ++i) r.Revoke("old" + std::to_string(i), c.unix() + 10);
  c.advance(20s);
  r.Revoke("new", c.unix() + 10);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.IsRevoked("new"));
}

TEST(AuthstateRevoked, RevocationsSurviveARestartThroughTheFile) {
  FakeClock c;
  std::string file = tempFile("revoked.json");
  std::filesystem::remove(file);
  {
    authstate::Revoked r(c.fn(), file);
    r.Revoke("live", c.unix() + 3600);
    r.Revoke("short", c.unix() + 60);
  }
  c.advance(120s);
  authstate::Revoked again(c.fn(), file);
  EXPECT_TRUE(again.IsRevoked("live"));
  EXPECT_FALSE(again.IsRevoked("short"));
  EXPECT_EQ(again.size(), 1u);
  // The next write leaves only live entries in the file.
  again.Revoke("third", 0);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("short"), std::string::npos);
  EXPECT_NE(text.find("live"), std::string::npos);
  EXPECT_NE(text.find("third"), std::string::npos);
}

TEST(AuthstateRevoked, ABrokenFileStartsEmpty) {
  FakeClock c;
  std::string file = tempFile("broken.json");
  { std::ofstream(file) << "{not json"; }
  authstate::Revoked r(c.fn(), file);
  EXPECT_EQ(r.size(), 0u);
  r.Revoke("x", 0);
  authstate::Revoked again(c.fn(), file);
  EXPECT_TRUE(again.IsRevoked("x"));
}

// --------------------------------------------------------------- Limiter

TEST(AuthstateLimiter, FixedWindowPerKey) {
  FakeClock c;
  authstate::Limiter l(15min, 300, c.fn());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(l.Allow("1.2.3.4"));
  EXPECT_FALSE(l.Allow("1.2.3.4"));
  EXPECT_TRUE(l.Allow("5.6.7.8"));
  c.advance(15min - 1s);
  EXPECT_FALSE(l.Allow("1.2.3.4"));  // refused requests count too
  c.advance(1s);
  EXPECT_TRUE(l.Allow("1.2.3.4"));
}

TEST(AuthstateSlidingWindow, EachKeyCountsItsOwnLastWindow) {
  FakeClock c;
  authstate::SlidingWindow w(10min, c.fn());
  struct Step {
    std::chrono::seconds later;  // the clock moves this much first
    const char* key;
    int max;
    bool countRefused;
    bool allowed;
    int64_t retryAfter;  // when refused
  };
  const Step steps[] = {
      {0s, "a", 3, true, true, 0},
      {60s, "a", 3, true, true, 0},
      {60s, "a", 3, true, true, 0},
      // Refused: counted in place of the oldest (0 s), so the wait runs
      // until the second one (60 s) leaves the window.
      {60s, "a", 3, true, false, 480},
      {0s, "b", 3, true, true, 0},       // another key has its own window
      {0s, "b", 1, true, false, 600},
      {420s, "a", 3, true, false, 120},  // at 10 min: still three within the window
      {3600s, "a", 3, true, true, 0},    // after a quiet window it passes again
      // Not counting refusals: the oldest event sets the wait.
      {0s, "c", 1, false, true, 0},
      {599s, "c", 1, false, false, 1},
      {1s, "c", 1, false, true, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    c.advance(s.later);
    auto v = w.hit(s.key, s.max, s.countRefused);
    EXPECT_EQ(v.allowed, s.allowed) << i;
    if (!s.allowed) {
      EXPECT_EQ(v.retryAfter, s.retryAfter) << i;
    }
  }
  w.reset();
  EXPECT_TRUE(w.hit("a", 1, true).allowed);
}

TEST(AuthstateSlidingWindow, ManyKeysArePrunedOnceTheirWindowIsOver) {
  FakeClock c;
  authstate::SlidingWindow w(1min, c.fn());
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(w.hit("k" + std::to_string(i), 1, true).allowed);
  c.advance(2min);
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(w.hit("k" + std::to_string(i), 1, true).allowed) << i;
  EXPECT_FALSE(w.hit("k5999", 1, true).allowed);
}

TEST(AuthstateRevoked, ChecksGoOnWhileSignOutsWriteTheFile) {
  FakeClock c;
  std::string file = tempFile("busy.json");
  {
    // 20 000 earlier sign-outs in the file's format: [id, expiry in ms].
    std::ofstream f(file);
    f << "[";
    for (int i = 0; i < 20'000; ++i) f << (i ? "," : "") << "[\"seed" << i << "\"," << (c.unix() + 3600) * 1000 << "]";
    f << "]";
  }
  authstate::Revoked r(c.fn(), file);
  ASSERT_EQ(r.size(), 20'000u);
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (!r.IsRevoked("seed7")) ADD_FAILURE() << "seed7 lost";
      if (r.IsRevoked("never")) ADD_FAILURE() << "never revoked";
      checks.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) r.Revoke("w" + std::to_string(t) + "-" + std::to_string(i), c.unix() + 3600);
    });
  for (auto& th : writers) th.join();
  stop = true;
  reader.join();
  EXPECT_GT(checks.load(), 0);
  // Every revocation reached the file, whichever writer wrote it.
  authstate::Revoked again(c.fn(), file);
  EXPECT_EQ(again.size(), 20'100u);
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(again.IsRevoked("w" + std::to_string(t) + "-24"));
}

// ------------------------------------------------------------- helpers

TEST(AuthstateHelpers, HashAndRandom) {
  EXPECT_EQ(authstate::HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = authstate::randInt(1000, 1010);
    ASSERT_GE(v, 1000);
    ASSERT_LT(v, 1010);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(AuthstateConcurrency, ParallelCallsKeepEveryPinUnique) {
  authstate::Pins p;
  std::mutex mu;
  std::set<std::string> pins;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string pin = p.Generate("u" + std::to_string(t * 1000 + i), "b", "manager")["pin"].asString();
        std::lock_guard l(mu);
        pins.insert(pin);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(pins.size(), 1600u);
}

}  // namespace
