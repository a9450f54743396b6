#pragma once
// Hand-made workbooks for the reader's tests.
#include <optional>
#include <string>
#include <vector>

#include "xlsx/zipkit.h"

namespace books {

inline const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

inline std::string workbook(const std::vector<std::string>& rids) {
  std::string s = kDecl + "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel + "\"><sheets>";
  int i = 0;
  for (const auto& id : rids) {
    ++i;
    s += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) +
         "\" r:id=\"" + id + "\"/>";
  }
  return s + "</sheets></workbook>";
}

inline std::string rels(const std::vector<std::pair<std::string, std::string>>& idTarget) {
  std::string s = kDecl +
                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, t] : idTarget)
    s += "<Relationship Id=\"" + id + "\" Type=\"" + kRel + "/worksheet\" Target=\"" + t + "\"/>";
  return s + "</Relationships>";
}

inline std::string sheet(const std::string& data) {
  return kDecl + "<worksheet xmlns=\"" + kMain + "\"><sheetData>" + data + "</sheetData></worksheet>";
}

inline std::string sst(const std::string& items) {
  return kDecl + "<sst xmlns=\"" + kMain + "\">" + items + "</sst>";
}

// cellXfs with the given numFmtId texts, and custom formats id → code.
inline std::string styles(const std::vector<std::string>& xfIds,
                          const std::vector<std::pair<std::string, std::string>>& custom = {}) {
  std::string s = kDecl + "<styleSheet xmlns=\"" + kMain + "\">";
  if (!custom.empty()) {
    s += "<numFmts count=\"" + std::to_string(custom.size()) + "\">";
    for (const auto& [id, code] : custom)
      s += "<numFmt numFmtId=\"" + id + "\" formatCode=\"" + code + "\"/>";
    s += "</numFmts>";
  }
  s += "<cellXfs count=\"" + std::to_string(xfIds.size()) + "\">";
  for (const auto& id : xfIds) s += "<xf numFmtId=\"" + id + "\" fontId=\"0\"/>";
  return s + "</cellXfs></styleSheet>";
}

// A one-sheet workbook around sheet data, with optional shared strings and styles.
inline std::string book(const std::string& data, std::optional<std::string> sharedStrings = {},
                        std::optional<std::string> stylesPart = {}) {
  std::vector<zipkit::Entry> e = {
      {"xl/workbook.xml", workbook({"rId1"})},
      {"xl/_rels/workbook.xml.rels", rels({{"rId1", "worksheets/sheet1.xml"}})},
      {"xl/worksheets/sheet1.xml", sheet(data)},
  };
  if (sharedStrings) e.push_back({"xl/sharedStrings.xml", *sharedStrings});
  if (stylesPart) e.push_back({"xl/styles.xml", *stylesPart});
  return zipkit::make(e);
}

}  // namespace books
