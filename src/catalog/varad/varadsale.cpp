// The sale made from an issued marketplace order, its economics and the
// marketplace commission table.
#include <cmath>
#include <map>
#include <mutex>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/settings.h"
#include "catalog/core/stockops.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "catalog/product/stockdoc.h"
#include "catalog/sales/salewrite.h"
#include "catalog/varad/varadorders.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The commission table is kept for the life of the process. tableMu guards only the pointer, not
// the fetch.
std::mutex tableMu;
std::shared_ptr<const CommissionTable> tableVal;

// Non-objects yield null, so member chains on odd payloads end quietly instead of throwing.
const json::Value* memberOf(const json::Value& v, std::string_view k) { return v.isAnyObject() ? v.get(k) : nullptr; }

// payload.attributes[k], or a static null when either level is missing or not an object.
const json::Value& attr(const json::Value& payload, std::string_view k) {
  static const json::Value none;
  const json::Value* a = memberOf(payload, "attributes");
  const json::Value* v = a ? memberOf(*a, k) : nullptr;
  return v ? *v : none;
}

// ECMAScript-style number reads give NaN for junk, and this turns NaN into 0.
double nanZero(double x) { return std::isnan(x) ? 0 : x; }

// payloadItems gives none only for lines that are neither a list nor falsy. An absent or falsy
// list comes back empty and is not an error here.
json::Array itemsOrUnsupported(const KOrder& o) {
  auto items = payloadItems(o.payload);
  if (!items) throw ErrUnsupported();
  return std::move(*items);
}

// A product and a whole quantity to sell. They come from the held stock or from the order lines.
struct SaleLine {
  std::string productId;
  int64_t qty = 0;
};

}  // namespace

// ---------------------------------------------------------------- commission table

std::shared_ptr<const CommissionTable> varadShopTable(Products& p, const platform::Context& ctx) {
  {
    std::lock_guard l(tableMu);
    // Fast path: once stored, the same table is handed out without another bridge call.
    if (tableVal) return tableVal;
  }
  // The fetch runs outside the lock, so two first calls may both fetch. A parse failure or a bad
  // level1 throws before anything is stored, so the next call tries again.
  const std::string raw = p.lg().BridgeGet(ctx, "varad-commission-table");
  json::ParseOptions opt;
  // Ordered objects keep level1 in file order, which shopPct's linear search depends on.
  opt.objects = json::Objects::Ordered;
  const json::Value v = json::parse(raw, opt);
  auto t = std::make_shared<CommissionTable>();
  t->defaultPct = nanZero(jsNumOf(v.get("defaultPct")));
  const json::Value* l1 = v.get("level1");
  if (l1 && !l1->isAnyObject()) throw std::runtime_error("varad-commission-table: level1 не объект");
  if (l1 && l1->isObject())
    for (const auto& kv : l1->asObject()) t->level1.emplace_back(kv.K, nanZero(jsNumOf(kv.V)));
  if (const json::Value* leaf = v.get("leaf"); leaf && leaf->isObject())
    for (const auto& kv : leaf->asObject()) t->leaf.emplace(jsLower(kv.K), nanZero(jsNumOf(kv.V)));
  std::lock_guard l(tableMu);
  if (!tableVal) tableVal = std::move(t);
  return tableVal;
}

void resetVaradShopTable() {
  std::lock_guard l(tableMu);
  tableVal.reset();
}

// The title is trimmed and lower-cased, and leaf is searched first, then level1 in file order. For
// example, " Phones " looks up "phones".
std::optional<double> shopPct(const CommissionTable& t, const json::Value& title) {
  if (!truthy(title) || title.isAnyObject() || title.isArray()) return std::nullopt;
  const std::string key = jsLower(jsTrim(jsAnyString(title)));
  if (auto it = t.leaf.find(key); it != t.leaf.end()) return it->second;
  for (const auto& [name, pct] : t.level1)
    if (jsLower(name) == key) return pct;
  return std::nullopt;
}

// ---------------------------------------------------------------- economics

VaradPcts varadPcts(Products& p, const platform::Context& ctx, const std::string& branch) {
  // Both percents are branch settings read as numbers; a missing or non-numeric value gives 0.
  auto pct = [&](const char* key) { return nanZero(jsNumOf(retSetting(p, ctx, branch, key))); };
  return VaradPcts{pct("varad.commission_pct"), pct("varad.commission_credit_pct")};
}

