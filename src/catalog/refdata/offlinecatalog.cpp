/*
 * Builds the offline till's catalogue answer. offlineCatalog checks the query, then writes the
 * goods text from offlineItems into the answer as raw JSON. Only when a deviceId is given does it
 * add the cloud token from the legacy bridge, the sales of offlineSales, the parts read through
 * the process-wide OfflineParts slots, and the fiscal configuration of ofdDeviceConfig. The slots
 * sit behind one mutex and are copied out before use, and an empty fiscal slot falls back to the
 * process's own fiscal state and VAT settings. A failing device part is logged and left out, while
 * a failing goods read fails the whole request.
 */
#include "catalog/refdata/offlinecatalog.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/settings.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/product/productlist.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The slots, with the mutex that guards every read and every replacement of them.
struct PartsSlot {
  std::mutex mu;
  OfflineParts parts;
};
// A function-local static, so the slot is built once, on first use, with thread-safe
// initialisation whatever the order of static setup.
PartsSlot& partsSlot() {
  static PartsSlot s;
  return s;
}

std::string nowISO() { return mysqldb::JSTime(std::chrono::system_clock::now()); }

// ECMAScript a || b as a text: the first truthy value in String form, "".
std::string firstTruthyText(const json::Value& a, const json::Value& b) {
  for (const json::Value* v : {&a, &b})
    if (truthy(*v)) return jsAnyString(*v);
  return "";
}

}  // namespace

// Returns a copy taken under the lock, so callers run the functions without holding the mutex, and
// a later setOfflineParts does not change a copy already taken.
OfflineParts offlineParts() {
  auto& s = partsSlot();
  std::lock_guard l(s.mu);
  return s.parts;
}

void setOfflineParts(OfflineParts parts) {
  auto& s = partsSlot();
  std::lock_guard l(s.mu);
  s.parts = std::move(parts);
}

// Sales go to users for whom u.Can accepts the own-sales report or return creation permissions.
// Batches need product viewing, and suppliers need stock arrival. salesOf narrows sales to the
// user's own when the user may not create returns and the role is neither admin nor manager, so
// returns staff, admins and managers see every seller's sales.
offlineScope offlineScopeOf(const User& u) {
  offlineScope s;
  s.sales = u.Can({"reports.own_sales", "returns.create"});
  s.batches = u.Can({"products.view"});
  s.suppliers = u.Can({"stock.arrival"});
  if (!u.Can({"returns.create"}) && u.Role != "admin" && u.Role != "manager") s.salesOf = u.ID;
  return s;
}

std::string utcText(std::chrono::system_clock::time_point t) { return mysqldb::DBTime(t); }

// Returns x as text when x is truthy and either no expiry is set, the expiry does not parse as a
// time, or it lies after the current millisecond. An expiry at or before now, or a falsy x, gives
// an empty string.
std::string xtinOf(const json::Value& x, const json::Value& exp) {
  if (!truthy(x)) return "";
  if (!truthy(exp)) return jsAnyString(x);
  auto t = jsTime(exp);
  if (!t) return jsAnyString(x);
  if (*t > std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()))
    return jsAnyString(x);
  return "";
}

std::string xtinOf(const json::Value& row) { return xtinOf(member(row, "xtin"), member(row, "xtinExpiresAt")); }

