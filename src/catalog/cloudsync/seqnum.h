#pragma once
// Queue sequence numbers read from decoded values (settings, cloud answers).
#include <cstdint>
#include <vector>

#include "json/json.h"

namespace catalog {

// A sequence number from any value: a text (or number text) read as a
// base-10 integer (0 when it is not one, the nearest limit beyond the
// 64-bit range); an integer as it is; a double truncated toward zero when
// it lies in (0, 2^63), else 0; anything else 0.
std::int64_t toSeq(const json::Value& v);

// For a list, toSeq of each entry in order, keeping those above 0
// (duplicates kept); the empty list for anything else.
std::vector<std::int64_t> seqList(const json::Value& v);

}  // namespace catalog
