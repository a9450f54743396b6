/*
 * Builds the sale and return documents for the cloud by reading the parent row through prismaOne
 * and its child rows through prismaFind. The parent is read first, and when it is missing the
 * result is nullopt and no child query runs. A sale also gets a buyer object, a device name from
 * its phone session and its crew. wholesaleItemNames adds product names and barcodes to sale items
 * in a single IN query.
 */
#include "catalog/cloudsync/payloads.h"

#include <algorithm>
#include <set>

#include "catalog/core/ecma.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/products.h"
#include "catalog/staff/crew.h"

namespace catalog {

namespace {

// Gives "" when the member is absent or is not a string, so a numeric id reads as empty.
std::string textMember(const json::Object& o, std::string_view k) {
  const json::Value* v = o.get(k);
  return v && v->isString() ? v->asString() : std::string();
}

// Takes the rows by value so that each object is moved, not copied, into the array.
json::Array toArray(std::vector<json::Object> rows) {
  json::Array out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(json::Value(std::move(r)));
  return out;
}

}  // namespace

std::vector<json::Object> childRows(const platform::Context& ctx, const Products& p, std::string_view model,
                                    std::string_view fkColumn, bool decNum, std::string_view parentId) {
  // The column name goes into the SQL text inside backticks. Only the parent id is bound as a
  // parameter.
  const std::string where = "`" + std::string(fkColumn) + "` = ?";
  const sqlitedb::Arg args[] = {sqlitedb::Arg(parentId)};
  return prismaFind(ctx, p.db(), model, where, "ORDER BY id", decNum, args);
}

// Collects the distinct non-empty productIds in first-seen order, so items with ids a, b, a
// produce "IN (?, ?)".
void wholesaleItemNames(const platform::Context& ctx, const Products& p, std::vector<json::Value>& items) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& it : items) {
    const json::Value* pid = it.isObject() ? it.asObject().get("productId") : nullptr;
    if (pid && pid->isString() && !pid->asString().empty() && seen.insert(pid->asString()).second)
      ids.push_back(pid->asString());
  }
  // With no usable id, no query runs and the items stay as they are.
  if (ids.empty()) return;
  std::string sql = "SELECT id, name, barcode FROM products WHERE id IN (";
  std::vector<sqlitedb::Arg> args;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    args.emplace_back(ids[i]);
  }
  sql += ")";
  std::map<std::string, std::pair<json::Value, json::Value>> found;
  // A NULL name or barcode becomes JSON null. Ids with no products row are simply absent from
  // found.
  for (const auto& r : p.db().queryv(ctx, sql, args))
    found[r[0].asText()] = {r[1].isNull() ? json::Value() : json::Value(r[1].asText()),
                            r[2].isNull() ? json::Value() : json::Value(r[2].asText())};
  // Items whose productId was not found, and entries that are not objects, are left untouched.
  for (auto& it : items) {
    json::Object* o = it.ifObject();
    if (!o) continue;
    auto f = found.find(textMember(*o, "productId"));
    if (f == found.end()) continue;
    o->append("name", f->second.first);
    o->append("barcode", f->second.second);
  }
}

std::optional<json::Object> buildSalePayload(const platform::Context& ctx, const Products& p,
                                             std::string_view saleId) {
  const sqlitedb::Arg idArg[] = {sqlitedb::Arg(saleId)};
  auto sale = prismaOne(ctx, p.db(), "Sale", "id = ?", false, idArg);
  if (!sale) return std::nullopt;
  json::Array items = toArray(childRows(ctx, p, "SaleItem", "sale_id", false, saleId));
  json::Array payments = toArray(childRows(ctx, p, "SalePayment", "sale_id", false, saleId));
  // With ZENK_LITE set to "1", the comment is nulled and the buyer lookup below is skipped, so
  // "client" stays null.
  const bool lite = p.env("ZENK_LITE") == "1";
  if (lite) sale->set("comment", json::Value());

  json::Value client;
  const std::string clientId = textMember(*sale, "clientId");
  if (!clientId.empty() && !lite) {
    auto c = p.db().queryRow(ctx, "SELECT name, phone, zenk_link, zenk_link_id FROM clients WHERE id = ? LIMIT 1",
                             clientId);
    if (c) {
      auto text = [](const sqlitedb::Value& v) { return v.isNull() ? json::Value() : json::Value(v.asText()); };
      json::Object buyer{{"name", text((*c)[0])}, {"phone", text((*c)[1])}};
      const std::string link = (*c)[2].isNull() ? "" : (*c)[2].asText();
      // Only the link states pending, active and invited mark the buyer with "zenk" and trigger
      // the item enrichment. "link" is added only when zenk_link_id is non-empty.
      if (link == "pending" || link == "active" || link == "invited") {
        buyer.append("zenk", true);
        if (!(*c)[3].isNull() && !(*c)[3].asText().empty()) buyer.append("link", (*c)[3].asText());
        wholesaleItemNames(ctx, p, items);
      }
      client = json::Value(std::move(buyer));
    }
  }

  const std::string session = textMember(*sale, "posSessionId");
  // The device name is filled from the session only when the sale has none of its own and the
  // session is a phone session with a non-empty name.
  if (textMember(*sale, "deviceName").empty() && !session.empty()) {
    auto d = p.db().queryRow(ctx, "SELECT device_name FROM pos_sessions WHERE id = ? AND is_phone = 1", session);
    if (d && !(*d)[0].isNull() && !(*d)[0].asText().empty()) sale->set("deviceName", (*d)[0].asText());
  }
  // The items are appended here, after any enrichment above. "client" is null when there is no
  // buyer, in lite mode or when the client row is missing.
  sale->append("items", std::move(items));
  sale->append("payments", std::move(payments));
  sale->append("client", std::move(client));

  // saleCrew is asked about this single sale. "crew" is appended only when that sale has at least
  // one member.
  auto crew = saleCrew(ctx, p, {std::string(saleId)});
  if (auto it = crew.find(std::string(saleId)); it != crew.end() && !it->second.empty()) {
    json::Array ids;
    for (const auto& u : it->second) ids.push_back(u);
    sale->append("crew", std::move(ids));
  }
  return sale;
}

// Unlike a sale, a return gets no buyer, device name or crew, and ZENK_LITE does not affect it.
std::optional<json::Object> buildReturnPayload(const platform::Context& ctx, const Products& p,
                                               std::string_view returnId) {
  const sqlitedb::Arg idArg[] = {sqlitedb::Arg(returnId)};
  auto ret = prismaOne(ctx, p.db(), "Return", "id = ?", false, idArg);
  if (!ret) return std::nullopt;
  ret->append("items", toArray(childRows(ctx, p, "ReturnItem", "return_id", false, returnId)));
  ret->append("payments", toArray(childRows(ctx, p, "ReturnPayment", "return_id", false, returnId)));
  return ret;
}

}  // namespace catalog
