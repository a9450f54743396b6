// The list's word and code search on a store of a few thousand generated
// products against a plain reference: every search text gives the same
// ids, in the same order, and the same total as the search condition
// evaluated in the test over the same rows (fold both sides, then LIKE).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/product/productlist.h"
#include "fakes/binary.h"
#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"
#include "sqlitedb/likeref.h"
#include "sqlitedb/searchindex.h"
#include "sqlitedb/seed.h"

namespace {

platform::Context bg() { return platform::Context::background(); }

struct Product {
  std::string id, name, brand, barcode, gtin, shortCode, created;
  std::vector<std::string> extra;
};

std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string asciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The search condition of the list, evaluated on one product.
bool refSearch(const Product& p, const std::string& t) {
  using zktest::refLike;
  auto like = [](const std::string& v, const std::string& pat) { return !v.empty() && refLike(v, pat); };
  auto extra = [&](const std::string& pat) {
    return std::any_of(p.extra.begin(), p.extra.end(), [&](const std::string& b) { return refLike(b, pat); });
  };
  if (allDigits(t))
    return like(p.name, "%" + t + "%") || like(p.barcode, t + "%") || like(p.gtin, t + "%") || extra(t + "%") ||
           like(p.shortCode, t + "%");
  std::vector<std::string> words;
  for (size_t at = 0; at <= t.size();) {
    const size_t sp = std::min(t.find(' ', at), t.size());
    if (sp > at) words.push_back(t.substr(at, sp - at));
    at = sp + 1;
  }
  bool name = true;
  if (words.size() < 2) {
    name = like(p.name, "%" + t + "%");
  } else {
    for (const auto& w : words) name = name && (like(p.name, "%" + w + "%") || like(p.brand, "%" + w + "%"));
  }
  return name || like(p.barcode, t + "%") || like(p.gtin, t + "%") || like(p.brand, "%" + t + "%") ||
         extra(t + "%") || (!p.shortCode.empty() && asciiUpper(p.shortCode) == asciiUpper(t));
}

class ListSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(fakes::tempDir("zk-search"));
    db = new sqlitedb::DB(sqlitedb::Open(*dir + "/store.db"));
    sqlitedb::Seed(bg(), *db, 4);
    branch = new std::string(db->queryRow(bg(), "SELECT id FROM branches ORDER BY id LIMIT 1")->values().at(0).asText());
    products = new std::vector<Product>(generate());
    auto tx = db->begin(bg());
    for (const Product& p : *products) {
      tx.exec(bg(),
              "INSERT INTO products (id, branch_id, name, brand, barcode, gtin, short_code, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              p.id, *branch, p.name, p.brand.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.brand),
              p.barcode.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.barcode),
              p.gtin.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.gtin),
              p.shortCode.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.shortCode), p.created, p.created);
      for (size_t k = 0; k < p.extra.size(); ++k)
        tx.exec(bg(), "INSERT INTO product_barcodes (id, product_id, barcode) VALUES (?, ?, ?)",
                p.id + "b" + std::to_string(k), p.id, p.extra[k]);
    }
    tx.commit();
    service = new std::shared_ptr<catalog::Products>(
        catalog::NewProducts(*db, nullptr, [](net::ResponseWriter&, net::Request&) {}, *dir));
  }
  static void TearDownTestSuite() {
    delete service;
    db->close();
    delete db;
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    delete dir;
    delete branch;
    delete products;
  }

  // Names and brands from Cyrillic, Latin and Kazakh words in any case, with
  // ё/Ё, digits, "%" and "_"; created times repeat so that the id decides
  // the order among equals.
  static std::vector<Product> generate() {
    const std::vector<std::string> words = {
        "молоко", "Молоко", "МОЛОКО", "ёлка",   "Ёлка",   "елка",    "Домик",  "домик", "Milk",  "milk",
        "MILK",   "Қазақ",  "қазақ",  "үй",     "ҮЙ",     "інжир",   "Інжир",  "100%",  "50%",   "a_b",
        "a-b",    "1л",     "2Л",     "сок",    "Сок",    "жидкий",  "свежий", "Chai",  "ЧАЙ",   "ёж",
        "ЁЖ",     "ежевика", "Ağa",   "İstanbul", "x_y%z", "Кефир",  "kefir",  "12345", "00123", "ҰН"};
    const std::vector<std::string> brands = {"", "", "Фуд", "Домик в деревне", "ALTYN", "Береке", "Шыраq",
                                             "Ёлочка", "milk&co", "Қ-Маркет", "100% Сок"};
    std::mt19937 rnd(11);
    std::vector<Product> out;
    for (int i = 0; i < 3000; ++i) {
      Product p;
      char id[32];
      std::snprintf(id, sizeof id, "cs%022d", i);
      p.id = id;
      const int n = 1 + static_cast<int>(rnd() % 3);
      for (int k = 0; k < n; ++k) p.name += (k ? " " : "") + words[rnd() % words.size()];
      if (rnd() % 4 == 0) p.name += " " + std::to_string(rnd() % 1000);
      p.brand = brands[rnd() % brands.size()];
      char code[32];
      std::snprintf(code, sizeof code, "48700%08d", static_cast<int>(rnd() % 100000000));
      if (rnd() % 10) p.barcode = code;
      if (rnd() % 3 == 0) p.gtin = "0" + std::string(code);
      if (rnd() % 5 == 0) p.shortCode = std::to_string(10000 + i);
      if (rnd() % 40 == 0) p.shortCode = std::string("AB") + static_cast<char>('2' + i % 8) + "C" + std::to_string(i);
      if (rnd() % 10 == 0) p.extra.push_back("2000" + std::to_string(100000 + rnd() % 900000));
      char created[32];
      std::snprintf(created, sizeof created, "2024-%02d-%02d 10:00:00.000", 1 + i % 12, 1 + (i / 12) % 28);
      p.created = created;
      out.push_back(std::move(p));
    }
    return out;
  }

  static std::string* dir;
  static sqlitedb::DB* db;
  static std::string* branch;
  static std::vector<Product>* products;
  static std::shared_ptr<catalog::Products>* service;
};
std::string* ListSearch::dir = nullptr;
sqlitedb::DB* ListSearch::db = nullptr;
std::string* ListSearch::branch = nullptr;
std::vector<Product>* ListSearch::products = nullptr;
std::shared_ptr<catalog::Products>* ListSearch::service = nullptr;

}  // namespace

