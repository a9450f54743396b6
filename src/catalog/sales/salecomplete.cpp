// Completing a sale: one transaction moves the receipt to "completed" with
// its crew, stock, cost, cash, client total and freed till; the fiscal and
// cloud hand-offs follow the commit.
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/cloudsync/outbox.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/stockops.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/staff/crew.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

// For each active line of the sale, taken in the given order, this lowers stock, writes cost_in
// and flags products that lack an NTIN for registration. order is appended to the SQL as written.
// A thrown error rolls back the caller's transaction.
void deductStockOrder(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view saleId,
                      std::string_view order) {
  std::string sql =
      "SELECT si.id, si.product_id, si.qty, si.status, si.total, si.price_out_base, pr.price_in, pr.price_out, "
      "pr.margin_percent, pr.ntin, pr.xtin_expires_at, pr.id, pr.qty_unverified, pr.is_weighted FROM sale_items si "
      "LEFT JOIN products pr ON pr.id = si.product_id WHERE si.sale_id = ? ORDER BY ";
  sql.append(order);
  auto lines = tx.query(ctx, sql, saleId);
  for (const auto& l : lines) {
    if (l[3].asText() != "active") continue;
    const std::string lineId = l[0].asText(), productId = l[1].asText();
    const std::int64_t q = l[2].asInt();
    const bool exists = !l[11].isNull();
    std::int64_t units = q;
    // For unverified stock, the count is lowered by at most what is on hand, never below zero.
    // Have 3 of qty 5 lowers it by 3; have -2 lowers it by 0.
    if (l[13].asInt() != 0) {
      units = 0;  // weighed goods: the on-hand count is not lowered by a sale
    } else if (l[12].asInt() != 0) {
      auto now = tx.queryRow(ctx, "SELECT qty FROM products WHERE id = ?", productId);
      std::int64_t have = now ? (*now)[0].asInt() : 0;
      if (have < 0) have = 0;
      units = std::min(have, q);
    }
    if (units > 0) changeStockReason(ctx, tx, productId, -units, "sale", saleId, "");
    const double priceIn = l[6].isNull() ? 0 : l[6].asDouble();
    const double margin = l[8].isNull() ? 0 : l[8].asDouble();
    // A product sold "by price" (price_out 0, margin above 0) gets its cost from the sale price as
    // unit / (1 + margin/100). A unit of 1200 at 20% gives 1000. The unit is the base price, or
    // total / qty when the base is not positive.
    if (exists && (l[7].isNull() ? 0 : l[7].asDouble()) == 0 && margin > 0 && q > 0) {
      double unit = l[5].asDouble();
      if (!(unit > 0)) unit = l[4].asDouble() / static_cast<double>(q);
      // Failing to write the cost is only logged, while a failure in consumeFifo below fails the
      // sale.
      try {
        tx.exec(ctx, "UPDATE sale_items SET cost_in = ? WHERE id = ?", round2(unit / (1 + margin / 100)), lineId);
      } catch (const std::exception& e) {
        platform::logf("[ПРОДАЖА] себестоимость позиции «по цене»: {}", e.what());
      }
    } else {
      // A failed batch take is a failed sale: the caller rolls everything back.
      FifoResult f = consumeFifo(ctx, tx, productId, q);
      // Units no batch covered (f.left) are costed at price_in and added to the batch cost, then
      // averaged over qty. With qty 4, f.cost 300 for 3 units, left 1 and priceIn 120, the cost is
      // (120+300)/4 = 105. A qty of 0 or less takes priceIn as is.
      double cost = q <= 0 ? priceIn : round2((priceIn * static_cast<double>(f.left) + f.cost) / static_cast<double>(q));
      try {
        tx.exec(ctx, "UPDATE sale_items SET cost_in = ? WHERE id = ?", cost, lineId);
      } catch (const std::exception& e) {
        platform::logf("[ПРОДАЖА] себестоимость позиции: {}", e.what());
      }
    }
    // An existing product with no NTIN and no xtin expiry is flagged needs_nkt_reg with a 30-day
    // expiry. The expiry set here keeps later sales from flagging it again.
    if (exists && (l[9].isNull() || l[9].asText().empty()) && l[10].isNull()) {
      auto now = std::chrono::system_clock::now();
      tx.exec(ctx, "UPDATE products SET needs_nkt_reg = 1, xtin_assigned_at = ?, xtin_expires_at = ? WHERE id = ?",
              now, now + std::chrono::hours(24 * 30), productId);
    }
  }
}

