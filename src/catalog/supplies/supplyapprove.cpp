// Supply approval.
#include "catalog/supplies/supplyapprove.h"

#include <cmath>

#include "catalog/arrivals/supplierpay.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/nktdict/oktrumap.h"
#include "catalog/product/productmove.h"
#include "catalog/product/stockdoc.h"
#include "catalog/supplies/supplyproduct.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The payment methods for which approval pays the supplier at once. An empty or unlisted stored
// method pays nothing. "debt" is in the list, but it is routed to supplyDebt and never to
// payToSupplier.
const char* const kKnownPay[] = {"owner", "cash", "cash_unaccounted", "qr", "transfer", "account", "debt"};

// A null or text price counts as 0, so a line with no purchase price adds nothing to a total.
double priceOf(const json::Value& v) { return v.isNumber() ? v.asDouble() : 0; }

// Books the unpaid purchase as a stock arrival with method "debt" and paid amount 0, using the
// approval's own transaction.
void supplyDebt(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branch, const std::string& reviewer,
                const std::string& supplyId, const std::string& dist, const std::string& ref, const json::Array& lines) {
  double total = 0;
  // Negative quantities are clamped to 0 before multiplying. For example, qty 3 at 150.5 plus qty
  // -2 at 40 gives 451.5.
  for (const auto& l : lines) total += std::max<double>(0, static_cast<double>(asInt(member(l, "qty")))) * priceOf(member(l, "priceIn"));
  total = jsRound(total);
  // The condition is written as a negation, so a zero, negative or NaN total writes no arrival.
  if (!(total > 0)) return;
  auto due = tx.queryRow(ctx, "SELECT debt_due_date FROM supplies WHERE id = ?", supplyId);
  auto name = tx.queryRow(ctx, "SELECT name FROM distributors WHERE id = ?", dist);
  // Without a reviewer, the arrival is booked to the branch's earliest-created owner. A branch
  // with no owner throws, and that aborts the whole approval.
  std::string user = reviewer;
  if (user.empty()) {
    auto owner = tx.queryRow(ctx, "SELECT id FROM users WHERE branch_id = ? AND role = 'owner' ORDER BY created_at LIMIT 1",
                             branch);
    if (!owner) throw std::runtime_error("sql: no rows in result set");
    user = (*owner)[0].asText();
  }
  // If the distributor row is gone, the supplier name is left empty rather than failing the
  // approval.
  const std::string supplier = name ? (*name)[0].asText() : "";
  // The due date is copied from the supply. A missing supply row and a NULL due date both bind the
  // default Arg.
  tx.exec(ctx,
          "INSERT INTO stock_arrivals (id, branch_id, user_id, kind, payment_method, total_cost, paid_amount, "
          "supplier_id, supplier, invoice_no, debt_due_date, created_at) "
          "VALUES (?, ?, ?, 'supply', 'debt', ?, 0, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
          mysqldb::NewID(), branch, user, decimalArg(total), dist, nullable(supplier), ref,
          due ? (*due)[0] .isNull() ? sqlitedb::Arg() : sqlitedb::Arg((*due)[0].asText()) : sqlitedb::Arg());
}

}  // namespace

// A function-local static, built on first use and shared by all callers. Its empty slots make
// approveSupply and afterApprove call the arrivals module's own functions.
SupplyMoney& supplyMoney() {
  static SupplyMoney m;
  return m;
}

