// Adding and removing lines of an open receipt.
#include <cmath>
#include <ctime>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/saleinternal.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/salewrite.h"
#include "catalog/shifts/phonehelp.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// A code counts as sold when it sits on an active line of a live receipt of the branch that no
// return line refers to. Open receipts count too, so a code already on the current receipt is
// refused.
constexpr std::string_view kCodeSql =
    "SELECT s.receipt_no FROM sale_items si JOIN sales s ON s.id = si.sale_id WHERE si.mark = ? AND "
    "si.status = 'active' AND s.branch_id = ? AND s.status IN ('open', 'completed', 'partial_returned', "
    "'layaway', 'debt') AND NOT EXISTS (SELECT 1 FROM return_items ri WHERE ri.sale_item_id = si.id) "
    "ORDER BY si.id LIMIT 1";

std::string codeMessage(const std::string& receiptNo) {
  return "Эта пачка уже пробита (чек " + receiptNo + ") — отсканируйте другую";
}

// Unicode code points of a UTF-8 text.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Every byte that is not a 10xxxxxx continuation byte starts a code point. For example, "Ж"
  // takes two bytes and counts as 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The date is taken in UTC, with seconds truncated, as dd.mm.yyyy.
std::string ddmmyyyy(JsTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tmv {};
  gmtime_r(&tt, &tmv);
  char buf[16];
  strftime(buf, sizeof buf, "%d.%m.%Y", &tmv);
  return buf;
}

}  // namespace

std::optional<std::string> markSoldOn(const platform::Context& ctx, const dbtx& q, std::string_view code,
                                      std::string_view branchId) {
  auto hit = q.queryRow(ctx, kCodeSql, code, branchId);
  if (!hit) return std::nullopt;
  return (*hit)[0].asText();
}

bool partnerReceipt(Products& p, const platform::Context& ctx, const json::Value& sale, std::string_view mode) {
  if (mode != "wholesale") return false;
  const json::Value client = member(sale, "clientId");
  // A missing or non-string client means no partner receipt. A client row not found also gives
  // false.
  if (!truthy(client) || !client.isString()) return false;
  auto row = p.db().queryRow(ctx, "SELECT is_partner FROM clients WHERE id = ?", client.asString());
  return row && (*row)[0].asInt() != 0;
}

// Tags a receipt rung up from a helper phone with the helper's name. This is best effort: a failed
// lookup returns silently and a failed write is only logged. The tag is added once, after a "; "
// separator, and the comment is cut to 500 characters.
void noteHelper(Products& p, const platform::Context& ctx, const json::Value& sale) {
  const std::string session = textOf(sale, "posSessionId");
  if (session.empty()) return;
  std::string device;
  try {
    auto row = p.db().queryRow(ctx, "SELECT device_id FROM pos_sessions WHERE id = ?", session);
    if (!row || (*row)[0].isNull()) return;
    device = (*row)[0].asText();
  } catch (const std::exception&) {
    return;
  }
  if (device.empty()) return;
  const std::string name = helperNoteGet(textOf(sale, "branchId"), device);
  if (name.empty()) return;
  const std::string tag = "с телефона: " + name;
  const json::Value c = member(sale, "comment");
  const std::string current = truthy(c) ? (c.isString() ? c.asString() : jsAnyString(c)) : std::string();
  if (current.find(tag) != std::string::npos) return;
  const std::string next = current.empty() ? tag : current + "; " + tag;
  try {
    p.db().exec(ctx, "UPDATE sales SET comment = ? WHERE id = ?", jsSlice(next, 500), textOf(sale, "id"));
  } catch (const std::exception& e) {
    platform::logf("[ПОМОЩНИК] пометка «{}» на чеке {} не записана: {}", next, textOf(sale, "id"), e.what());
  }
}

