// The sales side of fiscalisation: the active operator, one fiscalisation
// through the fiscal service, the fiscal queue row, and the manual route.
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"

namespace catalog {

// Any failure of the bridge call or of its reply gives a default Provider with ok false. This
// includes an unparsable or non-object reply, and a "provider" member that is neither a string nor
// null. A missing or null provider gives ok with an empty name.
Provider ofdProvider(Products& p, const platform::Context& ctx) {
  try {
    auto v = json::tryParse(p.lg().BridgeGet(ctx, "ofd-provider"));
    if (!v || !v->isAnyObject()) return {};
    const json::Value* name = v->get("provider");
    if (name && !name->isString() && !name->isNull()) return {};
    return Provider{name && name->isString() ? name->asString() : "", true};
  } catch (const std::exception&) {
    return {};
  }
}

// The call throws when the reply is unparsable, is not an object, or has a "result" that is
// neither null nor an object. A missing or null result becomes {"success": false}. The updated
// sale is kept only when it is an object.
FiscalResult fiscalizeViaBridge(Products& p, const platform::Context& ctx, std::string_view branchId,
                                std::string_view saleId, bool markPayments) {
  std::string raw = p.lg().BridgePostLong(
      ctx, "fiscalize", json::Map{{"saleId", saleId}, {"branchId", branchId}, {"markPayments", markPayments}});
  auto v = json::tryParse(raw);
  if (!v || !v->isAnyObject()) throw std::runtime_error("мост fiscalize: ответ не разобран");
  FiscalResult out;
  const json::Value* res = v->get("result");
  if (res && !res->isNull() && !res->isAnyObject()) throw std::runtime_error("мост fiscalize: ответ не разобран");
  out.Result = res && res->isAnyObject() ? *res : json::Value(json::Map{{"success", false}});
  if (const json::Value* up = v->get("updated"); up && up->isAnyObject()) out.Updated = *up;
  return out;
}

namespace {

// Does nothing while an unsynced fiscal row for this sale exists, so one receipt has at most one
// pending queue entry. Otherwise it inserts a new row with zero attempts.
void outboxIn(const platform::Context& ctx, const dbtx& q, std::string_view branchId, std::string_view saleId,
              const json::Value& payload) {
  auto n = q.queryRow(ctx,
                      "SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'webkassa_fiscalize' AND queue_type = "
                      "'fiscal' AND record_id = ? AND synced_at IS NULL",
                      saleId);
  if (n && (*n)[0].asInt() > 0) return;
  q.exec(ctx,
         "INSERT INTO sync_outbox (id, branch_id, table_name, record_id, operation, payload, created_at, attempts, "
         "queue_type) VALUES (?, ?, 'webkassa_fiscalize', ?, 'create', ?, UTC_TIMESTAMP(3), 0, 'fiscal')",
         mysqldb::NewID(), branchId, saleId, sqlitedb::RawJson{json::marshal(payload)});
}

}  // namespace

void fiscalOutboxOnce(Products& p, const platform::Context& ctx, const dbtx& q, std::string_view branchId,
                      std::string_view saleId, const json::Value& payload) {
  // Inside a caller's transaction, the check and the insert run in that transaction; otherwise a
  // transaction of its own is opened.
  if (q.inTransaction()) return outboxIn(ctx, q, branchId, saleId, payload);
  // On the database the count and the insert share one write transaction, so
  // two callers never queue one receipt twice.
  inTx(p, ctx, [&](sqlitedb::Tx& tx) { outboxIn(ctx, dbtx(tx), branchId, saleId, payload); });
}

// Fiscalises one receipt of the user's branch on demand. It refuses open receipts and a disabled
// operator. The bridge result then maps to the answer: success, offline queueing, duplicate or
// rejection.
void saleFiscalize(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string saleId = r.pathValue("id");
  try {
    auto row = one(r.ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ? LIMIT 1", saleId, u.BranchID);
    if (!row) return bad(w, 404, "Чек не найден");
    // An already fiscalised receipt answers success with its full view, minus the client.
    if (truthy(member(*row, "isFiscalized"))) {
      auto view = saleWithRelations(p, r.ctx, dbtx(p.db()), saleId);
      json::Value data = view ? std::move(*view) : json::Value();
      if (auto* m = data.ifMap()) m->erase("client");
      return writeJSON(w, 200, json::Map{{"success", true}, {"message", "Чек уже фискализирован"}, {"data", std::move(data)}});
    }
    // A receipt still being rung up has no final lines or payments to register.
    if (textOf(*row, "status") == "open") return bad(w, 400, "Чек ещё не завершён");
    Provider prov = ofdProvider(p, r.ctx);
    // An unknown operator state, and below any bridge failure, hand the request to the service's
    // fallback.
    if (!prov.ok) return p.fallback(w, r);
    if (prov.name == "none")
      return bad(w, 409,
                 "ОФД выключен (магазин работает со своей кассой). Включите оператора в Настройках → Касса ОФД, "
                 "чтобы фискализировать чеки.");
    FiscalResult fr;
    try {
      // markPayments is true on this route.
      fr = fiscalizeViaBridge(p, r.ctx, u.BranchID, saleId, true);
    } catch (const std::exception&) {
      return p.fallback(w, r);
    }
    const std::string receiptNo = textOf(*row, "receiptNo");
    const json::Value& res = fr.Result;
    // Builds the audit details: the receipt number and the operator's error, or null when the
    // error is falsy.
    auto details = [&] {
      json::Map d{{"receiptNo", receiptNo}, {"error", nullptr}};
      if (truthy(res["error"])) d.set("error", res["error"]);
      return json::Value(std::move(d));
    };
    // On success, the answer is the updated sale row with its numeric fields numified and the
    // operator's raw result under "webkassa". With no updated row, the answer is just that result
    // in an empty object.
    if (truthy(res["success"])) {
      json::Value data = fr.Updated ? std::move(*fr.Updated) : json::Value(json::Map{});
      numify(data, saleNumFields());
      data["webkassa"] = res;
      return writeJSON(w, 200, json::Map{{"success", true}, {"message", "Чек фискализирован"}, {"data", std::move(data)}});
    }
    // When the operator reports it is offline, the receipt is queued once and the answer is still
    // success, marked offline.
    if (truthy(res["offline"])) {
      audit(p, r.ctx, "ofd.offline_queued", "sale", saleId, u, details());
      fiscalOutboxOnce(p, r.ctx, dbtx(p.db()), u.BranchID, saleId, json::Map{{"receiptNo", receiptNo}});
      return writeJSON(w, 200,
                       json::Map{{"success", true},
                                 {"message", "Webkassa недоступна — чек поставлен в очередь"},
                                 {"data", json::Map{{"offline", true}}}});
    }
    // A duplicate answers 409 and queues nothing, so the receipt is not registered a second time.
    if (truthy(res["duplicate"])) {
      audit(p, r.ctx, "ofd.duplicate", "sale", saleId, u, details());
      return bad(w, 409,
                 "Этот чек уже зарегистрирован в ОФД, но номер получить не удалось. Второй раз не пробивайте — "
                 "проверьте чек в кабинете ОФД.");
    }
    // Every other result counts as a rejection. The operator's error text is shown when it has
    // one.
    audit(p, r.ctx, "ofd.rejected", "sale", saleId, u, details());
    const json::Value err = res["error"];
    if (truthy(err)) return bad(w, 422, "Вебкасса отклонила чек: " + str(err));
    return bad(w, 422, "Вебкасса отклонила чек — проверьте данные чека");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
