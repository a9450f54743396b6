/*
 * Runs the receiving session, which is a single draft supply per branch that the till and phones
 * fill with lines and then submit for approval or cancel. Handlers find the draft through
 * openSession, or through getOpen, which adds the lines, totals and gaps. A body that cannot be
 * read, or whose markup, supplier or comment is not accepted, is passed to the old server through
 * toLegacy. The writes that can race (opening, adding a line, submitting, cancelling) recheck
 * status 'draft' inside a transaction or in the statement itself. Submitting turns the draft into
 * a numbered 'pending' supply and may approve it at once; each change emits events and writes an
 * audit record.
 */
#include "catalog/supplies/receivingsession.h"

#include <cmath>

#include "catalog/arrivals/supplierpay.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "catalog/product/columnsfit.h"
#include "catalog/supplies/supplyapprove.h"
#include "catalog/supplies/supplyrecords.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The query ends with a space so that callers can append their WHERE clause. The LEFT JOIN still
// returns lines that have no product yet, with null p_ columns, and serializeItem reads these as
// having no base product.
const char* const kLineRead =
    "SELECT i.id, i.supply_id, i.product_id, i.name, i.barcode, i.qty, i.price_in, i.price_out, i.markup_percent, "
    "i.expires_at, i.gtin, i.ntin, i.nkt_category, i.card_data, i.photo_url, p.id AS p_id, p.price_in AS p_price_in, "
    "p.price_out AS p_price_out, p.qty AS p_qty, p.track_expiry AS p_track_expiry FROM supply_items i LEFT JOIN "
    "products p ON p.id = i.product_id ";

// A number of a line answer (null and NaN count as 0).
double priceOr0(const json::Value& v) {
  // Any value that is not a number, a string included, also gives 0.
  if (!v.isNumber()) return 0;
  const double d = v.asDouble();
  return std::isnan(d) ? 0 : d;
}
// Null stays null, so an unset price can be told apart from 0; any other value goes through num.
json::Value numOrNull(const json::Value& v) { return v.isNull() ? json::Value() : json::Value(num(v)); }
// A falsy value is served as null, so an empty payment method or photo url reaches the client as
// null.
json::Value truthyOrNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// Turns the missing-field labels into a JSON array of strings.
json::Value labels(const std::vector<std::string>& l) {
  json::Array a;
  for (const auto& s : l) a.push_back(s);
  return a;
}

// The settings road's pay methods (the supplier pay methods without "debt").
bool sessionPayMethod(const json::Value& v) {
  // Any other value, including a non-string, fails, and the session update then stores NULL as the
  // payment method.
  return v.isString() &&
         oneOf(v.asString(), {"owner", "cash", "cash_unaccounted", "qr", "transfer", "account"});
}

// The markup of the supplies column (null or a decimal argument), fits.
bool markupFits(Products& p, const platform::Context& ctx, const json::Value& markup) {
  // Asks columnsFit whether the value fits supplies.markup_percent, with a null markup passed
  // through decOrNil. Callers hand the request to the old server when it does not fit.
  return columnsFit(p, ctx, "supplies", {"markup_percent"}, {decOrNil(markup)});
}

// The comment member is served when falsy or a scalar with a text form.
bool commentOK(const json::Value* v) { return !v || !truthy(*v) || jsStr(*v).has_value(); }

// There is nothing to record when the approval carried no pay method. The hook in supplyMoney is
// used when it is set, else the local syncCashWithdrawal. A failure is only logged, so an approval
// that is already done is still reported as done.
void approvedCash(Products& p, const platform::Context& ctx, const std::string& branch, const ApproveResult& res) {
  if (res.payMethod.empty()) return;
  try {
    if (supplyMoney().syncCashWithdrawal)
      supplyMoney().syncCashWithdrawal(ctx, branch, res.payMethod, res.paidNow);
    else
      syncCashWithdrawal(p, ctx, branch, res.payMethod, res.paidNow);
  } catch (const std::exception& e) {
    platform::logf("[ПРИЁМКА] {}", e.what());
  }
}

