// Marketplace orders from the cloud: the claim of queued orders, their
// ingest into channel_orders (new orders reserved when they can be served,
// known orders advanced, cancelled, returned or sold), the acknowledgement,
// two repairs of stale local states, and the upkeep of every pass: sales of
// completed orders, queued status pushes, the urgent shipment count. The
// order model's operations come from the marketplace orders feature
// (varadops.h).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcall.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/products.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/settings.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "cloud/varadops.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace cloud {

namespace {

std::mutex opsMu;
std::shared_ptr<VaradOps> opsVal;

// Returns a reference to one shared static null value when `v` is neither a Map nor an Object, or
// when the key is absent. Callers can therefore chain lookups such as `member(member(payload,
// "attributes"), "varadDelivery")` without any null checks.
const json::Value& member(const json::Value& v, std::string_view k) {
  static const json::Value none;
  if (v.isMap()) {
    const json::Value* x = v.asMap().get(k);
    return x ? *x : none;
  }
  if (v.isObject()) {
    const json::Value* x = v.asObject().get(k);
    return x ? *x : none;
  }
  return none;
}

// Unlike `member`, this tells an absent key (nullptr) apart from a key that is present with a null
// value. `templ` relies on that difference to print "undefined" only for the absent case.
const json::Value* find(const json::Value& v, std::string_view k) {
  return v.isMap() ? v.asMap().get(k) : v.isObject() ? v.asObject().get(k) : nullptr;
}

// ECMAScript `${v}`: "undefined" for an absent value.
std::string templ(const json::Value* v) { return v ? catalog::jsAnyString(*v) : "undefined"; }

// These four local statuses count as closed. In `ingestKnown`, only the return steps (1 and 3) act
// on a closed order, and only when it is "completed" or not yet "returned".
bool localClosed(const std::string& l) {
  return l == "completed" || l == "declined" || l == "canceled" || l == "returned";
}
bool varadCanceled(const std::string& s) { return s == "CANCELLED" || s == "CANCELLING"; }
// CANCELLING satisfies both `varadCanceled` and `varadReturning`. What it means for an order
// depends on whether the goods were already handed over.
bool varadReturning(const std::string& s) { return s == "CANCELLING" || s == "VARAD_DELIVERY_RETURN_REQUESTED"; }

// Booleans are stored as 1/0. Arrays and objects fall through to their JSON text, so any
// non-scalar value is stored as a string column.
sqlitedb::Arg argOf(const json::Value& v) {
  if (v.isNull()) return sqlitedb::Arg();
  if (v.isString()) return sqlitedb::Arg(v.asString());
  if (v.isInt()) return sqlitedb::Arg(v.asInt());
  if (v.isNumber()) return sqlitedb::Arg(v.asDouble());
  if (v.isBool()) return sqlitedb::Arg(v.asBool() ? int64_t{1} : int64_t{0});
  return sqlitedb::Arg(json::marshal(v));
}

// Takes `obj` by value and returns the changed copy. Input that is not an object is replaced by a
// one-key Map, so `withMember(null, "a", 1)` yields `{"a":1}`.
json::Value withMember(json::Value obj, const std::string& k, json::Value v) {
  if (json::Map* m = obj.ifMap())
    m->set(k, std::move(v));
  else if (json::Object* o = obj.ifObject())
    o->set(k, std::move(v));
  else
    obj = json::Map{{k, std::move(v)}};
  return obj;
}

// A value that is not an object is returned unchanged.
json::Value withoutMember(json::Value obj, const std::string& k) {
  if (json::Map* m = obj.ifMap()) m->erase(k);
  if (json::Object* o = obj.ifObject()) o->erase(k);
  return obj;
}

// The template lets the same builder run against the database handle or an open transaction;
// `ingestKnown` and the repairs use both. Each patch key is turned into a column name by
// `catalog::snake`. `updated_at` is always set, so even an empty patch touches the row.
template <class Q>
void updOrderOn(const platform::Context& ctx, Q& q, const std::string& id, const json::Map& patch) {
  std::string sql = "UPDATE channel_orders SET ";
  std::vector<sqlitedb::Arg> args;
  for (const auto& kv : patch) {  // a Map keeps its keys in byte order
    sql += catalog::snake(kv.K) + " = ?, ";
    // The JSON columns are written as JSON text. A string is passed through as it is, and null is
    // written as SQL NULL.
    if ((kv.K == "payload" || kv.K == "reservations") && !kv.V.isNull() && !kv.V.isString())
      args.emplace_back(json::marshal(kv.V));
    else
      args.push_back(argOf(kv.V));
  }
  sql += "updated_at = UTC_TIMESTAMP(3) WHERE id = ?";
  args.emplace_back(id);
  q.execv(ctx, sql, args);
}

// The base of every update to a known order is the two Varad fields from the record. A member
// missing from the record becomes null and clears its column.
json::Value patchOf(const json::Value& rec) {
  return json::Map{{"varadStatus", member(rec, "varadStatus")}, {"varadState", member(rec, "varadState")}};
}

// The stored payload with the record's fresh members laid over it.
json::Value mergedPayload(const json::Value& stored, const json::Value& fresh) {
  // Only truthy fresh values replace `attributes`, `customer` and `deliveryAddress`, so an empty
  // or absent fresh member keeps the stored one.
  json::Value out = stored;
  for (const char* k : {"attributes", "customer", "deliveryAddress"})
    if (catalog::truthy(member(fresh, k))) out = withMember(std::move(out), k, member(fresh, k));
  const json::Value& newItems = member(fresh, "items");
  const json::Value& oldItems = member(stored, "items");
  // The stored item list is kept as the skeleton. Fresh lines that match no stored line are never
  // added. With no fresh items, or no stored array, only the three members above change.
  if (!newItems.isArray() || newItems.asArray().empty() || !oldItems.isArray()) return out;
  json::Array lines;
  for (const json::Value& line : oldItems.asArray()) {
    if (!line.isAnyObject()) {
      lines.push_back(line);
      continue;
    }
    const json::Value* match = nullptr;
    for (const json::Value& n : newItems.asArray()) {
      const json::Value& e = member(n, "entryId");
      // Matching compares marshalled JSON, so an entryId of 5 does not match "5". An entryId match
      // is tried across all fresh lines before falling back to sku.
      if (catalog::truthy(e) && json::marshal(e) == json::marshal(member(line, "entryId"))) {
        match = &n;
        break;
      }
    }
    if (!match)
      for (const json::Value& n : newItems.asArray()) {
        const json::Value& sk = member(n, "sku");
        if (catalog::truthy(sk) && json::marshal(sk) == json::marshal(member(line, "sku"))) {
          match = &n;
          break;
        }
      }
    if (!match) {
      lines.push_back(line);
      continue;
    }
    json::Value copy = line;
    const json::Value& oldName = member(line, "name");
    const json::Value& newName = member(*match, "name");
    // The stored name wins if it is truthy. Otherwise the fresh name is used, and otherwise the
    // name is set to null.
    copy = withMember(std::move(copy), "name",
                      catalog::truthy(oldName) ? oldName : catalog::truthy(newName) ? newName : json::Value());
    for (const char* k : {"offerName", "varadName"}) {
      const json::Value& nv = member(*match, k);
      // `offerName` and `varadName` come from the fresh line whenever it carries them with a
      // non-null value.
      if (!nv.isNull()) copy = withMember(std::move(copy), k, nv);
    }
    lines.push_back(std::move(copy));
  }
  return withMember(std::move(out), "items", std::move(lines));
}

// Creates the local row for an order seen for the first time. It parses and maps the lines, plans
// a reservation, derives a starting local status from the Varad status, and may hold stock. The
// hold and the INSERT share one transaction.
void ingestNew(CloudNative& a, const platform::Context& ctx, VaradOps& ops, const std::string& branch,
               const json::Value& rec) {
  const json::Value& rawPayload = member(rec, "payload");
  const json::Value payload = rawPayload.isAnyObject() ? rawPayload : json::Value(json::Map{});
  auto lines = ops.payloadItems(payload);
  // Every throw here reaches `pullVaradOrders`. There the record is logged and its id is left out
  // of the acknowledgement.
  if (!lines) throw std::runtime_error("позиции заказа — не список");
  const VaradSkuMap map = ops.mapSkus(ctx, branch, ops.itemSkus(*lines));
  VaradPlan plan;
  try {
    plan = ops.planReservation(*lines, map);
  } catch (const std::exception&) {
    throw std::runtime_error("позиции заказа не разобрать");
  }
  const json::Array enriched = ops.enrichItems(*lines, map);
  const std::string s = member(rec, "varadStatus").isString() ? member(rec, "varadStatus").asString() : "";
  const bool handed = ops.handedOver(payload);
  const bool returning = s == "VARAD_DELIVERY_RETURN_REQUESTED" || (varadReturning(s) && handed);
  // The first match wins. "RETURNED" gives returned. "COMPLETED" or a return in progress gives
  // completed. Goods handed over, or "ASSEMBLE", give assembled. "ACCEPTED_BY_MERCHANT" gives
  // accepted. Any other status gives reserved if every line could be planned, else received.
  std::string start = s == "RETURNED"                  ? "returned"
                      : s == "COMPLETED" || returning  ? "completed"
                      : handed || s == "ASSEMBLE"      ? "assembled"
                      : s == "ACCEPTED_BY_MERCHANT"    ? "accepted"
                      : plan.ok                        ? "reserved"
                                                       : "received";
  // Stock is held only while the goods are still in the store and the order is still open.
  const bool hold = plan.ok && !handed && start != "completed" && start != "returned";
  const std::string ext = catalog::jsAnyString(member(rec, "externalOrderId"));
  auto tx = a.products().db().begin(ctx);
  bool shortWhenHolding = false;
  json::Array shortages = plan.shortages;
  if (hold) {
    // A returned value means stock ran short during the hold. The planned shortages are then
    // replaced by the note `outOfStockNote` builds from that result.
    if (auto shortRes = ops.holdReservation(ctx, tx, plan.reservations, ext)) {
      shortWhenHolding = true;
      shortages = ops.outOfStockNote(ctx, tx, *shortRes, enriched);
    }
  }
  json::Value stored = withMember(payload, "items", enriched);
  stored = withMember(std::move(stored), "shortages", shortages);
  if (returning) stored = withMember(std::move(stored), "returnAwaiting", true);
  const bool held = hold && !shortWhenHolding;
  // Only "reserved" depends on the hold succeeding. For example, with start "reserved" and a short
  // hold, `held` is false and the row is saved as "received". With start "accepted", a short hold
  // still leaves "accepted".
  const std::string local = start == "reserved" && !held ? "received" : start;
  const std::string now = mysqldb::DBTime(a.now());
  // `reservations` and `reserved_at` are filled only when stock is held. `accepted_at` is set only
  // for accepted or assembled starts.
  tx.exec(ctx,
          "INSERT INTO channel_orders (id, branch_id, channel, external_order_id, varad_id, varad_state, varad_status, "
          "payload, total_price, local_status, reservations, reserved_at, accepted_at, created_at, updated_at) "
          "VALUES (?, ?, 'varad', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
          mysqldb::NewID(), branch, argOf(member(rec, "externalOrderId")), argOf(member(rec, "varadId")),
          argOf(member(rec, "varadState")), argOf(member(rec, "varadStatus")), json::marshal(stored),
          argOf(member(rec, "totalPrice")), local, held ? sqlitedb::Arg(ops.resArg(plan.reservations)) : sqlitedb::Arg(),
          held ? sqlitedb::Arg(now) : sqlitedb::Arg(),
          start == "accepted" || start == "assembled" ? sqlitedb::Arg(now) : sqlitedb::Arg());
  const char* outcome = held               ? "резерв удержан"
                        : shortWhenHolding ? "нет остатка — резерв не удержан, ждёт решения продавца"
                        : returning        ? "покупатель возвращает товар (заказ продан до подключения) — ждём прибытия в магазин"
                        : handed           ? "уже передан в доставку (история кабинета)"
                        : plan.ok          ? "резерв не нужен"
                                           : "товар не сматчился — доступна привязка";
  tx.commit();
  platform::logf("[VARAD-ORDERS] заказ {}: {}", ext, outcome);
}

// Brings an existing row in line with a fresh record. The numbered steps are tried in order, and
// the first that applies writes its update and returns. Only step 5 can create a sale.
void ingestKnown(CloudNative& a, const platform::Context& ctx, VaradOps& ops, const std::string& branch,
                 const json::Value& rec, const json::Value& row) {
  VaradOrder order;
  try {
    order = ops.parseOrder(row);
  } catch (const std::exception&) {
    throw std::runtime_error("заказ в базе не разобрать");
  }
  const json::Value& freshRaw = member(rec, "payload");
  const json::Value fresh = freshRaw.isAnyObject() ? freshRaw : json::Value(json::Map{});
  const json::Value merged = mergedPayload(order.payload, fresh);
  const std::string id = catalog::jsAnyString(member(row, "id"));
  const std::string l = member(row, "localStatus").isString() ? member(row, "localStatus").asString() : "";
  const std::string s = member(rec, "varadStatus").isString() ? member(rec, "varadStatus").asString() : "";
  const std::string ext = catalog::jsAnyString(member(row, "externalOrderId"));
  const bool handed = ops.handedOver(merged);
  json::Map patch = patchOf(rec).asMap();
  const json::Value& awaiting = member(order.payload, "returnAwaiting");
  const auto& db = a.products().db();

  // 1. The buyer sends the goods back.
  const bool returning = (varadReturning(s) && l == "completed") ||
                         (s == "VARAD_DELIVERY_RETURN_REQUESTED" && (!localClosed(l) || l == "completed"));
  // The `returnAwaiting` flag makes this step act once. On a later pass with the same status it is
  // already true, so control falls through to the later steps.
  if (returning && !(awaiting.isBool() && awaiting.asBool())) {
    platform::logf("[VARAD-ORDERS] заказ {}: покупатель возвращает товар ({}) — ждём прибытия в магазин", ext, s);
    json::Map p = patch;
    p.set("payload", withMember(merged, "returnAwaiting", true));
    if (l != "completed") p.set("localStatus", "completed");
    updOrderOn(ctx, db, id, p);
    return;
  }
  // 2. Cancelled while on its way.
  if (varadCanceled(s) && !localClosed(l) && handed) {
    platform::logf("[VARAD-ORDERS] заказ {}: отменён в пути — склад пополнится, когда товар вернётся в магазин", ext);
    json::Map p = patch;
    p.set("localStatus", "canceled");
    p.set("payload", withMember(merged, "returnAwaiting", true));
    updOrderOn(ctx, db, id, p);
    return;
  }
  // 3. The goods came back.
  if ((s == "RETURNED" || (s == "CANCELLED" && catalog::truthy(awaiting))) && l != "returned") {
    ops.settleReturn(ctx, branch, order, withMember(merged, "returnAwaiting", false), patch);
    return;
  }
  // 4. Cancelled before the hand-over.
  if (varadCanceled(s) && !localClosed(l)) {
    // The release and the status change are committed together, so the stock comes back only when
    // the row is marked canceled.
    auto tx = db.begin(ctx);
    ops.releaseReservation(ctx, tx, order);
    json::Map p = patch;
    p.set("reservations", json::Value());
    p.set("localStatus", "canceled");
    p.set("payload", merged);
    updOrderOn(ctx, tx, id, p);
    tx.commit();
    platform::logf("[VARAD-ORDERS] заказ {}: отменён на стороне Varad — резерв возвращён", ext);
    return;
  }
  // 5. Progress, never back.
  std::string next = l;
  // Statuses only move forward. For example, "accepted" with ASSEMBLE becomes "assembled", while
  // "assembled" with ACCEPTED_BY_MERCHANT stays "assembled". COMPLETED closes any order that is
  // still open.
  if (!localClosed(l) && s == "COMPLETED")
    next = "completed";
  else if ((l == "received" || l == "reserved") && s == "ASSEMBLE")
    next = "assembled";
  else if ((l == "received" || l == "reserved") && s == "ACCEPTED_BY_MERCHANT")
    next = "accepted";
  else if (l == "accepted" && s == "ASSEMBLE")
    next = "assembled";
  json::Map p = patch;
  p.set("payload", merged);
  if (next != l) {
    p.set("localStatus", next);
    // `acceptedAt` is stamped on the first status change, even when that change is straight to
    // "completed".
    if (member(row, "acceptedAt").isNull()) p.set("acceptedAt", mysqldb::DBTime(a.now()));
  }
  updOrderOn(ctx, db, id, p);
  // A failure to create the sale is only logged. The row remains completed with no `saleId`, which
  // is what `backfillCompletedSales` selects.
  if (next == "completed" && !catalog::truthy(member(row, "saleId"))) {
    try {
      ops.completeOrderToSale(ctx, branch, id);
    } catch (const std::exception& e) {
      platform::logf("[VARAD-ORDERS] продажа по выданному {}: {}", ext, e.what());
    }
  }
}

// Milliseconds since the epoch on the injected clock. It is compared with `pendingPush.nextAt` and
// with courier planning dates, which are in the same unit.
int64_t nowMs(CloudNative& a) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(a.now().time_since_epoch()).count();
}

}  // namespace

