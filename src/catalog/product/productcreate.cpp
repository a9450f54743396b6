/*
 * Creates a product card from a POST body in three stages. planCreate checks the body and turns it
 * into a CreatePlan. The plan is either a refusal (status and reply) or a set of columns with
 * their arguments, codes to check again, barcode rows, kit rows and stock figures. A body it
 * cannot handle throws ErrUnsupported, which create sends to toLegacy. insertProduct writes the
 * product with its stock move, kit items and barcodes in one transaction and retries on a
 * short-code clash. afterCreate then records the batch, arrival, price history, audit and journal,
 * logging instead of failing on the first three. create joins the stages, applies
 * national-catalogue codes and answers with the re-read row.
 */
#include "catalog/product/productcreate.h"

#include <fmt/format.h>

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/expiry.h"
#include "catalog/product/cardseams.h"
#include "catalog/product/columnsfit.h"
#include "catalog/product/productattrs.h"
#include "catalog/product/productedit.h"
#include "catalog/product/productjournal.h"
#include "catalog/product/productload.h"
#include "catalog/product/productplan.h"
#include "catalog/product/productpricing.h"
#include "mysqldb/ids.h"
#include "platform/log.h"
#include "sqlitedb/db.h"

namespace catalog {

namespace {

std::string need(const std::optional<std::string>& s) {
  if (!s) throw ErrUnsupported();
  return *s;
}

bool simple(const json::Value& v) { return jsStringOr(v).has_value(); }

// True only for a finite whole number whose magnitude is at most 2147483647: 2.0 passes, while
// 2.5, 3e9 and -2147483648 fail.
bool wholeInRange(const json::Value& v) {
  if (!v.isNumber()) return false;
  const double x = v.asDouble();
  return std::isfinite(x) && x == std::trunc(x) && std::abs(x) <= 2147483647;
}

}  // namespace

// Attribute values may only be scalars. Arrays, objects and numbers with no ECMAScript text fail,
// in both the map and the object form.
bool attrsTypesOK(const json::Value& b) {
  const json::Value* a = b.get("attributes");
  if (!a || a->isNull()) return true;
  if (!a->isAnyObject()) return false;
  auto bad = [](const json::Value& v) {
    return v.isArray() || v.isAnyObject() || (v.isNumber() && !jsNumToString(v.asDouble()));
  };
  if (const auto* m = a->ifMap())
    for (const auto& kv : *m)
      if (bad(kv.V)) return false;
  if (const auto* o = a->ifObject())
    for (const auto& kv : *o)
      if (bad(kv.V)) return false;
  return true;
}

// legacy chooses the "old code" wording; the prefix and the rest of the word join without a space.
std::string codeHeldMsg(const std::string& code, const std::string& holder, bool legacy) {
  return fmt::format("{}од {} уже используется товаром «{}»", legacy ? "Старый к" : "К", code, holder);
}

// Text members may be falsy but must otherwise be strings. qty and qtyMin must be whole numbers in
// the int32 range when truthy, discountPercent a finite number, and the price members anything but
// arrays and objects.
bool createTypesOK(const json::Value& b) {
  for (const char* k : {"name", "barcode", "gtin", "photoUrl", "productTypeKey", "brand", "season", "size", "color",
                        "catalogKey", "audience", "categoryId", "supplierId"})
    if (truthy(b[k]) && !b[k].isString()) return false;
  for (const char* k : {"legacyCode", "instagramUrl", "varadUrl"})
    if (!simple(b[k])) return false;
  for (const char* k : {"qty", "qtyMin"})
    if (truthy(b[k]) && !wholeInRange(b[k])) return false;
  if (truthy(b["discountPercent"]) && !(b["discountPercent"].isNumber() && std::isfinite(b["discountPercent"].asDouble())))
    return false;
  for (const char* k : {"priceIn", "priceOut", "marginPercent", "priceWholesale"})
    if (b[k].isArray() || b[k].isAnyObject()) return false;
  return attrsTypesOK(b);
}

CreatePlan planCreate(Products& p, net::Request& r, const User& u, json::Value& b) {
  const platform::Context& ctx = r.ctx;
  const std::string& br = u.BranchID;
  const bool isKit = truthy(b["isKit"]);
  // ntin, and the oktru member of nktFields, must have ECMAScript texts. An OKTRU code the branch
  // has already selected is not kept for adding.
  const std::string ntin = jsTrim(need(jsStringOr(b["ntin"])));
  std::string oktru;
  if (const json::Value& nf = b["nktFields"]; nf.isAnyObject() && truthy(nf["oktru"])) {
    const std::string code = jsTrim(need(jsStringOr(nf["oktru"])));
    if (!code.empty() && !oktruSelected(p, ctx, br, code)) oktru = code;
  }
  // The quantity messages come before the type check, and attrsAsJSString runs before
  // createTypesOK looks at the attributes.
  if (auto msg = qtyFieldsMsg(b, {"qty", "qtyMin"}); !msg.empty()) return refusal<CreatePlan>(400, msg);
  attrsAsJSString(b);
  if (!createTypesOK(b)) throw ErrUnsupported();
  if (!truthy(b["name"])) return refusal<CreatePlan>(400, "Укажите название товара");
  if (truthy(b["productTypeKey"]) && !productTypeKnown(p, ctx, br, b["productTypeKey"]))
    return refusal<CreatePlan>(400, "Неизвестный вид товара");
  ensureSystem(p, r, u);
  AttrCheck attrs = validateAttributes(p, ctx, br, b["attributes"], false);
  // Attribute errors answer 422, with the first message on top and every error listed.
  if (!attrs.errors.empty()) {
    CreatePlan pl;
    pl.status = 422;
    pl.reply = json::Map{{"success", false}, {"message", attrs.errors.front()["message"]}, {"errors", attrs.errors}};
    return pl;
  }
  Pricing price = resolvePricing(b["priceIn"], b["priceOut"], b["marginPercent"]);

  CreatePlan plan;
  plan.ntin = ntin;
  plan.oktru = oktru;
  if (isKit) {
    // Kit items are checked with an empty own id, since the kit has none yet. Unless the mode is
    // "fixed", the sum of the items replaces the resolved sale price.
    KitCheck kit = validateKitInput(p, ctx, br, "", b["kitItems"]);
    if (!kit.msg.empty()) return refusal<CreatePlan>(400, kit.msg);
    plan.kitRows = std::move(kit.rows);
    plan.kitMode = "sum";
    if (b["kitPriceMode"].isString() && b["kitPriceMode"].asString() == "fixed")
      plan.kitMode = "fixed";
    else
      price.priceOut = kit.sum;
  }

  const std::string barcodeText = need(jsStringOr(b["barcode"])), gtinText = need(jsStringOr(b["gtin"]));
  // The barcode and the GTIN are each checked against the whole branch (empty own id), and the
  // trimmed code is reported. The untrimmed text is kept for the second check in insertProduct;
  // empty codes are not kept.
  for (const std::string* code : {&barcodeText, &gtinText}) {
    std::string holder = codeInUse(p, ctx, br, *code, "");
    if (!holder.empty()) return refusal<CreatePlan>(409, codeHeldMsg(jsTrim(*code), holder, false));
    if (!jsTrim(*code).empty()) plan.codes.push_back({*code, false});
  }

  // The legacy code is trimmed and then cut to 64 units rather than refused when longer.
  const std::string legacyCode = jsSlice(jsTrim(need(jsStringOr(b["legacyCode"]))), 64);
  if (!legacyCode.empty()) {
    static constexpr std::string_view kSame =
        "Старый код совпадает со штрихкодом товара — укажите другой или оставьте поле пустым";
    if (legacyCode == jsTrim(barcodeText) || legacyCode == jsTrim(gtinText)) return refusal<CreatePlan>(400, std::string(kSame));
    std::string holder = codeInUse(p, ctx, br, legacyCode, "");
    if (!holder.empty()) return refusal<CreatePlan>(409, codeHeldMsg(legacyCode, holder, true));
    // A second comparison with the barcode runs in the database under utf8mb4_unicode_ci, so codes
    // that are equal only by that collation's rules also count as the same.
    if (!barcodeText.empty()) {
      auto row = p.db().queryRow(
          ctx, "SELECT CAST(? AS CHAR) COLLATE utf8mb4_unicode_ci = CAST(? AS CHAR) COLLATE utf8mb4_unicode_ci",
          barcodeText, legacyCode);
      if (row && (*row)[0].asBool()) return refusal<CreatePlan>(400, std::string(kSame));
    }
    plan.codes.push_back({legacyCode, true});
  }

  json::Value gtin;
  bool needsReg = false;
  // A given GTIN wins. Otherwise, with autoNkt and a barcode, a national-catalogue hit supplies
  // its GTIN, or the trimmed barcode when the hit has none. A miss sets needs_nkt_reg.
  if (truthy(b["gtin"])) {
    gtin = b["gtin"];
  } else if (truthy(b["barcode"]) && truthy(b["autoNkt"])) {
    NktHit hit = nktLookup(p, ctx, r, barcodeText);
    if (hit.found)
      gtin = hit.gtin.empty() ? json::Value(jsTrim(barcodeText)) : json::Value(hit.gtin);
    else
      needsReg = true;
  }
  plan.gtin = gtin;

  json::Map reserved = reservedColumns(p, b, true);

  std::string why;
  auto links = linksOf(b, why);
  if (!why.empty()) return refusal<CreatePlan>(400, why);

  // Category and supplier come from reservedColumns, so values in attributes win over the body's
  // own keys.
  const json::Value categoryId = reserved["categoryId"], supplierId = reserved["supplierId"];
  why = referencesMsg(p, ctx, br, categoryId, supplierId, "Поставщик не найден — выберите из списка или оставьте пустым");
  if (!why.empty()) return refusal<CreatePlan>(400, why);

  // Only the codes that are not reserved go into the attributes JSON column; the reserved ones
  // have become columns.
  json::Map custom;
  for (const auto& kv : attrs.values)
    if (!reservedAttr(kv.K)) custom.set(kv.K, kv.V);

  std::optional<json::Map> nktCat;
  if (b.get("nktCategory")) nktCat = nktCategoryFields(b["nktCategory"]);
  const std::optional<double> wholesale = wholesaleOf(b["priceWholesale"], b.get("priceWholesale") != nullptr);

  // col keeps cols and args at matching indexes, and insertProduct pairs them by index.
  auto col = [&](const char* name, sqlitedb::Arg v) {
    plan.cols.emplace_back(name);
    plan.args.push_back(std::move(v));
  };
  col("category_id", argOf(categoryId));
  col("supplier_id", argOf(supplierId));
  col("product_type_key", truthy(b["productTypeKey"]) ? argOf(b["productTypeKey"]) : sqlitedb::Arg());
  if (nktCat) {
    col("nkt_category_code", argOf((*nktCat)["nktCategoryCode"]));
    col("nkt_category_name", argOf((*nktCat)["nktCategoryName"]));
    col("nkt_category_path", sqlitedb::RawJson{json::marshal((*nktCat)["nktCategoryPath"])});
  }
  // Without a barcode, the legacy code fills the barcode column, or null when it is empty.
  if (truthy(b["barcode"]))
    col("barcode", argOf(b["barcode"]));
  else
    col("barcode", nullable(legacyCode));
  col("gtin", argOf(gtin));
  col("needs_nkt_reg", needsReg);
  col("name", argOf(b["name"]));
  // A catalogue key is derived from the OKTRU code only when neither the attributes nor the body
  // gave one and a national-catalogue service is present.
  if (nktCat && !truthy(reserved["catalogKey"]) && p.nkt) {
    std::string key = p.nkt->catalogKeyForOktru(p, (*nktCat)["nktCategoryCode"]);
    if (!key.empty()) reserved.set("catalogKey", key);
  }
  for (const char* k : {"brand", "season", "size", "color", "catalogKey", "audience"})
    col(snake(k).c_str(), argOf(reserved[k]));
  col("price_in", decimalArg(price.priceIn));
  col("price_out", decimalArg(price.priceOut));
  col("margin_percent", decimalArg(price.margin));
  col("price_wholesale", decimalOrNil(wholesale));
  col("discount_percent", decimalArg(truthy(b["discountPercent"]) ? b["discountPercent"].asDouble() : 0.0));
  if (isKit) {
    // A kit never needs marking: the column is set to 0 here, and markingRequired is ignored for
    // kits further down.
    col("is_kit", 1);
    col("kit_price_mode", plan.kitMode);
    col("marking_required", 0);
  }
  // A kit gets no stock of its own, whatever the body says; other cards take the truncated qty, so
  // 12.0 → 12.
  plan.qty = !isKit && truthy(b["qty"]) ? static_cast<std::int64_t>(std::trunc(b["qty"].asDouble())) : 0;
  col("qty", plan.qty);
  col("qty_min", truthy(b["qtyMin"]) ? static_cast<std::int64_t>(std::trunc(b["qtyMin"].asDouble())) : 0);
  col("track_expiry", b["trackExpiry"].isBool() && b["trackExpiry"].asBool());
  auto isTrue = [&](const char* k) { return b[k].isBool() && b[k].asBool(); };
  if (isTrue("qtyUnverified")) col("qty_unverified", true);
  if (isTrue("markingRequired") && !isKit) col("marking_required", true);
  if (isTrue("isWeighted")) col("is_weighted", true);
  col("photo_url", truthy(b["photoUrl"]) ? argOf(b["photoUrl"]) : sqlitedb::Arg());
  col("shop_hidden", isTrue("shopHidden"));
  for (const auto& [key, v] : links) col(snake(key).c_str(), argOf(v));
  if (!custom.empty()) col("attributes", sqlitedb::RawJson{json::marshal(json::Value(custom))});
  if (const json::Value& nf = b["nktFields"]; (nf.isAnyObject() || nf.isArray()))
    col("nkt_fields", sqlitedb::RawJson{json::marshal(nf)});

  if (!columnsFit(p, ctx, "products", plan.cols, fitValues(plan.args))) throw ErrUnsupported();
  // Until the national-catalogue code writer is built, a card with an NTIN
  // is the back end's: the code must not be dropped.
  if (!plan.ntin.empty() && !p.nkt) throw ErrUnsupported();

  // The barcode row is primary. The legacy row is primary only when there is no barcode, which
  // matches the barcode column chosen above.
  if (truthy(b["barcode"])) plan.barcodes.push_back({barcodeText, detectBarcodeType(barcodeText), true});
  if (!legacyCode.empty()) plan.barcodes.push_back({legacyCode, "legacy", !truthy(b["barcode"])});
  // An expiry date is kept only with opening stock; a date parseExpiry rejects leaves none.
  if (plan.qty != 0 && !isKit && truthy(b["qty"])) {
    const json::Value* e = b.get("expiresAt");
    if (e && !e->isNull() && !(e->isString() && e->asString().empty())) {
      Expiry ex = parseExpiry(*e);
      if (ex.ok) plan.expiresAt = ex.date;
    }
  }
  plan.name = b["name"].asString();
  plan.priceIn = price.priceIn;
  plan.priceOut = price.priceOut;
  plan.supplierID = supplierId;
  return plan;
}

std::string insertProduct(Products& p, const platform::Context& ctx, const User& u, const CreatePlan& plan,
                          const std::function<std::string()>& codes) {
  // A duplicate-key error (1062) on short_code retries with a new id and a new codes() call up to
  // three times, four attempts in all. Any other database error, or a fourth clash, is rethrown.
  for (int failed = 0;; ++failed) {
    const std::string id = mysqldb::NewID();
    try {
      inTx(p, ctx, [&](sqlitedb::Tx& tx) {
        // Another till may have taken a code since planning; the write lock
        // is held from here to the commit.
        for (const auto& c : plan.codes) {
          // Codes are checked again inside the transaction; a held code aborts the insert with a
          // 409 HttpError.
          std::string holder = codeInUse(tx, ctx, u.BranchID, c.code, "");
          if (!holder.empty()) throw HttpError(409, codeHeldMsg(jsTrim(c.code), holder, c.legacy));
        }
        std::string names = "id, branch_id, short_code";
        sqlitedb::Args args{sqlitedb::Arg(id), sqlitedb::Arg(u.BranchID), sqlitedb::Arg(codes())};
        for (size_t i = 0; i < plan.cols.size(); ++i) {
          names += ", " + plan.cols[i];
          args.push_back(plan.args[i]);
        }
        tx.execv(ctx,
                 "INSERT INTO products (" + names + ", created_at, updated_at) VALUES (" + marks(args.size()) +
                     ", UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                 args);
        // A stock move is written for any non-zero quantity, while afterCreate adds a batch only
        // for a positive one.
        if (plan.qty != 0)
          tx.exec(ctx,
                  "INSERT INTO stock_moves (uuid, branch_id, product_id, delta, reason, user_id, created_at) VALUES "
                  "(?, ?, ?, ?, 'card', ?, UTC_TIMESTAMP(3))",
                  uuid4(), u.BranchID, id, plan.qty, nullable(u.ID));
        for (const auto& k : plan.kitRows)
          tx.exec(ctx, "INSERT INTO product_kit_items (id, kit_id, product_id, qty) VALUES (?, ?, ?, ?)",
                  mysqldb::NewID(), id, k.productID, k.qty);
        for (const auto& bc : plan.barcodes) {
          // A row with an empty type is inserted without type and is_primary values.
          if (bc.type.empty())
            tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode) VALUES (?, ?, ?)", mysqldb::NewID(),
                    id, bc.code);
          else
            tx.exec(ctx,
                    "INSERT INTO product_barcodes (id, product_id, barcode, type, is_primary) VALUES (?, ?, ?, ?, ?)",
                    mysqldb::NewID(), id, bc.code, bc.type, bc.primary);
        }
      });
      return id;
    } catch (const sqlitedb::DbError& e) {
      const std::string text = e.what();
      // The retry is chosen by matching the error's text: it must name both the code 1062 and
      // short_code.
      if (failed < 3 && text.find("1062") != std::string::npos && text.find("short_code") != std::string::npos)
        continue;
      throw;
    }
  }
}

