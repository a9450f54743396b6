#pragma once
// The spreadsheet writer of every export: a workbook built in memory, sheets
// of rows of cells with values and styles, written as the bytes of an .xlsx
// file.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "catalog/core/xlsxstyles.h"

namespace catalog {

class xlCell;

// The value of the cells of a merged range other than its top-left one.
struct xlMerge {
  xlCell* master = nullptr;
};

// A value of a written cell: none, a text, a number, a boolean or a merge
// placeholder.
struct xlValue {
  std::variant<std::monostate, std::string, double, bool, xlMerge> v;

  xlValue() = default;
  xlValue(std::nullptr_t) {}
  xlValue(std::string s) : v(std::move(s)) {}
  xlValue(std::string_view s) : v(std::string(s)) {}
  xlValue(const char* s) : v(std::string(s)) {}
  xlValue(bool b) : v(b) {}
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  xlValue(T x) : v(static_cast<double>(x)) {}
  xlValue(xlMerge m) : v(m) {}

  bool none() const { return std::holds_alternative<std::monostate>(v); }
};

struct xlValidation {
  std::string Type;         // "list"
  bool AllowBlank = false;
  std::string Formula;      // for a list: "\"a,b,c\""
  bool operator==(const xlValidation&) const = default;
};

class xlCell {
 public:
  int64_t col = 0;
  xlValue value;
  std::shared_ptr<const xlValidation> dv;  // one validation may serve many cells

  // The cell's own style record (shared by the cells of a merged range).
  // A cell made with an empty style gets its record when first asked, so
  // that large unstyled sheets do not hold one per cell.
  xlStyle& style() {
    if (!style_) style_ = std::make_shared<xlStyle>();
    return *style_;
  }
  const xlStyle* styleIf() const { return style_.get(); }  // nullptr: empty

 private:
  friend class xlRow;
  friend class xlSheet;
  std::shared_ptr<xlStyle> style_;
};

struct xlColumn {
  double width = 0;  // characters; 0: the default
  xlStyle style;
};

class xlSheet;

class xlRow {
 public:
  xlRow(xlSheet* sheet, int64_t num) : sheet(sheet), num(num) {}

  // Makes the row's text bold, italic, sized or coloured: one new font record
  // for the row's style and every existing cell that holds a value.
  void setFont(const xlFont& f);
  // The cell of column c, made when missing with the row style merged over
  // the column style.
  xlCell& cell(int64_t c);

  xlSheet* sheet;
  int64_t num;
  std::map<int64_t, xlCell> cells;
  xlStyle style;
  double height = 0;  // points; 0: the default
};

class xlSheet {
 public:
  explicit xlSheet(std::string name) : name(std::move(name)) {}
  xlSheet(const xlSheet&) = delete;
  xlSheet& operator=(const xlSheet&) = delete;

  // Appends a row after `last` holding the values in columns 1, 2, …
  xlRow& addRow(std::vector<xlValue> values = {});
  xlRow& addRow(std::initializer_list<xlValue> values) { return addRow(std::vector<xlValue>(values)); }
  xlColumn& column(int64_t c);
  // Gives column c a number format ("@" or "General"), and its cell in every
  // row that holds a value.
  void setNumFmt(int64_t c, const std::string& format);
  void merge(int64_t r1, int64_t c1, int64_t r2, int64_t c2);
  std::vector<int64_t> rowNums() const;
  xlRow& row(int64_t r);  // the row, made when missing

  std::string name;  // cut to 31 characters and cleaned when written
  std::map<int64_t, xlRow> rows;
  int64_t last = 0;
  std::map<int64_t, xlColumn> cols;
  int64_t maxCol = 0;
  int64_t frozenY = 0;
  std::string autoFilter;  // for instance "A1:F1"; written unescaped
  std::vector<std::string> merges;
};

class xlBook {
 public:
  xlSheet& addSheet(std::string name);
  // The .xlsx package. Throws std::runtime_error when the archive cannot be
  // written and std::logic_error for an unsupported number format.
  std::string bytes() const;

  std::vector<std::unique_ptr<xlSheet>> sheets;
};

std::string xlAddr(int64_t r, int64_t c);
bool xlPreserve(std::string_view text);
// The tab name as written: characters spreadsheet programs refuse in a sheet
// name (: \ / ? * [ ] and control characters) become "_", a leading or
// trailing apostrophe too, and the name is cut to 31 UTF-16 units.
std::string xlSheetName(std::string_view name);

}  // namespace catalog
