#pragma once
// Layaways and customer debts: an open receipt parked with a prepayment or
// handed over on a debt, its payments, cancel, write-off and shrink, and its
// hand-over to a till and back (the eleven routes under "/api/sales/{id}/").
// Also the small request readers of the area, which other areas use too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// ---- readers (ok false: the request goes to the fallback unchanged)

struct BodyInt {
  std::int64_t value = 0;
  bool ok = false;
};
// A whole number by ECMAScript Number() and Math.round; null gives 0,
// infinities, lists and objects are not ok, NaN gives 0.
BodyInt bodyInt(const json::Value& v);

struct BodyDate {
  std::optional<JsTime> at;
  bool ok = false;
};
// A date: falsy gives none; a text as bodyDate(text) of the settings screens;
// other values are not ok.
BodyDate bodyDate(const json::Value& v);

struct BodyText {
  std::string text;
  bool present = false;
  bool ok = false;
};
// A text cut to n UTF-16 units (not ok when it would cut a text holding a
// character outside the Basic Multilingual Plane); falsy is absent; true
// and whole numbers are written as text.
BodyText bodyText(const json::Value& v, std::size_t n);

// A money amount inside a message: ECMAScript number text, the exponent
// form outside 1e-6..1e21, "+Inf"/"-Inf" for the infinities.
std::string moneyText(double x);

// The ten payment-type codes of layaway and debt payments.
bool enumPayType(std::string_view code);

struct PayMethod {
  std::string type, code, name;
  bool ok = false;
};
// The branch's method with that code from "payments.methods", else its cash
// method, else plain cash. Database failures propagate.
PayMethod payMethod(Products& p, const platform::Context& ctx, std::string_view branchId, const json::Value& wanted);

struct ClientPick {
  std::string id;  // empty: none named
  bool ok = false;
};
// The client a body names: "clientId" (a client of the branch, else
// HttpError 400 "Клиент не найден"), else the branch's non-partner client
// with that "phone". Database failures propagate.
ClientPick clientFromBody(Products& p, const platform::Context& ctx, std::string_view branchId,
                          const json::Value& body, bool trimPhone);

// ---- handlers

void layawayCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void layawayPay(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void layawayCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void debtCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void debtPay(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void debtWriteOff(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void debtShrink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void layawayToCashier(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void debtToCashier(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void toLayaway(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void toDebt(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
