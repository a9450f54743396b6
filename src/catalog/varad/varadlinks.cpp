// Links of marketplace SKUs to products: the link and alias rows, the
// re-plan of the open orders of the SKU and the sales of orders sold before,
// the catalogue key from the marketplace category, and the two link routes.
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/treenorm.h"
#include "catalog/product/producttree.h"
#include "catalog/varad/varadactions.h"
#include "catalog/varad/varadorders.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Matches by exact string equality on each item's "sku". Items that are not objects and "sku"
// values that are not strings are skipped, so an empty or all-foreign list gives false.
bool holdsSku(const json::Array& items, const std::string& sku) {
  for (const auto& it : items) {
    const json::Value* s = it.isAnyObject() ? it.get("sku") : nullptr;
    if (s && s->isString() && s->asString() == sku) return true;
  }
  return false;
}

// The condition is spliced into the SQL as text, so callers pass only fixed literal conditions and
// bind just the branch. Rows come oldest id first and are capped at 100 per call. Orders beyond
// the first hundred that match are not seen by that call.
json::Array orderRows(Products& p, const platform::Context& ctx, const std::string& branch, const char* condition) {
  return rowsAsMaps(ctx, p.db(),
                    std::string("SELECT * FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND ") + condition +
                        " ORDER BY id ASC LIMIT 100",
                    branch);
}

// Zero or negative on either side means the price is unknown, and the answer is null. For example,
// 5000 against 4800 gives {varadPrice: 5000, ourPrice: 4800}, while 0 against 4800 gives null.
// Equality is an exact double comparison.
json::Value priceMismatch(double varadPrice, double ourPrice) {
  if (varadPrice > 0 && ourPrice > 0 && varadPrice != ourPrice)
    return json::Map{{"varadPrice", varadPrice}, {"ourPrice", ourPrice}};
  return json::Value();
}

