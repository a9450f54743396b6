// Tables of the product card's pure rules: the built-in category tree and
// its marketplace codes, attribute values, reserved columns, national
// categories, journal texts and expiry dates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "catalog/core/errors.h"
#include "catalog/core/expiry.h"
#include "catalog/core/treenorm.h"
#include "catalog/product/productattrs.h"
#include "catalog/product/productjournal.h"
#include "catalog/product/producttree.h"
#include "fakes/binary.h"
#include "json/json.h"

namespace {

using catalog::ErrUnsupported;
using json::Value;

// Parses JSON text for the tables below.
Value js(const std::string& text) { return json::parse(text); }

// Mixed-case keys ("Sections", "NAME") are still read, as the expectations below show. A varad
// object maps an audience to a marketplace code, null varad means the key itself is the code, and
// an empty object means no code.
const char* kTree = R"({
  "Sections": [{"name": "Одежда", "groups": [
    {"name": "Футболки", "items": [
      {"key": "all:tees", "name": "Все футболки"},
      {"key": "tee", "name": "Футболка", "varad": {"Все": "A1", "Женщины": "B1", "Девочки": "G1"}},
      {"key": "plain", "name": "Майка", "varad": null},
      {"key": "none", "name": "Без кода", "varad": {}},
      {"key": "tobacco:x", "name": "Табак", "varad": {"Все": "T1"}}]},
    {"name": "Майки", "items": [{"key": "tee2", "NAME": "Майка"}]}]}],
  "audiences": ["Женщины", "Мужчины", "Девочки"],
  "varadTitles": {"A1": "Футболки Варад", "B1": ""}
})";

// An install folder whose tree file holds text (or none for an empty text).
std::string installWith(const std::string& text) {
  // With empty text no data folder is made, so loading from this folder fails.
  const std::string dir = fakes::tempDir("zk-tree");
  if (!text.empty()) {
    std::filesystem::create_directories(dir + "/server/src/data");
    std::ofstream(catalog::treeFile(dir)) << text;
  }
  return dir;
}