void setVaradOps(std::shared_ptr<VaradOps> ops) {
  std::lock_guard l(opsMu);
  // The old operations object lives on in any pass that still holds a copy from `varadOps`.
  opsVal = std::move(ops);
}

std::shared_ptr<VaradOps> varadOps() {
  std::lock_guard l(opsMu);
  return opsVal;
}

// Runs outside any transaction, straight on the database handle.
void updOrder(CloudNative& a, const platform::Context& ctx, const std::string& id, const json::Map& patch) {
  updOrderOn(ctx, a.products().db(), id, patch);
}

// `condition` is SQL text spliced into the query, and its placeholders take `args` after the
// branch id. Rows that `parseOrder` rejects are dropped silently. Rows come oldest first.
std::vector<VaradOrder> varadRows(CloudNative& a, const platform::Context& ctx, VaradOps& ops,
                                  const std::string& branch, const std::string& condition,
                                  std::vector<sqlitedb::Arg> args) {
  args.insert(args.begin(), sqlitedb::Arg(branch));
  json::Array rows = catalog::rowsAsMapsv(
      ctx, a.products().db(),
      "SELECT * FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND " + condition + " ORDER BY created_at, id",
      args);
  std::vector<VaradOrder> out;
  for (const auto& r : rows) {
    try {
      out.push_back(ops.parseOrder(r));
    } catch (const std::exception&) {
    }
  }
  return out;
}

