/*
 * Records money paid to suppliers and the helpers around it. payToSupplier writes a
 * supplier_payments row and, for a method whose table entry has the cash flag, a cash_book
 * withdrawal, both inside the caller's transaction. After the commit, syncCashWithdrawal reports a
 * withdrawal whose method has the ofd flag through moneyOp. moneyOp runs the fiscal call on a
 * detached thread counted in the service's Life and waits for it no longer than the limit guarded
 * by limitMu. The open shift lookups, the supplier's credit and the average purchase price are
 * separate helpers that share no state.
 */
#include "catalog/arrivals/supplierpay.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdlib>

#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/products.h"
#include "catalog/core/rowmaps.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// A number as Go's %v prints it: the shortest digits, in exponent form
// (1e+06, 1.5e-05) when the exponent is below -4 or 6 and above.
std::string goV(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buf[64];
  // Scientific format without a precision gives the shortest digits that round-trip, so only the
  // exponent needs reshaping. For example, 1500000 gives "1.5e+06", and 0.00001 has exponent -5
  // and gives "1e-05".
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  const auto e = s.find('e');
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    std::string mant = s.substr(0, e);
    const int a = std::abs(exp);
    return mant + (exp < 0 ? "e-" : "e+") + (a < 10 ? "0" : "") + std::to_string(a);
  }
  // Exponents from -4 to 5 print in fixed form instead: 0.0001 gives "0.0001" and 1500 gives
  // "1500".
  res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

double wholeTenge(double amount) {
  double a = jsRound(amount);
  if (std::isnan(a) || a < 0) a = 0;
  // Rounding -0.3 gives -0, which the "< 0" test does not catch. This line turns it into a plain
  // 0.
  return a == 0 ? 0 : a;
}

}  // namespace

const std::vector<SupplierPayMethod>& supplierPayMethods() {
  // The table is built once on first use. Its order is the order of the keys in payMethodsJSON and
  // in the header's list.
  static const std::vector<SupplierPayMethod> methods = {
      {"owner", "Оплатил владелец (свои деньги)", false, false},
      {"cash", "Наличные из кассы", true, true},
      {"cash_unaccounted", "Наличные (не через кассу)", true, false},
      {"qr", "QR / перевод с карты", false, false},
      {"transfer", "Перевод", false, false},
      {"account", "С расчётного счёта", false, false},
      {"debt", "В долг", false, false},
  };
  return methods;
}

const SupplierPayMethod* supplierPayMethod(std::string_view key) {
  for (const auto& m : supplierPayMethods())
    if (m.key == key) return &m;
  return nullptr;
}

std::string payToSupplier(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
                          std::string_view userId, std::string_view supplierId, double amount,
                          std::string_view arrivalId, std::string_view method, std::string_view comment,
                          const std::optional<std::string>& shiftId, bool exact) {
  // With exact, 0.004 rounds to 0 and nothing is written. Without it, 2.5 becomes 3 under
  // Math.round.
  double a = exact ? round2(amount) : jsRound(amount);
  if (std::isnan(a) || a < 0 || a == 0) a = 0;
  if (a == 0 || method == "debt") return "";
  const SupplierPayMethod* m = supplierPayMethod(method);
  std::string paymentId;
  // Without a supplier no payment row is written, and the cash row then refers to the arrival id.
  if (!supplierId.empty()) {
    paymentId = mysqldb::NewID();
    tx.exec(ctx,
            "INSERT INTO supplier_payments (id, branch_id, supplier_id, arrival_id, amount, method, comment, user_id, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
            paymentId, branchId, supplierId, arrivalId.empty() ? sqlitedb::Arg() : sqlitedb::Arg(arrivalId),
            decimalArg(a), method, comment.empty() ? sqlitedb::Arg() : sqlitedb::Arg(comment), userId);
  }
  // An unknown method has no table entry, so it writes only the payment row and never a cash row.
  if (m && m->cash) {
    std::string text(comment);
    if (text.empty()) text = supplierId.empty() ? "Оплата за товар (без поставщика)" : "Оплата поставщику";
    const std::string_view ref = !paymentId.empty() ? std::string_view(paymentId) : arrivalId;
    tx.exec(ctx,
            "INSERT INTO cash_book (id, branch_id, shift_id, user_id, type, direction, amount, to_ofd, comment, "
            "reference_id, created_at) VALUES (?, ?, ?, ?, 'arrival', 'out', ?, ?, ?, ?, UTC_TIMESTAMP(3))",
            mysqldb::NewID(), branchId, shiftId ? sqlitedb::Arg(*shiftId) : sqlitedb::Arg(), userId, decimalArg(a),
            m->ofd, text, ref.empty() ? sqlitedb::Arg() : sqlitedb::Arg(ref));
  }
  return paymentId;
}

std::optional<std::string> openShiftID(Products& p, const platform::Context& ctx, std::string_view branchId) {
  // If several shifts are open, ORDER BY id picks the lowest id. openShiftIn runs the same query
  // inside the caller's transaction.
  auto row = p.db().queryRow(ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                             branchId);
  if (!row) return std::nullopt;
  return (*row)[0].asText();
}

std::optional<std::string> openShiftIn(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId) {
  auto row = tx.queryRow(ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                         branchId);
  if (!row) return std::nullopt;
  return (*row)[0].asText();
}

void syncCashWithdrawal(Products& p, const platform::Context& ctx, std::string_view branchId,
                        std::string_view method, double amount) {
  // The report is in whole tenge: a payment of 199.6 is reported as 200, and one of 0.4 is not
  // reported at all.
  const double sum = wholeTenge(amount);
  const SupplierPayMethod* m = supplierPayMethod(method);
  if (sum != 0 && m && m->ofd) moneyOp(p, ctx, branchId, "out", "изъятие", sum);
}

