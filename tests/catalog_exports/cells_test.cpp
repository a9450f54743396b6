// The shared pieces of the spreadsheet downloads: the local date texts, the
// whole-tenge text, the numeric cell conversion and the file answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "catalog/exports/xlsxanswer.h"

namespace {

using namespace std::chrono;
using catalog::SysTime;

struct Tz {
  explicit Tz(const char* tz) { ::setenv("TZ", tz, 1); }
  ~Tz() { ::setenv("TZ", "UTC", 1); }
};

SysTime at(int y, unsigned m, unsigned d, int h, int mi, int s) {
  return sys_days{year(y) / month(m) / day(d)} + hours(h) + minutes(mi) + seconds(s);
}

TEST(ExportCells, LocalDateTexts) {
  Tz tz("<+05>-5");
  SysTime t = at(2026, 3, 5, 9, 7, 9);  // 14:07:09 in the shop
  EXPECT_EQ(catalog::ruDateTime(t), "05.03.2026, 14:07:09");
  EXPECT_EQ(catalog::ruDT(t), "05.03.2026, 14:07");
  EXPECT_EQ(catalog::dayLocal(at(2026, 3, 5, 20, 0, 0)), "2026-03-06");  // past local midnight
  ::setenv("TZ", "UTC", 1);                                             // read at each call
  EXPECT_EQ(catalog::ruDT(t), "05.03.2026, 09:07");
}

TEST(ExportCells, RuDTOfValues) {
  Tz tz("<+05>-5");
  struct {
    json::Value v;
    const char* want;
  } cases[] = {
      {json::Value("2026-03-05T09:07:09Z"), "05.03.2026, 14:07"},
      {json::Value("2026-03-05T09:07:09.123456789Z"), "05.03.2026, 14:07"},
      {json::Value("2026-03-05T14:07:59+05:00"), "05.03.2026, 14:07"},
      {json::Value("2026-03-04T23:30:00-01:00"), "05.03.2026, 05:30"},
      {json::Value("2026-03-05"), ""},                // a bare date
      {json::Value("2026-03-05 09:07:09"), ""},       // not the T form
      {json::Value("2026-02-30T09:07:09Z"), ""},      // no such day
      {json::Value("2026-03-05T24:00:00Z"), ""},
      {json::Value("2026-03-05T09:07:09"), ""},       // no zone
      {json::Value("2026-03-05T09:07:09.Z"), ""},
      {json::Value(), ""},
      {json::Value(1772700429.0), ""},
      {json::Value(true), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::ruDT(c.v), c.want) << json::marshal(c.v);
  EXPECT_EQ(catalog::ruDT(std::optional<SysTime>()), "");
}

TEST(ExportCells, WholeTengeAndNumbers) {
  EXPECT_EQ(catalog::ruInt(20000), "20\u00a0000");
  EXPECT_EQ(catalog::ruInt(20001), "20\u00a0001");
  EXPECT_EQ(catalog::ruInt(-1500), "-1\u00a0500");
  EXPECT_EQ(catalog::ruInt(7), "7");

  auto numOf = [](const json::Value& v) { return std::get<double>(catalog::float64Of(v).v); };
  EXPECT_TRUE(catalog::float64Of(json::Value()).none());
  EXPECT_EQ(numOf(json::Value(int64_t(42))), 42.0);
  EXPECT_EQ(numOf(json::Value(2.5)), 2.5);
  EXPECT_EQ(numOf(json::Value("12.75")), 12.75);
  EXPECT_EQ(numOf(json::Value("abc")), 0.0);
  EXPECT_EQ(numOf(json::Value(json::Array{json::Value(1.0)})), 0.0);
}

struct Recorder : net::ResponseWriter {
  net::Headers h;
  int st = 0;
  std::string body;
  int writes = 0;
  net::Headers& header() override { return h; }
  void writeHeader(int s) override {
    if (!st) st = s;
  }
  bool write(std::string_view d) override {
    if (!st) st = 200;
    body += d;
    ++writes;
    return true;
  }
  bool wroteHeader() const override { return st != 0; }
  int status() const override { return st; }
};

TEST(ExportCells, FileAnswerAndRefusedBook) {
  catalog::xlBook book;
  book.addSheet("Лист").addRow({"a", 1});
  Recorder w;
  catalog::sendXlsx(w, book, "inventory_x.xlsx");
  EXPECT_EQ(w.st, 200);
  EXPECT_EQ(w.h.get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(w.h.get("Content-Disposition"), "attachment; filename=\"inventory_x.xlsx\"");
  EXPECT_EQ(w.h.get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.body.substr(0, 2), "PK");

  // A book the writer refuses: nothing at all is written.
  catalog::xlBook broken;
  broken.addSheet("Лист").column(1).style.NumFmt = "0.00%";
  broken.sheets[0]->addRow({"x"});
  Recorder w2;
  EXPECT_THROW(catalog::sendXlsx(w2, broken, "x.xlsx"), std::exception);
  EXPECT_EQ(w2.st, 0);
  EXPECT_TRUE(w2.body.empty());
  EXPECT_TRUE(w2.h.get("Content-Type").empty());
}

}  // namespace