void ingestVaradOrder(CloudNative& a, const platform::Context& ctx, VaradOps& ops, const std::string& branch,
                      const json::Value& rec) {
  // The lookup key is branch plus external order id. A record whose externalOrderId is absent is
  // looked up with a null argument.
  json::Array rows = catalog::rowsAsMaps(
      ctx, a.products().db(),
      "SELECT * FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND external_order_id = ? LIMIT 1", branch,
      argOf(member(rec, "externalOrderId")));
  if (rows.empty())
    ingestNew(a, ctx, ops, branch, rec);
  else
    ingestKnown(a, ctx, ops, branch, rec, rows[0]);
}

// Repairs open orders whose payload already shows a hand-over. Their reservation is released and
// they are moved to "assembled", the same state `ingestNew` would give them.
void fixTransitOrders(CloudNative& a, const platform::Context& ctx, VaradOps& ops, const std::string& branch) {
  for (const auto& o : varadRows(a, ctx, ops, branch, "local_status IN ('received', 'reserved', 'accepted')", {})) {
    if (!ops.handedOver(o.payload)) continue;
    auto tx = a.products().db().begin(ctx);
    ops.releaseReservation(ctx, tx, o);
    json::Map p{{"reservations", json::Value()}, {"localStatus", "assembled"}};
    if (member(o.row, "acceptedAt").isNull()) p.set("acceptedAt", mysqldb::DBTime(a.now()));
    updOrderOn(ctx, tx, catalog::jsAnyString(member(o.row, "id")), p);
    tx.commit();
    platform::logf("[VARAD-ORDERS] заказ {}: уже передан в доставку — статус исправлен на «собран/в доставке»",
                   catalog::jsAnyString(member(o.row, "externalOrderId")));
  }
}

