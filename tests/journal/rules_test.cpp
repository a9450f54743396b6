// The journal's rule table: which request is recorded under which kind and
// document key.
#include <gtest/gtest.h>

#include "journal/rules.h"

using journal::Call;

namespace {

// A null pointer gives a default json::Value, so a case can leave the body or answer data absent
// instead of supplying an empty object.
json::Value obj(const char* text) { return text ? json::parse(text) : json::Value(); }

}  // namespace

// The matcher either finds no rule or a rule whose Kind is checked and whose Doc function, fed the
// captured path parameters plus the request body and answer data, yields the key. The cases show
// that method and path match case-sensitively, that a trailing slash is optional and that an empty
// segment matches nothing. A string saleId in the body wins over the answer's. A non-string saleId
// gives no key for payments, while returns fall back to the answer id, so saleId 12 gives r1.
TEST(JournalRules, RequestsGiveTheirKindAndKey) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;  // request body object, or null
    const char* data;  // answer data object, or null
    const char* kind;  // "" when no rule matches
    const char* key;   // "" when the rule gives none
  } cases[] = {
      {"POST", "/api/sales", nullptr, R"({"id":"s1"})", "sale", "s1"},
      {"POST", "/api/sales/", nullptr, R"({"id":"s1"})", "sale", "s1"},
      {"POST", "/api/sales/", nullptr, nullptr, "sale", ""},
      {"GET", "/api/sales/s1", nullptr, nullptr, "", ""},
      {"PUT", "/api/sales/s1/complete", nullptr, nullptr, "sale", "s1"},
      {"PUT", "/api/sales/s1/discount", R"({"discount":5})", nullptr, "sale", "s1"},
      {"POST", "/api/sales/s1/debt/writeoff", nullptr, nullptr, "sale", "s1"},
      {"POST", "/api/sales/s1/loyalty-qr/", nullptr, nullptr, "sale", "s1"},
      {"POST", "/api/sales//items", nullptr, nullptr, "", ""},
      {"DELETE", "/api/sales/s1/items/i9", nullptr, nullptr, "sale", "s1"},
      {"put", "/api/sales/s1/discount", nullptr, nullptr, "", ""},
      {"PUT", "/api/Sales/s1/discount", nullptr, nullptr, "", ""},
      {"POST", "/api/payments", R"({"saleId":"s1"})", R"({"saleId":"s2"})", "sale", "s1"},
      {"POST", "/api/payments/terminal", nullptr, R"({"saleId":"s2"})", "sale", "s2"},
      {"DELETE", "/api/payments/p9", nullptr, nullptr, "sale", "payment:p9"},
      {"POST", "/api/payments/", nullptr, nullptr, "sale", ""},
      {"POST", "/api/payments/", R"({"saleId":7})", nullptr, "sale", ""},
      {"POST", "/api/returns", R"({"saleId":"s1"})", R"({"id":"r1"})", "return", "s1"},
      {"POST", "/api/returns", R"({"saleId":12})", R"({"id":"r1"})", "return", "r1"},
      {"DELETE", "/api/returns/r1", nullptr, nullptr, "return", "r1"},
      {"POST", "/api/shifts/open", nullptr, R"({"id":"sh1"})", "shift", "sh1"},
      {"PUT", "/api/shifts/sh1/close", nullptr, nullptr, "shift", "sh1"},
      {"POST", "/api/receiving/session/scan", nullptr, nullptr, "receiving", ""},
      {"PUT", "/api/products/bulk-category", nullptr, nullptr, "product", "bulk"},
      {"PUT", "/api/products/p1", nullptr, nullptr, "product", "p1"},
      {"POST", "/api/products/import", nullptr, nullptr, "product", "import"},
      {"PUT", "/api/products/p1/barcodes/b1/primary", nullptr, nullptr, "product", "p1"},
      {"POST", "/api/product-models/", nullptr, R"({"id":"m1"})", "product", "model:m1"},
      {"POST", "/api/product-models/", nullptr, nullptr, "product", ""},
      {"POST", "/api/product-models/from-product/p1", nullptr, R"({"id":"m2"})", "product", "model:m2"},
      {"DELETE", "/api/product-models/m3", nullptr, nullptr, "product", "model:m3"},
      {"POST", "/api/categories", nullptr, R"({"id":"c1"})", "product", "category:c1"},
      {"PUT", "/api/product-attributes/f1/", nullptr, nullptr, "product", "field:f1"},
      {"GET", "/api/journal", nullptr, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = journal::match(c.method, c.path);
    // An empty expected kind means the request must match no rule at all, so the key column is not
    // looked at.
    if (!*c.kind) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->rule->Kind, c.kind);
    // Only Params, Body and Data are filled in this test, so these are all that Doc receives here.
    Call call;
    call.Params = m->params;
    call.Body = obj(c.body);
    call.Data = obj(c.data);
    // A rule without Doc is compared against "", so the receiving scan case expects kind
    // "receiving" with an empty key.
    EXPECT_EQ(m->rule->Doc ? m->rule->Doc(call) : "", c.key);
  }
}

