// The layaway and debt routes, the request readers of the area, and the
// layaway itself: creation, payments and cancel.
#include "catalog/debts/debtlayaway.h"

#include "catalog/debts/debtcommon.h"

#include <cmath>
#include <map>

#include "catalog/admin/settingsextra.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/stockops.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "catalog/shifts/cashbook.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

// ---- readers

BodyInt bodyInt(const json::Value& v) {
  // Each JSON kind is first mapped to a double: null gives 0, a boolean gives 1 or 0, numbers are
  // taken as they are, and texts go through jsNumberString. Anything else (an array or object)
  // returns the default BodyInt, whose ok is false.
  double x = 0;
  if (v.isNull()) {
    x = 0;
  } else if (v.isBool()) {
    x = v.asBool() ? 1 : 0;
  } else if (v.isDouble() || v.isInt() || v.isUint()) {
    x = v.asDouble();
  } else if (v.isString()) {
    x = jsNumberString(v.asString());
  } else {
    return {};
  }
  // Infinities are refused, but NaN is turned into 0 and accepted, so a NaN result reads as a zero
  // amount rather than a failure.
  if (std::isinf(x)) return {};
  if (std::isnan(x)) x = 0;
  x = jsRound(x);
  // The ±9e18 bound keeps the cast below the int64 limit of about 9.22e18; for example 1e19 is
  // refused, while jsRound turns 2.5 into 3 first.
  if (x > 9e18 || x < -9e18) return {};
  return BodyInt{static_cast<std::int64_t>(x) == 0 ? 0 : static_cast<std::int64_t>(x), true};
}

BodyDate bodyDate(const json::Value& v) {
  // Any falsy value (null, false, 0, empty text) is accepted as "no date". Arrays and objects fall
  // through and are refused by the text check below.
  if (!truthy(v) && !v.isAnyObject() && !v.isArray()) return BodyDate{std::nullopt, true};
  if (!v.isString()) return {};
  // The text form is parsed by the string_view overload; a text it cannot parse makes the whole
  // value not ok.
  auto t = bodyDate(std::string_view(v.asString()));
  if (!t) return {};
  return BodyDate{*t, true};
}

BodyText bodyText(const json::Value& v, std::size_t n) {
  // A falsy scalar counts as absent but ok, with empty text, so callers can tell "not given" from
  // "given" through present.
  if (!truthy(v) && !v.isAnyObject() && !v.isArray()) return BodyText{"", false, true};
  std::string s;
  if (v.isString()) {
    s = v.asString();
  } else if (v.isBool() || v.isDouble() || v.isInt()) {
    auto t = jsStringOr(v);
    if (!t) return {};
    s = *t;
  } else {
    return {};
  }
  // When the text is longer than n UTF-16 units, a byte of 0xF0 or above (the lead byte of a
  // four-byte UTF-8 character) makes it not ok before jsSlice cuts it. For example, a 600-unit
  // ASCII comment with n = 500 is cut to 500 units.
  if (jsLength(s) > n) {
    for (unsigned char c : s)
      if (c >= 0xF0) return {};
    s = jsSlice(s, n);
  }
  return BodyText{s, true, true};
}

std::string moneyText(double x) {
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  return jsNumStr(x);
}

bool enumPayType(std::string_view code) {
  static const char* const kTypes[] = {"cash",       "transfer", "varad_qr", "varad_red", "varad_credit",
                                       "varad_card", "multi_qr", "halyk",    "halyk_qr",  "halyk_instalment"};
  for (const char* t : kTypes)
    if (code == t) return true;
  return false;
}