OfflineItems offlineItems(Products& p, const platform::Context& ctx, const std::string& branch) {
  // The whole branch's products: read by column position, converted as row
  // maps would be, and written straight into the answer's text (20 000
  // items as maps cost more than the rest of the request).
  const sqlitedb::Result products =
      p.db().query(ctx,
                   "SELECT id, name, barcode, size, color, price_out, price_wholesale, discount_percent, qty, "
                   "short_code, ntin, xtin, xtin_expires_at, gtin, is_kit, kit_price_mode, marking_required "
                   "FROM products WHERE branch_id = ? AND is_active = 1 ORDER BY name ASC, id ASC LIMIT 20000",
                   branch);
  enum Col { cId, cName, cBarcode, cSize, cColor, cPriceOut, cWholesale, cDiscount, cQty, cShortCode, cNtin, cXtin,
             cXtinExpires, cGtin, cIsKit, cKitMode, cMarking, cCount };
  const auto& cols = products.columns();
  // The enum indexes the result by position, so a select list that no longer has exactly cCount
  // columns throws instead of reading the wrong column.
  if (cols.size() != cCount) throw std::runtime_error("offline catalogue: unexpected columns");
  // Converts one cell by its declared column type, as a row map would.
  auto val = [&cols](const sqlitedb::Row& row, Col c) { return convert(cols[c].declType, row.values()[c]); };
  // Extra barcodes per product id, in the order of their own row ids.
  std::unordered_map<std::string, std::vector<std::string>> extra;
  for (const auto& row : p.db().query(ctx,
                                      "SELECT b.product_id, b.barcode FROM product_barcodes b JOIN products pr ON "
                                      "pr.id = b.product_id WHERE pr.branch_id = ? AND pr.is_active = 1 ORDER BY b.id",
                                      branch))
    extra[row[0].asText()].push_back(row[1].asText());
  struct Part {
    std::string product;
    int64_t qty;
  };
  // Kit parts per kit id, only for active kits of the branch, ordered by component product id.
  std::unordered_map<std::string, std::vector<Part>> kits;
  for (const auto& row : p.db().query(ctx,
                                      "SELECT k.kit_id, k.product_id, k.qty FROM product_kit_items k JOIN products pr ON "
                                      "pr.id = k.kit_id WHERE pr.branch_id = ? AND pr.is_active = 1 AND pr.is_kit = 1 "
                                      "ORDER BY k.product_id ASC",
                                      branch))
    kits[row[0].asText()].push_back(Part{row[1].asText(), row[2].asInt()});
  // Stored price_out of every listed product, used to price kits from their parts. A part not in
  // this list (inactive or of another branch) counts as price 0.
  std::unordered_map<std::string, double> price;
  price.reserve(products.size());
  for (const auto& row : products) price[row.values()[cId].asText()] = num(val(row, cPriceOut));

  // Each member as the answer writer writes it, the members in the byte
  // order of their keys (the order the writer gives a map's members).
  OfflineItems out;
  std::string& o = out.json;
  o.reserve(products.size() * 320 + 2);
  // Writes one member followed by a comma; the object's last comma is later overwritten by its
  // closing brace.
  auto put = [&o](std::string_view key, const json::Value& v) {
    o += '"';
    o += key;
    o += "\":";
    json::marshalTo(o, v);
    o += ',';
  };
  std::vector<std::string_view> codes;
  o += '[';
  for (const auto& row : products) {
    // The post-increment both counts the item and puts a comma before every item but the first.
    if (out.count++) o += ',';
    const std::string id = row.values()[cId].asText();
    const json::Value barcode = val(row, cBarcode);
    codes.clear();
    // codes holds views into barcode and extra, which both stay alive for the whole iteration.
    // Empty and duplicate codes are skipped; the main barcode comes first if it is a string, then
    // the extra ones. Example: barcode "111" with extra "111" and "222" gives ["111","222"].
    auto addCode = [&](std::string_view c) {
      if (!c.empty() && std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
    };
    if (barcode.isString()) addCode(barcode.asString());
    if (auto it = extra.find(id); it != extra.end())
      for (const auto& c : it->second) addCode(c);
    const json::Value shortCode = val(row, cShortCode);
    const json::Value wholesale = val(row, cWholesale);
    const json::Value ntin = val(row, cNtin);
    const bool isKit = truthy(val(row, cIsKit));
    o += '{';
    put("barcode", barcode);
    o += "\"codes\":[";
    for (size_t i = 0; i < codes.size(); ++i) {
      if (i) o += ',';
      json::appendGoString(o, codes[i]);
    }
    o += "],";
    put("color", val(row, cColor));
    put("discountPercent", num(val(row, cDiscount)));
    // gtin falls back to the barcode when the stored gtin is falsy, and to an empty text when both
    // are.
    put("gtin", firstTruthyText(val(row, cGtin), barcode));
    put("id", id);
    // Only a boolean is sent; the quantity itself is not part of the item.
    put("inStock", num(val(row, cQty)) > 0);
    double priceOut = num(val(row, cPriceOut));
    // isKit and kitItems appear only for kits, and a kit with no part rows gets kitItems null.
    if (isKit) {
      put("isKit", true);
      auto it = kits.find(id);
      if (it == kits.end()) {
        o += "\"kitItems\":null,";
      } else {
        o += "\"kitItems\":[";
        for (size_t i = 0; i < it->second.size(); ++i) {
          if (i) o += ',';
          o += "{\"productId\":";
          json::appendGoString(o, it->second[i].product);
          o += ",\"qty\":";
          o += std::to_string(it->second[i].qty);
          o += '}';
        }
        o += "],";
      }
      const json::Value mode = val(row, cKitMode);
      // Any mode other than exactly "fixed", null included, prices the kit as the sum of qty times
      // each part's stored price_out. Example: parts 2 × 150 and 1 × 300 give priceOut 600,
      // whatever the kit's own price_out. A kit without parts gets 0.
      if (!(mode.isString() && mode.asString() == "fixed")) {
        double sum = 0;
        if (it != kits.end())
          for (const auto& part : it->second) {
            auto pr = price.find(part.product);
            sum += static_cast<double>(part.qty) * (pr == price.end() ? 0.0 : pr->second);
          }
        priceOut = sum;
      }
    }
    // Written only when set, so the key is absent rather than false.
    if (truthy(val(row, cMarking))) put("markingRequired", true);
    put("name", val(row, cName));
    put("ntin", truthy(ntin) ? jsAnyString(ntin) : std::string());
    put("priceOut", priceOut);
    // priceWholesale stays null when unset; shortCode is null both when unset and when empty.
    put("priceWholesale", wholesale.isNull() ? json::Value() : json::Value(num(wholesale)));
    put("shortCode", shortCode.isString() && !shortCode.asString().empty() ? shortCode : json::Value());
    put("size", val(row, cSize));
    put("xtin", xtinOf(val(row, cXtin), val(row, cXtinExpires)));
    // Every item ends with the xtin member, so the last character is always that member's comma.
    o.back() = '}';
  }
  o += ']';
  return out;
}

json::Array offlineSales(Products& p, const platform::Context& ctx, const std::string& branch,
                         const std::string& onlyUser) {
  // The window start as stored timestamp text, so the completed_at comparison is a text comparison
  // in that format.
  const std::string start = utcText(std::chrono::system_clock::now() - std::chrono::hours(24 * 7));
  std::string sql =
      "SELECT s.id, s.user_id, s.receipt_no, s.completed_at, s.total_net, s.is_fiscalized, s.webkassa_check_no, "
      "COALESCE(u.name, '') AS cashier FROM sales s LEFT JOIN users u ON u.id = s.user_id WHERE s.branch_id = ? AND "
      "s.status IN ('completed', 'partial_returned') AND s.completed_at >= ?";
  sqlitedb::Args args{sqlitedb::Arg(branch), sqlitedb::Arg(start)};
  // onlyUser comes from offlineScope::salesOf; an empty value adds no seller filter.
  if (!onlyUser.empty()) {
    sql += " AND s.user_id = ?";
    args.emplace_back(onlyUser);
  }
  sql += " ORDER BY s.completed_at DESC, s.id DESC LIMIT 300";
  auto sales = rowsAsMapsv(ctx, p.db(), sql, args);
  std::vector<std::string> ids;
  for (const auto& s : sales) ids.push_back(textOf(s, "id"));
  // Active lines with the product name ("" for a missing product) and returned, the quantity
  // already returned on the line across all returns (0 when none), grouped by saleId.
  Grouped lines = groupIn(ctx, p.db(),
                          "SELECT si.id, si.sale_id, si.product_id, COALESCE(pr.name, '') AS name, si.qty, "
                          "si.price_out_actual, si.price_out_base, si.discount_actual, si.total, "
                          "COALESCE((SELECT SUM(ri.qty) FROM return_items ri JOIN returns rt ON rt.id = ri.return_id "
                          "WHERE ri.sale_item_id = si.id), 0) AS returned FROM sale_items si LEFT JOIN products pr ON "
                          "pr.id = si.product_id WHERE si.status = 'active' AND si.sale_id IN ",
                          ids, " ORDER BY si.id", "saleId");
  // Prepayments are left out of the payments.
  Grouped pays = groupIn(ctx, p.db(),
                         "SELECT id, sale_id, method_code, method_name, payment_type, amount FROM sale_payments WHERE "
                         "is_prepayment = 0 AND sale_id IN ",
                         ids, " ORDER BY id", "saleId");
  json::Array out;
  for (const auto& s : sales) {
    const std::string id = textOf(s, "id");
    json::Array items, payments;
    if (auto it = lines.find(id); it != lines.end())
      for (const auto& l : it->second)
        items.push_back(json::Map{{"id", member(l, "id")},
                                  {"productId", member(l, "productId")},
                                  {"name", textOf(l, "name")},
                                  {"qty", asInt(member(l, "qty"))},
                                  {"priceOutActual", num(member(l, "priceOutActual"))},
                                  {"priceOutBase", num(member(l, "priceOutBase"))},
                                  {"discountActual", num(member(l, "discountActual"))},
                                  {"total", num(member(l, "total"))},
                                  {"returned", asInt(member(l, "returned"))}});
    if (auto it = pays.find(id); it != pays.end())
      for (const auto& pm : it->second)
        payments.push_back(json::Map{{"methodCode", member(pm, "methodCode")},
                                     {"methodName", member(pm, "methodName")},
                                     {"paymentType", member(pm, "paymentType")},
                                     {"amount", num(member(pm, "amount"))}});
    // A falsy check number or user id is sent as null.
    const json::Value check = member(s, "webkassaCheckNo");
    const json::Value userId = member(s, "userId");
    out.push_back(json::Map{{"id", id},
                            {"receiptNo", member(s, "receiptNo")},
                            {"completedAt", member(s, "completedAt")},
                            {"totalNet", num(member(s, "totalNet"))},
                            {"isFiscalized", truthy(member(s, "isFiscalized"))},
                            {"webkassaCheckNo", truthy(check) ? check : json::Value()},
                            {"cashier", textOf(s, "cashier")},
                            {"userId", truthy(userId) ? userId : json::Value()},
                            {"items", std::move(items)},
                            {"payments", std::move(payments)}});
  }
  return out;
}

namespace {

// The process's fiscal state as the feed reads it, refreshed first.
std::optional<OfdState> liveOfdState(Products& p, const platform::Context& ctx) {
  ofdEnsure(p, ctx);
  OfdClients c = ofdClients(p, ctx);
  OfdState st;
  // An empty provider becomes "none". rekassa carries no login or cashbox and webkassa no number,
  // so those members stay empty. Each client keeps its mock flag, which later decides whether it
  // is offered at all.
  st.provider = c.provider.empty() ? "none" : c.provider;
  st.branch = c.branch;
  if (c.wk) st.webkassa = {c.wk->url, c.wk->login, c.wk->password, c.wk->cashbox, c.wk->apiKey, "", c.wk->mock};
  if (c.rk) st.rekassa = {c.rk->url, "", c.rk->password, "", c.rk->apiKey, c.rk->number, c.rk->mock};
  return st;
}

// The VAT settings of a branch: "webkassa.vat_enabled" as truthiness (false
// by default), "webkassa.vat_rate" as a number (12 by default, and for 0 or
// a value that is no number).
OfdVat liveOfdVat(Products& p, const platform::Context& ctx, const std::string& branch) {
  OfdVat v;
  if (auto e = settingAny(p, ctx, branch, "webkassa.vat_enabled")) v.enabled = truthy(*e);
  if (auto r = settingAny(p, ctx, branch, "webkassa.vat_rate")) {
    const double rate = jsNumOf(*r);
    if (std::isfinite(rate) && rate != 0) v.rate = rate;
  }
  return v;
}

}  // namespace

std::optional<json::Value> ofdDeviceConfig(Products& p, const platform::Context& ctx, const User& u) {
  // The operator's passwords and keys go only to a till signed in in full
  // (no phone rules) in the branch whose fiscal connection this is.
  if (u.mobile) return std::nullopt;
  // A copy of the slots. Empty fiscal slots are filled with the process's own state and VAT
  // readers, which capture p only for this call.
  OfflineParts parts = offlineParts();
  if (!parts.ofdState) parts.ofdState = [&p](const platform::Context& c) { return liveOfdState(p, c); };
  if (!parts.ofdVat) parts.ofdVat = [&p](const platform::Context& c, const std::string& b) { return liveOfdVat(p, c, b); };
  std::optional<OfdState> st;
  // A throwing fiscal reader means no configuration rather than a failed request.
  try {
    st = parts.ofdState(ctx);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The state must belong to the user's own branch, so a till of another branch does not receive
  // these credentials.
  if (!st || st->branch != u.BranchID) return std::nullopt;
  json::Map cfg;
  // Only a non-mock client of the active provider is offered. "none", a mock client or any other
  // provider gives nullopt.
  if (st->provider == "rekassa" && !st->rekassa.mock) {
    cfg.set("provider", "rekassa");
    cfg.set("rekassa", json::Map{{"url", st->rekassa.url},
                                 {"apiKey", st->rekassa.apiKey},
                                 {"number", st->rekassa.number},
                                 {"password", st->rekassa.password}});
  } else if (st->provider == "webkassa" && !st->webkassa.mock) {
    cfg.set("provider", "webkassa");
    cfg.set("webkassa", json::Map{{"url", st->webkassa.url},
                                  {"login", st->webkassa.login},
                                  {"password", st->webkassa.password},
                                  {"cashbox", st->webkassa.cashbox},
                                  {"apiKey", st->webkassa.apiKey}});
  } else {
    return std::nullopt;
  }
  // A VAT read failure leaves the "vat" member out but still returns the connection.
  if (parts.ofdVat) {
    try {
      OfdVat vat = parts.ofdVat(ctx, u.BranchID);
      cfg.set("vat", json::Map{{"enabled", vat.enabled}, {"rate", vat.rate}});
    } catch (const std::exception&) {
    }
  }
  return json::Value(std::move(cfg));
}

bool OwnsOfflineCatalog(const net::Request& r) {
  return r.method == "GET" && r.path == "/api/products/offline-catalog";
}

void offlineCatalog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // A query that expressQuery refuses goes to the fallback unchanged, before any database read.
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  json::Map data;
  // The goods are required: any failure there ends in fail, with no partial answer.
  try {
    OfflineItems items = offlineItems(p, r.ctx, u.BranchID);
    data.set("count", items.count);
    // raw inserts the prebuilt text as it is, without reparsing the items.
    data.set("items", json::Value::raw(std::move(items.json)));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // "cloud" starts as null and stays so without a deviceId, on a bridge failure, or on an answer
  // that does not parse.
  data.set("at", nowISO());
  data.set("cloud", nullptr);
  const std::string deviceId = qv(*q, "deviceId");
  if (!deviceId.empty()) {
    // The answer may carry the fiscal operator's credentials.
    w.header().set("Cache-Control", "no-store");
    // deviceName is sent as null when absent, and as its text, possibly empty, when present.
    const bool hasName = q->count("deviceName") > 0;
    try {
      std::string got = p.lg().BridgePost(
          r.ctx, "device-token",
          json::Map{{"branchId", u.BranchID},
                    {"userId", u.ID},
                    {"deviceId", deviceId},
                    {"deviceName", hasName ? json::Value(qv(*q, "deviceName")) : json::Value()}});
      if (auto v = json::tryParse(got)) data.set("cloud", std::move(*v));
    } catch (const std::exception& e) {
      platform::logf("[КОЛОНКА] метка устройства не выдана: {}", e.what());
    }
    const offlineScope scope = offlineScopeOf(u);
    OfflineParts parts = offlineParts();
    // Runs one device part. A throwing part is logged and its key left out, so the other parts
    // still go out.
    auto part = [&](const char* key, const char* what, auto&& fn) {
      try {
        data.set(key, fn());
      } catch (const std::exception& e) {
        platform::logf("[КОПИЯ] {} не отданы: {}", what, e.what());
      }
    };
    // Builds the failure for an empty slot, which part then logs like any other failure.
    auto missing = [](const char* feature) { return std::runtime_error(std::string(feature) + " ещё не в ядре"); };
    if (scope.sales) part("sales", "чеки для возвратов", [&] { return offlineSales(p, r.ctx, u.BranchID, scope.salesOf); });
    if (scope.batches)
      part("batches", "партии со сроком", [&] {
        if (!parts.expiringRows) throw missing("приход товара");
        // Batches expiring within 1830 days.
        return parts.expiringRows(r.ctx, u.BranchID, 1830);
      });
    // Debts are attempted for every device request, whatever the scope.
    part("debts", "долги", [&] {
      if (!parts.debtListRows) throw missing("долги");
      return parts.debtListRows(r.ctx, u.BranchID, "", "");
    });
    if (scope.suppliers)
      part("suppliers", "поставщики", [&] {
        if (!parts.distRows) throw missing("поставщики");
        return parts.distRows(r.ctx, u.BranchID);
      });
    // "ofd" is present only when ofdDeviceConfig returns a configuration.
    if (auto ofd = ofdDeviceConfig(p, r.ctx, u)) data.set("ofd", std::move(*ofd));
  }
  ok(w, 200, std::move(data));
}

}  // namespace catalog
