// The local dictionaries, the OKTRU and TNVED trees and finds, and the
// label functions of TNVED groups.
#include "catalog/nktdict/nkttrees.h"
#include "nktshop.h"

namespace {

using nkttest::Shop;

TEST(NktLocalDict, LimitsAndTableSearches) {
  Shop sh;
  EXPECT_EQ(sh.data("/api/nkt/local-dict/nope?q=1"), "[]");
  // Limits: -5 → 1, 1000 → 200 (all 12 live OKTRU items), 2.5 → fallback.
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/oktru?limit=-5"), "100");
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/oktru?limit=1000"),
            "100,100-200,100-200-300,100-200-300-400,100-200-300-401,100-200-301,120,120-130,500,500-600,500-600-700,"
            "500-600-700-800");
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/oktru?limit=abc&q=1"), sh.codes("/api/nkt/local-dict/oktru?q=1"));
  EXPECT_TRUE(Shop::handedOver(sh.get("/api/nkt/local-dict/oktru?limit=2.5")));
  // A refused query string goes to the fallback too.
  EXPECT_TRUE(Shop::handedOver(sh.get("/api/nkt/local-dict/oktru?q=1&q=2")));
  // Digits: code matches only.
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/oktru?q=12"), "120,120-130");
  // A word: code prefix (none), name prefix, name contains, Kazakh name; each code once.
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/oktru?q=%D0%BE%D0%B1%D1%83%D0%B2%D1%8C"),  // "обувь"
            "100-200,100-200-301,100-200-300,100");
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/oktru?q=%D0%BE%D0%B9%D1%8B%D0%BD"), "500");  // "ойын": Kazakh name
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/oktru?q=%D0%BE%D0%B1%D1%83%D0%B2%D1%8C&limit=2"), "100-200,100-200-301");
  // "%" and "_" stay wildcards.
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/oktru?q=1_0-"), "100-200,100-200-300,100-200-300-400,100-200-300-401,100-200-301,120-130");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/country?q=398"), R"([{"code":"398","name":"Казахстан","nameKk":"Қазақстан"}])");
  // Resolve: a retired code is found with retired true.
  EXPECT_EQ(sh.data("/api/nkt/local-dict/oktru/resolve?code=100-200-301-400"),
            R"({"code":"100-200-301-400","name":"Сандалии детские","nameKk":null,"retired":true})");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/oktru/resolve?code=120"),
            R"({"code":"120","name":"Посуда","nameKk":"Ыдыс","retired":false})");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/oktru/resolve?code="), "null");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/nope/resolve?code=1"), "null");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/oktru/resolve?code=999"), "null");  // no file either
}

TEST(NktLocalDict, DataFiles) {
  Shop sh(false);
  nkttest::putItem(sh.st.db, {"country", "999", "Бывшая", "", false, true});  // only a retired row
  sh.dictFile("country", R"([{"code":"398","name":"Казахстан"},{"code":"643","name":"Россия","nameKk":null}])");
  sh.dictFile("producer_country", R"([{"code":"156","name":"Китай","nameKk":"Қытай"},null,{"code":156,"name":"Китай 2"}])");
  sh.dictFile("unit", R"({"code":"796"})");
  // Only retired rows: an empty search answers from the file, a text search [] from the table.
  EXPECT_EQ(sh.data("/api/nkt/local-dict/country"),
            R"([{"code":"398","name":"Казахстан"},{"code":"643","name":"Россия","nameKk":null}])");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/country?q=%D0%BA%D0%B0%D0%B7"), "[]");
  // producer_country reads the table's country rows and its own file.
  EXPECT_EQ(sh.data("/api/nkt/local-dict/producer_country?q=%D2%9B%D1%8B%D1%82"), "[]");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/producer_country"),
            R"([{"code":"156","name":"Китай","nameKk":"Қытай"},{"code":null,"name":null},{"code":156,"name":"Китай 2"}])");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/producer_country/resolve?code=156"), R"({"code":156,"name":"Китай 2"})");
  // The table lacks the code: resolve answers the file's item.
  EXPECT_EQ(sh.data("/api/nkt/local-dict/country/resolve?code=398"), R"({"code":"398","name":"Казахстан"})");
  // Not an array: handed over, and read again next time.
  EXPECT_TRUE(Shop::handedOver(sh.get("/api/nkt/local-dict/unit")));
  sh.dictFile("unit", R"([{"code":"796","name":"Штука","nameKk":"Дана"},{"code":"112","name":"Литр"}])");
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/unit?q=%D0%94%D0%90%D0%9D"), "796");  // "ДАН": the Kazakh part, any case
  EXPECT_EQ(sh.codes("/api/nkt/local-dict/unit?limit=1"), "796");
  // A missing file is an empty dictionary until a restart, even once installed.
  EXPECT_EQ(sh.data("/api/nkt/local-dict/tnved?q=64"), "[]");
  sh.dictFile("tnved", R"([{"code":"6403999000","name":"Обувь"}])");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/tnved?q=64"), "[]");
  EXPECT_EQ(sh.data("/api/nkt/local-dict/tnved/resolve?code=6403999000"), "null");
}