// A falsy session id is ignored. A failed update is logged, not thrown, so the sale goes on even
// if the till stays busy.
void freeSession(const platform::Context& ctx, const dbtx& q, const json::Value& sessionId) {
  if (!truthy(sessionId)) return;
  try {
    q.exec(ctx, "UPDATE pos_sessions SET status = 'free' WHERE id = ?",
           sessionId.isString() ? sessionId.asString() : jsString(sessionId));
  } catch (const std::exception& e) {
    platform::logf("[ПРОДАЖА] касса не освобождена: {}", e.what());
  }
}

namespace {

// Every exception is swallowed: a failed report does not fail the caller.
void errorReport(Products& p, const platform::Context& ctx, json::Map body) {
  try {
    p.lg().BridgePost(ctx, "error-report", body);
  } catch (const std::exception&) {
  }
}

// The result of the completion transaction. notOpen becomes a 409 answer, and refused becomes a
// 400 answer with the refusal text.
enum class Outcome { done, notOpen, refused };

// The rows that follow a completion, in one handle (the completion's own
// transaction when no fiscal call comes between, else one transaction after
// it): the split partner let go and the "sale.complete" audit row. The cloud
// queue row is always written in the completion's own transaction.
void afterRows(const platform::Context& ctx, const dbtx& q, const User& u,
                      std::string_view saleId, const std::string& group, double total,
                      bool noFisc) {
  // Best-effort: a failure is logged, and the audit row below is still written.
  if (!group.empty()) {
    try {
      q.exec(ctx, "UPDATE sales SET split_group_id = NULL WHERE split_group_id = ? AND id <> ?", group, saleId);
    } catch (const std::exception& e) {
      platform::logf("[ПРОДАЖА] пара разделения: {}", e.what());
    }
  }
  auditIn(ctx, q, "sale.complete", "sale", std::string(saleId), u,
          json::Value(json::Map{{"total", total}, {"noFiscalize", noFisc}}));
}

// Used when the cloud queue row could not be written. The sale stays completed; the failure is
// logged, sent as an error report and audited.
void reportCloudError(Products& p, const platform::Context& ctx, const User& u, const std::string& saleId,
                      const std::string& receiptNo, const std::string& error) {
  const std::string text = "Чек " + receiptNo + " не встал в очередь отправки в облако: " + error +
                           ". В кассе он есть; в кабинет уедет после сверки.";
  platform::logf("[SYNC] {}", text);
  errorReport(p, ctx, json::Map{{"message", text}, {"route", "/sales/complete"}, {"code", "outbox_enqueue_failed"}});
  audit(p, ctx, "sync.outbox_enqueue_failed", "sale", saleId, u,
        json::Value(json::Map{{"receiptNo", receiptNo}, {"error", error}}));
}

}  // namespace

// Queues an "update" cloud row carrying the receipt number. saleEditSeller calls it in its own
// transactions.
void queueSnapshot(const platform::Context& ctx, const dbtx& q, std::string_view branchId, std::string_view saleId,
                   std::string_view receiptNo) {
  outboxCloud(ctx, q, branchId, "sale", saleId, "update", json::Map{{"receiptNo", receiptNo}});
}

