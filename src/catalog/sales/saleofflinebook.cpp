// Booking one offline sale in one transaction: the completed receipt, its
// lines (plain, marked, kits, products the device made up), the checks
// against the catalogue, payments, cash, totals and stock.
#include <time.h>

#include <algorithm>
#include <cmath>

#include "catalog/arrivals/arrivalproduct.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/productmove.h"
#include "catalog/sales/saleinternal.h"
#include "catalog/sales/saleoffline.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/salewrite.h"
#include "catalog/sales/termmethod.h"
#include "catalog/shifts/cashbook.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

constexpr std::string_view kLineCols = "id, name, price_out, discount_percent, qty, marking_required, is_kit";

// Limits the product to the sale's branch and returns the kLineCols columns that every booked line
// reads.
std::optional<json::Value> productForLine(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view id,
                                          std::string_view branchId) {
  return one(ctx, tx, "SELECT " + std::string(kLineCols) + " FROM products WHERE id = ? AND branch_id = ?", id,
             branchId);
}

// Formats a time as local day.month.year, hours:minutes:seconds for the cash-book comment.
std::string localStamp(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%d.%m.%Y, %H:%M:%S", &tmv);
  return buf;
}

std::string nameOf(const json::Value& product) { return jsConcat(member(product, "name")); }

}  // namespace

// Looks first for an active product of the branch whose barcode or gtin matches, and then for one
// among the extra barcodes. Only when nothing matches is a product created, which needs canCreate.
json::Value offlineNewProduct(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
                              const json::Value& product, bool canCreate, std::vector<json::Value>& created) {
  if (!product.isAnyObject()) throw OfflineErr("новый товар без карточки");
  auto trimmed = [&](const char* k) {
    const json::Value v = product[k];
    return v.isString() ? jsTrim(v.asString()) : std::string();
  };
  const std::string barcode = trimmed("barcode"), name = trimmed("name");
  if (barcode.empty() || name.empty()) throw OfflineErr("новый товар без штрихкода или названия");
  auto found = tx.queryRow(ctx,
                           "SELECT id FROM products WHERE +branch_id = ? AND +is_active = 1 AND (barcode = ? OR gtin = ?) "
                           "ORDER BY id LIMIT 1",
                           branchId, barcode, barcode);
  if (!found)
    found = tx.queryRow(ctx,
                        "SELECT pr.id FROM product_barcodes pb JOIN products pr ON pr.id = pb.product_id WHERE "
                        "+pr.branch_id = ? AND +pr.is_active = 1 AND pb.barcode = ? ORDER BY pb.id LIMIT 1",
                        branchId, barcode);
  if (found) {
    auto row = productForLine(ctx, tx, (*found)[0].asText(), branchId);
    if (!row) throw std::runtime_error("товар " + (*found)[0].asText() + " не прочитан");
    return *row;
  }
  if (!canCreate) throw OfflineErr("нет права заводить товары — товар с телефона: " + name);
  // Prices from the device are rounded and negative values raised to 0. The new product starts
  // with zero stock and is flagged with qty_unverified.
  auto price = [&](const char* k) { return std::max(0.0, jsRound(numOr0(product[k]).first)); };
  const double priceOut = price("priceOut"), priceIn = price("priceIn");
  auto type = classifyType(p, ctx, dbtx(tx), branchId, name);
  json::Value row = insertArrivalProduct(
      ctx, tx, branchId,
      {{"name", sqlitedb::Arg(jsSlice(name, 200))},
       {"barcode", sqlitedb::Arg(barcode)},
       {"product_type_key", type ? sqlitedb::Arg(*type) : sqlitedb::Arg()},
       {"price_in", sqlitedb::Arg(jsNumText(priceIn).value_or("0"))},
       {"price_out", sqlitedb::Arg(jsNumText(priceOut).value_or("0"))},
       {"margin_percent", sqlitedb::Arg(jsNumText(calcMargin(priceIn, priceOut)).value_or("0"))},
       {"qty", sqlitedb::Arg(std::int64_t{0})},
       {"qty_min", sqlitedb::Arg(std::int64_t{0})},
       {"qty_unverified", sqlitedb::Arg(true)}},
      {ArrivalBarcode{barcode, "", false}});
  // The created product is recorded for the caller. It is then read back through productForLine,
  // so it has the same columns as products found in the catalogue.
  created.push_back(row);
  auto line = productForLine(ctx, tx, textOf(row, "id"), branchId);
  if (!line) throw std::runtime_error("новый товар не прочитан");
  return *line;
}

