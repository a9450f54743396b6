#include "catalog/core/productread.h"

#include <re2/re2.h>

#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "net/router.h"

namespace catalog {

namespace {

const std::vector<std::string> kListKeysAlt = {"pos.sell", "returns.create"};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component: "+" is a blank, "%XX" a byte; false for a bad escape.
bool unescapeQuery(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    size_t left = s.size() - i;
    auto cont = [&](size_t k) { return (p[i + k] & 0xC0) == 0x80; };
    if (c < 0x80) {
      i += 1;
    } else if (c >= 0xC2 && c < 0xE0) {
      if (left < 2 || !cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      if (left < 3 || !cont(1) || !cont(2)) return false;
      if (c == 0xE0 && p[i + 1] < 0xA0) return false;
      if (c == 0xED && p[i + 1] > 0x9F) return false;
      i += 3;
    } else if (c >= 0xF0 && c < 0xF5) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xF0 && p[i + 1] < 0x90) return false;
      if (c == 0xF4 && p[i + 1] > 0x8F) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// ECMAScript white space and line terminators at s[i] (valid UTF-8): the
// length in bytes, 0 when none.
size_t jsSpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (at("\xc2\xa0")) return 2;
  if (at("\xef\xbb\xbf") || at("\xe1\x9a\x80") || at("\xe2\x80\xa8") || at("\xe2\x80\xa9") ||
      at("\xe2\x80\xaf") || at("\xe2\x81\x9f") || at("\xe3\x80\x80"))
    return 3;
  if (s.size() - i >= 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8a) return 3;
  }
  return 0;
}

std::string squeezeSpaces(std::string_view s) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = jsSpaceAt(s, i);
    if (n) {
      pending = true;
      i += n;
      continue;
    }
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += s[i];
    ++i;
  }
  return out;
}

bool shortDigits(const std::string& s) {
  if (s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Hands the request on until the product reads are built.
void toFallback(Products& p, net::ResponseWriter& w, net::Request& r, const User&) { p.fallback(w, r); }

}  // namespace

std::optional<std::map<std::string, std::string>> listQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> all;
  std::string key, value;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (part.find(';') != std::string_view::npos) return std::nullopt;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!unescapeQuery(k, key) || !unescapeQuery(v, value)) return std::nullopt;
    all[key].push_back(value);
  }
  if (all.size() > 100) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& [k, vs] : all) {
    if (vs.size() != 1) return std::nullopt;
    if (k.find_first_of("[]") != std::string::npos) return std::nullopt;
    if (!validUtf8(k) || !validUtf8(vs[0])) return std::nullopt;
    std::string v = vs[0];
    if (k == "search" || k == "q" || k == "query" || k == "term") v = squeezeSpaces(v);
    if ((k == "page" || k == "limit") && !v.empty() && !shortDigits(v)) return std::nullopt;
    out.emplace(k, std::move(v));
  }
  return out;
}

bool OwnsProduct(const net::Request& r) {
  if (r.method != "GET") return false;
  const std::string& path = r.path;
  if (path == "/api/products" || path == "/api/products/") return listQuery(r.rawQuery).has_value();
  static const std::string kBarcode = "/api/products/barcode/";
  if (path.size() > kBarcode.size() && path.compare(0, kBarcode.size(), kBarcode) == 0) return true;
  static const std::string kProducts = "/api/products/";
  if (path.compare(0, kProducts.size(), kProducts) != 0) return false;
  static const RE2 productID("^[a-z][a-z0-9]{19,31}$");
  return RE2::FullMatch(re2::StringPiece(path.data() + kProducts.size(), path.size() - kProducts.size()),
                        productID);
}

void routeProductRead(Products& p) {
  p.mux->handle("GET /api/products", auth(p, "products.view", list, kListKeysAlt));
  p.mux->handle("GET /api/products/{$}", auth(p, "products.view", list, kListKeysAlt));
  p.mux->handle("GET /api/products/barcode/{code}", auth(p, "products.view", byBarcode, kListKeysAlt));
  p.mux->handle("GET /api/products/{id}", auth(p, "products.view", one));
}

void list(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { toFallback(p, w, r, u); }
void byBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { toFallback(p, w, r, u); }
void one(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { toFallback(p, w, r, u); }

}  // namespace catalog
