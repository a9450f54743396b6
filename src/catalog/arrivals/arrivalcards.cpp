/*
 * Creates the product rows that arrival lines need, inside the caller's posting transaction.
 * arrivalNewCard first rejects a card whose barcode, GTIN or legacy code another product already
 * holds, using codeTakenTx. It then builds a column list from the card, its reserved columns, the
 * checked attributes and the cleaned national-catalogue fields, and hands that list with the
 * barcode rows to insertArrivalProduct. arrivalSimpleCard does the same for a line that carries
 * only a name, with the type taken from classifyType. Both use the batch cost as the sale price
 * when no positive one is given.
 */
#include "catalog/arrivals/arrivalcards.h"

#include <cmath>
#include <set>

#include "catalog/arrivals/arrivalproduct.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "catalog/product/productattrs.h"
#include "catalog/product/productedit.h"
#include "catalog/product/productmove.h"
#include "legacy/user.h"
#include "nodestatic/nodestatic.h"

namespace catalog {

namespace {

using Cols = std::vector<std::pair<std::string, sqlitedb::Arg>>;

// The field codes of the national-catalogue card-field table.
const std::set<std::string, std::less<>>& nktFieldCodes() {
  // The set is built once, on the first call, as a function-local static. A missing or unparsable
  // resource, or one without a "fields" array, leaves it empty for the life of the process, and
  // cleanNktFields then keeps nothing.
  static const std::set<std::string, std::less<>> codes = [] {
    std::set<std::string, std::less<>> out;
    auto raw = nodestatic::Get("nkt-card-fields");
    if (!raw) return out;
    auto v = json::tryParse(*raw);
    if (!v) return out;
    if (const json::Value* fields = v->get("fields"); fields && fields->isArray())
      for (const auto& f : fields->asArray())
        if (const json::Value* c = f.get("code"); c && c->isString()) out.insert(c->asString());
    return out;
  }();
  return codes;
}

// Absent or null becomes SQL NULL and a string passes unchanged. Any other value is stored as its
// jsString text, so a number arrives as text and not as a numeric argument.
sqlitedb::Arg textOrNull(const json::Value* v) {
  if (!v || v->isNull()) return sqlitedb::Arg();
  if (v->isString()) return sqlitedb::Arg(v->asString());
  return sqlitedb::Arg(jsString(*v));
}

// A member that is not a string reads as "" and is not converted, so a numeric barcode counts as
// absent.
std::string textMember(const json::Value& o, const char* k) {
  const json::Value* v = o.get(k);
  return v && v->isString() ? v->asString() : "";
}

}  // namespace

// An empty string returns 0 before conversion. NaN fails the n > 0 test and so also gives 0. For
// example, "12.5" gives 12.5, while "-3", "abc" and 0 all give 0.
double posNum(const json::Value* v) {
  if (!v) return 0;
  if (v->isString() && v->asString().empty()) return 0;
  const double n = jsNumOf(*v, true);
  return n > 0 ? n : 0;
}

// The final argument is always "" for arrival checks, so every caller here shares one call shape
// into codeInUse.
std::string codeTakenTx(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branchId,
                        std::string_view code) {
  return codeInUse(tx, ctx, branchId, code, "");
}

// Anything that is not an object gives an empty map. Nulls, arrays and nested objects inside it
// are dropped.
json::Map cleanNktFields(const json::Value& v) {
  json::Map out;
  if (!v.isAnyObject()) return out;
  const auto& codes = nktFieldCodes();
  auto keep = [&](const std::string& k, const json::Value& x) {
    // The cap is checked before each insert, so at most 40 fields are kept, taken in the order the
    // source members are walked. Unknown codes are skipped silently.
    if (out.size() >= 40 || !codes.count(k)) return;
    if (x.isString()) {
      // The value is trimmed first and then cut to 500 units. A value that becomes empty after
      // trimming is not stored.
      std::string t = jsSlice(jsTrim(x.asString()), 500);
      if (!t.empty()) out.set(k, t);
    } else if (x.isNumber() || x.isBool()) {
      out.set(k, x);
    }
  };
  // The value may be either a Map or a plain Object; both member lists go through the same filter.
  if (const json::Map* m = v.ifMap())
    for (const auto& kv : m->members()) keep(kv.K, kv.V);
  else if (const json::Object* o = v.ifObject())
    for (const auto& kv : o->members()) keep(kv.K, kv.V);
  return out;
}

json::Value arrivalNewCard(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, const json::Value& card,
                           std::string_view supplierId, const json::Map& attrs, double batchCost, const User& u,
                           const NktPair& nkt) {
  const std::string& branch = u.BranchID;
  // Both keys are checked separately. Falsy values (absent, "", 0, false, null) are skipped. A
  // truthy non-string is checked as "".
  for (const char* k : {"barcode", "gtin"}) {
    const json::Value* v = card.get(k);
    if (!v || !truthy(*v)) continue;
    const std::string code = v->isString() ? v->asString() : "";
    const std::string holder = codeTakenTx(ctx, tx, branch, code);
    if (!holder.empty()) throw HttpError(400, "Код " + jsTrim(code) + " уже используется товаром «" + holder + "»");
  }
  const std::string barcode = textMember(card, "barcode");
  const std::string trimmedBarcode = jsTrim(barcode);
  const json::Value* lc = card.get("legacyCode");
  // The legacy code is trimmed and then cut to 64 units. A value that does not convert to a string
  // reads as "".
  const std::string legacy = jsSlice(jsTrim(lc ? jsStringOr(*lc).value_or("") : ""), 64);
  // The legacy code gets its own check and its own barcode row only when it differs from the
  // trimmed barcode. This keeps one code from being checked or inserted twice.
  const bool legacyRow = !legacy.empty() && legacy != trimmedBarcode;
  if (legacyRow) {
    const std::string holder = codeTakenTx(ctx, tx, branch, legacy);
    if (!holder.empty()) throw HttpError(400, "Старый код " + legacy + " уже используется товаром «" + holder + "»");
  }
  std::vector<ArrivalBarcode> codes;
  // The barcode is stored untrimmed, with its detected type, as the primary code.
  if (!barcode.empty()) codes.push_back({barcode, detectBarcodeType(barcode), true});
  // The legacy row is primary only when the card has no barcode of its own.
  if (legacyRow) codes.push_back({legacy, "legacy", barcode.empty()});

  double priceOut = posNum(card.get("priceOut"));
  // Without a positive sale price, the product is priced at cost. For example, batchCost 1000 with
  // priceOut absent gives price_out 1000, and the margin is computed from the equal pair.
  if (priceOut == 0) priceOut = batchCost;
  json::Map reserved = reservedColumns(p, card, true);
  auto res = [&](const char* k) { return textOrNull(reserved.get(k)); };

  Cols cols;
  cols.emplace_back("category_id", res("categoryId"));
  const json::Value* rs = reserved.get("supplierId");
  // The card's reserved supplierId wins when it is truthy. Otherwise the arrival's supplier is
  // used, and NULL when there is none.
  cols.emplace_back("supplier_id", rs && truthy(*rs)           ? textOrNull(rs)
                                   : !supplierId.empty() ? sqlitedb::Arg(supplierId)
                                                         : sqlitedb::Arg());
  const json::Value* ptk = card.get("productTypeKey");
  cols.emplace_back("product_type_key", ptk ? textOrNull(ptk) : sqlitedb::Arg());
  // When the barcode is empty, codes can hold only the legacy row. For example, barcode "" with
  // legacyCode "A12" stores "A12" in the barcode column.
  cols.emplace_back("barcode", !barcode.empty() ? sqlitedb::Arg(barcode)
                               : !codes.empty() ? sqlitedb::Arg(codes[0].barcode)
                                                : sqlitedb::Arg());
  // The GTIN comes from the pair the handler resolved (an explicit GTIN or the national-catalogue
  // lookup), not straight from the card.
  cols.emplace_back("gtin", nkt.gtin && !nkt.gtin->empty() ? sqlitedb::Arg(*nkt.gtin) : sqlitedb::Arg());
  cols.emplace_back("xtin", sqlitedb::Arg());
  cols.emplace_back("xtin_expires_at", sqlitedb::Arg());
  // The flag is true only when the handler's lookup found nothing for the barcode.
  cols.emplace_back("needs_nkt_reg", nkt.needsReg);
  cols.emplace_back("name", jsTrim(textMember(card, "name")));
  for (auto [col, key] : {std::pair{"brand", "brand"}, {"season", "season"}, {"size", "size"}, {"color", "color"},
                          {"catalog_key", "catalogKey"}, {"audience", "audience"}})
    cols.emplace_back(col, res(key));
  cols.emplace_back("price_in", decimalArg(batchCost));
  cols.emplace_back("price_out", decimalArg(priceOut));
  cols.emplace_back("margin_percent", decimalArg(calcMargin(batchCost, priceOut)));
  const json::Value* dp = card.get("discountPercent");
  double discount = dp ? jsNumOf(*dp, true) : 0;
  // A NaN discount becomes 0. A negative value is stored as it is.
  if (std::isnan(discount)) discount = 0;
  cols.emplace_back("discount_percent", decimalArg(discount));
  // The card starts with no stock; the posting adds the line's quantity afterwards.
  cols.emplace_back("qty", 0);
  const json::Value* qm = card.get("qtyMin");
  double qtyMin = qm ? jsNumOf(*qm, true) : 0;
  // qtyMin is truncated toward zero, so 3.7 becomes 3 and NaN becomes 0.
  cols.emplace_back("qty_min", std::isnan(qtyMin) ? 0 : static_cast<std::int64_t>(std::trunc(qtyMin)));
  const json::Value* mr = card.get("markingRequired");
  cols.emplace_back("marking_required", mr && truthy(*mr));
  json::Map kept;
  // Reserved attributes already have their own columns, so only the rest go into the JSON column.
  for (const auto& kv : attrs.members())
    if (!reservedAttr(kv.K)) kept.set(kv.K, kv.V);
  cols.emplace_back("attributes", kept.empty() ? sqlitedb::Arg() : sqlitedb::Arg(sqlitedb::RawJson{json::marshal(kept)}));
  if (const json::Value* nf = card.get("nktFields")) {
    json::Map clean = cleanNktFields(*nf);
    // The column is added only when a field survives cleaning, so otherwise the insert leaves
    // nkt_fields out entirely.
    if (!clean.empty()) cols.emplace_back("nkt_fields", sqlitedb::Arg(sqlitedb::RawJson{json::marshal(clean)}));
  }
  return insertArrivalProduct(ctx, tx, branch, cols, codes);
}

json::Value arrivalSimpleCard(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branchId,
                              const json::Value& line, const std::string& name, double batchCost,
                              std::string_view supplierId) {
  // The barcode is checked and stored untrimmed. A non-string barcode counts as absent.
  const std::string barcode = textMember(line, "barcode");
  if (!barcode.empty()) {
    const std::string holder = codeTakenTx(ctx, tx, branchId, barcode);
    if (!holder.empty())
      throw HttpError(400, "Штрихкод " + jsTrim(barcode) + " уже используется товаром «" + holder + "»");
  }
  double priceOut = posNum(line.get("priceOut"));
  if (priceOut == 0) priceOut = batchCost;
  // The type is read through the posting transaction, so it sees the branch's types as this
  // transaction does.
  auto type = classifyType(p, ctx, dbtx(tx), branchId, name);
  const std::string category = textMember(line, "categoryId");
  Cols cols;
  cols.emplace_back("name", name);
  cols.emplace_back("barcode", barcode.empty() ? sqlitedb::Arg() : sqlitedb::Arg(barcode));
  cols.emplace_back("category_id", category.empty() ? sqlitedb::Arg() : sqlitedb::Arg(category));
  cols.emplace_back("supplier_id", supplierId.empty() ? sqlitedb::Arg() : sqlitedb::Arg(supplierId));
  cols.emplace_back("product_type_key", type ? sqlitedb::Arg(*type) : sqlitedb::Arg());
  cols.emplace_back("price_in", decimalArg(batchCost));
  cols.emplace_back("price_out", decimalArg(priceOut));
  cols.emplace_back("margin_percent", decimalArg(calcMargin(batchCost, priceOut)));
  cols.emplace_back("qty", 0);
  cols.emplace_back("qty_min", 0);
  std::vector<ArrivalBarcode> codes;
  // An empty type makes insertArrivalProduct write only the id, product and barcode, with no type
  // or primary flag.
  if (!barcode.empty()) codes.push_back({barcode, "", false});
  return insertArrivalProduct(ctx, tx, branchId, cols, codes);
}

}  // namespace catalog
