// The marketplace order record, its answers, the status pushes and the
// stock held for an order.
#include "catalog/varad/varadorders.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "catalog/cloud/cloudcall.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/stockops.h"
#include "catalog/product/stockdoc.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Guards clockFn. setVaradClock and varadNow lock it for every read and write.
std::mutex clockMu;
// A replaceable time source. While it is empty, varadNow falls back to the system clock.
VaradClock clockFn;

// Guards pullHook. Readers copy the hook under the lock and call it only after the lock is
// released.
std::mutex pullMu;
// Holds two callbacks, running and pull. Either may be empty, and the readers below check both
// before calling.
VaradPullHook pullHook;

// A JSON column of a row map decoded: raw JSON or a JSON text parsed (a
// text that is no JSON stays a text), null as null.
json::Value decodeColumn(const json::Value* v) {
  // A missing column and a JSON null both come back as a null Value. Raw JSON that fails to parse
  // rejects the row with ErrUnsupported. A string is parsed when possible and otherwise kept as
  // the original text.
  if (!v || v->isNull()) return json::Value();
  if (v->isRaw()) {
    auto d = json::tryParse(v->text());
    if (!d) throw ErrUnsupported();
    return std::move(*d);
  }
  if (v->isString()) {
    if (auto d = json::tryParse(v->asString())) return std::move(*d);
  }
  return *v;
}

// Native ints pass as they are. A double passes only if it is finite, has no fraction and has a
// magnitude of at most 9e15, the range where doubles hold integers exactly. So 3.0 gives 3, while
// 2.5, infinity and the string "3" all fail.
bool wholeNumber(const json::Value& v, int64_t& out) {
  if (v.isInt()) {
    out = v.asInt();
    return true;
  }
  if (!v.isNumber()) return false;
  const double d = v.asDouble();
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// Returns null for any non-object, so a chain of lookups stops quietly at the first missing or
// non-object level.
const json::Value* memberOf(const json::Value& v, std::string_view k) { return v.isAnyObject() ? v.get(k) : nullptr; }

}  // namespace

void setVaradClock(VaradClock c) {
  std::lock_guard l(clockMu);
  clockFn = std::move(c);
}

// The installed clock runs while clockMu is held, so it must not call setVaradClock or varadNow
// itself. The system fallback runs after the inner scope has released the lock.
std::chrono::system_clock::time_point varadNow() {
  {
    std::lock_guard l(clockMu);
    if (clockFn) return clockFn();
  }
  return std::chrono::system_clock::now();
}

int64_t varadNowMs() {
  // Milliseconds since the epoch, taken from varadNow, so an installed clock also drives the
  // nextAt times in queuedPush.
  return std::chrono::duration_cast<std::chrono::milliseconds>(varadNow().time_since_epoch()).count();
}

void setVaradPull(VaradPullHook h) {
  std::lock_guard l(pullMu);
  pullHook = std::move(h);
}

bool varadPullRunning() {
  // Copies the callback under the lock and calls the copy afterwards, so a slow running check
  // never holds pullMu. An unset callback gives false.
  std::function<bool()> f;
  {
    std::lock_guard l(pullMu);
    f = pullHook.running;
  }
  return f && f();
}

std::optional<json::Value> varadPullNow(const platform::Context& ctx, const std::string& branch) {
  VaradPullHook h;
  {
    std::lock_guard l(pullMu);
    h = pullHook;
  }
  // Gives nullopt when either callback is unset or running reports false. pull runs on the local
  // copy, so a setVaradPull made during a pull does not affect it.
  if (!h.running || !h.pull || !h.running()) return std::nullopt;
  return h.pull(ctx, branch);
}

// Values that truthy rejects become an empty string. All others go through the JS-style string
// conversion.
std::string kcStr(const json::Value& v) { return truthy(v) ? jsAnyString(v) : std::string(); }

// Exactly these four local statuses count as closed; any other text, including an empty one,
// counts as open.
bool localClosed(const std::string& s) {
  return s == "completed" || s == "declined" || s == "canceled" || s == "returned";
}

// A missing key or a non-string value gives an empty string.
std::string rowText(const json::Value& row, const char* key) {
  const json::Value* v = row.get(key);
  return v && v->isString() ? v->asString() : std::string();
}