// Repairs orders that Varad cancelled while they were still only received or reserved locally.
// Handed-over ones are skipped, and their stock is left until the goods return.
void fixCanceledReserves(CloudNative& a, const platform::Context& ctx, VaradOps& ops, const std::string& branch) {
  for (const auto& o : varadRows(a, ctx, ops, branch,
                                 "local_status IN ('received', 'reserved') AND varad_status IN ('CANCELLED', 'CANCELLING')",
                                 {})) {
    if (ops.handedOver(o.payload)) continue;
    auto tx = a.products().db().begin(ctx);
    ops.releaseReservation(ctx, tx, o);
    updOrderOn(ctx, tx, catalog::jsAnyString(member(o.row, "id")),
               json::Map{{"reservations", json::Value()}, {"localStatus", "canceled"}});
    tx.commit();
    platform::logf("[VARAD-ORDERS] заказ {}: отменён в Varad, застрявший резерв возвращён на склад (само-лечение)",
                   catalog::jsAnyString(member(o.row, "externalOrderId")));
  }
}

json::Value pullVaradOrders(CloudNative& a, const platform::Context& ctx, const std::string& branchIn) {
  auto ops = varadOps();
  if (!ops) return json::Map{{"pulled", 0}};  // nothing is claimed before the store can take it in
  // An empty branch argument means the first branch. If there is none, nothing is claimed.
  const std::string branch = branchIn.empty() ? a.firstBranch(ctx) : branchIn;
  if (branch.empty()) return json::Map{{"pulled", 0}};
  auto& p = a.products();
  json::Value list;
  try {
    const std::string raw = catalog::cloudCall(p, ctx, branch, "GET", "/api/store/varad/orders?claim=queued", nullptr);
    // Unparsable text becomes null, and a non-array result means no records.
    list = json::tryParse(raw).value_or(json::Value());  // numbers as JSON.parse reads them
  } catch (const std::exception&) {
    return json::Map{{"pulled", 0}};
  }
  const json::Array recs = list.isArray() ? list.asArray() : json::Array{};
  // `known` is filled before any ingest, so `fresh` counts the externalOrderIds that had no row at
  // the start of this pass. If the query fails, the set is emptied and every successful record
  // counts as fresh.
  std::set<std::string> known;
  {
    std::string sql = "SELECT external_order_id FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND "
                      "external_order_id IN (";
    std::vector<sqlitedb::Arg> args{sqlitedb::Arg(branch)};
    for (const auto& r : recs) {
      const json::Value& e = member(r, "externalOrderId");
      if (!r.isAnyObject() || !catalog::truthy(e)) continue;
      // The first id gets "?" and each later one gets ",?". Records without a truthy
      // externalOrderId add no placeholder; with none at all, no query runs.
      sql += args.size() > 1 ? ",?" : "?";
      args.push_back(argOf(e));
    }
    if (args.size() > 1) {
      try {
        for (const auto& row : p.db().queryv(ctx, sql + ")", args)) known.insert(row[0].asText());
      } catch (const std::exception&) {
        known.clear();
      }
    }
  }
  json::Array ids;
  int64_t pulled = 0, fresh = 0;
  for (const auto& r : recs) {
    if (!r.isAnyObject()) continue;
    const json::Value& e = member(r, "externalOrderId");
    try {
      ingestVaradOrder(a, ctx, *ops, branch, r);
    } catch (const std::exception& ex) {
      platform::logf("[VARAD-ORDERS] заказ {}: {}", templ(find(r, "externalOrderId")), ex.what());
      continue;
    }
    // The acknowledgement uses each record's own "id", not its externalOrderId.
    ids.push_back(member(r, "id"));
    ++pulled;
    if (!known.count(catalog::jsAnyString(e))) ++fresh;
  }
  if (!ids.empty()) {
    const json::Value body = json::Map{{"ids", ids}};
    try {
      catalog::cloudCall(p, ctx, branch, "POST", "/api/store/varad/orders/ack", &body);
    } catch (const catalog::CloudErr& e) {
      // A 404 on the bulk acknowledgement falls back to one POST per id, and errors on those are
      // ignored. Any other failure skips the acknowledgement altogether.
      if (e.status == 404)
        for (const auto& id : ids) {
          try {
            catalog::cloudCall(p, ctx, branch, "POST",
                               "/api/store/varad/orders/" + catalog::jsEncodeURIComponent(catalog::jsAnyString(id)) +
                                   "/ack",
                               nullptr);
          } catch (const std::exception&) {
          }
        }
    } catch (const std::exception&) {
    }
  }
  // Both repairs run on every pass, even when nothing was pulled. Each has its own handler, so one
  // failing does not stop the other.
  try {
    fixTransitOrders(a, ctx, *ops, branch);
  } catch (const std::exception& e) {
    platform::logf("[VARAD-ORDERS] fixTransit: {}", e.what());
  }
  try {
    fixCanceledReserves(a, ctx, *ops, branch);
  } catch (const std::exception& e) {
    platform::logf("[VARAD-ORDERS] fixCanceled: {}", e.what());
  }
  // The event reports only new orders, not every record that was re-ingested.
  if (fresh > 0) catalog::emit(p, branch, "varad-orders:count", json::Map{{"count", fresh}, {"grew", true}});
  a.setCounters([](CloudNative::Counters& c) { c.varadOrders = 0; });
  return json::Map{{"pulled", pulled}, {"fresh", fresh}};
}