// Approval right after submit: natively when "supplies-write" is served
// here, else through the old server. Failures leave the supply pending.
bool approveNow(Products& p, const platform::Context& ctx, const User& u, const std::string& id,
                const std::string& number) {
  // When ModuleOn is unset or says no, the native path is skipped and only the bridge is tried.
  if (p.ModuleOn && p.ModuleOn("supplies-write")) {
    try {
      // Only ErrUnsupported falls through to the bridge; any other error returns false without
      // trying it.
      ApproveResult res = approveSupply(p, ctx, u.BranchID, u.ID, id);
      approvedCash(p, ctx, u.BranchID, res);
      return true;
    } catch (const ErrUnsupported&) {
      // the old server approves it below
    } catch (const std::exception& e) {
      platform::logf("[ПРИЁМКА] {} не проведена сразу: {}", number, e.what());
      return false;
    }
  }
  try {
    // reviewerId is sent as null when the user has no id.
    const std::string raw = p.lg().BridgePostLong(
        ctx, "approve-supply",
        json::Map{{"supplyId", id},
                  {"branchId", u.BranchID},
                  {"reviewerId", u.ID.empty() ? json::Value() : json::Value(u.ID)},
                  {"number", number}});
    // Only a JSON object whose approved member is the boolean true counts. An unparseable body, a
    // non-object, or a flag that is missing or not a boolean all give false.
    auto v = json::tryParse(raw);
    if (!v || !v->isAnyObject()) return false;
    const json::Value* a = v->get("approved");
    return a && a->isBool() && a->asBool();
  } catch (const std::exception& e) {
    platform::logf("[ПРИЁМКА] {} не проведена сразу: {}", number, e.what());
    return false;
  }
}

}  // namespace

// Returned when the branch has no draft, or when the draft was submitted or cancelled by another
// request in the meantime.
HttpError errNoSession() { return HttpError(400, "Приёмка не открыта — откройте её на компьютере или на телефоне"); }

// Keeps a column such as nkt_category or card_data only when it holds raw JSON that jsonTruthy
// accepts; anything else becomes null.
json::Value rawOrNull(const json::Value& v) { return v.isRaw() && jsonTruthy(v) ? v : json::Value(); }

// An absent member, null or an empty string means no markup: ok is true and the value stays null.
// A value that jsNumber reads as a finite number becomes the value. Anything else leaves ok false,
// and callers send that request to the old server.
MarkupArg markupArg(const json::Value* v) {
  MarkupArg m;
  if (!v || v->isNull() || (v->isString() && v->asString().empty())) {
    m.ok = true;
    return m;
  }
  auto n = jsNumber(*v);
  if (!n || !std::isfinite(*n)) return m;
  m.value = *n;
  m.ok = true;
  return m;
}

// Derives a purchase price from a sale price and a markup percent as sale / (1 + mk / 100),
// rounded half up to an integer. For example, 115 at 15 gives 100, and 100 at 30 gives 76.92,
// rounded to 77. There is no result when the sale price is 0 or unreadable, when the markup is
// missing or not finite, or when it is -100 or below, which would divide by zero or flip the sign.
std::optional<double> priceInFromMarkup(const json::Value* priceOut, const json::Value* markup) {
  double sale = 0, mk = 0;
  if (priceOut) sale = jsNumber(*priceOut).value_or(0);
  if (std::isnan(sale)) sale = 0;
  if (markup) mk = jsNumber(*markup).value_or(std::nan(""));
  if (sale == 0 || !std::isfinite(mk) || mk <= -100) return std::nullopt;
  const double x = sale / (1 + mk / 100);
  // An infinite quotient is returned as it is, without rounding.
  if (std::isinf(x)) return x;
  const double f = std::floor(x);
  const double out = f + (x - f >= 0.5 ? 1 : 0);
  // Normalises any zero result, including negative zero, to plain 0.0.
  return out == 0 ? 0.0 : out;
}

// Lists the labels of what a line still lacks: a name that is null or blank after trimming, a
// quantity of 0 or less, or a sale or purchase price that is not above 0, where null and
// non-numbers count as 0. getOpen uses it for gaps, and in sessionSubmit any gap blocks approval
// at once.
std::vector<std::string> missingFields(const json::Value& name, std::int64_t qty, const json::Value& priceOut,
                                       const json::Value& priceIn) {
  std::vector<std::string> out;
  std::string text;
  if (!name.isNull()) text = jsStr(name).value_or(std::string());
  if (jsTrim(text).empty()) out.emplace_back("название");
  if (qty <= 0) out.emplace_back("количество");
  if (!(priceOr0(priceOut) > 0)) out.emplace_back("цена продажи");
  if (!(priceOr0(priceIn) > 0)) out.emplace_back("цена закупки");
  return out;
}