// Adds a product line to an open receipt. It checks the body, the lock, the product and the
// marking code, then works out quantity, free or weighted price, the partner and expiry gates, and
// the kit road. Finally it either merges into an existing line or inserts one, inside a
// transaction.
void saleAddItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  const json::Value pidV = body["productId"], markV = body["mark"];
  // A productId or mark that is truthy but not a string is left to the legacy handler.
  if ((truthy(pidV) && !pidV.isString()) || (truthy(markV) && !markV.isString())) return toLegacy(p, w, r, b.raw);
  const std::string productId = truthy(pidV) ? pidV.asString() : "";
  const std::string code = truthy(markV) ? markV.asString() : "";
  // Marking codes longer than 512 code points are left to the legacy handler.
  if (codePoints(code) > 512) return toLegacy(p, w, r, b.raw);
  const std::string saleId = r.pathValue("id");
  try {
    OpenSale os = openSale(p, r.ctx, saleId, u.BranchID);
    if (os.status) return bad(w, os.status, os.message);
    const json::Value& sale = *os.row;
    if (auto lock = compositionLocked(sale); !lock.empty()) return bad(w, 400, lock);
    auto product = one(r.ctx, p.db(), "SELECT * FROM products WHERE id = ? AND branch_id = ?", productId, u.BranchID);
    if (!product) return bad(w, 400, "Товар не найден");
    const json::Value& prod = *product;
    const bool marked = truthy(member(prod, "markingRequired"));
    if (marked && code.empty()) return bad(w, 422, "Товар маркируемый — отсканируйте код Data Matrix");
    if (!code.empty()) {
      // This early check gives a quick 409; it is repeated inside the transaction below.
      if (auto hit = p.db().queryRow(r.ctx, kCodeSql, code, u.BranchID)) return bad(w, 409, codeMessage((*hit)[0].asText()));
    }
    // Quantity.
    std::int64_t addQty = 1;
    const json::Value* qv = body.get("qty");
    // A missing, null or empty-string qty means 1. A value jsNum cannot handle goes to the legacy
    // handler.
    if (qv && !qv->isNull() && !(qv->isString() && qv->asString().empty())) {
      JsNum n = jsNum(*qv);
      if (!n.handled) return toLegacy(p, w, r, b.raw);
      if (!n.finite || n.value != std::trunc(n.value) || n.value <= 0)
        return bad(w, 400, "Количество должно быть целым числом больше нуля");
      if (n.value > 2147483647.0) return bad(w, 400, "Слишком большое количество");
      addQty = static_cast<std::int64_t>(n.value);
    }
    // Free price, for a product without a retail price.
    double freePrice = 0;
    const json::Value* pv = body.get("price");
    // A price from the body is taken only for a product whose retail price is 0. A non-positive or
    // non-finite price is ignored.
    if (pv && !(pv->isString() && pv->asString().empty()) && num(member(prod, "priceOut")) == 0) {
      JsNum n = jsNum(*pv);
      if (n.handled && n.finite && n.value > 0) freePrice = round2(n.value);
    }
    // Weight.
    std::optional<std::int64_t> grams;
    if (truthy(member(prod, "isWeighted"))) {
      JsNum n = jsNum(body["weightGrams"]);
      if (!n.handled || !n.finite || n.value <= 0 || n.value != std::trunc(n.value) || n.value > 1000000)
        return bad(w, 400, "Весовой товар — нужен вес в граммах (скан этикетки весов)");
      // The retail price is per kilogram. For example, 2400 at 350 g gives 840, and the quantity
      // is forced to 1.
      freePrice = round2(num(member(prod, "priceOut")) * n.value / 1000);
      if (freePrice <= 0) return bad(w, 400, "У весового товара не задана цена за кг");
      addQty = 1;
      grams = static_cast<std::int64_t>(n.value);
    }
    const std::string mode = textOf(sale, "priceMode");
    const bool isKit = truthy(member(prod, "isKit"));
    // Partner prices are the wholesale rules' (served by the back end for now).
    if ((isKit || freePrice == 0) && partnerReceipt(p, r.ctx, sale, mode)) return toLegacy(p, w, r, b.raw);
    // Expired oldest batch: a manager's PIN.
    if (truthy(member(prod, "trackExpiry"))) {
      // This takes the batch with stock that expires first, with batches without a date last.
      auto batch = one(r.ctx, p.db(),
                       "SELECT expires_at FROM product_batches WHERE product_id = ? AND qty_remaining > 0 "
                       "ORDER BY (expires_at IS NULL), expires_at ASC, received_at ASC LIMIT 1",
                       productId);
      if (batch) {
        auto exp = jsTime(member(*batch, "expiresAt"));
        if (exp && *exp < std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now())) {
          const json::Value pin = body["pin"];
          // An expired batch without a PIN answers 403 with code "expired", which the client can
          // prompt on.
          if (!truthy(pin)) {
            return writeJSON(w, 403,
                             json::Map{{"success", false},
                                       {"message", "«" + textOf(prod, "name") + "» просрочен (годен до " +
                                                       ddmmyyyy(*exp) + ") — продать можно только с PIN менеджера"},
                                       {"errors", json::Map{{"code", "expired"}}}});
          }
          PinCheck pc = consumePin(p, r.ctx, pin, u.BranchID, u.ID);
          // A PIN check that could not run goes to the legacy handler; a wrong PIN answers 403
          // with its reason.
          if (!pc.ok) return toLegacy(p, w, r, b.raw);
          if (!pc.valid) return bad(w, 403, pc.reason);
        }
      }
    }
    if (isKit) return kitRoad(p, w, r, u, sale, prod, addQty);

    // Plain road: the code check again, the merge lookup and the write in one
    // transaction, so one code is never sold twice and one scan never makes
    // two lines.
    const bool canMerge = !marked && code.empty() && !grams;
    // Stock is read from the product row fetched before the transaction.
    const bool outOfStock = num(member(prod, "qty")) <= 0;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      if (!code.empty()) {
        if (auto hit = tx.queryRow(r.ctx, kCodeSql, code, u.BranchID))
          throw HttpError(409, codeMessage((*hit)[0].asText()));
      }
      std::optional<sqlitedb::Row> target;
      if (canMerge) {
        // A free-price line merges only into a line with the same actual price.
        target = freePrice > 0
                     ? tx.queryRow(r.ctx,
                                   "SELECT id, qty, price_out_actual, discount_actual, sold_out_of_stock FROM sale_items "
                                   "WHERE sale_id = ? AND product_id = ? AND status = 'active' AND mark IS NULL AND "
                                   "weight_grams IS NULL AND price_out_actual = ? ORDER BY id LIMIT 1",
                                   saleId, productId, freePrice)
                     : tx.queryRow(r.ctx,
                                   "SELECT id, qty, price_out_actual, discount_actual, sold_out_of_stock FROM sale_items "
                                   "WHERE sale_id = ? AND product_id = ? AND status = 'active' AND mark IS NULL AND "
                                   "weight_grams IS NULL ORDER BY id LIMIT 1",
                                   saleId, productId);
      }
      if (target) {
        // The quantity grows by addQty and the total is recomputed from the line's own price and
        // discount. The out-of-stock flag, once set, stays.
        const std::int64_t q = (*target)[1].asInt() + addQty;
        const double total = lineTotal((*target)[2].asDouble(), static_cast<double>(q), (*target)[3].asDouble());
        tx.exec(r.ctx, "UPDATE sale_items SET qty = ?, total = ?, sold_out_of_stock = ? WHERE id = ?", q, total,
                outOfStock || (*target)[4].asInt() != 0, (*target)[0].asText());
        return;
      }
      const double priceOut = num(member(prod, "priceOut"));
      double price = freePrice > 0 ? freePrice : effectivePrice(prod, mode);
      // A price that differs from retail through the price mode gets no discount at all.
      const bool isOpt = price != priceOut && freePrice == 0;
      double discBase = 0, discActual = 0;
      if (!isOpt) {
        JsNum d = jsNum(member(prod, "discountPercent"));
        discBase = std::isnan(d.value) ? 0 : d.value;
        double saleDisc = numOr0(member(sale, "discountPercent")).first;
        // The line discount is the larger of the product's and the receipt's. discount_changed
        // marks when the receipt's was the larger.
        discActual = discBase > saleDisc ? discBase : saleDisc;
      }
      // A marked product always adds one unit per code.
      const std::int64_t q = marked ? 1 : addQty;
      const double base = freePrice > 0 ? freePrice : priceOut;
      tx.exec(r.ctx,
              "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, discount_base, "
              "discount_actual, discount_changed, total, mark, sold_out_of_stock, weight_grams, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
              mysqldb::NewID(), saleId, productId, q, base, price, discBase, discActual, discActual != discBase,
              lineTotal(price, static_cast<double>(q), discActual), nullable(code), outOfStock,
              grams ? sqlitedb::Arg(*grams) : sqlitedb::Arg());
    });
    // The helper tag and the reply come after commit; a tag failure never fails the add.
    noteHelper(p, r.ctx, sale);
    replySale(p, w, r.ctx, saleId, "Товар добавлен");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Removes one line, or a whole kit, from an open receipt. It refuses when stock is taken off or