namespace {

// limitMu guards moneyLimit, because setMoneyOpLimit can change it while requests read it.
std::mutex limitMu;
std::chrono::milliseconds moneyLimit = std::chrono::seconds(30);

// One money operation and what is logged of its outcome.
void moneyCall(Products& p, const platform::Context& ctx, const std::string& branchId, const std::string& type,
               const std::string& tag, double sum) {
  std::string raw;
  try {
    raw = p.lg().BridgePostLong(ctx, "money-operation",
                                json::Map{{"branchId", branchId}, {"type", type}, {"sum", sum}});
  } catch (const std::exception& e) {
    platform::logf("[ПОСТАВЩИК] {} в ОФД не прошло: {}", tag, e.what());
    return;
  } catch (...) {
    platform::logf("[ПОСТАВЩИК] {} в ОФД не прошло: неизвестная ошибка", tag);
    return;
  }
  // An answer that is not a JSON object is dropped without a log line, and so is one whose success
  // or offline field is truthy.
  auto v = json::tryParse(raw);
  if (!v || !v->isAnyObject()) return;
  const json::Value* success = v->get("success");
  const json::Value* offline = v->get("offline");
  if ((success && truthy(*success)) || (offline && truthy(*offline))) return;
  const json::Value* err = v->get("error");
  const std::string why = err && truthy(*err) ? jsAnyString(*err) : "без причины";
  platform::logf("[ПОСТАВЩИК] {} {} в ОФД отклонено: {}", tag, goV(sum), why);
}

}  // namespace

std::chrono::milliseconds moneyOpLimit() {
  std::lock_guard l(limitMu);
  return moneyLimit;
}

void setMoneyOpLimit(std::chrono::milliseconds limit) {
  std::lock_guard l(limitMu);
  moneyLimit = limit;
}

void moneyOp(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view type,
             std::string_view tag, double sum) {
  // The call runs on a task of the service and the request waits for it up
  // to the limit: an in-process fiscal service runs it on the caller's
  // thread with no deadline of its own, so a stuck operator exchange would
  // otherwise hold the answer of a committed payment for good.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // The shared state is held by the thread as well, so it stays valid when the wait times out and
  // this frame returns first.
  auto wait = std::make_shared<Wait>();
  // The views are copied into strings because the thread may outlive the caller's buffers.
  const std::string branch(branchId), kind(type), label(tag);
  // Counted in the service's life, so the service waits for it when it goes;
  // a service already closing runs the call here.
  std::shared_ptr<Life> life = p.Handler ? p.Handler->life : nullptr;
  // Without a Life, or when the service is already closing, the call runs on this thread under the
  // request's context, with no time limit.
  if (!life || !life->enter()) return moneyCall(p, ctx, branch, kind, label, sum);
  Products* svc = &p;
  std::thread([svc, life, wait, branch, kind, label, sum] {
    try {
      // The thread runs the call under the service's life context rather than the request's.
      moneyCall(*svc, life->done, branch, kind, label, sum);
    } catch (const std::exception& e) {
      platform::logf("[ПОСТАВЩИК] {} в ОФД не прошло: {}", label, e.what());
    } catch (...) {
      platform::logf("[ПОСТАВЩИК] {} в ОФД не прошло: неизвестная ошибка", label);
    }
    {
      std::lock_guard l(wait->mu);
      wait->done = true;
      wait->cv.notify_all();
    }
    // leave comes after the signal, so a shutdown waiting on Life also waits for this call to
    // finish.
    life->leave();
  }).detach();
  const auto limit = moneyOpLimit();
  std::unique_lock l(wait->mu);
  // On a timeout only the wait stops. The thread keeps running and logs its own outcome later.
  if (!wait->cv.wait_for(l, limit, [&] { return wait->done; }))
    platform::logf("[ПОСТАВЩИК] {} в ОФД не прошло: нет ответа за {} мс (операция продолжается в фоне)", tag,
                   limit.count());
}

double supplierCredit(const platform::Context& ctx, const dbtx& q, std::string_view branchId,
                      std::string_view supplierId) {
  auto owed = q.queryRow(ctx, "SELECT COALESCE(SUM(owed), 0) FROM supplier_returns WHERE branch_id = ? AND supplier_id = ?",
                         branchId, supplierId);
  auto used = q.queryRow(ctx,
                         "SELECT COALESCE(SUM(amount), 0) FROM supplier_payments WHERE branch_id = ? AND supplier_id = ? "
                         "AND method = 'credit'",
                         branchId, supplierId);
  // For example, 1000 owed back with 700 already used leaves 300. With 1200 used the result is 0,
  // because the sum never goes below 0.
  const double left = round2((owed ? (*owed)[0].asDouble() : 0) - (used ? (*used)[0].asDouble() : 0));
  return left > 0 ? left : 0;
}

double averageCost(std::int64_t oldQty, double oldPrice, std::int64_t qty, double cost) {
  const std::int64_t onHand = oldQty > 0 ? oldQty : 0;
  if (onHand + qty <= 0) return jsRound(cost);
  // For example, 10 on hand at 100 plus 5 at 130 gives (650 + 1000) / 15 = 110. With -3 on hand
  // the stock counts as 0, so 5 at 130 gives 130.
  return jsRound((cost * static_cast<double>(qty) + static_cast<double>(onHand) * oldPrice) /
                 static_cast<double>(onHand + qty));
}

}  // namespace catalog
