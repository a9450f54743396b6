// The body whitelist of the cloud-served screens.
#include "catalog/cloudfeat/pick.h"

#include <gtest/gtest.h>

namespace {

TEST(PickKeys, KeepsListedMembersOnly) {
  struct Case {
    std::string body;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {R"({"a":1,"b":null})", {"b", "c"}, R"({"b":null})"},
      {R"({"x":{"y":[1,"2"]},"z":false,"w":""})", {"x", "z", "w"}, R"({"w":"","x":{"y":[1,"2"]},"z":false})"},
      {R"({"a":1})", {}, "{}"},
      {R"([1,2])", {"0"}, "{}"},
      {R"("a")", {"a"}, "{}"},
      {"null", {"a"}, "{}"},
  };
  // Only listed keys present in an object are kept, a null value included; absent keys are not
  // added and any body that is not an object gives an empty object. Keys come out alphabetical, as
  // the second case shows.
  for (const auto& c : cases)
    EXPECT_EQ(json::marshal(json::Value(catalog::pickKeys(json::parse(c.body), c.keys))), c.want) << c.body;
}

}  // namespace
