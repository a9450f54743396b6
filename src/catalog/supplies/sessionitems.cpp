// The lines of the scan-receiving session: scanning a code, adding a line
// by product or as a free line, changing and removing a line.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "catalog/core/answers.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/expiry.h"
#include "catalog/import/importutil.h"
#include "catalog/product/columnsfit.h"
#include "catalog/supplies/receivingread.h"
#include "catalog/supplies/receivingsession.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// The largest quantity magnitude accepted after truncation, the same bound the one-shot submit
// uses.
constexpr double kMaxQty = 2147483647.0;
const char* const kRaised = "Этот товар уже сканировали — количество увеличено";

// A quantity member truncated to an integer fits the column (NaN passes).
bool qtyFits(double q) { return std::isnan(q) || std::fabs(std::trunc(q)) <= kMaxQty; }

// A number as the text written into a DECIMAL column.
json::Value decText(double x) { return json::Value(decimalArg(x)); }

// Returns a truthy value as its string form (a number 123 becomes "123"); falsy values, including
// 0, become null.
json::Value truthyText(const json::Value& v) { return truthy(v) ? json::Value(jsString(v)) : json::Value(); }

// Values of a line for columnsFit (texts and nulls; numbers as their text).
std::vector<json::Value> fitTexts(const std::vector<json::Value>& vals) {
  // columnsFit takes texts, so numbers are measured by their text length, e.g. the quantity 1 as
  // "1".
  std::vector<json::Value> out;
  for (const auto& v : vals) out.push_back(v.isNull() || v.isString() ? v : json::Value(jsString(v)));
  return out;
}

// The day of an expiry date as YYYY-MM-DD.
std::string dayText(JsTime t) {
  // Flooring to whole days drops the time of day before the date is split into year, month and
  // day.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  // Sixteen bytes hold the ten characters of a four-digit-year date and its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The line of a draft supply of the branch, with its product columns.
json::Value draftItem(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& lineId) {
  // The join limits the line to this branch and to a supply still in draft.
  auto row = one(ctx, p.db(),
                 "SELECT i.id FROM supply_items i JOIN supplies s ON s.id = i.supply_id WHERE i.id = ? AND s.branch_id = ? "
                 "AND s.status = 'draft' LIMIT 1",
                 lineId, branch);
  if (row)
    if (auto line = readLine(ctx, p.db(), lineId)) return *line;
  // A missing line, a line of another branch and a line of a closed supply all get this same 400.
  throw HttpError(400, "Позиция не найдена — возможно, приёмку уже закрыли");
}

// The line read back after a change.
json::Value lineBack(Products& p, const platform::Context& ctx, const std::string& lineId) {
  // Database errors and a line deleted in between both become runtime errors with the same prefix,
  // which failErr then answers.
  std::optional<json::Value> row;
  try {
    row = readLine(ctx, p.db(), lineId);
  } catch (const sqlitedb::DbError& e) {
    throw std::runtime_error(std::string("строка не перечитана: ") + e.what());
  }
  if (!row) throw std::runtime_error("строка не перечитана: sql: no rows in result set");
  return serializeItem(*row);
}

// Checks only the types of the change; a false result sends the request to toLegacy before
// anything is read or written.
bool itemPatchOK(const json::Value& b) {
  for (const char* k : {"qtyDelta", "qty"}) {
    const json::Value* v = b.get(k);
    if (!v || v->isNull()) continue;
    auto n = jsNumber(*v);
    // Quantities must convert to a number whose truncation is at most kMaxQty in magnitude; NaN
    // passes here.
    if (!n || !qtyFits(*n)) return false;
  }
  if (const json::Value* v = b.get("name"); v && !v->isNull() && !jsStr(*v)) return false;
  for (const char* k : {"markupPercent", "priceOut", "priceIn"})
    if (const json::Value* v = b.get(k); v && !markupArg(v).ok) return false;
  if (const json::Value* v = b.get("expiresAt"); v && !v->isNull() && !v->isBool() && !v->isString()) {
    // A numeric expiry is accepted only when jsNumToString can render it.
    if (!v->isNumber() || !jsNumToString(v->asDouble())) return false;
  }
  // A falsy photoUrl of any type passes, since it later clears the column.
  if (const json::Value* v = b.get("photoUrl"); v && !v->isNull() && truthy(*v) && !v->isString()) return false;
  return true;
}

}  // namespace

