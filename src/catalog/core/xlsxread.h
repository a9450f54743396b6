#pragma once
// The spreadsheet reader of every import: the first worksheet of an .xlsx
// file as a sparse grid of typed cells.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace catalog {

// One cell. Its texts (str, fmt) view storage owned by the xsheet it came
// from (and shared by copies of it): use a cell while its sheet lives, or
// copy the texts out.
struct xcell {
  double num = 0;         // kind 'n'
  std::string_view str;   // kind 's'
  std::string_view fmt;   // number-format code of the cell's style, or empty
  char kind = 0;          // 's' text, 'n' number, 'b' boolean, 0 absent
  bool b = false;         // kind 'b'
  bool formula = false;   // the value is the cached result of a formula

  // The cell's text as the legacy server printed it.
  std::string text() const;
};

// The cells of one row by column number (1-based), in ascending order.
class xrow {
 public:
  using entry = std::pair<int64_t, xcell>;
  using const_iterator = std::vector<entry>::const_iterator;

  const xcell* find(int64_t col) const;
  const xcell& at(int64_t col) const;  // an empty cell (kind 0) when absent
  const_iterator begin() const { return cells_.begin(); }
  const_iterator end() const { return cells_.end(); }
  size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }

 private:
  friend struct xrowAccess;
  std::vector<entry> cells_;
};

struct xsheet {
  int64_t rowCount = 0;          // highest row number met, 0 for none
  std::map<int64_t, xrow> rows;  // only rows that hold a cell
  std::shared_ptr<const void> texts;  // owner of the cells' texts

  const xcell& cell(int64_t row, int64_t col) const;  // empty cell when absent
};

// What one file may unpack to. Over either limit the file is unsupported.
struct xlsxLimits {
  uint64_t maxUnpacked = uint64_t(256) << 20;  // all parts read, together
  uint64_t maxRatio = 200;                     // unpacked / packed size of one part…
  uint64_t ratioFrom = uint64_t(1) << 20;      // …once the part has unpacked this much
};

// Reads the first worksheet. Every failure throws ErrUnsupported
// (catalog/core/errors.h); there is no partial result.
xsheet readXlsx(std::string_view file, const xlsxLimits& limits = {});

// The text decoders of the reader, exposed for the importers' own use.
std::string decodeXEscapes(std::string_view s);  // "_xHHHH_" runs
std::string xmlDecodeJS(std::string_view s);     // the five named entities
bool isDateFmt(std::string_view code);
std::string excelSerialDate(double x);
bool plainNumber(std::string_view s, double& out);

}  // namespace catalog