// Gives 0 when the product row is missing or the query throws. priceMismatch then reads 0 as "no
// price", so a lookup failure never fails the route.
double ourPrice(Products& p, const platform::Context& ctx, const std::string& productId) {
  try {
    if (auto r = p.db().queryRow(ctx, "SELECT price_out FROM products WHERE id = ?", productId)) return (*r)[0].asDouble();
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace

// Fills an empty catalogue key from the marketplace category. The category is normalised with
// treeNorm and looked up in the tree's byVarad map. An empty category, an unmapped category, a
// missing product or a product that already has a non-empty catalog_key all leave the data
// untouched.
void applyCategoryFromVarad(Products& p, const platform::Context& ctx, const std::string& productId,
                            const std::string& category) {
  auto t = tree(p);
  if (category.empty()) return;
  auto hit = t->byVarad.find(treeNorm(category));
  if (hit == t->byVarad.end()) return;
  auto row = p.db().queryRow(ctx, "SELECT catalog_key, audience, model_id FROM products WHERE id = ?", productId);
  if (!row) return;
  if (!(*row)[0].isNull() && !(*row)[0].asText().empty()) return;
  // Audience is written only when the mapping carries one and the product's audience is null or
  // empty. The SET text and the arguments both depend on this flag and must stay in step.
  const bool setAudience = hit->second.audience && ((*row)[1].isNull() || (*row)[1].asText().empty());
  const std::string sets = setAudience ? "catalog_key = ?, audience = ?" : "catalog_key = ?";
  // Builds arguments in placeholder order: key, then audience if set, then the row id. The same
  // builder serves both the product and the model update.
  auto argsFor = [&](const std::string& id) {
    std::vector<sqlitedb::Arg> a;
    a.emplace_back(hit->second.key);
    if (setAudience) a.emplace_back(*hit->second.audience);
    a.emplace_back(id);
    return a;
  };
  p.db().execv(ctx, "UPDATE products SET " + sets + ", updated_at = UTC_TIMESTAMP(3) WHERE id = ?", argsFor(productId));
  // The product's model gets the same key, but only where the model's catalog_key IS NULL. A model
  // that already has a key keeps it.
  if (!(*row)[2].isNull() && !(*row)[2].asText().empty()) {
    const auto args = argsFor((*row)[2].asText());
    p.db().execv(ctx,
                 "UPDATE product_models SET " + sets +
                     ", updated_at = UTC_TIMESTAMP(3) WHERE id = ? AND catalog_key IS NULL",
                 args);
  }
}

// Points the SKU at the product within the branch; a product outside the branch gives 404. Link
// rows are written first, each statement on its own. Then the open orders holding the SKU are
// re-planned, and completed orders without a sale are turned into sales. The result counts newly
// held orders and created sales.
SkuLinkResult upsertSkuLink(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& sku,
                            const std::string& productId, const json::Value* category) {
  const auto& db = p.db();
  auto prod = db.queryRow(ctx, "SELECT id, name FROM products WHERE id = ? AND branch_id = ?", productId, branch);
  if (!prod) throw KErr(404, "Товар не найден");
  const std::string name = (*prod)[1].isNull() ? std::string() : (*prod)[1].asText();
  auto link = one(ctx, db, "SELECT * FROM varad_product_links WHERE product_id = ? LIMIT 1", productId);
  // Other products' links carrying this SKU lose it and are disabled, except links in 'card' mode,
  // which keep it. Aliases of the SKU to other products are deleted. After this, the SKU resolves
  // only to this product or to a card link.
  db.exec(ctx,
          "UPDATE varad_product_links SET varad_sku = NULL, enabled = 0, updated_at = UTC_TIMESTAMP(3) WHERE branch_id = ? "
          "AND varad_sku = ? AND product_id <> ? AND mode <> 'card'",
          branch, sku, productId);
  db.exec(ctx, "DELETE FROM varad_sku_aliases WHERE branch_id = ? AND sku = ? AND product_id <> ?", branch, sku, productId);
  const json::Value linkSku = link ? member(*link, "varadSku") : json::Value();
  // When the product already has a link under a different non-empty SKU, the new SKU becomes an
  // alias and the link's own SKU is kept. ON DUPLICATE KEY re-points an existing alias row to this
  // product.
  if (link && truthy(linkSku) && !(linkSku.isString() && linkSku.asString() == sku)) {
    db.exec(ctx,
            "INSERT INTO varad_sku_aliases (id, branch_id, sku, product_id, created_at) VALUES (?, ?, ?, ?, "
            "UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE product_id = VALUES(product_id)",
            mysqldb::NewID(), branch, sku, productId);
  } else {
    std::optional<std::string> store;
    // A category is stored only when one is given and the link has none yet, so the first category
    // recorded wins.
    if (category && truthy(*category) && (!link || !truthy(member(*link, "varadCategory"))))
      store = jsAnyString(*category);
    if (!link) {
      db.exec(ctx,
              "INSERT INTO varad_product_links (id, branch_id, product_id, varad_sku, enabled, mode, attached_at, "
              "varad_category, created_at, updated_at) VALUES (?, ?, ?, ?, 1, 'offer', UTC_TIMESTAMP(3), ?, "
              "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
              mysqldb::NewID(), branch, productId, sku, store ? sqlitedb::Arg(*store) : sqlitedb::Arg());
    } else {
      // An existing mode is kept; an empty mode becomes 'offer'. attached_at keeps its first value
      // through COALESCE.
      const std::string mode = textOf(*link, "mode").empty() ? std::string("offer") : textOf(*link, "mode");
      std::string sql =
          "UPDATE varad_product_links SET varad_sku = ?, enabled = 1, mode = ?, attached_at = COALESCE(attached_at, "
          "UTC_TIMESTAMP(3))";
      std::vector<sqlitedb::Arg> args{sqlitedb::Arg(sku), sqlitedb::Arg(mode)};
      if (store) {
        sql += ", varad_category = ?";
        args.emplace_back(*store);
      }
      sql += ", updated_at = UTC_TIMESTAMP(3) WHERE product_id = ?";
      args.emplace_back(productId);
      db.execv(ctx, sql, args);
    }
    // The category applied is the newly stored one, or else the link's earlier category. A failure
    // here is only logged, so the link itself stands.
    std::optional<std::string> apply = store;
    if (!apply && link && truthy(member(*link, "varadCategory"))) apply = jsAnyString(member(*link, "varadCategory"));
    if (apply) {
      try {
        applyCategoryFromVarad(p, ctx, productId, *apply);
      } catch (const std::exception& e) {
        platform::logf("[КАТАЛОГ] категория из Varad для «{}»: {}", name, e.what());
      }
    }
    // The SKU is now the link's own SKU, so an alias of it to this same product would be redundant
    // and is removed.
    db.exec(ctx, "DELETE FROM varad_sku_aliases WHERE branch_id = ? AND sku = ? AND product_id = ?", branch, sku,
            productId);
  }

  SkuLinkResult out;
  // The open orders that hold the SKU are planned and held again.
  const json::Array open = orderRows(p, ctx, branch, "local_status IN ('received', 'reserved', 'accepted', 'assembled')");
  for (const auto& row : open) {
    const KOrder o = parseOrder(row);
    auto items = payloadItems(o.payload);
    // An open order without an items array makes the whole call throw, after the link rows above
    // were already written.
    if (!items) throw ErrUnsupported();
    if (!holdsSku(*items, sku)) continue;
    const SkuMap map = mapSkus(p, ctx, branch, itemSkus(*items));
    const ResPlan plan = planReservation(*items, map);
    const json::Array enriched = enrichItems(*items, map);
    const bool handed = handedOver(o.payload);
    // A new hold is tried only when the plan covers every line and the order has not been handed
    // over.
    const bool hold = plan.ok && !handed;
    const std::string local = rowText(o.row, "localStatus");
    bool held = false;
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // The order's previous reservation is released first, inside the same transaction, so the
      // stock it held is free again for the new plan.
      releaseReservation(ctx, tx, o);
      json::Array shortages;
      std::optional<KRes> missed;
      if (hold) {
        missed = holdReservation(ctx, tx, plan.reservations, rowText(o.row, "externalOrderId"));
        held = !missed;
      }
      // Shortages are empty when the order is held or handed over. If holdReservation reports a
      // missed reservation, the shortages come from outOfStockNote. Otherwise they are the plan's
      // own shortages.
      if (held || handed)
        shortages = {};
      else if (missed)
        shortages = outOfStockNote(ctx, tx, *missed, enriched);
      else
        shortages = plan.shortages;
      // Only the pair received and reserved moves: received becomes reserved when held, and
      // reserved falls back to received when not held. Accepted and assembled keep their status.
      std::string next = local;
      if (local == "received" && held) next = "reserved";
      if (local == "reserved" && !held) next = "received";
      json::Value payload = withKey(o.payload, "items", enriched);
      payload = withKey(std::move(payload), "shortages", std::move(shortages));
      // reserved_at and the stored reservations are set only when held; otherwise both become
      // NULL.
      tx.exec(ctx,
              "UPDATE channel_orders SET local_status = ?, reservations = ?, reserved_at = " +
                  std::string(held ? "UTC_TIMESTAMP(3)" : "NULL") +
                  ", payload = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
              next, held ? sqlitedb::Arg(resArg(plan.reservations)) : sqlitedb::Arg(), jsonArg(payload),
              rowText(o.row, "id"));
    });
    if (held) ++out.reserved;
  }
  // Orders handed out before the link get their sale now.
  const json::Array sold = orderRows(p, ctx, branch, "local_status = 'completed' AND sale_id IS NULL");
  // Each matching completed order without a sale gets its items re-enriched and its shortages
  // cleared. This happens even when some lines are still unmatched.
  for (const auto& row : sold) {
    const KOrder o = parseOrder(row);
    auto items = payloadItems(o.payload);
    if (!items) throw ErrUnsupported();
    if (!holdsSku(*items, sku)) continue;
    const SkuMap map = mapSkus(p, ctx, branch, itemSkus(*items));
    const json::Array enriched = enrichItems(*items, map);
    json::Value payload = withKey(o.payload, "items", enriched);
    payload = withKey(std::move(payload), "shortages", json::Array{});
    db.exec(ctx, "UPDATE channel_orders SET payload = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", jsonArg(payload),
            rowText(o.row, "id"));
    // A sale is attempted only when every enriched line has a truthy productId. An empty item list
    // leaves all true.
    bool all = true;
    for (const auto& it : enriched) {
      const json::Value* pid = it.isAnyObject() ? it.get("productId") : nullptr;
      if (!pid || !truthy(*pid)) all = false;
    }
    if (!all) continue;
    // Each order's failure is logged, and the loop goes on to the rest. fiscalized counts only
    // results that carry a saleId.
    try {
      json::Value r = completeOrderToSale(p, ctx, branch, rowText(o.row, "id"));
      if (truthy(member(r, "saleId"))) ++out.fiscalized;
    } catch (const std::exception& e) {
      platform::logf("[VARAD-ORDERS] чек по ранее проданному {}: {}", rowText(o.row, "externalOrderId"), e.what());
    }
  }
  return out;
}

