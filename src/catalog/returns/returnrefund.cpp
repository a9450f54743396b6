// How a return's money goes back: what is left to refund on each payment of
// the sale, the spread of a refund over those payments, the refunds that a
// bank terminal can make, and the stored return as the create answer shows it.
#include <algorithm>
#include <map>

#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/stockdoc.h"
#include "catalog/returns/returnswrite.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saleview.h"

namespace catalog {

namespace {

// Non-string ids and types read as an empty string, so they all share one key in the maps below.
std::string textKey(const json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// Only a string that payTypeOf knows and marks as not cash counts as non-cash; unknown types rank
// with cash.
bool nonCashType(const json::Value& type) {
  if (!type.isString()) return false;
  const PayType* t = payTypeOf(type.asString());
  return t && !t->cash;
}

// A member that is present and not null.
const json::Value* given(const json::Value& obj, const char* key) {
  const json::Value* v = obj.get(key);
  return v && !v->isNull() ? v : nullptr;
}

}  // namespace

// Subtracts every earlier refund of the sale from its payments. Refunds tied to a sale payment id
// come off that payment. Untied ones are pooled by type and drained from payments of that type in
// array order. All sums are rounded at each step.
json::Array remainingPayments(Products& p, const platform::Context& ctx, std::string_view saleId,
                              const json::Array& payments) {
  auto earlier = p.db().query(ctx,
                              "SELECT rp.sale_payment_id, rp.payment_type, rp.amount FROM return_payments rp "
                              "JOIN returns rt ON rt.id = rp.return_id WHERE rt.sale_id = ? ORDER BY rp.id",
                              saleId);
  std::map<std::string, double> tied, untied;
  for (const auto& row : earlier) {
    const std::string spid = row[0].isNull() ? std::string() : row[0].asText();
    const double amount = row[2].asDouble();
    if (!spid.empty()) {
      tied[spid] = round2(tied[spid] + amount);
    } else {
      std::string type = row[1].asText();
      untied[type] = round2(untied[type] + amount);
    }
  }
  json::Array out;
  for (const auto& pm : payments) {
    const std::string id = textKey(member(pm, "id"));
    double rest = round2(num(member(pm, "amount")) - (tied.count(id) ? tied[id] : 0));
    const std::string type = textKey(member(pm, "paymentType"));
    // For example, card payments #1 of 100 and #2 of 50 with 120 of untied card refunds: #1 gives
    // 100 and drops out, and #2 gives the other 20 and keeps 30.
    if (auto it = untied.find(type); it != untied.end()) {
      const double take = std::min(rest, it->second);
      if (take > 0) {
        rest = round2(rest - take);
        it->second = round2(it->second - take);
      }
    }
    // Remnants under a cent are dropped. The others go out as copies of the payment with amount
    // replaced by what remains.
    if (rest > 0.009) {
      json::Value copy = pm;
      copy["amount"] = rest;
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Spreads total over the remaining payments. With order cash_first, cash and unknown types go
// first; with any other order, non-cash payments do. stable_sort keeps array order within each
// group, each payment gives at most its amount, and a falsy id is stored as null.
std::vector<RefundRow> allocateRefund(const json::Array& remaining, const json::Value& order, double total) {
  double left = round2(total);
  const bool cashFirst = order.isString() && order.asString() == "cash_first";
  std::vector<const json::Value*> sorted;
  for (const auto& pm : remaining) sorted.push_back(&pm);
  auto rank = [&](const json::Value* pm) {
    const bool nc = nonCashType(member(*pm, "paymentType"));
    return cashFirst ? (nc ? 1 : 0) : (nc ? 0 : 1);
  };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const json::Value* a, const json::Value* b) { return rank(a) < rank(b); });
  std::vector<RefundRow> rows;
  for (const json::Value* pm : sorted) {
    if (!(left > 0)) break;
    const double take = std::min(num(member(*pm, "amount")), left);
    if (!(take > 0)) continue;
    const json::Value id = member(*pm, "id");
    rows.push_back(RefundRow{truthy(id) ? id : json::Value(), textKey(member(*pm, "paymentType")), round2(take)});
    left = round2(left - take);
  }
  // Whatever the payments cannot cover becomes one extra cash row with no payment id, if it is
  // above a cent. For example, card 70 and cash 30 for a total of 120 in the default order give
  // card 70, cash 30 and cash 20.
  if (left > 0.01) rows.push_back(RefundRow{json::Value(), "cash", round2(left)});
  return rows;
}

// Lists the terminal refunds to send for the non-cash rows. If terminals.list is set but is not an
// array, the plan comes back with made false and no entries. If it is unset, no terminal can be
// matched.
RefundPlan planTerminalRefunds(Products& p, const platform::Context& ctx, std::string_view branchId,
                               std::string_view saleId, const json::Array& remaining,
                               const std::vector<RefundRow>& rows) {
  RefundPlan plan;
  std::map<std::string, const json::Value*> byId;
  for (const auto& pm : remaining) byId.emplace(textKey(member(pm, "id")), &pm);
  const json::Value list = retSetting(p, ctx, branchId, "terminals.list");
  static const json::Array kNone;
  const json::Array* terminals = &kNone;
  if (truthy(list)) {
    if (!list.isArray()) {
      plan.made = false;
      return plan;
    }
    terminals = &list.asArray();
  }
  std::map<std::string, double> unlinked;
  // Terminal refunds of the sale not yet tied to a return are summed per sale payment, with —
  // standing for those without one. Each sum is subtracted below so money already sent back is not
  // sent again; e.g. a row of 80 with 30 unlinked sends 50.
  for (const auto& row : p.db().query(ctx,
                                      "SELECT sale_payment_id, amount FROM terminal_refunds WHERE sale_id = ? AND "
                                      "return_id IS NULL ORDER BY id",
                                      saleId)) {
    std::string key = row[0].isNull() || row[0].asText().empty() ? std::string("—") : row[0].asText();
    unlinked[key] = round2(unlinked[key] + row[1].asDouble());
  }
  for (const auto& r : rows) {
    if (r.paymentType == "cash" || !(r.amount > 0)) continue;
    // A row becomes an entry only if its payment is still among the remaining ones and its decoded
    // terminal answer is an object carrying an orderNumber, rrn or transactionId.
    if (!truthy(r.salePaymentID)) continue;
    auto it = byId.find(textKey(r.salePaymentID));
    if (it == byId.end()) continue;
    const json::Value resp = jsonField(member(*it->second, "terminalResponse"));
    if (!resp.isAnyObject()) continue;
    if (!truthy(resp["orderNumber"]) && !truthy(resp["rrn"]) && !truthy(resp["transactionId"])) continue;
    const std::string spKey = textKey(r.salePaymentID);
    const double send = round2(r.amount - (unlinked.count(spKey) ? unlinked[spKey] : 0));
    if (!(send > 0)) continue;
    const json::Value* term = nullptr;
    // The terminal is the first list entry whose id sameCode matches the answer's terminalId.
    // Without such an entry, the name comes from the answer alone.
    for (const auto& t : *terminals)
      if (t.isAnyObject() && sameCode(t["id"], resp["terminalId"])) {
        term = &t;
        break;
      }
    json::Map e{{"salePaymentId", r.salePaymentID}, {"paymentType", r.paymentType}, {"amount", send}};
    if (const auto* v = given(resp, "terminalId")) e.set("terminalId", *v);
    json::Value name = jsOr({resp.get("terminalName"), term ? term->get("name") : nullptr});
    if (!name.isNull()) e.set("terminalName", name);
    e.set("transactionId", jsOr({resp.get("orderNumber"), resp.get("rrn"), resp.get("tagRRN"), resp.get("transactionId")}));
    if (const auto* v = given(resp, "method")) e.set("method", *v);
    if (term) e.set("term", *term);
    // terminalType prefers a truthy type of the matched terminal. Next is halyk when the answer's
    // bank is halyk, and last a present but falsy terminal type.
    if (term && truthy((*term)["type"])) {
      e.set("terminalType", (*term)["type"]);
    } else if (resp["bank"].isString() && resp["bank"].asString() == "halyk") {
      e.set("terminalType", "halyk");
    } else if (term && given(*term, "type")) {
      e.set("terminalType", (*term)["type"]);
    }
    for (const char* k : {"channel", "xlsId", "ePayId"})
      if (const auto* v = given(resp, k)) e.set(k, *v);
    json::Value invoice = jsOr({resp.get("invoiceId"), resp.get("billNumber")});
    if (!invoice.isNull()) e.set("invoiceId", invoice);
    plan.entries.push_back(std::move(e));
  }
  return plan;
}

// Reads the stored return through q with its items and payments in id order, or gives nullopt when
// no row has that id. No branch filter is applied.
std::optional<json::Value> returnOut(Products&, const platform::Context& ctx, const dbtx& q,
                                     std::string_view returnId) {
  auto head = decMaps(q.query(ctx, "SELECT * FROM returns WHERE id = ?", returnId), {"totalReturn"});
  if (head.empty()) return std::nullopt;
  json::Value out = std::move(head.front());
  out["items"] = decMaps(q.query(ctx, "SELECT * FROM return_items WHERE return_id = ? ORDER BY id", returnId), {});
  out["payments"] =
      decMaps(q.query(ctx, "SELECT * FROM return_payments WHERE return_id = ? ORDER BY id", returnId), {});
  return out;
}

}  // namespace catalog