TEST_F(ListSearch, SameRowsOrderAndTotalsAsTheReference) {
  // Texts as a till sends them: one word, two words, case and ё variants,
  // Kazakh letters, "%" and "_" with their LIKE meaning, a word that is only
  // "%", a trailing blank, an empty word between two blanks, codes.
  const std::vector<std::string> searches = {
      "молоко", "МОЛОКО", "Ёлка", "елка", "ЁЖ", "молоко домик", "домик молоко", "milk 1Л", "қазақ", "ҚАЗАҚ",
      "Үй", "ІНЖИР", "%", "_", "молоко %", "%%", "100%", "a_b", "x_y", "_ж", "молоко ", "молоко  домик",
      " milk", "Домик в", "ALTYN milk", "ağa", "İSTANBUL", "istanbul", "ежевика", "487", "48700", "0487",
      "2000", "1000", "12345", "10007", "ab2c", "AB3C", "ЧАЙ chai", "zz", "1л",
  };
  std::vector<const Product*> byNewest;
  for (const Product& p : *products) byNewest.push_back(&p);
  std::sort(byNewest.begin(), byNewest.end(), [](const Product* a, const Product* b) {
    return a->created != b->created ? a->created > b->created : a->id > b->id;
  });
  for (const std::string& s : searches) {
    auto q = catalog::expressQuery("search=" + pct(s) + "&limit=2000");
    ASSERT_TRUE(q) << s;
    const std::string t = q->at("search");
    std::vector<std::string> want;
    for (const Product* p : byNewest)
      if (refSearch(*p, t)) want.push_back(p->id);
    json::Map data = catalog::listData(**service, bg(), *q, *branch);
    std::vector<std::string> got;
    for (const auto& it : (*data.get("items")).asArray()) got.push_back(it["id"].asString());
    const std::vector<std::string> first(want.begin(), want.begin() + static_cast<long>(std::min<size_t>(want.size(), 2000)));
    EXPECT_EQ(got, first) << "search " << s;
    EXPECT_EQ((*data.get("total")).asInt(), static_cast<int64_t>(want.size())) << "search " << s;

    // A later page of a few rows, with the totals block counting all.
    auto q2 = catalog::expressQuery("search=" + pct(s) + "&limit=7&page=3&summary=1");
    json::Map page = catalog::listData(**service, bg(), *q2, *branch);
    std::vector<std::string> got2, want2;
    for (const auto& it : (*page.get("items")).asArray()) got2.push_back(it["id"].asString());
    for (size_t k = 14; k < want.size() && k < 21; ++k) want2.push_back(want[k]);
    EXPECT_EQ(got2, want2) << "search " << s << " page 3";
    EXPECT_EQ((*page.get("total")).asInt(), static_cast<int64_t>(want.size())) << "search " << s;
    EXPECT_EQ((*page.get("summary"))["count"].asDouble(), static_cast<double>(want.size())) << "search " << s;
  }
}