PayMethod payMethod(Products& p, const platform::Context& ctx, std::string_view branchId, const json::Value& wanted) {
  // A missing setting makes the method not ok, while a null setting counts as an empty list and so
  // ends in plain cash.
  SettingVal s = settingVal(p, ctx, branchId, "payments.methods");
  if (!s.found) return {};
  if (!s.value.isNull() && !s.value.isArray()) return {};
  static const json::Array kEmpty;
  const json::Array& list = s.value.isArray() ? s.value.asArray() : kEmpty;
  bool broken = false;
  // Returns the first object entry whose "code" matches by sameCode. Non-object entries are
  // skipped, but a null entry met before a match sets broken and stops the search, which the
  // caller turns into not ok.
  auto find = [&](const json::Value& code) -> const json::Value* {
    for (const auto& e : list) {
      if (e.isNull()) {
        broken = true;
        return nullptr;
      }
      if (!e.isAnyObject()) continue;
      const json::Value* c = e.get("code");
      if (c && sameCode(*c, code)) return &e;
    }
    return nullptr;
  };
  // The wanted code is tried first and then "cash". The broken check after each search means a
  // null entry can spoil either lookup.
  const json::Value* m = find(wanted);
  if (broken) return {};
  if (!m) m = find(json::Value("cash"));
  if (broken) return {};
  // Neither the wanted code nor "cash" is listed, so the built-in cash method is returned with the
  // default name.
  if (!m) return PayMethod{"cash", "cash", "Наличные", true};
  const json::Value& c = (*m)["code"];
  std::string code;
  // A truthy non-text code is refused; a falsy code leaves code empty, which becomes "cash" in the
  // returned method.
  if (c.isString()) {
    code = c.asString();
  } else if (truthy(c)) {
    return {};
  }
  std::string type;
  // A code from the fixed list is its own type. Otherwise the numeric wkType decides: 0 gives
  // cash, 4 gives varad_qr, and any other value, including a missing one (read as -1), gives
  // halyk.
  if (enumPayType(code)) {
    type = code;
  } else {
    const json::Value& wk = (*m)["wkType"];
    const double k = wk.isNumber() ? wk.asDouble() : -1;
    type = k == 0 ? "cash" : k == 4 ? "varad_qr" : "halyk";
  }
  const json::Value& nm = (*m)["name"];
  std::string name = "Наличные";
  // A truthy non-text name is refused; a falsy name keeps the default.
  if (truthy(nm)) {
    if (!nm.isString()) return {};
    name = nm.asString();
  }
  return PayMethod{type, code.empty() ? std::string("cash") : code, name, true};
}

ClientPick clientFromBody(Products& p, const platform::Context& ctx, std::string_view branchId,
                          const json::Value& body, bool trimPhone) {
  const json::Value& id = body["clientId"];
  // A truthy clientId wins over phone, even when a phone is also given.
  if (truthy(id)) {
    if (!id.isString()) return {};
    // Only a client of the user's branch is bound to its receipt.
    if (!p.db().queryRow(ctx, "SELECT id FROM clients WHERE id = ? AND branch_id = ?", id.asString(), branchId))
      throw HttpError(400, "Клиент не найден");
    return ClientPick{id.asString(), true};
  }
  const json::Value& phoneV = body["phone"];
  // With neither a client id nor a phone the pick is ok and empty, meaning the sale keeps its own
  // client.
  if (!truthy(phoneV)) return ClientPick{"", true};
  std::string phone;
  // Without trimPhone the phone must be a text used as it is. With trimPhone any scalar is
  // converted to text and trimmed.
  if (!trimPhone) {
    if (!phoneV.isString()) return {};
    phone = phoneV.asString();
  } else {
    auto t = jsStringOr(phoneV);
    if (!t) return {};
    phone = jsTrim(*t);
  }
  auto row = p.db().queryRow(ctx,
                             "SELECT id FROM clients WHERE branch_id = ? AND phone = ? AND is_partner = 0 ORDER BY id "
                             "LIMIT 1",
                             branchId, phone);
  // An unknown phone is not an error: the pick stays ok with an empty id. This differs from an
  // unknown clientId, which throws.
  return ClientPick{row ? (*row)[0].asText() : std::string(), true};
}

std::optional<json::Value> saleInBranch(Products& p, const platform::Context& ctx, const std::string& id,
                                        const std::string& branch) {
  // A sale of another branch is not returned, so callers answer it as missing.
  return one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ?", id, branch);
}

