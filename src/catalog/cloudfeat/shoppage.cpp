// The shop page the cloud hosts for the store: reading and saving it, its
// orders with the store's own stock and price, acknowledging an order and
// the page's statistics. The store keeps only the page address.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "catalog/cloudfeat/feat.h"
#include "catalog/cloudfeat/pick.h"
#include "catalog/cloudfeat/shoppage.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/settings.h"
#include "catalog/product/productlist.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Fallback message when a failed cloud answer brings none of its own.
constexpr std::string_view kDown = "Облако недоступно";

// Status 0 means the cloud gave no answer. Anything above 399 is a refusal.
bool answered(const AgentResp& a) { return a.status >= 1 && a.status <= 399; }

// A missing or falsy value becomes null, so an empty slug "" is answered as null.
json::Value orNull(const json::Value* v) { return v && truthy(*v) ? *v : json::Value(); }

}  // namespace

// Merges the cloud's page data with the branch's name, address and phone, which the screen uses as
// defaults.
void cloudBioGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  AgentResp a;
  try {
    a = agentCloudCall(p, r.ctx, u.BranchID, "GET", "/api/agent/bio", nullptr);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  // Checked before the general range test so that a cloud without the endpoint gets its own
  // message.
  if (a.status == 404) return bad(w, 502, "Облако пока не поддерживает визитку — ждёт обновления");
  if (!answered(a)) return agentFail(w, 502, a, kDown);
  std::optional<json::Value> branch;
  try {
    // Read only after the cloud answered. A database failure is answered through fail.
    branch = one(r.ctx, p.db(), "SELECT name, address, phone FROM branches WHERE id = ?", u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Value data = agentData(a);
  bool obj = data.isAnyObject();
  json::Value slug = obj ? orNull(data.get("slug")) : json::Value();
  json::Value themes = obj ? orNull(data.get("themes")) : json::Value();
  // A missing branch row or a falsy column gives "".
  auto dflt = [&](const char* key) {
    const json::Value* v = branch ? branch->get(key) : nullptr;
    return v && truthy(*v) ? *v : json::Value("");
  };
  ok(w, 200,
     json::Map{{"slug", slug},
               {"bio", obj ? orNull(data.get("bio")) : json::Value()},
               {"themes", themes.isNull() ? json::Value(json::Array{}) : themes},
               {"url", slug.isNull() ? json::Value() : json::Value(pageAddress(a.cloudURL, slug))},
               {"defaults", json::Map{{"title", dflt("name")}, {"address", dflt("address")}, {"phone", dflt("phone")}}}});
}

// Forwards only slug and bio. On success it records an audit entry and stores the page address as
// the shop.url setting.
void cloudBioSave(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  json::Value sent = pickKeys(b.obj, {"slug", "bio"});
  AgentResp a;
  try {
    a = agentCloudCall(p, r.ctx, u.BranchID, "PUT", "/api/agent/bio", &sent);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  // With no answer, the cloud's message is passed on when set, otherwise null, rather than kDown.
  if (a.status == 0)
    return writeJSON(w, 502, json::Map{{"success", false}, {"message", a.msgSet ? a.msg : json::Value()}});
  // A refusal keeps the cloud's own status.
  if (a.status >= 400) return agentFail(w, a.status, a, "Облако отклонило визитку");
  json::Value data = agentData(a);
  const json::Value* slugAt = data.isAnyObject() ? data.get("slug") : nullptr;
  json::Map details;
  if (slugAt) details.set("slug", *slugAt);
  // The audit details carry the returned slug only when the cloud sent one.
  audit(p, r.ctx, "bio.update", "", "", u, json::Value(std::move(details)));
  bool published = slugAt && truthy(*slugAt);
  std::string url = published ? pageAddress(a.cloudURL, *slugAt) : std::string();
  try {
    // An empty or missing slug stores "", which clears the saved address. A failure to store is
    // only logged.
    saveSettingValue(p, r.ctx, u.BranchID, "shop.url", json::Value(url));
  } catch (const std::exception& e) {
    platform::logf("[ВИЗИТКА] shop.url: {}", e.what());
  }
  ok(w, 200,
     json::Map{{"slug", published ? *slugAt : json::Value()},
               {"bio", data.isAnyObject() ? orNull(data.get("bio")) : json::Value()},
               {"url", published ? json::Value(url) : json::Value()}},
     published ? "Визитка опубликована" : "Визитка сохранена (адрес не задан — страница выключена)");
}

// Collects distinct productIds from every order's items and reads those products of the branch in
// one query. Each item is then rebuilt with stock, inactive and localPrice. Example: a found
// product with qty 3, active, price 0 gives stock 3, inactive false, localPrice null.
json::Array withStock(Products& p, const platform::Context& ctx, const std::string& branch, const json::Array& orders) {
  // A falsy productId counts as no id. A numeric id is turned into a string so it matches the text
  // ids from the database.
  auto idOf = [](const json::Value& item) -> std::optional<std::string> {
    if (!item.isAnyObject()) return std::nullopt;
    const json::Value& id = item["productId"];
    if (!truthy(id)) return std::nullopt;
    return jsAnyString(id);
  };
  std::vector<std::string> ids;
  for (const auto& o : orders) {
    if (!o.isAnyObject() || !o["items"].isArray()) continue;
    for (const auto& it : o["items"].asArray())
      if (auto id = idOf(it); id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  // With no ids at all, the orders come back unchanged and their items get no stock fields.
  if (ids.empty()) return orders;
  std::vector<sqlitedb::Arg> args{sqlitedb::Arg(branch)};
  for (const auto& id : ids) args.emplace_back(id);
  auto rows = p.db().queryv(ctx,
                            "SELECT id, qty, is_active, price_out FROM products WHERE branch_id = ? AND id IN (" +
                                marks(ids.size()) + ")",
                            args);
  struct Stock {
    json::Value qty;
    bool active = false;
    json::Value price;
  };
  std::map<std::string, Stock> found;
  for (const auto& row : rows) {
    Stock s;
    s.qty = row["qty"].isNull() ? json::Value() : json::Value(row["qty"].asInt());
    s.active = row["is_active"].asInt() != 0;
    double price = row["price_out"].asDouble();
    // A null, zero or NaN price leaves localPrice null.
    if (!row["price_out"].isNull() && price != 0 && !std::isnan(price)) s.price = price;
    found[row["id"].asText()] = std::move(s);
  }
  json::Array out;
  for (const auto& o : orders) {
    json::Map order;
    if (const json::Map* m = o.ifMap())
      for (const auto& [k, v] : m->members()) order.set(k, v);
    json::Array items;
    if (o.isAnyObject() && o["items"].isArray()) {
      for (const auto& it : o["items"].asArray()) {
        json::Map item;
        if (const json::Map* m = it.ifMap())
          for (const auto& [k, v] : m->members()) item.set(k, v);
        auto id = idOf(it);
        auto f = id ? found.find(*id) : found.end();
        // A product not found for this branch gets null in all three fields.
        if (f == found.end()) {
          item.set("stock", nullptr);
          item.set("inactive", nullptr);
          item.set("localPrice", nullptr);
        } else {
          item.set("stock", f->second.qty);
          item.set("inactive", !f->second.active);
          item.set("localPrice", f->second.price);
        }
        items.push_back(std::move(item));
      }
    }
    // The items always replace the original member. An order without an items array gets [].
    order.set("items", std::move(items));
    out.push_back(std::move(order));
  }
  return out;
}

void cloudOrders(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  AgentResp a;
  try {
    a = agentCloudCall(p, r.ctx, u.BranchID, "GET", "/api/agent/orders", nullptr);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  if (!answered(a)) return agentFail(w, 502, a, kDown);
  json::Value data = agentData(a);
  json::Array orders = data.isArray() ? data.asArray() : json::Array{};
  // Any order that is not an object is thrown to the caller as ErrUnsupported.
  for (const auto& o : orders)
    if (!o.isAnyObject()) throw ErrUnsupported();
  json::Array listed;
  try {
    listed = withStock(p, r.ctx, u.BranchID, orders);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  ok(w, 200, std::move(listed));
}

// Forwards only status for the order in the path. The audit action is "shop_order." plus the
// status the cloud returned, or "shop_order.undefined" when it sent none.
void cloudOrderAck(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const std::string id = r.pathValue("id");
  json::Value sent = pickKeys(b.obj, {"status"});
  AgentResp a;
  try {
    a = agentCloudCall(p, r.ctx, u.BranchID, "POST", "/api/agent/orders/" + jsEncodeURIComponent(id) + "/ack", &sent);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  // With no answer this is 502. A refusal keeps the cloud's own status.
  if (!answered(a)) return agentFail(w, a.status == 0 ? 502 : a.status, a, kDown);
  json::Value data = agentData(a);
  const json::Value* st = data.isAnyObject() ? data.get("status") : nullptr;
  audit(p, r.ctx, "shop_order." + (st ? jsAnyString(*st) : std::string("undefined")), "", id, u);
  cloudOK(w, a.data, "OK");
}

void cloudShopStats(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) throw ErrUnsupported();
  auto n = jsParseInt10(qv(*q, "days"));
  // A missing value or 0 gives 30, and the result is then held to 1–90. "120" gives 90 and "-5"
  // gives 1.
  double days = !n || *n == 0 ? 30 : *n;
  days = std::min(90.0, std::max(1.0, days));
  AgentResp a;
  try {
    a = agentCloudCall(p, r.ctx, u.BranchID, "GET", "/api/agent/shop-stats?days=" + jsNumStr(days), nullptr);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  if (!answered(a)) return agentFail(w, 502, a, kDown);
  json::Value data = agentData(a);
  // A falsy answer is sent as {}.
  ok(w, 200, truthy(data) ? std::move(data) : json::Value(json::Map{}));
}

}  // namespace catalog
