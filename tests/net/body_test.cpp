#include "net/body.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Small limits for one test, put back afterwards.
class NetBodySpool : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = net::bodyLimits();
    dir_ = fs::temp_directory_path() / ("net-body-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    net::BodyLimits l;
    l.memoryBudget = 256 * 1024;
    l.inMemoryMax = 64 * 1024;
    l.spoolDir = dir_.string();
    net::setBodyLimits(l);
  }
  void TearDown() override {
    net::setBodyLimits(saved_);
    fs::remove_all(dir_);
  }
  // Descriptors of this process open on files of the folder (deleted or
  // not), with their modes.
  std::vector<mode_t> openFilesInDir() const {
    std::vector<mode_t> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = fs::read_symlink(e.path(), ec).string();
      if (ec || target.rfind(dir_.string() + "/", 0) != 0) continue;
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0) out.push_back(st.st_mode & 0777);
    }
    return out;
  }
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7) % 26);
    return s;
  }

  net::BodyLimits saved_;
  fs::path dir_;
};

TEST_F(NetBodySpool, SmallInMemoryLargeInAFileThatLeavesNoTrace) {
  struct Case {
    size_t size, piece;
    bool inFile;
  } cases[] = {
      {0, 1, false},
      {100, 7, false},
      {64 * 1024, 4096, false},      // exactly the in-memory size
      {64 * 1024 + 1, 4096, true},   // one byte more
      {300 * 1024, 65536, true},     // larger than the whole budget
      {200 * 1024, 200 * 1024, true}, // in one piece
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string want = pattern(c.size);
    {
      auto s = std::make_shared<net::BodySpool>();
      for (size_t off = 0; off < want.size(); off += c.piece) s->append(std::string_view(want).substr(off, c.piece));
      EXPECT_EQ(s->size(), want.size());
      EXPECT_EQ(s->inFile(), c.inFile);
      EXPECT_LE(net::bodyMemoryInUse(), net::bodyLimits().memoryBudget);
      if (c.inFile) {
        EXPECT_EQ(net::bodyMemoryInUse(), 0u);
        auto modes = openFilesInDir();
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_EQ(modes[0], 0600u);
      }
      // Read back three ways: a reader in odd pieces, readAt, the whole text.
      auto rd = net::spoolReader(s);
      std::string got;
      char buf[1000];
      while (size_t n = rd->read(buf, sizeof buf)) got.append(buf, n);
      EXPECT_EQ(got, want);
      EXPECT_EQ(s->copy(), want);
      EXPECT_EQ(s->text(platform::Context::background()), want);
      s->dropText();
    }
    // Nothing stays behind: no memory charged, no file open, no name left.
    EXPECT_EQ(net::bodyMemoryInUse(), 0u);
    EXPECT_TRUE(openFilesInDir().empty());
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

TEST_F(NetBodySpool, TheBudgetSendsBodiesToFilesOnceSpent) {
  // Four bodies of 60 KiB fit the 256 KiB budget; the fifth goes to a file
  // although it is small, and gets memory again once one is gone.
  std::vector<std::unique_ptr<net::BodySpool>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<net::BodySpool>());
    held.back()->append(pattern(60 * 1024));
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(held[size_t(i)]->inFile()) << i;
  EXPECT_TRUE(held[4]->inFile());
  EXPECT_LE(net::bodyMemoryInUse(), net::bodyLimits().memoryBudget);
  held.erase(held.begin());
  net::BodySpool next;
  next.append(pattern(60 * 1024));
  EXPECT_FALSE(next.inFile());
}

TEST_F(NetBodySpool, ReadingAFileWholeWaitsForRoomInTheBudget) {
  net::BodySpool big;
  big.append(pattern(200 * 1024));
  ASSERT_TRUE(big.inFile());
  net::BodySpool other;
  other.append(pattern(200 * 1024));
  EXPECT_EQ(other.text(platform::Context::background()).size(), 200 * 1024u);
  // The budget now holds the other text: this one waits, and gives up when
  // its request ends.
  auto ctx = platform::Context::background().withTimeout(std::chrono::milliseconds(150));
  EXPECT_THROW(big.text(ctx), std::runtime_error);
  // Room comes back from another thread: the wait ends.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.dropText();
  });
  EXPECT_EQ(big.text(platform::Context::background()), pattern(200 * 1024));
  giver.join();
}

TEST_F(NetBodySpool, AKeeperAndAWholeReadShareOneCopy) {
  std::string body = pattern(50 * 1024);
  auto keeper = std::make_shared<net::KeepingBody>(std::make_shared<net::StringBody>(body), 100 * 1024);
  bool failed = true;
  auto whole = net::spoolBody(keeper.get(), 80 * 1024, &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(whole->copy(), body);
  EXPECT_EQ(keeper->kept()->copy(), body);
  EXPECT_LT(net::bodyMemoryInUse(), 2 * body.size());  // one copy charged, not two

  // Past the keeper's limit the body is still read whole, on its own.
  std::string longer = pattern(150 * 1024);
  auto k2 = std::make_shared<net::KeepingBody>(std::make_shared<net::StringBody>(longer), 100 * 1024);
  auto w2 = net::spoolBody(k2.get(), 200 * 1024);
  EXPECT_EQ(w2->copy(), longer);
  EXPECT_FALSE(k2->whole());

  // A limit: one byte more than it is read, and no more.
  auto w3 = net::spoolBody(std::make_shared<net::StringBody>(longer).get(), 1000);
  EXPECT_EQ(w3->size(), 1001u);
}

TEST_F(NetBodySpool, AFolderThatCannotHoldTheFileFailsTheAppend) {
  net::BodyLimits l = net::bodyLimits();
  l.spoolDir = (dir_ / "missing").string();
  net::setBodyLimits(l);
  net::BodySpool s;
  s.append(pattern(1000));
  EXPECT_THROW(s.append(pattern(100 * 1024)), std::runtime_error);
}

}  // namespace