// Runs before the booking's transaction and yields one plan per payment, in the same order as the
// payments. A missing methodCode means cash.
std::vector<OffPay> resolveOfflinePayments(Products& p, const platform::Context& ctx, std::string_view branchId,
                                           const OffSale& s) {
  std::vector<OffPay> out;
  for (const auto& pm : s.payments) {
    OffPay plan;
    const json::Value codeIn = pm["methodCode"];
    std::string code = truthy(codeIn) ? codeIn.asString() : "cash";
    const json::Value terminal = pm["terminal"];
    // For a terminal payment, the method is derived from the terminal's answer. The answer is
    // stored as JSON with a fromPhone flag and the terminal's id, name and transaction id when
    // present. A stored response is what later marks the payment as a terminal payment.
    if (terminal.isAnyObject()) {
      const json::Value answer = terminal["response"].isAnyObject() ? terminal["response"] : json::Value(json::Map{});
      code = methodFromResponse(answer, jsToStr(terminal["type"]), jsToStr(json::Value(code)));
      json::Map stored;
      stored.set("fromPhone", true);
      if (const json::Map* m = answer.ifMap())
        for (const auto& [k, v] : *m) stored.set(k, v);
      for (const char* k : {"terminalId", "terminalName", "transactionId"})
        if (truthy(terminal[k])) stored.set(k, terminal[k]);
      plan.response = json::marshal(json::Value(std::move(stored)));
    }
    plan.method = resolvePayMethod(p, ctx, branchId, json::Value(code));
    out.push_back(std::move(plan));
  }
  return out;
}