// anything is paid, resets the receipt discount when no active line is left, and audits the
// removal.
void saleRemoveItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string saleId = r.pathValue("id"), itemId = r.pathValue("itemId");
  try {
    OpenSale os = openSale(p, r.ctx, saleId, u.BranchID);
    if (os.status) return bad(w, os.status, os.message);
    if (auto lock = compositionLocked(*os.row); !lock.empty()) return bad(w, 400, lock);
    if (auto paid = paidLock(p, r.ctx, saleId); !paid.empty()) return bad(w, 409, paid);
    auto line = p.db().queryRow(r.ctx,
                                "SELECT si.kit_group_id, si.qty, si.total, pr.name FROM sale_items si "
                                "LEFT JOIN products pr ON pr.id = si.product_id WHERE si.id = ? AND si.sale_id = ?",
                                itemId, saleId);
    // A line that belongs to a kit takes every line of its kit group with it.
    if (line && !(*line)[0].isNull() && !(*line)[0].asText().empty()) {
      p.db().exec(r.ctx, "DELETE FROM sale_items WHERE sale_id = ? AND kit_group_id = ?", saleId, (*line)[0].asText());
    } else {
      p.db().exec(r.ctx, "DELETE FROM sale_items WHERE id = ? AND sale_id = ?", itemId, saleId);
    }
    auto left = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM sale_items WHERE sale_id = ? AND status = 'active'", saleId);
    // An emptied receipt loses its receipt-wide discount.
    if (!left || (*left)[0].asInt() == 0) p.db().exec(r.ctx, "UPDATE sales SET discount_percent = 0 WHERE id = ?", saleId);
    // An unknown item id deletes nothing and writes no audit, yet still answers "Позиция удалена".
    if (line) {
      audit(p, r.ctx, "sale.item_remove", "sale", saleId, u,
            json::Value(json::Map{{"receiptNo", textOf(*os.row, "receiptNo")},
                                  {"name", (*line)[3].isNull() ? json::Value() : json::Value((*line)[3].asText())},
                                  {"qty", static_cast<double>((*line)[1].asInt())},
                                  {"total", (*line)[2].asDouble()}}));
    }
    replySale(p, w, r.ctx, saleId, "Позиция удалена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
