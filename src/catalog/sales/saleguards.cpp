/*
 * Holds the checks and replies that receipt handlers share, and two route wrappers. saleTouched
 * sees the status a handler wrote by wrapping the writer in CodeWriter, and emits a change event
 * only after a success. termLocked refuses a request before the handler runs while ForSale reports
 * a pending terminal operation. That lookup goes through a process-wide function slot behind a
 * mutex; until setPendingForSale fills it, nothing is pending.
 */
#include "catalog/sales/saleguards.h"

#include <cmath>
#include <mutex>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"

namespace catalog {

OpenSale openSale(Products& p, const platform::Context& ctx, std::string_view id, std::string_view branchId) {
  OpenSale o;
  o.row = one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ?", id, branchId);
  if (!o.row) {
    o.status = 404;
    o.message = "Чек не найден";
  } else if (textOf(*o.row, "status") != "open") {
    // A closed receipt's row is dropped, so a caller holding a row always holds an open receipt.
    o.row.reset();
    o.status = 400;
    o.message = "Чек уже закрыт";
  }
  return o;
}

std::string paidLock(Products& p, const platform::Context& ctx, std::string_view id) {
  // Any paid sum above zero locks the receipt against lowering changes. Zero or a negative sum
  // does not.
  double paid = moneySum(paidAmount(p, ctx, id));
  if (paid <= 0) return "";
  return "В чеке уже оплачено " + decimalArg(paid) + " ₸ — чтобы уменьшить чек, сначала уберите оплату";
}

void replySale(Products& p, net::ResponseWriter& w, const platform::Context& ctx, std::string_view id,
               std::string_view message) {
  try {
    auto view = saleAfterRecalc(p, ctx, id);
    writeJSON(w, 200,
              json::Map{{"success", true}, {"message", message}, {"data", view ? std::move(*view) : json::Value()}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

std::string compositionLocked(const json::Value& sale) {
  // A receipt whose stock was not taken off has no lock. Otherwise the debt stamp picks the debt
  // text over the layaway text.
  if (!truthy(member(sale, "stockDeducted"))) return "";
  if (!member(sale, "debtAt").isNull())
    return "Это долг на кассе: товар уже отдан и списан со склада. Чтобы изменить состав — верните чек в долг и "
           "оформите заново.";
  return "Это отложка: товар уже отложен и списан со склада, принята предоплата. Чтобы изменить состав — "
         "отмените отложку (товар вернётся на склад, предоплата — клиенту) и оформите заново.";
}

std::string qtyMsg(double qty) {
  // Infinity, and anything whose whole part is beyond 2147483647, counts as too large, for example
  // 1e10. NaN and fractions such as 2.5 get the whole-number message.
  if (std::isinf(qty) || (!std::isnan(qty) && std::fabs(std::trunc(qty)) > 2147483647.0))
    return "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества";
  if (std::isnan(qty) || qty != std::trunc(qty)) return "Количество — целое число";
  return "";
}

namespace {

// The mutex and the slot are function-local statics, so they exist on first use whatever the order
// of static initialisation.
std::mutex& pendingMu() {
  static std::mutex m;
  return m;
}
PendingForSale& pendingFn() {
  static PendingForSale f;
  return f;
}

// Records the status the handler writes (200 until it writes one).
class CodeWriter final : public net::ResponseWriter {
 public:
  explicit CodeWriter(net::ResponseWriter& w) : w_(w) {}
  net::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override {
    code = status;
    w_.writeHeader(status);
  }
  bool write(std::string_view data) override { return w_.write(data); }
  void flush() override { w_.flush(); }
  bool canFlush() const override { return w_.canFlush(); }
  net::ResponseWriter* unwrap() override { return &w_; }
  bool wroteHeader() const override { return w_.wroteHeader(); }
  int status() const override { return w_.status(); }
  // Only writeHeader changes this value. A handler that writes a body without an explicit status
  // still reads as 200.
  int code = 200;

 private:
  net::ResponseWriter& w_;
};

}  // namespace

void setPendingForSale(PendingForSale f) {
  std::lock_guard l(pendingMu());
  pendingFn() = std::move(f);
}

std::optional<json::Value> ForSale(std::string_view branchId, std::string_view saleId) {
  // An empty receipt id is never pending.
  if (saleId.empty()) return std::nullopt;
  PendingForSale f;
  {
    std::lock_guard l(pendingMu());
    // The function is copied under the lock and called outside it, so a slow store does not block
    // setPendingForSale.
    f = pendingFn();
  }
  if (!f) return std::nullopt;
  return f(branchId, saleId);
}

handler saleTouched(Products& p, handler h) {
  return [&p, h = std::move(h)](net::ResponseWriter& w, net::Request& r, const User& u) {
    CodeWriter cw(w);
    h(cw, r, u);
    // No event follows an error or redirect status.
    if (cw.code >= 300) return;
    std::string kind;
    auto ends = [&](std::string_view s) {
      return r.path.size() >= s.size() && r.path.compare(r.path.size() - s.size(), s.size(), s) == 0;
    };
    // The kind comes from the request alone. POST on a path ending "/items" is "add". DELETE with
    // an itemId is "remove". Any other DELETE is "cancel". Everything else is "update".
    if (r.method == "POST" && ends("/items")) kind = "add";
    else if (r.method == "DELETE" && !r.pathValue("itemId").empty()) kind = "remove";
    else if (r.method == "DELETE") kind = "cancel";
    else kind = "update";
    emit(p, u.BranchID, "sale:changed",
         json::Map{{"id", r.pathValue("id")}, {"kind", kind}, {"mobile", !r.headers.get("X-Mobile-Device").empty()}});
  };
}

handler termLocked(handler h) {
  return [h = std::move(h)](net::ResponseWriter& w, net::Request& r, const User& u) {
    if (auto pending = ForSale(u.BranchID, r.pathValue("id"))) {
      const json::Value* amount = pending->get("amount");
      // A missing amount leaves a blank where the sum goes in the message.
      std::string a = amount ? jsString(*amount) : std::string();
      bad(w, 409, "Чек ждёт оплату " + a +
                      " ₸ на терминале — менять его сейчас нельзя. Дождитесь ответа терминала или погасите окно "
                      "суммы на терминале и нажмите «Снять ожидание».");
      return;
    }
    h(w, r, u);
  };
}

}  // namespace catalog
