// The catalogue exchange with the cloud and the master data pull.
#include <algorithm>
#include <cmath>
#include <set>
#include "catalog/cloud/ax.h"
#include "catalog/cloudsync/catalogpayload.h"
#include "catalog/core/ecma.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/products.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/cloudsync/seqnum.h"
#include "platform/crypto.h"
#include "catalog/core/stockops.h"
#include "catalog/product/producttree.h"
#include "mysqldb/ids.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Batches are 300 products and there are at most 40 per call, so one push sends up to 12000
// products. The rest wait for the next call at the saved cursor.
constexpr int kCatalogBatch = 300;
constexpr int kCatalogBatches = 40;
constexpr auto kCatalogTimeout = std::chrono::seconds(30);

// Pages products in (updated_at, id) order from a cursor kept in the sync settings. The cursor is
// saved after each POST returns, so the next batch or the next call carries on from there. A POST
// that throws leaves the cursor on the previous batch, and that batch is sent again later.
int64_t pushCatalogInner(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                         const CloudTarget& target) {
  json::Value v = a.settingAny(ctx, branch, "sync.catalog_payload_v");
  // A stored payload version that differs from the current one, or is unset, clears the cursor and
  // records the new version, so the whole catalogue is sent again from the start.
  if (!(v.isString() && v.asString() == catalog::kCatalogPayloadV)) {
    a.setSyncSetting(ctx, branch, "sync.catalog_push_at", "");
    a.setSyncSetting(ctx, branch, "sync.catalog_push_id", "");
    a.setSyncSetting(ctx, branch, "sync.catalog_payload_v", catalog::kCatalogPayloadV);
    platform::logf("[SYNC] формат каталога v{} — каталог переедет в облако заново", catalog::kCatalogPayloadV);
  }
  int64_t sent = 0;
  net::Headers h;
  h.set(target.hdr, target.key);
  for (int round = 0; round < kCatalogBatches; ++round) {
    // An empty branch selects products of all branches.
    std::string where = branch.empty() ? "1 = 1" : "branch_id = ?";
    std::vector<sqlitedb::Arg> args;
    if (!branch.empty()) args.emplace_back(branch);
    // The cursor: the time of the last product sent and, among products of
    // that same time, its id.
    if (auto at = catalog::jsDate(getSyncSetting(a, ctx, branch, "sync.catalog_push_at"))) {
      const json::Value idv = getSyncSetting(a, ctx, branch, "sync.catalog_push_id");
      const std::string lastId = idv.isString() ? idv.asString() : "";
      where += " AND (updated_at > ? OR (updated_at = ? AND id > ?))";
      args.emplace_back(*at);
      args.emplace_back(*at);
      args.emplace_back(lastId);
    }
    auto rows = catalog::prismaFind(ctx, a.products().db(), "Product", where,
                                    "ORDER BY updated_at ASC, id ASC LIMIT " + std::to_string(kCatalogBatch), true,
                                    args);
    if (rows.empty()) break;
    // Related data is loaded once per batch, for all its rows together.
    catalog::CatalogRel rel = catalog::loadCatalogRel(ctx, a.products(), rows);
    json::Array items;
    items.reserve(rows.size());
    for (const auto& r : rows) items.push_back(catalog::catalogPayload(a.products(), r, rel));
    const json::Value body = json::Map{{"items", std::move(items)}};
    catalog::ax(ctx, "POST", target.url + "/api/sync/catalog", h, &body, {}, kCatalogTimeout);
    const json::Object& last = rows.back();
    const json::Value* at = last.get("updatedAt");
    const json::Value* id = last.get("id");
    a.setSyncSetting(ctx, branch, "sync.catalog_push_at", at ? *at : json::Value(""));
    a.setSyncSetting(ctx, branch, "sync.catalog_push_id", id ? *id : json::Value(""));
    sent += static_cast<int64_t>(rows.size());
    // A batch shorter than 300 means nothing newer is left, so no further query is made.
    if (static_cast<int>(rows.size()) < kCatalogBatch) break;
  }
  if (sent > 0) platform::logf("[SYNC] каталог: отправлено {} товаров в облако", sent);
  return sent;
}

}  // namespace

