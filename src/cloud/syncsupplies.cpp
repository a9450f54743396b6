// Platform invoices: the invoices suppliers issued to the store on the
// cloud's marketplace become pending supplies with a supplier card, the
// sales representatives' visits get their cards, and the platform hears
// what became of each invoice.
#include <chrono>

#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/products.h"
#include "catalog/supplies/supplieswrite.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace cloud {

namespace {

// kSuppliesCall limits the invoice fetch, kReportCall limits each status POST, and kReportBudget
// is the whole context budget of a report sent by reportPlatformSupplyStatus.
constexpr auto kSuppliesCall = std::chrono::seconds(15);
constexpr auto kReportCall = std::chrono::seconds(10);
constexpr auto kReportBudget = std::chrono::seconds(15);

// Gives a static null for anything that is not an object, so lookups can be chained on any JSON
// without type checks.
const json::Value& member(const json::Value& v, const char* k) {
  static const json::Value none;
  return v.isAnyObject() ? v[k] : none;
}

// The cloud's id as a path segment.
std::string idSegment(const json::Value& id) { return catalog::jsEncodeURIComponent(catalog::jsAnyString(id)); }

// One POST to the platform in a task of its own; the answer and any
// failure are dropped.
void postInBackground(CloudNative& a, const CloudTarget& t, std::string path, json::Value body,
                      std::chrono::milliseconds budget) {
  // Target, path and body are captured by value because the task runs after the caller has
  // returned. The context gets the given budget, and kReportCall is passed to the call as well.
  a.background([t, path = std::move(path), body = std::move(body), budget](const platform::Context& done) {
    try {
      net::Headers h;
      h.set(t.hdr, t.key);
      catalog::ax(done.withTimeout(budget), "POST", t.url + path, h, &body, {}, kReportCall);
    } catch (const std::exception&) {
    }
  });
}

// Reports the invoice as delivered with the local supply id. The report is sent and forgotten, so
// a failure is neither retried nor seen by the caller.
void reportDelivered(CloudNative& a, const CloudTarget& t, const json::Value& invoiceId, const std::string& supplyId) {
  postInBackground(a, t, "/api/sync/supplies/" + idSegment(invoiceId) + "/status",
                   json::Object{{"status", "delivered"}, {"storeSupplyId", supplyId}}, kReportCall);
}

// Keeps the target only when it authenticates with the x-store-key header. Any other target, or
// none, turns every platform supply call in this file into a no-op.
std::optional<CloudTarget> storeKeyTarget(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  auto t = a.resolveCloud(ctx, branch);
  if (!t || t->hdr != "x-store-key") return std::nullopt;
  return t;
}

// The supplier card of a distributor on the platform: found by its
// platform id in the branch, else made.
std::string platformCard(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                         const json::Value& issuer) {
  // Called only for issuers with a truthy id. When several cards share that platform id, the
  // lowest id wins.
  const auto& db = a.products().db();
  const std::string pid = catalog::jsAnyString(issuer["id"]);
  auto row = db.queryRow(ctx, "SELECT id FROM distributors WHERE platform_id = ? AND branch_id = ? ORDER BY id LIMIT 1",
                         pid, branch);
  if (row) return (*row)[0].asText();
  const std::string id = mysqldb::NewID();
  const json::Value& bin = issuer["bin"];
  const std::string now = mysqldb::DBTime(a.now());
  // The new card is active, of kind 'distributor', and has a NULL bin when the issuer's bin is not
  // truthy.
  db.exec(ctx,
          "INSERT INTO distributors (id, branch_id, name, bin, kind, platform_id, is_active, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, 'distributor', ?, 1, ?, ?)",
          id, branch, catalog::jsOrEmpty(issuer["name"]),
          catalog::truthy(bin) ? sqlitedb::Arg(catalog::jsAnyString(bin)) : sqlitedb::Arg(), pid, now, now);
  return id;
}

// The supply's comment: the later rule wins.
std::string invoiceComment(const json::Value& inv, bool rep, const std::string& number) {
  // The rules run in order: the platform default, then a representative's invoice, then a
  // representative's wholesale invoice with its receipt number. A truthy orderId overrides all of
  // them, even for a representative.
  std::string c = "Накладная с платформы";
  if (rep) {
    c = "Накладная от торгового представителя — компания ещё не на платформе";
    const json::Value& src = member(inv, "source");
    if (src.isString() && src.asString() == "wholesale") c = "Накладная от оптовика на ZENK — чек " + number;
  }
  if (catalog::truthy(member(inv, "orderId"))) c = "Накладная с платформы по вашему заказу";
  return c;
}

// Takes one invoice in; true when a new supply was made. Throws the
// invoice's failure.
bool takeInvoice(CloudNative& a, const platform::Context& ctx, const std::string& branch, const CloudTarget& t,
                 const json::Value& inv) {
  // Needs an id and skips invoices already taken. It then picks or makes the supplier card, builds
  // the head and creates the supply. Last, it stamps the supply with the invoice id and payment
  // terms and reports delivery.
  auto& p = a.products();
  const json::Value& invId = member(inv, "id");
  if (!catalog::truthy(invId)) throw std::runtime_error("у накладной нет id");
  const std::string invText = catalog::jsAnyString(invId);
  // Matching on platform_invoice_id makes a repeated invoice only repeat the delivered report for
  // the existing supply, and return false.
  if (auto had = p.db().queryRow(ctx, "SELECT id FROM supplies WHERE platform_invoice_id = ? LIMIT 1", invText)) {
    reportDelivered(a, t, invId, (*had)[0].asText());
    return false;
  }
  // An issuer that is absent or not an object becomes an empty map. Having no id, it counts as a
  // representative.
  static const json::Value noIssuer = json::Map{};
  const json::Value& issuer = member(inv, "distributor").isAnyObject() ? member(inv, "distributor") : noIssuer;
  const json::Value& tp = issuer["tp"];
  // A representative is an issuer with tp set to boolean true, or one with no truthy id. Its card
  // is found by bin or name instead of by platform id.
  const bool rep = (tp.isBool() && tp.asBool()) || !catalog::truthy(issuer["id"]);
  const std::string card = rep ? tpSupplierCard(a, ctx, branch, issuer) : platformCard(a, ctx, branch, issuer);

  catalog::SupplyHead head;
  head.distributorID = card;
  head.number = catalog::jsOrEmpty(member(inv, "number"));
  head.source = rep ? "tp" : "api";
  head.mode = "full";
  head.comment = invoiceComment(inv, rep, head.number);
  if (catalog::truthy(member(inv, "repName"))) head.repName = member(inv, "repName");

  bool debt = false;
  std::optional<catalog::JsTime> due;
  const json::Value& pay = member(inv, "payment");
  // Only the "credit" method marks debt. The due date uses the first ten characters and is set to
  // 23:59:59 local time that day. A shorter or non-string date leaves no due date.
  if (pay.isAnyObject() && pay["method"].isString() && pay["method"].asString() == "credit") {
    debt = true;
    const json::Value& d = pay["dueDate"];
    if (d.isString() && d.asString().size() >= 10) due = catalog::localDay(d.asString().substr(0, 10), 23, 59, 59, 0);
  }

  const json::Value& items = member(inv, "items");
  std::string supplyId;
  try {
    // An items member that is not an array is passed as null, and createSupply decides how that
    // fails.
    supplyId = catalog::createSupply(p, ctx, branch, items.isArray() ? items : json::Value(), head);
  } catch (const std::exception& e) {
    std::string reason;
    // Only three kinds of failure are reported as rejected: unsupported content with a fixed
    // message, and no items or an HTTP error with their own text. Any other exception is rethrown
    // without a report. A reported failure still reaches the caller as runtime_error(reason).
    if (catalog::findError<catalog::ErrUnsupported>(e))
      reason = "Касса не смогла разобрать накладную — проверьте позиции и отправьте заново";
    else if (catalog::findError<catalog::ErrNoItems>(e) || catalog::findError<catalog::HttpError>(e))
      reason = e.what();
    else
      throw;
    postInBackground(a, t, "/api/sync/supplies/" + idSegment(invId) + "/status",
                     json::Object{{"status", "rejected"}, {"rejectReason", reason}}, kReportCall);
    throw std::runtime_error(reason);
  }
  // The payment method becomes 'debt' only when the flag is 1, and otherwise keeps what
  // createSupply set. With no due date, debt_due_date is written as NULL. The invoice id written
  // here is what the duplicate check above finds next time.
  p.db().exec(ctx,
              "UPDATE supplies SET platform_invoice_id = ?, payment_method = CASE WHEN ? = 1 THEN 'debt' ELSE "
              "payment_method END, debt_due_date = ?, updated_at = ? WHERE id = ?",
              invText, debt ? 1 : 0,
              due ? sqlitedb::Arg(mysqldb::DBTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*due)))
                  : sqlitedb::Arg(),
              mysqldb::DBTime(a.now()), supplyId);
  // The event's source is "api" even when head.source is "tp".
  catalog::emit(p, branch, "supply:new", json::Map{{"id", supplyId}, {"source", "api"}});
  reportDelivered(a, t, invId, supplyId);
  return true;
}

}  // namespace

