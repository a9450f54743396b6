#pragma once
// The fiscal documents of sales and returns: loading a completed sale or a
// return with its lines and payments, the document the active operator
// client receives, the columns its answer writes, and the immediate
// fiscalisation of both (the queue sends the same documents later).
#include <optional>
#include <string>
#include <vector>

#include "catalog/ofd/ofdadapter.h"
#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

class Products;
struct CodeOpts;

// A sale as the fiscal side reads it: the sales row, its lines (each with
// "product": the products row, or null) and its payments, as row maps.
struct FiscalSale {
  json::Value row;
  json::Array items;
  json::Array pays;
};

// The sale with its lines, products and payments; with a branch only a sale
// of that branch. nullopt when there is no such sale.
std::optional<FiscalSale> loadFiscalSale(Products& p, const platform::Context& ctx, const std::string& saleId,
                                         const std::string& branchId);

// The branch's VAT setting of fiscal documents.
VatCfg ofdVat(Products& p, const platform::Context& ctx, const std::string& branch);

// With reKassa active: every product row without NTIN and usable XTIN gets
// the XTIN of its code from the operator's catalogue search, written to the
// product (failures ignored) and into the row (null rows are skipped).
void ensureRekassaXtins(Products& p, const platform::Context& ctx, const std::vector<json::Value*>& products);

// The document of a loaded sale; throws when a fiscal line has lost its
// product ("Cannot read properties of null (reading 'name')").
FiscalDoc saleDoc(Products& p, const platform::Context& ctx, FiscalSale& s, const std::string& branch);

// The SET list of the sale's fiscal columns from an accepted result, and its
// arguments in order.
struct SetList {
  std::string sql;
  sqlitedb::Args args;
};
SetList saleFiscalSets(const json::Value& res);

// Writes an accepted answer into the sale's fiscal columns (with the extra
// assignments appended to the SET list). When the write fails the receipt
// the operator holds is logged (check number, date, RNM, ticket id) before
// the failure goes on.
void storeSaleFiscal(Products& p, const platform::Context& ctx, const std::string& saleId, const json::Value& res,
                     const std::string& extraSets = "");

// Pieces of both documents: the first truthy of a product's "gtin" and
// "barcode" as text; the payments in order; one return line.
std::string gtinOf(const json::Value& product);
std::vector<FiscalPay> fiscalPays(const json::Array& pays);
FiscalItem returnLine(const json::Value& item, const json::Value& product, const json::Value& saleItem);

// Records the operator's shift number from a fiscal answer ("raw" →
// "ShiftNumber", else "shiftNumber") on the store shift while it is open.
// Never throws.
void noteOfdShift(Products& p, const platform::Context& ctx, const json::Value& shiftId, const json::Value& res);

// Sends the sale now and stores an accepted answer. updated: the sale row
// after the write (decimals as decimal texts), nullopt when nothing was
// written (the operator did not accept, or the row is gone).
struct FiscalNow {
  json::Map result;
  std::optional<json::Value> updated;
};
FiscalNow fiscalizeNow(Products& p, const platform::Context& ctx, FiscalSale& s, const std::string& branch,
                       bool markPayments);

// A return with its lines (each with "saleItem": the short form {"mark",
// "product": {name, ntin, gtin, barcode} or null} or null; full: the whole
// sale line, and "product": the return line's own products row) and its
// payments. nullopt when there is no such return.
struct FiscalReturn {
  json::Value row;
  json::Array items;
  json::Array pays;
};
std::optional<FiscalReturn> loadReturn(Products& p, const platform::Context& ctx, const std::string& returnId,
                                       bool full);

// The three arguments of the return's fiscal columns (check number, ticket
// address, ticket id), each the text of a truthy member, else null.
sqlitedb::Args returnSets(const json::Value& res);
inline constexpr const char* kReturnFiscalUpdate =
    "UPDATE returns SET is_fiscalized = 1, webkassa_check_no = ?, webkassa_ticket_url = ?, ofd_ticket_id = ? "
    "WHERE id = ?";

// Sends the return (short form) now against its sale's receipt and stores an
// accepted answer; gives the operator's result.
json::Map fiscalizeReturnNow(Products& p, const platform::Context& ctx, FiscalReturn& r, const json::Value& sale,
                             const std::string& branch);

// The national-catalogue code writer of the product card, or a clear
// failure while the national catalogue is not served by this process.
void applyCodesOrFail(Products& p, const platform::Context& ctx, const std::string& productID,
                      const json::Map& codes, const CodeOpts& opts);

// Every double of a row map written as a decimal text (DECIMAL columns as
// the legacy data layer answered them).
void decimalTexts(json::Value& row);

}  // namespace catalog