// Links the SKU of one line in the given order to a product. The text lambda turns a missing field
// into "", rejects objects and arrays, and reads other values through jsStrOrFalsy.
void varadLink(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u) {
  auto text = [&](const char* k) {
    const json::Value* v = b.obj.isAnyObject() ? b.obj.get(k) : nullptr;
    if (!v) return std::string();
    if (v->isAnyObject() || v->isArray()) throw ErrUnsupported();
    return jsStrOrFalsy(*v).value_or(std::string());
  };
  const std::string sku = text("sku"), productId = text("productId");
  const std::string id = r.pathValue("id");
  SkuLinkResult res;
  json::Value item;
  try {
    const KOrder o = orderOrFail(p, r.ctx, id, u.BranchID);
    auto items = payloadItems(o.payload);
    if (!items) throw ErrUnsupported();
    const json::Value* found = nullptr;
    // An empty SKU skips the search and ends in the 400 below. A null item met before the match
    // throws ErrUnsupported.
    if (!sku.empty())
      for (const auto& it : *items) {
        if (it.isNull()) throw ErrUnsupported();
        const json::Value* s = it.isAnyObject() ? it.get("sku") : nullptr;
        if (s && s->isString() && s->asString() == sku) {
          found = &it;
          break;
        }
      }
    if (!found) throw KErr(400, "В заказе нет позиции с таким артикулом");
    item = *found;
    const json::Value* cat = item.get("category");
    // The line's category is passed on only when truthy, so a falsy category never overwrites
    // anything.
    res = upsertSkuLink(p, r.ctx, u.BranchID, sku, productId, cat && truthy(*cat) ? cat : nullptr);
  } catch (const std::exception& e) {
    // Every failure inside the try, the 404 and 400 KErr included, goes to varadFail with 502
    // given.
    return varadFail(p, w, r, b.raw, e, 502);
  }
  const double vp = numProp(item, "basePrice");
  // A missing or non-numeric basePrice becomes 0, which yields no mismatch.
  const json::Value mismatch = priceMismatch(std::isnan(vp) ? 0 : vp, ourPrice(p, r.ctx, productId));
  audit(p, r.ctx, "varad_order.link", "", id, u, json::Value(json::Map{{"sku", sku}, {"productId", productId}}));
  std::string msg = "Привязано";
  if (res.reserved > 0) msg += "; товар отложен по " + std::to_string(res.reserved) + " заказ(ам)";
  if (res.fiscalized > 0) msg += "; по " + std::to_string(res.fiscalized) + " ранее проданным создан чек — уйдёт в ОФД";
  msg += "; новые заказы с этим артикулом будут находить товар сами";
  ok(w, 200,
     json::Map{{"linked", true},
               {"sku", sku},
               {"productId", productId},
               {"reservedOrders", res.reserved},
               {"fiscalized", res.fiscalized},
               {"priceMismatch", mismatch}},
     msg);
}