// Paths join section, group and item with " › ". An all: key names its group, not an item. The
// lookup maps byName, byPath and byVarad are keyed by lowercased text. byVarad is filled from
// codes and from the varadTitles, and carries the audience a code was listed under, none for
// "Все".
TEST(CardTree, IndexesAndMarketplaceCodes) {
  auto t = catalog::parseTree(kTree);
  EXPECT_EQ(t->paths.at("tee"), "Одежда › Футболки › Футболка");
  EXPECT_EQ(t->paths.at("all:tees"), "Одежда › Футболки");
  EXPECT_EQ(t->items.at("all:tees")[2], "Футболки");
  EXPECT_EQ(t->groups.at("tee2"), "Одежда › Майки");
  EXPECT_EQ((t->byName.at("майка")), (std::vector<std::string>{"plain", "tee2"}));
  EXPECT_EQ(t->byPath.at("одежда › футболки › футболка"), "tee");
  EXPECT_EQ(t->byVarad.at("a1").key, "tee");
  EXPECT_FALSE(t->byVarad.at("a1").audience);
  EXPECT_EQ(*t->byVarad.at("b1").audience, "Женщины");
  EXPECT_EQ(t->byVarad.at("футболки варад").key, "tee");
  EXPECT_EQ(t->byVarad.at("plain").key, "plain");
  EXPECT_EQ(t->byVarad.count("без кода"), 0u);
  struct Case {
    const char* key;
    Value audience, kids;
    std::optional<std::string> want;
  };
  // An audience with its own entry picks it, and any other or none falls back to "Все". "Унисекс
  // (дети)" picks by the kids value instead. The cases expect no code for tobacco:x although its
  // varad has one, and none for an all: key.
  const Case cases[] = {
      {"tee", "Женщины", nullptr, "B1"},
      {"tee", "Мужчины", nullptr, "A1"},
      {"tee", nullptr, nullptr, "A1"},
      {"tee", "Унисекс (дети)", "Девочки", "G1"},
      {"plain", "Женщины", nullptr, "plain"},
      {"none", "Женщины", nullptr, std::nullopt},
      {"tobacco:x", nullptr, nullptr, std::nullopt},
      {"all:tees", nullptr, nullptr, std::nullopt},
      {"missing", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t->varadCode(c.key, c.audience, c.kids, nullptr), c.want) << c.key << " " << json::marshal(c.audience);
  // A key that is not text gives no code.
  EXPECT_EQ(t->varadCode(5, nullptr, nullptr, nullptr), std::nullopt);
}

// A missing file and a file whose varad is a list both throw, and neither failure is kept: the
// next call reads the file again. Only a successful load is cached per folder.
TEST(CardTree, LoadsOncePerFolderAndRetriesAfterAFailure) {
  const std::string dir = installWith("");
  EXPECT_ANY_THROW(catalog::treeAt(dir));
  std::filesystem::create_directories(dir + "/server/src/data");
  std::ofstream(catalog::treeFile(dir)) << R"({"sections":[{"name":"S","groups":[{"name":"G","items":[{"key":"k","varad":[1]}]}]}]})";
  try {
    catalog::treeAt(dir);
    ADD_FAILURE() << "a list as varad loaded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "справочник категорий: varad не объект");
  }
  std::ofstream(catalog::treeFile(dir)) << kTree;
  auto t = catalog::treeAt(dir);
  std::ofstream(catalog::treeFile(dir)) << "{}";
  EXPECT_EQ(catalog::treeAt(dir), t);  // kept for the process
}

TEST(CardTree, TheShippedTreeLoads) {
  // ZK_SOURCE_DIR is the source tree whose tree file this reads.
  auto t = catalog::treeAt(ZK_SOURCE_DIR);
  EXPECT_EQ(t->audiences.size(), 8u);
  EXPECT_EQ(t->audiences.front(), "Женщины");
  EXPECT_GT(t->paths.size(), 20u);
  EXPECT_EQ(*t->varadCode("shoes:sport", "Унисекс (дети)", "Малыши", nullptr), "VR-2206");
  EXPECT_EQ(t->varadCode("tobacco:cigarettes", nullptr, nullptr, nullptr), std::nullopt);
  EXPECT_EQ(*t->varadCode("drinks:tea", nullptr, nullptr, nullptr), "drinks:tea");
  EXPECT_EQ(t->varadCode("grocery:bread", nullptr, nullptr, nullptr), std::nullopt);
}

TEST(CardTree, Normalisation) {
  // treeNorm trims blanks, including the no-break space, and lowercases. pathNorm collapses
  // whitespace and turns each "/", ">", "\\" and "»" into " › ". The doubled ">>" therefore leaves
  // an empty step.
  EXPECT_EQ(catalog::treeNorm("  Обувь\u00a0"), "обувь");
  EXPECT_EQ(catalog::pathNorm(" Одежда/ Обувь >>Кроссовки  \\ X"), "одежда › обувь › › кроссовки › x");
  EXPECT_EQ(catalog::pathNorm("a  \t b»c"), "a b › c");
}

// Numbers take blanks as thousand marks and a comma or hex form, but not a comma before a point.
// Booleans read Russian and English words, signs and numbers. Dates take DD.MM.YYYY or an ISO
// stamp, and impossible days are refused. A select value is trimmed and must be an option unless
// the definition has a dictionaryKey. Required text cannot be blank.
TEST(CardAttributes, Values) {
  std::shared_ptr<catalog::Products> none;
  const Value defs = js(R"([
    {"code":"n","label":"Вес","type":"number"},
    {"code":"b","label":"Да","type":"boolean"},
    {"code":"d","label":"Срок","type":"date"},
    {"code":"s","label":"Размер","type":"select","options":["S","M","L"]},
    {"code":"sd","label":"Цвет","type":"select","options":["a"],"dictionaryKey":"colors"},
    {"code":"t","label":"Текст","type":"text","required":true}])");
  struct Case {
    const char* code;
    Value in;
    Value want;          // null: a field error
    std::string error;   // its message
  };
  const Case cases[] = {
      {"n", "2 500,75", 2500.75, ""},
      {"n", "0x1A", 26.0, ""},
      {"n", "2,500.75", nullptr, "В поле «Вес» должно быть число"},
      {"n", "abc", nullptr, "В поле «Вес» должно быть число"},
      {"b", "Да", true, ""},
      {"b", "YES", true, ""},
      {"b", "+", true, ""},
      {"b", "истина", true, ""},
      {"b", 1.0, true, ""},
      {"b", "нет", false, ""},
      {"b", "0", false, ""},
      {"b", false, false, ""},
      {"d", "05.03.2024", "2024-03-05", ""},
      {"d", "2024-03-05T10:00:00.000Z", "2024-03-05", ""},
      {"d", "31.02.2024", nullptr, "«Срок»: дата должна быть в виде ДД.ММ.ГГГГ"},
      {"d", "2024-3-5", nullptr, "«Срок»: дата должна быть в виде ДД.ММ.ГГГГ"},
      {"s", " M ", "M", ""},
      {"s", "XL", nullptr, "Недопустимое значение «XL» для «Размер». Разрешено: S, M, L"},
      {"sd", "любой", "любой", ""},
      {"t", "  текст ", "текст", ""},
      {"t", "   ", nullptr, "Поле «Текст» обязательно для заполнения"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + json::marshal(c.in));
    json::Map src{{c.code, c.in}};
    // Fills the required text field in every row but its own, so each case has at most its own
    // error.
    if (std::string(c.code) != "t") src.set("t", "x");
    auto got = catalog::validateDefs(*none, defs.asArray(), Value(src), false);
    const Value* v = got.values.get(c.code);
    if (c.error.empty()) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, c.want);
      EXPECT_TRUE(got.errors.empty());
    } else {
      EXPECT_FALSE(v);
      ASSERT_EQ(got.errors.size(), 1u);
      EXPECT_EQ(got.errors[0]["message"].asString(), c.error);
    }
  }
  // Partial: the required field may be missing; members without a definition are dropped.
  auto got = catalog::validateDefs(*none, defs.asArray(), js(R"({"zz":"1"})"), true);
  EXPECT_TRUE(got.errors.empty());
  EXPECT_TRUE(got.values.empty());
  // A number text that overflows to infinity, or a list for a text field, throws ErrUnsupported
  // rather than adding a field error.
  EXPECT_THROW(catalog::validateDefs(*none, defs.asArray(), js(R"({"n":"1e999","t":"x"})"), false), ErrUnsupported);
  EXPECT_THROW(catalog::validateDefs(*none, defs.asArray(), js(R"({"t":[1]})"), false), ErrUnsupported);
}