// The base fields come from the joined product only when pId is not null, and are null otherwise.
// origin is "local" with a productId, "nkt" with only a gtin or ntin, and "new" otherwise.
// trackExpiry is true only when a product exists and its flag is the boolean true.
json::Value serializeItem(const json::Value& row) {
  const json::Value productId = member(row, "productId"), ntin = member(row, "ntin"), gtin = member(row, "gtin");
  const bool hasProduct = !member(row, "pId").isNull();
  // Only the first ten characters of expiresAt are served; a shorter text gives null.
  const std::string expires = textOf(row, "expiresAt");
  const json::Value track = member(row, "pTrackExpiry");
  json::Map m{{"id", member(row, "id")},
              {"productId", productId},
              {"name", member(row, "name")},
              {"code", member(row, "barcode")},
              {"qty", asInt(member(row, "qty"))},
              {"priceIn", numOrNull(member(row, "priceIn"))},
              {"priceOut", numOrNull(member(row, "priceOut"))},
              {"markupPercent", numOrNull(member(row, "markupPercent"))},
              {"expiresAt", expires.size() >= 10 ? json::Value(expires.substr(0, 10)) : json::Value()},
              {"trackExpiry", hasProduct && track.isBool() && track.asBool()},
              {"gtin", gtin},
              {"ntin", ntin},
              {"nktCategory", rawOrNull(member(row, "nktCategory"))},
              {"cardData", rawOrNull(member(row, "cardData"))},
              {"photoUrl", truthyOrNull(member(row, "photoUrl"))},
              {"known", truthy(productId)},
              {"basePriceIn", hasProduct ? json::Value(priceOr0(member(row, "pPriceIn"))) : json::Value()},
              {"basePriceOut", hasProduct ? json::Value(priceOr0(member(row, "pPriceOut"))) : json::Value()},
              {"baseQty", hasProduct ? member(row, "pQty") : json::Value()},
              {"origin", truthy(productId) ? "local" : (truthy(ntin) || truthy(gtin)) ? "nkt" : "new"}};
  return m;
}

// Totals count every line as a position, and qty sums the quantities as they stand, zero and
// negative ones included. Example: lines (qty 2, priceIn 10, priceOut null) and (qty 3, priceIn 5,
// priceOut 8) give positions 2, qty 5, costIn 35 and costOut 24.
json::Value serializeSession(const json::Value& s, const json::Array& lines) {
  json::Array items;
  std::int64_t qty = 0;
  double costIn = 0, costOut = 0;
  for (const auto& l : lines) {
    json::Value it = serializeItem(l);
    const std::int64_t q = asInt(member(l, "qty"));
    qty += q;
    // Prices are read from the serialised item after numOrNull, so a null price adds 0.
    costIn += static_cast<double>(q) * priceOr0(it["priceIn"]);
    costOut += static_cast<double>(q) * priceOr0(it["priceOut"]);
    items.push_back(std::move(it));
  }
  const auto positions = static_cast<std::int64_t>(lines.size());
  return json::Map{{"id", member(s, "id")},
                   {"mode", member(s, "mode")},
                   {"markupPercent", numOrNull(member(s, "markupPercent"))},
                   {"supplierId", member(s, "distributorId")},
                   {"paymentMethod", truthyOrNull(member(s, "paymentMethod"))},
                   {"comment", member(s, "comment")},
                   {"createdAt", member(s, "createdAt")},
                   {"items", std::move(items)},
                   {"totals", json::Map{{"positions", positions}, {"qty", qty}, {"costIn", costIn}, {"costOut", costOut}}}};
}

