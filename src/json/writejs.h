#pragma once
// The JSON.stringify writer (json::stringify) under the names of the texts
// the cloud agent hashes and writes for other programs: writeJSJSON appends
// the text of a value to b; jsNumberOut is the text of one double ("null"
// for NaN and the infinities, "0" for either zero).
#include <string>

#include "json/json.h"

namespace json {

void writeJSJSON(std::string& b, const Value& v);
std::string jsNumberOut(double f);

}  // namespace json