json::Value pushCatalog(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  try {
    // A failure after some batches went out answers pushed 0, but the cursor already saved for
    // those batches stays.
    auto target = a.resolveCloud(ctx, branch);
    if (!target) return json::Map{{"pushed", 0}, {"online", false}};
    return json::Map{{"pushed", pushCatalogInner(a, ctx, branch, *target)}, {"online", true}};
  } catch (const std::exception& e) {
    platform::logf("[SYNC] каталог push: {}", e.what());
    return json::Map{{"pushed", 0}, {"online", false}, {"error", e.what()}};
  }
}

// Matches the name among the branch's own categories and those with no branch, taking the lowest
// id when there are duplicates. The parent is looked up among top-level categories only. Missing
// ones are created in the given branch. Example: parent "Shoes" and name "Boots" find or create
// top-level "Shoes", then "Boots" under it. An empty parentName looks the name up at the top
// level.
std::string ensureCategory(CloudNative& a, const platform::Context& ctx, const std::string& parentName,
                           const std::string& name, const std::string& branch) {
  const auto& db = a.products().db();
  auto findOrMake = [&](const std::string& n, const std::string& parentId) {
    std::optional<sqlitedb::Row> row =
        parentId.empty()
            ? db.queryRow(ctx,
                          "SELECT id FROM categories WHERE name = ? AND (branch_id = ? OR branch_id IS NULL) AND "
                          "parent_id IS NULL ORDER BY id LIMIT 1",
                          n, branch)
            : db.queryRow(ctx,
                          "SELECT id FROM categories WHERE name = ? AND (branch_id = ? OR branch_id IS NULL) AND "
                          "parent_id = ? ORDER BY id LIMIT 1",
                          n, branch, parentId);
    if (row) return (*row)[0].asText();
    const std::string id = mysqldb::NewID();
    db.exec(ctx,
            "INSERT INTO categories (id, branch_id, parent_id, name, created_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3))",
            id, branch, parentId.empty() ? sqlitedb::Arg() : sqlitedb::Arg(parentId), n);
    return id;
  };
  const std::string parent = parentName.empty() ? "" : findOrMake(parentName, "");
  return findOrMake(name, parent);
}

