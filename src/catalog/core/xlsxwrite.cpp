#include "catalog/core/xlsxwrite.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace catalog {

using xlsxnum::jsNumStr;

// ---------------------------------------------------------------- building

xlCell& xlRow::cell(int64_t c) {
  xlColumn& colm = sheet->column(c);
  auto it = cells.find(c);
  if (it != cells.end()) return it->second;
  xlCell& cell = cells[c];
  cell.col = c;
  const xlStyle& cs = colm.style;
  if (style.empty() && cs.empty()) return cell;  // its record is made when asked for
  xlStyle& s = cell.style();
  s.NumFmt = !style.NumFmt.empty() ? style.NumFmt : cs.NumFmt;
  s.Font = style.Font ? style.Font : cs.Font;
  s.Fill = !style.Fill.empty() ? style.Fill : cs.Fill;
  s.BorderBot = !style.BorderBot.empty() ? style.BorderBot : cs.BorderBot;
  const xlStyle& al = (!style.HAlign.empty() || !style.VAlign.empty() || style.Wrap) ? style : cs;
  s.HAlign = al.HAlign;
  s.VAlign = al.VAlign;
  s.Wrap = al.Wrap;
  return cell;
}

void xlRow::setFont(const xlFont& f) {
  auto font = std::make_shared<xlFont>(f);
  style.Font = font;
  for (auto& [c, cell] : cells)
    if (!cell.value.none()) cell.style().Font = font;
}

xlColumn& xlSheet::column(int64_t c) {
  for (int64_t k = maxCol + 1; k <= c; ++k) cols.try_emplace(k);
  if (c > maxCol) maxCol = c;
  return cols[c];
}

xlRow& xlSheet::row(int64_t r) {
  auto it = rows.find(r);
  if (it == rows.end()) it = rows.emplace(r, xlRow(this, r)).first;
  return it->second;
}

xlRow& xlSheet::addRow(std::vector<xlValue> values) {
  int64_t n = last + 1;
  xlRow& r = row(n);
  last = std::max(last, n);
  for (size_t i = 0; i < values.size(); ++i) r.cell(static_cast<int64_t>(i) + 1).value = std::move(values[i]);
  return r;
}

void xlSheet::setNumFmt(int64_t c, const std::string& format) {
  column(c).style.NumFmt = format;
  for (auto& [n, r] : rows) {
    bool hasValue = false;
    for (auto& [k, cell] : r.cells)
      if (!cell.value.none()) {
        hasValue = true;
        break;
      }
    if (hasValue) r.cell(c).style().NumFmt = format;
  }
}

void xlSheet::merge(int64_t r1, int64_t c1, int64_t r2, int64_t c2) {
  xlCell& master = row(r1).cell(c1);
  master.style();  // the record the range shares
  for (int64_t r = r1; r <= r2; ++r)
    for (int64_t c = c1; c <= c2; ++c) {
      if (r == r1 && c == c1) continue;
      xlCell& cell = row(r).cell(c);
      cell.value = xlMerge{&master};
      cell.style_ = master.style_;
    }
  last = std::max({last, r1, r2});
  merges.push_back(xlAddr(r1, c1) + ":" + xlAddr(r2, c2));
}

std::vector<int64_t> xlSheet::rowNums() const {
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (const auto& [n, r] : rows) out.push_back(n);
  return out;
}

xlSheet& xlBook::addSheet(std::string name) {
  sheets.push_back(std::make_unique<xlSheet>(std::move(name)));
  return *sheets.back();
}

// ---------------------------------------------------------------- small texts

namespace {

void appendCol(std::string& out, int64_t c) {
  char buf[16];
  int n = 0;
  while (c > 0) {
    buf[n++] = static_cast<char>('A' + (c - 1) % 26);
    c = (c - 1) / 26;
  }
  while (n > 0) out += buf[--n];
}

void appendAddr(std::string& out, int64_t r, int64_t c) {
  appendCol(out, c);
  out += std::to_string(r);
}

}  // namespace

std::string xlAddr(int64_t r, int64_t c) {
  std::string s;
  appendAddr(s, r, c);
  return s;
}

bool xlPreserve(std::string_view text) {
  if (text.empty()) return false;
  if (text.find('\n') != std::string_view::npos) return true;
  size_t len;
  if (xlsxnum::isJSSpace(xlsxnum::decodeRune(text, 0, len))) return true;
  // The last character: step back over continuation bytes.
  size_t st = text.size() - 1;
  while (st > 0 && text.size() - st < 4 && (static_cast<unsigned char>(text[st]) & 0xC0) == 0x80) --st;
  char32_t c = xlsxnum::decodeRune(text, st, len);
  if (st + len != text.size()) c = 0xFFFD;
  return xlsxnum::isJSSpace(c);
}