// An absent or falsy id means no supplier: ok is true and the id is null. A non-string fails. A
// string is accepted only when a distributor with that id exists in the branch, so an unknown id
// also leaves ok false. Database errors propagate to the caller.
SupplierArg supplierOK(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value* v) {
  SupplierArg s;
  if (!v || !truthy(*v)) {
    s.ok = true;
    return s;
  }
  if (!v->isString()) return s;
  // Only a supplier of the user's own branch: a session, its payment and its
  // debt are never bound to another branch's supplier.
  if (auto row = one(ctx, p.db(), "SELECT id FROM distributors WHERE id = ? AND branch_id = ? LIMIT 1", v->asString(),
                     branch)) {
    s.id = member(*row, "id");
    s.ok = true;
  }
  return s;
}

// The stored value may be the bare text true or the JSON string "true". Anything else, or no
// setting at all, means phones may not submit.
bool phoneSubmitAllowed(Products& p, const platform::Context& ctx, const std::string& branch) {
  auto v = settingValue(p, ctx, branch, "receiving.phone_submit");
  return v && (*v == "true" || *v == "\"true\"");
}

// Picks the newest draft, with the lowest id breaking ties, so every caller resolves the same
// session. It takes a dbtx so it can run both inside and outside a transaction.
std::optional<json::Value> openSession(const platform::Context& ctx, const dbtx& q, const std::string& branch) {
  return one(ctx, q,
             "SELECT * FROM supplies WHERE branch_id = ? AND status = 'draft' ORDER BY created_at DESC, id ASC LIMIT 1",
             branch);
}

// Reads one line with its product columns, by line id.
std::optional<json::Value> readLine(const platform::Context& ctx, const dbtx& q, const std::string& lineId) {
  return one(ctx, q, std::string(kLineRead) + "WHERE i.id = ? LIMIT 1", lineId);
}

// Gives nullopt when there is no draft. Lines come newest id first. Each line with gaps is listed
// under its name, or under its scanned code when the name is falsy.
std::optional<json::Value> getOpen(Products& p, const platform::Context& ctx, const std::string& branch) {
  auto s = openSession(ctx, p.db(), branch);
  if (!s) return std::nullopt;
  auto lines = rowsAsMaps(ctx, p.db(), std::string(kLineRead) + "WHERE i.supply_id = ? ORDER BY i.id DESC",
                          textOf(*s, "id"));
  json::Value out = serializeSession(*s, lines);
  out.ifMap()->set("allowPhoneSubmit", phoneSubmitAllowed(p, ctx, branch));
  json::Array gaps;
  for (const auto& it : out["items"].asArray()) {
    auto miss = missingFields(it["name"], asInt(it["qty"]), it["priceOut"], it["priceIn"]);
    if (miss.empty()) continue;
    gaps.push_back(json::Map{{"id", it["id"]}, {"name", truthy(it["name"]) ? it["name"] : it["code"]}, {"missing", labels(miss)}});
  }
  out.ifMap()->set("gaps", std::move(gaps));
  return out;
}

// Scanning the same thing again raises the quantity of the first matching line by add instead of
// adding a duplicate; otherwise a new line is inserted with a fresh id. whereCol and cols are
// spliced into the SQL text, so they must be column names chosen by the code. vals pairs with cols
// by index and must be at least as long.
AddResult addOrIncrement(Products& p, const platform::Context& ctx, const std::string& supplyId,
                         const std::string& whereCol, const std::string& whereVal, const std::vector<std::string>& cols,
                         const std::vector<json::Value>& vals, std::int64_t add) {
  AddResult res;
  const std::string lineId = inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    // The write lock is held from here on; a session submitted or cancelled
    // meanwhile is no longer a draft and takes no more lines.
    if (!tx.queryRow(ctx, "SELECT id FROM supplies WHERE id = ? AND status = 'draft' LIMIT 1 FOR UPDATE", supplyId))
      throw errNoSession();
    if (auto row = tx.queryRow(ctx,
                               "SELECT id FROM supply_items WHERE supply_id = ? AND " + whereCol +
                                   " = ? ORDER BY id ASC LIMIT 1",
                               supplyId, whereVal)) {
      const std::string id = (*row)[0].asText();
      tx.exec(ctx, "UPDATE supply_items SET qty = qty + ? WHERE id = ?", add, id);
      res.existed = true;
      return id;
    }
    const std::string id = mysqldb::NewID();
    std::string names = "id", qs = "?";
    sqlitedb::Args args{sqlitedb::Arg(id)};
    for (size_t i = 0; i < cols.size(); ++i) {
      names += ", " + cols[i];
      qs += ", ?";
      const json::Value& v = vals[i];
      // Null is sent as NULL, a string as text and an integer as an integer. Any other value, such
      // as a double, a boolean or an object, is sent as its JSON text, so 12.5 becomes "12.5".
      if (v.isNull())
        args.push_back(sqlitedb::Arg());
      else if (v.isString())
        args.push_back(sqlitedb::Arg(v.asString()));
      else if (v.isInt())
        args.push_back(sqlitedb::Arg(v.asInt()));
      else
        args.push_back(sqlitedb::Arg(std::string(json::marshal(v))));
    }
    tx.execv(ctx, "INSERT INTO supply_items (" + names + ") VALUES (" + qs + ")", args);
    return id;
  });
  // The line is read again after the transaction so the answer carries the joined product columns;
  // a line removed in between raises an error.
  auto row = readLine(ctx, p.db(), lineId);
  if (!row) throw std::runtime_error("строка не перечитана: sql: no rows in result set");
  res.item = serializeItem(*row);
  return res;
}

