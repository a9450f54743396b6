// The marketplace order actions and their two route tables.
#include "catalog/varad/varadactions.h"

#include <cmath>
#include <set>

#include "catalog/arrivals/invoiceparse.h"
#include "catalog/cloud/cloudcall.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/varad/varadorders.h"
#include "mysqldb/ids.h"
#include "net/client.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

constexpr std::string_view kBase = "/api/integrations/varad/";

using Action = void (*)(Products&, net::ResponseWriter&, net::Request&, const VaradBody&, const User&);

// The actions under an order id, by the path's last segment.
const std::map<std::string, Action, std::less<>>& actions() {
  // Built once. The keys are the last path segment under an order id. OwnsVaradOrders and the
  // order route both read this table, so the ownership check and the router accept the same action
  // names.
  static const std::map<std::string, Action, std::less<>> m = {
      {"accept", varadAccept},
      {"assemble", varadAssemble},
      {"assembly", varadAssemblyProgress},
      {"issue", varadIssue},
      {"decline", varadDecline},
      {"waybill-printed", varadWaybillPrinted},
      {"waybill-reprint", varadWaybillReprint},
      {"return-arrived", varadReturnArrived},
      {"link", varadLink},
  };
  return m;
}

std::string inState(const std::string& status) { return "Заказ уже в состоянии «" + status + "»"; }

// The local status as it is now (for the answer of a lost race).
std::string statusNow(Products& p, const platform::Context& ctx, const std::string& id) {
  // The answer is empty when the row is gone or its status is not text.
  auto row = p.db().queryRow(ctx, "SELECT local_status FROM channel_orders WHERE id = ?", id);
  return row && (*row)[0].isText() ? (*row)[0].asText() : std::string();
}