// Looks for a card in the branch by bin first, then by name. If neither matches, it makes a
// 'simple' card and emits distributor:new. An existing card only has empty bin, phone and contact
// filled in, never overwritten, and emits nothing. Empty fields are written as NULL.
std::string tpSupplierCard(CloudNative& a, const platform::Context& ctx, const std::string& branch,
                           const json::Value& who) {
  auto text = [&](const char* k) { return catalog::jsTrim(catalog::jsOrEmpty(member(who, k))); };
  const std::string name = text("name"), bin = text("bin"), phone = text("phone"), repName = text("repName");
  // A supplier with no name gets a card name built from the representative's name.
  const std::string cardName = name.empty() ? "Поставщик (ТП " + repName + ")" : name;
  auto opt = [](const std::string& s) { return s.empty() ? sqlitedb::Arg() : sqlitedb::Arg(s); };
  const auto& db = a.products().db();
  std::optional<sqlitedb::Row> row;
  if (!bin.empty())
    row = db.queryRow(ctx, "SELECT id FROM distributors WHERE bin = ? AND branch_id = ? ORDER BY id LIMIT 1", bin,
                      branch);
  // The column's collation compares names without case.
  if (!row)
    row = db.queryRow(ctx, "SELECT id FROM distributors WHERE name = ? AND branch_id = ? ORDER BY id LIMIT 1",
                      cardName, branch);
  const std::string now = mysqldb::DBTime(a.now());
  if (!row) {
    const std::string id = mysqldb::NewID();
    db.exec(ctx,
            "INSERT INTO distributors (id, branch_id, name, bin, phone, contact, kind, is_active, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, 'simple', 1, ?, ?)",
            id, branch, cardName, opt(bin), opt(phone), opt(repName), now, now);
    catalog::emit(a.products(), branch, "distributor:new", json::Map{{"id", id}, {"source", "tp"}});
    return id;
  }
  const std::string id = (*row)[0].asText();
  db.exec(ctx,
          "UPDATE distributors SET bin = CASE WHEN bin IS NULL OR bin = '' THEN ? ELSE bin END, "
          "phone = CASE WHEN phone IS NULL OR phone = '' THEN ? ELSE phone END, "
          "contact = CASE WHEN contact IS NULL OR contact = '' THEN ? ELSE contact END, updated_at = ? WHERE id = ?",
          opt(bin), opt(phone), opt(repName), now, id);
  return id;
}