// When there is no draft the answer is null data rather than an error.
void sessionGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto s = getOpen(p, r.ctx, u.BranchID);
    ok(w, 200, s ? std::move(*s) : json::Value());
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// The mode is "full" only for exactly that string; anything else, including a missing member,
// opens the session as "lite".
void sessionOpen(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value modeV = member(b.obj, "mode");
  const std::string mode = modeV.isString() && modeV.asString() == "full" ? "full" : "lite";
  const MarkupArg markup = markupArg(b.obj.get("markupPercent"));
  SupplierArg supplier;
  try {
    supplier = supplierOK(p, r.ctx, u.BranchID, b.obj.get("supplierId"));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // If the markup or supplier is not accepted, or the markup does not fit its column, the request
  // goes to the old server.
  if (!markup.ok || !supplier.ok || !markupFits(p, r.ctx, markup.value)) return toLegacy(p, w, r, b.raw);
  try {
    // The check for an open session and the insert are one transaction, so
    // two devices opening at once share one session.
    std::string id;
    const bool joined = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      // When a draft already exists, no row is written, and the mode, markup and supplier in this
      // body are not applied to it.
      if (openSession(r.ctx, tx, u.BranchID)) return true;
      id = mysqldb::NewID();
      tx.exec(r.ctx,
              "INSERT INTO supplies (id, branch_id, status, source, mode, markup_percent, distributor_id, "
              "created_by_user_id, created_at, updated_at) VALUES (?, ?, 'draft', 'scan', ?, ?, ?, ?, UTC_TIMESTAMP(3), "
              "UTC_TIMESTAMP(3))",
              id, u.BranchID, mode, markup.value.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(decimalArg(markup.value.asDouble())),
              supplier.id.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(supplier.id.asString()), nullable(u.ID));
      return false;
    });
    if (joined) {
      auto s = getOpen(p, r.ctx, u.BranchID);
      return ok(w, 200, s ? std::move(*s) : json::Value(), "Присоединились к открытой приёмке");
    }
    std::optional<json::Value> row;
    try {
      // The new row is read again; a database error or a missing row is answered as a failure.
      row = one(r.ctx, p.db(), "SELECT * FROM supplies WHERE id = ? LIMIT 1", id);
    } catch (const sqlitedb::DbError& e) {
      return fail(p, w, std::runtime_error(std::string("приёмка не перечитана: ") + e.what()));
    }
    if (!row) return fail(p, w, std::runtime_error("приёмка не перечитана: sql: no rows in result set"));
    // This answer has no lines, no allowPhoneSubmit and no gaps, unlike the answer getOpen builds
    // for a joined session.
    emit(p, u.BranchID, "receiving:session_opened", json::Map{{"id", id}});
    audit(p, r.ctx, "receiving.session_open", "supply", id, u);
    ok(w, 200, serializeSession(*row, json::Array{}), "Приёмка открыта");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Only the members present in the body are written, and a member that is present but null or falsy
// clears its column. updated_at is always set. Validation failures send the request to the old
// server.
void receivingSessionUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value* markupV = b.obj.get("markupPercent");
  const json::Value* supplierV = b.obj.get("supplierId");
  const json::Value* modeV = b.obj.get("mode");
  const json::Value* commentV = b.obj.get("comment");
  const json::Value* payV = b.obj.get("paymentMethod");
  const json::Value* allowV = b.obj.get("allowPhoneSubmit");
  const MarkupArg markup = markupArg(markupV);
  SupplierArg supplier;
  try {
    supplier = supplierOK(p, r.ctx, u.BranchID, supplierV);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (!markup.ok || !supplier.ok || !commentOK(commentV) || !markupFits(p, r.ctx, markup.value))
    return toLegacy(p, w, r, b.raw);
  try {
    auto s = openSession(r.ctx, p.db(), u.BranchID);
    if (!s) return failErr(p, w, errNoSession());
    const std::string id = textOf(*s, "id");
    // The SET clause grows with each present member; the arguments follow the same order, with the
    // id last for the WHERE clause.
    std::string sql = "UPDATE supplies SET updated_at = UTC_TIMESTAMP(3)";
    sqlitedb::Args args;
    if (markupV) {
      sql += ", markup_percent = ?";
      args.push_back(markup.value.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(decimalArg(markup.value.asDouble())));
    }
    if (supplierV) {
      sql += ", distributor_id = ?";
      args.push_back(supplier.id.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(supplier.id.asString()));
    }
    if (modeV) {
      sql += ", mode = ?";
      args.push_back(modeV->isString() && modeV->asString() == "full" ? "full" : "lite");
    }
    if (commentV) {
      sql += ", comment = ?";
      // A truthy comment is stored as its text cut by jsSlice to 500; a falsy one stores NULL.
      args.push_back(truthy(*commentV) ? sqlitedb::Arg(jsSlice(*jsStr(*commentV), 500)) : sqlitedb::Arg());
    }
    if (payV) {
      sql += ", payment_method = ?";
      // An unknown pay method is stored as NULL, not refused.
      args.push_back(sessionPayMethod(*payV) ? sqlitedb::Arg(payV->asString()) : sqlitedb::Arg());
    }
    sql += " WHERE id = ?";
    args.push_back(id);
    p.db().execv(r.ctx, sql, args);
    // The phone-submit switch changes only from a device that is not mobile; a phone's request to
    // change it is ignored without an error.
    if (allowV && !u.mobile) upsertSettingJSON(p, r.ctx, u.BranchID, "receiving.phone_submit", truthy(*allowV) ? "true" : "false");
    // A new markup also reprices the lines that have neither a product nor their own markup. For
    // example, markup 25 with price_out 250 gives price_in 200. Lines with no sale price, or a
    // markup that was cleared to null, keep their price_in, because priceInFromMarkup then gives
    // no value.
    if (markupV) {
      auto lines = rowsAsMaps(r.ctx, p.db(),
                              "SELECT id, price_out FROM supply_items WHERE supply_id = ? AND product_id IS NULL AND "
                              "markup_percent IS NULL ORDER BY id",
                              id);
      for (const auto& l : lines) {
        const json::Value sale = numOrNull(member(l, "priceOut"));
        auto price = priceInFromMarkup(&sale, &markup.value);
        if (!price) continue;
        p.db().exec(r.ctx, "UPDATE supply_items SET price_in = ? WHERE id = ?", decimalArg(*price), textOf(l, "id"));
      }
    }
    // Both the answer and the event carry the full session read again; this is null if the draft
    // vanished meanwhile.
    auto out = getOpen(p, r.ctx, u.BranchID);
    json::Value data = out ? std::move(*out) : json::Value();
    emit(p, u.BranchID, "receiving:session_updated", json::Map{{"session", data}});
    ok(w, 200, std::move(data));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void sessionSubmit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    // A phone needs the branch setting switched on, or the answer is 403.
    if (u.mobile && !phoneSubmitAllowed(p, r.ctx, u.BranchID))
      return bad(w, 403, "Завершать приёмку с телефона не разрешено — включите это на компьютере или завершите там");
    // Clean-up, number, totals and the status change are one transaction,
    // and the status changes only from 'draft': of two submits at once the
    // second finds no open session.
    struct Outcome {
      std::string refusal;  // a 400 message
      std::string id, number;
      std::int64_t positions = 0, qty = 0;
      json::Array gaps;
    };
    // A refusal is returned, not thrown, so the transaction ends normally and work already done,
    // such as deleting lines below one unit, is kept.
    Outcome o = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      Outcome o;
      auto s = openSession(r.ctx, tx, u.BranchID);
      if (!s) throw errNoSession();
      o.id = textOf(*s, "id");
      auto lines = rowsAsMaps(r.ctx, tx,
                              "SELECT id, name, qty, price_in, price_out FROM supply_items WHERE supply_id = ? ORDER BY "
                              "id ASC",
                              o.id);
      if (lines.empty()) {
        o.refusal = "В приёмке нет позиций";
        return o;
      }
      // A blank name on any line refuses the submit before anything is deleted, even on a line
      // whose quantity is 0.
      for (const auto& l : lines)
        if (jsTrim(textOf(l, "name")).empty()) {
          o.refusal = "У одной из позиций нет названия — заполните его перед закрытием";
          return o;
        }
      // Lines with a quantity below 1 are deleted in one statement; the rest are kept for the
      // totals.
      std::vector<std::string> drop;
      json::Array kept;
      for (auto& l : lines)
        if (asInt(member(l, "qty")) < 1)
          drop.push_back(textOf(l, "id"));
        else
          kept.push_back(std::move(l));
      if (!drop.empty()) {
        sqlitedb::Args args(drop.begin(), drop.end());
        tx.execv(r.ctx, "DELETE FROM supply_items WHERE id IN (" + marks(drop.size()) + ")", args);
      }
      if (kept.empty()) {
        // The lines below one unit stay deleted; the session stays open.
        o.refusal = "В приёмке нет позиций с количеством больше нуля";
        return o;
      }
      // The number is drawn inside the same transaction, from the branch and the session's
      // supplier.
      o.number = nextSupplyNumber(r.ctx, tx, u.BranchID, textOf(*s, "distributorId"));
      double cost = 0;
      // Example: qty 4 at a purchase price of 12.5 plus qty 2 with no price gives qty 6 and a cost
      // of 50, and the second line is added to the gaps.
      for (const auto& l : kept) {
        const std::int64_t q = asInt(member(l, "qty"));
        o.qty += q;
        cost += static_cast<double>(q) * priceOr0(member(l, "priceIn"));
        auto miss = missingFields(member(l, "name"), q, member(l, "priceOut"), member(l, "priceIn"));
        if (!miss.empty()) o.gaps.push_back(json::Map{{"name", member(l, "name")}, {"missing", labels(miss)}});
      }
      o.positions = static_cast<std::int64_t>(kept.size());
      // The session's creator is kept; the submitter becomes the creator only when the draft had
      // none. The reviewer is cleared.
      const json::Value creator = member(*s, "createdByUserId");
      auto res = tx.exec(r.ctx,
                         "UPDATE supplies SET status = 'pending', number = ?, total_qty = ?, total_cost = ?, "
                         "reviewed_by_user_id = NULL, created_by_user_id = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ? "
                         "AND status = 'draft'",
                         o.number, o.qty, decimalArg(cost),
                         truthy(creator) ? sqlitedb::Arg(jsString(creator)) : nullable(u.ID), o.id);
      // If a concurrent submit already moved the row out of 'draft', no row changes here and the
      // no-session error is thrown instead.
      if (res.rowsAffected != 1) throw errNoSession();
      return o;
    });
    if (!o.refusal.empty()) return bad(w, 400, o.refusal);
    // Approval is tried only when there are no gaps and force is not truthy; with force the supply
    // always stays pending.
    const bool force = truthy(member(b.obj, "force"));
    const bool approved = o.gaps.empty() && !force && approveNow(p, r.ctx, u, o.id, o.number);
    // Events go out in this order: session closed, new supply, then approved only when approval
    // succeeded.
    emit(p, u.BranchID, "receiving:session_closed",
         json::Map{{"sessionId", o.id}, {"supplyId", o.id}, {"number", o.number}, {"approved", approved}});
    emit(p, u.BranchID, "supply:new", json::Map{{"id", o.id}, {"source", "scan"}});
    if (approved) emit(p, u.BranchID, "supply:approved", json::Map{{"id", o.id}});
    audit(p, r.ctx, "receiving.session_submit", "supply", o.id, u,
          json::Value(json::Map{{"number", o.number}, {"positions", o.positions}, {"qty", o.qty}, {"approved", approved}}));
    const std::string counts = ": позиций " + std::to_string(o.positions) + ", штук " + std::to_string(o.qty);
    ok(w, 200,
       json::Map{{"id", o.id},
                 {"number", o.number},
                 {"positions", o.positions},
                 {"qty", o.qty},
                 {"approved", approved},
                 {"gaps", std::move(o.gaps)}},
       approved ? "Приёмка " + o.number + " проведена" + counts + " — товар уже на остатках"
                : "Приёмка " + o.number + " на проверке" + counts + ". Не хватает данных — дозаполните на компьютере");
  } catch (const std::exception& e) {
    // Refusals thrown inside the transaction, such as errNoSession, are answered here through
    // failErr.
    failErr(p, w, e);
  }
}