std::string xlSheetName(std::string_view name) {
  std::string out;
  size_t units = 0;
  size_t i = 0;
  while (i < name.size()) {
    size_t len;
    char32_t c = xlsxnum::decodeRune(name, i, len);
    std::string piece;
    if (c < 0x20 || c == 0x7F || c == ':' || c == '\\' || c == '/' || c == '?' || c == '*' ||
        c == '[' || c == ']' || c == 0xFFFE || c == 0xFFFF) {
      piece = "_";
    } else if (c == 0xFFFD && len == 1) {
      piece = "\xEF\xBF\xBD";
    } else {
      piece.assign(name.substr(i, len));
    }
    size_t u = c >= 0x10000 ? 2 : 1;
    if (units + u > 31) break;
    units += u;
    out += piece;
    i += len;
  }
  if (!out.empty() && out.front() == '\'') out.front() = '_';
  if (!out.empty() && out.back() == '\'') out.back() = '_';
  return out;
}

namespace {

// A case-insensitive key for Latin and Cyrillic names: spreadsheet programs
// refuse two sheets whose names differ only in case.
std::string foldName(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = xlsxnum::decodeRune(s, i, len);
    if (c >= 'A' && c <= 'Z') c += 32;
    else if (c >= 0x410 && c <= 0x42F) c += 32;
    else if (c >= 0x400 && c <= 0x40F) c += 80;
    else if (c >= 0x460 && c <= 0x4FF && c % 2 == 0) c += 1;
    xlsxnum::appendUTF8(out, c);
    i += len;
  }
  return out;
}

std::vector<std::string> sheetNames(const std::vector<std::unique_ptr<xlSheet>>& sheets) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string n = xlSheetName(sheets[i]->name);
    if (n.empty()) n = "Sheet" + std::to_string(i + 1);
    for (int k = 2; seen.count(foldName(n)); ++k) {
      std::string tail = " (" + std::to_string(k) + ")";
      std::string base = xlSheetName(sheets[i]->name);
      // Leave room for the tail within 31 units.
      std::string cut;
      size_t units = 0, j = 0;
      while (j < base.size()) {
        size_t len;
        char32_t c = xlsxnum::decodeRune(base, j, len);
        size_t u = c >= 0x10000 ? 2 : 1;
        if (units + u + tail.size() > 31) break;
        units += u;
        cut.append(base, j, len);
        j += len;
      }
      n = cut + tail;
    }
    seen.insert(foldName(n));
    out.push_back(std::move(n));
  }
  return out;
}

// Escapes text that has the form of a character escape (_xHHHH_) so that a
// reader gives it back unchanged instead of decoding it.
void protectXEscapes(std::string& out, std::string_view enc) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  };
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '_' && i + 6 < enc.size() && enc[i + 1] == 'x' && hex(enc[i + 2]) &&
        hex(enc[i + 3]) && hex(enc[i + 4]) && hex(enc[i + 5]) && enc[i + 6] == '_')
      out += "_x005F";
    out += enc[i];
  }
}

struct xlStrings {
  std::vector<const std::string*> list;
  std::unordered_map<std::string, int64_t> idx;
  int64_t count = 0;

  int64_t add(const std::string& s) {
    ++count;
    auto [it, fresh] = idx.try_emplace(s, static_cast<int64_t>(list.size()));
    if (fresh) list.push_back(&it->first);
    return it->second;
  }
};

struct xlPrepared {
  std::string colsXML;
  std::string rowsXML;
  std::string dim;
  std::map<std::pair<int64_t, int64_t>, xlValidation> dvs;  // (column, row)
};

// Cell-format index of a style, remembering the last style seen: rows of an
// export mostly repeat their neighbours' styles.
struct StyleIds {
  explicit StyleIds(xlStyles& r) : reg(r) {}
  xlStyles& reg;
  xlStyle lastVal;
  int lastId = -1;

  int of(const xlStyle& s) {
    if (s.empty()) return 0;
    if (lastId >= 0 && sameStyle(s, lastVal)) return lastId;
    int id = reg.id(&s);
    lastVal = s;
    if (s.Font) lastVal.Font = std::make_shared<xlFont>(*s.Font);
    lastId = id;
    return id;
  }
};

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

