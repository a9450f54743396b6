#include "catalog/product/internalcode.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/settings.h"
#include "json/json.h"

namespace catalog {

namespace {

std::mutex digitsMu;
DigitSource& digitSlot() {
  static DigitSource s;
  return s;
}

int defaultDigit() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<int>(std::uniform_int_distribution<int>(0, 9)(gen));
}

// The branch id's hash over its UTF-16 code units.
double idNumber(const std::string& id) {
  uint32_t h = 0;
  for (size_t i = 0; i < id.size();) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6 && i + 1 < id.size()) { cp = ((c & 0x1F) << 6) | (id[i + 1] & 0x3F); n = 2; }
    else if ((c >> 4) == 14 && i + 2 < id.size()) { cp = ((c & 0x0F) << 12) | ((id[i + 1] & 0x3F) << 6) | (id[i + 2] & 0x3F); n = 3; }
    else if ((c >> 3) == 30 && i + 3 < id.size()) {
      cp = ((c & 0x07) << 18) | ((id[i + 1] & 0x3F) << 12) | ((id[i + 2] & 0x3F) << 6) | (id[i + 3] & 0x3F);
      n = 4;
    } else { cp = 0xFFFD; n = 1; }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      h = h * 31 + (0xD800 + (cp >> 10));
      h = h * 31 + (0xDC00 + (cp & 0x3FF));
    } else {
      h = h * 31 + cp;
    }
  }
  return static_cast<double>(h % 10000);
}

}  // namespace

double storeNumber(Products& p, const platform::Context& ctx, const std::string& branch) {
  auto raw = settingRaw(p, ctx, branch, "store.number");
  if (!raw) return idNumber(branch);
  auto v = json::tryParse(*raw);
  if (!v) throw ErrUnsupported();
  if (v->isArray() || v->isAnyObject()) throw ErrUnsupported();
  auto n = jsNumber(*v);
  if (!n || std::isnan(*n)) return idNumber(branch);
  if (std::isinf(*n) || std::floor(*n) != *n) throw ErrUnsupported();
  if (*n == 0) return idNumber(branch);
  return *n;
}

void setBarcodeDigits(DigitSource src) {
  std::lock_guard g(digitsMu);
  digitSlot() = std::move(src);
}

char ean13Check(std::string_view d) {
  int sum = 0;
  for (size_t i = 0; i < 12 && i < d.size(); i++) sum += (d[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::string internalBarcode(double store) {
  int64_t four = static_cast<int64_t>(std::fmod(std::fabs(store), 10000.0));
  std::string code = "20";
  std::string s = std::to_string(four);
  code += std::string(4 - s.size(), '0') + s;
  DigitSource src;
  {
    std::lock_guard g(digitsMu);
    src = digitSlot();
  }
  while (code.size() < 12) code += static_cast<char>('0' + (src ? src() : defaultDigit()) % 10);
  code += ean13Check(code);
  return code;
}

bool isFactoryEan13(std::string_view code) {
  const std::string c = jsTrim(code);
  if (c.size() != 13) return false;
  for (char ch : c)
    if (ch < '0' || ch > '9') return false;
  if (c.compare(0, 2, "20") == 0) return false;
  return c[12] == ean13Check(std::string_view(c).substr(0, 12));
}

}  // namespace catalog
