/*
 * Handles the extra barcodes of a product: adding one, removing one and making one the main
 * barcode. ownBarcode is shared by removal and promotion. It resolves both path ids within the
 * user's branch and writes the 404 or failure answer itself, so its callers simply return on
 * nullopt. The main barcode is held in two places, products.barcode and the is_primary flag of a
 * product_barcodes row, and both writers that change it update the two in one transaction. Each
 * successful change is followed by changed for the branch.
 */
#include "catalog/product/productbarcodes.h"

#include <fmt/format.h>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/events.h"
#include "mysqldb/ids.h"
#include "sqlitedb/db.h"

namespace catalog {

namespace {

std::string inUseMessage(const std::string& code, const std::string& holder) {
  return fmt::format("Код {} уже используется товаром «{}»", code, holder);
}

}  // namespace

std::optional<std::pair<ProdRow, BarcodeRow>> ownBarcode(Products& p, net::ResponseWriter& w, net::Request& r,
                                                         const User& u) {
  try {
    auto prod = findOwn(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!prod) {
      notFoundOr(p, w, nullptr, "Товар не найден");
      return std::nullopt;
    }
    // The barcode id must belong to the found product, so another product's barcode answers "not
    // found".
    auto row = p.db().queryRow(r.ctx,
                               "SELECT id, barcode, is_primary FROM product_barcodes WHERE id = ? AND product_id = ? "
                               "LIMIT 1",
                               r.pathValue("barcodeId"), prod->id);
    if (!row) {
      notFoundOr(p, w, nullptr, "Штрихкод не найден");
      return std::nullopt;
    }
    // The columns are read by position: id, barcode, is_primary.
    return std::make_pair(std::move(*prod), BarcodeRow{(*row)[0].asText(), (*row)[1].asText(), (*row)[2].asBool()});
  } catch (const std::exception& e) {
    fail(p, w, e);
    return std::nullopt;
  }
}

void addBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // An unreadable body, or a barcode member without an ECMAScript text, goes to toLegacy rather
  // than a 400.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto text = jsStringOr(b.obj["barcode"]);
  if (!text) return toLegacy(p, w, r, b.raw);
  const std::string code = jsTrim(*text);
  if (code.empty()) return bad(w, 400, "Укажите штрихкод");
  // A code longer than 64 jsSlice units is refused rather than cut.
  if (jsSlice(code, 64) != code) return bad(w, 400, "Слишком длинный штрихкод (макс. 64 символа)");
  try {
    auto prod = findOwn(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!prod) return notFoundOr(p, w, nullptr, "Товар не найден");
    // A code already attached to this same product is a 409 of its own, checked before the
    // branch-wide holder check.
    if (p.db().queryRow(r.ctx, "SELECT id FROM product_barcodes WHERE product_id = ? AND barcode = ? LIMIT 1",
                        prod->id, code))
      return bad(w, 409, "Такой штрихкод уже привязан");
    if (auto holder = codeInUse(p, r.ctx, u.BranchID, code, prod->id); !holder.empty())
      return bad(w, 409, inUseMessage(code, holder));
    // detectBarcodeType decides the type unless the body names one of the four known types; any
    // other type value is ignored.
    std::string type = detectBarcodeType(code);
    if (const auto& t = b.obj["type"]; t.isString() && oneOf(t.asString(), {"ean13", "legacy", "custom", "internal"})) type = t.asString();
    const bool primary = truthy(b.obj["makePrimary"]);
    // The holder check is repeated under the write lock: another till may
    // have given the code to another product since the check above.
    auto holder = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      std::string h = codeInUse(tx, r.ctx, u.BranchID, code, prod->id);
      if (!h.empty()) return h;
      // With makePrimary, the old primary loses its flag and products.barcode takes the code
      // before the new row is inserted as primary.
      if (primary) {
        tx.exec(r.ctx, "UPDATE product_barcodes SET is_primary = 0 WHERE product_id = ? AND is_primary = 1",
                prod->id);
        tx.exec(r.ctx, "UPDATE products SET barcode = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", code,
                prod->id);
      }
      tx.exec(r.ctx, "INSERT INTO product_barcodes (id, product_id, barcode, type, is_primary) VALUES (?, ?, ?, ?, ?)",
              mysqldb::NewID(), prod->id, code, type, primary);
      // An empty holder means the row was written. A non-empty one returned earlier, before any
      // write.
      return h;
    });
    if (!holder.empty()) return bad(w, 409, inUseMessage(code, holder));
    changed(p, u.BranchID);
    ok(w, 201, nullptr, "Штрихкод добавлен");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void removeBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto found = ownBarcode(p, w, r, u);
  if (!found) return;
  const auto& [prod, bc] = *found;
  // A barcode counts as the main one either by its flag or by equalling products.barcode, so a row
  // can be refused even when the two disagree.
  if (bc.primary || (prod.barcode && *prod.barcode == bc.barcode))
    return bad(w, 400, "Нельзя удалить основной штрихкод. Сначала назначьте основным другой.");
  try {
    // Deleting by id alone is enough, because ownBarcode has already tied the row to the product.
    p.db().exec(r.ctx, "DELETE FROM product_barcodes WHERE id = ?", bc.id);
    changed(p, u.BranchID);
    ok(w, 200, nullptr, "Штрихкод удалён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void setPrimaryBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto found = ownBarcode(p, w, r, u);
  if (!found) return;
  const auto& [prod, bc] = *found;
  try {
    // Unflags the old primary, flags the chosen row and copies its code into products.barcode, all
    // in one transaction.
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      tx.exec(r.ctx, "UPDATE product_barcodes SET is_primary = 0 WHERE product_id = ? AND is_primary = 1", prod.id);
      tx.exec(r.ctx, "UPDATE product_barcodes SET is_primary = 1 WHERE id = ?", bc.id);
      tx.exec(r.ctx, "UPDATE products SET barcode = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", bc.barcode,
              prod.id);
    });
    changed(p, u.BranchID);
    ok(w, 200, nullptr, "Основной штрихкод назначен");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