xlPrepared prepare(const xlSheet& sh, xlStyles& reg, xlStrings& strings) {
  xlPrepared p;
  StyleIds ids(reg);

  // Column runs.
  struct colModel {
    int64_t min, max;
    double width;
    const xlStyle* style;
  };
  std::vector<colModel> runs;
  bool open = false;
  for (int64_t c = 1; c <= sh.maxCol; ++c) {
    auto it = sh.cols.find(c);
    static const xlColumn kNone;
    const xlColumn& col = it != sh.cols.end() ? it->second : kNone;
    if ((col.width == 0 || col.width == 9) && col.style.empty()) {
      open = false;
      continue;
    }
    if (open && col.width == runs.back().width && sameStyle(col.style, *runs.back().style)) {
      runs.back().max = c;
    } else {
      runs.push_back({c, c, col.width, &col.style});
      open = true;
    }
  }
  if (!runs.empty()) {
    p.colsXML = "<cols>";
    for (const auto& r : runs) {
      int s = reg.id(r.style);
      p.colsXML += "<col min=\"" + std::to_string(r.min) + "\" max=\"" + std::to_string(r.max) +
                   "\" width=\"" + jsNumStr(r.width == 0 ? 9 : r.width) + "\"";
      if (s != 0) p.colsXML += " style=\"" + std::to_string(s) + "\"";
      p.colsXML += " customWidth=\"1\"/>";
    }
    p.colsXML += "</cols>";
  }

  // Rows and cells.
  bool any = false;
  int64_t minR = 0, maxR = 0, minC = 0, maxC = 0;
  std::string& out = p.rowsXML;
  for (const auto& [num, row] : sh.rows) {
    if (row.cells.empty() && row.height == 0) continue;
    int rs = row.style.empty() ? 0 : ids.of(row.style);
    out += "<row r=\"";
    appendInt(out, num);
    out += '"';
    if (row.height != 0) {
      out += " ht=\"" + jsNumStr(row.height) + "\" customHeight=\"1\"";
    }
    if (!row.cells.empty()) {
      out += " spans=\"";
      appendInt(out, row.cells.begin()->first);
      out += ':';
      appendInt(out, row.cells.rbegin()->first);
      out += '"';
    }
    if (rs != 0) {
      out += " s=\"";
      appendInt(out, rs);
      out += "\" customFormat=\"1\"";
    }
    out += " x14ac:dyDescent=\"0.25\"";
    size_t headEnd = out.size();
    out += '>';
    bool wrote = false;
    for (const auto& [c, cell] : row.cells) {
      if (cell.dv) p.dvs[{c, num}] = *cell.dv;
      int s = cell.styleIf() ? ids.of(*cell.styleIf()) : 0;
      if (!cell.value.none()) {
        if (!any) {
          minR = maxR = num;
          minC = maxC = c;
          any = true;
        } else {
          minR = std::min(minR, num);
          maxR = std::max(maxR, num);
          minC = std::min(minC, c);
          maxC = std::max(maxC, c);
        }
      }
      const auto& v = cell.value.v;
      if (cell.value.none() && s == 0) continue;
      wrote = true;
      out += "<c r=\"";
      appendAddr(out, num, c);
      out += '"';
      if (s != 0) {
        out += " s=\"";
        appendInt(out, s);
        out += '"';
      }
      if (std::holds_alternative<std::monostate>(v) || std::holds_alternative<xlMerge>(v)) {
        out += "/>";
      } else if (auto b = std::get_if<bool>(&v)) {
        out += *b ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
      } else if (auto d = std::get_if<double>(&v)) {
        out += "><v>";
        out += jsNumStr(*d);
        out += "</v></c>";
      } else if (auto t = std::get_if<std::string>(&v)) {
        out += " t=\"s\"><v>";
        appendInt(out, strings.add(*t));
        out += "</v></c>";
      }
    }
    if (wrote) {
      out += "</row>";
    } else {
      out.resize(headEnd);
      out += "/>";
    }
  }
  if (any) p.dim = xlAddr(minR, minC) + ":" + xlAddr(maxR, maxC);
  return p;
}

std::string dvXML(const std::map<std::pair<int64_t, int64_t>, xlValidation>& dvs) {
  if (dvs.empty()) return {};
  std::set<std::pair<int64_t, int64_t>> covered;
  std::string items;
  int n = 0;
  auto same = [&](int64_t c, int64_t r, const xlValidation& v) {
    auto it = dvs.find({c, r});
    return it != dvs.end() && it->second == v;
  };
  for (const auto& [key, v] : dvs) {
    if (covered.count(key)) continue;
    auto [c, r] = key;
    int64_t h = 0;
    while (same(c, r + h, v)) ++h;
    int64_t w = 1;
    for (;; ++w) {
      bool all = true;
      for (int64_t k = 0; k < h && all; ++k) all = same(c + w, r + k, v);
      if (!all) break;
    }
    for (int64_t i = 0; i < w; ++i)
      for (int64_t k = 0; k < h; ++k) covered.insert({c + i, r + k});
    std::string ref = xlAddr(r, c);
    if (h != 1 || w != 1) ref += ":" + xlAddr(r + h - 1, c + w - 1);
    items += "<dataValidation type=\"" + xmlEnc(v.Type) + "\"";
    if (v.AllowBlank) items += " allowBlank=\"1\"";
    items += " sqref=\"" + ref + "\"><formula1>" + xmlEnc(v.Formula) + "</formula1></dataValidation>";
    ++n;
  }
  return "<dataValidations count=\"" + std::to_string(n) + "\">" + items + "</dataValidations>";
}

