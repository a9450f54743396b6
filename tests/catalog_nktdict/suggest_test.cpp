// Category proposals, the selected lists and their groups, the OKTRU to
// TNVED memory and the TNVED proposals of a category.
#include <thread>

#include "catalog/core/ecma.h"
#include "catalog/nktdict/nktsuggest.h"
#include "catalog/nktdict/nktselect.h"
#include "fakes/fake_bridge.h"
#include "fakes/fake_server.h"
#include "legacy/legacy.h"
#include "nktshop.h"

namespace {

using nkttest::Shop;
using nkttest::bg;

// Encodes the text for a query parameter, using the catalogue's encodeURIComponent rules.
std::string enc(const std::string& s) { return catalog::jsEncodeURIComponent(s); }

// Inserts a product type for the shop's branch. A null pointer stores NULL for the OKTRU code,
// name or branch.
void productType(Shop& sh, const std::string& key, const std::string& name, const char* code, const char* oktruName,
                 const char* branch) {
  sh.insert("product_types", {{"id", mysqldb::NewID()},
                              {"branch_id", sh.st.branch},
                              {"key", key},
                              {"name", name},
                              {"oktru_code", code ? sqlitedb::Arg(code) : sqlitedb::Arg()},
                              {"oktru_name", oktruName ? sqlitedb::Arg(oktruName) : sqlitedb::Arg()},
                              {"oktru_branch", branch ? sqlitedb::Arg(branch) : sqlitedb::Arg()},
                              {"updated_at", "2024-01-01 00:00:00.000"}});
}

// The cases show the thresholds. Words of up to five letters must be equal. Six letters allow one
// edit and seven allow two. Lengths four apart are never close. Latin text behaves like Cyrillic.
TEST(NktSuggest, CloseWords) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"кошка", "кошка", true},
           {"кошка", "кошки", false},           // five letters: only equal
           {"плюшев", "плюшек", true},          // six letters, one edit
           {"плюшев", "плюшак", false},         // six letters, two edits
           {"ботинок", "ботинки", true},        // seven letters, two edits
           {"ботинок", "бутылки", false},       // seven letters, three edits
           {"абвгдеж", "абвгдежз", true},       // lengths 7 and 8, one edit
           {"абвгде", "абвгдежзий", false},     // lengths differ by four
           {"abcdefg", "abcdefgh", true},
       })
    EXPECT_EQ(catalog::closeWords(c.a, c.b), c.want) << c.a << " " << c.b;
  // The textbook example: kitten to sitting takes three edits.
  EXPECT_EQ(catalog::levenshtein(U"kitten", U"sitting"), 3u);
  // The words come out lowercased and in their order in the name, and the hyphen splits
  // "Ботинки-ЗИМНИЕ" in two. The article number and several other words do not survive.
  auto w = catalog::suggestWords("Арт. 12345 Набор детский: Ботинки-ЗИМНИЕ кожаные, ёлка мягкая пятое");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<std::string>{"ботинки", "зимние", "кожаные", "ёлка"}));
  // For this input wordParts answers an empty optional instead of a list.
  EXPECT_FALSE(catalog::wordParts("a\xE1\xB2\x80"));
  // Қ, қ and é break words, so only the runs between them remain: "аза" and "clair".
  EXPECT_EQ(*catalog::wordParts("Қазақ éclair"), (std::vector<std::string>{"аза", "clair"}));
}

