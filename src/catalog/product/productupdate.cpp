#include "catalog/product/productupdate.h"

#include <fmt/format.h>

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/product/cardseams.h"
#include "catalog/product/columnsfit.h"
#include "catalog/product/productattrs.h"
#include "catalog/product/productedit.h"
#include "catalog/product/productjournal.h"
#include "catalog/product/productmove.h"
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

bool has(const json::Value& b, const char* k) { return b.get(k) != nullptr; }

bool given(const json::Value& b, const char* k) {
  const json::Value* v = b.get(k);
  return v && !v->isNull() && !(v->isString() && v->asString().empty());
}

std::string storedText(const json::Value& old, const char* k) { return textOf(old, k); }

// The barcode upsert of the primary barcode move.
void upsertBarcode(sqlitedb::Tx& tx, const platform::Context& ctx, const std::string& id, const std::string& code,
                   bool primary) {
  auto row = tx.queryRow(ctx, "SELECT id FROM product_barcodes WHERE product_id = ? AND barcode = ? LIMIT 1", id, code);
  if (!row)
    tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode, type, is_primary) VALUES (?, ?, ?, ?, ?)",
            mysqldb::NewID(), id, code, detectBarcodeType(code), primary);
  else
    tx.exec(ctx, "UPDATE product_barcodes SET is_primary = ?, type = ? WHERE id = ?", primary, detectBarcodeType(code),
            (*row)[0].asText());
}

}  // namespace

bool fieldTypesOK(const json::Value& b) {
  if (has(b, "name") && !b["name"].isString()) return false;
  for (const char* k : {"gtin", "photoUrl"})
    if (has(b, k) && !b[k].isNull() && !b[k].isString()) return false;
  for (const char* k : {"barcode", "instagramUrl", "varadUrl", "brand", "season", "size", "color", "catalogKey",
                        "audience", "categoryId", "supplierId"}) {
    const json::Value& v = b[k];
    if (!truthy(v) || v.isString()) continue;
    if (std::string_view(k) == "barcode" && jsStringOr(v)) continue;
    return false;
  }
  if (truthy(b["productTypeKey"]) && !b["productTypeKey"].isString()) return false;
  if (has(b, "discountPercent") &&
      !(b["discountPercent"].isNumber() && std::isfinite(b["discountPercent"].asDouble())))
    return false;
  if (has(b, "qtyMin")) {
    const json::Value& v = b["qtyMin"];
    if (!v.isNumber() || !std::isfinite(v.asDouble()) || v.asDouble() != std::trunc(v.asDouble()) ||
        std::abs(v.asDouble()) > 2147483647)
      return false;
  }
  for (const char* k : {"priceIn", "priceOut", "marginPercent", "priceWholesale", "qty"})
    if (has(b, k) && !jsNumber(b[k])) return false;
  return attrsTypesOK(b);
}