// The payload must decode to an object. A null reservations column means nothing is held, and
// hasRes stays false. Otherwise the column must be an array of objects, each with a string
// productId and a whole-number qty. One bad entry rejects the whole order. An empty array sets
// hasRes with no entries.
KOrder parseOrder(const json::Value& row) {
  KOrder o;
  o.row = row;
  o.payload = decodeColumn(row.get("payload"));
  if (!o.payload.isAnyObject()) throw ErrUnsupported();
  json::Value res = decodeColumn(row.get("reservations"));
  if (res.isNull()) return o;
  if (!res.isArray()) throw ErrUnsupported();
  o.hasRes = true;
  for (const json::Value& e : res.asArray()) {
    const json::Value* id = memberOf(e, "productId");
    const json::Value* q = memberOf(e, "qty");
    KRes r;
    if (!id || !id->isString() || !q || !wholeNumber(*q, r.qty)) throw ErrUnsupported();
    r.productID = id->asString();
    o.reservations.push_back(std::move(r));
  }
  return o;
}

// Matches only rows of the varad channel in the given branch. No match gives nullopt, and a
// malformed row throws from parseOrder.
std::optional<KOrder> loadVaradOrder(Products&, const platform::Context& ctx, const dbtx& q, const std::string& id,
                                     const std::string& branch) {
  auto row = one(ctx, q, "SELECT * FROM channel_orders WHERE id = ? AND branch_id = ? AND channel = 'varad' LIMIT 1", id,
                 branch);
  if (!row) return std::nullopt;
  return parseOrder(*row);
}

// Reads through p.db() outside any transaction. A missing order becomes a 404 KErr carrying a
// fixed not-found message.
KOrder orderOrFail(Products& p, const platform::Context& ctx, const std::string& id, const std::string& branch) {
  auto o = loadVaradOrder(p, ctx, dbtx(p.db()), id, branch);
  if (!o) throw KErr(404, "Заказ не найден");
  return std::move(*o);
}

// Looks the row up by id alone, with no branch or channel filter. A numeric totalPrice is
// rewritten through decimalArg before the row is returned. A missing row gives a null Value.
json::Value orderOut(Products&, const platform::Context& ctx, const dbtx& q, const std::string& id) {
  auto row = one(ctx, q, "SELECT * FROM channel_orders WHERE id = ? LIMIT 1", id);
  if (!row) return json::Value();
  if (json::Value* t = row->get("totalPrice"); t && t->isNumber()) *t = json::Value(decimalArg(t->asDouble()));
  return std::move(*row);
}

// A serialization failure yields an empty string instead of an exception.
std::string jsonArg(const json::Value& v) {
  try {
    return json::marshal(v);
  } catch (const std::exception&) {
    return "";
  }
}

// Writes the same {productId, qty} array shape that parseOrder reads back from the reservations
// column.
std::string resArg(const std::vector<KRes>& res) {
  json::Array a;
  for (const auto& r : res) a.push_back(json::Map{{"productId", r.productID}, {"qty", r.qty}});
  return jsonArg(json::Value(std::move(a)));
}

// A non-object gives NaN. Otherwise jsNumOf converts the member using JS number rules.
double numProp(const json::Value& v, std::string_view key) {
  if (!v.isAnyObject()) return NAN;
  return jsNumOf(v.get(key));
}

// True only when attributes.varadDelivery.courierTransmissionDate converts to a number above zero.
// A missing level anywhere along the path gives false.
bool handedOver(const json::Value& payload) {
  const json::Value* a = memberOf(payload, "attributes");
  const json::Value* d = a ? memberOf(*a, "varadDelivery") : nullptr;
  const json::Value* t = d ? memberOf(*d, "courierTransmissionDate") : nullptr;
  return t && jsNumOf(*t) > 0;
}

// Missing or falsy items yield an empty list. An array is returned as a copy. Any other truthy
// value gives nullopt, so callers can tell a malformed list from an empty one.
std::optional<json::Array> payloadItems(const json::Value& payload) {
  const json::Value* it = memberOf(payload, "items");
  if (!it || !truthy(*it)) return json::Array{};
  if (it->isArray()) return it->asArray();
  return std::nullopt;
}