// Retries sales for completed orders that still have no sale, at most 20 per call in id order. It
// returns how many sales were made.
int64_t backfillCompletedSales(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  auto ops = varadOps();
  if (!ops) return 0;
  json::Array rows;
  try {
    rows = catalog::rowsAsMaps(ctx, a.products().db(),
                               "SELECT * FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND local_status = "
                               "'completed' AND sale_id IS NULL ORDER BY id LIMIT 20",
                               branch);
  } catch (const std::exception&) {
    return 0;
  }
  int64_t made = 0;
  for (const auto& r : rows) {
    VaradOrder o;
    try {
      o = ops->parseOrder(r);
    } catch (const std::exception&) {
      continue;
    }
    auto lines = ops->payloadItems(o.payload);
    // Items count as linked only if the list is non-empty and every line is an object with a
    // truthy productId. For example, two lines where one lacks a productId, with no reservations,
    // means the order is skipped.
    bool linked = lines && !lines->empty();
    if (lines)
      for (const auto& l : *lines)
        if (!l.isAnyObject() || !catalog::truthy(member(l, "productId"))) linked = false;
    if (o.reservations.empty() && !linked) continue;
    const std::string id = catalog::jsAnyString(member(r, "id"));
    try {
      json::Value res = ops->completeOrderToSale(ctx, branch, id);
      // Only a result that carries a truthy saleId is counted.
      if (catalog::truthy(member(res, "saleId"))) ++made;
    } catch (const std::exception& e) {
      platform::logf("[VARAD-ORDERS] дозапуск продажи {}: {}", id, e.what());
    }
  }
  return made;
}