void sessionScan(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto codeText = jsStringOr(member(b.obj, "code"));
  if (!codeText) return toLegacy(p, w, r, b.raw);
  const std::string code = jsTrim(*codeText);
  // A code made only of spaces counts as empty.
  if (code.empty()) return bad(w, 400, "Пустой код");
  try {
    auto s = openSession(r.ctx, p.db(), u.BranchID);
    if (!s) return failErr(p, w, errNoSession());
    const std::string sid = textOf(*s, "id");
    // Within the open session, the line with the lowest id holding this barcode gets the
    // increment.
    if (auto line = one(r.ctx, p.db(), "SELECT id FROM supply_items WHERE supply_id = ? AND barcode = ? ORDER BY id ASC LIMIT 1",
                        sid, code)) {
      const std::string lineId = textOf(*line, "id");
      // Only while the session is a draft: a scan racing a submit never
      // changes the submitted supply.
      auto res = p.db().exec(r.ctx,
                             "UPDATE supply_items SET qty = qty + 1 WHERE id = ? AND EXISTS (SELECT 1 FROM supplies s "
                             "WHERE s.id = supply_items.supply_id AND s.status = 'draft')",
                             lineId);
      // No row changed means the session left draft after it was read.
      if (res.rowsAffected == 0) return failErr(p, w, errNoSession());
      json::Value item = lineBack(p, r.ctx, lineId);
      emit(p, u.BranchID, "receiving:item_updated", json::Map{{"sessionId", sid}, {"item", item}, {"wasExisting", true}});
      return ok(w, 200, json::Map{{"item", std::move(item)}, {"wasExisting", true}}, kRaised);
    }
    json::Value found;
    try {
      found = lookupCode(p, r.ctx, u.BranchID, code);
    } catch (const ErrBridge&) {
      return toLegacy(p, w, r, b.raw);
    }
    const std::string source = jsString(member(found, "source"));
    // A "model" result writes no line and answers only the model.
    if (source == "model") return ok(w, 200, json::Map{{"model", member(found, "model")}});
    const json::Value markup = member(*s, "markupPercent");
    // Every new scanned line starts at quantity 1; the branches below add columns by source.
    std::vector<std::string> cols{"supply_id", "barcode", "qty"};
    std::vector<json::Value> vals{json::Value(sid), json::Value(code), json::Value(std::int64_t{1})};
    auto col = [&](const char* c, json::Value v) {
      cols.emplace_back(c);
      vals.push_back(std::move(v));
    };
    if (source == "local") {
      const json::Value prod = member(found, "product");
      const json::Value in = member(prod, "priceIn"), out = member(prod, "priceOut");
      col("product_id", member(prod, "id"));
      col("name", json::Value(jsString(member(prod, "name"))));
      // A missing or NaN purchase price is stored as 0.
      col("price_in", decText(in.isNumber() && !std::isnan(in.asDouble()) ? in.asDouble() : 0));
      // A sale price of 0, NaN or infinity is stored as null, not 0.
      col("price_out", out.isNumber() && std::isfinite(out.asDouble()) && out.asDouble() != 0 ? decText(out.asDouble())
                                                                                              : json::Value());
      col("gtin", truthyText(member(prod, "gtin")));
      col("ntin", truthyText(member(prod, "ntin")));
    } else if (source == "nkt") {
      const json::Value card = member(found, "nkt");
      const json::Value name = member(card, "name");
      col("name", json::Value(truthy(name) ? jsString(name) : std::string()));
      col("price_in", json::Value("0"));
      col("gtin", truthyText(member(card, "gtin")));
      col("ntin", truthyText(member(card, "ntin")));
      const json::Value path = member(card, "categoryPath");
      // The category path is stored as JSON text.
      if (truthy(path)) col("nkt_category", json::Value(json::marshal(path)));
      const std::string key = jsString(member(card, "catalogKey"));
      if (!key.empty())
        col("card_data", json::Value(json::marshal(json::Map{{"attributes", json::Map{{"catalog", key}}}})));
    } else {
      col("name", json::Value(std::string()));
      col("price_in", json::Value("0"));
    }
    // Checked before the write, so an overlong value never reaches the database.
    if (!columnsFit(p, r.ctx, "supply_items", cols, fitTexts(vals))) return toLegacy(p, w, r, b.raw);
    // Keyed by barcode, so a line with this code added after the lookup above, e.g. by a parallel
    // scan, is raised by 1 instead of duplicated.
    AddResult res = addOrIncrement(p, r.ctx, sid, "barcode", code, cols, vals, 1);
    json::Map ev{{"sessionId", sid}, {"item", res.item}, {"source", source}};
    if (res.existed) ev.set("wasExisting", true);
    emit(p, u.BranchID, res.existed ? "receiving:item_updated" : "receiving:item_added", std::move(ev));
    ok(w, 200,
       json::Map{{"item", std::move(res.item)},
                 {"wasExisting", res.existed},
                 {"source", source},
                 {"markup", markup.isNull() ? json::Value() : json::Value(num(markup))}},
       res.existed ? kRaised : "OK");
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

void sessionAddItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto name = jsStringOr(member(b.obj, "name"));
  const json::Value* qtyV = b.obj.get("qty");
  // A missing qty means 1; a present one must convert to a number.
  auto qty = qtyV ? jsNumber(*qtyV) : std::optional<double>(1);
  const json::Value productId = member(b.obj, "productId"), codeV = member(b.obj, "code");
  if (!name || !qty || (truthy(productId) && !productId.isString()) || (truthy(codeV) && !codeV.isString()) ||
      !qtyFits(*qty))
    return toLegacy(p, w, r, b.raw);
  const json::Value code = truthy(codeV) ? codeV : json::Value();
  // Only the name and the code are measured, since the product path copies its other values from
  // the products row.
  if (!columnsFit(p, r.ctx, "supply_items", {"barcode", "name"}, {code, json::Value(*name)}))
    return toLegacy(p, w, r, b.raw);
  const double t = std::trunc(*qty);
  // Truncated, with NaN, 0 and negatives all becoming 1: 3.7 → 3, 0.5 → 1, -2 → 1.
  const std::int64_t amount = std::isnan(t) || t == 0 ? 1 : static_cast<std::int64_t>(std::max(1.0, t));
  try {
    auto s = openSession(r.ctx, p.db(), u.BranchID);
    if (!s) return failErr(p, w, errNoSession());
    const std::string sid = textOf(*s, "id");
    if (truthy(productId)) {
      // Only an active product of the user's branch can be added.
      auto prod = one(r.ctx, p.db(),
                      "SELECT id, name, barcode, gtin, ntin, price_in, price_out FROM products WHERE id = ? AND branch_id = "
                      "? AND is_active = 1 LIMIT 1",
                      productId.asString(), u.BranchID);
      if (!prod) return bad(w, 400, "Товар не найден");
      const json::Value in = member(*prod, "priceIn"), out = member(*prod, "priceOut");
      // Keyed by product id, so adding the same product again raises its line by amount.
      AddResult res = addOrIncrement(
          p, r.ctx, sid, "product_id", textOf(*prod, "id"),
          {"supply_id", "product_id", "name", "barcode", "qty", "price_in", "price_out", "gtin", "ntin"},
          {json::Value(sid), member(*prod, "id"), member(*prod, "name"), truthyText(member(*prod, "barcode")),
           json::Value(amount), decText(in.isNumber() && !std::isnan(in.asDouble()) ? in.asDouble() : 0),
           out.isNull() ? json::Value() : decText(out.isNumber() && !std::isnan(out.asDouble()) ? out.asDouble() : 0),
           truthyText(member(*prod, "gtin")), truthyText(member(*prod, "ntin"))},
          amount);
      json::Map ev{{"sessionId", sid}, {"item", res.item}, {"source", "local"}};
      json::Map data{{"item", std::move(res.item)}};
      if (res.existed) {
        ev.set("wasExisting", true);
        data.set("wasExisting", true);
      }
      emit(p, u.BranchID, res.existed ? "receiving:item_updated" : "receiving:item_added", std::move(ev));
      return ok(w, 200, std::move(data));
    }
    // A free line is always a new line; like every line write it lands
    // only in a session that is still a draft.
    const std::string lineId = mysqldb::NewID();
    // INSERT … SELECT writes nothing when the session is no longer a draft, and the zero row count
    // then becomes errNoSession.
    auto res = p.db().exec(r.ctx,
                           "INSERT INTO supply_items (id, supply_id, barcode, name, qty, price_in) SELECT ?, id, ?, ?, ?, 0 "
                           "FROM supplies WHERE id = ? AND status = 'draft'",
                           lineId, argOf(code), *name, amount, sid);
    if (res.rowsAffected == 0) return failErr(p, w, errNoSession());
    json::Value item = lineBack(p, r.ctx, lineId);
    emit(p, u.BranchID, "receiving:item_added", json::Map{{"sessionId", sid}, {"item", item}, {"source", "none"}});
    ok(w, 200, json::Map{{"item", std::move(item)}});
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

void sessionUpdateItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // itemPatchOK runs first, so the later dereferences of jsNumber and jsStr results cannot be
  // empty.
  if (!b.ok || !itemPatchOK(b.obj)) return toLegacy(p, w, r, b.raw);
  const std::string lineId = r.pathValue("id");
  try {
    json::Value line = draftItem(p, r.ctx, u.BranchID, lineId);
    const std::string sid = textOf(line, "supplyId");
    // The session markup is the last fallback when a free line's own markup is null.
    auto srow = one(r.ctx, p.db(), "SELECT markup_percent FROM supplies WHERE id = ? LIMIT 1", sid);
    const json::Value sessionMarkup = srow ? member(*srow, "markupPercent") : json::Value();

    // These three stay index-aligned: vals are texts for columnsFit and args are the SQL
    // parameters of the same columns.
    std::vector<std::string> cols;
    std::vector<json::Value> vals;
    std::vector<sqlitedb::Arg> args;
    auto set = [&](const char* c, json::Value v, sqlitedb::Arg a) {
      cols.emplace_back(c);
      vals.push_back(std::move(v));
      args.push_back(std::move(a));
    };
    auto setValue = [&](const char* c, json::Value v) {
      sqlitedb::Arg a = argOf(v);
      set(c, std::move(v), std::move(a));
    };
    const json::Value* delta = b.obj.get("qtyDelta");
    const bool hasDelta = delta && !delta->isNull();
    // An absolute qty is ignored when qtyDelta is given; NaN and negatives become 0.
    if (const json::Value* q = b.obj.get("qty"); !hasDelta && q && !q->isNull()) {
      const double t = std::trunc(*jsNumber(*q));
      setValue("qty", json::Value(std::isnan(t) || t < 0 ? std::int64_t{0} : static_cast<std::int64_t>(t)));
    }
    // The name is cut to 250 characters.
    if (const json::Value* v = b.obj.get("name"); v && !v->isNull()) setValue("name", json::Value(jsSlice(*jsStr(*v), 250)));
    bool badDate = false;
    if (const json::Value* v = b.obj.get("expiresAt")) {
      Expiry ex = parseExpiry(*v);
      if (!ex.ok)
        badDate = true;
      else if (ex.date)
        set("expires_at", json::Value(dayText(*ex.date)), sqlitedb::Arg(*ex.date));
      else
        setValue("expires_at", json::Value());
    }
    // The date is judged before anything is written: a bad date changes
    // nothing, the quantity included.
    if (badDate) return bad(w, 400, "Неверная дата «Годен до» — нужен вид ГГГГ-ММ-ДД");
    const json::Value* markupV = b.obj.get("markupPercent");
    const json::Value* outV = b.obj.get("priceOut");
    const json::Value* inV = b.obj.get("priceIn");
    auto decOrNull = [](const MarkupArg& m) { return m.value.isNull() ? json::Value() : decText(m.value.asDouble()); };
    if (markupV) setValue("markup_percent", decOrNull(markupArg(markupV)));
    if (outV) setValue("price_out", decOrNull(markupArg(outV)));
    // A null purchase price is stored as "0", never null.
    if (inV) {
      MarkupArg m = markupArg(inV);
      setValue("price_in", m.value.isNull() ? json::Value("0") : decText(m.value.asDouble()));
    }
    if (const json::Value* v = b.obj.get("cardData"); v && truthy(*v)) setValue("card_data", json::Value(json::marshal(*v)));
    if (const json::Value* v = b.obj.get("photoUrl"))
      setValue("photo_url", truthy(*v) ? *v : json::Value());
    // A line without a product prices itself from its sale price and markup
    // unless the change types a purchase price.
    const bool typedIn = inV && !inV->isNull() && !(inV->isString() && inV->asString().empty());
    // Only free lines are priced this way; a product line keeps the prices it was given.
    if (!truthy(member(line, "productId")) && !typedIn) {
      const json::Value storedOut = member(line, "priceOut"), storedMk = member(line, "markupPercent");
      // Members in the request win over the stored values, and a null markup falls back to the
      // session markup.
      json::Value sale = outV ? markupArg(outV).value : storedOut;
      json::Value mk = markupV ? markupArg(markupV).value : storedMk;
      if (mk.isNull()) mk = sessionMarkup.isNull() ? json::Value() : json::Value(num(sessionMarkup));
      if (!sale.isNull()) sale = json::Value(num(sale));
      if (!mk.isNull()) mk = json::Value(num(mk));
      // E.g. sale 120 and markup 20 give 120 / 1.2 = 100; with no sale price nothing is derived.
      auto price = priceInFromMarkup(sale.isNull() ? nullptr : &sale, mk.isNull() ? nullptr : &mk);
      if (price) {
        bool replaced = false;
        // Replaces a "0" already set from an empty priceIn, so the column is not listed twice in
        // the UPDATE.
        for (size_t i = 0; i < cols.size(); ++i)
          if (cols[i] == "price_in") {
            vals[i] = decText(*price);
            args[i] = decimalArg(*price);
            replaced = true;
          }
        if (!replaced) setValue("price_in", decText(*price));
      }
    }
    if (!columnsFit(p, r.ctx, "supply_items", cols, fitTexts(vals))) return toLegacy(p, w, r, b.raw);
    // The delta is applied before the column update, and neither statement checks draft status
    // again.
    if (hasDelta) {
      const double t = std::trunc(*jsNumber(*delta));
      const std::int64_t amount = std::isnan(t) ? 0 : static_cast<std::int64_t>(t);
      if (amount > 0) {
        p.db().exec(r.ctx, "UPDATE supply_items SET qty = qty + ? WHERE id = ?", amount, lineId);
      } else if (amount < 0) {
        auto res = p.db().exec(r.ctx, "UPDATE supply_items SET qty = qty - ? WHERE id = ? AND qty >= ?", -amount, lineId,
                               -amount);
        // When subtracting would go below zero, e.g. qty 3 and delta -5, the guarded UPDATE
        // matches nothing and the quantity is set to 0.
        if (res.rowsAffected == 0) p.db().exec(r.ctx, "UPDATE supply_items SET qty = 0 WHERE id = ?", lineId);
      }
    }
    if (!cols.empty()) {
      std::string sql = "UPDATE supply_items SET ";
      // Column names come only from the fixed names above; all values go as parameters, with
      // lineId last for the WHERE.
      for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i] + " = ?";
      sql += " WHERE id = ?";
      args.push_back(lineId);
      p.db().execv(r.ctx, sql, args);
    }
    // The answer and the event carry the line as stored after every write.
    json::Value item = lineBack(p, r.ctx, lineId);
    emit(p, u.BranchID, "receiving:item_updated", json::Map{{"sessionId", sid}, {"item", item}});
    ok(w, 200, json::Map{{"item", std::move(item)}});
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

void sessionRemoveItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string lineId = r.pathValue("id");
  try {
    // Checks that the line is in a draft supply of this branch, and supplies the sessionId for the
    // event.
    json::Value line = draftItem(p, r.ctx, u.BranchID, lineId);
    p.db().exec(r.ctx, "DELETE FROM supply_items WHERE id = ?", lineId);
    emit(p, u.BranchID, "receiving:item_removed", json::Map{{"sessionId", member(line, "supplyId")}, {"itemId", lineId}});
    ok(w, 200, json::Map{{"id", lineId}});
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

}  // namespace catalog
