#include <gtest/gtest.h>

#include "legacy/user.h"

using legacy::User;

TEST(PhoneRules, MobileAllows) {
  struct Case {
    const char* scope;
    const char* method;
    const char* path;
    bool want;
  } cases[] = {
      {"/m/price", "GET", "/api/products/price-check", true},
      {"/m/price", "GET", "/api/products", false},
      {"/m/price", "GET", "/api/settings/ofd", true},
      {"/m/price", "POST", "/api/settings", false},
      {"/m/rekassa", "PUT", "/api/settings", true},
      {"/m/rekassa", "PUT", "/api/settings/x", false},
      {"/m/rekassa", "GET", "/api/settings/x", true},
      {"/m/photos", "GET", "/API/Products/", true},
      {"/m/photos", "GET", "/api/productsx", false},
      {"/m/photos", "GET", "/api/products/../users", false},
      {"/m/photos", "GET", "/api//users", false},
      {"/m/photos", "get", "/api/settings", false},
      {"/m/photos", "DELETE", "/api/auth/logout", true},
      {"/m/other", "POST", "/api/pos/remote-scan", true},
      {"/m/other", "GET", "/api/sales/1", true},
  };
  for (const auto& c : cases) {
    User u;
    u.mobile = legacy::mobileFor("s1", c.scope);
    EXPECT_EQ(u.MobileAllows(c.method, c.path), c.want) << c.scope << " " << c.method << " " << c.path;
  }
  User desk;
  EXPECT_TRUE(desk.MobileAllows("GET", "/api//users"));
}

TEST(PhoneRules, CanAndIsOwner) {
  User cashier;
  cashier.Role = "cashier";
  cashier.Permissions = {"pos.sell"};
  EXPECT_FALSE(cashier.Can({}));
  EXPECT_TRUE(cashier.Can({"returns.create", "pos.sell"}));
  EXPECT_FALSE(cashier.Can({"POS.SELL"}));
  User owner;
  owner.Role = "owner";
  EXPECT_TRUE(owner.Can({}));
  User manager;
  manager.Role = "manager";
  manager.Elevated = true;
  EXPECT_TRUE(manager.IsOwner());
  EXPECT_TRUE(manager.Can({"anything"}));
}