PaySource paySource(const json::Value& body) {
  PaySource s;
  const json::Value& src = body["source"];
  // Only the exact text "cabinet" marks an owner-side payment; any other source returns the
  // default-constructed PaySource.
  if (!(src.isString() && src.asString() == "cabinet")) return s;
  s.cabinet = true;
  const json::Value& by = body["acceptedByName"];
  // A falsy acceptedByName falls back to "Владелец", and the name is limited to 120 UTF-16 units
  // with bodyText's ok rule.
  BodyText t = bodyText(truthy(by) ? by : json::Value("Владелец"), 120);
  s.ok = t.ok;
  s.name = t.text;
  return s;
}

std::string cashShift(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& sale) {
  // The branch's currently open shift is preferred, and the sale's own shiftId is used only when
  // none is open.
  std::string shift = openShift(p, ctx, branch);
  return shift.empty() ? textOf(sale, "shiftId") : shift;
}

void leaveSplitGroup(Products& p, const platform::Context& ctx, const json::Value& sale) {
  // The other sales of this sale's split group are detached; this sale's own link is cleared by
  // the caller's update. Errors are swallowed because the main change is already committed when
  // this runs.
  const std::string group = textOf(sale, "splitGroupId");
  if (group.empty()) return;
  try {
    p.db().exec(ctx, "UPDATE sales SET split_group_id = NULL WHERE split_group_id = ? AND id <> ?", group,
                textOf(sale, "id"));
  } catch (const std::exception&) {
  }
}

void answer(net::ResponseWriter& w, const std::string& message, json::Value data) {
  writeJSON(w, 200, json::Map{{"success", true}, {"message", message}, {"data", std::move(data)}});
}

json::Value saleView(Products& p, const platform::Context& ctx, const std::string& id, const std::string& branch) {
  auto view = fullSale(p, ctx, id, branch);
  // A sale that cannot be viewed yields a JSON null in the data field rather than an error.
  return view ? std::move(*view) : json::Value();
}

ParkStart parkStart(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const Body& b,
                    const std::string& id, bool trimPhone, const std::function<bool()>& more) {
  ParkStart ps;
  const auto& ctx = r.ctx;
  // The order of steps matters: state checks, then the body readers, then the client, then the
  // caller's extra check, then the totals are recalculated and the sale is read again. Every early
  // return leaves go false.
  auto first = saleInBranch(p, ctx, id, u.BranchID);
  // The comma operator writes the error response and then returns ps with go still false.
  if (!first) return bad(w, 404, "Чек не найден"), ps;
  if (textOf(*first, "status") != "open") return bad(w, 400, "Чек уже закрыт"), ps;
  ps.amount = bodyInt(b.obj["amount"]);
  ps.due = bodyDate(b.obj["dueDate"]);
  ps.comment = bodyText(b.obj["comment"], 500);
  // A reader that is not ok sends the untouched raw body to the fallback handler instead of
  // answering an error here.
  if (!ps.amount.ok || !ps.due.ok || !ps.comment.ok) return toLegacy(p, w, r, b.raw), ps;
  ps.client = clientFromBody(p, ctx, u.BranchID, b.obj, trimPhone);
  if (!ps.client.ok) return toLegacy(p, w, r, b.raw), ps;
  // When more() returns false, nothing is written here, so the callback must have answered the
  // request itself.
  if (!more()) return ps;
  // Totals are recalculated before the second read so that totalNet in ps.sale reflects the
  // current lines.
  recalcIn(ctx, dbtx(p.db()), id);
  auto again = saleInBranch(p, ctx, id, u.BranchID);
  if (!again) return bad(w, 404, "Чек не найден"), ps;
  auto lines = p.db().queryRow(ctx, "SELECT COUNT(*) FROM sale_items WHERE sale_id = ?", id);
  if (!lines || (*lines)[0].asInt() == 0) return bad(w, 400, "Чек пустой"), ps;
  ps.sale = std::move(*again);
  ps.go = true;
  return ps;
}

