#pragma once
// Latin codes made from Russian and Kazakh names: the codes of custom card
// fields and the keys of product types.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

// The Latin spelling of one lower-case letter: the 33 Russian letters and
// the 9 Kazakh ones (ц → "ts"); nullptr for any other character (it passes
// through unchanged). ъ and ь give "".
const char* translitOf(char32_t c);
// The same for the Russian letters only, with ц → "c" (product-type keys).
const char* translitRuOf(char32_t c);

// A field code from a label or a requested code: trimmed, lower-cased,
// spelled in Latin, every run of characters outside a-z, 0-9 and "_" one
// "_", no "_" at either end, at most 40 characters; "field_" and the
// current Unix time in milliseconds when nothing is left. nowMs < 0 reads
// the clock.
std::string SlugifyCode(std::string_view s, int64_t nowMs = -1);

// A product-type key from a name: ECMAScript lower case, Russian letters in
// Latin (ц → "c"), every run outside a-z and 0-9 one "_", no "_" at either
// end, at most 40 characters, "type" when empty; then base, base_2, base_3…
// until it differs from every text of taken.
std::string slugKey(std::string_view name, const std::vector<std::string>& taken);

}  // namespace catalog