json::Value orderEconomics(Products& p, const platform::Context& ctx, const std::string& branch, const KOrder& o,
                           const std::optional<VaradPcts>& given) {
  const VaradPcts pcts = given ? *given : varadPcts(p, ctx, branch);
  const json::Value& mode = attr(o.payload, "paymentMode");
  const double P = pcts.base;
  // The credit surcharge K applies only to PAY_WITH_CREDIT orders and is added to every line's
  // percent.
  const double K = mode.isString() && mode.asString() == "PAY_WITH_CREDIT" ? pcts.credit : 0;
  const double R = num(member(o.row, "totalPrice"));
  const auto table = varadShopTable(p, ctx);
  const json::Array items = itemsOrUnsupported(o);
  double commission = 0, sum = 0;
  for (const auto& it : items) {
    const double S = nanZero(numProp(it, "totalPrice"));
    json::Value title;
    if (const json::Value* c = memberOf(it, "category")) {
      if (c->isString())
        title = *c;
      else if (const json::Value* t = memberOf(*c, "title"))
        title = *t;
    }
    // A title the table knows gets its percent. A truthy unknown title gets defaultPct, and a line
    // without a title gets the branch's base percent P.
    double pct = P;
    if (auto found = shopPct(*table, title))
      pct = *found;
    else if (truthy(title))
      pct = table->defaultPct;
    commission += (pct + K) * S / 100;
    sum += S;
  }
  // When lines are missing or their sum is more than 1 away from the order total, the whole total
  // is charged at P+K. For example, P=8, K=0, R=10000, with a 6000 line at 10% and a 4000 untitled
  // line, gives 600+320=920, which is 9.2%.
  if (items.empty() || std::fabs(sum - R) > 1) commission = (P + K) * R / 100;
  commission = round2(commission);
  // A zero total would divide by zero, so the nominal P+K is reported instead.
  const double commissionPct = R == 0 ? round2(P + K) : round2(commission / R * 100);
  return json::Map{{"commission", commission},
                   {"commissionPct", commissionPct},
                   {"deliveryCost", nanZero(jsNumOf(attr(o.payload, "deliveryCostForSeller")))},
                   {"paymentMode", truthy(mode) ? mode : json::Value()}};
}