namespace {

// A small store written with plain SQL, as any writer of the file would:
// after each write the list's search must give what the reference gives.
class SearchIndexWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fakes::tempDir("zk-search-writes");
    db = sqlitedb::Open(dir + "/store.db");
    sqlitedb::Seed(bg(), db, 4);
    branch = db.queryRow(bg(), "SELECT id FROM branches ORDER BY id LIMIT 1")->values().at(0).asText();
    service = catalog::NewProducts(db, nullptr, [](net::ResponseWriter&, net::Request&) {}, dir);
  }
  void TearDown() override {
    service.reset();
    db.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void insert(const Product& p) {
    db.exec(bg(),
            "INSERT INTO products (id, branch_id, name, brand, barcode, short_code, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            p.id, branch, p.name, p.brand.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.brand),
            p.barcode.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.barcode),
            p.shortCode.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.shortCode), p.created, p.created);
    model.push_back(p);
  }
  Product& find(const std::string& id) {
    return *std::find_if(model.begin(), model.end(), [&](const Product& p) { return p.id == id; });
  }

  // Every text gives exactly the reference's products (newest first).
  void expectSearches(const std::string& step) {
    const std::vector<std::string> texts = {"молоко", "ёлка",     "ЕЛКА", "kefir", "sour", "4870", "2000555",
                                            "AB7C",   "молоко кефир", "кефир", "ista", "ЖЕЛТЫЙ", "123"};
    std::vector<const Product*> byNewest;
    for (const Product& p : model) byNewest.push_back(&p);
    std::sort(byNewest.begin(), byNewest.end(), [](const Product* a, const Product* b) {
      return a->created != b->created ? a->created > b->created : a->id > b->id;
    });
    for (const std::string& t : texts) {
      std::vector<std::string> want, got;
      for (const Product* p : byNewest)
        if (refSearch(*p, t)) want.push_back(p->id);
      auto q = catalog::expressQuery("search=" + pct(t) + "&limit=100&summary=1");
      json::Map data = catalog::listData(*service, bg(), *q, branch);
      for (const auto& it : (*data.get("items")).asArray()) got.push_back(it["id"].asString());
      EXPECT_EQ(got, want) << step << ": search " << t;
      EXPECT_EQ((*data.get("summary"))["count"].asDouble(), static_cast<double>(want.size())) << step << ": " << t;
    }
  }

  std::string dir, branch;
  sqlitedb::DB db;
  std::shared_ptr<catalog::Products> service;
  std::vector<Product> model;
};

}  // namespace

