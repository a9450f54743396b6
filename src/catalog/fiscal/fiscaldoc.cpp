/*
 * Builds fiscal documents for sales and returns from the database, sends them through the active
 * operator adapter and records the outcome. Loaders read a sale or return with its lines, products
 * and payments as JSON maps. saleDoc and fiscalizeReturnNow turn these into a FiscalDoc, first
 * letting ensureRekassaXtins fetch missing XTINs for one provider. After a successful answer the
 * fiscal columns are written back; for a sale, the operator's shift number is also noted and, when
 * online, a print form is fetched in the background.
 */
#include "catalog/fiscal/fiscaldoc.h"

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/ofd/ofdjs.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/ofd/printform.h"
#include "catalog/ofd/rekassa.h"
#include "catalog/product/cardseams.h"
#include "catalog/refdata/offlinecatalog.h"
#include "platform/log.h"

namespace catalog {

namespace {

bool isTrue(const json::Value& v) { return v.isBool() && v.asBool(); }

// Values that truthy rejects give an empty string instead of their text.
std::string textWhenTruthy(const json::Value& v) { return truthy(v) ? jsAnyString(v) : std::string(); }

}  // namespace

// gtin wins when set; barcode is the fallback.
std::string gtinOf(const json::Value& product) { return jsStrOr({member(product, "gtin"), member(product, "barcode")}); }

std::vector<FiscalPay> fiscalPays(const json::Array& pays) {
  std::vector<FiscalPay> out;
  for (const auto& pay : pays) out.push_back(FiscalPay{textOf(pay, "paymentType"), num(member(pay, "amount"))});
  return out;
}

FiscalItem returnLine(const json::Value& item, const json::Value& product, const json::Value& saleItem) {
  FiscalItem fi;
  const json::Value name = member(product, "name");
  // A return line whose product has no name is sent under a fixed default name.
  fi.Name = truthy(name) ? name : json::Value("Товар");
  fi.Qty = num(member(item, "qty"));
  fi.Price = num(member(item, "price"));
  fi.NTIN = textWhenTruthy(member(product, "ntin"));
  // XTIN is read only from an object product; a null product leaves it empty.
  fi.XTIN = product.isAnyObject() ? xtinOf(product) : std::string();
  fi.GTIN = gtinOf(product);
  fi.Mark = textWhenTruthy(member(saleItem, "mark"));
  return fi;
}

void storeSaleFiscal(Products& p, const platform::Context& ctx, const std::string& saleId, const json::Value& res,
                     const std::string& extraSets) {
  // extraSets is appended as raw SQL to the SET list, so it must begin with a comma, as
  // fiscalizeNow's ", fiscal_skipped = 0" does. The sale id is bound last, for the WHERE clause.
  SetList sets = saleFiscalSets(res);
  sets.sql += extraSets;
  sets.args.push_back(saleId);
  try {
    p.db().execv(ctx, "UPDATE sales SET " + sets.sql + " WHERE id = ?", sets.args);
  } catch (const std::exception& e) {
    // The operator holds the receipt: say which one, so that it can be found.
    platform::logf("[ОФД] чек {} принят ОФД (№ {}, {}, РНМ {}, тикет {}), но не записан в базу: {}", saleId,
                   jsTemplate(res, "checkNumber"), jsTemplate(res, "dateTime"), jsTemplate(res, "regNumber"),
                   jsTemplate(res, "ticketId"), e.what());
    // After logging the receipt details, the error is rethrown so the caller still sees the
    // failure.
    throw;
  }
}

void applyCodesOrFail(Products& p, const platform::Context& ctx, const std::string& productID,
                      const json::Map& codes, const CodeOpts& opts) {
  // Without a catalogue component every apply throws; the callers in these files catch the error
  // and log or ignore it.
  if (!p.nkt) throw std::runtime_error("коды Нацкаталога ядро пока не записывает");
  p.nkt->applyCodes(p, ctx, productID, codes, opts);
}

// Only top-level doubles of a map are converted; nested values and non-map rows are left
// unchanged.
void decimalTexts(json::Value& row) {
  if (json::Map* m = row.ifMap())
    for (auto& kv : *m)
      if (kv.V.isDouble()) kv.V = json::Value::decimal(kv.V.asDouble());
}

std::optional<FiscalSale> loadFiscalSale(Products& p, const platform::Context& ctx, const std::string& saleId,
                                         const std::string& branchId) {
  // An empty branch id loads the sale from any branch.
  std::optional<json::Value> row =
      branchId.empty() ? one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? LIMIT 1", saleId)
                       : one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ? LIMIT 1", saleId, branchId);
  if (!row) return std::nullopt;
  FiscalSale s;
  s.row = std::move(*row);
  s.items = rowsAsMaps(ctx, p.db(), "SELECT * FROM sale_items WHERE sale_id = ? ORDER BY id", saleId);
  for (auto& it : s.items) {
    // Each line gets its product under "product", or null when the product row is gone; this costs
    // one query per line.
    auto prod = one(ctx, p.db(), "SELECT * FROM products WHERE id = ? LIMIT 1", textOf(it, "productId"));
    it["product"] = prod ? std::move(*prod) : json::Value();
  }
  s.pays = rowsAsMaps(ctx, p.db(), "SELECT * FROM sale_payments WHERE sale_id = ? ORDER BY id", saleId);
  return s;
}

VatCfg ofdVat(Products& p, const platform::Context& ctx, const std::string& branch) {
  const json::Value enabled = ofdSettingOr(p, ctx, branch, "webkassa.vat_enabled", json::Value(false), false);
  const json::Value rateV = ofdSettingOr(p, ctx, branch, "webkassa.vat_rate", json::Value(12.0), false);
  double rate = jsNumOf(rateV);
  // A zero or unparsable rate falls back to 12. VAT is on only when the enabled setting is truthy.
  if (rate == 0 || std::isnan(rate)) rate = 12;
  return VatCfg{truthy(enabled), rate};
}

void ensureRekassaXtins(Products& p, const platform::Context& ctx, const std::vector<json::Value*>& products) {
  if (ofdProv(p, ctx) != "rekassa") return;
  for (json::Value* prod : products) {
    if (!prod || !prod->isAnyObject()) continue;
    const std::string code = gtinOf(*prod);
    // Only products with neither NTIN nor XTIN that have a GTIN or barcode are looked up; an empty
    // fetch result leaves the product unchanged.
    const bool needs = !truthy(member(*prod, "ntin")) && xtinOf(*prod).empty();
    if (!needs || code.empty()) continue;
    const std::string xtin = fetchXtin(ctx, code);
    if (xtin.empty()) continue;
    try {
      CodeOpts o;
      o.source = "rekassa-nct";
      applyCodesOrFail(p, ctx, textOf(*prod, "id"), json::Map{{"xtin", xtin}}, o);
    } catch (const std::exception&) {
      // The code still goes on the receipt.
    }
    (*prod)["xtin"] = xtin;
    (*prod)["xtinExpiresAt"] = nullptr;
  }
}

FiscalDoc saleDoc(Products& p, const platform::Context& ctx, FiscalSale& s, const std::string& branch) {
  std::vector<json::Value*> lines;
  std::vector<json::Value*> prods;
  for (auto& it : s.items) {
    const json::Value st = member(it, "status");
    // Only active and returned lines go on the receipt; lines with other statuses are dropped.
    if (!(st == json::Value("active") || st == json::Value("returned"))) continue;
    lines.push_back(&it);
    if (json::Value* pr = it.get("product"); pr && pr->isAnyObject()) prods.push_back(pr);
  }
  ensureRekassaXtins(p, ctx, prods);
  FiscalDoc d;
  d.Vat = ofdVat(p, ctx, branch);
  d.ReceiptNo = member(s.row, "receiptNo");
  const json::Value off = member(s.row, "offlineId");
  // A non-empty string offlineId becomes the external number; otherwise the sale id is used.
  d.External = off.isString() && !off.asString().empty() ? off.asString() : textOf(s.row, "id");
  d.Loyalty = num(member(s.row, "loyaltyDiscount"));
  // A missing or non-numeric loyalty discount counts as 0.
  if (std::isnan(d.Loyalty)) d.Loyalty = 0;
  for (json::Value* it : lines) {
    const json::Value prod = member(*it, "product");
    // A line without a product object aborts the whole document with this error text.
    if (!prod.isAnyObject()) throw std::runtime_error("Cannot read properties of null (reading 'name')");
    FiscalItem fi;
    fi.Name = member(prod, "name");
    fi.Qty = num(member(*it, "qty"));
    fi.Price = num(member(*it, "priceOutActual"));
    // The discount is the list amount minus the line total; for example price 500, qty 2 and total
    // 900 give 100.
    fi.Discount = fi.Price * fi.Qty - num(member(*it, "total"));
    fi.NTIN = textWhenTruthy(member(prod, "ntin"));
    fi.XTIN = xtinOf(prod);
    fi.GTIN = gtinOf(prod);
    fi.Mark = textWhenTruthy(member(*it, "mark"));
    d.Items.push_back(std::move(fi));
  }
  d.Payments = fiscalPays(s.pays);
  return d;
}

SetList saleFiscalSets(const json::Value& res) {
  SetList out;
  out.sql = "is_fiscalized = 1";
  // Each of these keys present in the answer, even as null, sets its column, and null stores NULL;
  // an absent key leaves the column as it was. ticketId and offline are always written, with
  // ticketId stored as NULL when falsy.
  static const std::pair<const char*, const char*> cols[] = {{"checkNumber", "webkassa_check_no"},
                                                             {"dateTime", "webkassa_datetime"},
                                                             {"regNumber", "webkassa_reg_number"},
                                                             {"ticketUrl", "webkassa_ticket_url"}};
  for (const auto& [key, col] : cols) {
    const json::Value* v = res.get(key);
    if (!v) continue;
    out.sql += ", ";
    out.sql += col;
    out.sql += " = ?";
    out.args.push_back(v->isNull() ? sqlitedb::Arg() : sqlitedb::Arg(jsAnyString(*v)));
  }
  out.sql += ", ofd_ticket_id = ?";
  const json::Value tid = res["ticketId"];
  out.args.push_back(truthy(tid) ? sqlitedb::Arg(jsAnyString(tid)) : sqlitedb::Arg());
  out.sql += ", webkassa_offline = ?";
  out.args.push_back(truthy(res["offline"]));
  return out;
}

void noteOfdShift(Products& p, const platform::Context& ctx, const json::Value& shiftId, const json::Value& res) {
  try {
    const json::Value raw = res["raw"];
    const json::Value* n = raw.isAnyObject() ? raw.get("ShiftNumber") : nullptr;
    if (!n && raw.isAnyObject()) n = raw.get("shiftNumber");
    // The number comes from raw.ShiftNumber, or raw.shiftNumber when that is absent; nothing is
    // stored without it or without a truthy shift id.
    if (!n || !truthy(shiftId)) return;
    const double v = jsNumOf(*n);
    // Only finite positive numbers are stored, truncated, so 17.9 stores 17. The update touches
    // only an open shift whose stored number differs.
    if (!std::isfinite(v) || !(v > 0)) return;
    const int64_t whole = int64_t(std::trunc(v));
    p.db().exec(ctx,
                "UPDATE shifts SET webkassa_shift_number = ? WHERE id = ? AND status = 'open' AND "
                "(webkassa_shift_number IS NULL OR webkassa_shift_number <> ?)",
                whole, jsAnyString(shiftId), whole);
  } catch (const std::exception& e) {
    // Failures here are only logged and never undo the stored receipt.
    platform::logf("[ОФД] номер смены из чека: {}", e.what());
  }
}

FiscalNow fiscalizeNow(Products& p, const platform::Context& ctx, FiscalSale& s, const std::string& branch,
                       bool markPayments) {
  std::shared_ptr<OfdAdapter> client = ofdActive(p, ctx);
  FiscalDoc d = saleDoc(p, ctx, s, branch);
  FiscalNow out;
  out.result = client->fiscalizeSale(ctx, d);
  const json::Value res(out.result);
  // On a failed answer the result is returned with updated empty, and nothing is written.
  if (!isTrue(res["success"])) return out;
  const std::string id = textOf(s.row, "id");
  storeSaleFiscal(p, ctx, id, res, markPayments ? ", fiscal_skipped = 0" : "");
  noteOfdShift(p, ctx, member(s.row, "shiftId"), res);
  // The row is reread after the fiscal columns are written and before payments are marked, so
  // updated carries the new fiscal fields.
  auto row = one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? LIMIT 1", id);
  if (markPayments) p.db().exec(ctx, "UPDATE sale_payments SET is_fiscalized = 1 WHERE sale_id = ?", id);
  // Offline receipts get no print-form fetch; online ones fetch it in the background with errors
  // ignored. The task holds a raw pointer, so the service must outlive it.
  if (!truthy(res["offline"])) {
    Products* pp = &p;
    runInBackground(*p.Handler, [pp, id](const platform::Context&) {
      try {
        printFormatShared(*pp, platform::Context::background(), id);
      } catch (const std::exception&) {
      }
    });
  }
  if (row) {
    decimalTexts(*row);
    out.updated = std::move(*row);
  }
  return out;
}

std::optional<FiscalReturn> loadReturn(Products& p, const platform::Context& ctx, const std::string& returnId,
                                       bool full) {
  auto row = one(ctx, p.db(), "SELECT * FROM returns WHERE id = ? LIMIT 1", returnId);
  if (!row) return std::nullopt;
  FiscalReturn r;
  r.row = std::move(*row);
  r.items = rowsAsMaps(ctx, p.db(), "SELECT * FROM return_items WHERE return_id = ? ORDER BY id", returnId);
  for (auto& it : r.items) {
    auto si = one(ctx, p.db(), "SELECT * FROM sale_items WHERE id = ? LIMIT 1", textOf(it, "saleItemId"));
    // full attaches the whole sale line and the return line's own product. The short form instead
    // nests the sale line's product (name and codes only) with its mark under saleItem, which is
    // where fiscalizeReturnNow reads products.
    if (full) {
      it["saleItem"] = si ? std::move(*si) : json::Value();
      auto prod = one(ctx, p.db(), "SELECT * FROM products WHERE id = ? LIMIT 1", textOf(it, "productId"));
      it["product"] = prod ? std::move(*prod) : json::Value();
    } else if (si) {
      auto prod = one(ctx, p.db(), "SELECT name, ntin, gtin, barcode FROM products WHERE id = ? LIMIT 1",
                      textOf(*si, "productId"));
      it["saleItem"] = json::Map{{"mark", member(*si, "mark")}, {"product", prod ? std::move(*prod) : json::Value()}};
    } else {
      it["saleItem"] = nullptr;
    }
  }
  r.pays = rowsAsMaps(ctx, p.db(), "SELECT * FROM return_payments WHERE return_id = ? ORDER BY id", returnId);
  return r;
}

sqlitedb::Args returnSets(const json::Value& res) {
  sqlitedb::Args a;
  // These values fill kReturnFiscalUpdate's placeholders in this order, with the return id
  // appended last by the caller.
  for (const char* k : {"checkNumber", "ticketUrl", "ticketId"}) {
    const json::Value v = res[k];
    a.push_back(truthy(v) ? sqlitedb::Arg(jsAnyString(v)) : sqlitedb::Arg());
  }
  return a;
}

json::Map fiscalizeReturnNow(Products& p, const platform::Context& ctx, FiscalReturn& r, const json::Value& sale,
                             const std::string& branch) {
  std::shared_ptr<OfdAdapter> client = ofdActive(p, ctx);
  std::vector<json::Value*> prods;
  for (auto& it : r.items) {
    json::Value* si = it.get("saleItem");
    json::Value* pr = si && si->isAnyObject() ? si->get("product") : nullptr;
    // A null entry is pushed for a line without a product, keeping one entry per line;
    // ensureRekassaXtins skips nulls.
    prods.push_back(pr && pr->isAnyObject() ? pr : nullptr);
  }
  ensureRekassaXtins(p, ctx, prods);
  FiscalDoc d;
  d.Vat = ofdVat(p, ctx, branch);
  d.ReturnID = member(r.row, "id");
  d.External = textOf(r.row, "id");
  for (const auto& it : r.items) {
    const json::Value si = member(it, "saleItem");
    d.Items.push_back(returnLine(it, si.isAnyObject() ? member(si, "product") : json::Value(), si));
  }
  d.Payments = fiscalPays(r.pays);
  // The original sale's check number, time, registration number, net total and offline flag go
  // into the return document.
  d.Original = FiscalOrig{member(sale, "webkassaCheckNo"), member(sale, "webkassaDateTime"),
                          member(sale, "webkassaRegNumber"), num(member(sale, "totalNet")),
                          truthy(member(sale, "webkassaOffline"))};
  json::Map res = client->fiscalizeReturn(ctx, d);
  const json::Value rv(res);
  // Only a boolean true success writes the return's fiscal columns; the answer is returned either
  // way.
  if (isTrue(rv["success"])) {
    sqlitedb::Args a = returnSets(rv);
    const json::Value id = member(r.row, "id");
    a.push_back(id.isString() ? sqlitedb::Arg(id.asString()) : sqlitedb::Arg());
    p.db().execv(ctx, kReturnFiscalUpdate, a);
  }
  return res;
}

}  // namespace catalog
