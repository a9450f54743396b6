/*
 * Serves the HTTP routes that look up national-catalogue codes and write them onto products, bind
 * a supplier, and drive one product's registration request through register, card creation, sync
 * and publish, plus a token check. OwnsNktCodes decides which method and path pairs this module
 * claims, and routeNktCodes registers each of them behind a permission check. Most handlers follow
 * one path: read the body, hand inputs of an unexpected shape to toLegacy, load the branch's
 * NktConf, call the service, write the row through applyCodes or applyFound, audit, then answer
 * with ok or bad. The request routes call start first and stop as soon as it returns false.
 */
#include "catalog/nkt/nktcoderoutes.h"

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/nkt/nktcatalog.h"
#include "catalog/nkt/nktcodes.h"
#include "catalog/nkt/nktlookup.h"
#include "catalog/nkt/nktrequests.h"
#include "catalog/nkt/nktservice.h"
#include "catalog/product/productlist.h"
#include "catalog/sales/saleview.h"
#include "catalog/nkt/nktvals.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

using nktvals::at;

// start answers 400 with this text when the branch's config is in mock mode.
constexpr const char* kNoToken = "Нацкаталог не настроен (нет токена). Укажите токен в Настройках → Касса ОФД → НКТ.";
constexpr const char* kPublishKeyMessage =
    "Токен НКТ недействителен или истёк. Обновите токен в Настройках → Касса ОФД → НКТ.";
// nktTestConnection looks up this fixed code only to learn whether the token is accepted; any
// other outcome of the lookup is ignored.
constexpr const char* kProbeCode = "5449000000996";

// A truthy member that is not a text is the old server's to read.
bool textOrFalsy(const json::Value& v) { return !truthy(v) || v.isString(); }
// Gives an empty string for any falsy or non-text value. Callers run textOrFalsy first, so a
// truthy non-text value has already gone to toLegacy and is never silently dropped here.
std::string textOf(const json::Value& v) { return truthy(v) && v.isString() ? v.asString() : std::string(); }

// The common start of the request routes: the body and a keyed connection;
// false when the answer is already written.
struct Start {
  // The parsed body; when ok is false, raw is what toLegacy receives.
  Body body;
  // Filled only when start returns true.
  NktConf conf;
};
// The checks run in this order: an unparsable body goes to toLegacy, ErrUnsupported from the
// config goes to toLegacy, any other config error goes to nktExpressFail with label naming the
// route, and mock mode gets a 400. Only a real, non-mock connection returns true.
bool start(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const char* label, Start& s) {
  s.body = readBody(r);
  if (!s.body.ok) {
    toLegacy(p, w, r, s.body.raw);
    return false;
  }
  try {
    s.conf = nktConfig(p, r.ctx, u.BranchID);
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, s.body.raw);
    return false;
  } catch (const std::exception& e) {
    nktExpressFail(p, w, r, u.BranchID, label, e);
    return false;
  }
  if (s.conf.mock) {
    bad(w, 400, kNoToken);
    return false;
  }
  return true;
}

// Keeps only the three code kinds from the request details. Falsy members become "no code" in
// validCode, so a request without an NTIN yet writes nothing for it.
json::Map codesOf(const json::Map& details) {
  return json::Map{{"ntin", at(details, "ntin")}, {"xtin", at(details, "xtin")}, {"gtin", at(details, "gtin")}};
}

// The failure's own error wins when it is raw or truthy. Otherwise the fallback text is used, and
// with no fallback the falsy error pointer goes to nktErrText unchanged. Example: {"error": ""}
// with the fallback "ошибка регистрации" yields the fallback.
std::string failText(const json::Map& failure, const char* fallback) {
  const json::Value* e = failure.get("error");
  if (e && (e->isRaw() || truthy(*e))) return nktErrText(e);
  if (!fallback) return nktErrText(e);
  const json::Value def(fallback);
  return nktErrText(&def);
}

// A linear scan for an attribute whose "code" equals the given name. nktRegister uses it so that
// caller-supplied attributes are never duplicated or overridden.
bool hasCode(const json::Array& attrs, const char* code) {
  for (const json::Value& a : attrs)
    if (at(a, "code") == json::Value(code)) return true;
  return false;
}

}  // namespace