TEST(CardAttributes, ReservedColumnsAndNationalCategory) {
  const std::string dir = installWith(kTree);
  auto p = catalog::NewProducts(sqlitedb::DB(), nullptr, nullptr, dir);
  auto body = js(R"({"brand":" Б ","catalogKey":"nope","audience":"Мужчины","attributes":{"size":" 42 ","category":"c1"}})");
  // In update mode only the sent keys come back. attributes.category becomes categoryId and
  // attributes.size is trimmed, yet the top-level brand keeps its blanks. A catalogKey absent from
  // the tree becomes null.
  auto upd = catalog::reservedColumns(*p, body, false);
  EXPECT_EQ(json::marshal(Value(upd)),
            R"({"audience":"Мужчины","brand":" Б ","catalogKey":null,"categoryId":"c1","size":"42"})");
  // Create mode returns all eight reserved columns, with null for those not sent.
  auto crt = catalog::reservedColumns(*p, js(R"({"brand":"Б"})"), true);
  EXPECT_EQ(crt.size(), 8u);
  EXPECT_EQ(json::marshal(Value(crt)),
            R"({"audience":null,"brand":"Б","catalogKey":null,"categoryId":null,"color":null,"season":null,"size":null,"supplierId":null})");
  EXPECT_EQ(catalog::reservedColumns(*p, js(R"({"catalogKey":"tee"})"), false)["catalogKey"], Value("tee"));
  EXPECT_THROW(catalog::reservedColumns(*p, js(R"({"attributes":{"category":5}})"), false), ErrUnsupported);
  EXPECT_THROW(catalog::reservedColumns(*p, js(R"({"attributes":{"brand":{}}})"), false), ErrUnsupported);

  // Empty lists, entries that are not objects, an empty code and a category named as having no
  // OKTRU give no fields. That last name is matched despite case and doubled blanks.
  EXPECT_FALSE(catalog::nktCategoryFields(js("[]")));
  EXPECT_FALSE(catalog::nktCategoryFields(js(R"(["x"])")));
  EXPECT_FALSE(catalog::nktCategoryFields(js(R"([{"code":"1","name":"Товары БЕЗ  Октру"}])")));
  EXPECT_FALSE(catalog::nktCategoryFields(js(R"([{"code":"","name":"x"}])")));
  // The last entry supplies the code, as text even from a number, and the name, falling back from
  // an empty nameRu to name. The whole list is stored as the path.
  auto f = catalog::nktCategoryFields(js(R"([{"code":"0"},{"code":12,"nameRu":"","name":"Имя"}])"));
  ASSERT_TRUE(f);
  EXPECT_EQ(json::marshal(Value(*f)),
            R"({"nktCategoryCode":"12","nktCategoryName":"Имя","nktCategoryPath":[{"code":"0"},{"code":12,"name":"Имя","nameRu":""}]})");
  EXPECT_THROW(catalog::nktCategoryFields(js(R"([{"code":"1","name":5}])")), ErrUnsupported);
  // jsonObject is true only for a raw JSON object, not an array and not a string holding the same
  // text.
  EXPECT_TRUE(catalog::jsonObject(Value::raw(R"({"a":1})")));
  EXPECT_FALSE(catalog::jsonObject(Value::raw("[1]")));
  EXPECT_FALSE(catalog::jsonObject(Value(R"({"a":1})")));
}