// The JSON body, and the answers of what escapes the action.
void runAction(Products& p, Action fn, net::ResponseWriter& w, net::Request& r, const User& u) {
  // An unreadable body goes to toLegacy with its raw text. An action that throws ErrUnsupported,
  // for input shapes it does not handle, is also passed to toLegacy with the raw body. Any other
  // exception is answered by fail.
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  VaradBody vb{std::move(b.obj), b.raw};
  try {
    fn(p, w, r, vb, u);
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, vb.raw);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Body actions need the "pos.sell" permission. The handler keeps a reference to Products, so
// Products must outlive the router.
net::Handler withBody(Products& p, Action fn) {
  return auth(p, "pos.sell", [&p, fn](net::ResponseWriter& w, net::Request& r, const User& u) {
    runAction(p, fn, w, r, u);
  });
}

// Handlers that read no body are passed to toLegacy with an empty body when they throw
// ErrUnsupported.
net::Handler guarded(Products& p, const char* key, RouteFn fn) {
  return auth(p, key, [&p, fn](net::ResponseWriter& w, net::Request& r, const User& u) {
    try {
      fn(p, w, r, u);
    } catch (const ErrUnsupported&) {
      toLegacy(p, w, r, std::string());
    } catch (const std::exception& e) {
      fail(p, w, e);
    }
  });
}

// Null when the body is not an object, so a body that is an array or scalar reads as having no
// members.
const json::Value* bodyMember(const VaradBody& b, std::string_view k) {
  return b.obj.isAnyObject() ? b.obj.get(k) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- predicates and routes

bool OwnsVaradOrders(const net::Request& r) {
  // Owned: the four fixed POST routes; POST assembly/{id}/kick; under orders/{id}/, a GET only for
  // "waybill" and a POST only for a name in the action table. For example, POST
  // …/orders/abc/accept is owned when recordID accepts "abc", and GET …/orders/abc/accept is not.
  if (r.method == "POST" &&
      oneOf(r.path, {"/api/integrations/varad/orders/assemble-all", "/api/integrations/varad/catalog/link",
                     "/api/integrations/varad/sales/reassign", "/api/integrations/varad/assembly/nda-accept"}))
    return true;
  const std::string_view assembly = "/api/integrations/varad/assembly/";
  if (r.method == "POST" && startsWith(r.path, assembly)) {
    auto seg = segments(std::string_view(r.path).substr(assembly.size()));
    return seg.size() == 2 && recordID(seg[0]) && seg[1] == "kick";
  }
  const std::string_view orders = "/api/integrations/varad/orders/";
  if (!startsWith(r.path, orders)) return false;
  auto seg = segments(std::string_view(r.path).substr(orders.size()));
  if (seg.size() != 2 || !recordID(seg[0])) return false;
  if (r.method == "GET") return seg[1] == "waybill";
  return r.method == "POST" && actions().count(seg[1]) > 0;
}

namespace {

// Whether the raw query names the key (a pair "key" or "key=...").
bool queryHas(std::string_view q, std::string_view key) {
  // Splits on '&' and compares the part before '=' with the key, with no decoding. "a=1&refresh"
  // matches "refresh", and "refreshx=1" does not.
  size_t i = 0;
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    std::string_view pair = q.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (pair.substr(0, pair.find('=')) == key) return true;
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return false;
}

}  // namespace

bool OwnsVaradOrdersRead(const net::Request& r) {
  if (r.method != "GET") return false;
  // A refresh asks the cloud agent's pull, which only runs in this process
  // while the agent's workers do.
  if (r.path == "/api/integrations/varad/orders" && queryHas(r.rawQuery, "refresh")) return varadPullRunning();
  // Each listed route is owned only as a GET at that exact path.
  return requestIn(r, {"GET /api/integrations/varad/orders", "GET /api/integrations/varad/orders/attention",
                       "GET /api/integrations/varad/health", "GET /api/integrations/varad/assembly/active",
                       "GET /api/integrations/varad/assembly/nda", "GET /api/integrations/varad/catalog",
                       "GET /api/integrations/varad/mapping"});
}

void routeVaradOrders(Products& p) {
  // The handler is built per request from the action table. A name missing from the table falls
  // through to p.fallback.
  p.mux->handle("POST /api/integrations/varad/orders/{id}/{action}", [&p](net::ResponseWriter& w, net::Request& r) {
    auto it = actions().find(r.pathValue("action"));
    if (it == actions().end()) return p.fallback(w, r);
    withBody(p, it->second)(w, r);
  });
  p.mux->handle("POST /api/integrations/varad/orders/assemble-all", withBody(p, varadAssembleAll));
  p.mux->handle("POST /api/integrations/varad/catalog/link", withBody(p, varadCatalogLink));
  p.mux->handle("POST /api/integrations/varad/assembly/nda-accept", withBody(p, varadNdaAccept));
  p.mux->handle("POST /api/integrations/varad/assembly/{userId}/kick", guarded(p, "settings.users", varadKick));
  // Only the owner role may reassign; others get a 403 before the body is read. The permission key
  // of the other routes is not consulted.
  p.mux->handle("POST /api/integrations/varad/sales/reassign", [&p](net::ResponseWriter& w, net::Request& r) {
    auto u = me(p, w, r);
    if (!u) return;
    if (!u->IsOwner()) return bad(w, 403, "Нет доступа для вашей роли");
    runAction(p, varadSalesReassign, w, r, *u);
  });
  p.mux->handle("GET /api/integrations/varad/orders/{id}/waybill", guarded(p, "pos.sell", varadWaybill));
}

void routeVaradOrdersRead(Products& p) {
  // The active-assembler list needs "settings.users", like the kick route. The other reads need
  // "pos.sell".
  p.mux->handle("GET /api/integrations/varad/assembly/active", guarded(p, "settings.users", varadAssemblyActive));
  p.mux->handle("GET /api/integrations/varad/orders", guarded(p, "pos.sell", varadOrdersList));
  p.mux->handle("GET /api/integrations/varad/orders/attention", guarded(p, "pos.sell", varadAttention));
  p.mux->handle("GET /api/integrations/varad/health", guarded(p, "pos.sell", varadHealth));
  p.mux->handle("GET /api/integrations/varad/assembly/nda", guarded(p, "pos.sell", varadNda));
  p.mux->handle("GET /api/integrations/varad/catalog", guarded(p, "pos.sell", varadCatalog));
  p.mux->handle("GET /api/integrations/varad/mapping", guarded(p, "pos.sell", varadMapping));
}

// ---------------------------------------------------------------- accept and assembly

void varadAccept(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u) {
  const std::string id = r.pathValue("id");
  KOrder o;
  try {
    // A load failure or a KErr raised here is answered through varadFail, with 502 as its status
    // argument.
    o = orderOrFail(p, r.ctx, id, u.BranchID);
    const std::string l = rowText(o.row, "localStatus");
    if (l != "received" && l != "reserved") throw KErr(409, inState(l));
  } catch (const std::exception& e) {
    return varadFail(p, w, r, b.raw, e, 502);
  }
  std::optional<json::Value> queued;
  // The status is pushed only if the order is not already ACCEPTED_BY_MERCHANT. A refused push
  // ends the request. Any other push failure is kept as a queued push in the payload.
  if (rowText(o.row, "varadStatus") != "ACCEPTED_BY_MERCHANT") {
    const json::Value body = json::Map{{"status", "ACCEPTED_BY_MERCHANT"}};
    try {
      pushVaradStatus(p, r.ctx, u.BranchID, o, body);
    } catch (const std::exception& e) {
      if (pushRefused(e)) return varadFail(p, w, r, b.raw, e, 502);
      queued = queuedPush(o, body, e.what());
    }
  }
  // The move is conditional on the status it was tested in: of two accepts
  // at once only one stores; the other answers as a repeated accept.
  const std::string cond = " WHERE id = ? AND local_status IN ('received', 'reserved')";
  sqlitedb::ExecResult res;
  // With a queued push the payload is stored and varad_status is left unchanged. After a
  // successful push varad_status is set directly.
  if (queued)
    res = p.db().exec(r.ctx,
                      "UPDATE channel_orders SET local_status = 'accepted', accepted_at = UTC_TIMESTAMP(3), payload = ?, "
                      "updated_at = UTC_TIMESTAMP(3)" + cond,
                      jsonArg(*queued), id);
  else
    res = p.db().exec(r.ctx,
                      "UPDATE channel_orders SET local_status = 'accepted', accepted_at = UTC_TIMESTAMP(3), varad_status = "
                      "'ACCEPTED_BY_MERCHANT', updated_at = UTC_TIMESTAMP(3)" + cond,
                      id);
  // No row changed means another request moved the order first. The answer names the status the
  // order has now.
  if (res.rowsAffected == 0) return bad(w, 409, inState(statusNow(p, r.ctx, id)));
  json::Value out = orderOut(p, r.ctx, dbtx(p.db()), id);
  audit(p, r.ctx, "varad_order.accept", "", rowText(o.row, "externalOrderId"), u);
  ok(w, 200, std::move(out), "Заказ принят — Varad уведомлён");
}

// Half-up rounding. NaN or 0 becomes 1, and the result is clamped to 1–50. For example, 2.4 gives
// 2, 0.4 rounds to 0 and gives 1, -3 gives 1, and 120 or +infinity gives 50.
int assemblePlaces(const json::Value* places) {
  double n = jsNumOf(places);
  if (std::isfinite(n)) n = std::floor(n + 0.5);
  if (std::isnan(n) || n == 0) n = 1;
  return static_cast<int>(std::min(50.0, std::max(1.0, n)));
}

void varadAssemble(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u) {
  const std::string id = r.pathValue("id");
  KOrder o;
  try {
    o = orderOrFail(p, r.ctx, id, u.BranchID);
    if (rowText(o.row, "localStatus") != "accepted")
      throw KErr(409, "Сначала примите заказ — Varad ждёт подтверждения до сборки");
    if (rowText(o.row, "varadState") != "VARAD_DELIVERY")
      throw KErr(409, "У самовывоза нет шага «Собран» — сразу нажмите «Выдать покупателю»");
  } catch (const std::exception& e) {
    return varadFail(p, w, r, b.raw, e, 502);
  }
  std::string assembler;
  // An object or array assembler escapes as ErrUnsupported. Any other value must name an active
  // user of the same branch. A failed or empty lookup leaves no assembler, and the assembly still
  // goes ahead.
  if (const json::Value* a = bodyMember(b, "assembledBy"); a && truthy(*a)) {
    if (a->isAnyObject() || a->isArray()) throw ErrUnsupported();
    try {
      auto row = p.db().queryRow(r.ctx, "SELECT id FROM users WHERE id = ? AND branch_id = ? AND is_active = 1 LIMIT 1",
                                 jsAnyString(*a), u.BranchID);
      if (row) assembler = (*row)[0].asText();
    } catch (const std::exception&) {
    }
  }
  const int n = assemblePlaces(bodyMember(b, "places"));
  const json::Value body = json::Map{{"status", "ASSEMBLE"}, {"numberOfSpace", n}};
  json::Value payload = o.payload;
  if (!assembler.empty()) payload = withKey(std::move(payload), "assembledBy", assembler);
  std::string sets;
  std::vector<sqlitedb::Arg> args;
  const json::Value* pushed = o.payload.get("assemblePushed");
  // assemblePushed in the stored payload means an earlier attempt already pushed ASSEMBLE. That
  // push is not repeated, and the payload is written only when there is an assembler to add.
  if (pushed && pushed->isBool() && pushed->asBool()) {
    sets = "local_status = 'assembled', varad_status = 'ASSEMBLE', assembled_at = UTC_TIMESTAMP(3)";
    if (!assembler.empty()) {
      sets += ", payload = ?";
      args.emplace_back(jsonArg(payload));
    }
  } else {
    try {
      pushVaradStatus(p, r.ctx, u.BranchID, o, body);
      payload = withKey(std::move(payload), "assemblePushed", true);
      sets = "local_status = 'assembled', varad_status = 'ASSEMBLE', assembled_at = UTC_TIMESTAMP(3), payload = ?";
    } catch (const std::exception& e) {
      if (pushRefused(e)) return varadFail(p, w, r, b.raw, e, 502);
      // queuedPush builds on the order's original payload, so the assembler is added to its result
      // again.
      payload = queuedPush(o, body, e.what());
      if (!assembler.empty()) payload = withKey(std::move(payload), "assembledBy", assembler);
      sets = "local_status = 'assembled', assembled_at = UTC_TIMESTAMP(3), payload = ?";
    }
    args.emplace_back(jsonArg(payload));
  }
  if (!assembler.empty()) {
    sets += ", assembler_id = ?";
    args.emplace_back(assembler);
  }
  // Arguments follow the placeholders in order: the payload when set, then the assembler, then the
  // id.
  args.emplace_back(id);
  auto res = p.db().execv(r.ctx,
                          "UPDATE channel_orders SET " + sets +
                              ", updated_at = UTC_TIMESTAMP(3) WHERE id = ? AND local_status = 'accepted'",
                          args);
  // The update holds only while the order is still 'accepted'. A concurrent change leaves no row
  // changed.
  if (res.rowsAffected == 0) return bad(w, 409, "Сначала примите заказ — Varad ждёт подтверждения до сборки");
  json::Value out = orderOut(p, r.ctx, dbtx(p.db()), id);
  audit(p, r.ctx, "varad_order.assemble", "", rowText(o.row, "externalOrderId"), u);
  ok(w, 200, std::move(out), "Заказ отмечен собранным — Varad уведомлён");
}

void varadAssemblyProgress(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u) {
  const std::string id = r.pathValue("id");
  std::optional<KOrder> o;
  try {
    o = loadVaradOrder(p, r.ctx, dbtx(p.db()), id, u.BranchID);
  } catch (const std::exception& e) {
    return varadFail(p, w, r, b.raw, e, 500);
  }
  if (!o) return bad(w, 404, "Заказ не найден");
  const std::string l = rowText(o->row, "localStatus");
  // A reserved order may record picking too. Picking is not limited to accepted orders.
  if (l != "accepted" && l != "reserved") return bad(w, 409, "Сборка доступна только по принятому заказу");
  auto items = payloadItems(o->payload);
  if (!items) throw ErrUnsupported();
  const json::Value* pickedIn = bodyMember(b, "picked");
  json::Map picked;
  // Only keys that match an item's sku are kept. Each value is clamped to 0 through the item's
  // quantity, and non-numbers count as 0. For example, with quantity 3, a value of 5 gives 3, -1
  // gives 0, and "x" gives 0.
  if (pickedIn && truthy(*pickedIn)) {
    if (!pickedIn->isAnyObject()) throw ErrUnsupported();
    std::vector<std::pair<std::string, json::Value>> keys;
    if (pickedIn->isMap())
      for (const auto& kv : pickedIn->asMap()) keys.emplace_back(kv.K, kv.V);
    else
      for (const auto& kv : pickedIn->asObject()) keys.emplace_back(kv.K, kv.V);
    for (const auto& [k, v] : keys) {
      const json::Value* line = nullptr;
      for (const auto& it : *items) {
        const json::Value* s = it.isAnyObject() ? it.get("sku") : nullptr;
        if (s && s->isString() && s->asString() == k) {
          line = &it;
          break;
        }
      }
      if (!line) continue;
      double pk = jsNumOf(v), q = numProp(*line, "quantity");
      if (std::isnan(pk)) pk = 0;
      if (std::isnan(q)) q = 0;
      picked.set(k, std::max(0.0, std::min(pk, q)));
    }
  }
  // The whole assembly record is replaced: skus left out of this request drop out of picked. The
  // update does not check the status again.
  json::Value assembly = json::Map{{"picked", std::move(picked)}, {"updatedAt", mysqldb::JSTime(varadNow())}};
  json::Value payload = withKey(o->payload, "assembly", assembly);
  p.db().exec(r.ctx, "UPDATE channel_orders SET payload = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", jsonArg(payload),
              id);
  ok(w, 200, json::Map{{"assembly", std::move(assembly)}}, "OK");
}

void varadAssembleAll(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody&, const User& u) {
  // Only accepted orders not yet in group assembly are changed, so a repeated call reports a count
  // of 0.
  auto res = p.db().exec(r.ctx,
                         "UPDATE channel_orders SET group_assembly = 1, updated_at = UTC_TIMESTAMP(3) WHERE branch_id = ? "
                         "AND channel = 'varad' AND local_status = 'accepted' AND group_assembly = 0",
                         u.BranchID);
  const int64_t n = res.rowsAffected;
  audit(p, r.ctx, "varad_order.assemble_all", "", "", u, json::Value(json::Map{{"count", n}}));
  ok(w, 200, json::Map{{"count", n}},
     n > 0 ? "В групповую сборку переведено заказов: " + std::to_string(n)
           : std::string("Нет заказов в «Сборке» для групповой сборки"));
}

void varadAssemblyActive(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const auto since = mysqldb::DBTime(varadNow() - std::chrono::minutes(30));
  std::vector<std::string> ids;
  std::map<std::string, json::Value> lastSeen;
  // Sessions are read newest first, so the first row per user gives that user's latest time and
  // later rows are skipped.
  for (const auto& row : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT user_id, last_seen_at FROM mobile_sessions WHERE branch_id = ? AND "
                                    "revoked_at IS NULL AND last_seen_at >= ? ORDER BY last_seen_at DESC, id ASC",
                                    u.BranchID, since)) {
    const std::string uid = textOf(row, "userId");
    if (lastSeen.count(uid)) continue;
    lastSeen[uid] = member(row, "lastSeenAt");
    ids.push_back(uid);
  }
  if (ids.empty()) return ok(w, 200, json::Array{}, "OK");
  // The branch and then the ids fill the placeholders of both following queries.
  std::vector<sqlitedb::Arg> args{sqlitedb::Arg(u.BranchID)};
  for (const auto& id : ids) args.emplace_back(id);
  auto users = rowsAsMapsv(r.ctx, p.db(),
                           "SELECT id, name, varad_assembler FROM users WHERE branch_id = ? AND id IN (" +
                               marks(ids.size()) + ") ORDER BY id",
                           args);
  std::map<std::string, int64_t> assembled;
  std::set<std::string> inGroup;
  for (const auto& row : p.db().queryv(r.ctx,
                                       "SELECT assembler_id, local_status, COUNT(*) n FROM channel_orders WHERE branch_id = "
                                       "? AND channel = 'varad' AND group_assembly = 1\n  AND assembler_id IN (" +
                                           marks(ids.size()) + ") GROUP BY assembler_id, local_status",
                                       args)) {
    // Any group-assembly order puts its assembler in the group. Only orders in 'assembled' status
    // add to the count.
    const std::string a = row[0].asText();
    inGroup.insert(a);
    if (row[1].asText() == "assembled") assembled[a] += row[2].asInt();
  }
  json::Array out;
  for (const auto& row : users) {
    const std::string id = textOf(row, "id");
    const json::Value flag = member(row, "varadAssembler");
    const bool temp = flag.isBool() && flag.asBool();
    // A user is listed when flagged as an assembler or holding group-assembly orders. The list
    // follows the users query's id order, not the session order.
    if (!temp && !inGroup.count(id)) continue;
    out.push_back(json::Map{{"id", id},
                            {"name", member(row, "name")},
                            {"temp", temp},
                            {"lastSeenAt", lastSeen[id]},
                            {"assembled", assembled.count(id) ? assembled[id] : 0}});
  }
  ok(w, 200, std::move(out), "OK");
}

// ---------------------------------------------------------------- waybills

std::string waybillFileName(const std::string& ext) {
  // Control characters are dropped, and quotes and backslashes are escaped, so the name stays
  // inside the quoted filename. For example, a"b gives varad-waybill-a\"b.pdf.
  std::string out = "varad-waybill-";
  for (unsigned char c : ext) {
    if (c < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + ".pdf";
}

void varadWaybill(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::optional<KOrder> o;
  try {
    o = loadVaradOrder(p, r.ctx, dbtx(p.db()), r.pathValue("id"), u.BranchID);
  } catch (const std::exception& e) {
    return varadFail(p, w, r, nullptr, e, 500);
  }
  if (!o) return bad(w, 404, "Заказ не найден");
  auto target = resolveCloud(p, r.ctx, u.BranchID);
  if (!target) return bad(w, 502, "Магазин не подключён к облаку");
  const std::string ext = rowText(o->row, "externalOrderId");
  net::ClientRequest req("GET", whatwgURL(target->url + "/api/store/varad/orders/" + jsEncodeURIComponent(ext) +
                                          "/waybill"));
  req.headers.set("Accept", "application/json, text/plain, */*");
  req.headers.set(target->header, target->key);
  // The 45 s limit is set on both the request context and the client.
  req.ctx = r.ctx.withTimeout(std::chrono::seconds(45));
  req.timeout = std::chrono::seconds(45);
  // One shared client, built on first use: bodies up to 50 MiB, redirects not followed.
  static const net::HttpClient client([] {
    net::ClientOptions c;
    c.maxBody = size_t(50) << 20;
    c.followRedirects = false;
    return c;
  }());
  net::ClientResponse resp;
  try {
    resp = client.send(req);
  } catch (const std::exception&) {
    return bad(w, 502, "Облако недоступно");
  }
  // Any 2xx body is passed on as a PDF, whatever type the cloud sent.
  if (resp.status >= 200 && resp.status < 300) {
    w.header().set("Content-Type", "application/pdf");
    w.header().set("Content-Disposition", "inline; filename=\"" + waybillFileName(ext) + "\"");
    w.writeHeader(200);
    w.write(resp.body);
    return;
  }
  // The cloud's status is passed through. Its JSON "message" is used when present and truthy,
  // otherwise the default text.
  std::string message = "Облако недоступно";
  if (auto v = json::tryParse(resp.body); v && v->isAnyObject())
    if (const json::Value* m = v->get("message"); m && truthy(*m)) message = jsAnyString(*m);
  bad(w, resp.status, message);
}

void varadWaybillPrinted(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody&, const User& u) {
  // This does not depend on the order's status. A repeat only moves the print time.
  auto res = p.db().exec(r.ctx,
                         "UPDATE channel_orders SET waybill_printed_at = UTC_TIMESTAMP(3), updated_at = UTC_TIMESTAMP(3) "
                         "WHERE id = ? AND branch_id = ? AND channel = 'varad'",
                         r.pathValue("id"), u.BranchID);
  if (res.rowsAffected == 0) return bad(w, 404, "Заказ не найден");
  ok(w, 200, json::Map{{"printed", true}}, "OK");
}

void varadWaybillReprint(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody&, const User& u) {
  const std::string id = r.pathValue("id");
  auto row = p.db().queryRow(r.ctx,
                             "SELECT id, external_order_id FROM channel_orders WHERE id = ? AND branch_id = ? AND channel "
                             "= 'varad' LIMIT 1",
                             id, u.BranchID);
  if (!row) return bad(w, 404, "Заказ не найден");
  // The update matches by id alone; the branch was checked by the select above. The requesting
  // user becomes the order's assembler.
  p.db().exec(r.ctx,
              "UPDATE channel_orders SET waybill_reprints = waybill_reprints + 1, assembler_id = ?, updated_at = "
              "UTC_TIMESTAMP(3) WHERE id = ?",
              u.ID, id);
  int64_t count = 0;
  // A failed read-back leaves 0 in both the audit and the answer.
  try {
    if (auto c = p.db().queryRow(r.ctx, "SELECT waybill_reprints FROM channel_orders WHERE id = ?", id)) count = (*c)[0].asInt();
  } catch (const std::exception&) {
  }
  audit(p, r.ctx, "varad_order.waybill_reprint", "", (*row)[1].asText(), u, json::Value(json::Map{{"count", count}}));
  ok(w, 200, json::Map{{"reprints", count}}, "OK");
}

// ---------------------------------------------------------------- decline and issue

void varadDecline(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u) {
  const std::string id = r.pathValue("id");
  KOrder o;
  try {
    o = orderOrFail(p, r.ctx, id, u.BranchID);
    const std::string l = rowText(o.row, "localStatus");
    // A returned order has given its stock back already: every closed status
    // refuses a decline.
    if (localClosed(l)) throw KErr(409, inState(l));
    // Once handedOver reports the order as passed to delivery, it can no longer be declined.
    if (handedOver(o.payload)) throw KErr(409, "Заказ уже передан в доставку — отклонить нельзя");
  } catch (const std::exception& e) {
    return varadFail(p, w, r, b.raw, e, 502);
  }
  const json::Value body = json::Map{{"status", "CANCELLED"}, {"cancellationReason", "MERCHANT_OUT_OF_STOCK"}};
  std::optional<std::string> pushError;
  try {
    pushVaradStatus(p, r.ctx, u.BranchID, o, body);
  } catch (const std::exception& e) {
    // A refused push ends the request. Any other failure is remembered and queued inside the
    // transaction.
    if (pushRefused(e)) return varadFail(p, w, r, b.raw, e, 502);
    pushError = e.what();
  }
  // The order is read again inside the transaction: only an order still open
  // gives its stock back, so two declines at once release it once.
  bool moved = false;
  inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
    auto cur = loadVaradOrder(p, r.ctx, dbtx(tx), id, u.BranchID);
    // An order already closed by a concurrent request is left as it is, and nothing is released.
    if (!cur || localClosed(rowText(cur->row, "localStatus"))) return;
    std::optional<json::Value> payload;
    if (pushError) payload = queuedPush(*cur, body, *pushError);
    releaseReservation(r.ctx, tx, *cur);
    std::string sql = "UPDATE channel_orders SET local_status = 'declined', decline_reason = ?, reservations = NULL";
    std::vector<sqlitedb::Arg> args{sqlitedb::Arg("MERCHANT_OUT_OF_STOCK")};
    if (payload) {
      sql += ", payload = ?";
      args.emplace_back(jsonArg(*payload));
    }
    sql += ", updated_at = UTC_TIMESTAMP(3) WHERE id = ? AND local_status NOT IN ('completed', 'declined', 'canceled', "
           "'returned')";
    args.emplace_back(id);
    moved = tx.execv(r.ctx, sql, args).rowsAffected > 0;
  });
  // No move means the order was closed meanwhile. The answer names its current status.
  if (!moved) return bad(w, 409, inState(statusNow(p, r.ctx, id)));
  json::Value out = orderOut(p, r.ctx, dbtx(p.db()), id);
  audit(p, r.ctx, "varad_order.decline", "", rowText(o.row, "externalOrderId"), u);
  ok(w, 200, std::move(out), "Заказ отклонён, резерв возвращён на склад");
}

void varadIssue(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u) {
  const std::string id = r.pathValue("id");
  KOrder o;
  try {
    o = orderOrFail(p, r.ctx, id, u.BranchID);
    const std::string l = rowText(o.row, "localStatus");
    // A completed order gets its own message. Only reserved, accepted and assembled orders can be
    // issued.
    if (l == "completed") throw KErr(409, "Заказ уже выдан");
    if (l != "reserved" && l != "accepted" && l != "assembled")
      throw KErr(409, "Заказ в состоянии «" + l + "» — выдать нельзя");
  } catch (const std::exception& e) {
    return varadFail(p, w, r, b.raw, e, 502);
  }
  const json::Value* codeIn = bodyMember(b, "securityCode");
  std::optional<std::string> code;
  // With no code given, the request only asks the code to be sent to the buyer and changes nothing
  // locally.
  if (codeIn && !codeIn->isNull()) {
    if (codeIn->isAnyObject() || codeIn->isArray()) throw ErrUnsupported();
    code = jsAnyString(*codeIn);
  }
  const json::Value body = json::Map{
      {"status", "COMPLETED"}, {"sendCode", true}, {"securityCode", code ? json::Value(*code) : json::Value()}};
  std::string data;
  try {
    data = cloudCall(p, r.ctx, u.BranchID, "POST",
                     "/api/store/varad/orders/" + jsEncodeURIComponent(rowText(o.row, "externalOrderId")) + "/status",
                     &body);
  } catch (const std::exception& e) {
    return varadFail(p, w, r, b.raw, e, 502);
  }
  if (!code) return ok(w, 200, json::Map{{"codeSent", true}}, "Код отправлен покупателю в приложение Varad");
  auto answer = json::tryParse(data);
  const json::Value* v = answer && answer->isAnyObject() ? answer->get("varad") : nullptr;
  // A code counts only when the cloud's answer carries "varad": "COMPLETED". Anything else is a
  // 409 and leaves the order unchanged.
  if (!v || !v->isString() || v->asString() != "COMPLETED")
    return bad(w, 409, "Varad не подтвердил выдачу — проверьте код");
  // The status is stored before the sale is made. A sale failure is only logged and answered as
  // pending, and the order stays completed.
  p.db().exec(r.ctx,
              "UPDATE channel_orders SET local_status = 'completed', varad_status = 'COMPLETED', updated_at = "
              "UTC_TIMESTAMP(3) WHERE id = ?",
              id);
  json::Value sale;
  try {
    sale = completeOrderToSale(p, r.ctx, u.BranchID, id);
  } catch (const std::exception& e) {
    platform::logf("[VARAD-ORDERS] выдан, продажа не создана: {}", e.what());
    sale = json::Map{{"pending", true}};
  }
  json::Map data2{{"completed", true}};
  // The sale's fields are merged over completed: true. A non-map sale adds nothing.
  if (const json::Map* m = sale.ifMap())
    for (const auto& kv : *m) data2.set(kv.K, kv.V);
  const json::Value saleId = member(sale, "saleId");
  audit(p, r.ctx, "varad_order.issue", "", id, u,
        json::Value(json::Map{{"saleId", truthy(saleId) ? saleId : json::Value()}}));
  std::string message = "Заказ выдан; чек будет создан при открытой смене";
  if (truthy(saleId)) {
    json::Value no = member(sale, "receiptNo");
    // A sale made earlier carries no number in the answer: the linked
    // sale's own number is shown.
    if (no.isNull() && saleId.isString())
      if (auto row = p.db().queryRow(r.ctx, "SELECT receipt_no FROM sales WHERE id = ?", saleId.asString()); row)
        no = json::Value((*row)[0].asText());
    message = "Заказ выдан — чек " + jsAnyString(no) + " создан и уйдёт в ОФД";
  }
  ok(w, 200, std::move(data2), message);
}

}  // namespace catalog