// ---------------------------------------------------------------- parts

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kMC = "http://schemas.openxmlformats.org/markup-compatibility/2006";

// The worksheet part around its rows: what goes before them and after them.
std::pair<std::string, std::string> worksheetXML(const xlSheet& sh, const xlPrepared& p) {
  std::string s;
  s += kDecl;
  s += "<worksheet xmlns=\"";
  s += kMain;
  s += "\" xmlns:r=\"";
  s += kRel;
  s += "\" xmlns:mc=\"";
  s += kMC;
  s += "\" mc:Ignorable=\"x14ac\" "
       "xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\">";
  if (!p.dim.empty()) s += "<dimension ref=\"" + p.dim + "\"/>";
  if (sh.frozenY > 0) {
    s += "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"" + std::to_string(sh.frozenY) +
         "\" topLeftCell=\"A" + std::to_string(sh.frozenY + 1) +
         "\" activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\"/>"
         "</sheetView></sheetViews>";
  }
  s += "<sheetFormatPr defaultRowHeight=\"15\" outlineLevelRow=\"0\" outlineLevelCol=\"0\" "
       "x14ac:dyDescent=\"55\"/>";
  s += p.colsXML;
  s += "<sheetData>";
  std::string t = "</sheetData>";
  std::swap(s, t);  // s is now the tail
  if (!sh.autoFilter.empty()) s += "<autoFilter ref=\"" + sh.autoFilter + "\"/>";
  if (!sh.merges.empty()) {
    s += "<mergeCells count=\"" + std::to_string(sh.merges.size()) + "\">";
    for (const auto& m : sh.merges) s += "<mergeCell ref=\"" + m + "\"/>";
    s += "</mergeCells>";
  }
  s += dvXML(p.dvs);
  s += "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
       "footer=\"0.3\"/>"
       "<pageSetup orientation=\"portrait\" horizontalDpi=\"4294967295\" "
       "verticalDpi=\"4294967295\" scale=\"100\" fitToWidth=\"1\" fitToHeight=\"1\"/>"
       "</worksheet>";
  return {std::move(t), std::move(s)};
}

std::string contentTypesXML(size_t nSheets, bool withStrings) {
  std::string s = kDecl;
  s += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  for (size_t i = 1; i <= nSheets; ++i)
    s += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
         ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  s += "<Override PartName=\"/xl/theme/theme1.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>"
       "<Override PartName=\"/xl/styles.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  if (withStrings)
    s += "<Override PartName=\"/xl/sharedStrings.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  s += "<Default Extension=\"vml\" ContentType=\"application/vnd.openxmlformats-officedocument.vmlDrawing\"/>"
       "<Override PartName=\"/docProps/core.xml\" "
       "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
       "<Override PartName=\"/docProps/app.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
       "</Types>";
  return s;
}

std::string packageRelsXML() {
  std::string s = kDecl;
  s += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"xl/workbook.xml\"/>"
       "<Relationship Id=\"rId2\" "
       "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
       "Target=\"docProps/core.xml\"/>"
       "<Relationship Id=\"rId3\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
       "Target=\"docProps/app.xml\"/>"
       "</Relationships>";
  return s;
}

std::string workbookRelsXML(size_t nSheets, bool withStrings) {
  std::string t = std::string(kRel) + "/";
  std::string s = kDecl;
  s += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  s += "<Relationship Id=\"rId1\" Type=\"" + t + "styles\" Target=\"styles.xml\"/>";
  s += "<Relationship Id=\"rId2\" Type=\"" + t + "theme\" Target=\"theme/theme1.xml\"/>";
  if (withStrings)
    s += "<Relationship Id=\"rId3\" Type=\"" + t + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
  size_t k = withStrings ? 4 : 3;
  for (size_t i = 1; i <= nSheets; ++i)
    s += "<Relationship Id=\"rId" + std::to_string(k + i - 1) + "\" Type=\"" + t +
         "worksheet\" Target=\"worksheets/sheet" + std::to_string(i) + ".xml\"/>";
  s += "</Relationships>";
  return s;
}

std::string sharedStringsXML(const xlStrings& st) {
  std::string s = kDecl;
  s += "<sst xmlns=\"";
  s += kMain;
  s += "\" count=\"" + std::to_string(st.count) + "\" uniqueCount=\"" +
       std::to_string(st.list.size()) + "\">";
  std::string enc;
  for (const std::string* t : st.list) {
    s += xlPreserve(*t) ? "<si><t xml:space=\"preserve\">" : "<si><t>";
    enc.clear();
    xmlEncTo(enc, *t);
    if (enc.find("_x") != std::string::npos)
      protectXEscapes(s, enc);
    else
      s += enc;
    s += "</t></si>";
  }
  s += "</sst>";
  return s;
}