TEST(CardJournal, ChangeTexts) {
  struct Case {
    Value in;
    std::optional<std::string> want;
  };
  // changeStr follows JavaScript String(): booleans become да/нет, lists are joined with ", " and
  // null items left empty, and objects become "[object Object]". Null, empty text and an empty
  // list give no value. Text is cut to 500 characters.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {Value(std::int64_t(5)), "5"},
      {true, "да"},
      {false, "нет"},
      {0.1, "0.1"},
      {1e21, ""},
      {"", std::nullopt},
      {std::string(600, 'a'), std::string(500, 'a')},
      {js(R"([1, null, "b", {}, true])"), "1, , b, , true"},
      {js("[]"), std::nullopt},
      {js(R"({"a":1})"), "[object Object]"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::changeStr(c.in), c.want) << json::marshal(c.in);

  auto body = js(R"({"attributes":{"l":["a","b",null,[1,2]],"o":{"x":1},"n":5,"big":[1e300]}})");
  // Rewrites the attributes in place: lists become comma-joined text flattened one level, objects
  // become "[object Object]", and numbers stay numbers. The list holding 1e300 is expected to stay
  // a list.
  catalog::attrsAsJSString(body);
  EXPECT_EQ(json::marshal(body["attributes"]), R"({"big":[1e+300],"l":"a,b,,1,2","n":5,"o":"[object Object]"})");
}

TEST(CardExpiry, Dates) {
  // Reduces a parse result to "not ok", "none" or whole days since 1970-01-01.
  auto day = [](const Value& v) -> std::string {
    auto e = catalog::parseExpiry(v);
    if (!e.ok) return "not ok";
    if (!e.date) return "none";
    return std::to_string(std::chrono::duration_cast<std::chrono::days>(e.date->time_since_epoch()).count());
  };
  // Null and empty give ok with no date. Out-of-range months and days roll forward: month 13 of
  // 1970 lands on day 365. Only the ISO form is read, so DD.MM.YYYY, numbers and lists are not ok.
  EXPECT_EQ(day(nullptr), "none");
  EXPECT_EQ(day(""), "none");
  EXPECT_EQ(day("1970-01-02"), "1");
  EXPECT_EQ(day("1970-01-32T00:00"), "31");
  EXPECT_EQ(day("1970-13-01"), "365");
  EXPECT_EQ(day("0070-01-01"), "0");
  EXPECT_EQ(day("01.01.2024"), "not ok");
  EXPECT_EQ(day(20240101.0), "not ok");
  EXPECT_EQ(day(js("[]")), "not ok");
}

}  // namespace
