// The ECMAScript conversions of the catalog service on arbitrary texts and
// numbers: the body re-serialisers (jsStringify, jsJSON, jsParse), the number
// texts (jsNumberString, jsNumText, jsNumStr, decimalArg, jsParseInt10) and
// the text helpers. Number texts must read back to the same double; what the
// re-serialisers write must be JSON that they write again unchanged.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/core/errors.h"
#include "catalog/core/jsjson.h"
#include "fuzz.h"
#include "json/json.h"

namespace {

using catalog::ecmautf8::valid;

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void numberTexts(double x) {
  if (auto t = catalog::jsNumText(x)) {
    FUZZ_CHECK(std::isfinite(x), "jsNumText only for finite numbers");
    FUZZ_CHECK(same(catalog::jsNumberString(*t), x), "jsNumText reads back");
    FUZZ_CHECK(t->find_first_of("eE") == std::string::npos, "jsNumText has no exponent");
  }
  if (auto t = catalog::jsNumToString(x)) FUZZ_CHECK(same(catalog::jsNumberString(*t), x), "jsNumToString reads back");
  FUZZ_CHECK(same(catalog::jsNumberString(catalog::jsNumStr(x)), x), "jsNumStr reads back");
  std::string dec = catalog::decimalArg(x);
  if (std::isfinite(x)) {
    FUZZ_CHECK(same(catalog::jsNumberString(dec), x), "decimalArg reads back");
    FUZZ_CHECK(same(catalog::jsNumberString(catalog::decimalJS(dec)), x), "decimalJS keeps the number");
  }
  FUZZ_CHECK(same(std::strtod(json::jsNumberToString(x).c_str(), nullptr), x) || std::isnan(x),
             "jsNumberToString reads back");
  double r = catalog::jsRound(x);
  FUZZ_CHECK(!std::isfinite(x) || r == std::floor(r), "jsRound gives a whole number");
  catalog::round2(x);
  FUZZ_CHECK(valid(catalog::ruMoney(x)), "ruMoney is UTF-8");

  json::Value v(x);
  auto n = catalog::jsNumber(v);
  FUZZ_CHECK(n && same(*n, x), "jsNumber of a number is itself");
  FUZZ_CHECK(catalog::jsPlus(v).ok == bool(std::isfinite(x)), "unary plus is ok for finite numbers");
  if (auto s = catalog::jsStr(v)) FUZZ_CHECK(same(catalog::jsNumberString(*s), x), "String(x) reads back");
  if (auto s = catalog::jsStringOr(v))
    FUZZ_CHECK(catalog::truthy(v) ? same(catalog::jsNumberString(*s), x) : s->empty(), "String(x || '') reads back");
  catalog::jsAnyString(v);
}

void values(const json::Value& v) {
  catalog::truthy(v);
  catalog::jsNum(v);
  catalog::jsNumOf(v);
  catalog::jsPlus(v);
  catalog::jsString(v);
  catalog::jsStr(v);
  catalog::jsStrOrFalsy(v);
  catalog::jsStringOr(v);
  catalog::jsStringAny(v);
  catalog::jsAnyString(v);
  catalog::jsonField(v);
  catalog::jsTime(v);
  catalog::decOrNil(v);
  catalog::stripDecimals(v);
  if (auto node = catalog::jsParse(v)) {
    std::string out;
    node->write(out);
    FUZZ_CHECK(json::valid(out), "a jsParse tree writes JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Asia/Almaty", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view s = fuzz::text(data, size);

  // Request bodies re-serialised.
  if (auto out = catalog::jsStringify(s)) {
    FUZZ_CHECK(json::valid(*out), "jsStringify writes JSON");
    FUZZ_CHECK(valid(*out), "jsStringify writes UTF-8");
    auto again = catalog::jsStringify(*out);
    FUZZ_CHECK(again && *again == *out, "jsStringify of its own text is the same");
  }
  if (auto out = catalog::jsJSON(s)) {
    FUZZ_CHECK(json::valid(*out), "jsJSON writes JSON");
    auto again = catalog::jsJSON(*out);
    FUZZ_CHECK(again && *again == *out, "jsJSON of its own text is the same");
  }
  try {
    catalog::jsNumberJSON(s);
  } catch (const catalog::ErrUnsupported&) {
  }
  for (const json::ParseOptions& o :
       {json::ParseOptions{}, json::ParseOptions{json::Numbers::Text, json::Objects::Repeated, json::Utf8::Keep},
        json::ParseOptions{json::Numbers::IntOrDouble, json::Objects::Ordered, json::Utf8::Replace}}) {
    if (auto v = json::tryParse(s, o)) values(*v);
  }
  values(json::Value(std::string(s)));

  // Texts to numbers and back.
  double x = catalog::jsNumberString(s);
  numberTexts(x);
  if (auto p = catalog::jsParseInt10(s)) {
    FUZZ_CHECK(!std::isnan(*p), "parseInt with digits is a number");
    numberTexts(*p);
  }
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, sizeof d);
    numberTexts(d);
  }

  // Text helpers.
  std::string t = catalog::jsTrim(s);
  FUZZ_CHECK(s.find(t) != std::string_view::npos, "jsTrim gives a part of the text");
  FUZZ_CHECK(catalog::jsTrim(t) == t, "jsTrim twice changes nothing more");
  FUZZ_CHECK(valid(catalog::jsLower(s)), "jsLower writes UTF-8");
  FUZZ_CHECK(valid(catalog::jsUpper(s)), "jsUpper writes UTF-8");
  size_t n = size % 13;
  std::string sl = catalog::jsSlice(s, n);
  FUZZ_CHECK(sl == s || (sl.size() <= 3 * n && valid(sl)), "a cut text is at most n units of UTF-8");
  catalog::fixScanLayout(s);
  catalog::snake(s);
  catalog::normalizePhone(s);
  std::string enc = catalog::jsEncodeURIComponent(s);
  FUZZ_CHECK(enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()%") ==
                 std::string::npos,
             "encodeURIComponent leaves only safe bytes");
  std::string url = catalog::whatwgURL(s);
  FUZZ_CHECK(catalog::whatwgURL(url) == url, "encoding a URL twice changes nothing more");
  catalog::localDay(s, int(size % 30), 0, 0, 0);
  return 0;
}
