/*
 * Turns a single product into a model with variants (convert) and folds a model back into one
 * product (merge). Each runs as one transaction that returns its refusal as a value instead of
 * throwing it. Inside the transaction every check runs before the first write, and the first
 * failed check becomes a Refusal that the handler writes once the transaction has returned.
 * ErrUnsupported from anywhere hands the request to toLegacy with its raw body. convertRow builds
 * each variant's column set from the request with the source product as fallback, and the barcode
 * rules come from modelcodes. The audit entry and the change notice follow only a transaction that
 * ends without a refusal.
 */
#include "catalog/models/modelsplit.h"

#include <fmt/format.h>

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/shortcode.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/stockops.h"
#include "catalog/models/modelcodes.h"
#include "catalog/product/columnsfit.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// The body keys whose model columns a split fills, in order.
const char* const kConvertKeys[] = {"categoryId",     "brand",           "season", "catalogKey", "audience",
                                    "supplierId",     "productTypeKey",  "markingRequired", "gtin", "barcode"};

// How an absent key is copied from the product row p.
std::string convertCopy(const std::string& col) {
  // convertCopy("brand") gives "p.brand". A NULL marking flag becomes 0, and an empty copied
  // barcode becomes NULL rather than ''.
  if (col == "marking_required") return "COALESCE(p.marking_required, 0)";
  if (col == "barcode") return "NULLIF(p.barcode, '')";
  return "p." + col;
}

// The national-catalogue columns of a product, which the new model takes
// from the product so that its source variant keeps them.
const char* const kNktCols[] = {"ntin",           "ntin_assigned_at", "xtin",           "xtin_assigned_at",
                                "xtin_expires_at", "nkt_request_id",   "nkt_status",     "nkt_comment",
                                "nkt_fields",      "nkt_category_code", "nkt_category_name", "nkt_category_path",
                                "code_conflict",   "code_checked_at"};

// A value that is not a number, or is infinite, raises ErrUnsupported; NaN reads as 0.
double finiteNumber(const json::Value& v) {
  auto n = jsNumber(v);
  if (!n || std::isinf(*n)) throw ErrUnsupported();
  return std::isnan(*n) ? 0 : *n;
}

// A variant's share of the stock: truncated toward zero, negatives kept.
std::int64_t shareOf(const json::Value& v) {
  // Truncation keeps the sign, so 3.9 gives 3 and -2.5 gives -2. A magnitude beyond the 32-bit
  // signed maximum raises ErrUnsupported.
  auto n = jsNumber(member(v, "qty"));
  if (!n || std::isinf(*n)) throw ErrUnsupported();
  if (std::isnan(*n)) return 0;
  const double t = std::trunc(*n);
  if (std::fabs(t) > 2147483647.0) throw ErrUnsupported();
  return static_cast<std::int64_t>(t);
}