ApproveResult approveSupply(Products& p, const platform::Context& ctx, const std::string& branch,
                            const std::string& reviewer, const std::string& supplyId) {
  // All reads and writes below share one transaction from inTx. Any throw (HttpError,
  // ErrUnsupported, SQL errors) leaves through inTx to the caller.
  return inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    ApproveResult res;
    // The branch term makes a supply of another branch look the same as a missing one.
    auto s = one(ctx, tx, "SELECT * FROM supplies WHERE id = ? AND branch_id = ?", supplyId, branch);
    if (!s) throw HttpError(400, "Поставка не найдена");
    // Only a pending supply can be approved. An approved or rejected one is refused here.
    if (textOf(*s, "status") != "pending") throw HttpError(400, "Поставка уже обработана");
    json::Array lines = rowsAsMaps(ctx, tx, "SELECT * FROM supply_items WHERE supply_id = ? ORDER BY id", supplyId);
    if (lines.empty()) throw HttpError(400, "В поставке нет позиций");
    const std::string number = textOf(*s, "number");
    // This reference appears in comments and as the debt invoice number. It is the supply number
    // if set, else the last six characters of the id: id "a1b2c3d4e5" gives "c3d4e5". An id of six
    // characters or fewer is used whole.
    const std::string ref = !number.empty() ? number : supplyId.size() > 6 ? supplyId.substr(supplyId.size() - 6) : supplyId;
    const json::Value dist = member(*s, "distributorId");
    // distText is empty when the supply has no distributor. That disables the article-code link,
    // the supplier payment and the debt arrival.
    const std::string distText = truthy(dist) ? jsString(dist) : "";

    // The first pass only reads and validates. It collects each positive-quantity line that would
    // end with no sale price (none on the line and none on its matched product), so the supply is
    // refused before anything is written.
    std::vector<std::string> labels;
    for (const auto& l : lines) {
      if (asInt(member(l, "qty")) <= 0 || priceOf(member(l, "priceOut")) > 0) continue;
      auto prod = resolveSupplyProduct(p, ctx, tx, branch, dist, l);
      // A line with no matched product always lands in the list, because a created card would have
      // no sale price of its own.
      if (prod && priceOf(member(*prod, "priceOut")) > 0) continue;
      const json::Value name = member(l, "name"), bc = member(l, "barcode");
      labels.push_back(truthy(name) ? jsString(name) : truthy(bc) ? jsString(bc) : "без названия");
    }
    if (!labels.empty()) {
      std::string list;
      // At most five labels are named. With seven lines missing a price, five names are followed
      // by a count of the remaining two.
      for (size_t i = 0; i < labels.size() && i < 5; ++i) list += (i ? ", " : "") + labels[i];
      if (labels.size() > 5) list += " и ещё " + std::to_string(labels.size() - 5);
      throw HttpError(400, "Не указана цена продажи: " + list + ". Проставьте цену и проведите снова.");
    }

    // The second pass handles each line with a positive quantity: match or create the product, add
    // a batch, move stock, then reprice.
    for (const auto& l : lines) {
      const std::int64_t q = asInt(member(l, "qty"));
      if (q <= 0) continue;
      const double priceIn = priceOf(member(l, "priceIn"));
      const std::string lineId = textOf(l, "id");
      // The product is resolved again rather than reused from the first pass. A product created
      // for an earlier line of this supply can match here, for example through a shared barcode.
      auto prod = resolveSupplyProduct(p, ctx, tx, branch, dist, l);
      if (prod) {
        ++res.updated;
        const std::string pid = textOf(*prod, "id");
        // The line's national-catalogue category is written only when the product has none yet. A
        // failed write is logged and skipped, and autoCatalogFromNkt still runs with the code.
        if (auto nkt = supplyNktCategory(member(l, "nktCategory")); nkt && !truthy(member(*prod, "nktCategoryCode"))) {
          try {
            tx.exec(ctx,
                    "UPDATE products SET nkt_category_code = ?, nkt_category_name = ?, nkt_category_path = ?, "
                    "updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                    nkt->code, nkt->name, sqlitedb::RawJson{nkt->path}, pid);
          } catch (const std::exception& e) {
            platform::logf("[ПОСТАВКИ] категория Нацкаталога не записана: {}", e.what());
          }
          autoCatalogFromNkt(p, ctx, dbtx(tx), pid, json::Value(nkt->code));
        }
        // Points the line at the matched product when the line named another product or none.
        if (textOf(l, "productId") != pid)
          tx.exec(ctx, "UPDATE supply_items SET product_id = ? WHERE id = ?", pid, lineId);
        const std::string trimmed = jsTrim(textOf(l, "name"));
        // In a scanned supply whose line already named this product, the product is renamed to the
        // line's trimmed name. A product matched by barcode, code or article keeps its name.
        if (textOf(*s, "source") == "scan" && textOf(l, "productId") == pid && !trimmed.empty() &&
            trimmed != textOf(*prod, "name"))
          tx.exec(ctx, "UPDATE products SET name = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", trimmed, pid);
      } else {
        // No match, so a card is built from the line. ErrUnsupported from here reaches
        // supplyApprove, which hands the request to the legacy handler.
        prod = supplyNewProduct(p, ctx, tx, branch, dist, l, priceIn);
        ++res.created;
        const std::string pid = textOf(*prod, "id");
        // Links the supplier's article code to the new product, so later lines with this code
        // resolve to it through distributor_products.
        if (truthy(member(l, "externalCode")) && !distText.empty())
          tx.exec(ctx, "UPDATE distributor_products SET product_id = ? WHERE distributor_id = ? AND external_code = ?",
                  pid, distText, jsString(member(l, "externalCode")));
        tx.exec(ctx, "UPDATE supply_items SET created_product_id = ?, product_id = ? WHERE id = ?", pid, pid, lineId);
      }
      const std::string pid = textOf(*prod, "id");
      // One batch per line, with received and remaining both equal to the line quantity. The
      // expiry is copied from the supply line by a subquery.
      tx.exec(ctx,
              "INSERT INTO product_batches (id, branch_id, product_id, supply_id, qty_received, qty_remaining, "
              "price_in, received_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3), "
              "(SELECT expires_at FROM supply_items WHERE id = ?))",
              mysqldb::NewID(), branch, pid, supplyId, q, q, decimalArg(priceIn), lineId);
      ++res.batches;
      // Uses the quantity and purchase price read before changeStockDoc below. Moving that call
      // above this line would count the new quantity twice.
      const double avg = averageCost(asInt(member(*prod, "qty")), priceOf(member(*prod, "priceIn")), q, priceIn);
      const double lineOut = priceOf(member(l, "priceOut"));
      // The line's sale price wins when positive, otherwise the product's current one is kept.
      const double sale = lineOut > 0 ? lineOut : priceOf(member(*prod, "priceOut"));
      changeStockDoc(ctx, tx, pid, q, "supply", supplyId, "", reviewer);
      // With no positive sale price the margin is stored as 0, and calcMargin is not called.
      const double margin = sale > 0 ? calcMargin(avg, sale) : 0;
      // supplier_id is set only while it is NULL and the supply has a distributor. distText is
      // bound twice: once for the test, once as the value.
      tx.exec(ctx,
              "UPDATE products SET price_in = ?, price_out = ?, margin_percent = ?, updated_at = UTC_TIMESTAMP(3), "
              "supplier_id = CASE WHEN supplier_id IS NULL AND ? <> '' THEN ? ELSE supplier_id END WHERE id = ?",
              decimalArg(avg), decimalArg(sale), decimalArg(margin), distText, nullable(distText), pid);
      // One history row per line. Its comment carries the supply reference and that batch's
      // purchase price.
      tx.exec(ctx,
              "INSERT INTO product_price_history (id, product_id, price_in, price_out, changed_by_user_id, comment, "
              "changed_at) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
              mysqldb::NewID(), pid, decimalArg(avg), decimalArg(sale), nullable(reviewer),
              "Поставка " + ref + " (партия " + jsNumStr(priceIn) + "₸)");
    }

    const std::string stored = textOf(*s, "paymentMethod");
    // Uses the stored method, else "owner" for scanned supplies, else empty. An empty method
    // matches no known method, so nothing is paid.
    res.payMethod = !stored.empty() ? stored : textOf(*s, "source") == "scan" ? "owner" : "";
    bool known = false;
    for (const char* k : kKnownPay) known = known || res.payMethod == k;
    // Immediate payment happens only for a known, non-debt method with a distributor. Otherwise
    // paidNow stays 0, and that 0 is what supplies.paid_amount records.
    if (known && res.payMethod != "debt" && !distText.empty()) {
      double total = 0;
      for (const auto& l : lines)
        total += std::max<double>(0, static_cast<double>(asInt(member(l, "qty")))) * priceOf(member(l, "priceIn"));
      total = jsRound(total);
      res.paidNow = total;
      if (total > 0) {
        const std::string comment = "Закуп по приёмке " + ref;
        // A test can set the payToSupplier slot. Otherwise payToSupplier from supplierpay.h is
        // called with an empty arrival id and no shift.
        if (supplyMoney().payToSupplier)
          supplyMoney().payToSupplier(ctx, tx, branch, reviewer, distText, total, res.payMethod, comment);
        else  // no arrival, no shift
          payToSupplier(ctx, tx, branch, reviewer, distText, total, "", res.payMethod, comment, std::nullopt);
      }
    }
    // A debt supply with a distributor gets an unpaid arrival instead of a payment.
    if (res.payMethod == "debt" && !distText.empty()) supplyDebt(ctx, tx, branch, reviewer, supplyId, distText, ref, lines);
    // The status changes last, after every line and payment has been written inside the same
    // transaction.
    tx.exec(ctx,
            "UPDATE supplies SET status = 'approved', reviewed_by_user_id = ?, reviewed_at = UTC_TIMESTAMP(3), "
            "paid_amount = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
            nullable(reviewer), decimalArg(res.paidNow), supplyId);
    return res;
  });
}

