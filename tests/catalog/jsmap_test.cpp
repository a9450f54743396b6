// Ordered object maps: ECMAScript key order.
#include <gtest/gtest.h>

#include "catalog/core/jsmap.h"

namespace {

std::vector<std::string> orderOf(std::initializer_list<const char*> keys) {
  catalog::jsMap<int> m;
  for (const char* k : keys) m.add(k) += 1;
  return m.ordered();
}

using L = std::vector<std::string>;

}  // namespace

TEST(JsMap, EcmaScriptOrder) {
  EXPECT_EQ(orderOf({"b", "10", "a", "2"}), (L{"2", "10", "b", "a"}));
  EXPECT_EQ(orderOf({"01", "1"}), (L{"1", "01"}));
  EXPECT_EQ(orderOf({"x", "4294967295", "4294967294"}), (L{"4294967294", "x", "4294967295"}));
  EXPECT_EQ(orderOf({"a", "b", "a"}), (L{"a", "b"}));  // re-inserting keeps the place
  EXPECT_EQ(orderOf({"-1", "+1", "1.0", "0"}), (L{"0", "-1", "+1", "1.0"}));
  EXPECT_TRUE(orderOf({}).empty());
}

TEST(JsMap, ValuesStayWithTheirKeys) {
  catalog::jsMap<std::vector<int>> m;
  m.add("b").push_back(1);
  m.add("3").push_back(2);
  m.add("b").push_back(3);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.find("b"), (std::vector<int>{1, 3}));
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_EQ(m.keys(), (L{"b", "3"}));
  EXPECT_EQ(m.ordered(), (L{"3", "b"}));
}
