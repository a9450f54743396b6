#pragma once
// Row ids of the 24-character collision-resistant form: one lower-case
// letter, then 23 of "a"–"z" and "0"–"9", all from the cryptographic random
// source.
#include <string>

namespace catalog {

std::string cuid2Like();

}  // namespace catalog
