// The payment method code of a terminal's answer. Shared with the offline
// sale import of the sales area, which records payments a device took on a
// terminal while it was offline.
#include <cmath>

#include "catalog/core/ecma.h"
#include "catalog/sales/saletotals.h"
#include "catalog/terminal/terminalpay.h"

namespace catalog {

// Picks the payment method code for a terminal answer b, where t is the terminal type and f is the
// code returned when nothing matches; a non-object b reads every member as null. For "halyk" the
// numeric "channel" decides first: 9 is instalment; 7, 8 and 11 are QR, or "multi_qr" when "rrn"
// (else "tagRRN"), upper-cased, starts with "NPK"; 4–6 and 10 are card. After that, the
// lower-cased "method" text decides. Other types test lower-cased "product" substrings in order,
// so "credit" is caught before "red", which it contains. Then a positive "loanTerm" decides, then
// "method".
std::string methodFromResponse(const json::Value& b, const std::string& t, const std::string& f) {
  auto member = [&](const char* k) -> json::Value {
    const json::Value* m = b.isAnyObject() ? b.get(k) : nullptr;
    return m ? *m : json::Value();
  };
  auto has = [](const std::string& s, std::string_view x) { return s.find(x) != std::string::npos; };
  const std::string method = jsLower(jsToStr(member("method")));
  const std::string product = jsLower(jsToStr(member("product")));
  if (t == "halyk") {
    double ch = numOr0(member("channel")).first;
    if (ch == 9) return "halyk_instalment";
    if (ch == 7 || ch == 8 || ch == 11) {
      json::Value ref = truthy(member("rrn")) ? member("rrn") : member("tagRRN");
      return jsUpper(jsToStr(ref)).rfind("NPK", 0) == 0 ? "multi_qr" : "halyk_qr";
    }
    if (ch == 4 || ch == 5 || ch == 6 || ch == 10) return "halyk_card";
    if (has(method, "qr")) return "halyk_qr";
    if (has(method, "card") || has(method, "nfc") || has(method, "карт")) return "halyk_card";
    return f;
  }
  if (has(product, "credit")) return "varad_credit";
  if (has(product, "red")) return "varad_red";
  if (has(product, "bankintegration") || has(product, "unifiedqr")) return "multi_qr";
  if (has(product, "othercard")) return "varad_card";
  if (has(product, "gold")) return "varad_qr";
  if (numOr0(member("loanTerm")).first > 0) return "varad_credit";
  if (has(method, "qr") || has(method, "alaqan")) return "varad_qr";
  if (has(method, "card") || has(method, "карт")) return "varad_card";
  return f;
}

}  // namespace catalog
