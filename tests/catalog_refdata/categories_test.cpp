// Categories and custom card fields over HTTP against a real store.
#include <thread>

#include "shop.h"

namespace {

using refdatatest::Shop;

// Maps each element of a category array to its "name" member, in order, so a whole list's order
// can be compared with one parsed array.
json::Value ids(const json::Value& list) {
  json::Array out;
  for (const auto& c : list.asArray()) out.push_back(c["name"]);
  return out;
}

TEST(Categories, TreeFlatAndTheirRules) {
  Shop sh;
  auto empty = sh.get("/api/categories");
  EXPECT_EQ(empty.status, 200);
  // Compares exact bytes, so the envelope's member order (data, message, success) and the trailing
  // newline are fixed, not only the parsed values.
  EXPECT_EQ(empty.body, "{\"data\":[],\"message\":\"OK\",\"success\":true}\n");

  auto top = sh.send("POST", "/api/categories", json::Map{{"name", "Обувь"}});
  ASSERT_EQ(top.status, 201) << top.body;
  EXPECT_EQ(top.message(), "Категория создана");
  const std::string topId = top.v["data"]["id"].asString();
  // A top category's parentId equals a default-constructed json::Value, the same value the tests
  // use for members with no value.
  EXPECT_EQ(top.v["data"]["parentId"], json::Value());
  // The keys of a category keep their order.
  EXPECT_NE(top.body.find("{\"id\":\"" + topId + "\",\"branchId\":\"" + sh.st.branch + "\",\"parentId\":null,\"name\":\"Обувь\",\"createdAt\":\""), std::string::npos) << top.body;

  auto child = sh.send("POST", "/api/categories", json::Map{{"name", "Кеды"}, {"parentId", topId}});
  ASSERT_EQ(child.status, 201) << child.body;
  // The parent given here is itself a child, so a third level is refused with 400 and the
  // two-level message.
  auto grand = sh.send("POST", "/api/categories", json::Map{{"name", "Низкие"}, {"parentId", child.v["data"]["id"]}});
  EXPECT_EQ(grand.status, 400);
  EXPECT_EQ(grand.message(), "Категории только двухуровневые");
  // An unknown parent id gets a separate message, so the parent is looked up before the level
  // check can apply.
  EXPECT_EQ(sh.send("POST", "/api/categories", json::Map{{"name", "X"}, {"parentId", "nope"}}).message(),
            "Родительская категория не найдена");

  // A shared top category takes children from any branch; another branch's
  // parent makes a child that is flat only.
  sh.insert("categories", {{"id", "cshared0000000000000000a"}, {"name", "Общая"}});
  // Rows for the second branch are written straight to the table, so no route rules apply to them.
  const std::string other = sh.otherBranch();
  // "Чужая" belongs to the other branch and "Сирота" is a local child of it; the flat list below
  // shows the child but not its parent, and the tree shows neither.
  sh.insert("categories", {{"id", "cforeign000000000000000a"}, {"branch_id", other}, {"name", "Чужая"}});
  sh.insert("categories", {{"id", "corphan0000000000000000a"}, {"branch_id", sh.st.branch},
                           {"parent_id", "cforeign000000000000000a"}, {"name", "Сирота"}});
  // The shared row has no branch_id, and a child may still be created under it.
  EXPECT_EQ(sh.send("POST", "/api/categories", json::Map{{"name", "Под общей"}, {"parentId", "cshared0000000000000000a"}}).status, 201);
  // Two of one name are both kept; blanks pass as a name on create.
  EXPECT_EQ(sh.send("POST", "/api/categories", json::Map{{"name", "Обувь"}}).status, 201);
  // A name of three spaces is accepted on create, while the same name on update at the PUT below
  // is refused.
  EXPECT_EQ(sh.send("POST", "/api/categories", json::Map{{"name", "   "}}).status, 201);

  auto flat = sh.get("/api/categories/flat");
  // Seven names sorted by name: both "Обувь" rows, the shared top, the orphan, and the blank name
  // sorted first; only the other branch's "Чужая" is missing.
  EXPECT_EQ(ids(flat.v["data"]), json::parse(R"(["   ","Кеды","Обувь","Обувь","Общая","Под общей","Сирота"])"));
  auto tree = sh.get("/api/categories");
  std::string names;
  // Flattens the tree to "name(child,child,)" so one string pins the top-level order and each
  // node's children.
  for (const auto& n : tree.v["data"].asArray()) {
    names += n["name"].asString() + "(";
    for (const auto& c : n["children"].asArray()) names += c["name"].asString() + ",";
    names += ")";
  }
  // "Сирота" does not appear because its parent is not in this branch's tree, and the second
  // "Обувь" has no children.
  EXPECT_EQ(names, "   ()Обувь(Кеды,)Обувь()Общая(Под общей,)");

  // Bodies that are not JSON, have a non-string name, are an array, or lack a name all get the
  // same 400 and name message.
  for (const char* body : {"not json", "{\"name\":5}", "[1]", "{}"}) {
    auto a = sh.call("POST", "/api/categories", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.message(), "Укажите название категории") << body;
  }
}

TEST(Categories, UpdateAndRemove) {
  Shop sh;
  auto top = sh.send("POST", "/api/categories", json::Map{{"name", "Игрушки"}}).v["data"];
  const std::string id = top["id"].asString();
  // Unlike create, a blank name on update is refused.
  EXPECT_EQ(sh.send("PUT", "/api/categories/" + id, json::Map{{"name", "   "}}).message(), "Укажите название категории");
  // A missing, null or non-string name is ignored on update: 200 with the old name kept.
  for (const char* body : {"{}", "{\"name\":null}", "{\"name\":7}"}) {
    auto a = sh.call("PUT", "/api/categories/" + id, body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.message(), "Категория обновлена");
    EXPECT_EQ(a.v["data"]["name"], json::Value("Игрушки"));
  }
  auto renamed = sh.send("PUT", "/api/categories/" + id, json::Map{{"name", " Куклы "}});
  // The new name is stored untrimmed, with its spaces.
  EXPECT_EQ(renamed.v["data"]["name"], json::Value(" Куклы "));
  EXPECT_EQ(sh.send("PUT", "/api/categories/nope", json::Map{{"name", "x"}}).status, 404);

  // A child in another branch blocks the removal; so does an inactive product.
  const std::string other = sh.otherBranch();
  // A child in another branch still blocks removal, so the child check is not limited to the
  // caller's branch.
  sh.insert("categories", {{"id", "cchildother00000000000a"}, {"branch_id", other}, {"parent_id", id}, {"name", "Ч"}});
  EXPECT_EQ(sh.call("DELETE", "/api/categories/" + id).message(), "Сначала удалите дочерние категории");
  // The blocking child is removed directly so the product check below is tested on its own.
  sh.st.db.exec(refdatatest::bg(), "DELETE FROM categories WHERE id = 'cchildother00000000000a'");
  // An inactive product counts as well.
  sh.product("a1", {{"name", "Старый"}, {"category_id", id}, {"is_active", false}});
  EXPECT_EQ(sh.call("DELETE", "/api/categories/" + id).message(), "В категории есть товары");
  sh.st.db.exec(refdatatest::bg(), "DELETE FROM products WHERE category_id = ?", id);
  auto gone = sh.call("DELETE", "/api/categories/" + id);
  EXPECT_EQ(gone.status, 200);
  // On success, data is null and the body is compared byte for byte.
  EXPECT_EQ(gone.body, "{\"data\":null,\"message\":\"Категория удалена\",\"success\":true}\n");
  // A second removal of the same id gets the not-found message.
  EXPECT_EQ(sh.call("DELETE", "/api/categories/" + id).message(), "Категория не найдена");
  // Without the key.
  EXPECT_EQ(sh.send("POST", "/api/categories", json::Map{{"name", "x"}}, sh.cashier).status, 403);
}

// Like ids, but it collects each element's "code" member.
json::Value codes(const json::Value& list) {
  json::Array out;
  for (const auto& a : list.asArray()) out.push_back(a["code"]);
  return out;
}

TEST(Attributes, BuiltInFieldsByProfile) {
  {
    Shop sh;  // default "auto" without a niche: kids clothing, a type is required
    auto a = sh.get("/api/product-attributes");
    ASSERT_EQ(a.status, 200) << a.body;
    // Default profile: three built-in fields in this order; the audience field carries 8 options
    // and the season field points at the "seasons" dictionary.
    EXPECT_EQ(codes(a.v["data"]), json::parse(R"(["catalog","season","audience"])"));
    EXPECT_EQ(a.v["data"][2]["options"].size(), 8u);
    EXPECT_EQ(a.v["data"][1]["dictionaryKey"], json::Value("seasons"));
    // The first list read also writes the built-in fields to the table, not only the response.
    EXPECT_EQ(sh.one("SELECT COUNT(*) FROM product_attributes"), "3");
  }
  {
    Shop sh;  // grocery: only the field for every profile; Пол/pol stands for "audience"
    sh.setSetting("store.industry_profile", "\"grocery\"");
    auto a = sh.get("/api/product-attributes");
    // Under the grocery profile only "catalog" is added.
    EXPECT_EQ(codes(a.v["data"]), json::parse(R"(["catalog"])"));
  }
  {
    Shop sh;
    // The existing "pol" field stands in for the audience built-in, so audience is not added;
    // "category" stays as an ordinary field.
    sh.insert("product_attributes", {{"id", "cattr1"}, {"branch_id", sh.st.branch}, {"code", "pol"}, {"label", " Пол "},
                                     {"sort_order", 0}, {"updated_at", "2024-01-01 00:00:00.000"}});
    sh.insert("product_attributes", {{"id", "cattr2"}, {"branch_id", sh.st.branch}, {"code", "category"},
                                     {"label", "Категория"}, {"sort_order", 1}, {"updated_at", "2024-01-01 00:00:00.000"}});
    // Two first reads at once make the fields once.
    std::thread t([&] { sh.get("/api/product-attributes"); });
    auto a = sh.get("/api/product-attributes");
    t.join();
    // all=true also lists inactive fields.
    auto all = sh.get("/api/product-attributes?all=true");
    EXPECT_EQ(codes(all.v["data"]), json::parse(R"(["pol","category","catalog","season"])")) << all.body;
    // The added built-ins come after the existing orders 0 and 1: catalog gets 2 and season gets
    // 3.
    EXPECT_EQ(sh.one("SELECT sort_order FROM product_attributes WHERE code = 'season'"), "3");
  }
}

TEST(Attributes, CreateUpdateRemove) {
  Shop sh;
  sh.setSetting("store.industry_profile", "\"grocery\"");
  // No list read has run under this profile, so the table holds no built-in fields yet; that is
  // why the sort order below is 0.
  auto made = sh.send("POST", "/api/product-attributes", json::Map{{"label", "  Цвет ткани "}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.message(), "Поле создано");
  EXPECT_EQ(made.body.substr(0, made.body.find("\"label\"")),
            "{\"data\":{\"id\":\"" + made.v["data"]["id"].asString() + "\",\"code\":\"tsvet_tkani\",");
  EXPECT_EQ(made.v["data"]["type"], json::Value("string"));
  EXPECT_EQ(made.v["data"]["showOnCreate"], json::Value(true));
  EXPECT_EQ(made.v["data"]["required"], json::Value(false));
  EXPECT_EQ(made.v["data"]["sortOrder"].asInt(), 0);  // the list read never ran: no built-in fields yet

  // A code given by the client is lowercased, so the second "Brand" clashes with "brand" and gets
  // 409.
  EXPECT_EQ(sh.send("POST", "/api/product-attributes", json::Map{{"label", "Бренд"}, {"code", "Brand"}}).status, 201);
  auto twice = sh.send("POST", "/api/product-attributes", json::Map{{"label", "Бренд 2"}, {"code", "Brand"}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.message(), "Поле с кодом «brand» уже существует");
  // On create, a blank label is refused.
  EXPECT_EQ(sh.send("POST", "/api/product-attributes", json::Map{{"label", " "}}).message(), "Укажите название поля");

  auto sel = sh.send("POST", "/api/product-attributes",
                     json::parse(R"({"label":"Материал","type":"select","options":[" хлопок ","",5,null,"лён","лён"],
                                    "sortOrder":"3.9","showOnCreate":0,"required":"да"})"));
  ASSERT_EQ(sel.status, 201) << sel.body;
  // Options are trimmed, empty strings and null are dropped, 5 becomes "5", and the repeated "лён"
  // is kept twice.
  EXPECT_EQ(sel.v["data"]["options"], json::parse(R"(["хлопок","5","лён","лён"])"));
  // The string "3.9" becomes 3. Numeric 0 does not turn showOnCreate off, and "да" does not turn
  // required on.
  EXPECT_EQ(sel.v["data"]["sortOrder"].asInt(), 3);
  EXPECT_EQ(sel.v["data"]["showOnCreate"], json::Value(true));
  EXPECT_EQ(sel.v["data"]["required"], json::Value(false));
  auto neg = sh.send("POST", "/api/product-attributes", json::parse(R"({"label":"Ш","type":"color","sortOrder":-2.5})"));
  // An unknown type falls back to string, and -2.5 truncates toward zero to -2.
  EXPECT_EQ(neg.v["data"]["type"], json::Value("string"));
  EXPECT_EQ(neg.v["data"]["sortOrder"].asInt(), -2);
  auto plainSelect = sh.send("POST", "/api/product-attributes", json::parse(R"({"label":"В","type":"select","sortOrder":"x"})"));
  EXPECT_EQ(plainSelect.v["data"]["options"], json::parse("[]"));
  // A select field with no options gets []; a sortOrder that is not a number falls back to a
  // computed order, 4 here.
  EXPECT_EQ(plainSelect.v["data"]["sortOrder"].asInt(), 4);

  const std::string sid = sel.v["data"]["id"].asString();
  // On update, a select with no options keeps the stored options, and a non-numeric sortOrder
  // keeps 3. This differs from create.
  auto keep = sh.send("PUT", "/api/product-attributes/" + sid, json::parse(R"({"type":"select","sortOrder":"abc"})"));
  EXPECT_EQ(keep.message(), "Поле обновлено");
  EXPECT_EQ(keep.v["data"]["options"], json::parse(R"(["хлопок","5","лён","лён"])"));
  EXPECT_EQ(keep.v["data"]["sortOrder"].asInt(), 3);  // not a number: the order stays
  // Switching to number clears the options. An empty label is accepted on update. An array
  // sortOrder gives 0.
  auto num = sh.send("PUT", "/api/product-attributes/" + sid, json::parse(R"({"type":"number","label":"","sortOrder":[1]})"));
  EXPECT_EQ(num.v["data"]["options"], json::parse("[]"));
  EXPECT_EQ(num.v["data"]["label"], json::Value(""));
  EXPECT_EQ(num.v["data"]["sortOrder"].asInt(), 0);
  // An unknown id gives 404 even when the body is empty.
  EXPECT_EQ(sh.send("PUT", "/api/product-attributes/nope", json::Map{}).status, 404);
  EXPECT_EQ(sh.send("PUT", "/api/product-attributes/" + sid, json::Map{{"isActive", false}}).status, 200);
  // Only the literal all=true lists the inactive "Материал"; all=1 returns the 5 active fields,
  // "catalog" included, which this first list read adds.
  EXPECT_EQ(sh.get("/api/product-attributes?all=1").v["data"].size(), 5u);
  EXPECT_EQ(sh.get("/api/product-attributes?all=true").v["data"].size(), 6u);

  // The wipe: a column code clears the column, another code its member only.
  std::string p1 = sh.product("w1", {{"name", "A"}, {"brand", "Nike"},
                                     {"attributes", sqlitedb::RawJson{R"({"catalog":"x","tsvet_tkani":"красный"})"}}});
  std::string p2 = sh.product("w2", {{"name", "B"}, {"brand", "Puma"}}, sh.otherBranch());
  const std::string brandId = sh.one("SELECT id FROM product_attributes WHERE code = 'brand'");
  // Wiping "brand" clears the products.brand column, but only for this branch's goods; p2 keeps
  // its value.
  auto wiped = sh.call("DELETE", "/api/product-attributes/" + brandId + "?wipe=true");
  EXPECT_EQ(wiped.message(), "Поле удалено навсегда, значения стёрты");
  EXPECT_EQ(sh.one("SELECT brand FROM products WHERE id = ?", p1), "");
  EXPECT_EQ(sh.one("SELECT brand FROM products WHERE id = ?", p2), "Puma");
  auto custom = sh.call("DELETE", "/api/product-attributes/" + made.v["data"]["id"].asString() + "?wipe=true");
  EXPECT_EQ(custom.status, 200) << custom.body;
  // Wiping a custom code removes only that member from the attributes JSON.
  EXPECT_EQ(sh.one("SELECT attributes FROM products WHERE id = ?", p1), "{\"catalog\":\"x\"}");
  // A code outside the safe form refuses the wipe and keeps the field.
  sh.insert("product_attributes", {{"id", "cbadcode"}, {"branch_id", sh.st.branch}, {"code", "a-b"}, {"label", "AB"},
                                   {"updated_at", "2024-01-01 00:00:00.000"}});
  // The wipe is refused for a code such as "a-b", and the field stays.
  auto badCode = sh.call("DELETE", "/api/product-attributes/cbadcode?wipe=true");
  EXPECT_EQ(badCode.status, 400);
  EXPECT_EQ(badCode.message(), "Код поля содержит недопустимые символы — обратитесь в поддержку");
  // Without wipe, the same field is removed.
  EXPECT_EQ(sh.call("DELETE", "/api/product-attributes/cbadcode").message(), "Поле удалено навсегда");
  // Three removals are logged: brand, tsvet_tkani and the "a-b" field; the refused wipe adds no
  // entry.
  EXPECT_EQ(sh.one("SELECT COUNT(*) FROM audit_logs WHERE action = 'product_attr.delete'"), "3");
  EXPECT_EQ(sh.send("POST", "/api/product-attributes", json::Map{{"label", "x"}}, sh.cashier).status, 403);
}

}  // namespace
