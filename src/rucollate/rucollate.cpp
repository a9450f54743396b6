#include "rucollate/rucollate.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <stdexcept>

namespace rucollate {
namespace {

struct Collators {
  UCollator* pk = nullptr;  // Russian, primary strength
  UCollator* c = nullptr;   // Russian, default strength
  std::mutex mu;            // both collators are used by one thread at a time

  Collators() {
    UErrorCode st = U_ZERO_ERROR;
    pk = ucol_open("ru", &st);
    if (U_FAILURE(st)) throw std::runtime_error("rucollate: Russian collation unavailable");
    ucol_setStrength(pk, UCOL_PRIMARY);
    st = U_ZERO_ERROR;
    c = ucol_open("ru", &st);
    if (U_FAILURE(st)) throw std::runtime_error("rucollate: Russian collation unavailable");
  }
};

Collators& collators() {
  static Collators cs;
  return cs;
}

std::u16string toU16(std::string_view s) {
  std::u16string out;
  out.resize(s.size() + 1);
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len,
                       s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &st);
  out.resize(U_SUCCESS(st) ? static_cast<size_t>(len) : 0);
  return out;
}

std::u16string primaryU16(std::string_view text) {
  UErrorCode st = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&st);
  std::u16string src = toU16(text);
  std::u16string dec;
  if (U_SUCCESS(st)) {
    dec.resize(src.size() * 4 + 4);
    int32_t n = unorm2_normalize(nfd, reinterpret_cast<const UChar*>(src.data()),
                                 static_cast<int32_t>(src.size()), reinterpret_cast<UChar*>(dec.data()),
                                 static_cast<int32_t>(dec.size()), &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
      st = U_ZERO_ERROR;
      dec.resize(static_cast<size_t>(n));
      n = unorm2_normalize(nfd, reinterpret_cast<const UChar*>(src.data()),
                           static_cast<int32_t>(src.size()), reinterpret_cast<UChar*>(dec.data()), n, &st);
    }
    dec.resize(U_SUCCESS(st) ? static_cast<size_t>(n) : 0);
  }
  std::u16string out;
  out.reserve(dec.size());
  for (size_t i = 0; i < dec.size();) {
    UChar32 ch;
    U16_NEXT(dec.data(), i, dec.size(), ch);
    if (u_charType(ch) == U_NON_SPACING_MARK) continue;
    UChar32 low = u_tolower(ch);
    if (low >= 'a' && low <= 'z') ch = 0x10D0 + (low - 'a');
    if (ch <= 0xFFFF) {
      out += static_cast<char16_t>(ch);
    } else {
      out += static_cast<char16_t>(U16_LEAD(ch));
      out += static_cast<char16_t>(U16_TRAIL(ch));
    }
  }
  return out;
}

int sign(UCollationResult r) { return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0; }

}  // namespace

std::string primary(std::string_view text) {
  std::u16string p = primaryU16(text);
  std::string out;
  out.resize(p.size() * 3 + 1);
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(p.data()),
              static_cast<int32_t>(p.size()), &st);
  out.resize(U_SUCCESS(st) ? static_cast<size_t>(len) : 0);
  return out;
}

int Compare(std::string_view a, std::string_view b) {
  Collators& cs = collators();
  std::u16string pa = primaryU16(a), pb = primaryU16(b);
  std::lock_guard<std::mutex> l(cs.mu);
  int r = sign(ucol_strcoll(cs.pk, reinterpret_cast<const UChar*>(pa.data()), static_cast<int32_t>(pa.size()),
                            reinterpret_cast<const UChar*>(pb.data()), static_cast<int32_t>(pb.size())));
  if (r != 0) return r;
  UErrorCode st = U_ZERO_ERROR;
  return sign(ucol_strcollUTF8(cs.c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                               static_cast<int32_t>(b.size()), &st));
}

std::vector<std::size_t> Order(const std::vector<std::string>& texts) {
  std::vector<std::size_t> idx(texts.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t i, std::size_t j) { return Compare(texts[i], texts[j]) < 0; });
  return idx;
}

}  // namespace rucollate