TEST(NktSuggest, SourcesInOrder) {
  Shop sh;
  // A name with no usable words gives no best choice and no options.
  EXPECT_EQ(sh.data("/api/nkt/oktru/suggest?name=" + enc("арт 123")), R"({"best":null,"options":[]})");
  // The input that wordParts refuses sends the whole proposal to the fallback.
  EXPECT_TRUE(Shop::handedOver(sh.get("/api/nkt/oktru/suggest?name=" + enc("мишка \xE1\xB2\x80"))));

  // Two products with one OKTRU: one option, from the newest.
  sh.product("a1", {{"name", "Ботинки зимние"}, {"nkt_fields", R"({"oktru":"100-200-300-400"})"}});
  // Both active products share 100-200-300-400, so they give a single option. The inactive a3
  // contributes nothing.
  sh.product("a2", {{"name", "Ботинки летние"}, {"nkt_fields", R"({"oktru":"100-200-300-400"})"}});
  sh.product("a3", {{"name", "Ботинки старые"}, {"nkt_fields", R"({"oktru":"100-200-300-401"})"}, {"is_active", false}});
  // The later time makes "Ботинки летние" the newest product, so its name appears in "why". The
  // option's name falls back to the code, and its group is empty.
  sh.st.db.exec(bg(), "UPDATE products SET updated_at = '2024-01-02 00:00:00.000' WHERE name = 'Ботинки зимние'");
  sh.st.db.exec(bg(), "UPDATE products SET updated_at = '2024-01-03 00:00:00.000' WHERE name = 'Ботинки летние'");
  EXPECT_EQ(sh.data("/api/nkt/oktru/suggest?name=" + enc("Ботинки осенние")),
            R"({"best":{"code":"100-200-300-400","group":"","name":"100-200-300-400","why":"так заведён товар «Ботинки летние»"},)"
            R"("catalog":[],"options":[{"code":"100-200-300-400","group":"","name":"100-200-300-400","why":"так заведён товар «Ботинки летние»"}]})");

  // Groups, type and selected categories; the option takes the selected entry's name and group.
  sh.setSetting("nkt.selected_categories",
                R"([{"code":"500-600-700-800","name":"Игрушки мягкие плюшевые","groupCode":"500-600-700","group":"Мягкие",)"
                R"("keywords":["ПЛЮШ"]},{"code":"100-200-300-400","name":"Ботинки","groupSystem":"Обувь мужская"}])");
  // Type toys points at 100-200-300-401, with the stored name "Туфли мужские" and no branch.
  productType(sh, "toys", "Игрушки", "100-200-300-401", "Туфли мужские", nullptr);
  // The options come in source order: the product history, then a selected entry whose keyword
  // "ПЛЮШ" matches "плюшевые" regardless of case, then the type's category. The history option
  // takes the selected entry's name "Ботинки" and its groupSystem as the group.
  auto a = sh.get("/api/nkt/oktru/suggest?type=toys&name=" + enc("Ботинки плюшевые"));
  EXPECT_EQ(json::marshal(a.v["data"]["options"]),
            R"([{"code":"100-200-300-400","group":"Обувь мужская","name":"Ботинки","why":"так заведён товар «Ботинки летние»"},)"
            R"({"code":"500-600-700-800","group":"Мягкие","name":"Игрушки мягкие плюшевые","why":"подходит по словам группы «Мягкие»"},)"
            R"({"code":"100-200-300-401","group":"","name":"Туфли мужские","why":"категория вида «Игрушки»"}])");
  // When the options are empty, as for "Туфли женские", the catalog lists the dictionary's leaves
  // that share a close word, here "туфли". A name equal to a selected entry's word, as in
  // "Игрушки", proposes that entry as being in your categories.
  EXPECT_EQ(json::marshal(a.v["data"]["catalog"]), "[]");
  // Nothing proposes: the dictionary's leaves with a close word.
  EXPECT_EQ(sh.data("/api/nkt/oktru/suggest?name=" + enc("Туфли женские")),
            R"({"best":null,"catalog":[{"code":"100-200-300-401","name":"Туфли мужские"}],"options":[]})");
  // The selected categories by name.
  EXPECT_EQ(json::marshal(sh.get("/api/nkt/oktru/suggest?name=" + enc("Игрушки")).v["data"]["options"]),
            R"([{"code":"500-600-700-800","group":"Мягкие","name":"Игрушки мягкие плюшевые","why":"есть в ваших категориях"}])");

  // By type.
  productType(sh, "plain", "Без кода", nullptr, nullptr, nullptr);
  // Only a type with a branch lists items: the live children of its branch, 100-200-300-400 and
  // 100-200-300-401. A type with a code but no branch gives just the default.
  productType(sh, "shoes", "Обувь", "100-200-300-400", "Ботинки мужские кожаные", "100-200-300");
  // A type without a code and an unknown type both answer nulls and no items.
  EXPECT_EQ(sh.data("/api/nkt/oktru/by-type?type=plain"), R"({"branch":null,"default":null,"items":[]})");
  EXPECT_EQ(sh.data("/api/nkt/oktru/by-type?type=none"), R"({"branch":null,"default":null,"items":[]})");
  EXPECT_EQ(sh.data("/api/nkt/oktru/by-type?type=toys"), R"({"branch":null,"default":"100-200-300-401","items":[]})");
  EXPECT_EQ(sh.data("/api/nkt/oktru/by-type?type=shoes"),
            R"({"branch":"100-200-300","default":"100-200-300-400","defaultName":"Ботинки мужские кожаные","items":[)"
            R"({"code":"100-200-300-400","name":"Ботинки мужские кожаные"},{"code":"100-200-300-401","name":"Туфли мужские"}]})");
  // q narrows the branch items by name.
  EXPECT_EQ(sh.codes_in("/api/nkt/oktru/by-type?type=shoes&q=" + enc("туф"), "items"), "100-200-300-401");
}