namespace {

std::string receiptOf(const json::Value& sale) { return textOf(sale, "receiptNo"); }

// For example, totalNet 10000 with prepaid sum 3000 gives 7000, rounded to two places.
double remainingOf(double totalNet, const json::Array& payments) { return round2(totalNet - prepaidSum(payments)); }

json::Array paymentsOf(const platform::Context& ctx, const dbtx& q, const std::string& saleId) {
  return rowsAsMaps(ctx, q, "SELECT * FROM sale_payments WHERE sale_id = ? ORDER BY id", saleId);
}

// Carries an HTTP answer out of the transaction lambda, which cannot return it; the answer is
// written only after inTx returns.
struct Refusal {
  int status;
  std::string message;
};

}  // namespace

// ---- layaway creation

void layawayCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  withBody(p, w, r, [&](const Body& b) {
    PayMethod pm;
    // The payment method is resolved in the more hook, so it is checked after the readers and the
    // client but before the recalculation. On failure the hook itself hands the request to the
    // fallback.
    ParkStart ps = parkStart(p, w, r, u, b, id, false, [&] {
      pm = payMethod(p, ctx, u.BranchID, b.obj["methodCode"]);
      if (!pm.ok) toLegacy(p, w, r, b.raw);
      return pm.ok;
    });
    if (!ps.go) return;
    const json::Value& sale = ps.sale;
    const BodyInt& amount = ps.amount;
    const BodyDate& due = ps.due;
    const BodyText& comment = ps.comment;
    const ClientPick& client = ps.client;
    const double total = num(member(sale, "totalNet"));
    // The prepayment must be positive and strictly below the recalculated total. With a total of
    // 10000, 3000 is accepted, while 10000 is refused as an ordinary sale.
    if (amount.value <= 0) return bad(w, 400, "Укажите сумму предоплаты");
    if (static_cast<double>(amount.value) >= total)
      return bad(w, 400, "Предоплата не меньше суммы чека — проведите обычную продажу");
    // A receipt that already has any payment cannot be parked.
    if (paidAmount(p, ctx, id) > 0) return bad(w, 400, "В чеке уже есть оплата — отложка недоступна");
    // Truncated to milliseconds; the same instant is both layaway_at and the base of the default
    // due date.
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    sqlitedb::Arg dueArg;
    if (due.at) {
      dueArg = std::chrono::system_clock::time_point(*due.at);
    } else {
      // With no due date given, the branch setting layaway.default_days is used. A missing or
      // container value goes to the fallback, null means 14, and a value of 0 or less leaves
      // dueArg at its default.
      SettingVal days = settingVal(p, ctx, u.BranchID, "layaway.default_days");
      if (!days.found || days.value.isAnyObject() || days.value.isArray()) return toLegacy(p, w, r, b.raw);
      const double d = days.value.isNull() ? 14 : jsNum(days.value).value;
      if (std::isinf(d)) return toLegacy(p, w, r, b.raw);
      // Fractional days are kept: d = 14 puts the due date 14 × 86400 seconds after now, and d =
      // 0.5 puts it 12 hours after now.
      if (d > 0)
        dueArg = std::chrono::system_clock::time_point(now) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::duration<double, std::ratio<86400>>(d));
    }
    // A falsy comment counts as absent, so an empty comment keeps the sale's stored one instead of
    // clearing it.
    std::string note = comment.present ? comment.text : textOf(sale, "comment");
    std::string clientId = !client.id.empty() ? client.id : textOf(sale, "clientId");
    bool moved = inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // The status = 'open' guard makes a concurrent park or close affect 0 rows, which returns
      // false and answers 409. The same update marks stock as deducted and clears the split group.
      auto upd = tx.exec(ctx,
                         "UPDATE sales SET status = 'layaway', stock_deducted = 1, layaway_at = ?, layaway_due_date = "
                         "?, client_id = ?, split_group_id = NULL, comment = ? WHERE id = ? AND status = 'open'",
                         std::chrono::system_clock::time_point(now), dueArg, nullable(clientId), nullable(note), id);
      if (upd.rowsAffected == 0) return false;
      // Stock leaves at parking time, newest lines first, which is why cancel must give it back.
      deductStockOrder(ctx, tx, id, "si.created_at DESC, si.id ASC");
      tx.exec(ctx,
              "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, amount, is_prepayment, "
              "created_at) VALUES (?, ?, ?, ?, ?, ?, 1, UTC_TIMESTAMP(3))",
              mysqldb::NewID(), id, pm.type, pm.code, pm.name, amount.value);
      // Only cash prepayments reach the cash book, booked against the sale's own shiftId rather
      // than cashShift.
      if (pm.type == "cash")
        cashBook(p, ctx, dbtx(tx), u.BranchID, textOf(sale, "shiftId"), static_cast<double>(amount.value), u.ID,
                 "layaway_payment", "in", receiptOf(sale), "Предоплата при оформлении отложки");
      freeSession(ctx, dbtx(tx), member(sale, "posSessionId"));
      queueSnapshot(ctx, dbtx(tx), u.BranchID, id, receiptOf(sale));
      return true;
    });
    if (!moved) return bad(w, 409, "Чек уже обрабатывается или закрыт — обновите кассу");
    // Runs after the commit; a failure here is ignored and does not undo the layaway.
    leaveSplitGroup(p, ctx, sale);
    audit(p, ctx, "sale.layaway", "sale", id, u, json::Value(json::Map{{"total", total}, {"prepaid", amount.value}}));
    emit(p, u.BranchID, "layaway:created", json::Map{{"id", id}, {"receiptNo", receiptOf(sale)}});
    answer(w, "Отложка оформлена", saleView(p, ctx, id, u.BranchID));
  });
}