// Sends queued Varad status pushes that are due. A first query selects up to 100 due ids, soonest
// `nextAt` first. A missing `nextAt` reads as 0, so it is due at once. The rows are then loaded in
// creation order.
int64_t processPendingPushes(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  auto ops = varadOps();
  if (!ops) return 0;
  const auto& db = a.products().db();
  std::vector<sqlitedb::Arg> ids;
  try {
    for (const auto& r : db.query(
             ctx,
             "SELECT id FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND local_status IN ('accepted', "
             "'assembled', 'declined', 'returned', 'canceled') AND JSON_EXTRACT(payload, '$.pendingPush') IS NOT NULL "
             "AND COALESCE(CAST(JSON_EXTRACT(payload, '$.pendingPush.nextAt') AS UNSIGNED), 0) <= ? ORDER BY "
             "CAST(JSON_EXTRACT(payload, '$.pendingPush.nextAt') AS UNSIGNED) ASC, created_at ASC LIMIT 100",
             branch, nowMs(a)))
      ids.emplace_back(r[0].asText());
  } catch (const std::exception&) {
    return 0;
  }
  if (ids.empty()) return 0;
  std::string sql = "SELECT * FROM channel_orders WHERE id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ") ORDER BY created_at ASC, id ASC";
  json::Array rows;
  try {
    rows = catalog::rowsAsMapsv(ctx, db, sql, ids);
  } catch (const std::exception&) {
    return 0;
  }
  int64_t sent = 0;
  for (const auto& r : rows) {
    VaradOrder o;
    try {
      o = ops->parseOrder(r);
    } catch (const std::exception&) {
      continue;
    }
    const json::Value& pp = member(o.payload, "pendingPush");
    if (!pp.isAnyObject()) continue;
    const json::Value& nextAt = member(pp, "nextAt");
    // The due check is repeated on the parsed payload. A numeric `nextAt` still in the future
    // skips the row.
    if (nextAt.isNumber() && nextAt.asDouble() > static_cast<double>(nowMs(a))) continue;
    const json::Value body = member(pp, "body").isAnyObject() ? member(pp, "body") : json::Value();
    const std::string id = catalog::jsAnyString(member(r, "id"));
    const std::string ext = catalog::jsAnyString(member(r, "externalOrderId"));
    const json::Value* st = find(body, "status");
    try {
      ops->pushVaradStatus(ctx, branch, o, body);
      try {
        // After a successful push, the queue entry is dropped and the sent status becomes
        // `varadStatus`. If this update fails, `pendingPush` stays and the push is sent again on a
        // later pass.
        updOrder(a, ctx, id,
                 json::Map{{"payload", withoutMember(o.payload, "pendingPush")}, {"varadStatus", st ? *st : json::Value()}});
      } catch (const std::exception&) {
      }
      const json::Value& att = member(pp, "attempts");
      platform::logf("[VARAD-ORDERS] заказ {}: отложенный статус {} дошёл до Varad (попытка {})", ext, templ(st),
                     catalog::jsNumStr(catalog::jsNumOf(att.isNull() ? json::Value(0) : att) + 1));
      ++sent;
    } catch (const catalog::CloudErr& e) {
      try {
        // HTTP statuses from 1 to 499 count as a rejection, and the push is discarded. Status 0,
        // 5xx or a non-cloud exception re-queues it through `queuedPush`, with the error text.
        if (e.status >= 1 && e.status <= 499) {
          updOrder(a, ctx, id, json::Map{{"payload", withoutMember(o.payload, "pendingPush")}});
          platform::logf("[VARAD-ORDERS] заказ {}: Varad отверг отложенный {} ({}) — статус поправит обратный поток", ext,
                         templ(st), e.what());
        } else {
          updOrder(a, ctx, id, json::Map{{"payload", ops->queuedPush(o, body, e.what())}});
        }
      } catch (const std::exception&) {
      }
    } catch (const std::exception& e) {
      try {
        updOrder(a, ctx, id, json::Map{{"payload", ops->queuedPush(o, body, e.what())}});
      } catch (const std::exception&) {
      }
    }
  }
  return sent;
}

