#include "catalog/product/productplan.h"

#include <re2/re2.h>

#include <chrono>
#include <cmath>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/settings.h"
#include "sqlitedb/db.h"
#include "legacy/legacy.h"

namespace catalog {

namespace {

// The outside services' hosts the links must name.
constexpr std::string_view kPhotoHost = "instagram\\.com";
constexpr std::string_view kVaradHost = "varad\\.kz";

const RE2& instagramRE() {
  static const RE2 re("(?i)^https://(www\\.)?" + std::string(kPhotoHost) +
                      "/(p|reel|reels|tv)/[A-Za-z0-9_-]{5,}/?(\\?\\S*)?$");
  return re;
}
const RE2& varadRE() {
  static const RE2 re("(?i)^https://(www\\.)?" + std::string(kVaradHost) + "/shop/p/[A-Za-z0-9._%-]+/?(\\?\\S*)?$");
  return re;
}

}  // namespace

bool linkOK(std::string_view key, std::string_view url) {
  const re2::StringPiece s(url.data(), url.size());
  return RE2::FullMatch(s, key == "instagramUrl" ? instagramRE() : varadRE());
}

std::string linkHint(std::string_view key) {
  if (key == "instagramUrl")
    return "Ссылка на пост Instagram должна быть вида https://www.instagram.com/p/… или "
           "https://www.instagram.com/reel/…";
  return "Ссылка на товар Varad должна быть вида https://varad.kz/shop/p/…";
}

json::Value linkValue(std::string_view key, const json::Value& v, std::string& refusal) {
  auto s = jsStringOr(v);
  if (!s) throw ErrUnsupported();
  const std::string t = jsSlice(jsTrim(*s), 300);
  if (t.empty()) return nullptr;
  if (!linkOK(key, t)) refusal = linkHint(key);
  return t;
}

std::vector<std::pair<const char*, json::Value>> linksOf(const json::Value& b, std::string& refusal) {
  std::vector<std::pair<const char*, json::Value>> links;
  for (const char* key : kLinkKeys) {
    if (!b.get(key)) continue;
    json::Value v = linkValue(key, b[key], refusal);
    if (!refusal.empty()) break;
    links.emplace_back(key, std::move(v));
  }
  return links;
}

std::string referencesMsg(Products& p, const platform::Context& ctx, const std::string& branch,
                          const json::Value& categoryId, const json::Value& supplierId, std::string_view noSupplier) {
  if (categoryId.isString() && !categoryId.asString().empty() &&
      !p.db().queryRow(ctx, "SELECT id FROM categories WHERE id = ? AND (branch_id = ? OR branch_id IS NULL) LIMIT 1",
                       categoryId.asString(), branch))
    return "Категория не найдена";
  if (supplierId.isString() && !supplierId.asString().empty() &&
      !p.db().queryRow(ctx, "SELECT id FROM distributors WHERE id = ? LIMIT 1", supplierId.asString()))
    return std::string(noSupplier);
  return "";
}

sqlitedb::Arg argOf(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return sqlitedb::Arg();
    case json::Kind::Bool: return sqlitedb::Arg(v.asBool());
    case json::Kind::String: return sqlitedb::Arg(v.asString());
    case json::Kind::Int: return sqlitedb::Arg(v.asInt());
    case json::Kind::Double: return sqlitedb::Arg(v.asDouble());
    default: return sqlitedb::Arg(json::marshal(v));
  }
}

std::vector<json::Value> fitValues(const sqlitedb::Args& args) {
  std::vector<json::Value> out;
  for (const auto& a : args)
    out.push_back(a.kind() == sqlitedb::Arg::Kind::Text ? json::Value(a.textValue()) : json::Value());
  return out;
}

bool oktruSelected(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& code) {
  auto raw = settingValue(p, ctx, branch, "nkt.selected_categories");
  if (!raw) return false;
  auto list = json::tryParse(*raw);
  if (!list || !list->isArray()) return false;
  for (const auto& m : list->asArray()) {
    if (!m.isAnyObject()) continue;
    auto c = jsStr(m["code"]);
    if (c && *c == code) return true;
  }
  return false;
}

NktHit nktLookup(Products& p, const platform::Context& ctx, const net::Request& r, const std::string& barcode) {
  try {
    auto res = p.lg().Act(ctx.withTimeout(std::chrono::seconds(10)), r, "GET",
                          "/api/nkt/search?barcode=" + jsEncodeURIComponent(barcode), std::nullopt, "");
    if (res.status != 200) return {};
    auto body = json::tryParse(res.body);
    if (!body || !body->isAnyObject()) return {};
    const json::Value& data = (*body)["data"];
    if (!data.isAnyObject() || !data["found"].isBool()) return {};
    NktHit hit{data["found"].asBool(), {}};
    if (data["gtin"].isString()) hit.gtin = data["gtin"].asString();
    return hit;
  } catch (...) {
    return {};
  }
}

std::string qtyFieldsMsg(const json::Value& b, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const json::Value& v = b[k];
    if (!truthy(v)) continue;
    if (!v.isNumber()) return std::string(kQtyWhole);
    const double x = v.asDouble();
    if (std::isinf(x) || std::abs(std::trunc(x)) > 2147483647) return std::string(kQtyTooBig);
    if (x != std::trunc(x)) return std::string(kQtyWhole);
  }
  return "";
}

}  // namespace catalog