// Fetches invoices ("data") and representative visits ("suppliers") and takes the visits in first.
// pulled counts only newly created supplies. A failed fetch returns online false with the error.
// An error outside the fetch returns the error with no online field. No store-key target gives
// pulled 0 alone.
json::Value pullPlatformSupplies(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  try {
    auto t = storeKeyTarget(a, ctx, branch);
    if (!t) return json::Map{{"pulled", 0}};
    json::Value ans;
    try {
      net::Headers h;
      h.set(t->hdr, t->key);
      ans = catalog::ax(ctx, "GET", t->url + "/api/sync/supplies", h, nullptr, {}, kSuppliesCall);
    } catch (const std::exception& e) {
      return json::Map{{"pulled", 0}, {"online", false}, {"error", std::string(e.what())}};
    }
    const json::Value& invs = member(ans, "data");
    const json::Value& visits = member(ans, "suppliers");
    const bool haveInv = invs.isArray() && !invs.asArray().empty();
    const bool haveVisits = visits.isArray() && !visits.asArray().empty();
    if (!haveInv && !haveVisits) return json::Map{{"pulled", 0}, {"online", true}};
    // An empty branch falls back to the first branch for cards and supplies. storeKeyTarget above
    // still used the empty branch.
    const std::string br = branch.empty() ? a.firstBranch(ctx) : branch;
    if (haveVisits) {
      for (const json::Value& v : visits.asArray()) {
        try {
          // A visit is marked seen only after its card is made or updated. A failed visit is
          // logged and left unmarked, and the loop goes on.
          tpSupplierCard(a, ctx, br, v);
          postInBackground(a, *t, "/api/sync/tp-visits/" + idSegment(member(v, "id")) + "/seen", json::Map{},
                           kReportCall);
        } catch (const std::exception& e) {
          platform::logf("[SYNC] визит ТП {}: {}", catalog::jsAnyString(member(v, "id")), e.what());
        }
      }
    }
    int64_t pulled = 0;
    if (haveInv) {
      for (const json::Value& inv : invs.asArray()) {
        try {
          // An invoice that fails is logged and skipped, so the rest are still taken.
          if (takeInvoice(a, ctx, br, *t, inv)) ++pulled;
        } catch (const std::exception& e) {
          platform::logf("[SYNC] платформенная накладная {}: {}", catalog::jsAnyString(member(inv, "id")), e.what());
        }
      }
    }
    if (pulled > 0) platform::logf("[SYNC] накладных с платформы получено: {}", pulled);
    return json::Map{{"pulled", pulled}, {"online", true}};
  } catch (const std::exception& e) {
    platform::logf("[SYNC] накладные с платформы: {}", e.what());
    return json::Map{{"pulled", 0}, {"error", std::string(e.what())}};
  }
}

