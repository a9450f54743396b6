#pragma once
// The scan-receiving session: the branch's newest draft supply, which the
// till and any number of phones fill together (scans, lines added and
// edited by hand, settings) until one of them submits or cancels it.
//
// receivingsession.cpp: the record, its answers, opening, settings, submit
// and cancel. sessionitems.cpp: scanning and the line edits.
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

class dbtx;

// The answer of every session route that finds no open session.
HttpError errNoSession();

// The session answer of a supplies row and its line rows (the line read).
json::Value serializeSession(const json::Value& session, const json::Array& lines);
// The answer of one line row of the line read.
json::Value serializeItem(const json::Value& line);
// The labels of what a line lacks ("название", "количество", "цена
// продажи", "цена закупки"); empty when the line is complete.
std::vector<std::string> missingFields(const json::Value& name, std::int64_t qty, const json::Value& priceOut,
                                       const json::Value& priceIn);
// A raw JSON value of a row map when it decodes to a truthy value, else null.
json::Value rawOrNull(const json::Value& v);

// A markup or price member: accepted with null (absent, null, "") or a
// finite number; not accepted for NaN, infinities, objects and lists.
struct MarkupArg {
  json::Value value;  // null or a double
  bool ok = false;
};
MarkupArg markupArg(const json::Value* v);

// The purchase price from a sale price and a markup (either may be absent):
// sale / (1 + markup / 100) rounded half up; none without a sale price, for
// a markup that is not finite or at most -100.
std::optional<double> priceInFromMarkup(const json::Value* priceOut, const json::Value* markup);

// The supplier member of a session change: null (falsy) or an id of a
// supplier of the branch; not accepted otherwise. Database failures throw.
struct SupplierArg {
  json::Value id;  // null or the id
  bool ok = false;
};
SupplierArg supplierOK(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value* v);

// Whether the branch lets phones submit the session.
bool phoneSubmitAllowed(Products& p, const platform::Context& ctx, const std::string& branch);

// The open session's supplies row (none when the branch has none).
std::optional<json::Value> openSession(const platform::Context& ctx, const dbtx& q, const std::string& branch);
// The open session with its lines (newest first), allowPhoneSubmit and gaps.
std::optional<json::Value> getOpen(Products& p, const platform::Context& ctx, const std::string& branch);
// One line of the line read by its id (none when it is gone).
std::optional<json::Value> readLine(const platform::Context& ctx, const dbtx& q, const std::string& lineId);

// Raises by add the first line of the session whose column whereCol
// (a fixed column name) holds whereVal, or inserts a new line of the given
// columns and values, in one transaction that first locks the session while
// it is still a draft (errNoSession otherwise). The line answer and whether
// the line existed.
struct AddResult {
  json::Value item;
  bool existed = false;
};
AddResult addOrIncrement(Products& p, const platform::Context& ctx, const std::string& supplyId,
                         const std::string& whereCol, const std::string& whereVal, const std::vector<std::string>& cols,
                         const std::vector<json::Value>& vals, std::int64_t add);

void sessionGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void sessionOpen(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void receivingSessionUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void sessionSubmit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void sessionCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void sessionScan(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void sessionAddItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void sessionUpdateItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void sessionRemoveItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
