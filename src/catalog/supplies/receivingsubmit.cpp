/*
 * Takes a whole phone delivery in one request body, checks the head and every line, and creates a
 * supply of source "scan" from the lines with a positive whole quantity. Shapes it cannot read (an
 * unreadable body, wrong member types) go to toLegacy with the raw body. User mistakes get a 400
 * with a Russian message. A clientRef, trimmed and cut to 32 characters, is looked up before
 * creating and again after a duplicate-key failure, so a repeated or parallel send answers with
 * the supply that already exists. After creating, the supply is read back for the audit record,
 * the "supply:new" event and the 201 answer.
 */
#include "catalog/supplies/receivingsubmit.h"

#include <cmath>
#include <optional>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/supplies/supplieswrite.h"

namespace catalog {

namespace {

// A number field of the body: nothing when absent, null or ""; refused
// (nullopt in ok) for an object or a list.
struct NumField {
  bool ok = true;
  json::Value value;  // null, or the ECMAScript number
};
// Absent, null and "" give ok with a null value. Anything else goes through jsNumber, and only a
// failed conversion is refused, so NaN and infinities come back ok and callers check them.
NumField numField(const json::Value& v) {
  NumField f;
  if (v.isNull() || (v.isString() && v.asString().empty())) return f;
  auto n = jsNumber(v);
  if (!n) {
    f.ok = false;
    return f;
  }
  f.value = *n;
  return f;
}

// Keeps only a truthy value, so 0, "" and false become null.
json::Value truthyOrNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// Answers 200 rather than 201, with duplicate set, so the client can tell a repeat from a new
// supply.
void duplicateAnswer(net::ResponseWriter& w, const json::Value& s) {
  ok(w, 200,
     json::Map{{"supplyId", member(s, "id")},
               {"number", member(s, "number")},
               {"totalQty", member(s, "totalQty")},
               {"status", member(s, "status")},
               {"duplicate", true}},
     "Эта приёмка уже принята — повторно не создавали");
}

// Scoped to the branch: the same reference in another branch is not a duplicate.
std::optional<json::Value> byClientRef(Products& p, const platform::Context& ctx, const std::string& branch,
                                       const std::string& ref) {
  return one(ctx, p.db(), "SELECT id, number, total_qty, status FROM supplies WHERE branch_id = ? AND client_ref = ? LIMIT 1",
             branch, ref);
}

}  // namespace

void receivingSubmit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value items = member(b.obj, "items");
  // A missing items member, a non-list and an empty list all get this answer.
  if (!items.isArray() || items.asArray().empty())
    return bad(w, 400, "Приёмка пустая — отсканируйте хотя бы один товар");
  const json::Value modeV = member(b.obj, "mode");
  // Any mode other than the exact string "lite" becomes "full".
  const std::string mode = modeV.isString() && modeV.asString() == "lite" ? "lite" : "full";
  auto ref = jsStringOr(member(b.obj, "clientRef"));
  auto number = jsStringOr(member(b.obj, "number"));
  NumField markup = numField(member(b.obj, "markupPercent"));
  const json::Value comment = member(b.obj, "comment"), supplier = member(b.obj, "supplierId");
  if (!ref || !number || !markup.ok) return toLegacy(p, w, r, b.raw);
  // The head markup must be finite, while line prices below refuse only infinities.
  if (!markup.value.isNull() && !std::isfinite(markup.value.asDouble())) return toLegacy(p, w, r, b.raw);
  if ((truthy(comment) && !comment.isString()) || (truthy(supplier) && !supplier.isString()))
    return toLegacy(p, w, r, b.raw);
  // An empty reference after trimming turns off both duplicate lookups.
  const std::string clientRef = jsSlice(jsTrim(*ref), 32);
  const std::string branch = u.BranchID;
  try {
    // The duplicate check comes before the supplier check, so a repeat is answered with its supply
    // even if its supplier has since gone.
    if (!clientRef.empty())
      if (auto had = byClientRef(p, r.ctx, branch, clientRef)) return duplicateAnswer(w, *had);
    if (truthy(supplier) &&
        !one(r.ctx, p.db(), "SELECT id FROM distributors WHERE id = ? AND branch_id = ? LIMIT 1", supplier.asString(),
             branch))
      return bad(w, 400, "Поставщик не найден");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Array kept;
  for (const auto& line : items.asArray()) {
    if (!line.isAnyObject()) return toLegacy(p, w, r, b.raw);
    auto name = jsStringOr(member(line, "name"));
    auto qty = jsNumber(member(line, "qty"));
    if (!name || !qty) return toLegacy(p, w, r, b.raw);
    json::Map out;
    for (const char* k : {"priceOut", "priceIn", "markupPercent"}) {
      NumField f = numField(member(line, k));
      // Each of the three price members must be null or a number that is not infinite.
      if (!f.ok || (!f.value.isNull() && std::isinf(f.value.asDouble()))) return toLegacy(p, w, r, b.raw);
      out.set(k, f.value);
    }
    // Truncates toward zero (2.9 → 2, -1.5 → -1); NaN counts as 0.
    double whole = std::isnan(*qty) ? 0 : std::trunc(*qty);
    // Catches a barcode typed into the quantity, e.g. 4600000000000, before anything is written.
    if (std::fabs(whole) > 2147483647.0)
      return bad(w, 400, "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества");
    const json::Value bc = member(line, "barcode"), code = member(line, "code");
    out.set("name", jsTrim(*name));
    // Prefers "barcode" and falls back to "code"; null when neither is truthy.
    out.set("barcode", truthy(bc) ? bc : truthyOrNull(code));
    out.set("qty", whole);
    for (const char* k : {"gtin", "ntin", "nktCategory", "cardData", "productId"})
      out.set(k, truthyOrNull(member(line, k)));
    // Lines with 0 or a negative quantity are dropped without an error.
    if (whole >= 1) kept.push_back(std::move(out));
  }
  if (kept.empty()) return bad(w, 400, "Во всех позициях количество 0 — укажите, сколько принято");
  // Checked only on kept lines, so a dropped zero-quantity line with no name or code does not fail
  // the request.
  for (const auto& l : kept)
    if (l["name"].asString().empty() && !truthy(l["barcode"])) return bad(w, 400, "У позиции нет ни кода, ни названия");

  SupplyHead head;
  // An empty distributorID means no supplier.
  head.distributorID = truthy(supplier) ? supplier.asString() : std::string();
  head.number = jsTrim(*number);
  head.source = "scan";
  head.mode = mode;
  if (!markup.value.isNull()) head.markup = markup.value.asDouble();
  head.comment = truthyOrNull(comment);
  head.clientRef = clientRef.empty() ? json::Value() : json::Value(clientRef);
  head.payMethod = member(b.obj, "paymentMethod");
  head.createdBy = u.ID;
  std::string id;
  try {
    id = createSupply(p, r.ctx, branch, json::Value(kept), head);
  } catch (const std::exception& e) {
    if (findError<ErrUnsupported>(e)) return toLegacy(p, w, r, b.raw);
    if (const auto* ni = findError<ErrNoItems>(e)) return bad(w, 400, ni->what());
    const auto* se = findError<sqlitedb::SqlError>(e);
    // A duplicate-key error with a reference means another send with the same clientRef was stored
    // first.
    if (se && se->number() == 1062 && !clientRef.empty()) {
      // A parallel send of the same receiving won: answer with its supply.
      try {
        auto had = byClientRef(p, r.ctx, branch, clientRef);
        if (!had) throw std::runtime_error("повтор метки, поставка не найдена: sql: no rows in result set");
        return duplicateAnswer(w, *had);
      } catch (const sqlitedb::DbError& re) {
        return fail(p, w, std::runtime_error(std::string("повтор метки, поставка не найдена: ") + re.what()));
      } catch (const std::exception& re) {
        return fail(p, w, re);
      }
    }
    return fail(p, w, e);
  }
  try {
    SupplyRead back = supplyWithItems(p, r.ctx, id, false, false);
    // Positions count the lines read back, not the lines sent.
    const auto positions = static_cast<int64_t>(back.lines.size());
    const json::Value number2 = member(back.row, "number"), total = member(back.row, "totalQty");
    audit(p, r.ctx, "receiving.submit", "supply", id, u,
          json::Value(json::Map{{"mode", mode}, {"positions", positions}, {"qty", total}, {"number", number2}}));
    emit(p, branch, "supply:new", json::Map{{"branchId", branch}, {"supplyId", id}, {"source", "scan"}});
    ok(w, 201,
       json::Map{{"id", id}, {"number", number2}, {"mode", member(back.row, "mode")}, {"positions", positions},
                 {"totalQty", total}},
       "Приёмка " + jsString(number2) + " отправлена на проверку");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
