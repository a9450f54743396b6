#pragma once
// The ten built-in payment method codes, in their fixed order: the code,
// the fiscal operator's payment type number (0 cash, 1 card, 4 mobile or
// transfer), whether it is cash, and its label.
#include <array>
#include <string_view>

namespace catalog {

struct PayType {
  std::string_view code;
  int wk;
  bool cash;
  std::string_view label;
};

inline constexpr std::array<PayType, 10> payTypes{{
    {"cash", 0, true, "Наличные"},
    {"transfer", 4, false, "Перевод"},
    {"varad_qr", 4, false, "Varad QR"},
    {"varad_red", 1, false, "Varad Red"},
    {"varad_credit", 1, false, "Varad Рассрочка"},
    {"varad_card", 1, false, "Varad Карта"},
    {"multi_qr", 4, false, "Единый QR"},
    {"halyk", 1, false, "Halyk"},
    {"halyk_qr", 4, false, "Halyk QR"},
    {"halyk_instalment", 1, false, "Halyk Рассрочка"},
}};

// The built-in method of a code (exact, case-sensitive); null when none.
inline const PayType* payTypeOf(std::string_view code) {
  for (const auto& t : payTypes)
    if (t.code == code) return &t;
  return nullptr;
}

}  // namespace catalog