// ---- layaway payments

void layawayPay(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  withBody(p, w, r, [&](const Body& b) {
    auto saleRow = saleInBranch(p, ctx, id, u.BranchID);
    if (!saleRow) return bad(w, 404, "Отложка не найдена");
    const json::Value& sale = *saleRow;
    // A sale that was turned into a debt carries debtAt and is paid through the debt routes, even
    // if its status reads layaway.
    if (!member(sale, "debtAt").isNull()) return bad(w, 400, "Это долг, а не отложка — погашайте через операции долга");
    if (textOf(sale, "status") != "layaway" || !member(sale, "layawayCancelledAt").isNull())
      return bad(w, 400, "Это не активная отложка");
    BodyInt amount = bodyInt(b.obj["amount"]);
    if (!amount.ok) return toLegacy(p, w, r, b.raw);
    if (amount.value <= 0) return bad(w, 400, "Укажите сумму доплаты");
    const double total = num(member(sale, "totalNet"));
    // This pre-check runs outside the transaction and answers 400. The same checks repeat under
    // the row lock and answer 409 if the state changed in between.
    const double rest = remainingOf(total, paymentsOf(ctx, dbtx(p.db()), id));
    if (rest <= 0) return bad(w, 400, "Отложка уже оплачена полностью — выдайте товар");
    // Amounts more than 0.01 over the remainder are refused; with 5000 left, 5000 passes and 5001
    // is refused.
    if (static_cast<double>(amount.value) > rest + 0.01)
      return bad(w, 400, "Больше остатка: к доплате " + moneyText(rest) + " ₸");
    PayMethod pm = payMethod(p, ctx, u.BranchID, b.obj["methodCode"]);
    if (!pm.ok) return toLegacy(p, w, r, b.raw);
    const PaySource src = paySource(b.obj);
    if (!src.ok) return toLegacy(p, w, r, b.raw);
    const bool cabinet = src.cabinet;
    const std::string& name = src.name;
    // The shift is resolved before the transaction starts, so both cash-book branches use the same
    // shift.
    const std::string shift = cashShift(p, ctx, u.BranchID, sale);
    std::optional<Refusal> refusal;
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // FOR UPDATE locks the sale row, so two payments on one layaway run one after the other and
      // the second sees the first's payment in its remainder.
      tx.queryRow(ctx, "SELECT id FROM sales WHERE id = ? FOR UPDATE", id);
      auto fresh = one(ctx, tx, "SELECT * FROM sales WHERE id = ?", id);
      if (!fresh || textOf(*fresh, "status") != "layaway" || !member(*fresh, "layawayCancelledAt").isNull()) {
        refusal = Refusal{400, "Это не активная отложка"};
        return;
      }
      const double left = remainingOf(num(member(*fresh, "totalNet")), paymentsOf(ctx, dbtx(tx), id));
      if (left <= 0) {
        refusal = Refusal{409, "Отложка уже оплачена полностью — выдайте товар"};
        return;
      }
      if (static_cast<double>(amount.value) > left + 0.01) {
        refusal = Refusal{409, "Больше остатка: к доплате " + moneyText(left) + " ₸ — обновите экран"};
        return;
      }
      // accepted_by_name is filled only for cabinet payments; till payments leave it empty.
      tx.exec(ctx,
              "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, amount, is_prepayment, "
              "source, accepted_by_name, created_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, UTC_TIMESTAMP(3))",
              mysqldb::NewID(), id, pm.type, pm.code, pm.name, amount.value, sourceText(src),
              cabinet ? sqlitedb::Arg(name) : sqlitedb::Arg());
      // Cash taken by the owner is booked as owner_cash with the owner's name; till cash is booked
      // as layaway_payment. Non-cash methods create no cash-book row.
      if (pm.type == "cash") {
        if (cabinet)
          cashBook(p, ctx, dbtx(tx), u.BranchID, shift, static_cast<double>(amount.value), u.ID, "owner_cash", "in",
                   receiptOf(sale), "Принял владелец — доплата по отложке (" + name + ")");
        else
          cashBook(p, ctx, dbtx(tx), u.BranchID, shift, static_cast<double>(amount.value), u.ID, "layaway_payment",
                   "in", receiptOf(sale), "Доплата по отложке");
      }
      queueSnapshot(ctx, dbtx(tx), u.BranchID, id, receiptOf(sale));
    });
    // The refusal is answered only after inTx has returned, since the lambda cannot write the
    // response.
    if (refusal) return bad(w, refusal->status, refusal->message);
    double prepaid = 0;
    // Prepayments are summed again after the commit, so the reply also counts payments made
    // concurrently. For example, a total of 10000 with 3000 and 7000 paid gives remaining 0 and
    // fullyPaid true.
    for (const auto& row : p.db().query(ctx, "SELECT amount FROM sale_payments WHERE sale_id = ? AND is_prepayment = 1 "
                                             "ORDER BY id",
                                        id))
      prepaid += row[0].asDouble();
    prepaid = round2(prepaid);
    const double remaining = round2(total - prepaid);
    const bool full = remaining <= 0.01;
    audit(p, ctx, "sale.layaway_pay", "sale", id, u,
          json::Value(json::Map{{"receiptNo", receiptOf(sale)},
                                {"amount", amount.value},
                                {"method", pm.code},
                                {"source", sourceText(src)},
                                {"remaining", remaining}}));
    emit(p, u.BranchID, "layaway:changed", json::Map{{"id", id}});
    const std::string message = full ? std::string("Оплачено полностью — осталось выдать товар")
                                     : "Принято " + moneyText(static_cast<double>(amount.value)) + " ₸, остаток " +
                                           moneyText(remaining) + " ₸";
    writeJSON(w, 200,
              json::Map{{"success", true},
                        {"message", message},
                        {"data", json::Map{{"prepaid", prepaid}, {"remaining", remaining}, {"fullyPaid", full}}}});
  });
}

