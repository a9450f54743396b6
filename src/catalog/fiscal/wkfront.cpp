/*
 * Mounts the integrations routes and serves the status, queue and unqueue screens, and it is the
 * one path through which these handlers reach the fiscal operator. A request passes the router,
 * then a permission wrapper (signedIn, auth or ownerOnly), then its handler, which calls
 * ofdCallOr; that calls ofdCall, which calls the long bridge operation "ofd-call". OwnsWebkassa
 * must accept the same method and path pairs that routeWebkassa mounts. The fiscal queue is the
 * sync_outbox table: wkPending counts its unsent sale and return rows, wkQueue lists its fiscal
 * rows, and wkUnqueue deletes one of them.
 */
#include "catalog/fiscal/wkfront.h"

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/fiscal/wkactions.h"
#include "catalog/fiscal/wkreconcile.h"
#include "legacy/legacy.h"
#include "net/router.h"

namespace catalog {

namespace {

// One path segment after the prefix: non-empty, no "/".
bool oneSegmentAfter(std::string_view path, std::string_view prefix) {
  if (!startsWith(path, prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  // The rest must be exactly one segment. With prefix "/api/print/format/",
  // "/api/print/format/abc" matches, but "/api/print/format/" (empty rest) and
  // "/api/print/format/a/b" (contains a slash) do not.
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

}  // namespace

// Checks the path after oneSlash against the routes that routeWebkassa mounts. Any method other
// than GET, POST or DELETE is refused.
bool OwnsWebkassa(const net::Request& r) {
  const std::string_view path = oneSlash(r.path);
  const std::string_view wk = "/api/integrations/webkassa/";
  if (r.method == "GET") {
    if (path == "/api/integrations/status") return true;
    if (oneSegmentAfter(path, "/api/print/format/")) return true;
    // The segment after the webkassa prefix must be one of these exact names. verify-check is
    // checked on its own because it takes a saleId segment.
    if (startsWith(path, wk) && oneOf(path.substr(wk.size()), {"queue", "reconcile", "reconcile-detailed", "xreport",
                                                               "last-zreport"}))
      return true;
    return oneSegmentAfter(path, "/api/integrations/webkassa/verify-check/");
  }
  if (r.method == "POST")
    return startsWith(path, wk) &&
           oneOf(path.substr(wk.size()), {"flush", "close-shift", "money-operation", "test-connection"});
  if (r.method == "DELETE") return oneSegmentAfter(path, "/api/integrations/webkassa/queue/");
  return false;
}

// Each pattern is registered twice, bare and followed by "/{$}", so the same handler also serves
// the path with a trailing slash.
void routeWebkassa(Products& p) {
  auto& m = *p.mux;
  auto both = [&m](const std::string& pattern, const net::Handler& h) {
    m.handle(pattern, h);
    m.handle(pattern + "/{$}", h);
  };
  // Status needs only a signed-in user. Every other route needs the named permission, and deleting
  // a queue row or making a money operation is for the owner only.
  both("GET /api/integrations/status", signedIn(p, wkStatus));
  both("POST /api/integrations/webkassa/flush", auth(p, "settings.edit", wkFlush));
  both("GET /api/integrations/webkassa/queue", auth(p, "reports.daily", wkQueue));
  both("DELETE /api/integrations/webkassa/queue/{id}", ownerOnly(p, wkUnqueue));
  both("GET /api/integrations/webkassa/reconcile", auth(p, "reports.daily", wkReconcile));
  both("GET /api/integrations/webkassa/reconcile-detailed", auth(p, "reports.daily", wkReconcileDetailed));
  both("GET /api/integrations/webkassa/verify-check/{saleId}", auth(p, "reports.daily", wkVerifyCheck));
  both("GET /api/integrations/webkassa/xreport", auth(p, "reports.daily", wkXReport));
  both("GET /api/integrations/webkassa/last-zreport", auth(p, "reports.daily", wkLastZReport));
  both("POST /api/integrations/webkassa/close-shift", auth(p, "pos.close_shift", wkCloseShift));
  both("POST /api/integrations/webkassa/money-operation", ownerOnly(p, wkMoneyOperation));
  both("POST /api/integrations/webkassa/test-connection", auth(p, "settings.edit", wkTestConnection));
  both("GET /api/print/format/{saleId}", auth(p, "pos.sell", wkPrintFormat));
}

// The body puts "op" first and then copies each arg into it. A bridge error, or an answer that is
// not an object, surfaces as an exception. A provider that is not a string becomes an empty
// string.
OfdAnswer ofdCall(Products& p, const platform::Context& ctx, const std::string& op, const json::Map& args) {
  json::Map body{{"op", op}};
  for (const auto& kv : args) body.set(kv.K, kv.V);
  const std::string raw = p.lg().BridgePostLong(ctx, "ofd-call", body);
  auto v = json::tryParse(raw);
  if (!v || !v->isAnyObject()) throw std::runtime_error("ответ ofd-call не разобран");
  OfdAnswer a;
  const json::Value pr = (*v)["provider"];
  a.provider = pr.isString() ? pr.asString() : std::string();
  a.isMock = (*v)["isMock"].asBool();
  a.cashbox = (*v)["cashbox"];
  a.r = (*v)["r"];
  // An error raised on the bridge side comes back as a "thrown" object and is recorded, not
  // rethrown, so the caller chooses how to answer it. A message that is not a string is converted
  // with jsAnyString.
  if (const json::Value* t = v->get("thrown"); t && t->isAnyObject()) {
    a.thrown = true;
    a.thrownMessage = (*t)["message"].isString() ? (*t)["message"].asString() : jsAnyString((*t)["message"]);
    a.thrownStatus = int((*t)["status"].asInt());
  }
  return a;
}

// There are two failure paths, and in both the response has already been written and nullopt comes
// back, so callers must return at once. An exception (bridge or decode) goes to fail. A thrown
// answer goes to nktExpressFail with the label and an error built from the thrown status and
// message.
std::optional<OfdAnswer> ofdCallOr(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& label,
                                   const std::string& op, const json::Map& args, const User& u) {
  OfdAnswer a;
  try {
    a = ofdCall(p, r.ctx, op, args);
  } catch (const std::exception& e) {
    fail(p, w, e);
    return std::nullopt;
  }
  if (a.thrown) {
    nktExpressFail(p, w, r, u.BranchID, label, NktAxiosErr(a.thrownStatus, a.thrownMessage));
    return std::nullopt;
  }
  return a;
}

// Only the webkassa_fiscalize and webkassa_return tables are counted, so other outbox rows of the
// branch, such as money operations, are left out. No result row gives 0.
int64_t wkPending(Products& p, const platform::Context& ctx, const std::string& branch) {
  auto row = p.db().queryRow(ctx,
                             "SELECT COUNT(*) AS n FROM sync_outbox WHERE synced_at IS NULL AND table_name IN "
                             "('webkassa_fiscalize', 'webkassa_return') AND branch_id = ?",
                             branch);
  return row ? (*row)[0].asInt() : 0;
}

// Pending is counted first, so a database error answers before the operator is called at all.
void wkStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  int64_t pending;
  try {
    pending = wkPending(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auto a = ofdCallOr(p, w, r, "/status", "state", {}, u);
  if (!a) return;
  // A non-object result becomes null, so the get calls below give null pointers instead of
  // failing.
  const json::Value st = a->r.isAnyObject() ? a->r : json::Value();
  // A provider of "none" marks the operator as switched off, which forces configured and mock to
  // false. For example, provider "webkassa" with isMock true gives configured false, mock true and
  // disabled false. nkt counts as configured when nktMock is absent or falsy.
  const bool off = a->provider == "none";
  const json::Value* nkt = st.get("nktMock");
  const json::Value* terms = st.get("terminals");
  json::Map data{{"webkassa", json::Map{{"configured", off ? false : !a->isMock},
                                        {"disabled", off},
                                        {"mock", off ? false : a->isMock},
                                        {"provider", a->provider},
                                        {"queuePending", pending}}},
                 {"nkt", json::Map{{"configured", !(nkt && truthy(*nkt))}, {"mock", nkt ? *nkt : json::Value()}}},
                 {"terminals", terms ? *terms : json::Value()}};
  writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"}, {"data", std::move(data)}});
}

void wkFlush(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that cannot be read hands the whole request to the legacy handler.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto a = ofdCallOr(p, w, r, "/webkassa/flush", "process-queue", json::Map{{"branchId", u.BranchID}}, u);
  if (!a) return;
  // Counted after process-queue has run, so "pending" reports what is still left after this flush.
  int64_t pending;
  try {
    pending = wkPending(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // A non-object result is replaced by an empty map so that "pending" can be set on it. A truthy
  // "skipped" means another flush is already running.
  json::Value res = a->r.isAnyObject() ? a->r : json::Value(json::Map{});
  const std::string msg =
      truthy(res["skipped"]) ? "Очередь уже отправляется — подождите несколько секунд" : "Очередь обработана";
  res["pending"] = pending;
  writeJSON(w, 200, json::Map{{"success", true}, {"message", msg}, {"data", std::move(res)}});
}

// Lists up to 200 unsent fiscal rows, oldest first, and sorts each by table into sale, return or
// money. stuck flags rows that will not go through on their own; reason tells the operator why.
void wkQueue(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT * FROM sync_outbox WHERE branch_id = ? AND synced_at IS NULL AND queue_type = "
                           "'fiscal' ORDER BY created_at ASC, id ASC LIMIT 200",
                           u.BranchID);
    json::Array out;
    for (const auto& row : rows) {
      const json::Value payload = jsonField(member(row, "payload"));
      // The payload's receipt number is only a first guess: it is replaced by the sale's
      // receipt_no, or by the returned sale's receipt number when there is one.
      json::Value receiptNo = payload.isAnyObject() && truthy(payload["receiptNo"]) ? payload["receiptNo"] : json::Value();
      json::Value total;
      std::string kind, reason;
      bool stuck = false;
      const std::string table = textOf(row, "tableName");
      if (table == "webkassa_fiscalize") {
        kind = "sale";
        auto s = one(r.ctx, p.db(),
                     "SELECT receipt_no, status, total_net, is_fiscalized, fiscal_skipped, (SELECT COUNT(*) FROM "
                     "sale_items i WHERE i.sale_id = s.id) AS n_items, (SELECT COUNT(*) FROM sale_items i WHERE "
                     "i.sale_id = s.id AND i.status <> 'active') AS n_returned FROM sales s WHERE s.id = ?",
                     textOf(row, "recordId"));
        if (!s) {
          stuck = true;
          reason = "чек удалён";
        } else {
          receiptNo = member(*s, "receiptNo");
          total = num(member(*s, "totalNet"));
          // The order decides the reason. An already fiscalized sale is not stuck. Skipped
          // fiscalization, any non-active item, or no items at all marks the row stuck. Only a
          // sale with items and none returned is shown as waiting for the connection.
          if (truthy(member(*s, "isFiscalized"))) reason = "уже фискализирован";
          else if (truthy(member(*s, "fiscalSkipped"))) stuck = true, reason = "без фискализации";
          else if (asInt(member(*s, "nReturned")) > 0)
            stuck = true, reason = "возвращён после постановки в очередь — снимите вручную";
          else if (asInt(member(*s, "nItems")) > 0) reason = "ожидает связи с Webkassa";
          else stuck = true, reason = "нет позиций";
        }
      } else if (table == "webkassa_return") {
        kind = "return";
        // The return id comes from the payload's returnId when it is truthy, and otherwise from
        // the row's record id.
        const json::Value rid = truthy(payload["returnId"]) ? payload["returnId"] : member(row, "recordId");
        // A non-string id hands the whole request to fallback, dropping the rows collected so far.
        if (!rid.isString()) return p.fallback(w, r);
        auto ret = one(r.ctx, p.db(),
                       "SELECT r.id, s.receipt_no AS s_receipt_no FROM returns r LEFT JOIN sales s ON s.id = "
                       "r.sale_id WHERE r.id = ?",
                       rid.asString());
        if (!ret) {
          stuck = true;
          reason = "возврат удалён";
        } else {
          reason = "возврат ожидает связи с Webkassa";
          if (truthy(member(*ret, "sReceiptNo"))) receiptNo = member(*ret, "sReceiptNo");
        }
      } else {
        kind = "money";
        reason = "наличная операция";
      }
      out.push_back(json::Map{{"id", member(row, "id")},
                              {"tableName", member(row, "tableName")},
                              {"createdAt", member(row, "createdAt")},
                              {"kind", kind},
                              {"receiptNo", receiptNo},
                              {"total", total},
                              {"reason", reason},
                              {"stuck", stuck}});
    }
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"}, {"data", std::move(out)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// The lookup limits the row to the caller's branch, to unsent rows and to the fiscal queue before
// anything is deleted. A missing row answers 404.
void wkUnqueue(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Only fiscal rows: the cloud queue's rows are not this screen's.
    auto row = one(r.ctx, p.db(),
                   "SELECT * FROM sync_outbox WHERE id = ? AND branch_id = ? AND synced_at IS NULL AND queue_type = "
                   "'fiscal' LIMIT 1",
                   r.pathValue("id"), u.BranchID);
    if (!row) return bad(w, 404, "Запись очереди не найдена");
    // The delete uses the id read back from the found row. Zero affected rows means the row
    // vanished between the select and the delete, and that also answers 404.
    auto res = p.db().exec(r.ctx, "DELETE FROM sync_outbox WHERE id = ? AND queue_type = 'fiscal'", textOf(*row, "id"));
    if (res.rowsAffected == 0) return bad(w, 404, "Запись не найдена");
    // The audit entry keeps the deleted row's payload, record id and table, so the removed entry
    // can still be traced.
    audit(p, r.ctx, "webkassa.unqueue", "sync_outbox", textOf(*row, "id"), u,
          json::Value(json::Map{{"payload", jsonField(member(*row, "payload"))},
                                {"recordId", member(*row, "recordId")},
                                {"tableName", member(*row, "tableName")}}));
    // Recounted after the delete, so the screen's counter drops at once.
    const int64_t pending = wkPending(p, r.ctx, u.BranchID);
    writeJSON(w, 200,
              json::Map{{"success", true}, {"message", "Снято с очереди"}, {"data", json::Map{{"pending", pending}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