namespace {

// Falsy values (null, "", 0, false) become SQL NULL, and anything else becomes its string form.
// Example: a barcode of 0 is stored as NULL.
sqlitedb::Arg textOrNull(const json::Value& v) {
  return catalog::truthy(v) ? sqlitedb::Arg(catalog::jsAnyString(v)) : sqlitedb::Arg();
}

// A missing or non-finite value gives 0. A fraction is cut toward zero: 2.9 gives 2 and -2.9 gives
// -2.
int64_t wholeOf(const json::Value* v) {
  const double d = v ? catalog::jsNumOf(*v) : 0;
  return std::isfinite(d) ? static_cast<int64_t>(std::trunc(d)) : 0;
}

// Works like wholeOf but keeps the fraction. NaN and infinities still become 0.
double numOf(const json::Value* v) {
  const double d = v ? catalog::jsNumOf(*v) : 0;
  return std::isfinite(d) ? d : 0;
}

// Fetches the cloud's whole catalogue in one GET with a 60-second limit. Missing products are
// created, and existing ones are updated only when overwrite is set. A failure to insert is not
// caught here: it ends the pull in pullCatalog, and the pull time stays unwritten.
json::Value pullCatalogInner(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                             const CloudTarget& target, bool overwrite) {
  net::Headers h;
  h.set(target.hdr, target.key);
  json::Value ans = catalog::ax(ctx, "GET", target.url + "/api/sync/catalog", h, nullptr, {}, std::chrono::seconds(60));
  std::shared_ptr<const catalog::CatTree> tree;
  // If the product tree cannot be loaded, the pull still goes on, but every new product then gets
  // NULL for catalog_key and audience.
  try {
    tree = catalog::tree(a.products());
  } catch (const std::exception&) {
  }
  const json::Value data = ans.isAnyObject() ? ans["data"] : json::Value();
  const json::Value items = data.isAnyObject() ? data["items"] : json::Value();
  int64_t created = 0, skipped = 0, updated = 0;
  const auto& db = a.products().db();
  // An answer without an items array creates nothing but still stamps the pull time.
  for (const auto& e : items.isArray() ? items.asArray() : json::Array{}) {
    if (!e.isAnyObject()) continue;
    // Entries may be of either object kind, so members are read through whichever accessor fits.
    auto get = [&](const char* k) -> const json::Value* {
      return e.isMap() ? e.asMap().get(k) : e.asObject().get(k);
    };
    const json::Value* idv = get("id");
    const json::Value* namev = get("name");
    // Entries without a non-empty string id or a truthy name are dropped without being counted.
    if (!idv || !idv->isString() || idv->asString().empty() || !namev || !catalog::truthy(*namev)) continue;
    const std::string id = idv->asString();
    bool exists = false;
    try {
      // A failing existence check counts as not existing, so an insert is tried.
      exists = db.queryRow(ctx, "SELECT id FROM products WHERE id = ?", id).has_value();
    } catch (const std::exception&) {
    }
    const json::Value* activev = get("isActive");
    // Only an explicit false deactivates a product; a missing or other value leaves it active.
    const bool active = !(activev && *activev == json::Value(false));
    if (exists) {
      if (!overwrite) {
        ++skipped;
        continue;
      }
      try {
        // Overwrite changes only the minimum, the prices, the active flag and the stock, in one
        // transaction. A failure is logged, that product is left as it was, and the loop goes on.
        catalog::inTx(a.products(), ctx, [&](sqlitedb::Tx& tx) {
          tx.exec(ctx,
                  "UPDATE products SET qty_min = ?, price_in = ?, price_out = ?, is_active = ?, "
                  "updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                  wholeOf(get("qtyMin")), numOf(get("priceIn")), numOf(get("priceOut")), active, id);
          catalog::setStock(ctx, tx, id, wholeOf(get("qty")), "sync", "", "");
        });
        ++updated;
      } catch (const std::exception& ex) {
        platform::logf("[SYNC] каталог: остаток {} не обновлён: {}", id, ex.what());
      }
      continue;
    }
    sqlitedb::Arg category;
    if (const json::Value* cn = get("categoryName"); cn && catalog::truthy(*cn)) {
      const json::Value* cp = get("categoryParent");
      try {
        // A category that cannot be found or made leaves category_id NULL rather than failing the
        // product.
        category = ensureCategory(a, ctx, cp ? catalog::jsOrEmpty(*cp) : "", catalog::jsOrEmpty(*cn), branch);
      } catch (const std::exception&) {
      }
    }
    sqlitedb::Arg catalogKey, audience, attributes;
    if (tree) {
      const json::Value* k = get("catalogKey");
      // The catalogue key is kept only when the tree knows it, and the audience only when it is in
      // the tree's list. Otherwise both stay NULL.
      if (k && k->isString() && tree->items.count(k->asString())) catalogKey = k->asString();
      const json::Value* au = get("audience");
      if (au && au->isString())
        for (const auto& x : tree->audiences)
          if (x == au->asString()) audience = x;
    }
    if (const json::Value* at = get("attributes"); at && !at->isNull())
      attributes = sqlitedb::RawJson{json::marshal(*at)};
    auto member = [&](const char* k) {
      const json::Value* v = get(k);
      return v ? *v : json::Value();
    };
    const int64_t qty = wholeOf(get("qty"));
    // The product, its opening stock move and its barcodes are written in one transaction, so a
    // failure leaves none of them.
    catalog::inTx(a.products(), ctx, [&](sqlitedb::Tx& tx) {
      tx.exec(ctx,
              "INSERT INTO products (id, branch_id, category_id, barcode, gtin, ntin, product_type_key, "
              "marking_required, name, brand, season, catalog_key, audience, size, color, price_in, price_out, "
              "margin_percent, discount_percent, qty, qty_min, attributes, is_active, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3), "
              "UTC_TIMESTAMP(3))",
              id, branch, category, textOrNull(member("barcode")), textOrNull(member("gtin")),
              textOrNull(member("ntin")), textOrNull(member("productTypeKey")), catalog::truthy(member("markingRequired")),
              catalog::jsAnyString(*namev), textOrNull(member("brand")), textOrNull(member("season")), catalogKey,
              audience, textOrNull(member("size")), textOrNull(member("color")), numOf(get("priceIn")),
              numOf(get("priceOut")), numOf(get("marginPercent")), numOf(get("discountPercent")), qty,
              wholeOf(get("qtyMin")), attributes, active);
      // A move is written only for a non-zero quantity, so the stored quantity and the moves
      // agree.
      if (qty != 0) catalog::addMove(ctx, tx, branch, id, qty, "sync", "", "");
      const json::Value bcs = member("barcodes");
      for (const auto& b : bcs.isArray() ? bcs.asArray() : json::Array{}) {
        if (!b.isAnyObject() || !b["barcode"].isString() || b["barcode"].asString().empty()) continue;
        // INSERT IGNORE skips barcodes the table rejects as duplicates. An entry without a type is
        // stored as "custom".
        tx.exec(ctx,
                "INSERT IGNORE INTO product_barcodes (id, product_id, barcode, type, is_primary) VALUES (?, ?, ?, ?, ?)",
                mysqldb::NewID(), id, b["barcode"].asString(),
                catalog::truthy(b["type"]) ? catalog::jsAnyString(b["type"]) : std::string("custom"),
                catalog::truthy(b["isPrimary"]));
      }
    });
    ++created;
  }
  // The pull time is stamped after the loop, even when nothing was created.
  a.setSyncSetting(ctx, branch, "sync.catalog_pull_at", mysqldb::JSTime(a.now()));
  if (created > 0 || updated > 0)
    platform::logf("[SYNC] каталог: скачано {} товаров из облака (существующих пропущено: {}, остатки обновлены: {})",
                   created, skipped, updated);
  return json::Map{{"pulled", created}, {"skipped", skipped}, {"updated", updated}, {"online", true}};
}

}  // namespace

json::Value pullCatalog(CloudNative& a, const platform::Context& ctx, const std::string& branchIn, bool overwrite) {
  try {
    auto target = a.resolveCloud(ctx, branchIn);
    if (!target) return json::Map{{"pulled", 0}, {"online", false}};
    // The target is resolved for the branch as given, but new products need a branch, so an empty
    // one is replaced by the first branch.
    const std::string branch = branchIn.empty() ? a.firstBranch(ctx) : branchIn;
    if (branch.empty()) return json::Map{{"pulled", 0}, {"online", false}, {"error", "нет филиала"}};
    return pullCatalogInner(a, ctx, branch, *target, overwrite);
  } catch (const std::exception& e) {
    platform::logf("[SYNC] каталог pull: {}", e.what());
    return json::Map{{"pulled", 0}, {"online", false}, {"error", e.what()}};
  }
}
json::Value pullMasterData(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  auto target = a.resolveCloud(ctx, branch);
  if (!target) return json::Map{{"pulled", 0}, {"online", false}};
  // Only changes since the last successful sync are asked for. With no sync yet, "since" is left
  // out.
  const auto since = a.withSync([](CloudNative::SyncState& s) { return s.lastSyncAt; });
  catalog::AxParams params;
  if (!branch.empty()) params.emplace_back("branchId", branch);
  if (since) params.emplace_back("since", mysqldb::JSTime(*since));
  net::Headers h;
  h.set(target->hdr, target->key);
  json::Value ans;
  try {
    ans = catalog::ax(ctx, "GET", target->url + "/api/sync/pull", h, nullptr, params, std::chrono::seconds(15));
  } catch (const std::exception& e) {
    platform::logf("[SYNC] pull ошибка: {}", e.what());
    return json::Map{{"pulled", 0}, {"online", false}, {"error", e.what()}};
  }
  const json::Value data = ans.isAnyObject() ? ans["data"] : json::Value();
  const json::Value list = data.isAnyObject() ? data["products"] : json::Value();
  std::size_t pulled = 0;
  if (list.isArray()) {
    // pulled counts every entry in the list, including those skipped below.
    pulled = list.asArray().size();
    for (const auto& e : list.asArray()) {
      if (!e.isAnyObject() || !e["id"].isString()) continue;
      // An entry lacking one of the four facts would zero a price or
      // deactivate the product: it is skipped (still counted).
      bool whole = true;
      for (const char* k : {"priceIn", "priceOut", "name", "isActive"})
        whole = whole && (e.isMap() ? e.asMap().contains(k) : e.asObject().contains(k));
      if (!whole) continue;
      // Each product is updated in its own statement. A failed update is ignored and the rest
      // continue.
      try {
        a.products().db().exec(ctx,
                               "UPDATE products SET price_in = ?, price_out = ?, name = ?, is_active = ?, "
                               "updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                               catalog::num(e["priceIn"]), catalog::num(e["priceOut"]),
                               e["name"].isString() ? sqlitedb::Arg(e["name"].asString()) : sqlitedb::Arg(),
                               catalog::truthy(e["isActive"]), e["id"].asString());
      } catch (const std::exception&) {
        // a name the column does not take leaves the product as it was
      }
    }
  }
  // A successful answer marks the agent online even when it held no products.
  a.withSync([](CloudNative::SyncState& s) { s.online = true; });
  return json::Map{{"pulled", pulled}, {"online", true}};
}
// For each of five mirrored kinds, it finds the model's table and time column, lists the branch's
// local rows in the window, and compares their ids with those the cloud reports. Kinds with
// missing rows get their cursor moved back so those rows are sent again. The result maps each such
// kind to its missing count.
json::Value reconcileMirror(CloudNative& a, const platform::Context& ctx, const std::string& branch, TimePoint from,
                            TimePoint to, const json::Value& mirror) {
  struct Kind {
    const char *kind, *model, *field;
  };
  static const Kind kinds[] = {{"daily_report", "DailyReport", "createdAt"},
                               {"shift", "Shift", "openedAt"},
                               {"cash_book", "CashBook", "createdAt"},
                               {"cash_register_report", "CashRegisterReport", "createdAt"},
                               {"encashment", "Encashment", "createdAt"}};
  json::Map out;
  for (const auto& k : kinds) {
    std::string table, column;
    try {
      // A kind whose model cannot be found, or whose time field has no column, is skipped
      // silently.
      const auto& m = catalog::prismaModel(k.model);
      table = m.table;
      for (const auto& f : m.fields)
        if (f.name == k.field) column = f.col;
    } catch (const std::exception&) {
      continue;
    }
    if (column.empty()) continue;
    sqlitedb::Result rows;
    try {
      rows = a.products().db().query(ctx,
                                     "SELECT id, `" + column + "` AS t FROM `" + table +
                                         "` WHERE branch_id = ? AND `" + column + "` >= ? AND `" + column + "` <= ?",
                                     branch, from, to);
    } catch (const std::exception&) {
      continue;
    }
    // With no local rows in the window, the kind is left out of the result.
    if (rows.size() == 0) continue;
    std::set<std::string> held;
    const json::Value* list = mirror.isAnyObject() ? (mirror.isMap() ? mirror.asMap().get(k.kind)
                                                                     : mirror.asObject().get(k.kind))
                                                   : nullptr;
    if (list && list->isArray())
      for (const auto& v : list->asArray())
        if (v.isString()) held.insert(v.asString());
    int64_t missing = 0;
    std::optional<TimePoint> earliest;
    for (const auto& r : rows) {
      if (held.count(r[0].asText())) continue;
      ++missing;
      auto t = catalog::jsDate(catalog::prismaValue('t', r[1], false));
      if (t && (!earliest || *t < *earliest)) earliest = *t;
    }
    // A kind the cloud holds in full is left out of the result.
    if (missing == 0) continue;
    // When no missing row's time can be read, the count is still reported, but the cursor is left
    // where it is.
    if (earliest) {
      const TimePoint start = *earliest - std::chrono::seconds(1);
      const std::string key = std::string("sync.mirror_") + k.kind + "_at";
      json::Value cur = a.settingAny(ctx, branch, key);
      auto curAt = cur.isString() && !cur.asString().empty() ? catalog::jsDate(cur) : std::nullopt;
      // The cursor only moves back. It is written when unset or empty, or when it lies after the
      // new start. Example: cursor at 10:00 and earliest missing at 09:30:00 give a start of
      // 09:29:59, which is written; a cursor at 09:00 is kept. A non-empty cursor that cannot be
      // read as a date is not rewritten.
      if (!(cur.isString() && !cur.asString().empty()) || (curAt && *curAt > start)) {
        try {
          a.writeKey(ctx, branch, key, mysqldb::JSTime(start));
          // The moved-back time is read whole: no id within it is skipped.
          a.writeKey(ctx, branch, std::string("sync.mirror_") + k.kind + "_id", "");
        } catch (const std::exception&) {
        }
      }
      platform::logf("[SYNC] в облаке не хватает «{}»: {} — отправим заново с {}", k.kind, missing,
                     mysqldb::JSTime(start));
    }
    out.set(k.kind, missing);
  }
  return out;
}

json::Value reconcileWithCloud(CloudNative& a, const platform::Context& ctx, const std::string& branchIn, double days) {
  const std::string branch = branchIn.empty() ? a.firstBranch(ctx) : branchIn;
  if (branch.empty()) return json::Map{{"checked", 0}, {"queued", 0}, {"skipped", "нет филиала"}};
  auto target = a.resolveCloud(ctx, branch);
  if (!target) return json::Map{{"checked", 0}, {"queued", 0}, {"skipped", "облако не подключено"}};
  const TimePoint to = a.now();
  // The day count is turned into nanoseconds and clamped to ±9e18 to fit int64. A non-finite count
  // gives an empty span. Example: 30 days is 2.592e15 ns.
  const double ns = 24.0 * days * 3600000000000.0;
  const TimePoint from =
      to - std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(std::isfinite(ns)
                                                                                         ? static_cast<int64_t>(std::trunc(
                                                                                               std::clamp(ns, -9e18, 9e18)))
                                                                                         : 0));
  sqlitedb::Result sales, returns;
  try {
    const auto& db = a.products().db();
    // Each sale is dated by the column that fits its status: completed_at for completed, returned
    // and partial_returned, layaway_at for layaway, and debt_at for debt. Sales in other statuses
    // are never checked.
    sales = db.query(ctx,
                     "SELECT id, receipt_no FROM sales WHERE branch_id = ? AND ("
                     "(status IN ('completed', 'returned', 'partial_returned') AND completed_at >= ? AND completed_at <= ?) "
                     "OR (status = 'layaway' AND layaway_at >= ? AND layaway_at <= ?) "
                     "OR (status = 'debt' AND debt_at >= ? AND debt_at <= ?)) ORDER BY id",
                     branch, from, to, from, to, from, to);
    returns = db.query(ctx, "SELECT id FROM returns WHERE branch_id = ? AND created_at >= ? AND created_at <= ? ORDER BY id",
                       branch, from, to);
  } catch (const std::exception& e) {
    // A database failure answers before any call to the cloud.
    return json::Map{{"checked", 0}, {"queued", 0}, {"error", e.what()}};
  }
  net::Headers h;
  h.set(target->hdr, target->key);
  json::Value ans;
  try {
    ans = catalog::ax(ctx, "GET", target->url + "/api/sync/have", h, nullptr,
                      {{"from", mysqldb::JSTime(from)},
                       {"to", mysqldb::JSTime(to)},
                       {"kinds", "daily_report,shift,cash_book,cash_register_report,encashment"}},
                      std::chrono::seconds(30));
  } catch (const std::exception& e) {
    platform::logf("[SYNC] сверка с облаком не удалась: {}", e.what());
    // When the cloud call fails, checked counts sales only. A successful answer counts sales and
    // returns.
    return json::Map{{"checked", sales.size()}, {"queued", 0}, {"error", e.what()}};
  }
  // The answer's "data" member is used when it is truthy; otherwise the whole answer is read as
  // the data.
  json::Value have = ans.isAnyObject() && catalog::truthy(ans["data"]) ? ans["data"] : ans;
  auto member = [&](const char* k) { return have.isAnyObject() ? have[k] : json::Value(); };
  // The mirrored kinds are reconciled first, even when no sale or return turns out to be missing.
  json::Value mirror = reconcileMirror(a, ctx, branch, from, to, member("mirror"));
  auto idsOf = [](const json::Value& v) {
    std::set<std::string> out;
    if (v.isArray())
      for (const auto& e : v.asArray())
        if (e.isString()) out.insert(e.asString());
    return out;
  };
  const auto saleIds = idsOf(member("saleIds")), returnIds = idsOf(member("returnIds"));
  std::vector<OutRow> rows;
  json::Array receipts;
  for (const auto& r : sales) {
    if (saleIds.count(r[0].asText())) continue;
    // A receipt number that is NULL in the database stays null in both the queued payload and the
    // answer.
    json::Value no = r[1].isNull() ? json::Value() : json::Value(r[1].asText());
    rows.push_back({branch, "sale", r[0].asText(), json::Map{{"receiptNo", no}}});
    receipts.push_back(no);
  }
  const std::size_t missingSales = rows.size();
  for (const auto& r : returns)
    if (!returnIds.count(r[0].asText())) rows.push_back({branch, "return", r[0].asText(), json::Map{}});
  const std::size_t missingReturns = rows.size() - missingSales;
  const std::size_t checked = sales.size() + returns.size();
  // When nothing is missing, nothing is written to the queue, and the answer has no sales, returns
  // or receipts members.
  if (rows.empty()) return json::Map{{"checked", checked}, {"queued", 0}, {"mirror", mirror}};
  try {
    insertOutbox(a, ctx, rows);
  } catch (const std::exception& e) {
    return json::Map{{"checked", checked}, {"queued", 0}, {"error", e.what()}};
  }
  std::string join;
  // At most ten receipt numbers go into the log, with an ellipsis after them when there are more.
  // Example: 12 missing receipts log the first 10 followed by "…".
  for (std::size_t i = 0; i < receipts.size() && i < 10; ++i) join += (i ? ", " : "") + catalog::jsAnyString(receipts[i]);
  std::string text = join.empty() ? "" : " (" + join + (receipts.size() > 10 ? "…" : "") + ")";
  platform::logf("[SYNC] в облаке не хватало: чеков {}{}, возвратов {} — поставлены на отправку", missingSales, text,
                 missingReturns);
  return json::Map{{"checked", checked},       {"queued", rows.size()},   {"sales", missingSales},
                   {"returns", missingReturns}, {"receipts", receipts}, {"mirror", mirror}};
}

}  // namespace cloud

