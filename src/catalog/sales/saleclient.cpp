// The client and the seller of a receipt.
#include <algorithm>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saleedit.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/saleinternal.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/staff/crew.h"

namespace catalog {

namespace {

// Only a JSON boolean true counts here; a number or a string never does.
bool isTrue(const json::Value& v) { return v.isBool() && v.asBool(); }

}  // namespace

// Writes the client id, or NULL to detach, onto the sale, then sets the discount or price mode
// that goes with the client. It returns true only when a wholesale client has just switched a
// retail receipt to wholesale, so the caller can send its own reply.
bool attachToSale(Products& p, const platform::Context& ctx, std::string_view branchId, const json::Value& sale,
                  const std::optional<json::Value>& client) {
  const std::string saleId = textOf(sale, "id");
  const bool stockTaken = truthy(member(sale, "stockDeducted"));
  const bool wholesaleNow = textOf(sale, "priceMode") == "wholesale";
  // A partner store's wholesale prices are the wholesale rules': nothing is
  // written before the request goes on.
  if (client && isTrue(member(*client, "isPartner")) && !stockTaken) throw ErrUnsupported();
  p.db().exec(ctx, "UPDATE sales SET client_id = ? WHERE id = ?",
              client ? sqlitedb::Arg(textOf(*client, "id")) : sqlitedb::Arg(), saleId);
  // A partner on a stock-taken receipt gets its own discountPercent as the check discount, and
  // nothing else changes.
  if (client && isTrue(member(*client, "isPartner"))) {
    applyCheckDiscount(p, ctx, saleId, numOr0(member(*client, "discountPercent")).first);
    return false;
  }
  // The previous client comes from the sale row passed in, which was read before the UPDATE above,
  // so it is the client being replaced.
  const json::Value prev = member(sale, "clientId");
  if (wholesaleNow && !stockTaken && !prev.isNull()) {
    if (p.db().queryRow(ctx, "SELECT 1 FROM clients WHERE id = ? AND is_partner = 1",
                        prev.isString() ? prev.asString() : jsString(prev)))
      applyPriceMode(p, ctx, saleId, "wholesale");
  }
  // A wholesale client on a retail receipt that has not taken stock clears the check discount
  // first, then switches the prices. The wholesale prices stand in place of any percent.
  if (client && truthy(member(*client, "isWholesale")) && !wholesaleNow && !stockTaken) {
    applyCheckDiscount(p, ctx, saleId, 0);
    applyPriceMode(p, ctx, saleId, "wholesale");
    return true;
  }
  // Otherwise the discount is the larger of the loyalty percent for the client's total spent and
  // the client's own percent. For example, loyalty 5 and own 3 give 5. A detached client or a
  // wholesale receipt gets 0.
  double pct = 0;
  if (client && !wholesaleNow)
    pct = std::max(loyaltyDiscount(p, ctx, branchId, member(*client, "totalSpent")),
                   numOr0(member(*client, "discountPercent")).first);
  applyCheckDiscount(p, ctx, saleId, pct);
  return false;
}

// A body it cannot read, an id or phone that is not a string, or a partner on an unstocked receipt
// is passed to legacy with the raw body.
void saleSetClient(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value idV = b.obj["clientId"], phoneV = b.obj["phone"];
  if ((truthy(idV) && !idV.isString()) || (truthy(phoneV) && !phoneV.isString())) return toLegacy(p, w, r, b.raw);
  const std::string saleId = r.pathValue("id");
  try {
    std::optional<json::Value> client;
    // clientId wins over phone. The phone lookup skips partners and takes the lowest id when
    // several clients share a number. If neither is given, the client is detached.
    if (truthy(idV)) {
      client = one(r.ctx, p.db(), "SELECT * FROM clients WHERE id = ? AND branch_id = ?", idV.asString(), u.BranchID);
    } else if (truthy(phoneV)) {
      client = one(r.ctx, p.db(),
                   "SELECT * FROM clients WHERE branch_id = ? AND phone = ? AND is_partner = 0 ORDER BY id LIMIT 1",
                   u.BranchID, phoneV.asString());
    }
    OpenSale os = openSale(p, r.ctx, saleId, u.BranchID);
    if (os.status) return bad(w, os.status, os.message);
    if (client && isTrue(member(*client, "isPartner")) && !truthy(member(*os.row, "stockDeducted")))
      return toLegacy(p, w, r, b.raw);
    if (attachToSale(p, r.ctx, u.BranchID, *os.row, client))
      return replySale(p, w, r.ctx, saleId, "Клиент-оптовик привязан, чек переведён в режим «Опт»");
    auto view = saleAfterRecalc(p, r.ctx, saleId);
    json::Value data = view ? std::move(*view) : json::Value();
    // The percent shown comes from the recalculated receipt, so it is the discount actually
    // applied.
    const std::string message = client ? "Клиент привязан, скидка " + prismaStr(member(data, "discountPercent")) +
                                             "% применена"
                                       : "Клиент откреплён, скидка обнулена";
    writeJSON(w, 200, json::Map{{"success", true}, {"message", message}, {"data", std::move(data)}});
  } catch (const ErrUnsupported&) {
    // ErrUnsupported is rethrown rather than answered by fail.
    throw;
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// With a userIds array, the receipt is split evenly among a crew. Otherwise userId names a single
// new seller. Each change is written in a transaction together with a cloud snapshot, and then
// audited.
void saleEditSeller(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value* userIdV = b.obj.get("userId");
  if (userIdV && !userIdV->isNull() && !userIdV->isString()) return toLegacy(p, w, r, b.raw);
  const json::Value* userIdsV = b.obj.get("userIds");
  const std::string saleId = r.pathValue("id");
  try {
    auto sale = p.db().queryRow(r.ctx,
                                "SELECT s.receipt_no, s.user_id, us.name FROM sales s LEFT JOIN users us ON "
                                "us.id = s.user_id WHERE s.id = ? AND s.branch_id = ?",
                                saleId, u.BranchID);
    if (!sale) return bad(w, 404, "Чек не найден");
    const std::string receiptNo = (*sale)[0].isNull() ? "" : (*sale)[0].asText();
    const std::string curId = (*sale)[1].isNull() ? "" : (*sale)[1].asText();
    const std::string curName = (*sale)[2].isNull() ? "" : (*sale)[2].asText();
    const std::string curShown = curName.empty() ? curId : curName;
    auto activeUser = [&](const std::string& id) {
      return p.db().queryRow(r.ctx, "SELECT id, name FROM users WHERE id = ? AND branch_id = ? AND is_active = 1",
                             id, u.BranchID);
    };
    const std::string missing = "Сотрудник не найден или отключён";
    auto nameOf = [](const sqlitedb::Row& row) { return row[1].isNull() ? std::string() : row[1].asText(); };

    if (userIdsV && userIdsV->isArray()) {
      std::vector<std::string> ids, names;
      // Non-string and empty ids and repeats are skipped. Any user who is inactive or in another
      // branch fails the whole request before anything is written.
      for (const auto& e : userIdsV->asArray()) {
        if (!e.isString() || e.asString().empty()) continue;
        if (std::find(ids.begin(), ids.end(), e.asString()) != ids.end()) continue;
        auto row = activeUser(e.asString());
        if (!row) return bad(w, 400, missing);
        ids.push_back(e.asString());
        names.push_back(nameOf(*row));
      }
      // One seller is not a split. An empty list, such as [] or only blanks, clears the crew and
      // puts the receipt back on its single seller.
      if (ids.size() == 1) return bad(w, 400, "Для «поровну» выберите двоих или больше");
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        saleCrewSet(r.ctx, dbtx(tx), saleId, ids);
        queueSnapshot(r.ctx, dbtx(tx), u.BranchID, saleId, receiptNo);
      });
      std::string message;
      if (!ids.empty()) {
        message = "Чек поделён поровну: ";
        for (size_t i = 0; i < names.size(); ++i) message += (i ? ", " : "") + names[i];
      } else {
        message = "Чек снова на одном продавце: " + curShown;
      }
      json::Array crewNames, crewIds;
      for (const auto& n : names) crewNames.push_back(n);
      for (const auto& i : ids) crewIds.push_back(i);
      audit(p, r.ctx, "sale.edit_crew", "sale", saleId, u,
            json::Value(json::Map{{"receiptNo", receiptNo}, {"crew", std::move(crewNames)}}));
      return writeJSON(w, 200,
                       json::Map{{"success", true}, {"message", message}, {"data", json::Map{{"crew", std::move(crewIds)}}}});
    }

    // One seller. Without any user named the request names nobody: the
    // seller is not guessed.
    if (!userIdV || userIdV->isNull()) return bad(w, 400, missing);
    const std::string want = userIdV->asString();
    // The same seller is refused before the lookup. An empty userId skips the lookup and gets the
    // "not found" answer.
    if (want == curId) return bad(w, 400, "Этот сотрудник уже указан продавцом");
    auto seller = want.empty() ? std::nullopt : activeUser(want);
    if (!seller) return bad(w, 400, missing);
    const std::string sellerId = (*seller)[0].asText(), sellerName = nameOf(*seller);
    // The editor is recorded by name, or by login when the name is empty.
    const std::string editor = !u.Name.empty() ? u.Name : u.Login;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      tx.exec(r.ctx, "UPDATE sales SET user_id = ?, edited_at = UTC_TIMESTAMP(3), edited_by_name = ? WHERE id = ?",
              sellerId, nullable(editor), saleId);
      queueSnapshot(r.ctx, dbtx(tx), u.BranchID, saleId, receiptNo);
    });
    audit(p, r.ctx, "sale.edit_seller", "sale", saleId, u,
          json::Value(json::Map{{"receiptNo", receiptNo}, {"from", curShown}, {"to", sellerName}}));
    writeJSON(w, 200,
              json::Map{{"success", true},
                        {"message", "Продавец изменён: " + sellerName},
                        {"data", json::Map{{"sellerId", sellerId}, {"sellerName", sellerName}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
