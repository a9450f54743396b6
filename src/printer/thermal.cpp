/*
 * Builds the ESC/POS byte stream of a receipt in a Thermal object's buffer. Text arrives as UTF-8,
 * is turned into UTF-16 units by units and split into lines of the paper width by fold.
 * appendUnits then writes it through the code page table chosen in NewThermal and sets Unsupported
 * for anything it cannot write. Table rows, codes, pictures and cuts append fixed command bytes,
 * with lengths computed from their data. The sbcs lookups are defined here, and CharsetProbe
 * builds a separate, fixed test page.
 */
#include "printer/thermal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "json/jsspace.h"
#include "json/utf8decode.h"
#include "json/utf8.h"
#include "printer/printer.h"
#include "printer/sbcs.h"

namespace printer {

namespace sbcs {

// Linear scan with an exact, case-sensitive name match; a name without a table gives nullptr.
const Table* find(std::string_view encoding) {
  for (std::size_t i = 0; i < kTableCount; ++i)
    if (encoding == kTables[i].name) return &kTables[i];
  return nullptr;
}

int encode(const Table& t, std::uint32_t c) {
  const Entry* end = t.entries + t.count;
  // Binary search, so the entries must stay sorted by cp. A c above 0xFFFF can never equal a
  // 16-bit cp, so it gives -1.
  const Entry* it = std::lower_bound(t.entries, end, c, [](const Entry& e, std::uint32_t v) { return e.cp < v; });
  if (it == end || it->cp != c) return -1;
  return it->b;
}

}  // namespace sbcs

namespace {

constexpr std::string_view ctlLF{"\x0a", 1};
constexpr std::string_view ctlVT{"\x1b\x64\x04", 3};
constexpr std::string_view hwInit{"\x1b\x40", 2};
constexpr std::string_view paperCut{"\x1d\x56\x00", 3};
constexpr std::string_view boldOn{"\x1b\x45\x01", 3};
constexpr std::string_view boldOff{"\x1b\x45\x00", 3};
constexpr std::string_view alignLT{"\x1b\x61\x00", 3};
constexpr std::string_view alignCT{"\x1b\x61\x01", 3};
constexpr std::string_view qrModel2{"\x1d\x28\x6b\x04\x00\x31\x41\x32\x00", 9};
constexpr std::string_view qrCell3{"\x1d\x28\x6b\x03\x00\x31\x43\x03", 8};
constexpr std::string_view qrCorrM{"\x1d\x28\x6b\x03\x00\x31\x45\x31", 8};
constexpr std::string_view qrPrint{"\x1d\x28\x6b\x03\x00\x31\x51\x30", 8};
constexpr std::string_view barcode128{"\x1d\x6b\x49", 3};

struct CodePage {
  char cmd;           // 't' for ESC t n, 'R' for ESC R n
  unsigned char n;
  const char* encoding;  // "" when the table has no text encoding
};

// The printer's code pages: the selection command and the text encoding.
const std::map<std::string_view, CodePage>& codePages() {
  // Keyed by the charset name given to NewThermal. cmd picks which of the two selection commands
  // is written, and n is its argument byte. An entry whose encoding has no table in kTables still
  // selects the page, but then only ASCII can be written.
  static const std::map<std::string_view, CodePage> m = {
      {"CHINA", {'R', 15, "EUC-CN"}},
      {"HK_TW", {'R', 0, "Big5-HKSCS"}},
      {"ISO8859_15_LATIN9", {'t', 40, "ISO-8859-15"}},
      {"ISO8859_2_LATIN2", {'t', 39, "ISO-8859-2"}},
      {"ISO8859_7_GREEK", {'t', 15, "ISO-8859-7"}},
      {"JAPAN", {'R', 8, "EUC-JP"}},
      {"KATAKANA", {'t', 1, ""}},
      {"KOREA", {'R', 13, "EUC-KR"}},
      {"KU42_THAI", {'t', 20, ""}},
      {"KZ1048_KAZAKHSTAN", {'t', 53, "RK1048"}},
      {"PC1098_FARCI", {'t', 41, ""}},
      {"PC1118_LITHUANIAN", {'t', 42, ""}},
      {"PC1119_LITHUANIAN", {'t', 43, ""}},
      {"PC1125_UKRANIAN", {'t', 44, "CP1125"}},
      {"PC437_USA", {'t', 0, "CP437"}},
      {"PC720_ARABIC", {'t', 32, ""}},
      {"PC737_GREEK", {'t', 14, "CP737"}},
      {"PC850_MULTILINGUAL", {'t', 2, "CP850"}},
      {"PC851_GREEK", {'t', 11, "CP860"}},  // no CP851 table: the Portuguese one
      {"PC852_LATIN2", {'t', 18, "CP852"}},
      {"PC853_TURKISH", {'t', 12, ""}},
      {"PC855_CYRILLIC", {'t', 34, "CP855"}},
      {"PC857_TURKISH", {'t', 13, "CP857"}},
      {"PC858_EURO", {'t', 19, "CP858"}},
      {"PC860_PORTUGUESE", {'t', 3, "CP860"}},
      {"PC861_ICELANDIC", {'t', 35, "CP861"}},
      {"PC862_HEBREW", {'t', 36, "CP862"}},
      {"PC863_CANADIAN_FRENCH", {'t', 4, "CP863"}},
      {"PC864_ARABIC", {'t', 37, "CP864"}},
      {"PC865_NORDIC", {'t', 5, "CP865"}},
      {"PC866_CYRILLIC2", {'t', 17, "CP866"}},
      {"PC869_GREEK", {'t', 38, "CP869"}},
      {"SLOVENIA", {'t', 18, "CP852"}},
      {"TCVN3_VIETNAMESE_L", {'t', 30, ""}},
      {"TCVN3_VIETNAMESE_U", {'t', 31, ""}},
      {"TCVN_VIETNAMESE", {'t', 52, "tcvn"}},
      {"TIS11_THAI", {'t', 21, "TIS-620"}},
      {"TIS18_THAI", {'t', 26, "TIS-620"}},
      {"VISCII", {'t', 52, "viscii"}},
      {"WPC1250_LATIN2", {'t', 45, "WIN1250"}},
      {"WPC1251_CYRILLIC", {'t', 46, "WIN1251"}},
      {"WPC1252", {'t', 16, "CP1252"}},
      {"WPC1253_GREEK", {'t', 47, "WIN1253"}},
      {"WPC1254_TURKISH", {'t', 48, "WIN1254"}},
      {"WPC1255_HEBREW", {'t', 49, "WIN1255"}},
      {"WPC1256_ARABIC", {'t', 50, "WIN1256"}},
      {"WPC1257_BALTIC_RIM", {'t', 51, "WIN1257"}},
      {"WPC1258_VIETNAMESE", {'t', 52, "WIN1258"}},
      {"WPC775_BALTIC_RIM", {'t', 33, "CP775"}},
  };
  return m;
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// n rounded up when above 0, else 0.
long jsLoopCount(double n) { return n > 0 ? static_cast<long>(std::ceil(n)) : 0; }

// 0 when f is not above 0, n when f >= n, else f truncated.
std::size_t jsIndex(double f, std::size_t n) {
  // NaN fails f > 0 and gives 0; f = 3.7 with n = 10 gives 3.
  if (!(f > 0)) return 0;
  if (f >= static_cast<double>(n)) return n;
  return static_cast<std::size_t>(f);
}

// Text in one code page, for the probe lines (every character is in it).
std::string encodeIn(std::string_view encoding, std::string_view text) {
  const sbcs::Table* t = sbcs::find(encoding);
  std::string out;
  // Units the table lacks are dropped silently here, whereas appendUnits flags them. With no
  // table, only the ASCII part survives.
  for (char16_t u : units(text)) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (t) {
      const int b = sbcs::encode(*t, u);
      if (b >= 0) out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- text units

std::u16string units(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (const char32_t c : json::decodeUtf8(s)) {
    // Characters above U+FFFF become a surrogate pair, so they count as two units in every width.
    // For example, U+1F600 gives 0xD83D 0xDE00.
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

bool hasLoneSurrogate(std::u16string_view u) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (isHigh(u[i])) {
      // A high unit followed by a low one is a valid pair, and both are skipped. A high unit
      // without a following low one, or a low unit on its own, is lone.
      if (i + 1 < u.size() && isLow(u[i + 1])) {
        ++i;
        continue;
      }
      return true;
    }
    if (isLow(u[i])) return true;
  }
  return false;
}

std::vector<std::u16string> fold(std::u16string_view u, int size) {
  std::vector<std::u16string> lines;
  const std::size_t sz = size > 0 ? static_cast<std::size_t>(size) : 0;
  std::size_t start = 0;
  // The <= also processes the text after the last newline. Empty pieces are never added, so blank
  // lines vanish ("a\n\nb" gives "a", "b") and an empty text yields no lines.
  while (start <= u.size()) {
    std::size_t nl = u.find(u'\n', start);
    if (nl == std::u16string_view::npos) nl = u.size();
    std::u16string_view rest = u.substr(start, nl - start);
    while (rest.size() > sz && sz > 0) {
      std::size_t cut = 0;
      // Looks for the last space among the first sz units. A space at index 0 leaves cut at 0 and
      // forces a hard cut. With sz 5, "ab cd ef" breaks at index 2, giving "ab", dropping that
      // space and keeping "cd ef", which fits.
      for (std::size_t k = sz; k-- > 0;) {
        if (json::isJSSpace(rest[k])) {
          cut = k;
          break;
        }
      }
      if (cut > 0) {
        lines.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
      } else {
        lines.emplace_back(rest.substr(0, sz));
        rest.remove_prefix(sz);
      }
    }
    if (!rest.empty()) lines.emplace_back(rest);
    start = nl + 1;
  }
  return lines;
}

// ---------------------------------------------------------------- the builder

Thermal NewThermal(int width, std::string_view charset) {
  Thermal t;
  // Only 0 means the default. A negative width is kept, which disables folding and makes DrawLine
  // write no dashes.
  t.width_ = width == 0 ? 48 : width;
  if (!charset.empty()) {
    const auto& pages = codePages();
    const auto it = pages.find(charset);
    if (it == pages.end()) throw PrintError(fmt::format("Code page not recognized: '{}'", charset));
    // Three bytes: ESC, then the byte chosen by cmd, then the page number. They lead the buffer,
    // so all later text is read in that page.
    const char cmd[3] = {'\x1b', it->second.cmd == 't' ? '\x74' : '\x52', static_cast<char>(it->second.n)};
    t.buf_.append(cmd, 3);
    t.codePage_ = std::string(charset);
    t.table_ = sbcs::find(it->second.encoding);
  }
  return t;
}

void Thermal::appendUnits(std::u16string_view u) {
  // ASCII is copied and other BMP characters go through the table or are dropped with Unsupported
  // set. A valid surrogate pair becomes two '?' bytes when there is a table, keeping the two-unit
  // width fold counted, and is flagged otherwise. A lone surrogate is always flagged.
  const auto* table = static_cast<const sbcs::Table*>(table_);
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char16_t c = u[i];
    if (c < 0x80) {
      buf_ += static_cast<char>(c);
    } else if (!isHigh(c) && !isLow(c)) {
      const int b = table ? sbcs::encode(*table, c) : -1;
      if (b >= 0)
        buf_ += static_cast<char>(b);
      else
        Unsupported = true;
    } else if (isHigh(c) && i + 1 < u.size() && isLow(u[i + 1])) {
      ++i;
      if (table)
        buf_ += "??";
      else
        Unsupported = true;
    } else {
      Unsupported = true;
    }
  }
}

void Thermal::NewLine() { buf_ += ctlLF; }
void Thermal::AlignCenter() { buf_ += alignCT; }
void Thermal::AlignLeft() { buf_ += alignLT; }
void Thermal::Bold(bool on) { buf_ += on ? boldOn : boldOff; }

void Thermal::DrawLine() {
  buf_.append(static_cast<std::size_t>(std::max(width_, 0)), '-');
  buf_ += ctlLF;
}

void Thermal::Cut() {
  // Feeds twice, cuts, then writes the initialise command, so anything appended after Cut starts
  // from the printer's initial state.
  buf_ += ctlVT;
  buf_ += ctlVT;
  buf_ += paperCut;
  buf_ += hwInit;
}

void Thermal::Print(std::string_view text) {
  const std::vector<std::u16string> lines = fold(units(text), width_);
  // Line feeds go only between folded lines, so Println adds the closing one. Text that folds to
  // nothing writes nothing.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) buf_ += ctlLF;
    appendUnits(lines[i]);
  }
}

void Thermal::Println(std::string_view text) {
  Print(text);
  buf_ += ctlLF;
}

// Rounds a fractional count up and writes nothing for 0, a negative count or NaN; 2.5 gives 3
// spaces.
void Thermal::spaces(double count) { buf_.append(static_cast<std::size_t>(jsLoopCount(count)), ' '); }

struct Thermal::UCell {
  std::u16string text;
  std::string align;
  double width = 0;
};

void Thermal::TableCustom(const std::vector<Cell>& cells) {
  std::vector<UCell> uc;
  uc.reserve(cells.size());
  for (const Cell& c : cells) uc.push_back({units(c.Text), c.Align, c.Width});
  tableRows(std::move(uc));
}

void Thermal::tableRows(std::vector<UCell> cells) {
  for (;;) {
    if (cells.empty()) {
      buf_ += ctlLF;
      return;
    }
    // The even share applies until a cell with a non-zero width sets w. That w then carries over
    // to every later cell of the row whose width is 0.
    double w = static_cast<double>(width_) / static_cast<double>(cells.size());
    bool more = false;
    std::vector<UCell> next;
    next.reserve(cells.size());
    for (const UCell& c : cells) {
      if (c.width != 0) w = static_cast<double>(width_) * c.width;
      const std::size_t L = c.text.size();
      const bool tooLong = static_cast<double>(L) > w;
      // An overflowing cell prints floor(w - 1) units. For example, width 48 with 3 cells gives w
      // 16, so a 20-unit text prints 15 units and is padded by 1 space.
      const std::size_t cut = tooLong ? jsIndex(w - 1, L) : L;
      const std::u16string_view printed = std::u16string_view(c.text).substr(0, cut);
      const double g = w - static_cast<double>(printed.size());
      if (c.align == "CENTER") {
        // Both halves round up in spaces: for g 5, h is 2.5, giving 3 spaces before the text and 2
        // after it.
        const double h = g / 2;
        spaces(h);
        appendUnits(printed);
        spaces(h - 1);
      } else if (c.align == "RIGHT") {
        spaces(g);
        appendUnits(printed);
      } else {
        appendUnits(printed);
        spaces(g);
      }
      // Every cell gets a continuation with its align and width, empty unless the cell overflowed,
      // so the next row keeps the same columns.
      UCell cont{u"", c.align, c.width};
      // A cell too narrow to print any of its text would repeat the same
      // row without end: the rest of its text is dropped after this row.
      if (tooLong && cut > 0) {
        std::u16string rest = c.text.substr(cut);
        // Cutting at cut can split a surrogate pair and leave a lone unit at the start of the
        // rest. Such units become U+FFFD, and the receipt is flagged.
        if (hasLoneSurrogate(rest)) {
          Unsupported = true;
          for (std::size_t i = 0; i < rest.size(); ++i) {
            if (isHigh(rest[i]) && i + 1 < rest.size() && isLow(rest[i + 1])) {
              ++i;
            } else if (isHigh(rest[i]) || isLow(rest[i])) {
              rest[i] = u'\uFFFD';
            }
          }
        }
        cont.text = std::move(rest);
        more = true;
      }
      next.push_back(std::move(cont));
    }
    buf_ += ctlLF;
    // Rows repeat until no cell has text left over. Each row ends with a line feed, and an empty
    // cell list writes only that.
    if (!more) return;
    cells = std::move(next);
  }
}

void Thermal::PrintQR(std::string_view s) {
  buf_ += qrModel2;
  buf_ += qrCell3;
  buf_ += qrCorrM;
  // The store command's length is the data size plus three, written low byte first; 20 bytes of
  // data give 23, 0.
  const std::size_t n = s.size() + 3;
  const char store[8] = {'\x1d', '\x28', '\x6b', static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                         '\x31', '\x50', '\x30'};
  buf_.append(store, 8);
  buf_ += s;
  buf_ += qrPrint;
}

void Thermal::Code128(std::string_view data, int height) {
  buf_.append("\x1d\x48\x00\x1d\x66\x00\x1d\x77\x03\x1d\x68", 11);
  buf_ += static_cast<char>(height & 0xFF);
  buf_ += barcode128;
  // The length byte covers the data plus the two "{B" bytes, so "12345" gives 7. The height byte
  // is taken modulo 256.
  buf_ += static_cast<char>((data.size() + 2) & 0xFF);
  buf_ += "{B";
  buf_ += data;
}

void Thermal::Raster(int rowBytes, int h, std::string_view data) {
  const std::size_t rb = rowBytes > 0 ? static_cast<std::size_t>(rowBytes) : 0;
  // Writes bands of at most 128 rows, each with its own header giving row bytes and band height
  // low byte first. An h of 300 gives bands of 128, 128 and 44, and an h of 0 or less writes only
  // the final line feed.
  for (int y = 0; y < h; y += 128) {
    const int k = std::min(128, h - y);
    const char head[8] = {'\x1d', '\x76', '\x30', '\x00', static_cast<char>(rb & 0xFF), static_cast<char>((rb >> 8) & 0xFF),
                          static_cast<char>(k & 0xFF), static_cast<char>((k >> 8) & 0xFF)};
    buf_.append(head, 8);
    const std::size_t from = rb * static_cast<std::size_t>(y);
    const std::size_t want = rb * static_cast<std::size_t>(k);
    // Missing data is padded with zero bytes. When a band starts past the data, the pointer is not
    // advanced, so no out-of-range address is formed.
    const std::size_t have = from < data.size() ? std::min(want, data.size() - from) : 0;
    buf_.append(data.data() + (have ? from : 0), have);
    buf_.append(want - have, '\0');
  }
  buf_ += ctlLF;
}

// ---------------------------------------------------------------- charset probe

std::string CharsetProbe() {
  // Built once on the first call and returned unchanged afterwards.
  static const std::string page = [] {
    const std::string_view words = "Тест Чек Сдача\n";
    std::string p(CancelChinese);
    p += "PROVERKA KODIROVKI\n";
    p += "\x1b\x74\x11";
    p += "1) CP866: " + encodeIn("CP866", words);
    p += "\x1b\x74\x2e";
    p += "2) Windows-1251: " + encodeIn("WIN1251", words);
    p += "\x1b\x74\x22";
    p += "3) CP855: " + encodeIn("CP855", words);
    p += "\x1b\x74\x11";
    p += "4) UTF-8: Тест Чек Сдача\n";
    p += "\nVyberite chitaemuyu stroku v nastroykakh\n\n\n";
    p += paperCut;
    return p;
  }();
  return page;
}

}  // namespace printer