void afterCreate(Products& p, const platform::Context& ctxIn, const User& u, const std::string& id,
                 const CreatePlan& plan) {
  const platform::Context ctx = ctxIn.detached();
  // Only a positive opening quantity gets a batch and an arrival. Each is tried on its own, and a
  // failure is only logged.
  if (plan.qty > 0) {
    try {
      p.db().exec(ctx,
                  "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, "
                  "expires_at, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                  mysqldb::NewID(), u.BranchID, id, plan.qty, plan.qty, decimalArg(plan.priceIn),
                  plan.expiresAt ? sqlitedb::Arg(*plan.expiresAt) : sqlitedb::Arg());
    } catch (const std::exception& e) {
      platform::logf("[склад] стартовая партия не создана: {}", e.what());
    }
    try {
      // A NaN purchase price counts as 0. The total is rounded with jsRound and written as both
      // the cost and the paid amount.
      double total = jsRound((std::isnan(plan.priceIn) ? 0 : plan.priceIn) * static_cast<double>(plan.qty));
      if (total == 0) total = 0;  // no "-0"
      const std::string arrival = mysqldb::NewID();
      // The arrival and its single item share one transaction, with the landed cost equal to the
      // purchase price.
      inTx(p, ctx, [&](sqlitedb::Tx& tx) {
        tx.exec(ctx,
                "INSERT INTO stock_arrivals (id, branch_id, user_id, kind, payment_method, total_cost, paid_amount, "
                "supplier_id, created_at) VALUES (?, ?, ?, 'card', 'owner', ?, ?, ?, UTC_TIMESTAMP(3))",
                arrival, u.BranchID, u.ID, decimalArg(total), decimalArg(total), argOf(plan.supplierID));
        tx.exec(ctx,
                "INSERT INTO stock_arrival_items (id, arrival_id, product_id, qty, price_in, price_out, landed_cost) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                mysqldb::NewID(), arrival, id, plan.qty, decimalArg(plan.priceIn), decimalArg(plan.priceOut),
                decimalArg(plan.priceIn));
      });
    } catch (const std::exception& e) {
      platform::logf("[склад] приход из карточки не записан в историю: {}", e.what());
    }
  }
  // The price history row is written for every new card, whatever its quantity.
  try {
    p.db().exec(ctx,
                "INSERT INTO product_price_history (id, product_id, price_in, price_out, changed_by_user_id, comment, "
                "changed_at) VALUES (?, ?, ?, ?, ?, 'Создание товара', UTC_TIMESTAMP(3))",
                mysqldb::NewID(), id, decimalArg(plan.priceIn), decimalArg(plan.priceOut), nullable(u.ID));
  } catch (const std::exception& e) {
    platform::logf("[ТОВАРЫ] история цены не записана: {}", e.what());
  }
  audit(p, ctx, "product.create", "product", id, u);
  logEvent(p, ctx, u, id, "created", "", changeStr(json::Value(plan.name)).value_or(""));
}

