/*
 * Fills in missing national-catalogue codes for products that are waiting for registration. It
 * reads the codes off the operator's print form of a recent fiscalised sale. captureCodesFromSales
 * takes up to 200 active candidates that lack both NTIN and XTIN, finds each one's newest
 * fiscalised sale from the last seven days, and fetches that sale's print-form positions once per
 * sale. It then matches a position to the product by normalised name and passes that position's
 * codes to applyCodesOrFail. When at least one product was updated, a count event is emitted.
 */
#include "catalog/fiscal/codecapture.h"

#include <chrono>
#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/fiscal/fiscaldoc.h"
#include "catalog/ofd/ofdjs.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/product/cardseams.h"
#include "legacy/legacy.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Text by ||, runs of white space one blank, trimmed, lower case.
std::string normName(const json::Value& v) {
  const std::string s = jsStrOr({v});
  std::string out;
  bool space = false;
  size_t i = 0;
  while (i < s.size()) {
    // One UTF-8 character at a time; white space runs become one blank.
    size_t n = 1;
    unsigned char c = (unsigned char)s[i];
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    const std::string ch = s.substr(i, n);
    // A character counts as white space when trimming it leaves nothing; for example "A  \tB "
    // becomes "a b" after the final trim and lowercase.
    if (jsTrim(ch).empty()) {
      if (!space) out += ' ';
      space = true;
    } else {
      out += ch;
      space = false;
    }
    i += n;
  }
  return jsLower(jsTrim(out));
}

// Counts UTF-16 code units: each byte that is not a continuation byte starts a character, and
// four-byte characters count twice; for example "ab" gives 2, a two-byte letter gives 1 and a
// four-byte emoji gives 2.
size_t units(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
    if (c >= 0xF0) n++;  // a pair of UTF-16 units
  }
  return n;
}

}  // namespace

std::pair<int, int> captureCodesFromSales(Products& p, const platform::Context& ctx) {
  ofdEnsure(p, ctx);
  OfdClients c = ofdClients(p, ctx);
  // Only that provider, with a real non-mock client, has print forms to read; any other setup
  // checks nothing and returns (0, 0).
  if (c.provider != "webkassa" || !c.wk || c.wk->mock) return {0, 0};
  const json::Array cands = rowsAsMaps(ctx, p.db(),
                                       "SELECT id, name, branch_id FROM products WHERE needs_nkt_reg = 1 AND ntin IS "
                                       "NULL AND xtin IS NULL AND is_active = 1 LIMIT 200");
  if (cands.empty()) return {0, 0};
  const auto since = std::chrono::system_clock::now() - std::chrono::hours(24 * 7);
  std::map<std::string, json::Array> forms;
  int updated = 0;
  for (const auto& prod : cands) {
    const std::string id = textOf(prod, "id");
    std::optional<sqlitedb::Row> sale;
    try {
      // A failed lookup for one product is logged and that product skipped, so the loop goes on
      // with the rest.
      sale = p.db().queryRow(ctx,
                             "SELECT si.sale_id FROM sale_items si JOIN sales s ON s.id = si.sale_id WHERE "
                             "si.product_id = ? AND s.is_fiscalized = 1 AND s.webkassa_check_no IS NOT NULL AND "
                             "s.created_at >= ? ORDER BY s.created_at DESC LIMIT 1",
                             id, since);
    } catch (const std::exception& e) {
      platform::logf("[NKT PF] {}: {}", id, e.what());
      continue;
    }
    if (!sale) continue;
    const std::string saleId = (*sale)[0].asText();
    // Print forms are cached by sale id, so candidates sold on the same receipt cost one operator
    // request; a failed or non-array answer is cached as an empty list too.
    if (!forms.count(saleId)) {
      const json::Value pf(c.wk->getPrintFormat(ctx, json::Value(saleId), "ru-RU"));
      const json::Value pos = pf["success"] == json::Value(true) ? pf["positions"] : json::Value();
      forms[saleId] = pos.isArray() ? pos.asArray() : json::Array{};
    }
    const std::string name = normName(member(prod, "name"));
    for (const auto& ps : forms[saleId]) {
      const std::string pn = normName(ps["name"]);
      // Names match when equal, or, for names longer than five units, when either one starts with
      // the first 24 units of the other; for example a 30-unit name matches a position that holds
      // only its first 24 units.
      const bool match = pn == name || (units(name) > 5 && (pn.rfind(jsSlice(name, 24), 0) == 0 ||
                                                            name.rfind(jsSlice(pn, 24), 0) == 0));
      if (!match) continue;
      const json::Value ntin = ps["ntin"], xtin = ps["xtin"];
      // The first matching position decides: if it carries neither code, the product is left for a
      // later run.
      if (!truthy(ntin) && !truthy(xtin)) break;
      try {
        CodeOpts o;
        o.source = "webkassa-pf";
        applyCodesOrFail(p, ctx, id, json::Map{{"ntin", ntin}, {"xtin", xtin}}, o);
        platform::logf("[NKT PF] товар «{}»: {} из PrintFormat", jsAnyString(member(prod, "name")),
                       truthy(ntin) ? "NTIN " + jsAnyString(ntin) : "XTIN " + jsAnyString(xtin));
        updated++;
      } catch (const std::exception& e) {
        platform::logf("[NKT PF] {}: {}", id, e.what());
      }
      // Matching stops at the first hit whether applying the codes succeeded or threw.
      break;
    }
  }
  // A failed event is only logged and does not change the returned counts.
  if (updated > 0) {
    try {
      p.lg().Emit(ctx, "", "nkt:codes_captured", json::Map{{"count", updated}});
    } catch (const std::exception& e) {
      platform::logf("[СОБЫТИЯ] nkt:codes_captured не ушло: {}", e.what());
    }
  }
  platform::logf("[NKT PF] проверено товаров {}, коды получены {}", cands.size(), updated);
  // The checked count is every candidate, including those with no recent sale.
  return {int(cands.size()), updated};
}

}  // namespace catalog