TEST(NktTrees, OktruTreeAndFinds) {
  {
    Shop empty(false);
    EXPECT_TRUE(Shop::handedOver(empty.get("/api/nkt/oktru/tree")));
    EXPECT_EQ(empty.data("/api/nkt/tnved/tree"), "[]");
  }
  Shop sh;
  EXPECT_EQ(sh.data("/api/nkt/oktru/tree"),
            R"([{"code":"500","hasChild":true,"name":"Игрушки"},{"code":"100","hasChild":true,"name":"Одежда и обувь"},)"
            R"({"code":"120","hasChild":true,"name":"Посуда"}])");
  // Children of a three-segment parent carry the stored flag; a retired one is left out.
  EXPECT_EQ(sh.data("/api/nkt/oktru/tree?parent=%20100-200-300%20"),
            R"([{"code":"100-200-300-400","hasChild":false,"name":"Ботинки мужские кожаные"},)"
            R"({"code":"100-200-300-401","hasChild":true,"name":"Туфли мужские"}])");
  EXPECT_EQ(sh.data("/api/nkt/oktru/tree?parent=100-"), "[]");
  EXPECT_EQ(sh.codes("/api/nkt/oktru/groups"), "500-600-700,100-200-301,100-200-300");
  EXPECT_EQ(sh.codes("/api/nkt/oktru/groups?q=%D0%BC%D1%83%D0%B6"), "100-200-300");  // "муж"
  // A find hitting leaves and groups lists the leaves first; an unnamed ancestor shows its code.
  auto f = sh.get("/api/nkt/oktru/find?q=%D0%B8%D0%B3%D1%80%D1%83%D1%88%D0%BA%D0%B8");  // "игрушки"
  EXPECT_EQ(json::marshal(f.v["data"]),
            R"([{"code":"500-600-700-800","isLeaf":true,"name":"Игрушки мягкие плюшевые","path":[{"code":"500","name":"Игрушки"},)"
            R"({"code":"500-600","name":"500-600"},{"code":"500-600-700","name":"Игрушки мягкие"}]},)"
            R"({"code":"500","isLeaf":false,"name":"Игрушки","path":[]},)"
            R"({"code":"500-600-700","isLeaf":false,"name":"Игрушки мягкие","path":[{"code":"500","name":"Игрушки"},)"
            R"({"code":"500-600","name":"500-600"}]}])");
  EXPECT_EQ(sh.data("/api/nkt/oktru/find?q=%D0%B8"), "[]");
}

