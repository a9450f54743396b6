/*
 * Moves a product of the user's branch in and out of the archive of inactive products, and deletes
 * an archived one for good. deactivate and restore share setActive, which loads the product of the
 * path, asks its caller's check for a refusal, and only after none flips is_active and writes the
 * audit row, the journal entry and the change notice. purge needs an inactive product with no
 * sales, returns, arrivals or inventory rows. It unlinks distributor and supply rows and deletes
 * in one transaction whose delete checks inactivity again. Each handler writes its own answer and
 * passes exceptions to fail.
 */
#include "catalog/product/productarchive.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/product/productedit.h"
#include "catalog/product/productjournal.h"
#include "sqlitedb/db.h"

namespace catalog {

namespace {

// Passed to notFoundOr whenever findOwn finds no product of that id in the user's branch.
constexpr std::string_view kNotFound = "Товар не найден";
// The 409 refusal of purge in two cases: the product is still active, or the guarded delete
// matched no row.
constexpr std::string_view kArchiveFirst =
    "Сначала уберите товар в неактивные — удалить навсегда можно только оттуда";

}  // namespace

namespace {

// Moves the product of the path in or out of the archive once `blocked`
// (given the product) has answered no refusal: the flag, the audit row, the
// journal entry, the event and the answer.
template <class Blocked>
void setActive(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, bool active, Blocked blocked) {
  try {
    // The branch is part of the lookup, so an id of another branch's product goes down the
    // not-found path.
    auto prod = findOwn(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!prod) return notFoundOr(p, w, nullptr, kNotFound);
    // The check runs before any write, so a refusal leaves the flag, audit, journal and change
    // notice untouched and answers 409 with the check's text.
    if (auto refusal = blocked(*prod)) return bad(w, 409, *refusal);
    p.db().exec(r.ctx, "UPDATE products SET is_active = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", active,
                prod->id);
    audit(p, r.ctx, active ? "product.restore" : "product.deactivate", "product", prod->id, u);
    // The journal records the isActive field with yes/no words: a restore goes from no to yes, a
    // deactivation from yes to no.
    logEvent(p, r.ctx, u, prod->id, "isActive", active ? "нет" : "да", active ? "да" : "нет");
    changed(p, u.BranchID);
    ok(w, 200, nullptr, active ? "Товар возвращён из архива" : "Товар деактивирован");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

// Refused while an active kit lists the product among its items; inactive kits do not block.
void deactivate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  setActive(p, w, r, u, false, [&](const ProdRow& prod) -> std::optional<std::string> {
    // One blocking kit is enough; its name goes into the 409 text.
    auto kit = p.db().queryRow(r.ctx,
                               "SELECT p.name FROM product_kit_items k JOIN products p ON p.id = k.kit_id "
                               "WHERE k.product_id = ? AND p.is_active = 1 LIMIT 1",
                               prod.id);
    if (kit) return fmt::format("Товар входит в набор «{}» — сначала уберите его из состава", (*kit)[0].asText());
    return std::nullopt;
  });
}

void restore(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  setActive(p, w, r, u, true, [&](const ProdRow& prod) -> std::optional<std::string> {
    // The main barcode and the GTIN come first, missing ones as empty texts, then the extra
    // barcodes in barcode order. The refusal names the first held code in this order.
    std::vector<std::string> codes{prod.barcode.value_or(""), prod.gtin.value_or("")};
    for (const auto& row :
         p.db().query(r.ctx, "SELECT barcode FROM product_barcodes WHERE product_id = ? ORDER BY barcode", prod.id))
      codes.push_back(row[0].asText());
    std::set<std::string> seen;
    for (const auto& code : codes) {
      // Empty codes are skipped, and a code seen before (say a GTIN equal to the barcode) is
      // checked only once. codeInUse is given this product's id so that its own codes do not
      // count, and an empty holder means the code is free.
      if (code.empty() || !seen.insert(code).second) continue;
      std::string holder = codeInUse(p, r.ctx, u.BranchID, code, prod.id);
      if (!holder.empty())
        return fmt::format("Код {} уже занят товаром «{}». Освободите код или смените его у одного из "
                           "товаров, тогда вернём из архива.",
                           jsTrim(code), holder);
    }
    return std::nullopt;
  });
}

void purge(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto prod = findOwn(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!prod) return notFoundOr(p, w, nullptr, kNotFound);
    // Only an archived product may be purged; an active one gets the archive-first refusal.
    if (prod->isActive) return bad(w, 409, kArchiveFirst);
    // Each table is paired with the word put into its refusal. The first table holding any row for
    // the product stops the purge, in this order.
    static constexpr std::pair<std::string_view, std::string_view> uses[] = {
        {"SELECT 1 FROM sale_items WHERE product_id = ? LIMIT 1", "продажи"},
        {"SELECT 1 FROM return_items WHERE product_id = ? LIMIT 1", "возвраты"},
        {"SELECT 1 FROM stock_arrival_items WHERE product_id = ? LIMIT 1", "приёмки"},
        {"SELECT 1 FROM inventory_items WHERE product_id = ? LIMIT 1", "инвентаризации"},
    };
    for (const auto& [sql, word] : uses)
      if (p.db().queryRow(r.ctx, sql, prod->id))
        return bad(w, 409,
                   fmt::format("У товара есть {} — удалить навсегда нельзя, иначе испортятся отчёты. Он остаётся "
                               "в неактивных и нигде не показывается",
                               word));
    // Restored (or gone) since it was read: nothing of the purge is kept.
    struct NothingDeleted {};
    try {
      // The two unlinking updates and the delete share one transaction. The delete is guarded by
      // branch and is_active = 0, so a product restored or deleted since findOwn read it deletes
      // nothing.
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        tx.exec(r.ctx, "UPDATE distributor_products SET product_id = NULL WHERE product_id = ?", prod->id);
        tx.exec(r.ctx, "UPDATE supply_items SET product_id = NULL WHERE product_id = ?", prod->id);
        auto res = tx.exec(r.ctx, "DELETE FROM products WHERE id = ? AND branch_id = ? AND is_active = 0",
                           prod->id, u.BranchID);
        // A zero row count means the guard failed. The throw is caught just below and answered
        // like an active product.
        if (res.rowsAffected == 0) throw NothingDeleted{};
      });
    } catch (const NothingDeleted&) {
      return bad(w, 409, kArchiveFirst);
    }
    // The audit keeps the name and the barcode (empty when there is none) because the row itself
    // is gone.
    audit(p, r.ctx, "product.purge", "product", prod->id, u,
          json::Value(json::Map{{"name", prod->name}, {"barcode", prod->barcode.value_or("")}}));
    changed(p, u.BranchID);
    ok(w, 200, nullptr, "Товар удалён навсегда");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
