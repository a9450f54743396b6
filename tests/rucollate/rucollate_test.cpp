#include "rucollate/rucollate.h"

#include <gtest/gtest.h>

using rucollate::Compare;
using rucollate::Order;

TEST(RuCollate, OrderPutsDigitsCyrillicLatin) {
  std::vector<std::string> in = {"banana", "Яблоко", "apple", "арбуз", "10"};
  EXPECT_EQ(Order(in), (std::vector<std::size_t>{4, 3, 1, 2, 0}));
}

TEST(RuCollate, CompareCases) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  Case cases[] = {
      {"йа", "иб", -1},          // й counts as и at the first level
      {"ёж", "жа", -1},          // ё counts as е
      {"Яблоко", "apple", -1},   // Cyrillic before Latin
      {"zebra", "ёлка", 1},      // every Latin letter after every Cyrillic one
      {"apple", "banana", -1},   // Latin keeps its own order
      {"10", "арбуз", -1},       // digits first
      {"мама", "мама", 0},
      {"", "", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(RuCollate, CaseAndAccentDecideOnlyAmongEquals) {
  // Equal at the first level, so the full Russian order decides.
  EXPECT_NE(Compare("ели", "ёли"), 0);
  EXPECT_NE(Compare("Мама", "мама"), 0);
  EXPECT_EQ(Compare("Мама", "мама"), -Compare("мама", "Мама"));
  // But the first level wins over case: "Б" after "а" whatever the case.
  EXPECT_EQ(Compare("Аб", "аа"), 1);
}

TEST(RuCollate, OrderIsStableForEqualTexts) {
  std::vector<std::string> in = {"б", "а", "б", "а"};
  EXPECT_EQ(Order(in), (std::vector<std::size_t>{1, 3, 0, 2}));
  EXPECT_TRUE(Order({}).empty());
  EXPECT_EQ(Order({"x"}), (std::vector<std::size_t>{0}));
}

TEST(RuCollate, PrimaryKey) {
  EXPECT_EQ(rucollate::primary("ёй"), "еи");
  EXPECT_EQ(rucollate::primary("Ab"), "\u10D0\u10D1");
  EXPECT_EQ(rucollate::primary("café1"), "\u10D2\u10D0\u10D5\u10D41");
}
