/*
 * Measures and draws text into one-channel gray Images with FreeType. docFonts reads each font's
 * bytes once per process, from the WINDIR Fonts folder when the file there opens in FreeType, else
 * from the copy built into the program, and keeps them in shared FontData. A Face opens those
 * bytes at a pixel size. measure, draw and wrap all walk the text through walkGlyphs, which
 * applies kerning and advances a 26.6 pen. Every FreeType call runs under one process-wide mutex,
 * so calls from several threads take turns, and a Face whose font did not open measures 0 and
 * draws nothing.
 */
#include "imagepipe/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "json/jsspace.h"
#include "json/utf8decode.h"
#include "json/utf8.h"

// The built-in fonts, placed in the program by the assembler.
__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global zk_font_regular\nzk_font_regular:\n.incbin \"" ZK_FONT_REGULAR "\"\n"
        ".global zk_font_regular_end\nzk_font_regular_end:\n"
        ".balign 16\n"
        ".global zk_font_bold\nzk_font_bold:\n.incbin \"" ZK_FONT_BOLD "\"\n"
        ".global zk_font_bold_end\nzk_font_bold_end:\n"
        ".previous\n");
// Start and end symbols of the two embedded font files; end minus start is each file's byte count,
// which loadFont copies when no system font is used.
extern "C" const unsigned char zk_font_regular[], zk_font_regular_end[], zk_font_bold[], zk_font_bold_end[];

namespace imagepipe {

namespace {

// FreeType objects are not shared between threads: one lock for all.
std::mutex& ftMu() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads.
  static std::mutex m;
  return m;
}

FT_Library lib() {
  // The library object is created on first use and kept for the life of the process; the lambda
  // runs only once.
  static FT_Library l = [] {
    FT_Library x = nullptr;
    FT_Init_FreeType(&x);
    return x;
  }();
  return l;
}

std::u32string codePoints(std::string_view s) { return json::decodeUtf8(s); }

// The Unicode white-space code points that wrap splits words at. U+200B lies outside
// 0x2000..0x200A, so it stays inside a word.
bool isSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Re-encodes code points as UTF-8, so wrap can measure and return pieces of a decoded text.
std::string utf8Of(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) json::detail::appendUtf8(out, c);
  return out;
}

}  // namespace

