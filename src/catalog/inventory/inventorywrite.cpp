// Inventory documents: start, cancel and copy of a count, the staff who may
// count, and the reload-and-answer shared by the write routes.
#include <time.h>

#include <cstdio>
#include <map>

#include "catalog/auth/perms.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/inventory/invdoc.h"
#include "catalog/inventory/inventory.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// Creates, cancels and copies inventory counts for the caller's branch and lists the staff allowed
// to count. Start and copy each run one transaction that first refuses when the branch already has
// a draft and then inserts the count and its items. Afterwards they audit the action and answer
// through writeInventory, which reloads the count by id and builds the response. A body that fails
// readBody, or a field of the wrong kind, goes to toLegacy instead of an error. Staff access is
// resolved once per role and then overridden by each user's own permission rows.
const char* const kDraftExists = "Уже есть незакрытая инвентаризация — закройте её сначала";

// Any type other than partial or edit is labelled as full, which matches how invStart defaults the
// type.
std::string typeLabel(const std::string& type) {
  if (type == "partial") return "частичная";
  if (type == "edit") return "с редактированием";
  return "полная";
}

// Refuses inside the caller's transaction (which holds the write lock)
// while the branch has a draft, so two starts cannot both make one.
void noDraft(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branch) {
  if (tx.queryRow(ctx, "SELECT id FROM inventories WHERE branch_id = ? AND status = 'draft' LIMIT 1", branch))
    throw HttpError(409, kDraftExists);
}

// A created_at row value as the local day "DD.MM.YYYY".
std::optional<std::string> localDate(const json::Value& iso) {
  // Returns nothing when the value is not a parseable time. localtime_r uses the server's zone, so
  // a late-evening UTC time may print as the next day.
  auto t = jsTime(iso);
  if (!t) return std::nullopt;
  const time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return std::nullopt;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return std::string(buf);
}

}  // namespace

// Returns every column of one count of the given branch, or nothing.
std::optional<json::Value> invRow(Products& p, const platform::Context& ctx, std::string_view id,
                                  std::string_view branch) {
  return one(ctx, p.db(), "SELECT * FROM inventories WHERE id = ? AND branch_id = ? LIMIT 1", id, branch);
}

