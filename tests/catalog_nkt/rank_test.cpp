// Name ranking and key words.
#include "catalog/nkt/nktrank.h"
#include "nktshop.h"

namespace {

catalog::NktItem card(const std::string& name) {
  return catalog::normalizeSearchItem(json::Value(json::Map{{"nameRu", name}, {"ntin", name}}));
}

std::string names(const std::vector<catalog::NktItem>& items) {
  std::string out;
  for (const auto& it : items) out += (out.empty() ? "" : "|") + it.name;
  return out;
}

TEST(NktRank, Scores) {
  struct Case {
    const char* candidate;
    std::vector<std::string> words;
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Платье женское летнее", {"платье", "женское"}, 2},
           {"Платья детские", {"платье", "женское"}, 1},  // the stem "плать"
           {"Шапки зимние", {"шапка"}, 0},                  // five letters: no stem
           {"Ботинки с сапогами", {"сапоги"}, 1},          // "сапог"
           {"Фут. белая", {"футболка"}, 1},                // a three-letter start of the stem
           {"Фу белая", {"футболка"}, 0},
           {"", {"платье"}, 0},
       })
    EXPECT_EQ(catalog::scoreName(c.candidate, c.words), c.want) << c.candidate;
  EXPECT_EQ(catalog::scoreName("Платье \xE1\xB2\x80", {"платье"}), std::nullopt);
}

TEST(NktRank, KeepsAndOrders) {
  const std::vector<std::string> ws{"платье", "женское"};
  // The best scores 2: cards of one hit are dropped, even those on the main word.
  EXPECT_EQ(names(*catalog::rankByName({card("Платье детское"), card("Женское платье"), card("Кофта женская"),
                                         card("Платье женское летнее")},
                                        ws)),
            "Женское платье|Платье женское летнее");
  // The best scores 1: only the main word's cards stay, main-word hits first
  // at equal score, else the search's order.
  EXPECT_EQ(names(*catalog::rankByName({card("Кофта женская"), card("Платье синее"), card("Платья"), card("Брюки")}, ws)),
            "Платье синее|Платья");
  EXPECT_EQ(names(*catalog::rankByName({card("Кофта женская"), card("Брюки")}, ws)), "");
  EXPECT_EQ(names(*catalog::rankByName({card("Б"), card("А")}, {})), "Б|А");
  EXPECT_EQ(catalog::rankByName({card("Платье \xE1\xB2\x80")}, ws), std::nullopt);
}

TEST(NktRank, KeyWords) {
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Футболка-поло 2XL (хлопок)", {"футболка", "поло", "хлопок"}},
           {"Один Двадцать Тридцать Сорок Пятьдесят", {"один", "двадцать", "тридцать"}},
           {"Қазақша көйлек", {"қазақша", "көйлек"}},
           {"аб вг", {}},
           {"snake_case ёлка", {"snake_case", "ёлка"}},
       })
    EXPECT_EQ(catalog::nameKeywords(c.name), c.want) << c.name;
  EXPECT_EQ(catalog::nameKeywords("Платье \xE1\xB2\x80"), std::nullopt);
}

}  // namespace
