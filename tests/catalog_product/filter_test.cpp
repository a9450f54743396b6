// The list filter's SQL texts and arguments, the margin percent and the
// query gate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalog/product/productfilter.h"
#include "catalog/product/productlist.h"
#include "catalog/product/productmove.h"
#include "catalog/core/productread.h"

using catalog::buildFilter;
using catalog::QueryValues;

namespace {

// Arguments as texts for comparison: texts as they are, truth values as
// true/false, numbers in decimal.
std::vector<std::string> argTexts(const sqlitedb::Args& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    switch (a.kind()) {
      case sqlitedb::Arg::Kind::Bool: out.push_back(a.intValue() ? "true" : "false"); break;
      case sqlitedb::Arg::Kind::Int: out.push_back(std::to_string(a.intValue())); break;
      case sqlitedb::Arg::Kind::Double: out.push_back(json::plainNumber(a.doubleValue())); break;
      case sqlitedb::Arg::Kind::Null: out.push_back("NULL"); break;
      default: out.push_back(a.textValue());
    }
  }
  return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(ProductFilter, NoParameters) {
  auto f = buildFilter({}, "B1", 3);
  EXPECT_EQ(f.where.text, "is_active = ? AND branch_id = ? AND model_id IS NULL");
  EXPECT_EQ(argTexts(f.where.args), (Texts{"true", "B1"}));
  EXPECT_EQ(f.sum.text, "p.branch_id = ? AND p.is_active = ? AND p.model_id IS NULL");
  EXPECT_EQ(argTexts(f.sum.args), (Texts{"B1", "true"}));
}

TEST(ProductFilter, ContradictionsAndReplacements) {
  struct Case {
    QueryValues q;
    std::string where;
    Texts whereArgs;
    std::string sum;
  } cases[] = {
      {{{"categoryId", "c1"}, {"collectionId", "none"}, {"variants", "all"}},
       "is_active = ? AND branch_id = ? AND category_id IS NULL",
       {"true", "B1"},
       "p.branch_id = ? AND p.is_active = ? AND p.category_id = ? AND p.category_id IS NULL"},
      {{{"needsNkt", "true"}, {"withNkt", "true"}, {"variants", "all"}},
       "is_active = ? AND branch_id = ? AND ntin IS NOT NULL AND nkt_request_id IS NULL",
       {"true", "B1"},
       "p.branch_id = ? AND p.is_active = ? AND p.ntin IS NULL AND p.nkt_request_id IS NULL AND p.ntin IS NOT NULL"},
      {{{"ids", "a, b"}, {"lowStock", "true"}, {"active", ""}, {"variants", "all"}},
       "is_active = ? AND branch_id = ? AND id IN (SELECT id FROM products WHERE branch_id = ? AND is_active = 1 AND "
       "qty > 0 AND qty <= (CASE WHEN qty_min > 0 THEN qty_min ELSE ? END))",
       {"false", "B1", "B1", "2.5"},
       "p.branch_id = ? AND p.is_active = ? AND p.id IN (SELECT id FROM products WHERE branch_id = ? AND is_active = 1 "
       "AND qty > 0 AND qty <= (CASE WHEN qty_min > 0 THEN qty_min ELSE ? END))"},
      {{{"ids", "b,a"}, {"inStock", "false"}, {"categoryId", "none"}},
       "is_active = ? AND branch_id = ? AND catalog_key IS NULL AND id IN (?,?) AND qty <= 0 AND model_id IS NULL",
       {"true", "B1", "b", "a"},
       "p.branch_id = ? AND p.is_active = ? AND p.catalog_key IS NULL AND p.qty <= 0 AND p.model_id IS NULL AND "
       "p.id IN (?,?)"},
  };
  for (const auto& c : cases) {
    auto f = buildFilter(c.q, "B1", 2.5);
    EXPECT_EQ(f.where.text, c.where);
    EXPECT_EQ(argTexts(f.where.args), c.whereArgs);
    EXPECT_EQ(f.sum.text, c.sum);
  }
}

TEST(ProductFilter, AtMost300Ids) {
  std::string many;
  for (int i = 0; i < 301; ++i) many += (i ? "," : "") + std::to_string(i);
  auto f = buildFilter({{"ids", many}, {"variants", "all"}}, "B1", 3);
  auto args = argTexts(f.where.args);
  ASSERT_EQ(args.size(), 302u);
  EXPECT_EQ(args[2], "0");
  EXPECT_EQ(args.back(), "299");
}

TEST(ProductFilter, SearchConditions) {
  auto digits = buildFilter({{"search", "4870"}, {"variants", "all"}}, "B1", 3);
  EXPECT_EQ(digits.where.text,
            "is_active = ? AND branch_id = ? AND (name LIKE ? OR barcode LIKE ? OR gtin LIKE ? OR xtin LIKE ? OR ntin "
            "LIKE ?\n  OR EXISTS (SELECT 1 FROM product_barcodes pb WHERE pb.product_id = products.id AND pb.barcode "
            "LIKE ?) OR short_code LIKE ?)");
  EXPECT_EQ(argTexts(digits.where.args),
            (Texts{"true", "B1", "%4870%", "4870%", "4870%", "4870%", "4870%", "4870%", "4870%"}));

  auto words = buildFilter({{"search", "straße bunt"}, {"variants", "all"}}, "B1", 3);
  EXPECT_EQ(words.sum.text,
            "p.branch_id = ? AND p.is_active = ? AND (((p.name LIKE ? OR p.brand LIKE ?) AND (p.name LIKE ? OR p.brand "
            "LIKE ?)) OR p.barcode LIKE ? OR p.gtin LIKE ? OR p.xtin LIKE ? OR p.ntin LIKE ? OR p.brand LIKE ?\n  OR "
            "EXISTS (SELECT 1 FROM product_barcodes pb WHERE pb.product_id = p.id AND pb.barcode LIKE ?) OR "
            "p.short_code = ?)");
  EXPECT_EQ(argTexts(words.sum.args),
            (Texts{"B1", "true", "%straße%", "%straße%", "%bunt%", "%bunt%", "straße bunt%", "straße bunt%",
                   "straße bunt%", "straße bunt%", "%straße bunt%", "straße bunt%", "STRASSE BUNT"}));

  auto one = buildFilter({{"search", "молоко"}}, "B1", 3);
  EXPECT_NE(one.where.text.find("((name LIKE ?) OR barcode LIKE ?"), std::string::npos);
  EXPECT_EQ(argTexts(one.where.args)[2], "%молоко%");
}

TEST(ProductMargin, CalcMargin) {
  struct Case {
    double in, out, margin;
  } cases[] = {
      {100, 150, 50}, {3, 4, 33.33}, {1, 1.23456, 23.46}, {100, 0, -100}, {0, 100, 0}, {-5, 100, 0},
      {0.01, 1000000, 9999999.99},   {100, 100, 0},       {200, 100.5, -49.75},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(catalog::calcMargin(c.in, c.out), c.margin) << c.in << " " << c.out;
  EXPECT_FALSE(std::signbit(catalog::calcMargin(100, 99.99999)));  // a rounded zero is +0
}

TEST(ProductMargin, MinAndMax) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(catalog::minOf({3, 1, 2}), 1);
  EXPECT_EQ(catalog::maxOf({3, 1, 2}), 3);
  EXPECT_TRUE(std::isnan(catalog::minOf({1, nan, 0})));
  EXPECT_TRUE(std::isnan(catalog::maxOf({nan, 5})));
}

TEST(ProductQueryGate, ExpressAndListQuery) {
  auto q = catalog::expressQuery("search=%20%20a%20%20b%09&term=+x+&k=&flag&q=%E2%80%83y");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->at("search"), "a b");
  EXPECT_EQ(q->at("term"), "x");
  EXPECT_EQ(q->at("q"), "y");
  EXPECT_EQ(q->at("k"), "");
  EXPECT_EQ(q->at("flag"), "");
  for (const char* bad : {"a=1&a=2", "x[y]=1", "a=%zz", "a=%e2%80", "a=1;b=2", "%ff=1"})
    EXPECT_FALSE(catalog::expressQuery(bad)) << bad;
  EXPECT_TRUE(catalog::expressQuery("page=-1"));
  for (const char* bad : {"page=-1", "limit=1.5", "page=1234567890", "page=+1"})
    EXPECT_FALSE(catalog::listQuery(bad)) << bad;
  for (const char* good : {"page=", "page=000000001", "limit=0&page=1", ""})
    EXPECT_TRUE(catalog::listQuery(good)) << good;
}