std::string appXML(const std::vector<std::string>& names) {
  std::string n = std::to_string(names.size());
  std::string s = kDecl;
  s += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
       "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
       "<Application>Microsoft Excel</Application><DocSecurity>0</DocSecurity>"
       "<ScaleCrop>false</ScaleCrop><HeadingPairs><vt:vector size=\"2\" baseType=\"variant\">"
       "<vt:variant><vt:lpstr>Worksheets</vt:lpstr></vt:variant><vt:variant><vt:i4>" +
       n + "</vt:i4></vt:variant></vt:vector></HeadingPairs><TitlesOfParts><vt:vector size=\"" + n +
       "\" baseType=\"lpstr\">";
  for (const auto& name : names) s += "<vt:lpstr>" + xmlEnc(name) + "</vt:lpstr>";
  s += "</vt:vector></TitlesOfParts><Company></Company><Manager></Manager>"
       "<LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc>"
       "<HyperlinksChanged>false</HyperlinksChanged><AppVersion>16.0300</AppVersion></Properties>";
  return s;
}

std::string coreXML() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string s = kDecl;
  s += "<cp:coreProperties "
       "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
       "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
       "<dc:creator>Unknown</dc:creator><dc:title></dc:title><dc:subject></dc:subject>"
       "<dc:description></dc:description><cp:keywords></cp:keywords><cp:category></cp:category>"
       "<cp:lastModifiedBy>Unknown</cp:lastModifiedBy>"
       "<dcterms:created xsi:type=\"dcterms:W3CDTF\">";
  s += ts;
  s += "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">";
  s += ts;
  s += "</dcterms:modified></cp:coreProperties>";
  return s;
}