UpdatePlan planUpdate(Products& p, net::Request& r, const User& u, json::Value& b, const json::Value& old) {
  const platform::Context& ctx = r.ctx;
  const std::string& br = u.BranchID;
  const std::string id = storedText(old, "id");

  const std::string ntinText = jsTrim(need(jsStringOr(b["ntin"])));
  std::string ntin;
  if (has(b, "ntin") && !ntinText.empty() && ntinText != jsTrim(storedText(old, "ntin"))) ntin = ntinText;

  std::string oktru;
  if (has(b, "nktFields")) {
    const json::Value& nf = b["nktFields"];
    if (!nf.isAnyObject() && !nf.isArray()) throw ErrUnsupported();
    std::string oldCode;
    if (auto o = jsonObject(member(old, "nktFields"))) oldCode = need(jsStringOr((*o)["oktru"]));
    const std::string newCode = nf.isAnyObject() ? need(jsStringOr(nf["oktru"])) : std::string();
    if (!newCode.empty() && newCode != oldCode && !jsTrim(newCode).empty() &&
        !oktruSelected(p, ctx, br, jsTrim(newCode)))
      oktru = jsTrim(newCode);
  }

  if (has(b, "qtyMin")) {
    const json::Value& v = b["qtyMin"];
    if (v.isNumber() && (std::isinf(v.asDouble()) || std::abs(std::trunc(v.asDouble())) > 2147483647))
      return refusal<UpdatePlan>(400, std::string(kQtyTooBig));
    if (!v.isNumber() || v.asDouble() != std::trunc(v.asDouble()))
      return refusal<UpdatePlan>(400, std::string(kQtyWhole));
  }
  attrsAsJSString(b);
  if (!fieldTypesOK(b)) throw ErrUnsupported();

  UpdatePlan plan;
  plan.ntin = ntin;
  plan.oktru = oktru;
  plan.gtin = b["gtin"];

  if (b["gtin"].isString() && !b["gtin"].asString().empty()) {
    const std::string code = jsTrim(b["gtin"].asString());
    if (code != jsTrim(storedText(old, "gtin"))) {
      std::string holder = codeInUse(p, ctx, br, code, id);
      if (!holder.empty()) return refusal<UpdatePlan>(409, codeHeldMsg(code, holder, false));
      plan.codes.push_back({code, false});
    }
  }

  if (has(b, "barcode")) {
    const std::string code = jsTrim(need(jsStringOr(b["barcode"])));
    const std::string storedNtin = storedText(old, "ntin");
    if (!code.empty() && (code == jsTrim(storedNtin) || code == ntinText)) {
      // The NTIN sent as the barcode: nothing to change.
    } else if (code != jsTrim(storedText(old, "barcode"))) {
      if (!storedNtin.empty())
        return refusal<UpdatePlan>(409, fmt::format("Штрихкод нельзя менять: товар зарегистрирован в Нацкаталоге "
                                                    "(NTIN {}). Добавьте новый код дополнительным штрихкодом.",
                                                    storedNtin));
      if (!storedText(old, "nktRequestId").empty())
        return refusal<UpdatePlan>(409, "Штрихкод нельзя менять: по нему подана заявка в Нацкаталог. Добавьте новый "
                                        "код дополнительным штрихкодом.");
      if (jsSlice(code, 64) != code) return refusal<UpdatePlan>(400, "Слишком длинный штрихкод (макс. 64 символа)");
      if (!code.empty()) {
        std::string holder = codeInUse(p, ctx, br, code, id);
        if (!holder.empty()) return refusal<UpdatePlan>(409, codeHeldMsg(code, holder, false));
        plan.codes.push_back({code, false});
      }
      plan.barcodeChanged = true;
      plan.newBarcode = code;
    }
  }

  if (truthy(b["productTypeKey"]) && !productTypeKnown(p, ctx, br, b["productTypeKey"]))
    return refusal<UpdatePlan>(400, "Неизвестный вид товара");

  std::optional<json::Map> kept;
  if (has(b, "attributes")) {
    ensureSystem(p, r, u);
    AttrCheck attrs = validateAttributes(p, ctx, br, b["attributes"], true);
    if (!attrs.errors.empty()) {
      UpdatePlan pl;
      pl.status = 422;
      pl.reply =
          json::Map{{"success", false}, {"message", attrs.errors.front()["message"]}, {"errors", attrs.errors}};
      return pl;
    }
    kept.emplace();
    for (const auto& kv : attrs.values)
      if (!reservedAttr(kv.K)) kept->set(kv.K, kv.V);
  }

  json::Map reserved = reservedColumns(p, b, false);

  std::string why;
  auto links = linksOf(b, why);
  if (!why.empty()) return refusal<UpdatePlan>(400, why);

  const json::Value categoryId = reserved["categoryId"], supplierId = reserved["supplierId"];
  why = referencesMsg(p, ctx, br, categoryId, supplierId, "Поставщик удалён — выберите другого или оставьте поле пустым");
  if (!why.empty()) return refusal<UpdatePlan>(400, why);

  const double storedIn = num(member(old, "priceIn")), storedOut = num(member(old, "priceOut"));
  std::optional<Pricing> price;
  if (has(b, "priceIn") || has(b, "priceOut") || has(b, "marginPercent")) {
    const json::Value in = has(b, "priceIn") ? b["priceIn"] : json::Value(storedIn);
    json::Value out;
    if (given(b, "priceOut"))
      out = b["priceOut"];
    else if (given(b, "marginPercent"))
      out = b["priceOut"];
    else
      out = storedOut;
    price = resolvePricing(in, out, b["marginPercent"]);
  }

  if (has(b, "isKit") || has(b, "kitItems") || has(b, "kitPriceMode")) {
    const bool wanted = has(b, "isKit") ? truthy(b["isKit"]) : truthy(member(old, "isKit"));
    if (wanted) {
      if (truthy(member(old, "modelId")))
        return refusal<UpdatePlan>(400, "Вид модели (размер/цвет) набором быть не может");
      KitChange kit;
      kit.isKit = true;
      kit.mode = "sum";
      if (has(b, "kitPriceMode")) {
        if (b["kitPriceMode"].isString() && b["kitPriceMode"].asString() == "fixed") kit.mode = "fixed";
      } else if (storedText(old, "kitPriceMode") == "fixed") {
        kit.mode = "fixed";
      }
      if (has(b, "kitItems")) {
        KitCheck check = validateKitInput(p, ctx, br, id, b["kitItems"]);
        if (!check.msg.empty()) return refusal<UpdatePlan>(400, check.msg);
        kit.rows = std::move(check.rows);
        kit.rowsGiven = true;
        if (kit.mode != "fixed") {
          const double in = price ? price->priceIn : storedIn;
          price = Pricing{in, check.sum, calcMargin(in, check.sum)};
        }
      }
      kit.zeroQty = asInt(member(old, "qty")) != 0;
      plan.kit = std::move(kit);
    } else if (truthy(member(old, "isKit"))) {
      plan.kit = KitChange{};
    }
  }

  if (price) {
    plan.priceIn = price->priceIn;
    plan.priceOut = price->priceOut;
    plan.priceChanged = storedIn != price->priceIn || storedOut != price->priceOut;
  }

  std::optional<double> wholesale;
  auto col = [&](const std::string& name, sqlitedb::Arg v) {
    plan.cols.push_back(name);
    plan.args.push_back(std::move(v));
  };
  if (has(b, "name")) col("name", argOf(b["name"]));
  for (const char* k : {"categoryId", "supplierId", "brand", "season", "size", "color", "catalogKey", "audience"})
    if (const json::Value* v = reserved.get(k)) col(snake(k), argOf(*v));
  if (has(b, "discountPercent")) col("discount_percent", decimalArg(b["discountPercent"].asDouble()));
  if (has(b, "priceWholesale")) {
    wholesale = wholesaleOf(b["priceWholesale"], true);
    col("price_wholesale", decimalOrNil(wholesale));
  }
  if (has(b, "trackExpiry")) col("track_expiry", truthy(b["trackExpiry"]));
  if (has(b, "qtyMin")) col("qty_min", static_cast<std::int64_t>(b["qtyMin"].asDouble()));
  if (has(b, "photoUrl")) col("photo_url", argOf(b["photoUrl"]));
  if (has(b, "gtin")) col("gtin", argOf(b["gtin"]));
  if (plan.barcodeChanged) col("barcode", nullable(plan.newBarcode));
  if (has(b, "productTypeKey"))
    col("product_type_key", truthy(b["productTypeKey"]) ? argOf(b["productTypeKey"]) : sqlitedb::Arg());
  if (has(b, "markingRequired")) col("marking_required", truthy(b["markingRequired"]));
  if (has(b, "shopHidden")) col("shop_hidden", truthy(b["shopHidden"]));
  for (const auto& [key, v] : links) col(snake(key), argOf(v));
  if (has(b, "nktFields")) col("nkt_fields", sqlitedb::RawJson{json::marshal(b["nktFields"])});
  if (kept) col("attributes", sqlitedb::RawJson{json::marshal(json::Value(*kept))});
  if (price) {
    col("price_in", decimalArg(price->priceIn));
    col("price_out", decimalArg(price->priceOut));
    col("margin_percent", decimalArg(price->margin));
  }
  if (!columnsFit(p, ctx, "products", plan.cols, fitValues(plan.args))) throw ErrUnsupported();

  if (has(b, "nktCategory")) plan.nktCat = nktCategoryFields(b["nktCategory"]);

  if (plan.priceChanged) {
    plan.priceComment = "Изменение цены";
    if (truthy(b["priceComment"])) {
      if (!b["priceComment"].isString()) throw ErrUnsupported();
      plan.priceComment = b["priceComment"].asString();
    }
  }

  if (b["name"].isString() && b["name"].asString() != storedText(old, "name"))
    plan.changes.set("name", json::Array{storedText(old, "name"), b["name"]});
  if (plan.priceChanged) {
    if (storedIn != plan.priceIn) plan.changes.set("priceIn", json::Array{storedIn, plan.priceIn});
    if (storedOut != plan.priceOut) plan.changes.set("priceOut", json::Array{storedOut, plan.priceOut});
  }
  if (has(b, "priceWholesale")) {
    const json::Value& sw = member(old, "priceWholesale");
    const json::Value before = sw.isNull() ? json::Value() : json::Value(num(sw));
    const json::Value after = wholesale ? json::Value(*wholesale) : json::Value();
    if (before != after) plan.changes.set("priceWholesale", json::Array{before, after});
  }

  // Until the national-catalogue code writer is built, a new NTIN is the
  // back end's to write: it must not be dropped.
  if (!plan.ntin.empty() && !p.nkt) throw ErrUnsupported();

  if (!has(b, "qty")) return plan;
  const auto q = jsNumber(b["qty"]);
  if (!q) throw ErrUnsupported();
  plan.qtyIgnored = std::isnan(*q) || std::trunc(*q) != static_cast<double>(asInt(member(old, "qty")));
  return plan;
}