// Inserts the sale as completed, then its lines, then its payments and cash-book entries. It then
// writes the totals and deducts stock. Any OfflineErr stops the booking part-way, so the caller
// must roll tx back.
Booked bookOfflineSale(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, const BookIn& in) {
  Booked out;
  const OffSale& s = in.sale;
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  out.receiptNo = nextReceiptNoTx(ctx, tx, in.branchId, in.prefix, now);
  tx.exec(ctx,
          "INSERT INTO sales (id, branch_id, shift_id, pos_session_id, cashbox_id, user_id, seller_id, receipt_no, "
          "status, completed_at, offline_id, is_offline, sold_at, device_name, created_at) VALUES (?, ?, ?, NULL, NULL, "
          "?, ?, ?, 'completed', ?, ?, 1, ?, ?, UTC_TIMESTAMP(3))",
          in.saleId, in.branchId, in.shiftId, in.sellerId, in.sellerId, out.receiptNo,
          std::chrono::system_clock::time_point(now), s.offlineID, std::chrono::system_clock::time_point(s.soldAt),
          nullable(s.device));
  double gross = 0, net = 0;
  bool priceFlag = false;
  // A sale that the device already fiscalised cannot be refused over its price or discount. Such
  // lines are recorded in out.unchecked instead.
  const bool deviceFiscal = s.fiscal.has_value();
  // A line that passed a catalogue check only because the device had
  // already fiscalised the sale: the sale is kept, the line is reported.
  auto unchecked = [&](const json::Value& product, const char* what, double sold, double catalogue) {
    json::Map m;
    m.set("productId", member(product, "id"));
    m.set("name", member(product, "name"));
    m.set("check", what);
    m.set("sold", sold);
    m.set("catalogue", catalogue);
    out.unchecked.push_back(std::move(m));
  };
  for (const auto& line : s.items) {
    const json::Value pid = line["productId"];
    std::optional<json::Value> product;
    if (pid.isString() && pid.asString().rfind("new_", 0) == 0) {
      product = offlineNewProduct(p, ctx, tx, in.branchId, line["product"], in.canCreate, out.created);
    } else if (pid.isString()) {
      product = productForLine(ctx, tx, pid.asString(), in.branchId);
    }
    if (!product) throw OfflineErr("товар не найден: " + jsConcat(pid));
    const json::Value& prod = *product;
    const std::string name = nameOf(prod);
    // A fractional quantity is cut to a whole number and a zero becomes 1. Anything outside 1–999
    // is refused.
    double q = std::trunc(numOr0(line["qty"]).first);
    if (q == 0) q = 1;
    if (!(q >= 1 && q <= 999)) throw OfflineErr("количество вне 1…999: " + name);
    std::int64_t qty = static_cast<std::int64_t>(q);
    const double price = std::max(0.0, jsRound(numOr0(line["price"]).first));
    const double disc = std::clamp(numOr0(line["discount"]).first, 0.0, 100.0);
    // The sold price must equal the catalogue price unless canPrice is set. A discount is refused
    // only when it exceeds both the product's own discount and the limit, and canOverLimit is not
    // set.
    auto checks = [&](double catalogue, double ownDisc) {
      if (price != catalogue && !in.canPrice) {
        if (!deviceFiscal) throw OfflineErr("цена не совпадает с каталогом: " + name);
        unchecked(prod, "price", price, catalogue);
      }
      if (disc > ownDisc && disc > in.limit && !in.canOverLimit) {
        if (!deviceFiscal)
          throw OfflineErr("скидка " + jsNumText(disc).value_or("") + "% сверх лимита без PIN: " + name);
        unchecked(prod, "discount", disc, ownDisc);
      }
    };
    if (truthy(member(prod, "isKit"))) {
      KitOf k = kitOfQ(ctx, dbtx(tx), textOf(prod, "id"));
      if (!k.kit || k.comps.empty()) throw OfflineErr("у набора пустой состав: " + name);
      for (const auto& c : k.comps)
        if (!c.comp || !truthy(member(*c.comp, "isActive")))
          throw OfflineErr("в наборе «" + name + "» есть товар, удалённый из базы");
      // The sold kit price is compared with the retail kit price. The catalogue split becomes the
      // base price and the split of the sold price becomes the actual price. Example: a kit at
      // 1000 sold for 900 gives price_changed on every line of the group.
      const double K = kitPrice(*k.kit, k.comps, "retail");
      const double kitDisc = num(member(*k.kit, "discountPercent"));
      checks(K, kitDisc);
      const auto actual = allocateKitUnits(price, k.comps, "retail");
      const auto base = allocateKitUnits(K, k.comps, "retail");
      const std::string group = mysqldb::NewID();
      for (size_t i = 0; i < k.comps.size(); ++i) {
        const auto& c = k.comps[i];
        const std::int64_t cq = qty * c.qty;
        const double total = lineTotal(actual[i], static_cast<double>(cq), disc);
        tx.exec(ctx,
                "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, price_changed, "
                "discount_base, discount_actual, discount_changed, total, sold_out_of_stock, kit_group_id, "
                "kit_product_id, kit_name, kit_unit_qty, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?)",
                mysqldb::NewID(), in.saleId, c.productID, cq, base[i], actual[i], price != K, kitDisc, disc,
                disc != kitDisc, total, num(member(*c.comp, "qty")) < static_cast<double>(cq), group,
                textOf(*k.kit, "id"), textOf(*k.kit, "name"), c.qty, std::chrono::system_clock::time_point(now));
        gross += actual[i] * static_cast<double>(cq);
        net += total;
      }
      if (price != K) priceFlag = true;
      continue;
    }
    const json::Value markV = line["mark"];
    const std::string mark = markV.isString() ? markV.asString() : "";
    if (truthy(member(prod, "markingRequired")) || !mark.empty()) {
      if (mark.empty()) throw OfflineErr("маркируемый товар без кода пачки: " + name);
      size_t chars = 0;
      // Counts UTF-8 characters rather than bytes by skipping continuation bytes (10xxxxxx).
      // Example: a 3-byte character counts once.
      for (unsigned char c : mark)
        if ((c & 0xC0) != 0x80) ++chars;
      if (chars > 512)
        throw OfflineErr("код маркировки слишком длинный: " + name);
      // A mark already sold in this branch refuses the sale. A marked line always sells exactly
      // one item.
      if (auto no = markSoldOn(ctx, dbtx(tx), mark, in.branchId))
        throw OfflineErr("пачка уже пробита (чек " + *no + "): " + name);
      qty = 1;
    }
    const double priceOut = num(member(prod, "priceOut"));
    const double ownDisc = num(member(prod, "discountPercent"));
    checks(priceOut, ownDisc);
    const double total = lineTotal(price, static_cast<double>(qty), disc);
    tx.exec(ctx,
            "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, price_changed, "
            "discount_base, discount_actual, discount_changed, total, sold_out_of_stock, mark, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
            mysqldb::NewID(), in.saleId, textOf(prod, "id"), qty, priceOut, price, price != priceOut, ownDisc, disc,
            disc != ownDisc, total, num(member(prod, "qty")) < static_cast<double>(qty), nullable(mark));
    gross += static_cast<double>(qty) * price;
    net += total;
    if (price != priceOut) priceFlag = true;
  }

  double paid = 0;
  bool allCash = true;
  for (size_t i = 0; i < s.payments.size(); ++i) {
    const json::Value& pm = s.payments[i];
    // Plans are matched to payments by index. at() throws if there are fewer plans than payments.
    const OffPay& plan = in.pays.at(i);
    const bool onTerminal = plan.response.has_value();
    const std::optional<json::Value>& method = plan.method;
    const std::optional<std::string>& response = plan.response;
    if (!method) throw OfflineErr("неизвестный способ оплаты: " + jsConcat(pm["methodCode"]));
    const double amount = std::max(0.0, numOr0(pm["amount"]).first);
    // A method that cannot be resolved is refused even when the amount is zero. A zero amount
    // writes nothing.
    if (amount == 0) continue;
    const std::string type = toEnumType(*method);
    if (type != "cash") allCash = false;
    double pct = 0, commission = 0;
    if (onTerminal) {
      pct = numOr0(member(*method, "commission")).first;
      // Commission applies only to terminal payments and is rounded to hundredths. Example: 2.5%
      // of 1234 gives round(3085)/100 = 30.85.
      commission = jsRound(pct * amount) / 100;
    }
    auto textArg = [](const json::Value& v) {
      return v.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(v.isString() ? v.asString() : jsString(v));
    };
    tx.exec(ctx,
            "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, commission_percent, "
            "commission_amount, amount, terminal_response, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "UTC_TIMESTAMP(3))",
            mysqldb::NewID(), in.saleId, type, textArg(member(*method, "code")), textArg(member(*method, "name")), pct,
            commission, amount, response ? sqlitedb::Arg(sqlitedb::RawJson{*response}) : sqlitedb::Arg());
    if (type == "cash") {
      std::string comment = "Автономная продажа с устройства " + s.device + " в " +
                            localStamp(std::chrono::system_clock::time_point(s.soldAt)) +
                            (in.source == "cloud" ? " (через облако)" : "");
      cashBook(p, ctx, dbtx(tx), in.branchId, in.shiftId, amount, in.user.ID, "sale", "in", out.receiptNo,
               jsTrim(comment));
    }
    paid += amount;
  }
  // Both sides are rounded before they are compared, so an underpayment by a fraction that
  // rounding removes still passes. Overpayment is accepted.
  if (jsRound(paid) < jsRound(net))
    throw OfflineErr("оплачено " + jsNumText(paid).value_or("") + " из " + jsNumText(net).value_or(""));
  // With no non-zero payments, allCash stays true, so a wished-for sale without payments is also
  // left unfiscalised.
  out.skip = in.wish && allCash;
  tx.exec(ctx,
          "UPDATE sales SET total_gross = ?, total_discount = ?, total_net = ?, fiscal_skipped = ?, has_price_change = ? "
          "WHERE id = ?",
          jsRound(gross), jsRound(gross - net), jsRound(net), in.fiscalOff || out.skip, priceFlag, in.saleId);
  out.net = jsRound(net);
  // Stock is deducted only after every line exists. Lines flagged at insert time are then counted
  // and reported as out of stock.
  deductStockOrder(ctx, tx, in.saleId, "si.id ASC");
  auto n = tx.queryRow(ctx, "SELECT COUNT(*) FROM sale_items WHERE sale_id = ? AND sold_out_of_stock = 1", in.saleId);
  out.outOfStock = n ? (*n)[0].asInt() : 0;
  return out;
}

}  // namespace catalog
