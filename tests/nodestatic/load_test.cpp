// Loading: once per process, from any thread; a broken document stops the process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nodestatic/embedded.h"
#include "nodestatic/nodestatic.h"

namespace ns = nodestatic;

TEST(Load, BuiltInDocumentChecksOut) {
  std::string_view raw(reinterpret_cast<const char*>(ns::detail::kStaticJson),
                       ns::detail::kStaticJsonSize);
  EXPECT_EQ(ns::detail::CheckDocument(raw), "");
}

TEST(Load, BrokenDocumentsAreRefused) {
  struct Case {
    const char* raw;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "not a JSON object"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value at offset 8"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair at offset 6"},
      {"{}", "нет таблицы \"default-settings\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ns::detail::CheckDocument(c.raw), c.error) << c.raw;
}

TEST(LoadDeathTest, UnparsableDocumentStopsTheProcess) {
  EXPECT_EXIT(ns::detail::LoadOrStop("{\"default-settings\": {"), testing::ExitedWithCode(1),
              "nodestatic: static.json не разобран: unexpected end of JSON input");
}

TEST(LoadDeathTest, ConcurrentFirstReadersSeeOneDocument) {
  // Run in a freshly started child, whose document is not loaded yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> go{0};
        std::vector<const char*> seen(16);
        std::vector<std::thread> ts;
        for (int i = 0; i < 16; ++i) {
          ts.emplace_back([&, i] {
            while (!go.load()) {
            }
            switch (i % 4) {
              case 0: ns::MobileRules("/m/price"); break;
              case 1: ns::PhoneIdleDays(); break;
              case 2: ns::DefaultSettings(); break;
              default: ns::B2BDoc("", ""); break;
            }
            seen[i] = ns::Get("mobileRules")->data();
          });
        }
        go = 1;
        for (auto& t : ts) t.join();
        for (auto* p : seen) {
          if (p != seen[0]) std::_Exit(2);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}