// filters: each sheet's auto-filter range ("" for none). A filtered sheet
// gets the hidden name _xlnm._FilterDatabase over its range, as spreadsheet
// programs write it; without it LibreOffice shows no filter.
std::string workbookXML(const std::vector<std::string>& names, const std::vector<std::string>& filters,
                        bool withStrings) {
  std::string s = kDecl;
  s += "<workbook xmlns=\"";
  s += kMain;
  s += "\" xmlns:r=\"";
  s += kRel;
  s += "\" xmlns:mc=\"";
  s += kMC;
  s += "\" mc:Ignorable=\"x15\" "
       "xmlns:x15=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/main\">"
       "<fileVersion appName=\"xl\" lastEdited=\"5\" lowestEdited=\"5\" rupBuild=\"9303\"/>"
       "<workbookPr defaultThemeVersion=\"164011\" filterPrivacy=\"1\"/><sheets>";
  size_t k = withStrings ? 4 : 3;
  for (size_t i = 1; i <= names.size(); ++i)
    s += "<sheet sheetId=\"" + std::to_string(i) + "\" name=\"" + xmlEnc(names[i - 1]) +
         "\" state=\"visible\" r:id=\"rId" + std::to_string(k + i - 1) + "\"/>";
  s += "</sheets>";
  std::string defined;
  for (size_t i = 0; i < names.size() && i < filters.size(); ++i) {
    if (filters[i].empty()) continue;
    std::string abs;  // "A1:Q1" → "$A$1:$Q$1"
    bool letters = false;
    for (char c : filters[i]) {
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (letter && !letters) abs += '$';
      if (!letter && letters && c != ':') abs += '$';
      letters = letter;
      abs += c;
    }
    std::string quoted;
    for (char c : names[i]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    defined += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"" + std::to_string(i) +
               "\" hidden=\"1\">" + xmlEnc("'" + quoted + "'!" + abs) + "</definedName>";
  }
  if (!defined.empty()) s += "<definedNames>" + defined + "</definedNames>";
  s += "<calcPr calcId=\"171027\"/></workbook>";
  return s;
}

// The standard Office theme (colours, Cambria and Calibri fonts, effects).
const char kTheme[] =
    R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office Theme">)"
    R"(<a:themeElements><a:clrScheme name="Office">)"
    R"(<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
    R"(<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>)"
    R"(<a:dk2><a:srgbClr val="1F497D"/></a:dk2><a:lt2><a:srgbClr val="EEECE1"/></a:lt2>)"
    R"(<a:accent1><a:srgbClr val="4F81BD"/></a:accent1><a:accent2><a:srgbClr val="C0504D"/></a:accent2>)"
    R"(<a:accent3><a:srgbClr val="9BBB59"/></a:accent3><a:accent4><a:srgbClr val="8064A2"/></a:accent4>)"
    R"(<a:accent5><a:srgbClr val="4BACC6"/></a:accent5><a:accent6><a:srgbClr val="F79646"/></a:accent6>)"
    R"(<a:hlink><a:srgbClr val="0000FF"/></a:hlink><a:folHlink><a:srgbClr val="800080"/></a:folHlink>)"
    R"(</a:clrScheme><a:fontScheme name="Office">)"
    R"(<a:majorFont><a:latin typeface="Cambria"/><a:ea typeface=""/><a:cs typeface=""/>)"
    R"(<a:font script="Jpan" typeface="ＭＳ Ｐゴシック"/><a:font script="Hang" typeface="맑은 고딕"/>)"
    R"(<a:font script="Hans" typeface="宋体"/><a:font script="Hant" typeface="新細明體"/>)"
    R"(<a:font script="Arab" typeface="Times New Roman"/><a:font script="Hebr" typeface="Times New Roman"/>)"
    R"(<a:font script="Thai" typeface="Tahoma"/><a:font script="Ethi" typeface="Nyala"/>)"
    R"(<a:font script="Beng" typeface="Vrinda"/><a:font script="Gujr" typeface="Shruti"/>)"
    R"(<a:font script="Khmr" typeface="MoolBoran"/><a:font script="Knda" typeface="Tunga"/>)"
    R"(<a:font script="Guru" typeface="Raavi"/><a:font script="Cans" typeface="Euphemia"/>)"
    R"(<a:font script="Cher" typeface="Plantagenet Cherokee"/><a:font script="Yiii" typeface="Microsoft Yi Baiti"/>)"
    R"(<a:font script="Tibt" typeface="Microsoft Himalaya"/><a:font script="Thaa" typeface="MV Boli"/>)"
    R"(<a:font script="Deva" typeface="Mangal"/><a:font script="Telu" typeface="Gautami"/>)"
    R"(<a:font script="Taml" typeface="Latha"/><a:font script="Syrc" typeface="Estrangelo Edessa"/>)"
    R"(<a:font script="Orya" typeface="Kalinga"/><a:font script="Mlym" typeface="Kartika"/>)"
    R"(<a:font script="Laoo" typeface="DokChampa"/><a:font script="Sinh" typeface="Iskoola Pota"/>)"
    R"(<a:font script="Mong" typeface="Mongolian Baiti"/><a:font script="Viet" typeface="Times New Roman"/>)"
    R"(<a:font script="Uigh" typeface="Microsoft Uighur"/><a:font script="Geor" typeface="Sylfaen"/>)"
    R"(</a:majorFont>)"
    R"(<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/>)"
    R"(<a:font script="Jpan" typeface="ＭＳ Ｐゴシック"/><a:font script="Hang" typeface="맑은 고딕"/>)"
    R"(<a:font script="Hans" typeface="宋体"/><a:font script="Hant" typeface="新細明體"/>)"
    R"(<a:font script="Arab" typeface="Arial"/><a:font script="Hebr" typeface="Arial"/>)"
    R"(<a:font script="Thai" typeface="Tahoma"/><a:font script="Ethi" typeface="Nyala"/>)"
    R"(<a:font script="Beng" typeface="Vrinda"/><a:font script="Gujr" typeface="Shruti"/>)"
    R"(<a:font script="Khmr" typeface="DaunPenh"/><a:font script="Knda" typeface="Tunga"/>)"
    R"(<a:font script="Guru" typeface="Raavi"/><a:font script="Cans" typeface="Euphemia"/>)"
    R"(<a:font script="Cher" typeface="Plantagenet Cherokee"/><a:font script="Yiii" typeface="Microsoft Yi Baiti"/>)"
    R"(<a:font script="Tibt" typeface="Microsoft Himalaya"/><a:font script="Thaa" typeface="MV Boli"/>)"
    R"(<a:font script="Deva" typeface="Mangal"/><a:font script="Telu" typeface="Gautami"/>)"
    R"(<a:font script="Taml" typeface="Latha"/><a:font script="Syrc" typeface="Estrangelo Edessa"/>)"
    R"(<a:font script="Orya" typeface="Kalinga"/><a:font script="Mlym" typeface="Kartika"/>)"
    R"(<a:font script="Laoo" typeface="DokChampa"/><a:font script="Sinh" typeface="Iskoola Pota"/>)"
    R"(<a:font script="Mong" typeface="Mongolian Baiti"/><a:font script="Viet" typeface="Arial"/>)"
    R"(<a:font script="Uigh" typeface="Microsoft Uighur"/><a:font script="Geor" typeface="Sylfaen"/>)"
    R"(</a:minorFont></a:fontScheme>)"
    R"(<a:fmtScheme name="Office"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
    R"(<a:gradFill rotWithShape="1"><a:gsLst>)"
    R"(<a:gs pos="0"><a:schemeClr val="phClr"><a:tint val="50000"/><a:satMod val="300000"/></a:schemeClr></a:gs>)"
    R"(<a:gs pos="35000"><a:schemeClr val="phClr"><a:tint val="37000"/><a:satMod val="300000"/></a:schemeClr></a:gs>)"
    R"(<a:gs pos="100000"><a:schemeClr val="phClr"><a:tint val="15000"/><a:satMod val="350000"/></a:schemeClr></a:gs>)"
    R"(</a:gsLst><a:lin ang="16200000" scaled="1"/></a:gradFill>)"
    R"(<a:gradFill rotWithShape="1"><a:gsLst>)"
    R"(<a:gs pos="0"><a:schemeClr val="phClr"><a:shade val="51000"/><a:satMod val="130000"/></a:schemeClr></a:gs>)"
    R"(<a:gs pos="80000"><a:schemeClr val="phClr"><a:shade val="93000"/><a:satMod val="130000"/></a:schemeClr></a:gs>)"
    R"(<a:gs pos="100000"><a:schemeClr val="phClr"><a:shade val="94000"/><a:satMod val="135000"/></a:schemeClr></a:gs>)"
    R"(</a:gsLst><a:lin ang="16200000" scaled="0"/></a:gradFill></a:fillStyleLst>)"
    R"(<a:lnStyleLst>)"
    R"(<a:ln w="9525" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr">)"
    R"(<a:shade val="95000"/><a:satMod val="105000"/></a:schemeClr></a:solidFill><a:prstDash val="solid"/></a:ln>)"
    R"(<a:ln w="25400" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
    R"(<a:prstDash val="solid"/></a:ln>)"
    R"(<a:ln w="38100" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
    R"(<a:prstDash val="solid"/></a:ln></a:lnStyleLst>)"
    R"(<a:effectStyleLst>)"
    R"(<a:effectStyle><a:effectLst><a:outerShdw blurRad="40000" dist="20000" dir="5400000" rotWithShape="0">)"
    R"(<a:srgbClr val="000000"><a:alpha val="38000"/></a:srgbClr></a:outerShdw></a:effectLst></a:effectStyle>)"
    R"(<a:effectStyle><a:effectLst><a:outerShdw blurRad="40000" dist="23000" dir="5400000" rotWithShape="0">)"
    R"(<a:srgbClr val="000000"><a:alpha val="35000"/></a:srgbClr></a:outerShdw></a:effectLst></a:effectStyle>)"
    R"(<a:effectStyle><a:effectLst><a:outerShdw blurRad="40000" dist="23000" dir="5400000" rotWithShape="0">)"
    R"(<a:srgbClr val="000000"><a:alpha val="35000"/></a:srgbClr></a:outerShdw></a:effectLst>)"
    R"(<a:scene3d><a:camera prst="orthographicFront"><a:rot lat="0" lon="0" rev="0"/></a:camera>)"
    R"(<a:lightRig rig="threePt" dir="t"><a:rot lat="0" lon="0" rev="1200000"/></a:lightRig></a:scene3d>)"
    R"(<a:sp3d><a:bevelT w="63500" h="25400"/></a:sp3d></a:effectStyle></a:effectStyleLst>)"
    R"(<a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
    R"(<a:gradFill rotWithShape="1"><a:gsLst>)"
    R"(<a:gs pos="0"><a:schemeClr val="phClr"><a:tint val="40000"/><a:satMod val="350000"/></a:schemeClr></a:gs>)"
    R"(<a:gs pos="40000"><a:schemeClr val="phClr"><a:tint val="45000"/><a:shade val="99000"/>)"
    R"(<a:satMod val="350000"/></a:schemeClr></a:gs>)"
    R"(<a:gs pos="100000"><a:schemeClr val="phClr"><a:shade val="20000"/><a:satMod val="255000"/></a:schemeClr></a:gs>)"
    R"(</a:gsLst><a:path path="circle"><a:fillToRect l="50000" t="-80000" r="50000" b="180000"/></a:path>)"
    R"(</a:gradFill>)"
    R"(<a:gradFill rotWithShape="1"><a:gsLst>)"
    R"(<a:gs pos="0"><a:schemeClr val="phClr"><a:tint val="80000"/><a:satMod val="300000"/></a:schemeClr></a:gs>)"
    R"(<a:gs pos="100000"><a:schemeClr val="phClr"><a:shade val="30000"/><a:satMod val="200000"/></a:schemeClr></a:gs>)"
    R"(</a:gsLst><a:path path="circle"><a:fillToRect l="50000" t="50000" r="50000" b="50000"/></a:path>)"
    R"(</a:gradFill></a:bgFillStyleLst></a:fmtScheme></a:themeElements>)"
    R"(<a:objectDefaults/><a:extraClrSchemeLst/></a:theme>)";