void writeInventory(Products& p, net::ResponseWriter& w, const platform::Context& ctx, const std::string& id,
                    int status, const std::string& message) {
  std::optional<json::Value> inv;
  try {
    // Reloads by id alone, without a branch filter.
    inv = invLoad(p, ctx, "id = ?", {id});
  } catch (const std::exception& e) {
    return fail(p, w, std::runtime_error(std::string("инвентаризация не перечитана: ") + e.what()));
  }
  // A count that is missing right after its write is reported as a failure, not as a 404.
  if (!inv) return fail(p, w, std::runtime_error("инвентаризация не перечитана: <nil>"));
  try {
    // Built with false as the last argument, whereas the read routes pass true.
    ok(w, status, buildInventory(p, ctx, *inv, false), message);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void invStart(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  const json::Value& t = body["type"];
  // An unknown or non-string type falls back to full.
  const std::string type = t.isString() && (t.asString() == "partial" || t.asString() == "edit") ? t.asString() : "full";
  sqlitedb::Arg name;
  // A falsy name is ignored; a truthy non-string name sends the request to toLegacy.
  if (const json::Value* n = body.get("name"); n && truthy(*n)) {
    auto s = jsStr(*n);
    if (!s) return toLegacy(p, w, r, b.raw);
    name = jsTrim(*s);
  }
  std::string cycleId;
  if (const json::Value* c = body.get("cycleId"); c && truthy(*c)) {
    auto s = jsStr(*c);
    if (!s) return toLegacy(p, w, r, b.raw);
    cycleId = *s;
  }
  // Only a JSON true turns blind counting on; the text "true" does not.
  const bool blind = body["blindCount"].isBool() && body["blindCount"].asBool();
  const std::string id = mysqldb::NewID();
  const auto& ctx = r.ctx;
  try {
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      noDraft(ctx, tx, u.BranchID);
      sqlitedb::Result products;
      // Only a full count snapshots products. Every active non-kit product of the branch gets an
      // item with its current stock as qty_system and an uncounted zero fact, and a branch with no
      // such product gets 400. Partial and edit counts start with no items.
      if (type == "full") {
        products = tx.query(ctx, "SELECT id, qty FROM products WHERE branch_id = ? AND is_active = 1 AND is_kit = 0",
                            u.BranchID);
        if (products.empty()) throw HttpError(400, "Нет активных товаров для инвентаризации");
      }
      // A given cycle must be open and belong to the same branch; otherwise the request answers
      // 404 before anything is inserted.
      if (!cycleId.empty() &&
          !tx.queryRow(ctx, "SELECT id FROM inventory_cycles WHERE id = ? AND branch_id = ? AND status = 'open' LIMIT 1",
                       cycleId, u.BranchID))
        throw HttpError(404, "Цикл инвентаризации не найден или уже закрыт");
      tx.exec(ctx,
              "INSERT INTO inventories (id, branch_id, user_id, type, name, blind_count, cycle_id, status, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, 'draft', UTC_TIMESTAMP(3))",
              id, u.BranchID, u.ID, type, name, blind, nullable(cycleId));
      for (const auto& row : products)
        tx.exec(ctx,
                "INSERT INTO inventory_items (id, inventory_id, product_id, qty_system, qty_fact, counted) VALUES "
                "(?, ?, ?, ?, 0, 0)",
                mysqldb::NewID(), id, row[0].asText(), row[1].asInt());
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  try {
    attachDevice(p, ctx, p.db(), id, u.ID, false, "desk", "Компьютер кассы", "", "", "");
  } catch (const std::exception&) {
    // The start stands without its desk device; the first count attaches it.
  }
  // The audit runs only after the transaction has succeeded.
  audit(p, ctx, "inventory.start", "inventory", id, u, json::Value(json::Map{{"type", type}}));
  writeInventory(p, w, ctx, id, 201, "Инвентаризация начата (" + typeLabel(type) + ")");
}

void invCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const std::string id = r.pathValue("id");
  try {
    auto inv = invRow(p, r.ctx, id, u.BranchID);
    if (!inv) return bad(w, 404, "Инвентаризация не найдена");
    // Only a confirmed count is refused; a draft or any other status is deleted outright.
    if (textOf(*inv, "status") == "confirmed")
      return bad(w, 409,
                 "Закрытую инвентаризацию удалить нельзя — по ней возвращаются остатки. Нажмите «Вернуть остатки», "
                 "если закрыли по ошибке.");
    p.db().exec(r.ctx, "DELETE FROM inventories WHERE id = ?", id);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  audit(p, r.ctx, "inventory.cancel", "inventory", id, u);
  ok(w, 200, json::Value(), "Инвентаризация отменена");
}

void invCopy(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const std::string srcId = r.pathValue("id");
  const auto& ctx = r.ctx;
  const std::string id = mysqldb::NewID();
  try {
    auto src = invRow(p, ctx, srcId, u.BranchID);
    if (!src) return bad(w, 404, "Инвентаризация не найдена");
    // The copy's name needs the source's local day, so an unparseable created_at fails the copy. A
    // source named A gives "Копия A от DD.MM.YYYY", and an unnamed source reads "Копия
    // инвентаризации от DD.MM.YYYY".
    auto made = localDate(member(*src, "createdAt"));
    if (!made) throw std::runtime_error("время инвентаризации не разобрано");
    const std::string srcName = textOf(*src, "name");
    const std::string name = "Копия " + (srcName.empty() ? std::string("инвентаризации") : srcName) + " от " + *made;
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      noDraft(ctx, tx, u.BranchID);
      // Only lines whose product is still active are copied.
      auto lines = tx.query(ctx,
                            "SELECT ii.product_id, ii.qty_fact, ii.counted, ii.scanned, p.qty FROM inventory_items ii "
                            "JOIN products p ON p.id = ii.product_id WHERE ii.inventory_id = ? AND p.is_active = 1 "
                            "ORDER BY ii.id",
                            srcId);
      sqlitedb::Arg cycle;
      // The source's cycle is carried over only while it is still open; otherwise the copy has no
      // cycle.
      if (const std::string c = textOf(*src, "cycleId"); !c.empty() &&
          tx.queryRow(ctx, "SELECT id FROM inventory_cycles WHERE id = ? AND status = 'open' LIMIT 1", c))
        cycle = c;
      tx.exec(ctx,
              "INSERT INTO inventories (id, branch_id, user_id, type, name, status, cycle_id, created_at) VALUES "
              "(?, ?, ?, ?, ?, 'draft', ?, UTC_TIMESTAMP(3))",
              id, u.BranchID, u.ID, textOf(*src, "type"), name, cycle);
      for (const auto& l : lines) {
        // Each line keeps its counted fact and scanned flag but takes the product's current qty as
        // the new qty_system. Counted lines get a fresh count_started_at, and uncounted ones get
        // NULL.
        const bool counted = l[2].asInt() != 0;
        tx.exec(ctx,
                std::string("INSERT INTO inventory_items (id, inventory_id, product_id, qty_system, qty_fact, counted, "
                            "scanned, count_started_at) VALUES (?, ?, ?, ?, ?, ?, ?, ") +
                    (counted ? "UTC_TIMESTAMP(3))" : "NULL)"),
                mysqldb::NewID(), id, l[0].asText(), l[4].asInt(), l[1].asInt(), counted, l[3].asInt() != 0);
      }
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  audit(p, ctx, "inventory.copy", "inventory", id, u, json::Value(json::Map{{"from", srcId}}));
  writeInventory(p, w, ctx, id, 201, "Создана новая инвентаризация на базе прошлой — продолжайте счёт");
}

void inventoryStaff(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const auto& ctx = r.ctx;
  try {
    auto users = rowsAsMaps(ctx, p.db(),
                            "SELECT id, name, role FROM users WHERE branch_id = ? AND is_active = 1 ORDER BY name ASC, "
                            "id ASC",
                            u.BranchID);
    auto meta = perms(p, ctx);
    // Caches each role's answer so roleMap runs once per distinct role.
    std::map<std::string, bool> byRole;
    json::Array out;
    for (const auto& usr : users) {
      const std::string role = textOf(usr, "role");
      auto known = byRole.find(role);
      if (known == byRole.end()) {
        RoleGrants g = roleMap(p, ctx, u.BranchID, role, *meta);
        auto k = g.allowed.find("stock.inventory");
        // A role allows counting through full access or an explicit true grant for
        // stock.inventory.
        known = byRole.emplace(role, g.fullAccess || (k != g.allowed.end() && k->second)).first;
      }
      bool allowed = known->second;
      // The user's own rows override the role. Ordered by id, the last row wins, and a null value
      // counts as denied.
      auto own = p.db().query(ctx,
                              "SELECT is_allowed FROM user_permissions WHERE user_id = ? AND permission_key = ? ORDER BY id",
                              textOf(usr, "id"), "stock.inventory");
      if (!own.empty()) {
        const auto& last = own[own.size() - 1][0];
        allowed = !last.isNull() && last.asInt() != 0;
      }
      // Only allowed users are listed, in the query's order of name and then id.
      if (allowed)
        out.push_back(json::Map{{"id", member(usr, "id")}, {"name", member(usr, "name")}, {"role", member(usr, "role")}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
