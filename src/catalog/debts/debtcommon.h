#pragma once
// The pieces every layaway and debt handler shares.
#include <functional>
#include <optional>
#include <string>

#include "catalog/core/answers.h"
#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "catalog/debts/debtlayaway.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// Reads the JSON body (one that is not acceptable goes to the fallback
// unchanged) and runs fn(body), the body read only (a member lookup never
// adds a member, so references into it stay valid); ErrUnsupported hands the request to the
// fallback with the body read, any other failure is answered by fail.
template <class F>
void withBody(Products& p, net::ResponseWriter& w, net::Request& r, F&& fn) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    fn(static_cast<const Body&>(b));
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// The start of parking an open receipt as a layaway or a debt: the open
// receipt of the branch, "amount", "dueDate" and "comment", the client
// (phone trimmed or not), then `more` (further readers; false when it has
// answered), the totals recomputed on the database, the receipt read again
// and its lines counted. go is false when the request was answered.
struct ParkStart {
  bool go = false;
  json::Value sale;  // the second reading
  BodyInt amount;
  BodyDate due;
  BodyText comment;
  ClientPick client;
};
ParkStart parkStart(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const Body& b,
                    const std::string& id, bool trimPhone, const std::function<bool()>& more);

// The sales row of the branch.
std::optional<json::Value> saleInBranch(Products& p, const platform::Context& ctx, const std::string& id,
                                        const std::string& branch);

// Who took a payment: "source" exactly "cabinet" is the owner, named by
// "acceptedByName" (else "Владелец", read by bodyText up to 120 units; ok
// false when that reader refuses); anything else is the store.
struct PaySource {
  bool cabinet = false;
  std::string name;
  bool ok = true;
};
PaySource paySource(const json::Value& body);
inline const char* sourceText(const PaySource& s) { return s.cabinet ? "cabinet" : "store"; }

// The shift a cash-book row of the receipt goes to: the branch's open shift,
// else the receipt's own.
std::string cashShift(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& sale);

// The other receipts of the receipt's split group leave it; failures are
// ignored.
void leaveSplitGroup(Products& p, const platform::Context& ctx, const json::Value& sale);

// 200 {"success": true, "message", "data": data}.
void answer(net::ResponseWriter& w, const std::string& message, json::Value data);

// The sale view of the receipt, null when it is gone.
json::Value saleView(Products& p, const platform::Context& ctx, const std::string& id, const std::string& branch);

}  // namespace catalog