// ---------------------------------------------------------------- archive

// A ZIP archive in memory: deflated entries, no modification times.
class ZipOut {
 public:
  void add(const std::string& name, const std::string& data) { add(name, {std::string_view(data)}); }

  // One entry made of the pieces in order, deflated without joining them.
  void add(const std::string& name, std::initializer_list<std::string_view> pieces) {
    size_t total = 0;
    for (auto p : pieces) total += p.size();
    if (total > 0xFFFFFFFFu) throw std::runtime_error("xlsx: часть " + name + " слишком велика");
    z_stream z{};
    if (deflateInit2(&z, 3, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("xlsx: deflate не запустился");
    std::string packed(deflateBound(&z, total), '\0');
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    uLong crc = crc32(0, nullptr, 0);
    int rc = Z_OK;
    size_t i = 0, n = pieces.size();
    for (auto p : pieces) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
      z.avail_in = static_cast<uInt>(p.size());
      rc = deflate(&z, ++i == n ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR || (i < n && z.avail_in != 0)) break;
    }
    size_t out = packed.size() - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("xlsx: deflate не удался");
    packed.resize(out);
    Entry e{name, static_cast<uint32_t>(crc), static_cast<uint32_t>(out), static_cast<uint32_t>(total),
            static_cast<uint32_t>(buf_.size())};
    if (buf_.size() + out + 30 + name.size() > 0xFFFFFFFFu)
      throw std::runtime_error("xlsx: архив слишком велик");
    header(0x04034b50, e, false);
    buf_ += packed;
    entries_.push_back(std::move(e));
  }

  std::string finish() {
    size_t cd = buf_.size();
    for (const auto& e : entries_) header(0x02014b50, e, true);
    size_t cdSize = buf_.size() - cd;
    u32(0x06054b50);
    u16(0);
    u16(0);
    u16(static_cast<uint16_t>(entries_.size()));
    u16(static_cast<uint16_t>(entries_.size()));
    u32(static_cast<uint32_t>(cdSize));
    u32(static_cast<uint32_t>(cd));
    u16(0);
    return std::move(buf_);
  }

 private:
  struct Entry {
    std::string name;
    uint32_t crc, csize, usize, offset;
  };
  void u16(uint16_t v) {
    buf_ += static_cast<char>(v & 0xFF);
    buf_ += static_cast<char>(v >> 8);
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xFFFF));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void header(uint32_t sig, const Entry& e, bool central) {
    u32(sig);
    if (central) u16(20);  // made by: version 2.0, MS-DOS attributes
    u16(20);               // needed: 2.0 (deflate)
    u16(0);                // flags
    u16(8);                // deflate
    u16(0);                // DOS time: none
    u16(0);                // DOS date: none
    u32(e.crc);
    u32(e.csize);
    u32(e.usize);
    u16(static_cast<uint16_t>(e.name.size()));
    u16(0);  // extra field
    if (central) {
      u16(0);  // comment
      u16(0);  // disk
      u16(0);  // internal attributes
      u32(0);  // external attributes
      u32(e.offset);
    }
    buf_ += e.name;
  }

