// Payment methods of a branch and the built-in payment types.
#include <set>

#include "catalog/core/ecma.h"
#include "catalog/core/settings.h"
#include "catalog/sales/salepay.h"

namespace catalog {

// Holds the built-in payment types and, for a branch, builds its list of payment methods from the
// branch's "payments.methods" setting topped up with the default list. resolvePayMethod picks a
// method by code from that list, or builds a minimal cash or cashless method for a built-in code.
// toEnumType then maps any method to a built-in type code for storage. Codes are compared by
// sameCode, which uses strict, type-sensitive equality.
const std::vector<PayType>& payTypes() {
  static const std::vector<PayType> t = {
      {"cash", 0, true, "Наличные"},           {"transfer", 4, false, "Перевод"},
      {"varad_qr", 4, false, "Varad QR"},      {"varad_red", 1, false, "Varad Red"},
      {"varad_credit", 1, false, "Varad Рассрочка"}, {"varad_card", 1, false, "Varad Карта"},
      {"multi_qr", 4, false, "Единый QR"},     {"halyk", 1, false, "Halyk Карта"},
      {"halyk_qr", 4, false, "Halyk QR"},      {"halyk_instalment", 1, false, "Halyk Рассрочка"},
  };
  return t;
}

const PayType* payTypeOf(std::string_view code) {
  for (const auto& t : payTypes())
    if (t.code == code) return &t;
  return nullptr;
}

// Arrays and objects never match, not even themselves. Null matches only null, and the string "1"
// does not match the number 1. Numbers compare as doubles, so a NaN code never matches.
bool sameCode(const json::Value& a, const json::Value& b) {
  if (a.isArray() || a.isAnyObject() || b.isArray() || b.isAnyObject()) return false;
  if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
  if (a.isString() || b.isString()) return a.isString() && b.isString() && a.asString() == b.asString();
  if (a.isBool() || b.isBool()) return a.isBool() && b.isBool() && a.asBool() == b.asBool();
  if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
  return false;
}

namespace {

json::Value codeOf(const json::Value& entry) {
  const json::Value* c = entry.get("code");
  return c ? *c : json::Value();
}

}  // namespace

json::Array payMethodsAll(Products& p, const platform::Context& ctx, std::string_view branchId) {
  std::optional<json::Value> own = settingAny(p, ctx, branchId, "payments.methods");
  auto defs = defaults(p, ctx);
  json::Array def;
  if (auto it = defs.find("payments.methods"); it != defs.end())
    if (auto v = json::tryParse(it->second); v && v->isArray()) def = v->asArray();
  // A missing, non-array or empty branch setting gives the defaults alone. The result is an empty
  // array when the defaults setting is absent or not an array.
  if (!own || !own->isArray() || own->asArray().empty()) return def;
  json::Array out = own->asArray();
  std::vector<json::Value> codes;
  for (const auto& e : out)
    if (e.isAnyObject()) codes.push_back(codeOf(e));
  // Default entries whose code the branch already lists are left out, so a branch entry overrides
  // the default with the same code. Branch entries that are not objects are kept but match no
  // code.
  for (const auto& e : def) {
    if (!e.isAnyObject()) continue;
    bool listed = false;
    for (const auto& c : codes)
      if (sameCode(c, codeOf(e))) listed = true;
    if (!listed) out.push_back(e);
  }
  return out;
}

std::optional<json::Value> resolvePayMethod(Products& p, const platform::Context& ctx, std::string_view branchId,
                                            const json::Value& code) {
  for (const auto& e : payMethodsAll(p, ctx, branchId))
    if (e.isAnyObject() && sameCode(codeOf(e), code)) return e;
  if (!code.isString() || !payTypeOf(code.asString())) return std::nullopt;
  const std::string& c = code.asString();
  // For example "cash" gives wkType 0, "multi_qr" and "transfer" give 4, and any other built-in
  // code gives 1. Name equals code, commission is 0 and the method is active.
  int wk = c == "cash" ? 0 : (c == "varad_qr" || c == "multi_qr" || c == "halyk_qr" || c == "transfer") ? 4 : 1;
  json::Object m;
  m.append("code", c);
  m.append("name", c);
  m.append("kind", c == "cash" ? "cash" : "cashless");
  m.append("wkType", wk);
  m.append("commission", 0);
  m.append("active", true);
  return json::Value(std::move(m));
}

std::string toEnumType(const json::Value& method) {
  json::Value c = codeOf(method);
  // A method with no built-in code falls back to its wkType: 0 maps to cash and 4 to a QR type.
  // Anything else, including a missing wkType, maps to a card type.
  if (c.isString() && payTypeOf(c.asString())) return c.asString();
  const json::Value* wk = method.get("wkType");
  if (wk && wk->isNumber()) {
    if (wk->asDouble() == 0) return "cash";
    if (wk->asDouble() == 4) return "varad_qr";
  }
  return "halyk";
}

}  // namespace catalog
