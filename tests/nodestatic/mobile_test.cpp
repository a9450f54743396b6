// Phone screen rules and the phone idle limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nodestatic/nodestatic.h"
#include "nodestatic/reader.h"

namespace ns = nodestatic;
namespace rd = nodestatic::reader;
using Strings = std::vector<std::string>;

namespace {

const Strings kSignIn = {"/api/auth/me", "/api/auth/refresh", "/api/auth/logout"};
const Strings kNarrow = {"/api/settings", "/api/branches/current"};
const Strings kWide = {"/api/settings", "/api/branches/current", "/api/pos/sessions", "/api/sales"};

Strings withSignIn(Strings rest) {
  Strings out = kSignIn;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

const Strings kFallbackApi = withSignIn({
    "/api/receiving", "/api/products", "/api/product-models", "/api/product-attributes",
    "/api/categories", "/api/nkt", "/api/print/labels", "/api/print/label-templates",
    "/api/stock/arrivals", "/api/inventory", "/api/stock/product-history",
    "/api/receiving/assign-nkt", "/api/integrations/varad", "/api/users/sellers",
    "/api/integrations/varad/orders", "/api/integrations/varad/assembly", "/api/kazpost",
    "/api/integrations/cloud/post-addresses", "/api/integrations/cloud/post-link",
    "/api/integrations/cloud/post-points", "/api/auth/mobile-home-link", "/api/auth/phone-link",
    "/api/timesheet/me", "/api/timesheet/check-in", "/api/timesheet/check-out", "/api/payroll/my",
    "/api/products/price-check", "/api/pos/remote-scan", "/api/pos/helper-unknown"});

}  // namespace

TEST(MobileRules, TableHasTwelveScopesInOrder) {
  Strings scopes;
  for (auto& [k, v] : rd::Members(*ns::Get("mobileRules"))) {
    scopes.push_back(k);
    Strings fields;
    for (auto& [f, x] : rd::Members(v)) fields.push_back(f);
    EXPECT_EQ(fields, (Strings{"api", "any", "read", "exact"})) << k;
  }
  EXPECT_EQ(scopes, (Strings{"", "/m/receiving", "/m/photos", "/m/inventory", "/m/nkt", "/m/varad",
                             "/m/varad-assembly", "/m/rekassa", "/m/kazpost", "/m/home", "/m/price",
                             "/m/pos-helper"}));
  for (auto& s : scopes) {
    ns::PhoneRules r = ns::MobileRules(s);
    EXPECT_EQ(r.any, kSignIn) << s;
    ASSERT_GE(r.api.size(), 3u) << s;
    EXPECT_TRUE(std::equal(kSignIn.begin(), kSignIn.end(), r.api.begin())) << s;
    EXPECT_TRUE(r.read == kNarrow || r.read == kWide) << s;
  }
}

TEST(MobileRules, EachScopeAsTabled) {
  struct Case {
    std::string scope;
    Strings api;
    Strings read;
    bool exact;
  } cases[] = {
      {"", kFallbackApi, kWide, false},
      {"/m/receiving",
       withSignIn({"/api/receiving", "/api/products", "/api/product-models", "/api/product-attributes",
                   "/api/categories", "/api/nkt", "/api/print/labels", "/api/print/label-templates",
                   "/api/stock/arrivals"}),
       kNarrow, false},
      {"/m/photos",
       withSignIn({"/api/products", "/api/product-models", "/api/product-attributes", "/api/categories"}),
       kNarrow, false},
      {"/m/inventory",
       withSignIn({"/api/inventory", "/api/products", "/api/nkt", "/api/product-models",
                   "/api/product-attributes", "/api/categories", "/api/print/labels",
                   "/api/print/label-templates", "/api/stock/product-history"}),
       kNarrow, false},
      {"/m/nkt",
       withSignIn({"/api/nkt", "/api/products", "/api/product-models", "/api/product-attributes",
                   "/api/categories", "/api/receiving/assign-nkt"}),
       kNarrow, false},
      {"/m/varad",
       withSignIn({"/api/integrations/varad", "/api/products", "/api/print/labels",
                   "/api/print/label-templates", "/api/users/sellers"}),
       kNarrow, false},
      {"/m/varad-assembly",
       withSignIn({"/api/integrations/varad/orders", "/api/integrations/varad/assembly",
                   "/api/products", "/api/print/labels", "/api/print/label-templates"}),
       kNarrow, false},
      {"/m/rekassa", withSignIn({"/api/settings", "/api/integrations/webkassa/test-connection"}),
       kNarrow, true},
      {"/m/kazpost",
       withSignIn({"/api/kazpost", "/api/integrations/cloud/post-addresses",
                   "/api/integrations/cloud/post-link", "/api/integrations/cloud/post-points",
                   "/api/print/labels"}),
       kNarrow, false},
      {"/m/price", withSignIn({"/api/products/price-check"}), kNarrow, false},
      {"/m/pos-helper",
       withSignIn({"/api/pos/remote-scan", "/api/pos/helper-unknown", "/api/products",
                   "/api/product-models", "/api/product-attributes", "/api/categories", "/api/nkt"}),
       kWide, false},
  };
  for (const auto& c : cases) {
    ns::PhoneRules r = ns::MobileRules(c.scope);
    EXPECT_EQ(r.api, c.api) << c.scope;
    EXPECT_EQ(r.any, kSignIn) << c.scope;
    EXPECT_EQ(r.read, c.read) << c.scope;
    EXPECT_EQ(r.exact, c.exact) << c.scope;
  }
}

TEST(MobileRules, HomeScreenIsTheFallbackWithoutMarketplaceAndPriceCheck) {
  Strings want = kFallbackApi;
  for (const char* gone : {"/api/integrations/varad/orders", "/api/integrations/varad/assembly",
                           "/api/products/price-check"}) {
    std::erase(want, gone);
  }
  ns::PhoneRules home = ns::MobileRules("/m/home");
  EXPECT_EQ(home.api, want);
  EXPECT_EQ(home.api.size(), 3u + 26u);
  EXPECT_EQ(home.read, kWide);
  EXPECT_FALSE(home.exact);
}

TEST(MobileRules, ScopeOutsideTheTableGetsTheFallback) {
  for (const char* scope : {"/m/other", "/M/price", "/m/price/", "m/price", "/m/rekassa "}) {
    ns::PhoneRules r = ns::MobileRules(scope);
    EXPECT_EQ(r.api, kFallbackApi) << scope;
    EXPECT_EQ(r.any, kSignIn) << scope;
    EXPECT_EQ(r.read, kWide) << scope;
    EXPECT_FALSE(r.exact) << scope;
  }
}

TEST(MobileRules, CallersGetTheirOwnCopy) {
  ns::PhoneRules a = ns::MobileRules("/m/price");
  a.api.clear();
  a.exact = true;
  ns::PhoneRules b = ns::MobileRules("/m/price");
  EXPECT_EQ(b.api, withSignIn({"/api/products/price-check"}));
  EXPECT_FALSE(b.exact);
}

TEST(PhoneIdleDays, ThirtyDays) { EXPECT_EQ(ns::PhoneIdleDays(), 30); }