std::string resolveVaradSaleUser(Products& p, const platform::Context& ctx, const std::string& branch,
                                 const KOrder& o, const std::string& shiftUser) {
  // A candidate counts only as an active user of this branch. Objects, arrays and falsy values are
  // rejected, and a query error counts as no match.
  auto check = [&](const json::Value& v) -> std::optional<std::string> {
    if (!truthy(v) || !(v.isString() || v.isNumber() || v.isBool())) return std::nullopt;
    try {
      auto row = p.db().queryRow(ctx, "SELECT id FROM users WHERE id = ? AND branch_id = ? AND is_active = 1 LIMIT 1",
                                 jsAnyString(v), branch);
      if (row) return (*row)[0].asText();
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  // The first match wins: the payload's assembledBy, then the varad.sale_user setting, then the
  // shift's user.
  if (const json::Value* a = memberOf(o.payload, "assembledBy"))
    if (auto id = check(*a)) return *id;
  std::optional<json::Value> stored;
  try {
    stored = settingAny(p, ctx, branch, "varad.sale_user");
  } catch (const std::exception&) {
    // A setting that cannot be read falls back to the shift's user.
    return shiftUser;
  }
  const std::string text = !stored ? std::string() : stored->isString() ? stored->asString() : jsAnyString(*stored);
  // An empty setting, "shift" or "ask" means the shift's user.
  if (text.empty() || text == "shift" || text == "ask") return shiftUser;
  if (auto id = check(json::Value(text))) return *id;
  return shiftUser;
}

// ---------------------------------------------------------------- the sale

json::Value completeOrderToSale(Products& p, const platform::Context& ctx, const std::string& branch,
                                const std::string& orderId) {
  const KOrder o = orderOrFail(p, ctx, orderId, branch);
  const json::Value saleId0 = member(o.row, "saleId");
  // An order already sold answers with its sale and changes nothing.
  if (truthy(saleId0)) return json::Map{{"saleId", saleId0}, {"already", true}};
  const json::Array items = itemsOrUnsupported(o);
  std::vector<SaleLine> lines;
  // With held stock, the lines are the reservations. Without it, every order line must carry a
  // product, and an empty order is refused with 409.
  const bool reserved = !o.reservations.empty();
  if (reserved) {
    for (const auto& r : o.reservations) lines.push_back({r.productID, r.qty});
  } else {
    bool linked = !items.empty();
    for (const auto& it : items) {
      const json::Value* pid = memberOf(it, "productId");
      if (!pid || !truthy(*pid)) linked = false;
    }
    if (!linked) throw KErr(409, "Не все позиции привязаны к товарам — привяжите и чек уйдёт в ОФД");
    for (const auto& it : items) {
      const json::Value& pid = *it.get("productId");
      if (!pid.isString()) throw ErrUnsupported();
      double q = numProp(it, "quantity");
      // A missing, non-numeric or zero quantity counts as one unit.
      if (std::isnan(q) || q == 0) q = 1;
      // A negative quantity would make negative sale lines and a negative
      // receipt: such an order is not read here.
      if (q < 0 || q != std::floor(q) || q > 9.0e15) throw ErrUnsupported();
      lines.push_back({pid.asString(), static_cast<int64_t>(q)});
    }
  }
  auto shift = p.db().queryRow(
      ctx, "SELECT id, user_id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY opened_at DESC, id ASC LIMIT 1",
      branch);
  // With no open shift, nothing is written and the caller is told the sale is pending.
  if (!shift) return json::Map{{"pending", true}};
  const std::string shiftId = (*shift)[0].asText();
  const std::string shiftUser = (*shift)[1].isText() ? (*shift)[1].asText() : std::string();
  std::string prefix;
  if (auto b = p.db().queryRow(ctx, "SELECT prefix FROM branches WHERE id = ? LIMIT 1", branch); b && !(*b)[0].isNull())
    prefix = (*b)[0].asText();
  // Prices are matched by product. Each product's basePrice values queue in line order, and once a
  // queue is empty the last seen price repeats. For example, lines A 500 and A 700 with three held
  // A units price them 500, 700 and 700. A product with no line price sells at 0.
  std::map<std::string, std::vector<double>> queue;
  std::map<std::string, double> last;
  for (const auto& it : items) {
    const json::Value* pid = memberOf(it, "productId");
    if (!pid || !pid->isString() || pid->asString().empty()) continue;
    const double price = nanZero(numProp(it, "basePrice"));
    queue[pid->asString()].push_back(price);
    last[pid->asString()] = price;
  }
  const json::Value economics = orderEconomics(p, ctx, branch, o);
  const std::string user = resolveVaradSaleUser(p, ctx, branch, o, shiftUser);
  std::string method = "Varad Магазин";
  if (const json::Value& mode = attr(o.payload, "paymentMode"); truthy(mode)) method += " (" + jsAnyString(mode) + ")";
  const std::string ext = rowText(o.row, "externalOrderId");
  json::Value payload = withKey(o.payload, "economics", economics);
  // stockUntouched tells createVaradReturn later not to put back units this sale never took.
  if (!reserved) payload = withKey(std::move(payload), "stockUntouched", true);

  std::string saleId, receiptNo;
  double total = 0;
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    // This update claims the order. When it matches no row and the order already has a sale, the
    // lambda ends with saleId empty, and the caller answers "already".
    auto r = tx.exec(ctx,
                     "UPDATE channel_orders SET local_status = 'completed', updated_at = UTC_TIMESTAMP(3) WHERE id = ? "
                     "AND branch_id = ? AND channel = 'varad' AND sale_id IS NULL",
                     orderId, branch);
    if (r.rowsAffected == 0) {
      auto s = tx.queryRow(ctx, "SELECT sale_id FROM channel_orders WHERE id = ?", orderId);
      if (s && !(*s)[0].isNull()) return;
    }
    receiptNo = nextReceiptNoTx(ctx, tx, branch, prefix, std::chrono::system_clock::now());
    struct Priced {
      SaleLine line;
      double price = 0, cost = 0;
    };
    std::vector<Priced> priced;
    for (const auto& l : lines) {
      double price = 0;
      if (auto q = queue.find(l.productId); q != queue.end() && !q->second.empty()) {
        price = q->second.front();
        q->second.erase(q->second.begin());
      } else if (auto lp = last.find(l.productId); lp != last.end()) {
        price = lp->second;
      }
      total += static_cast<double>(l.qty) * price;
      double priceIn = 0;
      if (auto pr = tx.queryRow(ctx, "SELECT price_in FROM products WHERE id = ?", l.productId); pr)
        priceIn = (*pr)[0].asDouble();
      double cost = priceIn;
      // Only held stock is consumed from the FIFO batches. Units the batches could not cover are
      // costed at price_in. For example, 3 units, 2 of them from batches costing 200 in all, with
      // priceIn 150, give (200+150)/3 = 116.67.
      if (reserved) {
        cost = 0;
        if (l.qty >= 1) {
          FifoResult f = consumeFifo(ctx, tx, l.productId, l.qty);
          cost = round2((f.cost + static_cast<double>(f.left) * priceIn) / static_cast<double>(l.qty));
        }
      }
      priced.push_back({l, price, cost});
    }
    saleId = mysqldb::NewID();
    tx.exec(ctx,
            "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, total_gross, total_net, "
            "stock_deducted, completed_at, created_at, comment) VALUES (?, ?, ?, ?, ?, 'completed', ?, ?, 1, "
            "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3), ?)",
            saleId, branch, shiftId, nullable(user), receiptNo, decimalArg(total), decimalArg(total),
            reserved ? sqlitedb::Arg()
                     : sqlitedb::Arg("Заказ Varad № " + ext + " — продан до подключения кассы, склад не списывался"));
    for (const auto& pl : priced)
      tx.exec(ctx,
              "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, total, cost_in, "
              "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'active', UTC_TIMESTAMP(3))",
              mysqldb::NewID(), saleId, pl.line.productId, pl.line.qty, decimalArg(pl.price), decimalArg(pl.price),
              decimalArg(static_cast<double>(pl.line.qty) * pl.price), decimalArg(pl.cost));
    // The whole total is paid in one varad_qr payment, named after the order's payment mode when
    // there is one.
    tx.exec(ctx,
            "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, amount, created_at) "
            "VALUES (?, ?, 'varad_qr', 'varad_shop', ?, ?, UTC_TIMESTAMP(3))",
            mysqldb::NewID(), saleId, method, decimalArg(total));
    // Setting sale_id here is what later calls and the claim update above test to find the order
    // already sold.
    tx.exec(ctx,
            "UPDATE channel_orders SET local_status = 'completed', sale_id = ?, payload = ?, updated_at = "
            "UTC_TIMESTAMP(3) WHERE id = ?",
            saleId, jsonArg(payload), orderId);
  });
  // The order was sold by another call between the first read and the claim, so the stored sale is
  // reported.
  if (saleId.empty()) {
    auto s = p.db().queryRow(ctx, "SELECT sale_id FROM channel_orders WHERE id = ?", orderId);
    json::Value id = s && !(*s)[0].isNull() ? json::Value((*s)[0].asText()) : json::Value();
    return json::Map{{"saleId", id}, {"already", true}};
  }
  // A failure to queue the receipt does not undo the sale. It is logged and noted in the payload
  // as fiscalQueueError, with the time and at most 200 characters of the message. A failure to
  // write that note is ignored.
  try {
    outboxFiscal(p, ctx, dbtx(p.db()), branch, "webkassa_fiscalize", saleId, json::Map{});
  } catch (const std::exception& e) {
    platform::logf("[VARAD-ORDERS] заказ {}: чек {} НЕ встал в фискальную очередь ({}) — фискализировать вручную", ext,
                   receiptNo, e.what());
    try {
      json::Value noted = withKey(payload, "fiscalQueueError",
                                  json::Map{{"at", mysqldb::JSTime(varadNow())}, {"message", jsSlice(e.what(), 200)}});
      p.db().exec(ctx, "UPDATE channel_orders SET payload = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                  jsonArg(noted), orderId);
    } catch (const std::exception&) {
    }
  }
  // The event carries the unrounded sum of quantity times price that was stored as the sale total.
  emit(p, branch, "sale:completed", json::Map{{"id", saleId}, {"receiptNo", receiptNo}, {"total", total}});
  return json::Map{{"saleId", saleId}, {"receiptNo", receiptNo}};
}

}  // namespace catalog