// ---- layaway cancel

void layawayCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  withBody(p, w, r, [&](const Body&) {
    // Cancel needs the owner role, elevation or the pos.layaway_cancel permission, in addition to
    // the route's pos.sell.
    bool allowed = u.Role == "owner" || u.Elevated;
    for (const auto& k : u.Permissions) allowed = allowed || k == "pos.layaway_cancel";
    if (!allowed) return bad(w, 403, "Нет права отменять отложку");
    auto saleRow = saleInBranch(p, ctx, id, u.BranchID);
    if (!saleRow) return bad(w, 404, "Отложка не найдена");
    const json::Value& sale = *saleRow;
    if (!member(sale, "debtAt").isNull()) return bad(w, 400, "Это долг, а не отложка — используйте операции долга");
    const std::string status = textOf(sale, "status");
    // Besides an active layaway, an open receipt whose stock was already deducted may be cancelled
    // too.
    const bool wasOpen = status == "open";
    if (!((status == "layaway" && member(sale, "layawayCancelledAt").isNull()) ||
          (wasOpen && truthy(member(sale, "stockDeducted")))))
      return bad(w, 400, "Это не действующая отложка");
    // Only cash prepayments count. Till cash is refunded from the drawer, while cabinet cash is
    // only reported back to the owner. For example, 3000 till cash, 2000 cabinet cash and 1000 by
    // card give refund 3000 and owner 2000.
    double refund = 0, owner = 0;
    for (const auto& pm : paymentsOf(ctx, dbtx(p.db()), id)) {
      if (!truthy(member(pm, "isPrepayment")) || textOf(pm, "paymentType") != "cash") continue;
      (textOf(pm, "source") == "cabinet" ? owner : refund) += num(member(pm, "amount"));
    }
    // Lines and the shift are read before the transaction; the stock given back is decided inside
    // it from the stock moves.
    auto lines = p.db().query(ctx, "SELECT product_id, qty, status, cost_in FROM sale_items WHERE sale_id = ? ORDER BY id",
                              id);
    const std::string shift = cashShift(p, ctx, u.BranchID, sale);
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    bool done = inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // Status is forced to layaway even for an open receipt. The layaway_cancelled_at IS NULL
      // guard makes a second cancel affect 0 rows, which answers 409.
      auto upd = tx.exec(ctx,
                         "UPDATE sales SET status = 'layaway', layaway_cancelled_at = ? WHERE id = ? AND "
                         "layaway_cancelled_at IS NULL AND stock_deducted = 1 AND status IN ('layaway', 'open')",
                         std::chrono::system_clock::time_point(now), id);
      if (upd.rowsAffected == 0) return false;
      // The shelf count gets back what the receipt's own stock moves took:
      // weighed goods and unverified stock were taken only in part.
      std::map<std::string, std::int64_t> taken;
      for (const auto& m : tx.query(ctx,
                                    "SELECT product_id, SUM(delta) FROM stock_moves WHERE doc_id = ? AND reason = 'sale' "
                                    "GROUP BY product_id",
                                    id))
        taken[m[0].asText()] = -m[1].asInt();
      for (const auto& l : lines) {
        if (l[2].asText() != "active") continue;
        const std::string product = l[0].asText();
        const std::int64_t qty = l[1].asInt();
        // The amount taken for a product is shared across its active lines in id order. With taken
        // 5 and two lines of 4, the first gets back 4 and the second 1.
        std::int64_t& left = taken[product];
        const std::int64_t back = std::max<std::int64_t>(0, std::min(qty, left));
        left -= back;
        if (back > 0) changeStockReason(ctx, tx, product, back, "sale_cancel", id, u.ID);
        // A batch is recorded for the line's full quantity at its cost_in (0 when null), with an
        // epoch receipt time.
        tx.exec(ctx,
                "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, "
                "received_at) VALUES (?, ?, ?, ?, ?, ?, '1970-01-01 00:00:00.000')",
                mysqldb::NewID(), u.BranchID, product, qty, qty, l[3].isNull() ? 0.0 : l[3].asDouble());
      }
      // Only the till share leaves the drawer as layaway_refund; the owner's share gets no
      // cash-book row.
      if (refund > 0)
        cashBook(p, ctx, dbtx(tx), u.BranchID, shift, refund, u.ID, "layaway_refund", "out", receiptOf(sale),
                 "Возврат предоплаты по отменённой отложке");
      // The POS session is freed only for an open receipt, because parking already freed it for a
      // layaway.
      if (wasOpen) freeSession(ctx, dbtx(tx), member(sale, "posSessionId"));
      queueSnapshot(ctx, dbtx(tx), u.BranchID, id, receiptOf(sale));
      return true;
    });
    if (!done) return bad(w, 409, "Отложка уже отменена");
    audit(p, ctx, "sale.layaway_cancel", "sale", id, u,
          json::Value(json::Map{{"receiptNo", receiptOf(sale)}, {"refundedCash", refund}}));
    const json::Value session = member(sale, "posSessionId");
    // The session event is sent even when the sale has no session, in which case its id is null.
    emit(p, u.BranchID, "pos:session_updated", json::Map{{"id", session}});
    emit(p, u.BranchID, "layaway:changed", json::Map{{"id", id}});
    const double rc = round2(refund), oc = round2(owner);
    const std::string message =
        oc == 0 ? std::string("Отложка отменена, товар возвращён на склад")
                : "Отложка отменена, товар возвращён. Из ящика вернуть " + moneyText(rc) + " ₸; ещё " + moneyText(oc) +
                      " ₸ принимал владелец — их возвращает он";
    writeJSON(w, 200,
              json::Map{{"success", true},
                        {"message", message},
                        {"data", json::Map{{"refundedCash", rc}, {"ownerCash", oc}}}});
  });
}