// Deletes the draft supply row itself, and answers 400 when there is no draft.
void sessionCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto s = openSession(r.ctx, p.db(), u.BranchID);
    if (!s) return failErr(p, w, errNoSession());
    const std::string id = textOf(*s, "id");
    // Only while it is still a draft: a session submitted meanwhile stays.
    auto res = p.db().exec(r.ctx, "DELETE FROM supplies WHERE id = ? AND status = 'draft'", id);
    // No row deleted means the draft was submitted or cancelled meanwhile, which is answered as no
    // open session.
    if (res.rowsAffected == 0) return failErr(p, w, errNoSession());
    emit(p, u.BranchID, "receiving:session_closed", json::Map{{"sessionId", id}, {"cancelled", true}});
    audit(p, r.ctx, "receiving.session_cancel", "supply", id, u);
    ok(w, 200, json::Map{{"id", id}}, "Приёмка отменена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Claims the same path and method pairs that routeReceivingSession binds. Item paths count only
// for PATCH or DELETE, and only when the rest of the path passes recordID.
bool OwnsReceivingSession(const net::Request& r) {
  const std::string_view path = r.path;
  if (path == "/api/receiving/session") return oneOf(r.method, {"GET", "POST", "PATCH"});
  if (oneOf(path, {"/api/receiving/session/scan", "/api/receiving/session/item", "/api/receiving/session/submit",
                   "/api/receiving/session/cancel"}))
    return r.method == "POST";
  const std::string_view pre = "/api/receiving/session/item/";
  return oneOf(r.method, {"PATCH", "DELETE"}) && startsWith(path, pre) && recordID(path.substr(pre.size()));
}

// Each route requires the stock.arrival permission and passes stock.quick_arrival as the
// alternative list.
void routeReceivingSession(Products& p) {
  const std::vector<std::string> alt{"stock.quick_arrival"};
  p.mux->handle("GET /api/receiving/session", auth(p, "stock.arrival", sessionGet, alt));
  p.mux->handle("POST /api/receiving/session", auth(p, "stock.arrival", sessionOpen, alt));
  p.mux->handle("PATCH /api/receiving/session", auth(p, "stock.arrival", receivingSessionUpdate, alt));
  p.mux->handle("POST /api/receiving/session/scan", auth(p, "stock.arrival", sessionScan, alt));
  p.mux->handle("POST /api/receiving/session/item", auth(p, "stock.arrival", sessionAddItem, alt));
  p.mux->handle("PATCH /api/receiving/session/item/{id}", auth(p, "stock.arrival", sessionUpdateItem, alt));
  p.mux->handle("DELETE /api/receiving/session/item/{id}", auth(p, "stock.arrival", sessionRemoveItem, alt));
  p.mux->handle("POST /api/receiving/session/submit", auth(p, "stock.arrival", sessionSubmit, alt));
  p.mux->handle("POST /api/receiving/session/cancel", auth(p, "stock.arrival", sessionCancel, alt));
}

}  // namespace catalog
