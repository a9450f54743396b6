// The registry of remote command types: each row turns a command's payload
// into one call of the store's own API (method, path, body) with an
// optional pre-check. Built once; read-only afterwards.
#include <chrono>

#include "catalog/core/ecma.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/products.h"
#include "cloud/commands.h"
#include "cloud/native.h"

namespace cloud {

namespace {

using Body = std::function<std::optional<json::Value>(const json::Value&, const json::Value&)>;
using Path = std::function<std::string(const json::Value&)>;

// Maps each remote command type to one call on the store's own HTTP API. build creates the table,
// and remoteRegistry caches it in a static on first use. Each row holds the type name, an HTTP
// method, a Path function that derives the URL from the payload, a Body function that derives the
// request body from the payload and the whole command, and an optional check. The helpers above
// build compose those functions. busyNow, supplyPending and productConflict read local data and
// return a CmdOut status for the command. pget makes any payload that is not an object read as
// having no keys.
const json::Value* pget(const json::Value& obj, const char* key) { return obj.isAnyObject() ? obj.get(key) : nullptr; }

// A path that ignores the payload.
Path fixed(std::string p) {
  return [p](const json::Value&) { return p; };
}
// "prefix{key}suffix"
Path segPath(std::string prefix, const char* key, std::string suffix = "") {
  // For example, prefix "/api/supplies/", key supplyId and suffix "/approve" with supplyId 7 give
  // "/api/supplies/7/approve". A missing key leaves an empty segment. The key pointer is captured,
  // so it must outlive the table, as string literals do.
  return [prefix, key, suffix](const json::Value& pl) { return prefix + seg(pl, key) + suffix; };
}

// whole sends the payload itself, empty sends an empty object, and none sends no body at all,
// which bodyText renders as an empty string.
std::optional<json::Value> whole(const json::Value& pl, const json::Value&) { return pl; }
std::optional<json::Value> empty(const json::Value&, const json::Value&) { return json::Value(json::Object{}); }
std::optional<json::Value> none(const json::Value&, const json::Value&) { return std::nullopt; }

// Sends payload[key]. A missing or null value gives no body.
Body field(const char* key) {
  return [key](const json::Value& pl, const json::Value&) -> std::optional<json::Value> {
    const json::Value* v = pget(pl, key);
    if (!v || v->isNull()) return std::nullopt;
    return *v;
  };
}
// Sends payload[key] when truthy. A missing or falsy value sends an empty object instead of no
// body.
Body fieldOr(const char* key) {
  return [key](const json::Value& pl, const json::Value&) -> std::optional<json::Value> {
    const json::Value* v = pget(pl, key);
    if (v && catalog::truthy(*v)) return *v;
    return json::Value(json::Object{});
  };
}
// Copies only the listed keys that are present, so pick({"value"}) on {value: 1, x: 2} gives
// {value: 1}. A key holding null is still copied, and with no listed key present the result is {}.
Body pick(std::initializer_list<const char*> keys) {
  std::vector<const char*> ks(keys);
  return [ks](const json::Value& pl, const json::Value&) -> std::optional<json::Value> {
    json::Object o;
    for (const char* k : ks)
      if (const json::Value* v = pget(pl, k)) o.append(k, *v);
    return json::Value(std::move(o));
  };
}
// pick keys, then source "cabinet" and the actor's name.
Body payment(std::initializer_list<const char*> keys) {
  Body base = pick(keys);
  return [base](const json::Value& pl, const json::Value& cmd) -> std::optional<json::Value> {
    json::Value v = *base(pl, cmd);
    // pick always returns an object, so both dereferences here hold.
    json::Object& o = *v.ifObject();
    o.append("source", "cabinet");
    o.append("acceptedByName", actorLabel(cmd));
    return v;
  };
}

std::vector<RemoteCmd> build() {
  // Adapters that fit the check functions to the row's check signature. busy binds the action name
  // used in the deferral message.
  auto supply = [](const platform::Context& ctx, CloudNative& a, const json::Value& pl, const json::Value&) {
    return supplyPending(ctx, a, pl);
  };
  auto product = [](const platform::Context& ctx, CloudNative& a, const json::Value& pl, const json::Value& base) {
    return productConflict(ctx, a, pl, base);
  };
  auto busy = [](const char* what) {
    return [what](const platform::Context& ctx, CloudNative& a, const json::Value&, const json::Value&) {
      return busyNow(ctx, a, what);
    };
  };
  // findCommand returns the first row whose type matches, and commandTypeNames lists the types in
  // this order.
  std::vector<RemoteCmd> t = {
      {"dict.save", "PUT", fixed("/api/products/dictionaries"), whole, nullptr},
      {"dict.add_value", "POST", segPath("/api/products/dictionaries/", "key"), pick({"value"}), nullptr},
      {"dict.remove_value", "DELETE", segPath("/api/products/dictionaries/", "key"), pick({"value"}), nullptr},
      {"card_layout.save", "PUT", fixed("/api/products/card-layout"), pick({"layout"}), nullptr},
      {"product_type.create", "POST", fixed("/api/products/types"), whole, nullptr},
      {"product_type.update", "PUT", segPath("/api/products/types/", "key"), field("patch"), nullptr},
      {"product_type.remove", "DELETE", segPath("/api/products/types/", "key"), empty, nullptr},
      {"nkt.card_fields_save", "PUT", fixed("/api/nkt/card-fields"), whole, nullptr},
      {"nkt.categories_save", "PUT", fixed("/api/nkt/oktru/selected"), whole, nullptr},
      {"product_field.create", "POST", fixed("/api/product-attributes"), whole, nullptr},
      {"product_field.update", "PUT", segPath("/api/product-attributes/", "id"), field("patch"), nullptr},
      {"product_field.remove", "DELETE",
       [](const json::Value& pl) {
         // A truthy wipe appends ?wipe=true. Otherwise the path is just the escaped id.
         const json::Value* w = pget(pl, "wipe");
         return "/api/product-attributes/" + seg(pl, "id") + (w && catalog::truthy(*w) ? "?wipe=true" : "");
       },
       empty, nullptr},
      {"nkt.bulk_submit", "POST", fixed("/api/nkt/bulk-submit"), whole, nullptr},
      {"nkt.bulk_check", "POST", fixed("/api/nkt/bulk-check"), empty, nullptr},
      {"nkt.bulk_publish", "POST", fixed("/api/nkt/bulk-publish"), empty, nullptr},
      {"nkt.card_create", "POST", fixed("/api/nkt/cards"), whole, nullptr},
      {"nkt.request_sync", "POST", segPath("/api/nkt/requests/", "requestId", "/sync"), pick({"productId"}), nullptr},
      {"nkt.request_publish", "POST", segPath("/api/nkt/requests/", "requestId", "/publish"), pick({"productId"}),
       nullptr},
      {"supply.approve", "POST", segPath("/api/supplies/", "supplyId", "/approve"), empty, supply},
      {"supply.reject", "POST", segPath("/api/supplies/", "supplyId", "/reject"),
       [](const json::Value& pl, const json::Value&) -> std::optional<json::Value> {
         // A missing or falsy reason falls back to a fixed default reason.
         const json::Value* r = pget(pl, "reason");
         json::Object o;
         o.append("reason", r && catalog::truthy(*r) ? *r : json::Value("Отклонено владельцем"));
         return json::Value(std::move(o));
       },
       supply},
      {"supply.update_items", "PUT", segPath("/api/supplies/", "supplyId", "/items"), pick({"items"}), nullptr},
      {"product.update", "PUT", segPath("/api/products/", "productId"), fieldOr("patch"), product},
      {"product.create", "POST", fixed("/api/products"), fieldOr("data"), nullptr},
      {"product.deactivate", "DELETE", segPath("/api/products/", "productId"), none, nullptr},
      {"settings.update", "PUT", fixed("/api/settings"), fieldOr("values"), nullptr},
      {"branch.update", "PUT", fixed("/api/branches/current"), fieldOr("patch"), nullptr},
      {"layaway.pay", "POST", segPath("/api/sales/", "saleId", "/layaway/pay"), payment({"amount", "methodCode"}),
       nullptr},
      {"debt.pay", "POST", segPath("/api/sales/", "saleId", "/debt/pay"), payment({"amount"}), nullptr},
      {"ofd.flush", "POST", fixed("/api/integrations/webkassa/flush"), empty, nullptr},
      {"daily_close.apply", "POST", fixed("/api/reports/daily-close"),
       [](const json::Value& pl, const json::Value& cmd) -> std::optional<json::Value> {
         // values may be an Object or a Map. Either is copied into one object, then source and
         // acceptedByName are set on it.
         const json::Value* v = pget(pl, "values");
         json::Object o;
         if (v && v->isObject()) o = v->asObject();
         if (v && v->isMap())
           for (const auto& kv : v->asMap()) o.jsSet(kv.K, kv.V);
         o.jsSet("source", "cabinet");
         o.jsSet("acceptedByName", actorLabel(cmd));
         return json::Value(std::move(o));
       },
       nullptr},
      {"user.create", "POST", fixed("/api/users"), fieldOr("data"), nullptr},
      {"user.update", "PUT", segPath("/api/users/", "userId"), fieldOr("patch"), nullptr},
      {"user.deactivate", "DELETE", segPath("/api/users/", "userId"), none, nullptr},
      {"user.permissions", "PUT", segPath("/api/users/", "userId", "/permissions"), pick({"permissions"}), nullptr},
      {"role.permissions", "PUT", segPath("/api/roles/", "key", "/permissions"), pick({"permissions"}), nullptr},
      {"label.print", "POST",
       [](const json::Value& pl) {
         // Mode "barcodes" selects the barcode route. Any other or missing mode prints labels.
         const json::Value* m = pget(pl, "mode");
         return std::string(m && *m == json::Value("barcodes") ? "/api/print/barcodes" : "/api/print/labels");
       },
       fieldOr("body"), nullptr},
      {"service.snapshot", "POST", fixed("/api/integrations/cloud/snapshot-now"), empty, nullptr},
      {"service.restart", "POST", fixed("/api/integrations/cloud/restart"), empty, busy("Перезапуск")},
      {"service.update", "POST", fixed("/api/integrations/cloud/update-now"), empty, busy("Обновление")},
  };
  return t;
}

}  // namespace

// Returns payload[key] as an encoded URI component, so "a/b" becomes "a%2Fb" and an id cannot add
// path segments. A missing or null value gives an empty string.
std::string seg(const json::Value& payload, const char* key) {
  const json::Value* v = pget(payload, key);
  if (!v || v->isNull()) return "";
  return catalog::jsEncodeURIComponent(catalog::jsAnyString(*v));
}

json::Value actorLabel(const json::Value& command) {
  const json::Value* v = pget(command, "actorLabel");
  // A missing or falsy actorLabel falls back to a fixed owner label.
  return v && catalog::truthy(*v) ? *v : json::Value("Владелец");
}

// Renders a value as JavaScript's String() would and keeps a missing value ("undefined") apart
// from null, for productConflict's comparisons. Every object renders to the same text, so any two
// objects compare equal there.
std::string jsStringPresent(const json::Value* value) {
  if (!value) return "undefined";
  if (value->isNull()) return "null";
  if (value->isAnyObject()) return "[object Object]";
  if (value->isNumber()) return catalog::jsNumStr(value->asDouble());
  return catalog::jsAnyString(*value);
}

const std::vector<RemoteCmd>& remoteRegistry() {
  // C++ runs this initializer once, even when the first calls happen at the same time.
  static const std::vector<RemoteCmd> table = build();
  return table;
}

std::vector<std::string> commandTypeNames() {
  std::vector<std::string> out;
  // Type names in table order.
  for (const auto& r : remoteRegistry()) out.push_back(r.typ);
  return out;
}

// A linear scan; returns nullptr for an unknown type.
const RemoteCmd* findCommand(const std::string& type) {
  for (const auto& r : remoteRegistry())
    if (r.typ == type) return &r;
  return nullptr;
}

// No body, or a falsy scalar such as 0 or false, gives an empty string. An empty Object gives
// "{}". Arrays and maps are stringified even when empty, and truthy values are stringified.
std::string bodyText(const std::optional<json::Value>& v) {
  if (!v) return "";
  if (v->isObject()) return v->asObject().empty() ? "{}" : json::stringify(*v);
  if (catalog::truthy(*v) || v->isArray() || v->isMap()) return json::stringify(*v);
  return "";
}

CmdOut busyNow(const platform::Context& ctx, CloudNative& a, const std::string& what) {
  int64_t n = 0;
  try {
    // Counts open sales created in the last 15 minutes. A query error counts as zero, so the
    // action is not held back.
    auto row = a.products().db().queryRow(ctx, "SELECT COUNT(*) FROM sales WHERE status = 'open' AND created_at > ?",
                                          a.now() - std::chrono::minutes(15));
    if (row) n = (*row)[0].asInt();
  } catch (const std::exception&) {
    n = 0;
  }
  CmdOut o;
  // With no open sales the action may go ahead. Otherwise the status is failed and the message
  // carries the count, so 2 open sales put "2" in the text.
  if (n == 0) {
    o.status = "ok";
    return o;
  }
  o.status = "failed";
  o.errorMessage = what + " отложен: за кассой обслуживают покупателя (открытых чеков: " + std::to_string(n) +
                   ") — повторим через несколько минут";
  return o;
}

// Lets supply.approve and supply.reject go ahead only while the supply is still pending.
CmdOut supplyPending(const platform::Context& ctx, CloudNative& a, const json::Value& payload) {
  CmdOut o;
  const json::Value* id = pget(payload, "supplyId");
  try {
    // A string id is bound as is, any other non-null id as its string form, and a missing or null
    // id as a default Arg.
    sqlitedb::Arg arg = !id || id->isNull()  ? sqlitedb::Arg()
                        : id->isString()     ? sqlitedb::Arg(id->asString())
                                             : sqlitedb::Arg(catalog::jsAnyString(*id));
    std::vector<sqlitedb::Arg> args{arg};
    auto row = a.products().db().queryRowv(ctx, "SELECT status FROM supplies WHERE id = ? LIMIT 1", args);
    // No matching row rejects the command. A status other than pending marks it superseded, naming
    // that status. A query error marks it failed.
    if (!row) {
      o.status = "rejected";
      o.errorMessage = "Поставка не найдена";
      return o;
    }
    std::string s = (*row)[0].asText();
    if (s == "pending") {
      o.status = "ok";
      return o;
    }
    o.status = "superseded";
    o.errorMessage = "Поставка уже обработана в магазине (" + s + ")";
  } catch (const std::exception& e) {
    o.status = "failed";
    o.errorMessage = e.what();
  }
  return o;
}

// Checks product.update against the store's current product. The product must exist, and each
// patched field that base.fields also lists must still hold that base value in the store.
CmdOut productConflict(const platform::Context& ctx, CloudNative& a, const json::Value& payload,
                       const json::Value& base) {
  CmdOut o;
  const json::Value* id = pget(payload, "productId");
  std::optional<json::Object> prod;
  try {
    std::vector<sqlitedb::Arg> args{id && id->isString() ? sqlitedb::Arg(id->asString())
                                    : id && !id->isNull() ? sqlitedb::Arg(catalog::jsAnyString(*id))
                                                          : sqlitedb::Arg()};
    prod = catalog::prismaOne(ctx, a.products().db(), "Product", "id = ?", true, args);
  } catch (const std::exception& e) {
    o.status = "failed";
    o.errorMessage = e.what();
    return o;
  }
  if (!prod) {
    o.status = "rejected";
    o.errorMessage = "Товар не найден";
    return o;
  }
  o.status = "ok";
  const json::Value* fields = pget(base, "fields");
  // Without base fields as an object, or without a patch object, there is nothing to compare, and
  // the update goes ahead as ok.
  if (!fields || !catalog::truthy(*fields) || !fields->isAnyObject()) return o;
  const json::Value* patch = pget(payload, "patch");
  if (!patch || !patch->isObject()) return o;
  json::Array changed;
  json::Object bases, current;
  std::string names;
  for (const auto& kv : patch->asObject().members()) {
    const json::Value* b = fields->get(kv.K);
    if (!b) continue;
    const json::Value* cur = prod->get(kv.K);
    // Fields are compared by their string forms, so base 5 and current "5" count as equal. A
    // patched field missing from base is not checked.
    if (jsStringPresent(cur) == jsStringPresent(b)) continue;
    changed.push_back(kv.K);
    bases.append(kv.K, *b);
    current.append(kv.K, cur ? *cur : json::Value());
    names += (names.empty() ? "" : ", ") + kv.K;
  }
  if (changed.empty()) return o;
  // Any differing field turns the result into a conflict. Its info lists the field names, their
  // base values and their current values, with a default value where the product lacks the field.
  o.status = "conflict";
  o.errorMessage = "В магазине изменили: " + names;
  json::Object info;
  info.append("fields", std::move(changed));
  info.append("base", std::move(bases));
  info.append("current", std::move(current));
  o.conflictInfo = json::Value(std::move(info));
  return o;
}

}  // namespace cloud