// Runs the checks first on a recalculated receipt without a lock, then again under a row lock
// inside the completion transaction. The fiscal call happens after the commit, and then the
// remaining rows, the sync wake-up and the event follow.
void saleComplete(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value sellerV = b.obj["sellerId"];
  if (truthy(sellerV) && !sellerV.isString()) return toLegacy(p, w, r, b.raw);
  const std::string requestedSeller = truthy(sellerV) ? sellerV.asString() : "";
  const std::string saleId = r.pathValue("id");
  try {
    OpenSale os = openSale(p, r.ctx, saleId, u.BranchID);
    if (os.status) return bad(w, os.status, os.message);
    recalcIn(r.ctx, dbtx(p.db()), saleId);
    auto view = saleWithRelations(p, r.ctx, dbtx(p.db()), saleId);
    if (!view) throw std::runtime_error("чек " + saleId + " удалён во время завершения");
    if (member(*view, "items").size() == 0) return bad(w, 400, "Чек пустой");
    const double total = num(member(*view, "totalNet"));
    const double paid = moneySum(paidAmount(p, r.ctx, saleId));
    // Paid may fall short of the total by up to 0.01. For a total of 5000, a paid amount of
    // 4999.99 passes and 4999.98 is refused.
    if (total > paid + 0.01)
      return bad(w, 400, "Оплачено " + jsNumText(paid).value_or("") + " из " + jsNumToString(total).value_or("") + " ₸");
    double cashless = 0;
    bool hasCashless = false;
    const json::Value payments = member(*view, "payments");
    for (const auto& pm : payments.asArray())
      if (textOf(pm, "paymentType") != "cash") {
        cashless += num(member(pm, "amount"));
        hasCashless = true;
      }
    cashless = moneySum(cashless);
    auto cashlessMsg = [](double c, const std::string& t) {
      return "Безналом оплачено " + jsNumText(c).value_or("") + " ₸ — больше итога чека (" + t +
             " ₸). Уберите лишнюю оплату и верните её клиенту.";
    };
    // Cash may exceed the total, since change is handed back, but cashless payments above the
    // total are refused.
    if (cashless > total + 0.01) return bad(w, 400, cashlessMsg(cashless, jsNumToString(total).value_or("")));
    Provider prov = ofdProvider(p, r.ctx);
    // If the provider cannot be read, the whole request goes to legacy.
    if (!prov.ok) return toLegacy(p, w, r, b.raw);
    const bool off = prov.name == "none";
    const json::Value nf = b.obj["noFiscalize"];
    const bool requested = nf.isBool() && nf.asBool();
    // A no-fiscal request is honoured only when the provider is not "none" and nothing was paid
    // cashless. Only then is the permission checked.
    const bool byRequest = !off && requested && !hasCashless;
    if (byRequest && !u.Can({"pos.no_fiscalize"})) return bad(w, 403, "Нет права на нефискализированную продажу");
    auto checkNoMsg = [](const json::Value& no) {
      return "Чек уже пробит в ОФД (№ " + str(no) + ") — «без ОФД» его продать нельзя";
    };
    // A receipt that already has an OFD check number cannot be completed without OFD.
    if (requested && !off && truthy(member(*view, "webkassaCheckNo")))
      return bad(w, 400, checkNoMsg(member(*view, "webkassaCheckNo")));

    // The seller.
    std::string seller;
    // The candidate seller is the body's sellerId, else the receipt's. A candidate other than the
    // caller must be an active user of the branch, or the caller is used. A body naming the caller
    // gives the caller. With no usable candidate, crewSeller decides.
    json::Value candidate = jsOr({&sellerV, view->get("sellerId")});
    if (!requestedSeller.empty()) candidate = requestedSeller;
    const std::string cand = candidate.isString() ? candidate.asString() : "";
    if (!cand.empty() && cand != u.ID) {
      auto row = p.db().queryRow(r.ctx, "SELECT id FROM users WHERE id = ? AND branch_id = ? AND is_active = 1 LIMIT 1",
                                 cand, u.BranchID);
      seller = row ? (*row)[0].asText() : u.ID;
    } else if (!requestedSeller.empty()) {
      seller = u.ID;
    } else {
      seller = crewSeller(p, r.ctx, u.BranchID, u.ID);
    }
    const json::Value cwt = b.obj["closedWithoutTerminal"];
    const bool withoutTerminal = cwt.isBool() && cwt.asBool();
    if (withoutTerminal && !u.Can({"pos.close_without_terminal"}))
      return bad(w, 403, "Нет права закрывать без ответа терминала");
    // cashGiven counts as 0 when absent. It is used further down only if it falls within range.
    const JsNum given = jsNum(b.obj.get("cashGiven") ? b.obj["cashGiven"] : json::Value(0));
    // The crew is taken before the transaction and written inside it with crewWrite.
    const auto crew = crewSnapshot(p, r.ctx, u.BranchID, saleId, seller);
    const bool stockTaken = truthy(member(*view, "stockDeducted"));

    bool noFisc = off;
    bool afterWritten = false;
    std::string refusal, cloudError;
    const std::string receiptNo = textOf(*view, "receiptNo");
    const std::string group = textOf(*view, "splitGroupId");
    Outcome outcome = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      // The lock comes first; the recalculation and the re-read follow, so every check below sees
      // the receipt as it is under the lock. Edits made since the first checks lead to a refusal
      // instead of a sale.
      tx.queryRow(r.ctx, "SELECT id FROM sales WHERE id = ? FOR UPDATE", saleId);
      recalcIn(r.ctx, dbtx(tx), saleId);
      auto fresh = tx.queryRow(r.ctx,
                               "SELECT status, total_net, webkassa_check_no, is_fiscalized FROM sales WHERE id = ?",
                               saleId);
      if (!fresh || (*fresh)[0].asText() != "open") return Outcome::notOpen;
      const double ftotal = (*fresh)[1].asDouble();
      const std::string ftotalText = jsNumToString(ftotal).value_or("");
      const double fpaid = paidIn(r.ctx, dbtx(tx), saleId);
      if (ftotal > fpaid + 0.01) {
        refusal = "Оплачено " + jsNumText(fpaid).value_or("") + " из " + ftotalText +
                  " ₸ — состав чека или оплаты изменились, обновите кассу";
        return Outcome::refused;
      }
      auto n = tx.queryRow(r.ctx, "SELECT COUNT(*) FROM sale_items WHERE sale_id = ?", saleId);
      if (!n || (*n)[0].asInt() == 0) {
        refusal = "Чек пустой — состав изменился, обновите кассу";
        return Outcome::refused;
      }
      double cashNow = 0, cashOutside = 0, cashlessNow = 0, cashlessOutside = 0, prepaid = 0;
      bool anyCashless = false;
      for (const auto& pm :
           tx.query(r.ctx, "SELECT payment_type, amount, is_prepayment FROM sale_payments WHERE sale_id = ? ORDER BY id",
                    saleId)) {
        const double a = pm[1].asDouble();
        // Prepayments count toward the total but are kept out of the "outside" sums, which only
        // cover money paid on this receipt.
        const bool pre = pm[2].asInt() != 0;
        if (pre) prepaid += a;
        if (pm[0].asText() == "cash") {
          cashNow += a;
          if (!pre) cashOutside += a;
        } else {
          cashlessNow += a;
          anyCashless = true;
          if (!pre) cashlessOutside += a;
        }
      }
      cashNow = moneySum(cashNow);
      cashlessNow = moneySum(cashlessNow);
      if (cashlessNow > ftotal + 0.01) {
        refusal = cashlessMsg(cashlessNow, ftotalText);
        return Outcome::refused;
      }
      // noFisc is worked out again from the locked payments: a cashless payment added meanwhile
      // cancels the no-fiscal request.
      noFisc = off || (requested && !anyCashless && u.Can({"pos.no_fiscalize"}));
      if (requested && !off && !(*fresh)[2].isNull() && !(*fresh)[2].asText().empty()) {
        refusal = checkNoMsg((*fresh)[2].asText());
        return Outcome::refused;
      }
      sqlitedb::Arg cashGiven;
      // cash_given is kept only when cash was paid and the amount given is at least cash minus
      // 0.01 and at most cash plus 10,000,000. For cash 4500, given 5000 stores 5000, and given
      // 4000 stores NULL.
      if (cashNow > 0 && given.finite && given.value >= cashNow - 0.01 && given.value <= cashNow + 10000000)
        cashGiven = round2(given.value);
      const bool wasFiscal = (*fresh)[3].asInt() != 0;
      bool skipped = false, fiscal = wasFiscal;
      // With provider "none", only a receipt not already fiscal is marked skipped, and its fiscal
      // flag stays. With no-fiscal by request, it is skipped and not fiscal. Otherwise both flags
      // stay, and the fiscal call follows the commit.
      if (off) {
        skipped = !wasFiscal;
      } else if (noFisc) {
        skipped = true;
        fiscal = false;
      }
      const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
      auto upd = tx.exec(r.ctx,
                         "UPDATE sales SET status = 'completed', completed_at = ?, closed_without_terminal = ?, "
                         "cash_given = ?, user_id = ?, fiscal_skipped = ?, is_fiscalized = ?, split_group_id = NULL "
                         "WHERE id = ? AND status = 'open'",
                         std::chrono::system_clock::time_point(now), withoutTerminal, cashGiven, seller, skipped, fiscal,
                         saleId);
      // status = 'open' in the WHERE means a concurrent completion updates no row here, and the
      // result is notOpen.
      if (upd.rowsAffected == 0) return Outcome::notOpen;
      crewWrite(r.ctx, dbtx(tx), saleId, crew);
      // Stock already taken by a layaway or debt is not taken again. Lines are deducted newest
      // first.
      if (!stockTaken) deductStockOrder(r.ctx, tx, saleId, "si.created_at DESC, si.id ASC");
      // The cash kept is what the receipt costs beyond the other payments;
      // the change handed back is not booked.
      double book = std::min(cashOutside, ftotal - cashlessOutside - prepaid);
      book = moneySum(book);
      if (book > 0)
        cashBook(p, r.ctx, dbtx(tx), u.BranchID, textOf(*view, "shiftId"), book, u.ID, "sale", "in",
                 textOf(*view, "receiptNo"), "");
      const json::Value client = member(*view, "clientId");
      // total_spent grows by the locked total; attachToSale reads it for the loyalty discount.
      if (truthy(client))
        tx.exec(r.ctx, "UPDATE clients SET total_spent = total_spent + ? WHERE id = ?", ftotal,
                client.isString() ? client.asString() : jsString(client));
      freeSession(r.ctx, dbtx(tx), member(*view, "posSessionId"));
      // The cloud queue row commits with the sale, so a crash during the
      // fiscal call cannot lose it; with no fiscal call to wait for, the other
      // rows that follow the sale commit with it too.
      cloudError = outboxCloud(r.ctx, dbtx(tx), u.BranchID, "sale", saleId, "create",
                               json::Map{{"receiptNo", receiptNo}});
      if (noFisc) {
        afterRows(r.ctx, dbtx(tx), u, saleId, group, ftotal, noFisc);
        afterWritten = true;
      }
      return Outcome::done;
    });
    if (outcome == Outcome::notOpen) return bad(w, 409, "Чек уже закрыт (обновите кассу)");
    if (outcome == Outcome::refused) return bad(w, 400, refusal);

    // Read again after the commit, so the answer carries the completed state.
    auto done = saleWithRelations(p, r.ctx, dbtx(p.db()), saleId);
    if (!done) throw std::runtime_error("чек " + saleId + " удалён после завершения");
    json::Value& data = *done;

    // Marketplace offers of sold-out goods: in the background, 10 s.
    {
      legacy::Client* lg = p.Handler->legacy;
      // The branch and sale ids are copied into the task, which runs on its own context with a
      // 10-second timeout. Failures are only logged.
      std::string br = u.BranchID, id = saleId;
      runInBackground(*p.Handler, [lg, br, id](const platform::Context& life) {
        try {
          lg->BridgePost(life.withTimeout(std::chrono::seconds(10)), "varad-delist",
                         json::Map{{"branchId", br}, {"saleId", id}});
        } catch (const std::exception& e) {
          platform::logf("[ПРОДАЖА] Varad-снятие мостом: {}", e.what());
        }
      });
    }

    // Fiscalization runs only when it was not skipped and the receipt is not already fiscal. A
    // bridge exception is treated as an offline failure.
    if (!noFisc && !truthy(member(data, "isFiscalized"))) {
      json::Value result;
      try {
        result = fiscalizeViaBridge(p, r.ctx, u.BranchID, saleId, false).Result;
      } catch (const std::exception& e) {
        platform::logf("[ПРОДАЖА] фискализация мостом: {}", e.what());
        result = json::Map{{"success", false}, {"offline", true}, {"error", "Касса недоступна"}};
      }
      if (truthy(result["success"])) {
        data["isFiscalized"] = true;
        struct {
          const char* from;
          const char* to;
        } cols[] = {{"checkNumber", "webkassaCheckNo"},
                    {"dateTime", "webkassaDateTime"},
                    {"regNumber", "webkassaRegNumber"},
                    {"ticketUrl", "webkassaTicketUrl"}};
        // Each fiscal field in the answer is set from the result. Fields the result lacks are
        // removed, so no earlier value is left.
        for (const auto& c : cols) {
          if (const json::Value* v = result.get(c.from)) data[c.to] = *v;
          else if (auto* m = data.ifMap()) m->erase(c.to);
        }
        data["webkassaOffline"] = truthy(result["offline"]);
      } else {
        const json::Value err = result["error"];
        const bool offline = truthy(result["offline"]);
        json::Map failed;
        failed.set("receiptNo", receiptNo);
        failed.set("offline", json::Value(offline));
        failed.set("error", truthy(err) ? err : json::Value());
        audit(p, r.ctx, "ofd.fiscalize_failed", "sale", saleId, u, json::Value(std::move(failed)));
        // ofdError is shown only for a failure that was not offline.
        if (result.get("error") && !offline) data["ofdError"] = err;
        try {
          // The failed receipt is queued for a later fiscal attempt. The completed sale stands
          // whether the queueing works or not.
          fiscalOutboxOnce(p, r.ctx, dbtx(p.db()), u.BranchID, saleId, json::Map{{"receiptNo", receiptNo}});
        } catch (const std::exception& e) {
          // The sale is completed: it is reported and found again by the
          // fiscal service's sweep of receipts left without a fiscal state.
          const std::string text = "Чек " + receiptNo + " не встал в очередь фискализации: " + e.what();
          platform::logf("[ПРОДАЖА] {}", text);
          errorReport(p, r.ctx,
                      json::Map{{"message", text}, {"route", "/sales/complete"}, {"code", "fiscal_enqueue_failed"}});
        }
      }
    }

    const double doneTotal = num(member(data, "totalNet"));
    // afterWritten is false only when the fiscal path ran, so the audit row and the split release
    // are written exactly once.
    if (!afterWritten) {
      // After the fiscal call: one transaction, kept when the till has hung up
      // meanwhile (the sale is completed either way).
      const platform::Context after = r.ctx.detached();
      try {
        inTx(p, after, [&](sqlitedb::Tx& tx) {
          afterRows(after, dbtx(tx), u, saleId, group, doneTotal, noFisc);
          return true;
        });
      } catch (const std::exception& e) {
        platform::logf("[ПРОДАЖА] записи после чека {}: {}", receiptNo, e.what());
      }
    }
    if (!cloudError.empty()) reportCloudError(p, r.ctx, u, saleId, receiptNo, cloudError);
    try {
      // Waking the sync worker is best-effort: the queue row is already committed.
      p.lg().BridgePost(r.ctx, "wake-sync", json::Map{{"reason", "продажа"}});
    } catch (const std::exception& e) {
      platform::logf("[SYNC] воркер не разбужен: {}", e.what());
    }
    emit(p, u.BranchID, "sale:completed", json::Map{{"id", saleId}, {"receiptNo", receiptNo}, {"total", doneTotal}});
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "Продажа завершена"}, {"data", std::move(data)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