// Places array-index keys first, in ascending numeric order, then all other keys in their given
// order. Because shorter index strings sort first, "10", "2", "a", "1" becomes "1", "2", "10",
// "a".
std::vector<std::string> jsKeyOrder(const std::vector<std::string>& keys) {
  std::vector<std::string> idx, rest;
  for (const auto& k : keys) (arrayIndex(k) ? idx : rest).push_back(k);
  // A stable insertion sort by length, then bytes: numeric order for indexes.
  for (size_t i = 1; i < idx.size(); ++i) {
    std::string cur = std::move(idx[i]);
    size_t j = i;
    auto less = [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    while (j > 0 && less(cur, idx[j - 1])) {
      idx[j] = std::move(idx[j - 1]);
      --j;
    }
    idx[j] = std::move(cur);
  }
  idx.insert(idx.end(), rest.begin(), rest.end());
  return idx;
}

// Sets the key on a Map or an Object. Any other value, such as null, an array or a scalar, is
// replaced by a new one-key Map, and the old value is dropped.
json::Value withKey(json::Value obj, std::string_view k, json::Value v) {
  if (json::Map* m = obj.ifMap())
    m->set(k, std::move(v));
  else if (json::Object* o = obj.ifObject())
    o->set(k, std::move(v));
  else
    obj = json::Map{{std::string(k), std::move(v)}};
  return obj;
}

void varadFail(Products& p, net::ResponseWriter& w, net::Request& r, const std::shared_ptr<net::BodySpool>& raw,
               const std::exception& e, int defStatus) {
  // HttpError and CloudErr answer with their own status and message. ErrUnsupported hands the
  // request to toLegacy, using the spooled raw body when one exists and an empty body otherwise.
  // Anything else is logged and answered with defStatus.
  if (auto* k = findError<HttpError>(e)) return bad(w, k->status, k->msg);
  if (auto* c = findError<CloudErr>(e)) return bad(w, c->status, c->msg);
  if (findError<ErrUnsupported>(e)) {
    if (raw) return toLegacy(p, w, r, raw);
    return toLegacy(p, w, r, std::string());
  }
  platform::logf("[VARAD-ORDERS] {}", e.what());
  bad(w, defStatus, e.what());
}

// ---------------------------------------------------------------- pushes

json::Value pushVaradStatus(Products& p, const platform::Context& ctx, const std::string& branch, const KOrder& o,
                            const json::Value& body) {
  // The external id is URI-encoded so it stays within one path segment. An empty id produces
  // "orders//status".
  const std::string path =
      "/api/store/varad/orders/" + jsEncodeURIComponent(rowText(o.row, "externalOrderId")) + "/status";
  const std::string raw = cloudCall(p, ctx, branch, "POST", path, &body);
  // A response that is not JSON becomes a null Value. Errors raised by cloudCall are not caught
  // here.
  return json::tryParse(raw).value_or(json::Value());
}

// Counts attempts up from the previous pendingPush.attempts, where a missing or falsy count means
// zero. The delay is one minute per attempt, capped at 15 minutes: attempt 1 waits 60000 ms,
// attempt 3 waits 180000 ms, and attempt 15 or later waits 900000 ms. It returns a copy of the
// payload with pendingPush replaced and leaves the order itself unchanged.
json::Value queuedPush(const KOrder& o, const json::Value& body, const std::string& error) {
  double previous = 0;
  if (const json::Value* pp = memberOf(o.payload, "pendingPush"); pp && pp->isAnyObject()) {
    const json::Value* a = pp->get("attempts");
    if (a && truthy(*a)) previous = jsNumOf(*a);
  }
  const double attempts = previous + 1;
  const double delay = std::min(attempts * 60000.0, 900000.0);
  json::Map pending{{"body", body},
                    {"attempts", attempts},
                    {"nextAt", static_cast<double>(varadNowMs()) + delay},
                    {"lastError", error}};
  return withKey(o.payload, "pendingPush", std::move(pending));
}

bool pushRefused(const std::exception& e) {
  const CloudErr* c = findError<CloudErr>(e);
  // Only a CloudErr with status 1 to 499 counts as refused. Status 0, 5xx responses and other
  // exception types do not.
  return c && c->status >= 1 && c->status <= 499;
}

// ---------------------------------------------------------------- stock

std::vector<std::string> itemSkus(const json::Array& lines) {
  // Keeps the distinct non-empty string SKUs in first-seen order. Non-object lines and non-string
  // SKUs are skipped.
  std::vector<std::string> out;
  for (const auto& l : lines) {
    const json::Value* s = memberOf(l, "sku");
    if (!s || !s->isString() || s->asString().empty()) continue;
    if (std::find(out.begin(), out.end(), s->asString()) == out.end()) out.push_back(s->asString());
  }
  return out;
}

namespace {

// Looks up only a non-empty string sku. mapSkus removes unresolved ambiguous codes from products,
// so those codes come back null here.
const json::Value* mapped(const json::Value& line, const SkuMap& map) {
  const json::Value* s = memberOf(line, "sku");
  if (!s || !s->isString() || s->asString().empty()) return nullptr;
  auto it = map.products.find(s->asString());
  return it == map.products.end() ? nullptr : &it->second;
}

// The line's quantity as the plan reads it: NaN and 0 give 0.
double lineNeed(const json::Value& line) {
  const double n = numProp(line, "quantity");
  return std::isnan(n) ? 0 : n;
}

}  // namespace

// The output has the same length and order as the input. Each line gets productId and localName,
// both null when the SKU does not map. Non-object lines become maps holding just those two keys.
json::Array enrichItems(const json::Array& lines, const SkuMap& map) {
  json::Array out;
  for (const auto& l : lines) {
    const json::Value* prod = mapped(l, map);
    json::Value copy = l.isAnyObject() ? l : json::Value(json::Map{});
    copy = withKey(std::move(copy), "productId", prod ? (*prod)["id"] : json::Value());
    copy = withKey(std::move(copy), "localName", prod ? (*prod)["name"] : json::Value());
    out.push_back(std::move(copy));
  }
  return out;
}

// A mapped line becomes a shortage if its product is inactive or its need exceeds stock; otherwise
// it becomes a reservation. Ambiguous and unmapped lines become shortages, the latter carrying the
// line's own name. Non-object lines, negative quantities and truthy non-string SKUs reject the
// whole order. A quantity of zero on a mapped, active product becomes a reservation of 0.
ResPlan planReservation(const json::Array& lines, const SkuMap& map) {
  ResPlan plan;
  for (const auto& l : lines) {
    if (!l.isAnyObject()) throw ErrUnsupported();
    const double need = lineNeed(l);
    // A negative quantity would add stock when held and make a negative
    // receipt when sold: the order is not readable here.
    if (need < 0) throw ErrUnsupported();
    const json::Value* sku = l.get("sku");
    // A SKU that is present but falsy is treated as no SKU at all, so the line falls through to
    // the unmapped shortage.
    if (sku && truthy(*sku) && !sku->isString()) throw ErrUnsupported();
    const json::Value* prod = sku && truthy(*sku) ? mapped(l, map) : nullptr;
    const json::Value skuOut = sku && truthy(*sku) ? *sku : json::Value();
    if (prod) {
      const json::Value& pr = *prod;
      // Stock as loaded by mapSkus. This is a snapshot; holdReservation rechecks it inside the
      // transaction.
      const double have = pr["qty"].asDouble();
      if (!pr["active"].asBool()) {
        plan.shortages.push_back(json::Map{{"sku", skuOut},
                                           {"name", str(pr["name"]) + " — товар снят с продажи"},
                                           {"need", need},
                                           {"have", pr["qty"]},
                                           {"reason", "inactive"}});
      } else if (need > have) {
        plan.shortages.push_back(json::Map{{"sku", skuOut}, {"name", pr["name"]}, {"need", need}, {"have", pr["qty"]}});
      } else {
        // The fraction check applies only to lines that would be held. With qty 2 in stock, a need
        // of 1.5 throws, while 2.5 is reported as a shortage.
        if (need != std::floor(need)) throw ErrUnsupported();
        plan.reservations.push_back({str(pr["id"]), static_cast<int64_t>(need)});
      }
      continue;
    }
    if (sku && sku->isString() && !sku->asString().empty() && map.ambiguous.count(sku->asString())) {
      plan.shortages.push_back(json::Map{
          {"sku", skuOut},
          {"name", "код " + sku->asString() + " подходит двум товарам — привяжите артикул вручную"},
          {"need", need},
          {"have", nullptr},
          {"reason", "ambiguous"}});
      continue;
    }
    const json::Value* name = l.get("name");
    plan.shortages.push_back(json::Map{{"sku", skuOut},
                                       {"name", name && truthy(*name) ? *name : json::Value()},
                                       {"need", need},
                                       {"have", nullptr}});
  }
  // An order whose lines produce no reservations and no shortages, such as an empty list, is not
  // ok.
  plan.ok = plan.shortages.empty() && !plan.reservations.empty();
  return plan;
}

// Records a stock move without touching qty. The branch comes from the product row, and a missing
// product throws NoRows.
void changeStockMoveOnly(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& productId, int64_t change,
                         const std::string& reason, const std::string& document) {
  auto row = tx.queryRow(ctx, "SELECT branch_id FROM products WHERE id = ?", productId);
  if (!row) throw NoRows();
  addMove(ctx, tx, (*row)[0].asText(), productId, change, reason, document, "");
}

bool changeStockIf(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& productId, int64_t change,
                   const std::string& reason, const std::string& document) {
  // For a negative change, the qty >= -change condition keeps stock from going below zero. With
  // qty 3 and change -5, 3 >= 5 fails, no row changes and false is returned. The move is recorded
  // only after the update succeeds, inside the same transaction.
  auto r = tx.exec(ctx, "UPDATE products SET qty = qty + ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ? AND qty >= ?",
                   change, productId, -change);
  if (r.rowsAffected == 0) return false;
  changeStockMoveOnly(ctx, tx, productId, change, reason, document);
  return true;
}

std::optional<KRes> holdReservation(const platform::Context& ctx, sqlitedb::Tx& tx, const std::vector<KRes>& plan,
                                    const std::string& document) {
  // Holds the lines in plan order. At the first line that cannot be held, it gives back every line
  // already taken and returns the failed line, which itself changed nothing. It returns nullopt
  // when every line is held.
  for (size_t i = 0; i < plan.size(); ++i) {
    if (changeStockIf(ctx, tx, plan[i].productID, -plan[i].qty, "varad", document)) continue;
    // The give-backs use changeStockDoc, so the transaction holds both the original moves and the
    // return moves unless the caller rolls back.
    for (size_t j = 0; j < i; ++j) changeStockDoc(ctx, tx, plan[j].productID, plan[j].qty, "varad", document, "", "");
    return plan[i];
  }
  return std::nullopt;
}

json::Array outOfStockNote(const platform::Context& ctx, sqlitedb::Tx& tx, const KRes& missed,
                           const json::Array& enriched) {
  // A missing product row gives a null name and a stock of 0.
  auto row = tx.queryRow(ctx, "SELECT name, qty FROM products WHERE id = ? LIMIT 1", missed.productID);
  json::Value sku;
  // Takes the SKU from the first enriched line whose productId matches and stops there, even when
  // that line's SKU is falsy.
  for (const auto& l : enriched) {
    const json::Value* pid = memberOf(l, "productId");
    if (!pid || !pid->isString() || pid->asString() != missed.productID) continue;
    const json::Value* s = l.get("sku");
    if (s && truthy(*s)) sku = *s;
    break;
  }
  json::Value name = row && !(*row)[0].isNull() ? json::Value((*row)[0].asText()) : json::Value();
  const double have = row ? (*row)[1].asDouble() : 0;
  return json::Array{
      json::Map{{"sku", sku}, {"name", name}, {"need", missed.qty}, {"have", have}, {"reason", "out_of_stock"}}};
}

void releaseReservation(const platform::Context& ctx, sqlitedb::Tx& tx, const KOrder& o) {
  const std::string doc = rowText(o.row, "externalOrderId");
  // Returns each held quantity under the externalOrderId document. Only stock changes; the order
  // row and its reservations are left as they are.
  for (const auto& r : o.reservations) {
    // A held product that was deleted since has nothing to take back; the
    // rest of the order is still released.
    if (!tx.queryRow(ctx, "SELECT 1 FROM products WHERE id = ?", r.productID)) {
      platform::logf("[VARAD-ORDERS] заказ {}: товара {} уже нет — его резерв ({} шт.) пропущен", doc, r.productID,
                     r.qty);
      continue;
    }
    changeStockDoc(ctx, tx, r.productID, r.qty, "varad", doc, "", "");
  }
}


// ---------------------------------------------------------------- SKUs

SkuMap mapSkus(Products& p, const platform::Context& ctx, const std::string& branch,
               const std::vector<std::string>& skus) {
  SkuMap out;
  // An empty SKU list returns an empty map without querying.
  if (skus.empty()) return out;
  // One placeholder list is reused for every IN clause. argsWith(n) puts the branch first, then
  // repeats the SKUs n times: once for links and aliases, five times for the five IN lists of the
  // candidate query.
  const std::string in = "(" + marks(skus.size()) + ")";
  auto argsWith = [&](int times) {
    std::vector<sqlitedb::Arg> a{sqlitedb::Arg(branch)};
    for (int t = 0; t < times; ++t)
      for (const auto& s : skus) a.emplace_back(s);
    return a;
  };
  // Reads four columns starting at `at`: id, name (empty when null), qty, and active. Active holds
  // only when is_active is exactly 1.
  auto prod = [](const sqlitedb::Row& r, size_t at) {
    const sqlitedb::Value& act = r[at + 3];
    return json::Value(json::Map{{"id", r[at].asText()},
                                 {"name", r[at + 1].isNull() ? std::string() : r[at + 1].asText()},
                                 {"qty", r[at + 2].asInt()},
                                 {"active", !act.isNull() && act.asInt() == 1}});
  };
  const auto& db = p.db();
  const auto links = db.queryv(ctx,
                               "SELECT l.varad_sku, pr.id, pr.name, pr.qty, pr.is_active FROM varad_product_links l "
                               "JOIN products pr ON pr.id = l.product_id WHERE l.branch_id = ? AND l.varad_sku IN " +
                                   in + " ORDER BY l.id ASC",
                               argsWith(1));
  const auto aliases = db.queryv(ctx,
                                 "SELECT a.sku, pr.id, pr.name, pr.qty, pr.is_active FROM varad_sku_aliases a "
                                 "JOIN products pr ON pr.id = a.product_id WHERE a.branch_id = ? AND a.sku IN " +
                                     in + " ORDER BY a.id ASC",
                                 argsWith(1));
  // Finds products whose barcode, id, short_code, gtin or any extra barcode equals one of the
  // SKUs.
  const auto cands = db.queryv(
      ctx,
      "SELECT id, name, qty, is_active, barcode, short_code, gtin FROM products WHERE branch_id = ? AND (barcode IN " +
          in + " OR id IN " + in + " OR short_code IN " + in + " OR gtin IN " + in +
          " OR id IN (SELECT product_id FROM product_barcodes WHERE barcode IN " + in + ")) ORDER BY id ASC",
      argsWith(5));
  // Collects every extra barcode of each candidate, so all of a candidate's codes are registered,
  // not only the one that matched.
  std::map<std::string, std::vector<std::string>> extra;
  if (!cands.empty()) {
    std::vector<sqlitedb::Arg> ids;
    for (const auto& r : cands) ids.emplace_back(r[0].asText());
    for (const auto& r : db.queryv(ctx,
                                   "SELECT product_id, barcode FROM product_barcodes WHERE product_id IN (" +
                                       marks(ids.size()) + ") ORDER BY id ASC",
                                   ids))
      if (!r[1].isNull()) extra[r[0].asText()].push_back(r[1].asText());
  }
  for (const auto& r : cands) {
    const std::string id = r[0].asText();
    std::vector<std::string> codes{id};
    // Columns 4 to 6 are barcode, short_code and gtin; null ones are skipped.
    for (size_t c = 4; c <= 6; ++c)
      if (!r[c].isNull()) codes.push_back(r[c].asText());
    for (const auto& b : extra[id]) codes.push_back(b);
    const json::Value pr = prod(r, 0);
    for (const auto& code : codes) {
      if (code.empty()) continue;
      auto it = out.products.find(code);
      // A code claimed by two different products becomes ambiguous. The same product claiming a
      // code twice is harmless. Because candidates arrive in id order, the first product keeps the
      // entry until the cleanup below.
      if (it != out.products.end() && it->second["id"].asString() != id)
        out.ambiguous.insert(code);
      else if (it == out.products.end())
        out.products.emplace(code, pr);
    }
  }
  // Ambiguous codes leave products, so mapped returns null for them and planReservation reports
  // them.
  for (const auto& code : out.ambiguous) out.products.erase(code);
  // Aliases, then links, override any candidate match and clear ambiguity. A link therefore wins
  // over an alias for the same SKU. Within each table the higher id wins, because rows arrive in
  // ascending id order and each one overwrites the last.
  for (const auto* rows : {&aliases, &links})
    for (const auto& r : *rows) {
      if (r[0].isNull() || r[0].asText().empty()) continue;
      out.products[r[0].asText()] = prod(r, 1);
      out.ambiguous.erase(r[0].asText());
    }
  return out;
}


// ---------------------------------------------------------------- the cloud pull's operations

namespace {

// Exposes this file's free functions through cloud::VaradOps. The shared Products stays alive as
// long as the object does, and it is passed to the functions that need it.
class Ops : public cloud::VaradOps {
 public:
  explicit Ops(std::shared_ptr<Products> p) : p_(std::move(p)) {}
  // The catalog:: qualification is needed because each member name hides the free function of the
  // same name.
  KOrder parseOrder(const json::Value& row) override { return catalog::parseOrder(row); }
  std::optional<json::Array> payloadItems(const json::Value& payload) override {
    return catalog::payloadItems(payload);
  }
  std::vector<std::string> itemSkus(const json::Array& lines) override { return catalog::itemSkus(lines); }
  SkuMap mapSkus(const platform::Context& ctx, const std::string& branch,
                 const std::vector<std::string>& skus) override {
    return catalog::mapSkus(*p_, ctx, branch, skus);
  }
  ResPlan planReservation(const json::Array& lines, const SkuMap& map) override {
    return catalog::planReservation(lines, map);
  }
  json::Array enrichItems(const json::Array& lines, const SkuMap& map) override {
    return catalog::enrichItems(lines, map);
  }
  std::optional<KRes> holdReservation(const platform::Context& ctx, sqlitedb::Tx& tx, const std::vector<KRes>& res,
                                      const std::string& document) override {
    return catalog::holdReservation(ctx, tx, res, document);
  }
  json::Array outOfStockNote(const platform::Context& ctx, sqlitedb::Tx& tx, const KRes& missed,
                             const json::Array& enriched) override {
    return catalog::outOfStockNote(ctx, tx, missed, enriched);
  }
  void releaseReservation(const platform::Context& ctx, sqlitedb::Tx& tx, const KOrder& o) override {
    catalog::releaseReservation(ctx, tx, o);
  }
  std::string resArg(const std::vector<KRes>& res) override { return catalog::resArg(res); }
  bool handedOver(const json::Value& payload) override { return catalog::handedOver(payload); }
  json::Value completeOrderToSale(const platform::Context& ctx, const std::string& branch,
                                  const std::string& rowId) override {
    return catalog::completeOrderToSale(*p_, ctx, branch, rowId);
  }
  void settleReturn(const platform::Context& ctx, const std::string& branch, const KOrder& o,
                    const json::Value& payload, const json::Map& patch) override {
    catalog::settleReturn(*p_, ctx, branch, o, payload, patch);
  }
  json::Value pushVaradStatus(const platform::Context& ctx, const std::string& branch, const KOrder& o,
                              const json::Value& body) override {
    return catalog::pushVaradStatus(*p_, ctx, branch, o, body);
  }
  json::Value queuedPush(const KOrder& o, const json::Value& body, const std::string& error) override {
    return catalog::queuedPush(o, body, error);
  }

 private:
  std::shared_ptr<Products> p_;
};

}  // namespace

// Each call builds a new adapter that shares ownership of the given Products.
std::shared_ptr<cloud::VaradOps> newVaradOps(std::shared_ptr<Products> p) { return std::make_shared<Ops>(std::move(p)); }

}  // namespace catalog