// Lists a supply's lines in id order. The barcode is left out when it is null or empty, and a null
// name becomes "". Any database failure gives nullopt, and the report is then sent without
// acceptedItems.
std::optional<json::Array> acceptedSupplyItems(CloudNative& a, const platform::Context& ctx,
                                               const std::string& supplyId) {
  try {
    json::Array out;
    for (const auto& r : a.products().db().query(
             ctx, "SELECT barcode, name, qty FROM supply_items WHERE supply_id = ? ORDER BY id", supplyId)) {
      json::Object o;
      if (!r[0].isNull() && !r[0].asText().empty()) o.append("barcode", r[0].asText());
      o.append("name", r[1].isNull() ? std::string() : r[1].asText());
      o.append("qty", r[2].asInt());
      out.push_back(std::move(o));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void reportPlatformSupplyStatus(CloudNative& a, const std::string& branch, const json::Value& supplyId,
                                const json::Value& invoiceId, const json::Value& status, const json::Value& reason) {
  // A supply with no platform invoice id has nothing to report.
  if (!catalog::truthy(invoiceId)) return;
  // The task keeps only a weak reference and does nothing if the CloudNative is gone by the time
  // it runs.
  std::weak_ptr<CloudNative> self = a.weak_from_this();
  a.background([self, branch, supplyId, invoiceId, status, reason](const platform::Context& done) {
    auto ag = self.lock();
    if (!ag) return;
    try {
      const platform::Context ctx = done.withTimeout(kReportBudget);
      auto t = storeKeyTarget(*ag, ctx, branch);
      if (!t) return;
      json::Object body;
      body.append("status", status);
      if (catalog::truthy(reason)) body.append("rejectReason", reason);
      body.append("storeSupplyId", supplyId);
      // Only the status "accepted" carries the accepted lines.
      if (status.isString() && status.asString() == "accepted") {
        if (auto lines = acceptedSupplyItems(*ag, ctx, catalog::jsAnyString(supplyId)))
          body.append("acceptedItems", std::move(*lines));
      }
      net::Headers h;
      h.set(t->hdr, t->key);
      const json::Value b = std::move(body);
      catalog::ax(ctx, "POST", t->url + "/api/sync/supplies/" + idSegment(invoiceId) + "/status", h, &b, {},
                  kReportCall);
    } catch (const std::exception&) {
    }
  });
}

// Invalid or non-object JSON becomes an empty object. A missing supplyId gives 400 and an unknown
// supply gives 404. The report is queued in the background and the answer comes at once, so "sent"
// only says the supply had an invoice id, not that the POST succeeded.
std::string bridgePlatformStatus(CloudNative& a, const platform::Context& ctx, const std::string& body) {
  json::Value b = json::tryParse(body).value_or(json::Value(json::Map{}));
  if (!b.isAnyObject()) b = json::Map{};
  const json::Value& sid = b["supplyId"];
  if (!catalog::truthy(sid)) throw legacy::BridgeError(400, "Нет поставки");
  auto row = a.products().db().queryRow(ctx, "SELECT id, branch_id, platform_invoice_id FROM supplies WHERE id = ?",
                                        catalog::jsAnyString(sid));
  if (!row) throw legacy::BridgeError(404, "Поставка не найдена");
  const json::Value invoice = (*row)[2].isNull() ? json::Value() : json::Value((*row)[2].asText());
  const json::Value& reason = b["reason"];
  reportPlatformSupplyStatus(a, (*row)[1].asText(), (*row)[0].asText(), invoice, b["status"],
                             catalog::truthy(reason) ? reason : json::Value());
  return json::marshal(json::Map{{"r", json::Map{{"sent", catalog::truthy(invoice)}}}});
}

}  // namespace cloud