// Pins the table size and checks, for sample routes, the printed action, the Finish and Single
// flags, and one captured parameter. The action is the method, a space and the rule's pattern with
// :name placeholders, shown without the /api prefix.
TEST(JournalRules, TableShapeFlagsAndActions) {
  const auto& rules = journal::Rules();
  // Adding or removing any rule changes this count, so the test fails until the count is updated.
  ASSERT_EQ(rules.size(), 69u);
  struct Case {
    const char* method;
    const char* path;
    const char* action;
    bool finish, single;
    const char* param;  // a parameter and its value ("" for none)
    const char* value;
  } cases[] = {
      {"PUT", "/api/sales/s1/complete", "PUT /sales/:id/complete", true, false, "id", "s1"},
      {"POST", "/api/returns/", "POST /returns/", true, false, "", ""},
      {"PUT", "/api/shifts/x/close", "PUT /shifts/:id/close", true, false, "id", "x"},
      {"POST", "/api/receiving/session/submit", "POST /receiving/session/submit", true, false, "", ""},
      {"POST", "/api/receiving/session/cancel", "POST /receiving/session/cancel", false, false, "", ""},
      {"PUT", "/api/products/bulk-category", "PUT /products/bulk-category", false, true, "", ""},
      {"PUT", "/api/products/p1", "PUT /products/:id", false, true, "id", "p1"},
      {"PUT", "/api/sales/s1/items/i2", "PUT /sales/:id/items/:itemId", false, false, "itemId", "i2"},
      {"DELETE", "/api/products/p1/barcodes/b7", "DELETE /products/:id/barcodes/:barcodeId", false, true, "barcodeId",
       "b7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = journal::match(c.method, c.path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->rule->Action(), c.action);
    // Among the samples, Finish holds for sale completion, return creation, shift close and
    // receiving submit, but not for receiving cancel. Single holds only for the product routes.
    EXPECT_EQ(m->rule->Finish, c.finish);
    EXPECT_EQ(m->rule->Single, c.single);
    if (*c.param) {
      // at() throws when the parameter name was not captured, so the case fails outright instead
      // of comparing against an inserted empty value.
      EXPECT_EQ(m->params.at(c.param), c.value);
    }
  }
  // Every receiving rule is keyed by the journal itself; every other has a key.
  for (const auto& r : rules) EXPECT_EQ(r.Kind == "receiving", !r.Doc) << r.Method << " " << r.Path;
  // A hand-built rule with a short path shows that Action keeps that path as given, joined to the
  // method by one space.
  journal::Rule odd{"sale", "GET", "/ap", nullptr, false, false};
  EXPECT_EQ(odd.Action(), "GET /ap");
}