void applyUpdate(Products& p, const platform::Context& ctx, const User& u, const json::Value& old,
                 const UpdatePlan& plan) {
  const std::string id = textOf(old, "id");
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    // Another till may have taken a code since planning; the write lock is
    // held from here to the commit.
    for (const auto& c : plan.codes) {
      std::string holder = codeInUse(tx, ctx, u.BranchID, c.code, id);
      if (!holder.empty()) throw HttpError(409, codeHeldMsg(jsTrim(c.code), holder, false));
    }
    if (!plan.cols.empty()) {
      std::string sets;
      for (const auto& c : plan.cols) sets += c + " = ?, ";
      sqlitedb::Args args = plan.args;
      args.emplace_back(id);
      tx.execv(ctx, "UPDATE products SET " + sets + "updated_at = UTC_TIMESTAMP(3) WHERE id = ?", args);
    }
    if (plan.kit && plan.kit->isKit) {
      std::int64_t stock = 0;
      if (plan.kit->zeroQty)
        if (auto row = tx.queryRow(ctx, "SELECT qty FROM products WHERE id = ?", id)) stock = (*row)[0].asInt();
      tx.exec(ctx,
              std::string("UPDATE products SET is_kit = 1, kit_price_mode = ?, marking_required = 0, updated_at = "
                          "UTC_TIMESTAMP(3)") +
                  (plan.kit->zeroQty ? ", qty = 0" : "") + " WHERE id = ?",
              plan.kit->mode, id);
      // The stock a kit no longer keeps leaves through a move, so that the
      // moves still add up to the quantity.
      if (stock != 0)
        tx.exec(ctx,
                "INSERT INTO stock_moves (uuid, branch_id, product_id, delta, reason, user_id, created_at) VALUES "
                "(?, ?, ?, ?, 'adjust', ?, UTC_TIMESTAMP(3))",
                uuid4(), u.BranchID, id, -stock, nullable(u.ID));
      if (plan.kit->rowsGiven) {
        tx.exec(ctx, "DELETE FROM product_kit_items WHERE kit_id = ?", id);
        for (const auto& k : plan.kit->rows)
          tx.exec(ctx, "INSERT INTO product_kit_items (id, kit_id, product_id, qty) VALUES (?, ?, ?, ?)",
                  mysqldb::NewID(), id, k.productID, k.qty);
      }
    } else if (plan.kit) {
      tx.exec(ctx, "UPDATE products SET is_kit = 0, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", id);
      tx.exec(ctx, "DELETE FROM product_kit_items WHERE kit_id = ?", id);
    }
    if (plan.nktCat && !plan.nktCat->empty()) {
      const json::Map& c = *plan.nktCat;
      tx.exec(ctx, "SAVEPOINT nkt_category");
      try {
        tx.exec(ctx,
                "UPDATE products SET nkt_category_code = ?, nkt_category_name = ?, nkt_category_path = ?, updated_at = "
                "UTC_TIMESTAMP(3) WHERE id = ?",
                argOf(member(json::Value(c), "nktCategoryCode")), argOf(member(json::Value(c), "nktCategoryName")),
                sqlitedb::RawJson{json::marshal(member(json::Value(c), "nktCategoryPath"))}, id);
        tx.exec(ctx, "RELEASE SAVEPOINT nkt_category");
      } catch (const std::exception& e) {
        platform::logf("[NKT] категория не записана: {}", e.what());
        tx.exec(ctx, "ROLLBACK TO SAVEPOINT nkt_category");
        tx.exec(ctx, "RELEASE SAVEPOINT nkt_category");
      }
      if (p.nkt) p.nkt->autoCatalogFromNkt(p, ctx, &tx, id, member(json::Value(c), "nktCategoryCode"));
    }
    if (plan.barcodeChanged) {
      const std::string oldCode = jsTrim(textOf(old, "barcode"));
      tx.exec(ctx, "UPDATE product_barcodes SET is_primary = 0 WHERE product_id = ? AND is_primary = 1", id);
      if (!oldCode.empty()) upsertBarcode(tx, ctx, id, oldCode, false);
      if (!plan.newBarcode.empty()) upsertBarcode(tx, ctx, id, plan.newBarcode, true);
      tx.exec(ctx,
              "UPDATE products SET code_conflict = NULL, code_checked_at = NULL, updated_at = UTC_TIMESTAMP(3) WHERE "
              "id = ?",
              id);
    }
    if (plan.priceChanged)
      tx.exec(ctx,
              "INSERT INTO product_price_history (id, product_id, price_in, price_out, changed_by_user_id, comment, "
              "changed_at) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
              mysqldb::NewID(), id, decimalArg(plan.priceIn), decimalArg(plan.priceOut), nullable(u.ID),
              plan.priceComment);
  });
  if (plan.barcodeChanged)
    audit(p, ctx, "product.barcode_change", "product", id, u,
          json::Value(json::Map{{"from", member(old, "barcode")}, {"to", plan.newBarcode}}));
  audit(p, ctx, "product.update", "product", id, u,
        plan.changes.empty() ? std::nullopt : std::optional<json::Value>(json::Map{{"changes", plan.changes}}));
}

