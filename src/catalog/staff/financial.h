#pragma once
// The profit and loss report of a branch for a report period
// (GET /api/reports/financial): turnover net of returns, cost, commissions,
// the expenses of the period (tax, rent, a pay estimate, fixed expenses,
// stock losses, written-off debts, cash expenses), the profit and its
// margins, by payment type, per employee, and the period's receipts a page
// at a time.
#include <exception>
#include <string>

#include "catalog/core/products.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

void reportFinancial(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// A numeric setting of the branch with its built-in default: usable is
// false for a value that cannot be read natively (an object, a list, an
// infinite number, text that is not JSON, defaults that cannot be loaded).
// A failed read of the setting throws.
struct SettingNum {
  double value = 0;
  bool usable = false;
};
SettingNum settingNum(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& key);

// With an error: answered by fail; without: the request goes, unchanged, to
// the fallback.
void failOrFallback(Products& p, net::ResponseWriter& w, net::Request& r, std::exception_ptr err);

}  // namespace catalog