TEST_F(SearchIndexWrites, EveryWriteKeepsTheSearchRight) {
  insert({"p1", "Молоко 3,2%", "Домик", "4870001", "", "", "2024-01-01 10:00:00.000", {}});
  insert({"p2", "Ёлка искусственная", "", "", "", "AB7C", "2024-01-02 10:00:00.000", {}});
  insert({"p3", "Kefir", "İstanbul Süt", "4870002", "", "", "2024-01-03 10:00:00.000", {}});
  expectSearches("inserted");

  db.exec(bg(), "UPDATE products SET name = ? WHERE id = 'p3'", std::string("Кефир ЖЁЛТЫЙ"));
  find("p3").name = "Кефир ЖЁЛТЫЙ";
  db.exec(bg(), "UPDATE products SET qty = 5 WHERE id = 'p1'");  // not a searched text
  expectSearches("renamed");

  db.exec(bg(), "INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('b1', 'p2', '2000555001')");
  find("p2").extra = {"2000555001"};
  expectSearches("extra barcode added");

  db.exec(bg(), "UPDATE product_barcodes SET product_id = 'p1' WHERE id = 'b1'");
  find("p2").extra.clear();
  find("p1").extra = {"2000555001"};
  expectSearches("extra barcode moved");

  db.exec(bg(), "DELETE FROM product_barcodes WHERE id = 'b1'");
  find("p1").extra.clear();
  expectSearches("extra barcode removed");

  // A replace deletes and inserts again without the delete trigger.
  db.exec(bg(),
          "REPLACE INTO products (id, branch_id, name, barcode, created_at, updated_at) VALUES ('p1', ?, "
          "'Sour cream', '1234', '2024-01-01 10:00:00.000', '2024-01-01 10:00:00.000')",
          branch);
  find("p1") = Product{"p1", "Sour cream", "", "1234", "", "", "2024-01-01 10:00:00.000", {}};
  expectSearches("replaced");

  db.exec(bg(), "UPDATE products SET id = 'p9' WHERE id = 'p2'");
  find("p2").id = "p9";
  db.exec(bg(), "DELETE FROM products WHERE id = 'p3'");
  model.erase(std::remove_if(model.begin(), model.end(), [](const Product& p) { return p.id == "p3"; }), model.end());
  expectSearches("id changed and deleted");
  EXPECT_EQ(db.queryRow(bg(), "SELECT COUNT(*) FROM product_search_keys")->values().at(0).asInt(),
            db.queryRow(bg(), "SELECT COUNT(*) FROM products")->values().at(0).asInt());
}

TEST_F(SearchIndexWrites, AStoreWithoutTheIndexSearchesAndGainsItOnItsNextOpen) {
  insert({"p1", "Молоко", "", "4870001", "", "", "2024-01-01 10:00:00.000", {}});
  insert({"p2", "ёлка", "Кефир", "", "", "", "2024-01-02 10:00:00.000", {}});
  db.exec(bg(),
          "DROP TRIGGER product_search_ai; DROP TRIGGER product_search_au; DROP TRIGGER product_search_ad; "
          "DROP TRIGGER product_search_bi; DROP TRIGGER product_search_bu; DROP TRIGGER product_search_bd; "
          "DROP TABLE product_search; DROP TABLE product_search_keys");
  EXPECT_FALSE(sqlitedb::hasProductSearch(bg(), db));
  insert({"p3", "Молоко кефир", "", "", "", "", "2024-01-03 10:00:00.000", {}});
  expectSearches("without the index");

  service.reset();
  db.close();
  db = sqlitedb::Open(dir + "/store.db");
  service = catalog::NewProducts(db, nullptr, [](net::ResponseWriter&, net::Request&) {}, dir);
  EXPECT_TRUE(sqlitedb::hasProductSearch(bg(), db));
  expectSearches("index built on open");
}

TEST(SearchIndexMatch, RunsOfThreeOrMoreAreLookedUpInEverySpelling) {
  // Nothing to look up: every product is a candidate.
  for (const std::string p : {"%", "%мо%", "%a_b%", "%\\%%", "_%__%"})
    EXPECT_EQ(sqlitedb::productSearchMatch({{p}}), "") << p;
  // One alternative without a run leaves nothing to narrow.
  EXPECT_EQ(sqlitedb::productSearchMatch({{"%молоко%"}, {"%мо%"}}), "");
  // Case and ё spellings of a folded trigram.
  const std::string m = sqlitedb::productSearchMatch({{"%ёлк%"}});
  for (const std::string form : {"\"елк\"", "\"ёлк\"", "\"ЁЛК\"", "\"Елк\"", "\"ЕЛК\""})
    EXPECT_NE(m.find(form), std::string::npos) << form << " in " << m;
  // An escaped "%" is a literal; a quote is doubled for the index's syntax.
  EXPECT_NE(sqlitedb::productSearchMatch({{"%10\\%%"}}).find("\"10%\""), std::string::npos);
  EXPECT_NE(sqlitedb::productSearchMatch({{"%a\"b%"}}).find("\"a\"\"b\""), std::string::npos);
}