void update(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    auto old = one(r.ctx, p.db(), "SELECT * FROM products WHERE id = ? AND branch_id = ? LIMIT 1", r.pathValue("id"),
                   u.BranchID);
    if (!old) return bad(w, 404, "Товар не найден");
    UpdatePlan plan;
    try {
      plan = planUpdate(p, r, u, b.obj, *old);
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, b.raw);
    }
    if (plan.status != 0) return writeJSON(w, plan.status, plan.reply);
    const std::string id = textOf(*old, "id");
    applyUpdate(p, r.ctx, u, *old, plan);
    if (!plan.ntin.empty() && p.nkt) {
      json::Map codes{{"ntin", plan.ntin}};
      if (plan.gtin.isString() && !plan.gtin.asString().empty()) codes.set("gtin", plan.gtin);
      CodeOpts opts;
      opts.status = "existingProductSelected";
      opts.source = "card";
      opts.branchID = u.BranchID;
      p.nkt->applyCodes(p, r.ctx.detached(), id, codes, opts);
    }
    if (!plan.oktru.empty() && p.nkt) {
      try {
        p.nkt->addSelectedOktruQuiet(p, r.ctx.detached(), u.BranchID, plan.oktru);
      } catch (const std::exception&) {
      }
    }
    json::Value row = reread(p, r.ctx, id);
    logDiff(p, r.ctx, u, id, *old, row);
    changed(p, u.BranchID);
    std::string message = "Товар обновлён";
    if (plan.qtyIgnored)
      message = fmt::format("Товар обновлён. Остаток оставлен {}: он меняется приходом или инвентаризацией",
                            asInt(member(*old, "qty")));
    writeJSON(w, 200, json::Map{{"success", true}, {"message", message}, {"data", std::move(row)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
