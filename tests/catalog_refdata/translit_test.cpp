/*
 * Checks the two slug builders: SlugifyCode, which makes field codes and falls back to a number,
 * and slugKey, which makes product-type keys unique against taken ones. It then checks the shipped
 * product-type file against slugKey.
 */
#include <gtest/gtest.h>

#include "catalog/refdata/translit.h"

namespace {

// The cases cover trimming, transliteration (Kazakh letters included), lowercasing, and runs of
// other characters turned into one underscore while existing underscores stay. Edge underscores
// and unmapped letters are dropped. Output is capped at 40: the 50-letter case keeps 40, and 39
// letters plus a space end in "_".
TEST(Translit, FieldCodes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Цвет ткани  ", "tsvet_tkani"},
      {"Подъезд", "podezd"},
      {"Ёлка", "elka"},
      {"Қазақ", "kazak"},
      {"Өлшем", "olshem"},
      {"Size (EU)", "size_eu"},
      {"Размер 42", "razmer_42"},
      {"a--b__c", "a_b__c"},
      {"__Abc!!", "abc"},
      {"Brand", "brand"},
      {"über", "ber"},
      {"茶 tea", "tea"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklm xyz", "abcdefghijklmnopqrstuvwxyzabcdefghijklm_"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::SlugifyCode(c.in, 1), c.want) << c.in;
  // Input that leaves nothing gives "field_" followed by the second argument.
  for (const char* empty : {"", "   ", "!!!", "—"}) EXPECT_EQ(catalog::SlugifyCode(empty, 1700000000123), "field_1700000000123") << empty;
  EXPECT_EQ(catalog::SlugifyCode("?").substr(0, 6), "field_");
}

// slugKey spells differently from SlugifyCode ("Цвет" gives "cvet", not "tsvet") and drops the
// Kazakh letters. A taken key gets "_2", then "_3", and an empty result becomes "type".
TEST(Translit, TypeKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> taken;
    const char* want;
  } cases[] = {
      {"Бокал", {}, "bokal"},
      {"Бокал", {"bokal"}, "bokal_2"},
      {"Бокал", {"bokal", "bokal_2"}, "bokal_3"},
      {"Цвет", {}, "cvet"},
      {"Қазақ", {}, "aza"},
      {"...", {}, "type"},
      {"...", {"type"}, "type_2"},
      {"Моющие средства / гели", {}, "moyuschie_sredstva_geli"},
      {"a_b", {}, "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::slugKey(c.name, c.taken), c.want) << c.name;
  EXPECT_EQ(catalog::SlugifyCode("Цвет", 1), "tsvet");
}

}  // namespace

// The shipped product-type data: every entry in the object-literal form its
// reader takes, keys spelled as product-type keys of their names.
#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace {

TEST(Translit, ShippedProductTypes) {
  std::ifstream f(std::string(ZK_SOURCE_DIR) + "/server/src/data/productTypes.js");
  ASSERT_TRUE(f) << "productTypes.js";
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  re2::StringPiece in(text);
  std::string key, name, group;
  std::set<std::string> keys;
  const RE2 entry(R"(\{\s*key:\s*'([^']+)',\s*name:\s*'([^']*)',\s*group:\s*'([^']*)')");
  while (RE2::FindAndConsume(&in, entry, &key, &name, &group)) {
    EXPECT_TRUE(keys.insert(key).second) << key;
    if (key != "other" && key != "stationery") {
      EXPECT_EQ(catalog::slugKey(name, {}), key) << name;
    }
  }
  EXPECT_GT(keys.size(), 20u);
  EXPECT_TRUE(keys.count("other") && keys.count("stationery"));
  // The count of '{' must equal the number of unique matched keys, so an entry written in another
  // form, or a repeated key, fails here.
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), static_cast<long>(keys.size()));
}

}  // namespace