std::string textOrEmpty(const json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// What a write decided before writing: an answer of its own, or nothing.
struct Refusal {
  // Status 0 means no refusal. The handlers test this after the transaction to choose between this
  // answer and the success path.
  int status = 0;
  json::Value body;
};
Refusal refuse(int status, const std::string& message) {
  return {status, json::Map{{"success", false}, {"message", message}}};
}

// Empty strings and repeats are skipped, which keeps first-seen order: S, M, S gives S, M.
void addUnique(std::vector<std::string>& list, const std::string& s) {
  if (s.empty()) return;
  for (const auto& x : list)
    if (x == s) return;
  list.push_back(s);
}

// Items are separated by ", ", so {"S", "M"} gives "S, M".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

variantData convertRow(const json::Value& variant, const std::string& modelName, const json::Value& product) {
  json::Map copy;
  // qty is set by the caller from the checked share. qtyMin, priceWholesale and discountPercent
  // are resolved below with the product as fallback. The other three listed keys are not copied at
  // all.
  if (const json::Map* m = variant.ifMap()) {
    for (const auto& kv : *m)
      if (!oneOf(kv.K, {"qty", "qtyMin", "varadUrl", "shopHidden", "instagramUrl", "priceWholesale", "discountPercent"}))
        copy.set(kv.K, kv.V);
  } else if (variant.isAnyObject()) {
    // An object that is not a map raises ErrUnsupported; a variant that is not an object leaves
    // copy empty.
    throw ErrUnsupported();
  }
  VariantRead vr = variantFields(json::Value(std::move(copy)), modelName);
  variantData d = std::move(vr.data);
  const json::Value* ws = variant.get("priceWholesale");
  const double wholesale = finiteNumber(ws ? *ws : json::Value());
  const json::Value pw = member(product, "priceWholesale");
  // A positive wholesale price on the variant wins, else the product's numeric one, else NULL. For
  // example, variant 0 with product 150 gives 150.
  d.set.push_back({"price_wholesale", wholesale > 0       ? sqlitedb::Arg(decimalArg(wholesale))
                                      : pw.isNumber()     ? sqlitedb::Arg(decimalArg(pw.asDouble()))
                                                          : sqlitedb::Arg()});
  // A discountPercent key on the variant overrides the product's value; only an absent key falls
  // back to the product.
  if (const json::Value* dp = variant.get("discountPercent")) {
    d.set.push_back({"discount_percent", decimalArg(finiteNumber(*dp))});
  } else {
    const json::Value pd = member(product, "discountPercent");
    d.set.push_back({"discount_percent", pd.isNumber() ? sqlitedb::Arg(decimalArg(pd.asDouble())) : sqlitedb::Arg()});
  }
  if (const json::Value* qm = variant.get("qtyMin")) {
    // qtyMin is truncated and floored at 0, so 5.9 gives 5 and -3.7 gives 0.
    const double n = std::max(0.0, std::trunc(finiteNumber(*qm)));
    if (n > 2147483647) throw ErrUnsupported();
    d.set.push_back({"qty_min", static_cast<std::int64_t>(n)});
  } else {
    d.set.push_back({"qty_min", asInt(member(product, "qtyMin"))});
  }
  return d;
}

void modelConvert(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body body = readBody(r);
  if (!body.ok) return toLegacy(p, w, r, body.raw);
  // The product id arrives in the route's action segment.
  const std::string productId = r.pathValue("action");
  const json::Value& b = body.obj;
  const bool force = forced(r, b);
  // The reads, every check, the choice of fresh codes and the writes share
  // one immediate transaction, so two requests cannot take one code; the
  // answers come in the same order as the checks.
  struct Done {
    Refusal refusal;
    std::string modelId;
    json::Value details;
  };
  // Each attempt reruns the whole transaction with a new model id and short code. Up to four
  // attempts are made when the failure is a duplicate short code; any other failure is answered at
  // once.
  for (int attempt = 1;; ++attempt) {
    Done done;
    try {
      done = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        Done o;
        auto prod = one(r.ctx, tx, "SELECT * FROM products WHERE id = ? AND branch_id = ? LIMIT 1", productId, u.BranchID);
        if (!prod) return o.refusal = refuse(404, "Товар не найден"), o;
        const json::Value active = member(*prod, "isActive");
        // isActive must be the boolean true; any other value, such as the number 1, is refused as
        // archived.
        if (!(active.isBool() && active.asBool()))
          return o.refusal = refuse(400, "Товар в архиве — сначала верните его из архива"), o;
        if (truthy(member(*prod, "modelId")))
          return o.refusal = refuse(400, "Товар уже входит в модель — разделить можно только одиночную карточку"), o;
        auto variants = variantList(member(b, "variants"));
        if (!variants) throw ErrUnsupported();
        if (variants->empty()) return o.refusal = refuse(400, "Добавьте хотя бы один вариант (размер или цвет)"), o;
        // Exactly one variant must carry the source product's id, and no variant may carry another
        // id; variants without an id become new products. Ids [source, none, none] pass, but a
        // second variant with the source id does not.
        int own = 0, other = 0;
        for (const auto& v : *variants) {
          const json::Value id = member(v, "id");
          if (!truthy(id)) continue;
          (id.asString() == productId ? own : other) += 1;
        }
        if (own != 1 || other != 0) return o.refusal = refuse(400, "Ровно один вариант должен быть исходной карточкой товара"), o;
        // With no model yet, no variants are excluded by model. The source product is excluded so
        // its own codes raise no clash, and the general code is checked separately below.
        if (std::string m = checkBarcodes(r.ctx, dbtx(tx), u.BranchID, *variants, "", productId, ""); !m.empty())
          return o.refusal = refuse(400, m), o;
        std::vector<std::int64_t> shares;
        std::int64_t spread = 0;
        for (const auto& v : *variants) {
          shares.push_back(shareOf(v));
          spread += shares.back();
        }
        // The source stock must equal the sum of the shares unless forced. Stock 10 against shares
        // 4 and 5 answers 409 with productQty 10 and totalQty 9.
        const std::int64_t stock = asInt(member(*prod, "qty"));
        if (stock != spread && !force) {
          o.refusal.status = 409;
          o.refusal.body = json::Map{
              {"success", false},
              {"message", fmt::format("Остаток исходного товара {} шт, по вариантам разложено {} шт — суммы должны "
                                      "сойтись. Поправьте остатки или подтвердите расхождение.",
                                      stock, spread)},
              {"errors", json::Map{{"productQty", stock}, {"totalQty", spread}}}};
          return o;
        }
        const json::Value bodyName = member(b, "name");
        // A truthy body name wins over the product's name. The trimmed result is tested for
        // emptiness only after the header has been read.
        auto nameText = jsStr(truthy(bodyName) ? bodyName : member(*prod, "name"));
        if (!nameText) throw ErrUnsupported();
        const std::string name = jsTrim(*nameText);
        const ModelHeader mh = modelHeader(p, b, [](const std::string&) { return true; });

        // The model's columns: taken values ("?") and copies from the product.
        std::vector<std::string> cols{"id", "branch_id", "short_code", "name"}, exprs{"?", "?", "?", "?"};
        o.modelId = mysqldb::NewID();
        // args holds one value for each "?" in exprs, in the same order. The product id appended
        // last binds the WHERE of the INSERT ... SELECT, so every p. expression reads from that
        // product's row.
        sqlitedb::Args args{o.modelId, u.BranchID, shortCode(), name};
        Header taken{{"name", name}};
        for (const auto& c : mh.header) {
          // A header column is written from the body only for axes, or for a convert key that the
          // body actually sends.
          bool take = c.col == "axes";
          for (const char* k : kConvertKeys)
            if (c.col == snake(k) && b.get(k)) take = true;
          if (!take) continue;
          cols.push_back(c.col);
          exprs.emplace_back("?");
          args.push_back(c.val);
          taken.push_back(c);
        }
        // Convert keys absent from the body are copied from the product row by the same INSERT
        // instead of being bound as values.
        for (const char* k : kConvertKeys)
          if (!b.get(k)) {
            cols.push_back(snake(k));
            exprs.push_back(convertCopy(snake(k)));
          }
        for (const char* c : {"photo_url", "photo_path"}) {
          cols.emplace_back(c);
          exprs.push_back(std::string("p.") + c);
        }
        for (const char* c : kNktCols) {
          cols.emplace_back(c);
          exprs.push_back(std::string("p.") + c);
        }
        // The general code is the header's barcode when the body has a barcode key, else the
        // product's own barcode.
        const std::string general = b.get("barcode") ? headerBarcode(mh.header) : textOrEmpty(member(*prod, "barcode"));
        if (name.empty()) return o.refusal = refuse(400, "Укажите название модели"), o;
        // The source product is excluded, because its code moving to the model is allowed.
        if (!general.empty())
          if (std::string m = generalCodeInUse(r.ctx, dbtx(tx), u.BranchID, general, "", productId); !m.empty())
            return o.refusal = refuse(400, m), o;
        std::vector<variantData> rows;
        for (size_t i = 0; i < variants->size(); ++i) {
          const json::Value& v = (*variants)[i];
          // Only new variants are refused for reusing the general code. The source variant may
          // still carry it, because its code is replaced below.
          if (!truthy(member(v, "id")) && !general.empty() && codeText(member(v, "barcode")) == general)
            return o.refusal = refuse(400, fmt::format("Штрихкод {} — генеральный код модели, у варианта должен быть свой",
                                                       general)),
                   o;
          variantData d = convertRow(v, name, *prod);
          d.qty = shares[i];
          // Each variant's values must fit the products columns; otherwise the whole request goes
          // to toLegacy.
          if (!columnsFit(p, r.ctx, "products", headerCols(d.set), headerValues(d.set))) throw ErrUnsupported();
          rows.push_back(std::move(d));
        }
        // The model row is tested with the taken columns plus the general code, or with a NULL
        // barcode when there is no general code.
        Header fit = taken;
        fit = setBarcode(std::move(fit), general);
        if (general.empty())
          for (auto& c : fit)
            if (c.col == "barcode") c.val = sqlitedb::Arg();
        if (!columnsFit(p, r.ctx, "product_models", headerCols(fit), headerValues(fit))) throw ErrUnsupported();

        std::string colList, exprList;
        for (size_t i = 0; i < cols.size(); ++i) {
          colList += (i ? ", " : "") + cols[i];
          exprList += (i ? ", " : "") + exprs[i];
        }
        args.emplace_back(productId);
        tx.execv(r.ctx,
                 "INSERT INTO product_models (" + colList + ", created_at, updated_at) SELECT " + exprList +
                     ", UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) FROM products p WHERE p.id = ?",
                 args);
        const std::string ownGtin = textOrEmpty(member(*prod, "gtin"));
        for (auto& d : rows) {
          // A row without an id is a new variant. It is inserted under the model, and gets a stock
          // move only when its share is nonzero.
          if (d.id.empty()) {
            const std::string id = insertVariant(r.ctx, tx, o.modelId, u.BranchID, d);
            if (d.qty != 0) addMove(r.ctx, tx, u.BranchID, id, d.qty, "model", o.modelId, u.ID);
            continue;
          }
          // The source variant may not keep an empty code or the general code, which now belongs
          // to the model. It gets a fresh internal code, drawn inside this transaction so the draw
          // sees the writes made so far.
          for (auto& c : d.set)
            if (c.col == "barcode" && (c.val.isNull() || c.val.textValue().empty() || c.val.textValue() == general))
              c.val = sqlitedb::Arg(freshInternalBarcode(p, r.ctx, dbtx(tx), u.BranchID));
          // The general code is also removed from the source's extra codes, and its gtin is
          // cleared when it equals that code, so the code remains only on the model.
          if (!general.empty())
            tx.exec(r.ctx, "DELETE FROM product_barcodes WHERE product_id = ? AND barcode = ?", productId, general);
          std::vector<std::string> extra;
          if (!ownGtin.empty() && ownGtin == general) extra.emplace_back("p.gtin = NULL");
          extra.emplace_back("p.model_id = ?");
          writeVariantRow(r.ctx, tx, o.modelId, productId, d.set, extra, {sqlitedb::Arg(o.modelId)});
          // The source's stock is set to its checked share rather than changed by a difference.
          setStock(r.ctx, tx, productId, d.qty, "model", o.modelId, u.ID);
        }
        o.details = json::Map{{"fromProductId", productId},
                              {"fromName", member(*prod, "name")},
                              {"qtyBefore", stock},
                              {"qtySpread", spread},
                              {"variants", static_cast<std::int64_t>(rows.size())},
                              {"forced", stock != spread}};
        return o;
      });
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, body.raw);
    } catch (const std::exception& e) {
      if (attempt < 4 && duplicateShortCode(e)) continue;
      return fail(p, w, e);
    }
    // A refusal is written as it stands, with no audit entry and no change notice.
    if (done.refusal.status) return writeJSON(w, done.refusal.status, done.refusal.body);
    audit(p, r.ctx, "product_model.convert", "product_model", done.modelId, u, done.details);
    changed(p, u.BranchID);
    return writeModel(p, w, r.ctx, done.modelId, 201, "Товар разделён на модель");
  }
}