// The product of the id as the plain list form gives it, or a failure that
// answers 500.
json::Value reread(Products& p, const platform::Context& ctx, const std::string& id) {
  json::Array rows;
  try {
    const sqlitedb::Arg a[] = {sqlitedb::Arg(id)};
    rows = loadProducts(p, ctx, false, "id = ?", a);
  } catch (const std::exception& e) {
    // The cause stays attached to the runtime_error through throw_with_nested.
    std::throw_with_nested(std::runtime_error(std::string("товар не перечитан: ") + e.what()));
  }
  if (rows.empty()) throw std::runtime_error("товар не перечитан: <nil>");
  return std::move(rows.front());
}

void create(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    CreatePlan plan;
    try {
      // Only a planCreate ErrUnsupported goes to toLegacy; exceptions raised later go to fail.
      plan = planCreate(p, r, u, b.obj);
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, b.raw);
    }
    if (plan.status != 0) return writeJSON(w, plan.status, plan.reply);
    const std::string id = insertProduct(p, r.ctx, u, plan);
    afterCreate(p, r.ctx, u, id, plan);
    // NTIN codes are applied once the product exists. A failure is logged, not answered, and the
    // card stays created.
    if (!plan.ntin.empty() && p.nkt) {
      json::Map codes{{"ntin", plan.ntin}};
      if (plan.gtin.isString() && !plan.gtin.asString().empty()) codes.set("gtin", plan.gtin);
      CodeOpts opts;
      opts.status = "existingProductSelected";
      opts.source = "card";
      opts.branchID = u.BranchID;
      try {
        p.nkt->applyCodes(p, r.ctx.detached(), id, codes, opts);
      } catch (const std::exception& e) {
        platform::logf("[NKT] коды новой карточки {}: {}", id, e.what());
      }
    }
    // The selected OKTRU code is added quietly; any exception is swallowed.
    if (!plan.oktru.empty() && p.nkt) {
      try {
        p.nkt->addSelectedOktruQuiet(p, r.ctx.detached(), u.BranchID, plan.oktru);
      } catch (const std::exception&) {
      }
    }
    // The product is re-read before changed runs. A failed re-read answers through fail even
    // though the product and its records are already written.
    json::Value row = reread(p, r.ctx, id);
    changed(p, u.BranchID);
    writeJSON(w, 201, json::Map{{"success", true}, {"message", "Товар создан"}, {"data", std::move(row)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
