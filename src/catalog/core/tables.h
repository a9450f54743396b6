#pragma once
// The fixed tables of the catalog service core: compiled patterns, small
// maps and sets, and the column-size registry. Every table is built once,
// on first use, and only read afterwards (the registry has its own lock).
// A pattern that does not compile ends the process: all patterns are fixed
// texts, so that can only be a programming error.
//
// The patterns are RE2 (leftmost-first); include <re2/re2.h> in the .cpp
// that matches with them:
//
//   if (!re2::RE2::FullMatch(key, catalog::idemKeyRe())) ...
//
// The table of the Prisma-shaped models is in prismarows.h; the spreadsheet
// reader keeps its own tables in xlsxread.cpp; the case and keyboard-layout
// tables of the ECMAScript conversions (jsUpperSpecial, ruToEn) live with
// those conversions in ecmacase.cpp.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace catalog {

// ------------------------------------------------------------ patterns

// An Idempotency-Key header value: "^[A-Za-z0-9._:-]{8,64}$".
const re2::RE2& idemKeyRe();
// ECMAScript's decimal literal for Number(text):
// "^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$".
const re2::RE2& jsDecimal();
// A module name of the module switch: "^[a-z][a-z0-9-]{1,30}$".
const re2::RE2& coreModuleName();
// A product short code of 5 or 6 digits: "^\d{5,6}$".
const re2::RE2& shortDigits();
// A day text of the reports: "^\d{4}-\d{2}-\d{2}$".
const re2::RE2& ymd();

// The ECMAScript white-space class as pattern text, to be assembled into
// longer patterns in place of \s.
inline constexpr std::string_view jsSpaceClass =
    "[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}"
    "\\x{feff}]";
// Its complement, in place of \S: "[^" and the class without its "[".
std::string jsNotSpace();
// The class without its brackets, for use inside a longer class.
std::string_view jsSpaceInner();

// ------------------------------------------------------------ maps and sets

// Column names whose row-map key is not the regular camelCase form.
const std::map<std::string, std::string, std::less<>>& irregularFields();

// The parcel paths that are reads (for the dispatcher and the parcel
// feature).
const std::set<std::string, std::less<>>& kpReadPaths();

// ------------------------------------------------------------ registries

// The sizes of one column of a MySQL store: the character limit of a
// varchar or char column (else 0), the digits of a decimal column (else 0)
// and its scale.
struct ColInfo {
  std::int64_t maxLen = 0;
  std::int64_t precision = 0;
  std::int64_t scale = 0;
};

// The cache of column sizes, table name → (column name → ColInfo); empty at
// start, filled by the column-fit check and kept for the process. Hold mu
// while reading or writing tables.
struct ColsInfo {
  std::mutex mu;
  std::map<std::string, std::map<std::string, ColInfo>> tables;
};
ColsInfo& colsInfo();

// Builds every table of this header now (called at start so that nothing
// is built while requests run; later calls do nothing).
void initTables();

}  // namespace catalog