// The routes with fixed paths are matched by requestIn. The request routes are matched by hand so
// that any id is accepted.
bool OwnsNktCodes(const net::Request& r) {
  if (requestIn(r,
                {"GET /api/nkt/lookup", "POST /api/nkt/cards", "POST /api/nkt/register", "POST /api/nkt/apply-code",
                 "POST /api/nkt/apply-supplier", "POST /api/integrations/nkt/test-connection"},
                true))
    return true;
  if (r.method != "POST") return false;
  constexpr std::string_view head = "/api/nkt/requests/";
  const std::string_view path = oneSlash(r.path);
  if (!startsWith(path, head)) return false;
  auto s = segments(path.substr(head.size()));
  // The tail after the head must be exactly a non-empty id and one action. Example:
  // "/api/nkt/requests/abc/sync" splits into ["abc","sync"] and matches, while
  // "/api/nkt/requests/abc/sync/x" has three segments and does not.
  return s.size() == 2 && !s[0].empty() && (s[1] == "sync" || s[1] == "publish");
}

void routeNktCodes(Products& p) {
  // Every service carries the code writer and its catalogue addresses.
  nktService(p);
  // Each pattern is registered bare and with "/{$}", so a trailing slash reaches the same handler.
  auto both = [&](const std::string& pattern, net::Handler h) {
    p.mux->handle(pattern, h);
    p.mux->handle(pattern + "/{$}", h);
  };
  // Lookup needs only products.view. The writes need products.edit, and the connection test needs
  // settings.edit.
  both("GET /api/nkt/lookup", auth(p, "products.view", nktLookupRoute));
  both("POST /api/nkt/apply-code", auth(p, "products.edit", nktApplyCode));
  both("POST /api/nkt/apply-supplier", auth(p, "products.edit", nktApplySupplier));
  both("POST /api/nkt/register", auth(p, "products.edit", nktRegister));
  both("POST /api/nkt/cards", auth(p, "products.edit", nktCreateCard));
  both("POST /api/nkt/requests/{id}/sync", auth(p, "products.edit", nktSyncCode));
  both("POST /api/nkt/requests/{id}/publish", auth(p, "products.edit", nktPublish));
  both("POST /api/integrations/nkt/test-connection", auth(p, "settings.edit", nktTestConnection));
}

void nktLookupRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  // A query string that expressQuery cannot read goes to toLegacy with an empty body.
  if (!q) return toLegacy(p, w, r, std::string());
  auto first = [&](const char* k) {
    auto it = q->find(k);
    return it == q->end() ? std::string() : it->second;
  };
  const std::string tin = first("tin"), productID = first("productId");
  if (tin.empty()) return bad(w, 400, "Укажите код (tin)");
  try {
    NktConf c = nktConfig(p, r.ctx, u.BranchID);
    NktLookup l = nktLookupAny(p, r.ctx, c, tin);
    const json::Value& matches = at(l.answer, "matches");
    // One card means found is exactly true and matches is absent, falsy or exactly 1. Example:
    // matches 3 is not one card, so nothing is applied, but the answer is still returned.
    const bool oneCard = at(l.answer, "found") == json::Value(true) && (!truthy(matches) || matches == json::Value(1.0));
    // Writing to a product needs both a single card and a productId; otherwise the route only
    // reports what was found.
    const bool applied = oneCard && !productID.empty();
    if (applied) {
      applyFound(p, r.ctx, u.BranchID, productID, json::Value(l.answer),
                 json::Map{{"gtin", at(l.answer, "gtin")}, {"ntin", at(l.answer, "ntin")}}, "existingProductSelected",
                 "lookup");
      audit(p, r.ctx, "nkt.lookup_found", "product", productID, u, json::Value(json::Map{{"ntin", at(l.answer, "ntin")}}));
    }
    // The response always carries "applied", so the client can tell a plain lookup from one that
    // changed the product.
    ok(w, 200, nktAnswer(l.answer, l.candidates, c.mock, json::Map{{"applied", applied}}));
  } catch (const std::exception& e) {
    nktExpressFail(p, w, r, u.BranchID, "/lookup", e);
  }
}

