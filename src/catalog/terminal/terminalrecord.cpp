// The approved terminal payment written onto its receipt.
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/ecma.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "catalog/terminal/terminalpay.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// Member lookup that never yields a null pointer: a non-object, or an object without the key,
// gives a shared static null value, so the returned reference stays valid after the call and can
// be tested with isNull, isString and the like.
const json::Value& mem(const json::Value& v, std::string_view k) {
  static const json::Value null;
  const json::Value* m = v.isAnyObject() ? v.get(k) : nullptr;
  return m ? *m : null;
}

// Rounds half up to a whole number through floor(x + 0.5): 2.5 gives 3 and -2.5 gives -2. Any zero
// result comes back as a plain 0, so a negative zero is not passed on to the stored or answered
// values.
double whole(double x) {
  double r = std::floor(x + 0.5);
  return r == 0 ? 0 : r;
}

}  // namespace

// The method code comes from the bank answer, the terminal type and the fallback code, and is then
// resolved against the branch's payment methods. Without a method, the commission percent is 0 and
// the code and name below stay the raw code.
json::Map recordTerminalPayment(Products& p, const platform::Context& ctx, const TerminalPayment& t) {
  const std::string m = methodFromResponse(t.bankAnswer, t.terminalType, t.fallbackCode);
  auto method = resolvePayMethod(p, ctx, t.branch, json::Value(m));
  const double pct = method ? numOr0(mem(*method, "commission")).first : 0;
  // Commission in cents: amount times percent, rounded to a whole number, then divided by 100. For
  // example, 1234.5 at 2.5 % gives 3086.25, which rounds to 3086 and stores 30.86.
  const double commission = whole(t.amount * pct) / 100;
  std::optional<json::Value> cashMethod;
  // The cash method is looked up before the transaction, and only when there is a cash part. If it
  // does not resolve, the cash row falls back to "cash" and "Наличные".
  if (t.cashPart > 0) cashMethod = resolvePayMethod(p, ctx, t.branch, json::Value("cash"));

  std::string payType = "varad_qr", code = m, name = m;
  if (method) {
    const json::Value& c = mem(*method, "code");
    // A code that payTypeOf accepts is the payment type as it stands. Otherwise wkType picks the
    // type: 0 gives "cash", 4 gives "varad_qr", and anything else gives "halyk". A missing or
    // non-numeric wkType becomes NaN, which equals neither 0 nor 4, so it also ends as "halyk".
    if (c.isString() && payTypeOf(c.asString())) {
      payType = c.asString();
    } else {
      const json::Value& wk = mem(*method, "wkType");
      double w = wk.isNumber() ? wk.asDouble() : NAN;
      payType = w == 0 ? "cash" : w == 4 ? "varad_qr" : "halyk";
    }
    if (truthy(c)) code = jsToStr(c);
    if (truthy(mem(*method, "name"))) name = jsToStr(mem(*method, "name"));
  }

  // The stored terminal response is the bank answer, whether it is a map or an ordered object,
  // plus the till's terminal id and the entry's name. With a null bank answer it holds only those
  // two fields.
  json::Map resp;
  if (const auto* o = t.bankAnswer.ifMap()) resp = *o;
  if (const auto* o = t.bankAnswer.ifObject())
    for (const auto& kv : *o) resp.set(kv.K, kv.V);
  if (!t.terminalId.isNull()) resp.set("terminalId", t.terminalId);
  if (t.entry) {
    const json::Value* n = t.entry->get("name");
    if (n && !n->isNull()) resp.set("terminalName", *n);
  }
  const std::string respText = json::marshal(json::Value(resp));
  // The id is made before the transaction so that the inserted row can be read back by it at the
  // end.
  const std::string id = mysqldb::NewID();

  // The status and the paid sum are read in the same transaction as the inserts. A payment is
  // checked against the sum that its own insert is added to.
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    auto row = tx.queryRow(ctx,
                           "SELECT status, total_net, (SELECT SUM(amount) FROM sale_payments WHERE sale_id = "
                           "sales.id) FROM sales WHERE id = ?",
                           t.saleId);
    if (!row) throw std::runtime_error("sql: no rows in result set");
    if ((*row)[0].asText() != "open") throw ErrSaleSettled("чек уже закрыт");
    const double total = (*row)[1].isNull() ? 0 : (*row)[1].asDouble();
    const double paid = (*row)[2].isNull() ? 0 : (*row)[2].asDouble();
    // There is a 0.01 tolerance over the total. For example, with a total of 1000 and 600 already
    // paid, 400 is accepted (1000 ≤ 1000.01), but 401 is refused as already paid.
    if (paid + t.amount + t.cashPart > total + 0.01) throw ErrSaleSettled("чек уже оплачен");
    tx.exec(ctx,
            "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, commission_percent, "
            "commission_amount, amount, terminal_response, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "UTC_TIMESTAMP(3))",
            id, t.saleId, payType, code, name, pct, commission, t.amount, sqlitedb::RawJson{respText});
    // The cash part is its own row, with type 'cash' and zero commission, written next to the
    // terminal row in the same transaction.
    if (t.cashPart > 0) {
      std::string cc = cashMethod && truthy(mem(*cashMethod, "code")) ? jsToStr(mem(*cashMethod, "code")) : "cash";
      std::string cn =
          cashMethod && truthy(mem(*cashMethod, "name")) ? jsToStr(mem(*cashMethod, "name")) : "Наличные";
      tx.exec(ctx,
              "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, commission_percent, "
              "commission_amount, amount, created_at) VALUES (?, ?, 'cash', ?, ?, 0, 0, ?, UTC_TIMESTAMP(3))",
              mysqldb::NewID(), t.saleId, cc, cn, t.cashPart);
    }
  });

  // Totals are recalculated after the commit and then read again, so paid and remaining reflect
  // both new rows. Remaining never goes below 0.
  recalcIn(ctx, dbtx(p.db()), t.saleId);
  auto sale = p.db().queryRow(ctx, "SELECT receipt_no, total_net, total_discount, loyalty_discount FROM sales WHERE id = ? LIMIT 1",
                              t.saleId);
  if (!sale) throw std::runtime_error("sql: no rows in result set");
  const double totalNet = (*sale)[1].isNull() ? 0 : (*sale)[1].asDouble();
  const double totalDiscount = (*sale)[2].isNull() ? 0 : (*sale)[2].asDouble();
  const double loyalty = (*sale)[3].isNull() ? 0 : (*sale)[3].asDouble();
  const double paid = paidAmount(p, ctx, t.saleId);
  const double remaining = std::max(0.0, totalNet - paid);

  json::Value conflict;
  if (method) {
    const bool noDiscount = mem(*method, "noDiscount").isBool() && mem(*method, "noDiscount").asBool();
    const double sp = numOr0(mem(*method, "surchargePct")).first;
    // A conflict is recorded when a no-discount method meets a sale whose rounded discounts are
    // above 0, or when a surcharge percent gives a non-zero surcharge in whole units. For example,
    // 5000 at 3 % gives 150. The audit runs as a user carrying only the branch.
    if (noDiscount || sp > 0) {
      const double discountSum = whole((totalDiscount + loyalty) * 100) / 100;
      const double surcharge = sp > 0 ? whole(t.amount * sp / 100) : 0;
      if ((noDiscount && discountSum > 0) || surcharge > 0) {
        json::Map c;
        c.set("methodCode", code);
        c.set("methodName", name);
        c.set("noDiscount", noDiscount);
        c.set("discountSum", noDiscount ? discountSum : 0.0);
        c.set("loyaltyPart", noDiscount ? loyalty : 0.0);
        c.set("surchargePct", sp);
        c.set("surcharge", surcharge);
        json::Map d;
        d.set("saleId", t.saleId);
        d.set("receiptNo", (*sale)[0].isNull() ? json::Value() : json::Value((*sale)[0].asText()));
        d.set("amount", t.amount);
        for (const auto& kv : c) d.set(kv.K, kv.V);
        User sys;
        sys.BranchID = t.branch;
        audit(p, ctx, "terminal.discount_conflict", "", "", sys, json::Value(d));
        conflict = json::Value(std::move(c));
      }
    }
  }
  auto rows = decMaps(p.db().query(ctx, "SELECT * FROM sale_payments WHERE id = ? LIMIT 1", id), {"amount"});
  if (rows.empty()) throw std::runtime_error("sql: no rows in result set");
  // fullyPaid holds once less than 0.01 remains. discountConflict stays null when no conflict was
  // found.
  return json::Map{{"payment", std::move(rows.front())},
                   {"methodName", name},
                   {"paid", paid},
                   {"remaining", remaining},
                   {"fullyPaid", remaining < 0.01},
                   {"discountConflict", conflict}};
}

}  // namespace catalog