TEST(NktSelect, AddSaveAndGroups) {
  Shop sh;
  // The fake bridge answers the legacy notice that follows each change to the OKTRU list.
  fakes::FakeBridge fb(sh.s->g->legacyClient());
  fb.reply("nkt-groups-invalidate", R"({"invalidated":true})");
  auto add = [&](const char* kind, const json::Value& body) { return sh.send("POST", std::string("/api/nkt/") + kind + "/selected/add", body); };
  EXPECT_EQ(sh.data("/api/nkt/oktru/selected"), "[]");
  // An empty OKTRU code and a TNVED code with no digits are refused with their own messages.
  EXPECT_EQ(add("oktru", json::Map{{"code", ""}}).message(), "Не передан код категории");
  EXPECT_EQ(add("tnved", json::Map{{"code", "abc"}}).message(), "Не передан код ТНВЭД");
  // An unknown code is 404 for OKTRU, as the status shows here.
  auto missing = add("oktru", json::Map{{"code", "999-999"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "Такой категории нет в справочнике Нацкаталога");
  EXPECT_EQ(add("tnved", json::Map{{"code", "1234567890"}}).message(), "Такого кода нет в справочнике ТНВЭД");
  // A code that is not a string goes to the fallback.
  EXPECT_TRUE(Shop::handedOver(add("oktru", json::Map{{"code", json::Array{}}})));

  // The code is trimmed. The item takes its parent as groupCode and the parent's name as
  // groupSystem, and its path joins the ancestor names with " › ".
  auto first = add("oktru", json::Map{{"code", " 100-200-300 "}});
  EXPECT_EQ(first.message(), "Категория добавлена в ваши категории");
  EXPECT_EQ(json::marshal(first.v["data"]),
            R"({"added":true,"item":{"code":"100-200-300","groupCode":"100-200","groupSystem":"Обувь","name":"Обувь мужская",)"
            R"("path":"Одежда и обувь › Обувь"},"total":1})");
  // A duplicate is not added and reports the reason "exists". The total stays at 1.
  auto again = add("oktru", json::Map{{"code", "100-200-300"}});
  EXPECT_EQ(again.message(), "Категория уже в вашем списке");
  EXPECT_EQ(json::marshal(again.v["data"]), R"({"added":false,"reason":"exists","total":1})");
  // A top-level code is its own group and has an empty path.
  EXPECT_EQ(json::marshal(add("oktru", json::Map{{"code", "100"}}).v["data"]["item"]),
            R"({"code":"100","groupCode":"100","groupSystem":"Одежда и обувь","name":"Одежда и обувь","path":""})");
  // Only the digits are kept, so "6403.99 90 00" becomes 6403999000. The group is its first six
  // digits, 640399.
  auto tn = add("tnved", json::Map{{"code", "6403.99 90 00"}});
  EXPECT_EQ(tn.message(), "Код добавлен в ваши коды ТНВЭД");
  EXPECT_EQ(json::marshal(tn.v["data"]["item"]),
            R"({"code":"6403999000","groupCode":"640399","groupSystem":"Коды 640399…","name":"Обувь прочая с верхом из кожи",)"
            R"("path":"Коды 640399… · 2"})");
  // Only the OKTRU changes notify the legacy side of the branch.
  EXPECT_EQ(fb.calls("nkt-groups-invalidate"), 2u);
  // Only the two OKTRU adds that added something notify: the first one and "100". The duplicate
  // and the TNVED add do not. The body carries the shop's branch id.
  EXPECT_EQ(fb.bodies("nkt-groups-invalidate")[0], json::parse("{\"branchId\":\"" + sh.st.branch + "\"}"));

  // Group settings: keywords cleaned, tnved set, the memory refreshed.
  auto meta = [&](const std::string& body) { return sh.call("PUT", "/api/nkt/oktru/group-meta", body); };
  // A missing group code is refused.
  EXPECT_EQ(meta(R"({"groupCode":""})").message(), "Не указана группа");
  auto broken = meta(R"({"groupCode":"100-200","keywords":["\ufffdбувь"]})");
  // A keyword containing the replacement character counts as lost encoding and gets a 400.
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.message(), "Слова записались нечитаемо (потеряна кодировка) — наберите их заново русскими буквами");
  // Keywords are trimmed, empties are dropped and case duplicates collapse to one stored word. The
  // group keeps tnved as typed, while the memory stores its digits, 640399. That goes to the
  // group's member 100-200-300 with source group and 1 hit.
  auto m = meta(R"({"groupCode":"100-200","keywords":[" обувь ","ОБУВЬ",""],"tnved":"6403.99"})");
  EXPECT_EQ(m.message(), "Настройки группы сохранены");
  EXPECT_EQ(json::marshal(m.v["data"][0]["keywords"]), R"(["ОБУВЬ"])");
  EXPECT_EQ(m.v["data"][0]["tnved"], json::Value("6403.99"));
  EXPECT_EQ(sh.one("SELECT tnved || ' ' || source || ' ' || hits FROM nkt_oktru_tnved WHERE oktru_code = '100-200-300'"),
            "640399 group 1");
  // A save without keywords or tnved keeps both, and still counts another hit.
  meta(R"({"groupCode":"100-200"})");  // keywords and tnved stay; each save adds a hit
  EXPECT_EQ(sh.one("SELECT hits FROM nkt_oktru_tnved WHERE oktru_code = '100-200-300'"), "2");
  // An unknown group with a null tnved leaves the list exactly as it was.
  EXPECT_EQ(json::marshal(meta(R"({"groupCode":"nope","tnved":null})").v["data"]), json::marshal(m.v["data"]));

  // Save a group's label; a later entry of the group inherits label, keywords and tnved.
  auto saved = sh.call("PUT", "/api/nkt/oktru/selected",
                       R"({"group":"100-200","groupName":" Мужская ","items":[{"code":"100-200-300","name":"Обувь М"},{"code":""},5]})");
  // The empty code and the bare number 5 are dropped. The count covers the whole list, which holds
  // 100-200-300 and 100. The saved item takes the trimmed group label and inherits the group's
  // keywords and tnved.
  EXPECT_EQ(saved.message(), "Отобрано категорий: 2");
  EXPECT_EQ(json::marshal(saved.v["data"][1]),
            R"({"code":"100-200-300","group":"Мужская","groupCode":"100-200","keywords":["ОБУВЬ"],"name":"Обувь М","tnved":"6403.99"})");
  // A later entry of group 100-200 picks up its label, keywords and tnved when it is added.
  EXPECT_EQ(json::marshal(add("oktru", json::Map{{"code", "100-200-301"}}).v["data"]["item"]),
            R"({"code":"100-200-301","group":"Мужская","groupCode":"100-200","groupSystem":"Обувь","keywords":["ОБУВЬ"],)"
            R"("name":"Обувь детская","path":"Одежда и обувь › Обувь","tnved":"6403.99"})");

  // The list reader: dictionary names, retired and missing entries.
  sh.setSetting("nkt.selected_categories",
                R"([{"code":"123"},{"code":"123-456"},{"code":"1234"},{"code":"100-200-301-400","name":"старое"},{"name":"без кода"}])");
  // Codes not in the dictionary are marked missing, and so is an entry without a code. A retired
  // code shows the dictionary name instead of the stored "старое".
  EXPECT_EQ(sh.data("/api/nkt/oktru/selected"),
            R"([{"code":"123","missing":true},{"code":"123-456","missing":true},{"code":"1234","missing":true},)"
            R"({"code":"100-200-301-400","name":"Сандалии детские","retired":true},{"missing":true,"name":"без кода"}])");
  // Saving group 123 drops its child 123-456 but keeps both plain "123" entries and "1234". It
  // then appends the saved item with groupCode 123, so four entries remain.
  sh.setSetting("nkt.selected_categories", R"([{"code":"123"},{"code":"123-456"},{"code":"1234"},{"code":"123"}])");
  auto g = sh.call("PUT", "/api/nkt/oktru/selected", R"({"group":"123","items":[{"code":"123","name":"Снова"}]})");
  EXPECT_EQ(g.message(), "Отобрано категорий: 4");
  EXPECT_EQ(sh.setting("nkt.selected_categories"),
            R"([{"code":"123"},{"code":"1234"},{"code":"123"},{"code":"123","groupCode":"123","name":"Снова"}])");
  // Replace with no items empties the TNVED list.
  auto rep = sh.call("PUT", "/api/nkt/tnved/selected", R"({"replace":true})");
  EXPECT_EQ(rep.message(), "Отобрано кодов ТНВЭД: 0");
  EXPECT_EQ(sh.setting("nkt.selected_tnved"), "[]");
  // A cashier may not add entries.
  EXPECT_EQ(sh.send("POST", "/api/nkt/oktru/selected/add", json::Map{{"code", "120"}}, sh.cashier).status, 403);

  // A failing notice is only logged.
  fb.refuse("nkt-groups-invalidate", 503, "занято");
  // A refused notice is only logged, so the add still succeeds.
  EXPECT_EQ(add("oktru", json::Map{{"code", "120"}}).message(), "Категория добавлена в ваши категории");
}

TEST(NktSelect, NoticeToTheLegacyServer) {
  Shop sh(false);
  fakes::FakeServer legacyServer;
  // Runs against a fake HTTP server through a real legacy client, instead of the fake bridge.
  legacyServer.on("POST /api/internal/nkt-groups-invalidate", fakes::Reply::json(200, R"({"success":true})"));
  legacy::Client lg(legacyServer.url(), sh.st.data + "/legacy");
  auto p = catalog::NewProducts(
      sh.st.db, &lg, [](net::ResponseWriter& w, net::Request&) { w.writeHeader(299); }, sh.st.install);
  catalog::nktGroupsInvalidate(*p, bg(), "b1");
  auto seen = legacyServer.requests("POST /api/internal/nkt-groups-invalidate");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body), json::parse(R"({"branchId":"b1"})"));
  // The notice must carry the X-Core-Bridge header.
  EXPECT_FALSE(seen[0].headers.get("X-Core-Bridge").empty());
  // A refusal is only logged.
  legacyServer.on("POST /api/internal/nkt-groups-invalidate", fakes::Reply::json(500, R"({"success":false})"));
  // A 500 answer does not throw, and the request is still sent.
  EXPECT_NO_THROW(catalog::nktGroupsInvalidate(*p, bg(), "b1"));
  EXPECT_EQ(legacyServer.requests("POST /api/internal/nkt-groups-invalidate").size(), 2u);
}

