// The stock write API (module "stock-write").
#include "catalog/arrivals/stockwrite.h"

#include <chrono>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/expiry.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/stockops.h"
#include "catalog/product/productlist.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

// One audit row inside the transaction; its failure changes nothing else.
void auditIn(const platform::Context& ctx, sqlitedb::Tx& tx, const User& u, const std::string& action,
             const std::string& productId, const json::Value& details) {
  try {
    tx.exec(ctx,
            "INSERT INTO audit_logs (id, branch_id, user_id, action, entity_type, entity_id, details, created_at) "
            "VALUES (?, ?, ?, ?, 'product', ?, ?, UTC_TIMESTAMP(3))",
            mysqldb::NewID(), u.BranchID, nullable(u.ID), action, productId, sqlitedb::RawJson{json::marshal(details)});
  } catch (const std::exception&) {
  }
}

// A midnight-UTC date as Go writes a time in JSON: 2025-03-15T00:00:00Z.
std::string rfc3339Day(JsTime t) {
  // Flooring to whole days drops the time of day, so 2025-03-15 14:30 also prints as midnight of
  // the 15th.
  const auto day = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t)};
  char buf[32];
  // The year is zero-padded to four digits and the rest has a fixed width, so 32 bytes hold any
  // four-digit year.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00Z", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buf;
}

// Every success answer in this file has the same shape: the payload under data, a message that
// defaults to "OK", and success true.
void okData(net::ResponseWriter& w, json::Value data, std::string message = "OK") {
  writeJSON(w, 200, json::Map{{"data", std::move(data)}, {"message", std::move(message)}, {"success", true}});
}

}  // namespace

// Claims only the requests registered below. For example, "/api/stock/batches/abc/write-off/x"
// fails because the text after the first slash must be exactly "write-off".
bool OwnsStockWrite(const net::Request& r) {
  if (r.path == "/api/stock/arrivals/draft") return oneOf(r.method, {"GET", "PUT", "DELETE"});
  const std::string_view path = r.path;
  constexpr std::string_view expiry = "/api/stock/product-expiry/", batches = "/api/stock/batches/";
  // For the expiry path, everything after the prefix must pass recordID, so no further path
  // segment can follow the id.
  if (r.method == "PUT" && path.substr(0, expiry.size()) == expiry) return recordID(path.substr(expiry.size()));
  if (r.method == "POST" && path.substr(0, batches.size()) == batches) {
    const std::string_view rest = path.substr(batches.size());
    const size_t slash = rest.find('/');
    return slash != std::string_view::npos && recordID(rest.substr(0, slash)) && rest.substr(slash + 1) == "write-off";
  }
  return false;
}

// All three draft methods get the same permission pair, so reading, saving and clearing the draft
// are allowed to the same users.
void routeStockWrite(Products& p) {
  p.mux->handle("GET /api/stock/arrivals/draft", auth(p, "stock.arrival", arrivalDraftGet, {"stock.quick_arrival"}));
  p.mux->handle("PUT /api/stock/arrivals/draft", auth(p, "stock.arrival", arrivalDraftPut, {"stock.quick_arrival"}));
  p.mux->handle("DELETE /api/stock/arrivals/draft",
                auth(p, "stock.arrival", arrivalDraftDelete, {"stock.quick_arrival"}));
  p.mux->handle("PUT /api/stock/product-expiry/{id}",
                auth(p, "products.edit", productExpirySet, {"stock.arrival", "stock.quick_arrival"}));
  p.mux->handle("POST /api/stock/batches/{id}/write-off", auth(p, "stock.inventory", batchWriteOff, {"stock.arrival"}));
}