void modelMerge(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body body = readBody(r);
  if (!body.ok) return toLegacy(p, w, r, body.raw);
  const std::string modelId = r.pathValue("id");
  struct Done {
    Refusal refusal;
    std::string survivor;
    std::int64_t total = 0, variants = 0;
    json::Array extra;
  };
  Done done;
  try {
    // The reads and the writes are one transaction: two merges at once move
    // the stock once.
    done = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      Done o;
      auto model = one(r.ctx, tx, "SELECT * FROM product_models WHERE id = ? AND branch_id = ? AND is_active = 1 LIMIT 1",
                       modelId, u.BranchID);
      if (!model) return o.refusal = refuse(404, "Модель не найдена"), o;
      // Active variants are read oldest first. The first becomes the surviving product, and the
      // others are folded into it.
      auto rows = rowsAsMaps(r.ctx, tx, "SELECT * FROM products WHERE model_id = ? AND is_active = 1 ORDER BY created_at, id",
                             modelId);
      if (rows.empty()) return o.refusal = refuse(400, "У модели нет видов"), o;
      const json::Value& first = rows.front();
      o.survivor = textOf(first, "id");
      o.variants = static_cast<std::int64_t>(rows.size());
      std::vector<std::string> sizes, colors, extra;
      for (const auto& v : rows) {
        // The total is the sum of every variant's stock. Sizes and colours are collected once
        // each, in this order.
        o.total += asInt(member(v, "qty"));
        addUnique(sizes, textOf(v, "size"));
        addUnique(colors, textOf(v, "color"));
      }
      // The main code is the model's barcode, else the survivor's. Every other non-empty variant
      // code, including the survivor's own when it differs, becomes an extra code of the survivor.
      std::string main = textOf(*model, "barcode");
      if (main.empty()) main = textOf(first, "barcode");
      for (const auto& v : rows)
        if (const std::string c = textOf(v, "barcode"); c != main) addUnique(extra, c);
      // The joined lists must fit the products size and color columns. For example, S red, M red
      // and L blue give size "S, M, L" and color "red, blue".
      const json::Value size = sizes.empty() ? json::Value() : json::Value(joined(sizes));
      const json::Value color = colors.empty() ? json::Value() : json::Value(joined(colors));
      if (!columnsFit(p, r.ctx, "products", {"size", "color"}, {size, color})) throw ErrUnsupported();

      // With more than one variant, batches move to the survivor, and each other variant's nonzero
      // stock is set to 0 while the survivor's stock changes by the same amount under the model
      // reason.
      if (rows.size() > 1) {
        sqlitedb::Args ids;
        for (size_t i = 1; i < rows.size(); ++i) ids.emplace_back(textOf(rows[i], "id"));
        sqlitedb::Args a{o.survivor, u.BranchID};
        a.insert(a.end(), ids.begin(), ids.end());
        tx.execv(r.ctx,
                 "UPDATE product_batches SET product_id = ? WHERE branch_id = ? AND product_id IN (" + marks(ids.size()) +
                     ")",
                 a);
        sqlitedb::Args d = ids;
        d.emplace_back(u.BranchID);
        // The other variants are archived and lose their barcodes before the survivor takes the
        // main and extra codes further down.
        tx.execv(r.ctx,
                 "UPDATE products SET is_active = 0, barcode = NULL, updated_at = UTC_TIMESTAMP(3) WHERE id IN (" +
                     marks(ids.size()) + ") AND branch_id = ?",
                 d);
        for (size_t i = 1; i < rows.size(); ++i) {
          const std::int64_t before = asInt(member(rows[i], "qty"));
          setStock(r.ctx, tx, textOf(rows[i], "id"), 0, "model", modelId, u.ID);
          if (before != 0) changeStockReason(r.ctx, tx, o.survivor, before, "model", modelId, u.ID);
        }
      }
      for (const auto& c : extra) {
        // An extra code the survivor already has is not inserted again, but it is still listed in
        // the answer.
        if (!tx.queryRow(r.ctx, "SELECT id FROM product_barcodes WHERE product_id = ? AND barcode = ? LIMIT 1", o.survivor, c))
          tx.exec(r.ctx, "INSERT INTO product_barcodes (id, product_id, barcode, type) VALUES (?, ?, ?, 'ean13')",
                  mysqldb::NewID(), o.survivor, c);
        o.extra.push_back(c);
      }
      // The model is archived and its barcode cleared before the survivor takes the main code in
      // the update below.
      tx.exec(r.ctx, "UPDATE product_models SET is_active = 0, barcode = NULL, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
              modelId);
      // firstText returns the first non-empty text of key k from a, then from b, or NULL. The gtin
      // prefers the model, while the photos prefer the survivor.
      auto firstText = [](const json::Value& a, const json::Value& b, const char* k) {
        std::string s = textOf(a, k);
        if (s.empty()) s = textOf(b, k);
        return s.empty() ? sqlitedb::Arg() : sqlitedb::Arg(s);
      };
      // The survivor leaves the model and is set active with the model's name, the merged sizes
      // and colours, and the main code.
      tx.exec(r.ctx,
              "UPDATE products SET model_id = NULL, barcode = ?, name = ?, size = ?, color = ?, gtin = ?, photo_url = ?, "
              "photo_path = ?, is_active = 1, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
              main.empty() ? sqlitedb::Arg() : sqlitedb::Arg(main), textOf(*model, "name"),
              sizes.empty() ? sqlitedb::Arg() : sqlitedb::Arg(joined(sizes)),
              colors.empty() ? sqlitedb::Arg() : sqlitedb::Arg(joined(colors)), firstText(*model, first, "gtin"),
              firstText(first, *model, "photoUrl"), firstText(first, *model, "photoPath"), o.survivor);
      return o;
    });
  } catch (const ErrUnsupported&) {
    return toLegacy(p, w, r, body.raw);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (done.refusal.status) return writeJSON(w, done.refusal.status, done.refusal.body);
  audit(p, r.ctx, "product_model.merge", "product_model", modelId, u,
        json::Value(json::Map{{"productId", done.survivor},
                              {"variants", done.variants},
                              {"qty", done.total},
                              {"extraCodes", static_cast<std::int64_t>(done.extra.size())}}));
  changed(p, u.BranchID);
  ok(w, 200, json::Map{{"productId", done.survivor}, {"qty", done.total}, {"extraCodes", std::move(done.extra)}},
     "Виды убраны — товар снова один");
}

}  // namespace catalog