namespace cloud {

namespace {

// Each byte becomes two lower-case hex digits, high nibble first. Example: byte 0xAF becomes "af".
std::string hex(std::string_view raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

// ids is taken by value, so sorting it leaves the caller's vector unchanged. Example: ["b", "a"]
// hashes "a,b". An empty list gives a count of 0 and the hash of the empty text.
std::pair<std::size_t, std::string> idsFingerprint(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + ids[i];
  return {ids.size(), hex(platform::sha256(joined))};
}

std::string qtyFingerprint(const json::Array& rows) {
  std::vector<std::pair<std::string, int64_t>> pairs;
  for (const auto& r : rows) {
    const json::Value& id = r["id"];
    const json::Value& q = r["qty"];
    // An integer qty is used as it is and null counts as 0. Any other value goes through its
    // string form into toSeq.
    int64_t n = q.isInt() ? q.asInt() : q.isNull() ? 0 : catalog::toSeq(json::Value(catalog::jsAnyString(q)));
    pairs.emplace_back(id.isString() ? id.asString() : "", n);
  }
  // Pairs are sorted by id, then by quantity, so the fingerprint does not depend on row order.
  std::sort(pairs.begin(), pairs.end());
  std::string joined;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    joined += (i ? "," : "") + pairs[i].first + ":" + std::to_string(pairs[i].second);
  return hex(platform::sha256(joined));
}

// At most three POSTs are made. The first sends the count, the id hash and the quantity hash. If
// the cloud asks for ids, the sorted ids follow, and "removed" is read from that answer. If the
// first answer asked for quantities, the [id, qty] pairs are sent last, and a non-zero "fixed" is
// written to the audit log.
json::Value reconcileCatalog(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  auto target = a.resolveCloud(ctx, branch);
  if (!target) return json::Map{{"removed", 0}, {"fixed", 0}, {"online", false}};
  json::Array rows;
  try {
    rows = branch.empty()
               ? catalog::rowsAsMaps(ctx, a.products().db(), "SELECT id, qty, branch_id FROM products WHERE 1 = 1 ORDER BY id")
               : catalog::rowsAsMaps(ctx, a.products().db(),
                                     "SELECT id, qty, branch_id FROM products WHERE 1 = 1 AND branch_id = ? ORDER BY id",
                                     branch);
  } catch (const std::exception& e) {
    return json::Map{{"removed", 0}, {"fixed", 0}, {"online", false}, {"error", e.what()}};
  }
  // An empty catalogue is answered before the cloud is contacted, so an empty store never sends a
  // count of zero.
  if (rows.empty()) return json::Map{{"removed", 0}, {"fixed", 0}, {"online", true}, {"skipped", "каталог пуст"}};
  std::vector<std::string> ids;
  json::Array pairs;
  for (const auto& r : rows) {
    ids.push_back(r["id"].isString() ? r["id"].asString() : "");
    pairs.push_back(json::Array{r["id"], r["qty"]});
  }
  auto [n, hash] = idsFingerprint(ids);
  net::Headers h;
  h.set(target->hdr, target->key);
  auto post = [&](const json::Value& body) {
    json::Value ans = catalog::ax(ctx, "POST", target->url + "/api/sync/catalog-reconcile", h, &body, {},
                                  std::chrono::seconds(30));
    return ans.isAnyObject() ? ans["data"] : json::Value();
  };
  try {
    json::Value last = post(json::Map{{"count", n}, {"hash", hash}, {"qtyHash", qtyFingerprint(rows)}});
    // needQty counts only an explicit true. It is read from the first answer before last can be
    // replaced by the ids answer.
    const bool needQty = last.isAnyObject() && last["needQty"] == json::Value(true);
    if (last.isAnyObject() && catalog::truthy(last["needIds"])) {
      // idsFingerprint sorted its own copy, so the local list is sorted again before it is sent.
      std::sort(ids.begin(), ids.end());
      json::Array sorted(ids.begin(), ids.end());
      last = post(json::Map{{"ids", sorted}});
    }
    // removed comes from the ids answer when ids were asked for, and from the first answer
    // otherwise. A falsy value answers as 0.
    json::Value removed = last.isAnyObject() && catalog::truthy(last["removed"]) ? last["removed"] : json::Value(0);
    if (catalog::truthy(removed))
      platform::logf("[SYNC] сверка каталога: в облаке убрано лишних {}", catalog::jsAnyString(removed));
    json::Value fixed = 0;
    if (needQty) {
      json::Value q = post(json::Map{{"qty", pairs}});
      if (q.isAnyObject() && catalog::truthy(q["fixed"])) fixed = q["fixed"];
      if (catalog::truthy(fixed)) {
        platform::logf("[SYNC] сверка остатков: в облаке исправлено {} из {}", catalog::jsAnyString(fixed), rows.size());
        catalog::User system;
        // Rows are ordered by id, so the audit entry carries the branch of the product with the
        // lowest id. With a branch filter, that is the filtered branch.
        system.BranchID = rows[0]["branchId"].isString() ? rows[0]["branchId"].asString() : "";
        const json::Value sample = q.isAnyObject() && catalog::truthy(q["sample"]) ? q["sample"] : json::Value(json::Array{});
        catalog::audit(a.products(), ctx, "sync.stock_drift_fixed", "sync", "", system,
                       json::Value(json::Map{{"fixed", fixed}, {"total", rows.size()}, {"sample", sample}}));
      }
    }
    return json::Map{{"removed", removed}, {"fixed", fixed}, {"online", true}};
  } catch (const std::exception& e) {
    platform::logf("[SYNC] сверка каталога: {}", e.what());
    return json::Map{{"removed", 0}, {"fixed", 0}, {"online", false}, {"error", e.what()}};
  }
}

}  // namespace cloud