// ---- routes

bool OwnsDebtLayaway(const net::Request& r) {
  // The path must be /api/sales/{id}/{tail} with an id accepted by recordID. For example, POST
  // /api/sales/{id}/debt/pay gives the tail "debt/pay".
  constexpr std::string_view base = "/api/sales/";
  std::string_view path = r.path;
  if (!startsWith(path, base)) return false;
  std::string_view rest = path.substr(base.size());
  const size_t cut = rest.find('/');
  if (cut == std::string_view::npos || !recordID(rest.substr(0, cut))) return false;
  const std::string_view tail = rest.substr(cut + 1);
  // DELETE is claimed only for the layaway tail, and POST only for the ten listed tails, which
  // matches the routes registered below.
  if (r.method == "DELETE") return tail == "layaway";
  return r.method == "POST" && oneOf(tail, {"layaway", "layaway/pay", "layaway/to-cashier", "to-layaway", "debt",
                                            "debt/pay", "debt/to-cashier", "debt/shrink", "debt/writeoff", "to-debt"});
}

void routeDebtLayaway(Products& p) {
  auto& m = *p.mux;
  // Routes that create rows or move money (create, pay, write-off) are wrapped in idem, keyed by
  // the route pattern. The hand-over and to-layaway/to-debt routes are not wrapped.
  m.handle("POST /api/sales/{id}/layaway", auth(p, "pos.sell", idem(p, "POST /api/sales/:id/layaway", layawayCreate)));
  m.handle("POST /api/sales/{id}/layaway/pay",
           auth(p, "pos.sell", idem(p, "POST /api/sales/:id/layaway/pay", layawayPay)));
  m.handle("POST /api/sales/{id}/layaway/to-cashier", auth(p, "pos.sell", layawayToCashier));
  m.handle("POST /api/sales/{id}/to-layaway", auth(p, "pos.sell", toLayaway));
  m.handle("DELETE /api/sales/{id}/layaway", auth(p, "pos.sell", layawayCancel));
  m.handle("POST /api/sales/{id}/debt", auth(p, "pos.sell", idem(p, "POST /api/sales/:id/debt", debtCreate)));
  m.handle("POST /api/sales/{id}/debt/pay", auth(p, "pos.sell", idem(p, "POST /api/sales/:id/debt/pay", debtPay)));
  m.handle("POST /api/sales/{id}/debt/to-cashier", auth(p, "pos.sell", debtToCashier));
  // Shrink requires returns.create instead of pos.sell.
  m.handle("POST /api/sales/{id}/debt/shrink", auth(p, "returns.create", debtShrink));
  m.handle("POST /api/sales/{id}/debt/writeoff",
           auth(p, "pos.sell", idem(p, "POST /api/sales/:id/debt/writeoff", debtWriteOff)));
  m.handle("POST /api/sales/{id}/to-debt", auth(p, "pos.sell", toDebt));
}

}  // namespace catalog