// Adds 20 new leaves from 20 threads at once. Every add must answer 200, and the stored list must
// keep all 20, so no add may overwrite another's write.
TEST(NktSelect, ConcurrentAddsAllSurvive) {
  Shop sh;
  std::vector<std::string> codes;
  for (int i = 0; i < 20; ++i) {
    std::string code = "900-900-900-" + std::to_string(900 + i);
    nkttest::Item it{"oktru", code.c_str(), "Товар"};
    nkttest::putItem(sh.st.db, it);
    codes.push_back(code);
  }
  std::vector<std::thread> th;
  std::vector<int> status(codes.size());
  for (size_t i = 0; i < codes.size(); ++i)
    th.emplace_back([&, i] { status[i] = sh.send("POST", "/api/nkt/oktru/selected/add", json::Map{{"code", codes[i]}}).status; });
  for (auto& t : th) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  auto list = json::parse(sh.setting("nkt.selected_categories"));
  EXPECT_EQ(list.size(), 20u);
}

TEST(NktMemory, RememberAndPropose) {
  Shop sh;
  auto remember = [&](const std::string& body) { return sh.call("POST", "/api/nkt/oktru/tnved", body); };
  // The OKTRU code is trimmed and the TNVED code keeps only its digits. Repeating the same pair
  // raises hits from 1 to 2.
  auto a = remember(R"({"oktru":" 123-456 ","tnved":"6403.99 9000"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Код запомнен для этой категории");
  EXPECT_EQ(a.v["data"]["hits"], json::Value(1));
  EXPECT_EQ(a.v["data"]["oktruCode"], json::Value("123-456"));
  EXPECT_EQ(a.v["data"]["tnved"], json::Value("6403999000"));
  EXPECT_EQ(remember(R"({"oktru":"123-456","tnved":"6403999000"})").v["data"]["hits"], json::Value(2));
  // A five-digit TNVED, an OKTRU code with a two-digit first segment, a twelve-digit TNVED and an
  // empty body are all refused with the same 400 message.
  for (const char* bad : {R"({"oktru":"123-456","tnved":"12345"})", R"({"oktru":"12-345","tnved":"6403999000"})",
                          R"({"oktru":"123-456","tnved":"640399900012"})", R"({})"}) {
    auto r = remember(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.message(), "Не удалось запомнить: проверьте категорию и код");
  }
  // An OKTRU value that is not a string goes to the fallback.
  EXPECT_TRUE(Shop::handedOver(remember(R"({"oktru":{},"tnved":"6403999000"})")));
  // Segments of four, three and seven digits with a six-digit TNVED are accepted.
  EXPECT_EQ(remember(R"({"oktru":"1234-567-8901234","tnved":"640399"})").status, 200);

  // A manual pair beats a more frequent cloud pair; exact at the code itself.
  sh.insert("nkt_oktru_tnved", {{"id", mysqldb::NewID()},
                                {"branch_id", sh.st.branch},
                                {"oktru_code", "100-200-300-400"},
                                {"tnved", "6404110000"},
                                {"source", "cloud"},
                                {"hits", 5},
                                {"updated_at", "2024-01-01 00:00:00.000"}});
  // The manual pair has 1 hit and the cloud pair 5, yet the manual pair wins, with exact true. The
  // cloud pair is still offered, with stores 5. At this point there are 4 pairs over 3 categories:
  // 123-456, 1234-567-8901234 and 100-200-300-400 twice.
  remember(R"({"oktru":"100-200-300-400","tnved":"6403999000"})");
  EXPECT_EQ(sh.data("/api/nkt/oktru/tnved?oktru=100-200-300-400"),
            R"({"candidates":[{"code":"6404110000","name":"Обувь спортивная","stores":5,"used":false},)"
            R"({"code":"6403999000","hits":1,"name":"Обувь прочая с верхом из кожи","used":true}],)"
            R"("categories":3,"exact":true,"pairs":4,"source":"manual","tnved":"6403999000"})");
  // A parent's pair: exact false; the dictionary proposes codes with a close word.
  remember(R"({"oktru":"500-600-700","tnved":"9503009900"})");
  // There is no pair for this leaf, so the pair of its parent 500-600-700 applies, with exact
  // false. The dictionary adds 9503007000, whose name shares the close words "мягкие" and
  // "плюшевые".
  auto child = sh.get("/api/nkt/oktru/tnved?oktru=500-600-700-800");
  EXPECT_EQ(child.v["data"]["tnved"], json::Value("9503009900"));
  EXPECT_EQ(child.v["data"]["exact"], json::Value(false));
  EXPECT_EQ(json::marshal(child.v["data"]["candidates"]),
            R"([{"code":"9503009900","hits":1,"name":"Игрушки мягкие прочие","used":true},)"
            R"({"code":"9503007000","name":"Игрушки плюшевые мягкие набивные","used":false}])");
  // A retired code: tnved null with it in retired.
  remember(R"({"oktru":"100-200-301","tnved":"6403510000"})");
  // The remembered code is retired, so tnved is null and the code is listed under retired. Two
  // more pairs give 6 pairs over 5 categories, the counts that the non-OKTRU query "12" answers
  // with, without proposals.
  auto old = sh.get("/api/nkt/oktru/tnved?oktru=100-200-301-400");
  EXPECT_EQ(old.v["data"]["tnved"], json::Value());
  EXPECT_EQ(json::marshal(old.v["data"]["retired"]), R"(["6403510000"])");
  // Not an OKTRU code: no proposal, the counts only.
  EXPECT_EQ(sh.data("/api/nkt/oktru/tnved?oktru=12"), R"({"candidates":[],"categories":5,"pairs":6,"tnved":null})");

  // The refresh from the groups: a group's first TNVED for the entries without their own.
  sh.setSetting("nkt.selected_categories",
                R"([{"code":"100-200-300-400","groupCode":"G","tnved":"640399"},{"code":"100-200-300-401","groupCode":"G",)"
                R"("tnved":"6403.91"},{"code":"100-200-301","groupCode":"G"},{"code":"120"},{"code":"bad","groupCode":"G"}])");
  // Even an unknown group triggers the refresh. Entries of group G without their own TNVED take
  // the group's first one, 640399. An entry's own "6403.91" is stored as 640391. "120", which has
  // no group, and the code "bad" are not written.
  EXPECT_EQ(sh.call("PUT", "/api/nkt/oktru/group-meta", R"({"groupCode":"none"})").status, 200);
  EXPECT_EQ(sh.one("SELECT GROUP_CONCAT(oktru_code || '=' || tnved || ':' || source, ' ') FROM "
                   "(SELECT * FROM nkt_oktru_tnved WHERE source = 'group' ORDER BY oktru_code)"),
            "100-200-300-400=640399:group 100-200-300-401=640391:group 100-200-301=640399:group");
  // A retired category can still be selected.
  EXPECT_EQ(sh.send("POST", "/api/nkt/oktru/selected/add", json::Map{{"code", "100-200-301-400"}}).v["data"]["added"],
            json::Value(true));

  // A failing write is the shared failure, not bad input.
  sh.st.db.exec(bg(), "CREATE TRIGGER nkt_refuse BEFORE INSERT ON nkt_oktru_tnved BEGIN SELECT RAISE(ABORT, 'запрещено'); END");
  // The trigger aborts every insert into the memory table. The answer is the shared 500 failure,
  // not the 400 for bad input.
  auto failed = remember(R"({"oktru":"120-130","tnved":"6403999000"})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.message().rfind("База кассы не ответила", 0), 0u) << failed.body;
}

}  // namespace
