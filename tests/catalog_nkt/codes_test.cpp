// Writing codes to products: the one writer with its history and journal,
// the card fields, the category and the TNVED memory.
#include "catalog/core/errors.h"
#include "catalog/nkt/nktcodes.h"
#include "catalog/nkt/nktservice.h"
#include "mysqldb/ids.h"
#include "nktshop.h"

namespace {

using nkttest::bg;
using nkttest::Shop;

// One product's code state as text: each column is "-" when NULL, history and journal are
// space-joined lists, and xtinDays is -1 when either XTIN date is missing.
struct Written {
  std::string gtin, source, ntin, xtin, needsReg, status, comment, history, journal;
  int64_t xtinDays = -1;
};

Written read(Shop& sh, const std::string& id) {
  auto r = *sh.st.db.queryRow(bg(),
                              "SELECT gtin, gtin_source, ntin, xtin, needs_nkt_reg, nkt_status, nkt_comment, "
                              "CAST((julianday(xtin_expires_at) - julianday(xtin_assigned_at)) AS INTEGER) FROM "
                              "products WHERE id = ?",
                              id);
  auto t = [&](int i) { return r[i].isNull() ? std::string("-") : r[i].asText(); };
  Written w{t(0), t(1), t(2), t(3), t(4), t(5), t(6), "", ""};
  w.xtinDays = r[7].isNull() ? -1 : r[7].asInt();
  // Ordered by code type so several rows compare as one string. Each reads
  // type=value/status/source, with "-" for NULL and a trailing space.
  for (const auto& h : sh.st.db.query(bg(), "SELECT code_type, value, COALESCE(status, '-'), COALESCE(source, '-') FROM "
                                            "nkt_code_history WHERE product_id = ? ORDER BY code_type",
                                      id))
    w.history += h[0].asText() + "=" + h[1].asText() + "/" + h[2].asText() + "/" + h[3].asText() + " ";
  // Journal entries are field names only, ordered the same way.
  for (const auto& j : sh.st.db.query(bg(), "SELECT field FROM product_changes WHERE product_id = ? ORDER BY field", id))
    w.journal += j[0].asText() + " ";
  return w;
}

// A table of applyCodes cases, each on a fresh product. The expected fields are compared after the
// call, whether it returned a row, returned nothing or threw.
TEST(NktCodes, OneWriterTable) {
  Shop sh(false, false);
  auto p = sh.service();
  const std::string other = sh.otherBranch();
  struct Case {
    const char* name;
    const char* codes;
    const char* status = nullptr;  // raw JSON
    const char* source = "";
    const char* comment = nullptr;  // hasComment when given
    const char* xtinDays = nullptr;  // NKT_XTIN_EXPIRE_DAYS
    std::string branch = "";         // "" : the product's own
    // expected
    const char* gtin = "-";
    const char* gtinSource = "-";
    const char* ntin = "-";
    const char* history = "";
    const char* journal = "";
    int64_t days = -1;
    const char* needsReg = "0";
    const char* nktStatus = "-";
    const char* nktComment = "-";
    bool unsupported = false;
    bool missing = false;
  };
  // A trimmed GTIN is sourced "nkt" when no source is given, and codes of the wrong length are
  // skipped without error. An XTIN alone sets needs_nkt_reg and a 30-day lifetime, while an NTIN
  // alongside turns the flag back off. A lifetime of letters throws and writes nothing, not even
  // the GTIN. Status and source go on every history row of the call, but only the NTIN enters the
  // journal.
  const std::vector<Case> cases = {
      {.name = "trimmed GTIN", .codes = R"({"gtin":" 4600000000013 "})", .gtin = "4600000000013",
       .gtinSource = "nkt", .history = "gtin=4600000000013/-/- ", .journal = "gtin "},
      {.name = "GTIN as a number", .codes = R"({"gtin":4600000000013})", .source = "lookup", .gtin = "4600000000013",
       .gtinSource = "lookup", .history = "gtin=4600000000013/-/lookup ", .journal = "gtin "},
      {.name = "codes that do not fit", .codes = R"({"gtin":"4600000","ntin":"020000000001","xtin":"1"})"},
      {.name = "XTIN, 30 days by default", .codes = R"({"xtin":"2900000000019"})", .history = "xtin=2900000000019/-/- ",
       .days = 30, .needsReg = "1"},
      {.name = "XTIN, 10.9 days", .codes = R"({"xtin":"2900000000019"})", .xtinDays = "10.9",
       .history = "xtin=2900000000019/-/- ", .days = 10, .needsReg = "1"},
      {.name = "XTIN lifetime of letters: nothing at all", .codes = R"({"gtin":"4600000000013","xtin":"2900000000019"})",
       .xtinDays = "abc", .unsupported = true},
      {.name = "XTIN and NTIN", .codes = R"({"xtin":"2900000000019","ntin":"0200000000017"})", .status = R"("completed")",
       .source = "publish", .ntin = "0200000000017",
       .history = "ntin=0200000000017/completed/publish xtin=2900000000019/completed/publish ", .journal = "ntin ",
       .days = 30, .needsReg = "0", .nktStatus = "completed"},
      {.name = "status only", .codes = "{}", .status = R"("onModeration")", .nktStatus = "onModeration"},
      {.name = "a refusal keeps the comment", .codes = "{}", .status = R"("REJECTED")", .comment = "нет фото",
       .nktStatus = "REJECTED", .nktComment = "нет фото"},
      {.name = "any other status clears it", .codes = "{}", .status = R"("approved")", .comment = "нет фото",
       .nktStatus = "approved"},
      {.name = "an object code", .codes = R"({"gtin":"4600000000013","ntin":{"v":1}})", .unsupported = true},
      {.name = "another branch", .codes = R"({"gtin":"4600000000013"})", .branch = other, .missing = true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Names run ta, tb and so on. Each product starts with the comment старый so untouched
    // comments can be told from written ones.
    const std::string id = sh.product(std::string("t") + char('a' + n++), {{"name", c.name}, {"nkt_comment", "старый"}});
    // The lifetime variable is reset each round so one case's value does not leak into the next.
    if (c.xtinDays) setenv("NKT_XTIN_EXPIRE_DAYS", c.xtinDays, 1);
    else unsetenv("NKT_XTIN_EXPIRE_DAYS");
    catalog::CodeOpts o;
    if (c.status) o.status = json::parse(c.status);
    o.source = c.source;
    if (c.comment) {
      o.comment = c.comment;
      o.hasComment = true;
    }
    o.branchID = c.branch.empty() ? sh.st.branch : c.branch;
    const json::Map codes = json::parse(c.codes).asMap();
    if (c.unsupported) {
      // Thrown cases are still read back, proving nothing was written.
      EXPECT_THROW(catalog::applyCodes(*p, bg(), id, codes, o), catalog::ErrUnsupported) << c.name;
    } else {
      auto row = catalog::applyCodes(*p, bg(), id, codes, o);
      EXPECT_EQ(row.has_value(), !c.missing) << c.name;
    }
    Written w = read(sh, id);
    EXPECT_EQ(w.gtin, c.gtin) << c.name;
    EXPECT_EQ(w.source, c.gtinSource) << c.name;
    EXPECT_EQ(w.ntin, c.ntin) << c.name;
    EXPECT_EQ(w.history, c.history) << c.name;
    EXPECT_EQ(w.journal, c.journal) << c.name;
    EXPECT_EQ(w.xtinDays, c.days) << c.name;
    EXPECT_EQ(w.needsReg, c.needsReg) << c.name;
    EXPECT_EQ(w.status, c.nktStatus) << c.name;
    const bool commented = c.comment != nullptr;
    // Without a comment option the old comment stays. With one, REJECTED keeps the new comment and
    // any other status clears it to NULL.
    EXPECT_EQ(w.comment, commented ? c.nktComment : "старый") << c.name;
  }
  unsetenv("NKT_XTIN_EXPIRE_DAYS");
}

// The same GTIN is written twice. The second call leaves updated_at as reset and adds no history
// row, yet still returns the product, with priceOut as a string and its code history.
TEST(NktCodes, SameCodeAgainAndTheAnswer) {
  Shop sh(false, false);
  auto p = sh.service();
  const std::string id = sh.product("same", {{"name", "Товар"}, {"price_out", 1500.5}, {"updated_at", "2024-01-01 00:00:00.000"}});
  catalog::CodeOpts o;
  o.branchID = sh.st.branch;
  auto first = catalog::applyCodes(*p, bg(), id, json::Map{{"gtin", "4600000000013"}}, o);
  ASSERT_TRUE(first);
  // updated_at is reset so any write by the second call would show as a changed value.
  sh.st.db.exec(bg(), "UPDATE products SET updated_at = '2024-01-01 00:00:00.000' WHERE id = ?", id);
  auto again = catalog::applyCodes(*p, bg(), id, json::Map{{"gtin", "4600000000013"}}, o);
  ASSERT_TRUE(again);
  EXPECT_EQ(sh.one("SELECT updated_at FROM products WHERE id = ?", id), "2024-01-01 00:00:00.000");
  EXPECT_EQ(sh.one("SELECT COUNT(*) FROM nkt_code_history WHERE product_id = ?", id), "1");
  EXPECT_EQ(json::marshal((*again)["priceOut"]), "\"1500.5\"");
  ASSERT_EQ((*again)["nktCodeHistory"].size(), 1u);
  EXPECT_EQ((*again)["nktCodeHistory"][0]["codeType"], json::Value("gtin"));

  // The product card writes its NTIN through the same writer now.
  ASSERT_TRUE(std::dynamic_pointer_cast<catalog::NktService>(p->nkt));
  // The service's own applyCodes must reach the same writer, so the NTIN lands in the row.
  p->nkt->applyCodes(*p, bg(), id, json::Map{{"ntin", "0200000000017"}}, o);
  EXPECT_EQ(sh.one("SELECT ntin FROM products WHERE id = ?", id), "0200000000017");
}

// applyFound merges the card into the product. An existing brand and country stay, an empty tnved
// is filled and measure is stored as measure_unit. The category becomes the last ancestor's code,
// and that code is remembered with the card's TNVED.
TEST(NktCodes, CardFieldsCategoryAndMemory) {
  Shop sh(false, false);
  auto p = sh.service();
  const std::string id = sh.product("card", {{"name", "Товар"}, {"brand", "Своя"},
                                             {"nkt_fields", sqlitedb::RawJson{R"({"country":"RU","tnved":""})"}}});
  const json::Value result = json::parse(
      R"({"card":{"brand":"Чужая","country":"KZ","tnved":"6204420000","measure":"шт","manufacturer":"ТОО"},)"
      R"("raw":{"categoryAncestors":[{"code":"100","nameRu":"Одежда"},{"code":"100-200","nameRu":"Платья"}]}})");
  catalog::applyFound(*p, bg(), sh.st.branch, id, result, json::Map{{"ntin", "0200000000017"}}, "existingProductSelected",
                      "lookup");
  EXPECT_EQ(sh.one("SELECT brand FROM products WHERE id = ?", id), "Своя");
  EXPECT_EQ(sh.one("SELECT nkt_fields FROM products WHERE id = ?", id),
            R"({"a4282e5d":"ТОО","country":"RU","measure_unit":"шт","tnved":"6204420000"})");
  EXPECT_EQ(sh.one("SELECT nkt_category_code FROM products WHERE id = ?", id), "100-200");
  EXPECT_EQ(sh.one("SELECT tnved FROM nkt_oktru_tnved WHERE oktru_code = '100-200'"), "6204420000");
  EXPECT_EQ(sh.one("SELECT status FROM nkt_code_history WHERE product_id = ?", id), "existingProductSelected");

  // A leaf without an OKTRU code is never remembered.
  const std::string id2 = sh.product("card2", {{"name", "Другой"}});
  // Mixed case and a doubled space in the ancestor's name still keep it from being remembered.
  catalog::applyFound(*p, bg(), sh.st.branch, id2,
                      json::parse(R"({"card":{"tnved":"6204420000"},"raw":{"categoryAncestors":[{"code":"900",)"
                                  R"("nameRu":"Товары БЕЗ  ОКТРУ"}]}})"),
                      json::Map{}, "x", "lookup");
  EXPECT_EQ(sh.one("SELECT COUNT(*) FROM nkt_oktru_tnved WHERE oktru_code = '900'"), "0");
  // A product of another branch is left alone.
  const std::string far = sh.product("far", {{"name", "Чужой"}}, sh.otherBranch());
  // The branch check covers applyFound too: the foreign product's ntin and nkt_fields stay NULL,
  // giving "--".
  catalog::applyFound(*p, bg(), sh.st.branch, far, result, json::Map{{"ntin", "0200000000017"}}, "x", "lookup");
  EXPECT_EQ(sh.one("SELECT COALESCE(ntin, '-') || COALESCE(nkt_fields, '-') FROM products WHERE id = ?", far), "--");
}

}  // namespace