// Links from the marketplace catalogue screen rather than from an order. A missing or falsy SKU or
// productId gives 400, and a productId that is not a string throws. The marketplace price is taken
// from the first catalogue row, or 0 when there is none. No category is passed.
void varadCatalogLink(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u) {
  const json::Value* skuV = b.obj.isAnyObject() ? b.obj.get("sku") : nullptr;
  const json::Value* pidV = b.obj.isAnyObject() ? b.obj.get("productId") : nullptr;
  if (!skuV || !truthy(*skuV) || !pidV || !truthy(*pidV)) return bad(w, 400, "Нужны артикул и товар");
  auto sku = jsStr(*skuV);
  if (!sku || !pidV->isString()) throw ErrUnsupported();
  const std::string productId = pidV->asString();
  double price = 0;
  if (auto row = p.db().queryRow(r.ctx, "SELECT price FROM varad_catalog_items WHERE branch_id = ? AND sku = ? LIMIT 1",
                                 u.BranchID, *sku))
    price = (*row)[0].asDouble();
  SkuLinkResult res;
  try {
    res = upsertSkuLink(p, r.ctx, u.BranchID, *sku, productId, nullptr);
  } catch (const std::exception& e) {
    return varadFail(p, w, r, b.raw, e, 500);
  }
  audit(p, r.ctx, "varad.catalog_link", "", *sku, u);
  std::string msg = "Привязано";
  if (res.reserved > 0) msg += "; заказы перематчились: " + std::to_string(res.reserved);
  if (res.fiscalized > 0) msg += "; чеков по ранее проданным: " + std::to_string(res.fiscalized);
  ok(w, 200,
     json::Map{{"reservedOrders", res.reserved},
               {"fiscalized", res.fiscalized},
               {"priceMismatch", priceMismatch(price, ourPrice(p, r.ctx, productId))}},
     msg);
}

}  // namespace catalog
