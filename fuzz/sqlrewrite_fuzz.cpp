// The data layer's statement translation and time texts on arbitrary input:
// Rewrite never throws and gives the same text for the same statement (its
// cache included); every time text that reads writes back in the stored form
// and reads again to the same instant, milliseconds cut.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz.h"
#include "sqlitedb/rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view s = fuzz::text(data, size);

  std::string once = sqlitedb::Rewrite(s);
  FUZZ_CHECK(sqlitedb::Rewrite(s) == once, "Rewrite answers the same from its cache");

  if (auto t = sqlitedb::parseDateTime(s)) {
    std::string stored = sqlitedb::formatDateTime(*t);
    auto back = sqlitedb::parseDateTime(stored);
    FUZZ_CHECK(back.has_value(), "the stored form reads back");
    auto cut = *t - *back;
    FUZZ_CHECK(cut >= std::chrono::nanoseconds(0) && cut < std::chrono::milliseconds(1),
               "the stored form is the instant with its milliseconds cut");
    // Without a zone the stored form is the text itself, to the millisecond.
    if (size >= 23 && s[10] == ' ' && s[19] == '.' && s.find_first_of("+-", 19) == std::string_view::npos) {
      bool three = true;
      for (size_t i = 20; i < 23; ++i) three = three && s[i] >= '0' && s[i] <= '9';
      if (three) FUZZ_CHECK(stored == s.substr(0, 23), "a zoneless text is stored as written");
    }
  }
  sqlitedb::Arg normal = sqlitedb::NormalizeArg(sqlitedb::Arg(std::string(s)));
  FUZZ_CHECK(normal.kind() == sqlitedb::Arg::Kind::Text, "a text argument stays a text");

  if (size >= 8) {
    double d;
    std::memcpy(&d, data, sizeof d);
    std::string f = sqlitedb::formatFloat(d);
    if (std::isfinite(d)) FUZZ_CHECK(std::strtod(f.c_str(), nullptr) == d, "formatFloat reads back");
  }
  return 0;
}
