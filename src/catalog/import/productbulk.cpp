// Product copy and bulk edits. Bulk category and visibility run statement
// by statement; bulk attributes writes products and models in one
// transaction.
#include "catalog/import/productbulk.h"
#include "catalog/import/importutil.h"

#include <fmt/format.h>

#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/registrars.h"
#include "catalog/product/columnsfit.h"
#include "catalog/product/productcreate.h"
#include "catalog/product/productjournal.h"
#include "catalog/product/productload.h"
#include "catalog/product/producttree.h"
#include "net/router.h"

namespace catalog {

namespace {

// The 400 text shared by the bulk edits when no id is left after filtering.
const char* const kNoIDs = "Не выбрано ни одного товара";

// Turns the ids into bound text arguments. The order matches the placeholders produced by inList.
sqlitedb::Args textArgs(const std::vector<std::string>& ids) {
  sqlitedb::Args a;
  for (const auto& id : ids) a.push_back(id);
  return a;
}

// "col IN (?,…)" for the ids, "1 = 0" for none.
std::string inList(const std::string& col, size_t n) { return n == 0 ? "1 = 0" : col + " IN (" + marks(n) + ")"; }

// Rewrites a stored number through decimalArg and leaves a null as it is.
json::Value decimalOrNull(const json::Value& v) { return v.isNull() ? json::Value() : json::Value(decimalArg(num(v))); }

}  // namespace

// An array that is not a list gives an empty result, not nullopt, so callers answer kNoIDs instead
// of using the fallback.
std::optional<std::vector<std::string>> bulkIDs(const json::Value& v, bool anyText) {
  std::vector<std::string> out;
  if (!v.isArray()) return out;
  for (const auto& e : v.asArray()) {
    // The cap counts ids already kept, so skipped falsy elements do not use up any of the 1000.
    if (out.size() >= 1000) break;
    if (!truthy(e)) continue;
    if (e.isString()) {
      out.push_back(e.asString());
      continue;
    }
    // A single number or other non-text element in a text-only list refuses the whole list.
    if (!anyText) return std::nullopt;
    auto s = jsStr(e);
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// Creates a new product from an existing one of the user's branch. The barcode, size and colour
// may be taken from the body, and the stock starts at zero.
void copy(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // Each of the three keys is optional, but a truthy value that is not text sends the request to
  // the fallback. A falsy value counts as absent, so the source's size and colour are kept.
  std::string given[3];
  const char* keys[3] = {"barcode", "size", "color"};
  for (int i = 0; i < 3; ++i) {
    const json::Value v = member(b.obj, keys[i]);
    if (!truthy(v)) continue;
    if (!v.isString()) return toLegacy(p, w, r, b.raw);
    given[i] = v.asString();
  }
  const std::string& barcode = given[0];
  try {
    auto src = one(r.ctx, p.db(), "SELECT * FROM products WHERE id = ? AND branch_id = ? LIMIT 1", r.pathValue("id"),
                   u.BranchID);
    if (!src) return bad(w, 404, "Товар не найден");
    // The barcode is only checked against active products of the branch; an inactive product may
    // still hold it.
    if (!barcode.empty() &&
        one(r.ctx, p.db(), "SELECT id FROM products WHERE branch_id = ? AND barcode = ? AND is_active = 1 LIMIT 1",
            u.BranchID, barcode))
      return bad(w, 409, fmt::format("Штрихкод {} уже используется", barcode));
    const json::Value& s = *src;
    // The copy never carries GTIN, XTIN or stock. Prices and percentages go through decimalOrNull,
    // and the shop category and catalogue key are taken over as stored.
    std::vector<std::pair<std::string, json::Value>> cols = {
        {"category_id", member(s, "categoryId")},
        {"product_type_key", member(s, "productTypeKey")},
        {"barcode", barcode.empty() ? json::Value() : json::Value(barcode)},
        {"gtin", json::Value()},
        {"xtin", json::Value()},
        {"name", member(s, "name")},
        {"brand", member(s, "brand")},
        {"season", member(s, "season")},
        {"catalog_key", member(s, "catalogKey")},
        {"audience", member(s, "audience")},
        {"size", given[1].empty() ? member(s, "size") : json::Value(given[1])},
        {"color", given[2].empty() ? member(s, "color") : json::Value(given[2])},
        {"price_in", decimalOrNull(member(s, "priceIn"))},
        {"price_out", decimalOrNull(member(s, "priceOut"))},
        {"margin_percent", decimalOrNull(member(s, "marginPercent"))},
        {"discount_percent", decimalOrNull(member(s, "discountPercent"))},
        {"qty", int64_t(0)},
        {"qty_min", member(s, "qtyMin")},
        {"photo_url", member(s, "photoUrl")},
    };
    CreatePlan plan;
    std::vector<json::Value> vals;
    for (const auto& [c, v] : cols) {
      plan.cols.push_back(c);
      plan.args.push_back(argOf(v));
      vals.push_back(v);
    }
    // Values that columnsFit rejects do not give an error answer; the request goes to the
    // fallback.
    if (!columnsFit(p, r.ctx, "products", plan.cols, vals)) return toLegacy(p, w, r, b.raw);
    // Only a given barcode is registered; a copy without one gets no barcode row here.
    if (!barcode.empty()) plan.barcodes.push_back(PlanBarcode{barcode, "", false});
    const std::string id = insertProduct(p, r.ctx, u, plan);
    json::Array back;
    // The new product is re-read through the common loader so the answer has the full product
    // shape. Finding no row is turned into an error, and it is wrapped with the Russian context
    // for fail.
    try {
      const sqlitedb::Arg a[] = {sqlitedb::Arg(id)};
      back = loadProducts(p, r.ctx, false, "id = ?", a);
      if (back.empty()) throw std::runtime_error("sql: no rows in result set");
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(fmt::format("копия не перечитана: {}", e.what())));
    }
    changed(p, u.BranchID);
    ok(w, 201, back.front(), "Товар скопирован");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Sets one category on many products of the branch. The category may belong to the branch or be
// shared (branch_id NULL).
void bulkCategory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto ids = bulkIDs(member(b.obj, "ids"), false);
  auto cat = jsStringOr(member(b.obj, "categoryId"));
  // Non-text ids, or a categoryId that jsStringOr cannot read, go to the fallback before the empty
  // list gets its 400.
  if (!ids || !cat) return toLegacy(p, w, r, b.raw);
  if (ids->empty()) return bad(w, 400, kNoIDs);
  try {
    auto c = one(r.ctx, p.db(), "SELECT id, name FROM categories WHERE id = ? AND (branch_id = ? OR branch_id IS NULL) LIMIT 1",
                 *cat, u.BranchID);
    if (!c) return bad(w, 400, "Категория не найдена");
    const std::string catID = textOf(*c, "id"), name = textOf(*c, "name");
    // The branch comes first and then the ids, matching the order of the placeholders in the query
    // text.
    sqlitedb::Args args{u.BranchID};
    for (auto& a : textArgs(*ids)) args.push_back(std::move(a));
    // The old categories are read before the update so each product's change can be logged.
    auto before = rowsAsMapsv(r.ctx, p.db(),
                              "SELECT id, category_id FROM products WHERE branch_id = ? AND " + inList("id", ids->size()),
                              args);
    sqlitedb::Args up{catID, u.BranchID};
    for (auto& a : textArgs(*ids)) up.push_back(std::move(a));
    // n counts distinct matched rows. Duplicate ids, or ids of other branches, do not raise it.
    const int64_t n = p.db()
                          .execv(r.ctx,
                                 "UPDATE products SET category_id = ?, updated_at = UTC_TIMESTAMP(3) WHERE branch_id = ? AND " +
                                     inList("id", ids->size()),
                                 up)
                          .rowsAffected;
    audit(p, r.ctx, "product.bulk_category", "", "", u, json::Value(json::Map{{"count", n}, {"category", name}}));
    // Every row read before the update gets a diff entry, including rows whose category was
    // already the target.
    for (const auto& row : before)
      logDiff(p, r.ctx, u, textOf(row, "id"), json::Map{{"categoryId", member(row, "categoryId")}},
              json::Map{{"categoryId", catID}});
    changed(p, u.BranchID);
    ok(w, 200, json::Map{{"count", n}, {"category", name}},
       fmt::format("Категория «{}» проставлена: {} товаров", name, n));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Hides or shows many products of the branch in the shop.
void bulkShopVisible(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto ids = bulkIDs(member(b.obj, "ids"), false);
  if (!ids) return toLegacy(p, w, r, b.raw);
  const json::Value h = member(b.obj, "hidden");
  // Only the JSON boolean true hides. A missing member, 1, or the text "true" all make the
  // products visible again.
  const bool hidden = h.isBool() && h.asBool();
  if (ids->empty()) return bad(w, 400, kNoIDs);
  try {
    // The flag is bound first and the branch second, in the order of the placeholders.
    sqlitedb::Args up{hidden, u.BranchID};
    for (auto& a : textArgs(*ids)) up.push_back(std::move(a));
    const int64_t n = p.db()
                          .execv(r.ctx,
                                 "UPDATE products SET shop_hidden = ?, updated_at = UTC_TIMESTAMP(3) WHERE branch_id = ? AND " +
                                     inList("id", ids->size()),
                                 up)
                          .rowsAffected;
    audit(p, r.ctx, hidden ? "product.shop_hide" : "product.shop_show", "", "", u, json::Value(json::Map{{"count", n}}));
    changed(p, u.BranchID);
    ok(w, 200, json::Map{{"count", n}, {"hidden", hidden}},
       (hidden ? "Скрыто из магазина: " : "Возвращено в магазин: ") + std::to_string(n));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Sets season, catalogue key and audience on products and whole models in one transaction. Ids
// with the prefix "model:" name models. A product that belongs to a model widens the edit to every
// variant of that model.
void bulkAttributes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // anyText lets numeric ids through as their ECMAScript text.
  auto ids = bulkIDs(member(b.obj, "ids"), true);
  if (!ids) return toLegacy(p, w, r, b.raw);
  if (ids->empty()) return bad(w, 400, kNoIDs);
  struct Field {
    const char* key;
    const char* col;
    bool given = false;
    json::Value val;
  };
  // A key that is present counts as given even when it is null. A null, or a text that is empty
  // after trimming and slicing to 100, stays null and clears the column.
  Field fields[3] = {{"season", "season"}, {"catalogKey", "catalog_key"}, {"audience", "audience"}};
  for (auto& f : fields) {
    const json::Value* v = b.obj.get(f.key);
    if (!v) continue;
    f.given = true;
    if (v->isNull()) continue;
    auto s = jsStr(*v);
    if (!s) return toLegacy(p, w, r, b.raw);
    std::string t = jsSlice(jsTrim(*s), 100);
    if (!t.empty()) f.val = t;
  }
  // The tree is only loaded when a catalogue key or audience is to be set to a value. Clearing
  // them needs no tree, and a tree that fails to load sends the request to the fallback.
  std::shared_ptr<const CatTree> tr;
  if ((fields[1].given && !fields[1].val.isNull()) || (fields[2].given && !fields[2].val.isNull())) {
    try {
      tr = tree(p);
    } catch (const std::exception&) {
      return toLegacy(p, w, r, b.raw);
    }
    // The catalogue key must be a key of the tree's paths, and the audience must equal one of the
    // tree's audiences exactly.
    if (fields[1].given && !fields[1].val.isNull() && !tr->paths.count(fields[1].val.asString()))
      return bad(w, 400, "Такого вида нет в справочнике");
    if (fields[2].given && !fields[2].val.isNull()) {
      bool known = false;
      for (const auto& a : tr->audiences) known = known || a == fields[2].val.asString();
      if (!known) return bad(w, 400, "Значение «Для кого» не из списка");
    }
  }
  // This runs after the value checks, so an unknown value is reported before a body that sets
  // nothing.
  if (!fields[0].given && !fields[1].given && !fields[2].given) return bad(w, 400, "Не выбрано, что проставить");
  std::vector<std::string> models, productIDs;
  std::set<std::string> seen;
  // seen keeps the model list free of duplicates and keeps the order in which models were first
  // found.
  auto addModel = [&](const std::string& m) {
    if (seen.insert(m).second) models.push_back(m);
  };
  for (const auto& id : *ids) {
    if (id.rfind("model:", 0) == 0)
      addModel(id.substr(6));
    else
      productIDs.push_back(id);
  }
  try {
    // The product ids are looked up within the branch; ids of other branches or unknown ids drop
    // out silently.
    sqlitedb::Args a{u.BranchID};
    for (auto& x : textArgs(productIDs)) a.push_back(std::move(x));
    auto named = rowsAsMapsv(r.ctx, p.db(),
                             "SELECT id, model_id, season, catalog_key, audience FROM products WHERE branch_id = ? AND " +
                                 inList("id", productIDs.size()),
                             a);
    json::Array single;
    // Example: ids ["p1", "model:m1"] with p1 in model m2 give models [m1, m2] and no single
    // products.
    for (auto& row : named) {
      std::string m = textOf(row, "modelId");
      if (!m.empty())
        addModel(m);
      else
        single.push_back(row);
    }
    // Only models that exist in the branch are kept. Their variants are read before the update,
    // for the journal.
    std::vector<std::string> kept;
    json::Array variants;
    if (!models.empty()) {
      sqlitedb::Args ma{u.BranchID};
      for (auto& x : textArgs(models)) ma.push_back(std::move(x));
      for (const auto& m : rowsAsMapsv(r.ctx, p.db(),
                                       "SELECT id FROM product_models WHERE branch_id = ? AND " + inList("id", models.size()),
                                       ma))
        kept.push_back(textOf(m, "id"));
      sqlitedb::Args va{u.BranchID};
      for (auto& x : textArgs(kept)) va.push_back(std::move(x));
      variants = rowsAsMapsv(r.ctx, p.db(),
                             "SELECT id, season, catalog_key, audience FROM products WHERE branch_id = ? AND " +
                                 inList("model_id", kept.size()),
                             va);
    }
    std::vector<std::string> singleIDs;
    for (const auto& row : single) singleIDs.push_back(textOf(row, "id"));
    // The same SET text and arguments serve both tables, one placeholder for each given field, in
    // the order season, catalog_key, audience.
    std::string set;
    sqlitedb::Args setArgs;
    for (const auto& f : fields) {
      if (!f.given) continue;
      set += std::string(f.col) + " = ?, ";
      setArgs.push_back(argOf(f.val));
    }
    set += "updated_at = UTC_TIMESTAMP(3)";
    // Both updates commit together. c counts products (singles plus all variants of kept models),
    // and m counts models.
    auto [c, m] = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      sqlitedb::Args pa = setArgs;
      pa.push_back(u.BranchID);
      for (auto& x : textArgs(singleIDs)) pa.push_back(std::move(x));
      for (auto& x : textArgs(kept)) pa.push_back(std::move(x));
      // inList gives "1 = 0" for an empty side, so the OR still works when there are only singles
      // or only models.
      const int64_t c = tx.execv(r.ctx,
                                 "UPDATE products SET " + set + " WHERE branch_id = ? AND (" +
                                     inList("id", singleIDs.size()) + " OR " + inList("model_id", kept.size()) + ")",
                                 pa)
                            .rowsAffected;
      sqlitedb::Args ma = setArgs;
      ma.push_back(u.BranchID);
      for (auto& x : textArgs(kept)) ma.push_back(std::move(x));
      const int64_t m =
          tx.execv(r.ctx, "UPDATE product_models SET " + set + " WHERE branch_id = ? AND " + inList("id", kept.size()), ma)
              .rowsAffected;
      return std::pair<int64_t, int64_t>{c, m};
    });
    json::Map details{{"count", c}, {"models", m}};
    for (const auto& f : fields)
      if (f.given) details.set(f.key, f.val);
    audit(p, r.ctx, "product.bulk_attributes", "", "", u, json::Value(details));
    // The after state is the row as read before the update, with the given fields replaced. One
    // entry is written for each single and each variant.
    auto journal = [&](const json::Array& rows) {
      for (const auto& row : rows) {
        json::Map before{{"season", member(row, "season")},
                         {"catalogKey", member(row, "catalogKey")},
                         {"audience", member(row, "audience")}};
        json::Map after = before;
        for (const auto& f : fields)
          if (f.given) after.set(f.key, f.val);
        logDiff(p, r.ctx, u, textOf(row, "id"), before, after);
      }
    };
    journal(single);
    journal(variants);
    std::string parts;
    auto part = [&](const std::string& s) { parts += (parts.empty() ? "" : ", ") + s; };
    if (fields[0].given) part("сезон «" + (fields[0].val.isNull() ? std::string("—") : fields[0].val.asString()) + "»");
    if (fields[1].given) {
      std::string path = "—";
      if (!fields[1].val.isNull()) {
        try {
          // The message shows the tree path of the key. It falls back to "—" when the key is not
          // in the tree or the tree cannot be loaded.
          auto t = tr ? tr : tree(p);
          if (auto it = t->paths.find(fields[1].val.asString()); it != t->paths.end()) path = it->second;
        } catch (const std::exception&) {
        }
      }
      part("вид «" + path + "»");
    }
    if (fields[2].given) part("для кого «" + (fields[2].val.isNull() ? std::string("—") : fields[2].val.asString()) + "»");
    std::string msg = fmt::format("Проставлено ({}): {} товаров", parts, c);
    // The model count is added only when at least one model row changed.
    if (m > 0) msg += fmt::format(", моделей {}", m);
    changed(p, u.BranchID);
    ok(w, 200, json::Value(details), msg);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Copy needs products.create; the three bulk edits need products.edit.
void routeBulk(Products& p) {
  p.mux->handle("POST /api/products/{id}/copy", auth(p, "products.create", copy));
  p.mux->handle("PUT /api/products/bulk-category", auth(p, "products.edit", bulkCategory));
  p.mux->handle("PUT /api/products/bulk-shop-visible", auth(p, "products.edit", bulkShopVisible));
  p.mux->handle("PUT /api/products/bulk-attributes", auth(p, "products.edit", bulkAttributes));
}

}  // namespace catalog
