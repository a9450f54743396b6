/*
 * Maps a bank terminal's JSON answer to a payment method code; jsToStr gives the string form of a
 * field, which methodFromResponse lowercases before its substring tests, and unmatched answers
 * return the caller's fallback.
 */
#include "catalog/sales/termmethod.h"

#include "catalog/core/ecma.h"
#include "catalog/sales/saleextra.h"
#include "catalog/sales/saletotals.h"

namespace catalog {

std::string jsToStr(const json::Value& v) {
  // Any falsy value (null, false, 0, "") yields ""; a truthy non-string goes through jsConcat.
  if (!truthy(v)) return "";
  if (v.isString()) return v.asString();
  return jsConcat(v);
}

std::string methodFromResponse(const json::Value& b, std::string_view t, std::string_view f) {
  // A non-object answer reads every field as null, so each text is "" and each number 0, which
  // leads to the fallback.
  auto text = [&](const char* k) { return jsLower(jsToStr(b.isAnyObject() ? b[k] : json::Value())); };
  auto number = [&](const char* k) { return numOr0(b.isAnyObject() ? b[k] : json::Value()).first; };
  auto has = [](const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; };
  const std::string method = text("method"), product = text("product");
  // For Halyk the channel number decides first: 9 instalment, 7, 8 or 11 QR (multi_qr when rrn or
  // tagRRN starts with "NPK"), 4, 5, 6 or 10 card; only then the method text.
  if (t == "halyk") {
    const double ch = number("channel");
    if (ch == 9) return "halyk_instalment";
    if (ch == 7 || ch == 8 || ch == 11) {
      json::Value rrn = b.isAnyObject() ? jsOr({b.get("rrn"), b.get("tagRRN")}) : json::Value();
      return jsUpper(jsToStr(rrn)).rfind("NPK", 0) == 0 ? "multi_qr" : "halyk_qr";
    }
    if (ch == 4 || ch == 5 || ch == 6 || ch == 10) return "halyk_card";
    if (has(method, "qr")) return "halyk_qr";
    if (has(method, "card") || has(method, "nfc") || has(method, "карт")) return "halyk_card";
    return std::string(f);
  }
  // Order matters: "credit" contains "red", so testing credit first keeps a product such as
  // "credit" from reading as varad_red.
  if (has(product, "credit")) return "varad_credit";
  if (has(product, "red")) return "varad_red";
  if (has(product, "bankintegration") || has(product, "unifiedqr")) return "multi_qr";
  if (has(product, "othercard")) return "varad_card";
  if (has(product, "gold")) return "varad_qr";
  // A positive loanTerm marks a credit payment even when no product text matched.
  if (number("loanTerm") > 0) return "varad_credit";
  if (has(method, "qr") || has(method, "alaqan")) return "varad_qr";
  if (has(method, "card") || has(method, "карт")) return "varad_card";
  return std::string(f);
}

}  // namespace catalog