  std::string buf_;
  std::vector<Entry> entries_;
};

}  // namespace

std::string xlBook::bytes() const {
  xlStyles reg;
  xlStrings strings;
  std::vector<xlPrepared> prepared;
  prepared.reserve(sheets.size());
  for (const auto& sh : sheets) prepared.push_back(prepare(*sh, reg, strings));
  bool withStrings = strings.count > 0;
  std::vector<std::string> names = sheetNames(sheets);

  ZipOut zip;
  zip.add("[Content_Types].xml", contentTypesXML(sheets.size(), withStrings));
  zip.add("_rels/.rels", packageRelsXML());
  zip.add("xl/_rels/workbook.xml.rels", workbookRelsXML(sheets.size(), withStrings));
  for (size_t i = 0; i < sheets.size(); ++i) {
    auto [head, tail] = worksheetXML(*sheets[i], prepared[i]);
    zip.add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", {head, prepared[i].rowsXML, tail});
    prepared[i].rowsXML = std::string();
  }
  if (withStrings) zip.add("xl/sharedStrings.xml", sharedStringsXML(strings));
  zip.add("xl/theme/theme1.xml", std::string(kDecl) + kTheme);
  zip.add("xl/styles.xml", reg.xml());
  zip.add("docProps/app.xml", appXML(names));
  zip.add("docProps/core.xml", coreXML());
  std::vector<std::string> filters;
  for (const auto& sh : sheets) filters.push_back(sh->autoFilter);
  zip.add("xl/workbook.xml", workbookXML(names, filters, withStrings));
  return zip.finish();
}

}  // namespace catalog