// Runs detached from the request. The lambda captures copies of the id, status and reason plus the
// raw handler pointer, so the caller returns at once.
void platformSupplyStatus(Products& p, const std::string& supplyId, const std::string& status, json::Value reason) {
  runInBackground(*p.Handler, [h = p.Handler.get(), supplyId, status, reason](const platform::Context& done) {
    try {
      // With no legacy bridge configured, nothing is reported.
      if (!h->legacy) return;
      h->legacy->Bridge(done.withTimeout(std::chrono::seconds(15)), "platform-supply-status",
                        json::Map{{"supplyId", supplyId}, {"status", status}, {"reason", reason}});
    } catch (const std::exception& e) {
      // A failed report is only logged. The supply's local status is not affected.
      platform::logf("[ПОСТАВКИ] статус в облако не ушёл: {}", e.what());
    }
  });
}

// Runs after approveSupply has committed, so none of these steps can undo the approval.
void afterApprove(Products& p, const platform::Context& ctx, const std::string& supplyId, const ApproveResult& res,
                  const std::string& action, const User& u) {
  // An empty method means nothing was paid, so no cash sync is done.
  if (!res.payMethod.empty()) {
    try {
      if (supplyMoney().syncCashWithdrawal)
        supplyMoney().syncCashWithdrawal(ctx, u.BranchID, res.payMethod, res.paidNow);
      else
        syncCashWithdrawal(p, ctx, u.BranchID, res.payMethod, res.paidNow);
    } catch (const std::exception& e) {
      // A failed cash sync is logged and swallowed, so the approval still answers 200.
      platform::logf("[ПОСТАВКИ] {}", e.what());
    }
  }
  // Callers that pass an empty action write no audit record.
  if (!action.empty())
    audit(p, ctx, action, "supply", supplyId, u,
          json::Map{{"created", res.created},
                    {"updated", res.updated},
                    {"paid", res.paidNow},
                    {"method", res.payMethod.empty() ? json::Value() : json::Value(res.payMethod)}});
  emit(p, u.BranchID, "supply:approved", json::Map{{"id", supplyId}});
  platformSupplyStatus(p, supplyId, "accepted", json::Value());
  // The catalogue look-up is started only when approval created new products.
  if (res.created > 0)
    runInBackground(*p.Handler, [h = p.Handler.get(), branch = u.BranchID](const platform::Context& done) {
      try {
        if (h->legacy) h->legacy->Bridge(done.withTimeout(std::chrono::seconds(5)), "nkt-lookup", json::Map{{"branchId", branch}});
      } catch (const std::exception& e) {
        platform::logf("[ПОСТАВКИ] проверка в Нацкаталоге не запущена: {}", e.what());
      }
    });
}

void supplyApprove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The body is read only so the raw request can be forwarded to the legacy handler on
  // ErrUnsupported.
  Body b = readBody(r);
  const std::string id = r.pathValue("id");
  try {
    ApproveResult res = approveSupply(p, r.ctx, u.BranchID, u.ID, id);
    afterApprove(p, r.ctx, id, res, "supply.approve", u);
    ok(w, 200, json::Map{{"batches", res.batches}, {"created", res.created}, {"updated", res.updated}},
       "Проведено: новых " + std::to_string(res.created) + ", обновлено " + std::to_string(res.updated) + ", партий " +
           std::to_string(res.batches));
  } catch (const ErrUnsupported&) {
    // The native path could not build a card, so the legacy handler serves the whole request.
    toLegacy(p, w, r, b.raw);
  } catch (const HttpError& e) {
    bad(w, e.status, e.msg);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