// There is one draft per branch. With none stored, data and updatedAt are both null, so the answer
// keeps the same shape either way.
void arrivalDraftGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto row = one(r.ctx, p.db(), "SELECT data, updated_at FROM arrival_drafts WHERE branch_id = ? LIMIT 1", u.BranchID);
    okData(w, row ? json::Map{{"data", member(*row, "data")}, {"updatedAt", member(*row, "updatedAt")}}
                  : json::Map{{"data", json::Value()}, {"updatedAt", json::Value()}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void arrivalDraftPut(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that cannot be read is not answered here; it goes to toLegacy with its raw bytes.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value* data = b.obj.get("data");
  if (!data || !(data->isArray() || data->isAnyObject())) return bad(w, 400, "Нет данных черновика");
  try {
    // The length is counted in UTF-16 units of the stringified value. A Cyrillic letter therefore
    // counts as 1, although it takes 2 bytes in UTF-8.
    if (jsLength(json::stringify(*data)) > kArrivalDraftMax) return bad(w, 413, "Черновик накладной слишком большой");
    // A new id is generated on each call. When the insert hits a duplicate key, only data and
    // updated_at are replaced and the stored id stays.
    p.db().exec(r.ctx,
                "INSERT INTO arrival_drafts (id, branch_id, data, updated_at) VALUES (?, ?, ?, UTC_TIMESTAMP(3)) "
                "ON DUPLICATE KEY UPDATE data = VALUES(data), updated_at = UTC_TIMESTAMP(3)",
                mysqldb::NewID(), u.BranchID, sqlitedb::RawJson{json::marshal(*data)});
    // updated_at is read back after the write, so the event and the answer carry the database's
    // timestamp rather than a local clock.
    auto row = one(r.ctx, p.db(), "SELECT updated_at FROM arrival_drafts WHERE branch_id = ? LIMIT 1", u.BranchID);
    const json::Value updatedAt = row ? member(*row, "updatedAt") : json::Value();
    // A missing or falsy clientId (empty string, 0, false) is sent in the event as null.
    const json::Value* client = b.obj.get("clientId");
    emit(p, u.BranchID, "arrival-draft:changed",
         json::Object{{"clientId", client && truthy(*client) ? *client : json::Value()}, {"updatedAt", updatedAt}});
    okData(w, json::Map{{"updatedAt", updatedAt}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// The clientId comes from the body first, then from the query string when the body has none. The
// delete is unconditional: with no draft stored, the answer is still 200 and the event is still
// sent.
void arrivalDraftDelete(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, b.raw);
  try {
    p.db().exec(r.ctx, "DELETE FROM arrival_drafts WHERE branch_id = ?", u.BranchID);
    json::Value client;
    if (const json::Value* c = b.obj.get("clientId"); c && truthy(*c)) client = *c;
    else if (auto it = q->find("clientId"); it != q->end() && !it->second.empty()) client = it->second;
    emit(p, u.BranchID, "arrival-draft:changed", json::Object{{"clientId", client}, {"updatedAt", json::Value()}});
    okData(w, json::Map{{"updatedAt", json::Value()}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// A missing reason counts as empty. A reason that is neither a string nor falsy goes to toLegacy.
// The reason is trimmed and cut to 300 units, and an empty result becomes "Просрочка".
void batchWriteOff(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value* rv = b.obj.get("reason");
  std::optional<std::string> reasonText = rv ? jsStrOrFalsy(*rv) : std::optional<std::string>("");
  if (!reasonText) return toLegacy(p, w, r, b.raw);
  std::string reason = jsSlice(jsTrim(*reasonText), 300);
  if (reason.empty()) reason = "Просрочка";
  const std::string id = r.pathValue("id");
  try {
    std::optional<json::Value> data;
    std::int64_t qty = 0;
    std::string name;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      // The batch is looked up only within the user's branch. A batch of another branch leaves
      // data empty, which gives 404 after the transaction.
      auto row = one(r.ctx, tx,
                     "SELECT b.*, pr.id AS p_id, pr.name AS p_name, pr.qty AS p_qty FROM product_batches b JOIN "
                     "products pr ON pr.id = b.product_id WHERE b.id = ? AND b.branch_id = ? LIMIT 1",
                     id, u.BranchID);
      if (!row) return;
      // The product's qty is the value read before the write-off, so the answer shows the stock as
      // it was before this change.
      json::Value product = json::Map{{"id", member(*row, "pId")}, {"name", member(*row, "pName")}, {"qty", member(*row, "pQty")}};
      const json::Value& n = member(*row, "pName");
      name = n.isString() ? n.asString() : "";
      qty = asInt(member(*row, "qtyRemaining"));
      // An empty batch changes nothing but still answers 200 with qty 0, and stock:changed is
      // still emitted.
      if (qty <= 0) {
        data = json::Map{{"product", std::move(product)}, {"qty", 0}};
        return;
      }
      // The batch is zeroed and the product's stock lowered by the same qty in one transaction. A
      // throw from either step rolls both back.
      tx.exec(r.ctx, "UPDATE product_batches SET qty_remaining = 0 WHERE id = ?", id);
      changeStockReason(r.ctx, tx, textOf(*row, "pId"), -qty, "expiry", id, u.ID);
      auditIn(r.ctx, tx, u, "stock.expiry_writeoff", textOf(*row, "pId"),
              json::Map{{"batchId", id},
                        {"expiresAt", member(*row, "expiresAt")},
                        {"priceIn", num(member(*row, "priceIn"))},
                        {"qty", qty},
                        {"reason", reason}});
      data = json::Map{{"expiresAt", member(*row, "expiresAt")}, {"product", std::move(product)}, {"qty", qty}};
    });
    if (!data) return bad(w, 404, "Партия не найдена");
    emit(p, u.BranchID, "stock:changed", json::Map{});
    // For example, qty 3 of «Молоко» gives the message "Списано 3 шт — «Молоко»".
    okData(w, std::move(*data),
           qty > 0 ? "Списано " + std::to_string(qty) + " шт — «" + name + "»" : "В партии уже ничего не осталось");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void productExpirySet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // Unlike the other handlers, an unreadable body is answered here with 400 instead of going to
  // toLegacy.
  if (!b.ok) return bad(w, 400, "Неверный запрос");
  const json::Value* ev = b.obj.get("expiresAt");
  Expiry ex = ev ? parseExpiry(*ev) : Expiry{};
  if (!ex.ok || !ex.date) return bad(w, 400, "Укажите дату «годен до»");
  const JsTime date = *ex.date;
  const std::string id = r.pathValue("id");
  try {
    bool found = false;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      auto prod = one(r.ctx, tx, "SELECT id, qty, price_in, created_at FROM products WHERE id = ? AND branch_id = ? LIMIT 1",
                      id, u.BranchID);
      if (!prod) return;
      found = true;
      // Only batches that still hold stock get the new date; empty batches keep their old one.
      tx.exec(r.ctx, "UPDATE product_batches SET expires_at = ? WHERE product_id = ? AND branch_id = ? AND qty_remaining > 0",
              date, id, u.BranchID);
      auto sum = tx.queryRow(r.ctx,
                             "SELECT COALESCE(SUM(qty_remaining), 0) FROM product_batches WHERE product_id = ? AND "
                             "branch_id = ? AND qty_remaining > 0",
                             id, u.BranchID);
      // Stock that no open batch covers gets a batch of its own. For example, product qty 10 with
      // open batches holding 7 gives a new batch of 3. A qty at or below the batch sum adds
      // nothing.
      const std::int64_t unbatched = asInt(member(*prod, "qty")) - (sum ? (*sum)[0].asInt() : 0);
      if (unbatched > 0) {
        auto created = jsTime(member(*prod, "createdAt"));
        tx.exec(r.ctx,
                "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, "
                "expires_at, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                mysqldb::NewID(), u.BranchID, id, unbatched, unbatched, decimalArg(num(member(*prod, "priceIn"))), date,
                created ? sqlitedb::Arg(*created) : sqlitedb::Arg(date));
      }
      tx.exec(r.ctx, "UPDATE products SET track_expiry = 1, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", id);
      auditIn(r.ctx, tx, u, "product.expiry_set", id,
              json::Map{{"expiresAt", rfc3339Day(date)}, {"unbatchedQty", unbatched}});
    });
    if (!found) return bad(w, 404, "Товар не найден");
    emit(p, u.BranchID, "stock:changed", json::Map{});
    // Both the audit row and the answer carry the date as a midnight-UTC string, not the value as
    // it was sent.
    okData(w, json::Map{{"expiresAt", rfc3339Day(date)}}, "Срок годности записан");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