// Owns a font file's bytes. FreeType memory faces read this buffer in place, so it must outlive
// every face opened on it, which is why Face holds a shared_ptr to it.
class FontData {
 public:
  explicit FontData(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

Image grayCanvas(int w, int h) {
  Image c(w, h, 1);
  std::fill(c.px.begin(), c.px.end(), 255);
  return c;
}

void fillRect(Image& c, int x0, int y0, int x1, int y1, std::uint8_t level) {
  if (c.channels != 1) throw std::invalid_argument("imagepipe: fillRect needs a gray picture");
  for (int y = std::max(0, y0); y < std::min(c.h, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(c.w, x1); ++x) c.row(y)[x] = level;
}

// face stays null when the font bytes did not open.
struct Face::Impl {
  std::shared_ptr<const FontData> font;
  FT_Face face = nullptr;
};

Face::Face(std::shared_ptr<const FontData> font, double ppem) : impl_(std::make_unique<Impl>()) {
  std::lock_guard lk(ftMu());
  impl_->font = std::move(font);
  const std::string& b = impl_->font->bytes();
  if (FT_New_Memory_Face(lib(), reinterpret_cast<const FT_Byte*>(b.data()), static_cast<FT_Long>(b.size()), 0,
                         &impl_->face) != 0) {
    // After a failed open, measure, lineHeight and ascent return 0 and draw returns without
    // drawing; nothing throws.
    impl_->face = nullptr;
    return;
  }
  // The size is given in 26.6 units at 72 dpi, so one point is one pixel: ppem 12.5 gives
  // lround(800), that is 800 / 64 = 12.5 px per em.
  FT_Set_Char_Size(impl_->face, 0, static_cast<FT_F26Dot6>(std::lround(ppem * 64)), 72, 72);
}

// The face is released under the same lock, because FT_Done_Face works on the shared library
// object.
Face::~Face() {
  std::lock_guard lk(ftMu());
  if (impl_->face) FT_Done_Face(impl_->face);
}

namespace {

// Walks the text's glyphs along the pen (26.6 pixels, from pen), kerning
// included: each glyph that loads is in f->glyph when onGlyph(pen) runs,
// then its advance moves the pen. Gives the pen after the last glyph.
template <class F>
long walkGlyphs(FT_Face f, std::string_view utf8, long pen, F&& onGlyph) {
  // prev 0 means no glyph yet, so the first glyph gets no kerning; kerning between prev and g is
  // added to the pen before g is placed.
  FT_UInt prev = 0;
  for (char32_t c : codePoints(utf8)) {
    const FT_UInt g = FT_Get_Char_Index(f, c);
    if (prev && FT_HAS_KERNING(f)) {
      FT_Vector k;
      if (FT_Get_Kerning(f, prev, g, FT_KERNING_DEFAULT, &k) == 0) pen += k.x;
    }
    prev = g;
    // A glyph that does not load adds no advance and is not passed to onGlyph, but it still
    // becomes prev for the next pair's kerning.
    if (FT_Load_Glyph(f, g, FT_LOAD_DEFAULT) != 0) continue;
    onGlyph(pen);
    pen += f->glyph->advance.x;
  }
  return pen;
}

}  // namespace

double Face::measure(std::string_view utf8) const {
  std::lock_guard lk(ftMu());
  FT_Face f = impl_->face;
  if (!f) return 0;
  // The pen is converted from 26.6 to pixels: a pen of 640 gives 10.0.
  return walkGlyphs(f, utf8, 0, [](long) {}) / 64.0;
}

int Face::lineHeight() const {
  std::lock_guard lk(ftMu());
  // Rounded up: a height of 1000 (15.6 px) gives (1000 + 63) / 64 = 16.
  return impl_->face ? static_cast<int>((impl_->face->size->metrics.height + 63) / 64) : 0;
}

int Face::ascent() const {
  std::lock_guard lk(ftMu());
  return impl_->face ? static_cast<int>((impl_->face->size->metrics.ascender + 63) / 64) : 0;
}

void Face::draw(Image& c, int x, int y, std::string_view utf8, std::uint8_t level) const {
  if (c.channels != 1) throw std::invalid_argument("imagepipe: text is drawn into gray pictures");
  std::lock_guard lk(ftMu());
  FT_Face f = impl_->face;
  if (!f) return;
  walkGlyphs(f, utf8, static_cast<long>(x) * 64, [&](long pen) {
    if (FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) != 0) return;
    const FT_Bitmap& bm = f->glyph->bitmap;
    // The pen is rounded to the nearest pixel, (pen + 32) >> 6 (671 gives 703 >> 6 = 10), plus the
    // bitmap's left bearing. Rows start bitmap_top above the baseline.
    const int ox = static_cast<int>((pen + 32) >> 6) + f->glyph->bitmap_left;
    const int oy = y - f->glyph->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r)
      for (unsigned col = 0; col < bm.width; ++col) {
        const int px = ox + static_cast<int>(col), py = oy + static_cast<int>(r);
        if (px < 0 || py < 0 || px >= c.w || py >= c.h) continue;
        const unsigned a = bm.buffer[static_cast<std::size_t>(r) * bm.pitch + col];
        std::uint8_t& d = c.px[static_cast<std::size_t>(py) * c.w + px];
        // Blends the pixel toward level by glyph coverage a, with rounding. For white 255, level 0
        // and a = 128: (255 * 127 + 0 + 127) / 255 = 127.
        d = static_cast<std::uint8_t>((d * (255 - a) + level * a + 127) / 255);
      }
  });
}

// Opens a throwaway face for each call. Glyph index 0 is FreeType's missing glyph, so a nonzero
// index means the font maps the character.
bool hasGlyph(const FontData& fd, char32_t ch) {
  std::lock_guard lk(ftMu());
  FT_Face f = nullptr;
  const std::string& b = fd.bytes();
  if (FT_New_Memory_Face(lib(), reinterpret_cast<const FT_Byte*>(b.data()), static_cast<FT_Long>(b.size()), 0, &f) != 0)
    return false;
  const bool has = FT_Get_Char_Index(f, ch) != 0;
  FT_Done_Face(f);
  return has;
}

namespace {

// The system file is used only when it reads and FreeType accepts it; a test face is opened and
// closed again. Otherwise, including when WINDIR is unset or empty, the embedded bytes between
// from and to are copied.
std::shared_ptr<const FontData> loadFont(const char* file, const unsigned char* from, const unsigned char* to) {
  if (const char* win = std::getenv("WINDIR"); win && *win) {
    std::ifstream in(std::string(win) + "/Fonts/" + file, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      auto fd = std::make_shared<const FontData>(ss.str());
      std::lock_guard lk(ftMu());
      FT_Face f = nullptr;
      const std::string& b = fd->bytes();
      if (FT_New_Memory_Face(lib(), reinterpret_cast<const FT_Byte*>(b.data()), static_cast<FT_Long>(b.size()), 0,
                             &f) == 0) {
        FT_Done_Face(f);
        return fd;
      }
    }
  }
  return std::make_shared<const FontData>(
      std::string(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)));
}

}  // namespace