TEST(NktTrees, TnvedTreeAndFinds) {
  Shop sh;
  EXPECT_EQ(sh.data("/api/nkt/tnved/tree"),
            R"([{"code":"64","hasChild":true,"name":"Обувь · 4"},{"code":"85","hasChild":true,"name":"Коды 85… · 2"},)"
            R"({"code":"95","hasChild":true,"name":"Игрушки, Трехколесные · 3"}])");
  EXPECT_EQ(sh.data("/api/nkt/tnved/tree?parent=64.03"),
            R"([{"code":"640391","hasChild":true,"name":"Обувь, закрывающая щиколотку · 1"},)"
            R"({"code":"640399","hasChild":true,"name":"Обувь прочая с верхом из · 2"}])");
  EXPECT_EQ(sh.codes("/api/nkt/tnved/tree?parent=64039990"), "6403999000");
  // By code, by name (the same digits with a blank), too short.
  EXPECT_EQ(sh.codes("/api/nkt/tnved/find?q=6403"), "6403910000,6403991000,6403999000");
  EXPECT_EQ(sh.data("/api/nkt/tnved/find?q=64%2003"), "[]");
  EXPECT_EQ(sh.data("/api/nkt/tnved/find?q=a"), "[]");
  auto f = sh.get("/api/nkt/tnved/find?q=%D1%81%D0%BF%D0%BE%D1%80%D1%82");  // "спорт"
  EXPECT_EQ(json::marshal(f.v["data"]),
            R"([{"code":"6404110000","isLeaf":true,"name":"Обувь спортивная","path":[{"code":"64","name":"Обувь"},)"
            R"({"code":"6404","name":"Обувь спортивная"},{"code":"640411","name":"Обувь спортивная"}]}])");
  // Hits of two chapters: each path is labelled from its own chapter's groups.
  auto two = sh.get("/api/nkt/tnved/find?q=%D0%BF%D1%80%D0%BE%D1%87");  // "проч"
  ASSERT_EQ(two.v["data"].size(), 3u) << two.body;
  EXPECT_EQ(json::marshal(two.v["data"][0]["path"]),
            R"([{"code":"64","name":"Обувь"},{"code":"6403","name":"Обувь"},{"code":"640399","name":"Обувь прочая с верхом из"}])");
  EXPECT_EQ(json::marshal(two.v["data"][2]["path"]),
            R"([{"code":"95","name":"Коды 95…"},{"code":"9503","name":"Коды 9503…"},{"code":"950300","name":"Коды 950300…"}])");
  auto g = sh.get("/api/nkt/tnved/find?q=85011");
  EXPECT_EQ(json::marshal(g.v["data"][0]["path"]),
            R"([{"code":"85","name":"Коды 85…"},{"code":"8501","name":"Коды 8501…"},{"code":"850110","name":"Коды 850110…"}])");
}

TEST(NktTrees, Labels) {
  struct Case {
    const char *a, *b, *want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Обувь кожаная мужская", "Обувь кожаная женская", "Обувь кожаная"},
           {"Обувь кожаная", "Обувь кожзам", "Обувь"},
           {" Обувь ", " Обувь ", "Обувь"},
           {"Обувь, прочая", "Обувь, пр", "Обувь"},
           {"Обувь(кожа)", "Обувь(текстиль)", "Обувь"},
           {"Ковры", "Кофе", "Ко"},
           {"", "Кофе", ""},
       })
    EXPECT_EQ(catalog::commonPrefix(c.a, c.b), c.want) << c.a << " | " << c.b;
  // A pair cut inside a surrogate pair: U+1F600 and U+1F601 share the high unit.
  EXPECT_EQ(catalog::commonPrefix("x \xF0\x9F\x98\x80", "x \xF0\x9F\x98\x81"), "x");

  using V = std::vector<std::string>;
  EXPECT_EQ(catalog::nodeLabel(V{}), "");
  EXPECT_EQ(catalog::nodeLabel(V{"Обувь прочая мужская", "Обувь прочая женская"}), "Обувь прочая");
  EXPECT_EQ(catalog::nodeLabel(V{"Ковры ручной", "Кофе жареный", "Кофе молотый"}), "Кофе, Ковры");
  EXPECT_EQ(catalog::nodeLabel(V{"Ab x", "Cd y"}), "");
  EXPECT_EQ(catalog::nodeLabel(V{"Сыр; твёрдый", "12 шт", "100 шт", "100 г", "Сыр(мягкий)"}), "100, Сыр");
  EXPECT_EQ(catalog::onlyDigits("64.03 99-90"), "64039990");
}

}  // namespace
