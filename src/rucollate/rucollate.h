#pragma once
// Russian order for lists that people read: Cyrillic before Latin, digits
// first; accents and letter case decide only between otherwise equal texts.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rucollate {

// -1, 0 or 1.
int Compare(std::string_view a, std::string_view b);

// The positions of the texts in ascending Compare order; equal texts keep
// their input order.
std::vector<std::size_t> Order(const std::vector<std::string>& texts);

// The primary sort key of a text (exposed for tests): canonical
// decomposition, nonspacing marks dropped, Latin letters a–z replaced by the
// Georgian letters U+10D0… so that they sort after every Cyrillic letter.
std::string primary(std::string_view text);

}  // namespace rucollate