const DocFonts& docFonts() {
  static const DocFonts fonts = [] {
    DocFonts f;
    f.reg = loadFont("arial.ttf", zk_font_regular, zk_font_regular_end);
    f.bold = loadFont("arialbd.ttf", zk_font_bold, zk_font_bold_end);
    // tenge is true only when both fonts map U+20B8, so callers can check one flag before drawing
    // the sign.
    f.tenge = hasGlyph(*f.reg, 0x20B8) && hasGlyph(*f.bold, 0x20B8);
    return f;
  }();
  return fonts;
}

// Works in two passes. The first splits the decoded text into words at isSpace and drops runs of
// spaces. The second fills lines greedily, joining words with a single space.
std::vector<std::string> wrap(const Face& face, std::string_view text, int maxWidth) {
  auto width = [&](std::u32string_view s) { return static_cast<int>(std::ceil(face.measure(utf8Of(s)))); };
  std::vector<std::u32string> words;
  std::u32string cur;
  for (char32_t c : codePoints(text)) {
    if (isSpace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::vector<std::string> lines;
  std::u32string line;
  for (auto& w : words) {
    if (!line.empty()) {
      std::u32string joined = line + U" " + w;
      // The joined line's measured width, rounded up by ceil, decides whether the word stays on
      // the current line.
      if (width(joined) <= maxWidth) {
        line = std::move(joined);
        continue;
      }
      lines.push_back(utf8Of(line));
      line.clear();
    }
    // A word wider than maxWidth is cut into the longest prefixes that fit, each at least one
    // character even if that character is too wide. With maxWidth 10 and 4 px letters, "abcdefg"
    // gives "ab", "cd", "ef", and "g" starts the next line.
    while (width(w) > maxWidth && w.size() > 1) {
      std::size_t n = 1;
      while (n < w.size() && width(std::u32string_view(w).substr(0, n + 1)) <= maxWidth) ++n;
      lines.push_back(utf8Of(std::u32string_view(w).substr(0, n)));
      w.erase(0, n);
    }
    line = std::move(w);
  }
  // An empty or all-space text still gives one empty line; otherwise this pushes the last line.
  if (!line.empty() || lines.empty()) lines.push_back(utf8Of(line));
  return lines;
}

}  // namespace imagepipe