// Returns the number of open, not-handed-over orders whose courier planning time falls within the
// warning window. The stage is 0 for none, 1 when one is inside the warning window, and 2 when one
// is inside the final window.
std::pair<int64_t, int64_t> urgentShipmentCount(CloudNative& a, const platform::Context& ctx,
                                                const std::string& branch) {
  auto ops = varadOps();
  if (!ops) return {0, 0};
  sqlitedb::Result rows;
  try {
    rows = a.products().db().query(ctx,
                                   "SELECT varad_state, payload FROM channel_orders WHERE branch_id = ? AND channel = "
                                   "'varad' AND local_status IN ('received', 'reserved', 'accepted', 'assembled')",
                                   branch);
  } catch (const std::exception&) {
    return {0, 0};
  }
  // The branch setting wins over the default. A value that is non-numeric or 0 falls back to the
  // default, then to 1, and the result is clamped to 1–1440. For example, a setting of "0" with a
  // default of "60" gives 60, and "5000" gives 1440.
  auto minutes = [&](const char* key) {
    const auto defs = catalog::defaults(a.products(), ctx);
    json::Value def = json::Value();
    if (auto it = defs.find(key); it != defs.end()) def = json::tryParse(it->second).value_or(json::Value());
    json::Value v = def;
    if (auto raw = catalog::settingRaw(a.products(), ctx, branch, key))
      if (auto d = json::tryParse(*raw)) v = *d;
    double n = catalog::jsNumOf(v);
    if (std::isnan(n) || n == 0) n = catalog::jsNumOf(def);
    if (std::isnan(n) || n == 0) n = 1;
    return std::clamp(n, 1.0, 1440.0);
  };
  // The 60/30 values apply only if reading the settings throws. The final window is never wider
  // than the warning window.
  double warn = 60, fin = 30;
  try {
    warn = minutes("varad.deadline_warn_minutes");
    fin = std::min(minutes("varad.deadline_final_minutes"), warn);
  } catch (const std::exception&) {
  }
  const double now = static_cast<double>(nowMs(a));
  int64_t count = 0, stage = 0;
  for (const auto& r : rows) {
    if (r[0].isText() && r[0].asText() == "ARCHIVE") continue;
    const json::Value payload =
        r[1].isNull() ? json::Value() : json::tryParse(r[1].asText()).value_or(json::Value());
    if (ops->handedOver(payload)) continue;
    const json::Value& pd = member(member(member(payload, "attributes"), "varadDelivery"), "courierTransmissionPlanningDate");
    const double plan = pd.isNull() ? NAN : catalog::jsNumOf(pd);
    // Overdue plans, where the difference is negative, also count. With warn 60 and final 30, a
    // plan 20 minutes ahead gives stage 2. A plan 45 minutes ahead raises the stage to at least 1
    // but never lowers a 2 already found.
    if (!(plan > 0) || !(plan - now < warn * 60000)) continue;
    ++count;
    stage = plan - now < fin * 60000 ? 2 : std::max<int64_t>(stage, 1);
  }
  return {count, stage};
}

}  // namespace cloud