void nktApplyCode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value &pid = at(b.obj, "productId"), &code = at(b.obj, "ntin");
  // A truthy productId or ntin that is not text goes to toLegacy; only empty or text values are
  // handled here.
  if (!textOrFalsy(pid) || !textOrFalsy(code)) return toLegacy(p, w, r, b.raw);
  const std::string productID = textOf(pid), tin = textOf(code);
  if (productID.empty() || tin.empty()) return bad(w, 400, "Укажите товар и код");
  try {
    // The product must exist in the user's branch. A missing product gets a 404 before any
    // catalogue call is made, and a database error goes to fail.
    if (!p.db().queryRow(r.ctx, "SELECT id FROM products WHERE id = ? AND branch_id = ? ORDER BY id LIMIT 1", productID,
                         u.BranchID))
      return bad(w, 404, "Товар не найден");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  try {
    NktConf c = nktConfig(p, r.ctx, u.BranchID);
    NktLookup l = nktLookupAny(p, r.ctx, c, tin);
    // A code the catalogue does not confirm gets 422, and nothing is written.
    if (at(l.answer, "found") != json::Value(true))
      return bad(w, 422, "Нацкаталог не подтвердил этот код — товар по нему не найден");
    const json::Value& name = at(l.answer, "name");
    // The name is overwritten only on request and only when the card has one. A failed name update
    // is swallowed, so the codes are still applied.
    if (truthy(at(b.obj, "useName")) && truthy(name)) {
      try {
        p.db().exec(r.ctx, "UPDATE products SET name = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                    jsAnyString(name), productID);
      } catch (const std::exception&) {
      }
    }
    // The NTIN comes from the card only: the body's code may be a GTIN.
    const json::Value& ntin = at(l.answer, "ntin");
    // GTIN and NTIN come from the card, with source "by-name". An ErrUnsupported thrown by
    // applyCodes for a non-text code reaches the catch below.
    applyFound(p, r.ctx, u.BranchID, productID, json::Value(l.answer),
               json::Map{{"gtin", at(l.answer, "gtin")}, {"ntin", ntin}}, "existingProductSelected", "by-name");
    audit(p, r.ctx, "nkt.apply_by_name", "product", productID, u, json::Value(json::Map{{"ntin", ntin}, {"name", name}}));
    // The answer is the lookup's own map, plus candidates only when there are any, and applied set
    // to true.
    json::Map data = l.answer;
    if (!l.candidates.empty()) {
      json::Array cards;
      for (const NktItem& it : l.candidates) cards.push_back(it.m);
      data.set("candidates", std::move(cards));
    }
    data.set("applied", true);
    ok(w, 200, std::move(data), "Код НКТ записан");
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    nktExpressFail(p, w, r, u.BranchID, "/apply-code", e);
  }
}

void nktApplySupplier(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value &pid = at(b.obj, "productId"), &nameV = at(b.obj, "name"), &binV = at(b.obj, "bin");
  // Missing values get a 400 before the type check. A productId of another type then goes to
  // toLegacy.
  if (!truthy(pid) || !truthy(nameV)) return bad(w, 400, "Укажите товар и поставщика");
  if (!pid.isString()) return toLegacy(p, w, r, b.raw);
  const std::string productID = pid.asString();
  const std::string name = jsTrim(jsAnyString(nameV));
  // bin stays empty when falsy, so both the distributor match and the insert leave it out.
  const std::optional<std::string> bin = truthy(binV) ? std::optional<std::string>(jsAnyString(binV)) : std::nullopt;
  std::optional<json::Map> supplier;
  try {
    if (!name.empty()) {
      // The read, the match or insert, and the link all run in one transaction. Returning nullopt
      // tells the code below that nothing was bound.
      supplier = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> std::optional<json::Map> {
        auto prod = tx.queryRow(r.ctx, "SELECT supplier_id FROM products WHERE id = ? AND branch_id = ? ORDER BY id LIMIT 1",
                                productID, u.BranchID);
        // Binding happens only when the product is in the branch and has no supplier; a NULL or
        // empty supplier_id counts as none. A missing product also ends in the 409 below.
        if (!prod || (!(*prod)[0].isNull() && !(*prod)[0].asText().empty())) return std::nullopt;
        // Matches an existing distributor of the branch by name or, when a bin is given, by bin;
        // the lowest id wins.
        std::string sql = "SELECT id, name FROM distributors WHERE branch_id = ? AND (name = ?";
        sqlitedb::Args args{sqlitedb::Arg(u.BranchID), sqlitedb::Arg(name)};
        if (bin) {
          sql += " OR bin = ?";
          args.push_back(sqlitedb::Arg(*bin));
        }
        sql += ") ORDER BY id LIMIT 1";
        json::Map s;
        if (auto found = tx.queryRowv(r.ctx, sql, args)) {
          s = json::Map{{"id", (*found)[0].asText()}, {"name", (*found)[1].isNull() ? json::Value() : json::Value((*found)[1].asText())}};
        } else {
          // With no match, a new active distributor is created under a fresh id, and that id is
          // then linked.
          const std::string id = mysqldb::NewID();
          tx.exec(r.ctx,
                  "INSERT INTO distributors (id, branch_id, name, bin, kind, is_active, created_at, updated_at) VALUES "
                  "(?, ?, ?, ?, 'distributor', 1, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                  id, u.BranchID, name, bin ? sqlitedb::Arg(*bin) : sqlitedb::Arg());
          s = json::Map{{"id", id}, {"name", name}};
        }
        tx.exec(r.ctx, "UPDATE products SET supplier_id = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                at(s, "id").asString(), productID);
        return s;
      });
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // The 409 covers both an existing supplier and a product not found in the branch.
  if (!supplier) return bad(w, 409, "Не удалось привязать: у товара уже есть поставщик");
  audit(p, r.ctx, "product.supplier_from_catalog", "product", productID, u,
        json::Value(json::Map{{"supplier", at(*supplier, "name")}, {"bin", bin ? json::Value(*bin) : json::Value()}}));
  ok(w, 200, *supplier, "Поставщик записан: " + jsAnyString(at(*supplier, "name")));
}

void nktRegister(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Start s;
  if (!start(p, w, r, u, "/register", s)) return;
  const json::Value& pid = at(s.body.obj, "productId");
  if (!textOrFalsy(pid)) return toLegacy(p, w, r, s.body.raw);
  const json::Value& given = at(s.body.obj, "attributes");
  json::Array attrs;
  if (truthy(given)) {
    // attributes must be an array without null entries, or the request goes to toLegacy. Falsy
    // attributes count as an empty list.
    if (!given.isArray()) return toLegacy(p, w, r, s.body.raw);
    for (const json::Value& a : given.asArray())
      if (a.isNull()) return toLegacy(p, w, r, s.body.raw);
    attrs = given.asArray();
  }
  const std::string productID = textOf(pid);
  try {
    if (!productID.empty()) {
      auto prod = one(r.ctx, p.db(), "SELECT id, name, brand, barcode FROM products WHERE id = ? AND branch_id = ? ORDER BY id LIMIT 1",
                      productID, u.BranchID);
      if (!prod) return bad(w, 404, "Товар не найден");
      const json::Value &barcode = at(*prod, "barcode"), &name = at(*prod, "name");
      // The product's barcode and name are added as gtin and name_ru unless the caller already
      // sent those codes. Example: attributes [{"code":"gtin","value":"X"}] with barcode "Y" keeps
      // X and appends only name_ru.
      if (truthy(barcode) && !hasCode(attrs, "gtin"))
        attrs.push_back(json::Map{{"code", "gtin"}, {"value", jsAnyString(barcode)}});
      if (truthy(name) && !hasCode(attrs, "name_ru")) attrs.push_back(json::Map{{"code", "name_ru"}, {"value", name}});
    }
    // oktru is passed through exactly as given, without validation here.
    json::Map res = nktCreateRequest(r.ctx, s.conf, at(s.body.obj, "oktru"), attrs, true);
    // Only a success that is exactly true counts. Anything else gets a 502 with the portal's error
    // text or the registration fallback.
    if (at(res, "success") != json::Value(true)) return bad(w, 502, "НКТ: " + failText(res, "ошибка регистрации"));
    const json::Value& rid = at(res, "requestId");
    if (!productID.empty()) {
      // The product moves to onModeration whenever the portal accepted the request. request_id
      // becomes NULL when the portal gave none. The branch was checked by the SELECT above.
      p.db().exec(r.ctx,
                  "UPDATE products SET nkt_request_id = ?, nkt_status = 'onModeration', updated_at = UTC_TIMESTAMP(3) "
                  "WHERE id = ?",
                  truthy(rid) ? sqlitedb::Arg(jsAnyString(rid)) : sqlitedb::Arg(), productID);
      audit(p, r.ctx, "nkt.register", "product", productID, u, json::Value(json::Map{{"requestId", rid}}));
    }
    ok(w, 200, json::Map{{"success", true}, {"requestId", rid}, {"raw", at(res, "raw")}, {"mock", false}},
       "Заявка в НКТ создана");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void nktCreateCard(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Start s;
  if (!start(p, w, r, u, "/cards", s)) return;
  const json::Value &oktru = at(s.body.obj, "oktru"), &attrs = at(s.body.obj, "attributes"),
                    &pid = at(s.body.obj, "productId");
  // The checks run in order: a category is required, then attributes must be an array, then
  // productId must be text or falsy.
  if (!truthy(oktru)) return bad(w, 400, "Укажите категорию ОКТРУ");
  if (!attrs.isArray()) return bad(w, 400, "attributes должен быть массивом");
  if (!textOrFalsy(pid)) return toLegacy(p, w, r, s.body.raw);
  json::Map res = nktCreateRequest(r.ctx, s.conf, oktru, attrs, true);
  if (at(res, "success") != json::Value(true)) return bad(w, 502, "НКТ: " + failText(res, nullptr));
  const json::Value& rid = at(res, "requestId");
  std::string status = "new";
  // Without an id from the portal there is nothing to send to moderation.
  if (truthy(at(s.body.obj, "submitModeration")) && truthy(rid) && nktSubmitModeration(r.ctx, s.conf, rid))
    status = "onModeration";
  const std::string productID = textOf(pid);
  if (!productID.empty()) {
    try {
      // A failed write here returns an error even though the portal card already exists.
      p.db().exec(r.ctx,
                  "UPDATE products SET nkt_request_id = ?, nkt_status = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ? "
                  "AND branch_id = ?",
                  truthy(rid) ? sqlitedb::Arg(jsAnyString(rid)) : sqlitedb::Arg(), status, productID, u.BranchID);
    } catch (const std::exception& e) {
      return fail(p, w, e);
    }
    audit(p, r.ctx, "nkt.card_create", "product", productID, u,
          json::Value(json::Map{{"requestId", rid}, {"status", status}}));
  }
  ok(w, 200, json::Map{{"requestId", rid}, {"status", status}}, "Карточка НКТ создана");
}

void nktSyncCode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Start s;
  if (!start(p, w, r, u, "/requests/:id/sync", s)) return;
  const std::string id = r.pathValue("id");
  const json::Value& pid = at(s.body.obj, "productId");
  // An id rejected by nktSeg, or a non-text productId, goes to toLegacy before any portal call.
  if (!nktSeg(id) || !textOrFalsy(pid)) return toLegacy(p, w, r, s.body.raw);
  json::Map details;
  try {
    // The details are fetched before the database is touched, so a portal failure changes nothing
    // locally.
    details = nktRequestDetails(r.ctx, s.conf, id);
  } catch (const std::exception& e) {
    return nktExpressFail(p, w, r, u.BranchID, "/requests/:id/sync", e);
  }
  const std::string productID = textOf(pid);
  json::Value product;
  if (!productID.empty()) {
    CodeOpts o;
    o.status = at(details, "status");
    o.source = "request";
    o.comment = textOf(at(details, "comment"));
    // hasComment is always set here, so nkt_comment is either refreshed or cleared to NULL on
    // every sync.
    o.hasComment = true;
    o.branchID = u.BranchID;
    std::optional<CodeJournal> later;
    try {
      auto row = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        // Links the request only to a product that has none yet, so an existing link is never
        // replaced. The link runs in the same transaction as the code write.
        tx.exec(r.ctx,
                "UPDATE products SET nkt_request_id = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ? AND branch_id = ? "
                "AND nkt_request_id IS NULL",
                id, productID, u.BranchID);
        // Passing tx and &later defers the change journal; it is written at 348, after the
        // transaction has finished.
        return applyCodes(p, r.ctx, productID, codesOf(details), o, &tx, &later);
      });
      // An empty row, meaning the product is not in the branch, leaves product null in the answer.
      if (row) product = std::move(*row);
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, s.body.raw);
    } catch (const std::exception& e) {
      return fail(p, w, e);
    }
    if (later) logCodeJournal(p, r.ctx, *later);
    audit(p, r.ctx, "nkt.sync_code", "product", productID, u,
          json::Value(json::Map{{"ntin", at(details, "ntin")}, {"status", at(details, "status")}}));
  }
  // The details are returned even without a productId, so the route also works as a status check.
  ok(w, 200, json::Map{{"details", details}, {"product", std::move(product)}}, "Статус и коды НКТ обновлены");
}

void nktPublish(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Start s;
  if (!start(p, w, r, u, "/requests/:id/publish", s)) return;
  const std::string id = r.pathValue("id");
  const json::Value& pid = at(s.body.obj, "productId");
  if (!nktSeg(id) || !textOrFalsy(pid)) return toLegacy(p, w, r, s.body.raw);
  // Publishes with an empty PUT body; kPublishKeyMessage is handed to nktSend as its message.
  NktSent sent = nktSend(r.ctx, s.conf, "PUT", nktRequestPath(json::Value(id), "/publish"), json::Map{}, kPublishKeyMessage);
  if (sent.failure) {
    const json::Value& st = at(*sent.failure, "status");
    const json::Value& err = at(*sent.failure, "error");
    // Uses the failure's numeric status, or 400 when it has none. The message is the portal's
    // error when raw or truthy, or a default text.
    return writeJSON(w, st.isNumber() ? int(st.asDouble()) : 400,
                     json::Map{{"success", false},
                               {"message", err.isRaw() || truthy(err) ? err : json::Value("Не удалось опубликовать")}});
  }
  json::Value product;
  // After textOrFalsy passed, any truthy pid here is text.
  const std::string productID = pid.isString() ? pid.asString() : std::string();
  if (!productID.empty()) {
    try {
      json::Map details = nktRequestDetails(r.ctx, s.conf, id);
      CodeOpts o;
      // Details without a status record the product as "completed".
      o.status = truthy(at(details, "status")) ? at(details, "status") : json::Value("completed");
      o.source = "publish";
      o.branchID = u.BranchID;
      try {
        auto row = applyCodes(p, r.ctx, productID, codesOf(details), o);
        if (row) product = std::move(*row);
        audit(p, r.ctx, "nkt.publish", "product", productID, u,
              json::Value(json::Map{{"requestId", id}, {"ntin", at(details, "ntin")}}));
        emit(p, u.BranchID, "nkt:ntin_assigned", json::Map{{"count", 1}});
      } catch (const std::exception&) {
        // A failed code write still reports a successful publication, with product null.
        product = nullptr;
      }
    } catch (const std::exception&) {
      // The publication stands; the codes come with the next sync.
    }
  }
  // published is true once the PUT succeeded, whatever happened to the local product.
  ok(w, 200, json::Map{{"published", true}, {"product", std::move(product)}}, "Карточка опубликована в НКТ");
}

void nktTestConnection(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  NktConf c;
  try {
    c = nktConfig(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    // Only a config error gets an error status; every later outcome answers 200 with ok set to
    // true or false.
    return nktExpressFail(p, w, r, u.BranchID, "/nkt/test-connection", e);
  }
  if (c.mock)
    return ok(w, 200, json::Map{{"ok", false}, {"mock", true}},
              "НКТ не настроен: укажите API-токен в Настройках → Касса ОФД → НКТ");
  json::Map probe;
  try {
    probe = nktLookupAPI(r.ctx, c, kProbeCode);
  } catch (const std::exception&) {
    return ok(w, 200, json::Map{{"ok", false}, {"error", "Ошибка обращения к НКТ"}}, "Ошибка НКТ: Ошибка обращения к НКТ");
  }
  const json::Value& err = at(probe, "error");
  // The token counts as rejected when the probe says so or when its error text contains "401".
  const bool rejected = at(probe, "keyRejected") == json::Value(true) ||
                        (truthy(err) && jsAnyString(err).find("401") != std::string::npos);
  if (rejected)
    return ok(w, 200, json::Map{{"ok", false}}, "Токен НКТ недействителен или истёк (401). Обновите токен.");
  // Any other probe result, including errors that do not mention 401, is reported as a working
  // connection.
  ok(w, 200, json::Map{{"ok", true}}, "Связь с НКТ есть, токен действителен");
}

}  // namespace catalog
