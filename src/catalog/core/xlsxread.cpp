#include "catalog/core/xlsxread.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <unordered_map>

#include "catalog/core/errors.h"
#include "catalog/core/xlsxstyles.h"

namespace catalog {

struct xrowAccess {
  static std::vector<xrow::entry>& cells(xrow& r) { return r.cells_; }
};

namespace {

[[noreturn]] void unsupported() { throw ErrUnsupported(); }

// ---------------------------------------------------------------- texts

// Owner of every text a read sheet's cells view: blocks that never move.
class TextArena {
 public:
  std::string_view put(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > left_) {
      size_t n = std::max(s.size(), kBlock);
      blocks_.push_back(std::make_unique<char[]>(n));
      cur_ = blocks_.back().get();
      left_ = n;
    }
    std::memcpy(cur_, s.data(), s.size());
    std::string_view out(cur_, s.size());
    cur_ += s.size();
    left_ -= s.size();
    return out;
  }

 private:
  static constexpr size_t kBlock = size_t(1) << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
};

// ---------------------------------------------------------------- helpers

// Go's strconv.Atoi: an optional sign, ASCII digits, within 64 bits.
bool atoi64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  const uint64_t lim = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = s[i] - '0';
    if (v > (lim - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool isHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The local part of an expat name "namespace\x01local".
const char* localName(const char* name) {
  const char* p = std::strrchr(name, '\x01');
  return p ? p + 1 : name;
}

// ---------------------------------------------------------------- archive

class Archive {
 public:
  Archive(std::string_view file, const xlsxLimits& limits) : limits_(limits) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(file.data(), file.size(), 0, &err);
    if (!src) {
      zip_error_fini(&err);
      unsupported();
    }
    za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (!za_) {
      zip_source_free(src);
      unsupported();
    }
    zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* raw = zip_get_name(za_, i, ZIP_FL_ENC_RAW);
      if (!raw) continue;
      std::string name(raw);
      std::replace(name.begin(), name.end(), '\\', '/');
      if (!name.empty() && name[0] == '/') name.erase(0, 1);
      index_.emplace(std::move(name), static_cast<zip_uint64_t>(i));  // first one wins
    }
    left_ = limits_.maxUnpacked;
  }
  ~Archive() {
    if (za_) zip_discard(za_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool has(const std::string& name) const { return index_.count(name) != 0; }

  // Streams the unpacked bytes of a part to sink; false when there is no such
  // entry. Every read counts against the file's budget; a damaged entry (its
  // checksum included) or one over the budget is unsupported.
  bool read(const std::string& name, const std::function<void(const char*, size_t)>& sink) {
    auto it = index_.find(name);
    if (it == index_.end()) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, it->second, 0, &st) != 0) unsupported();
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE)
      unsupported();
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      unsupported();
    if ((st.valid & ZIP_STAT_SIZE) && st.size > left_) unsupported();
    uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    zip_file_t* f = zip_fopen_index(za_, it->second, 0);
    if (!f) unsupported();
    struct Closer {
      zip_file_t* f;
      ~Closer() { zip_fclose(f); }
    } closer{f};
    std::unique_ptr<char[]> buf(new char[kChunk]);
    uint64_t got = 0;
    for (;;) {
      zip_int64_t n = zip_fread(f, buf.get(), kChunk);
      if (n < 0) unsupported();
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
      if (got > left_) unsupported();
      if (got > limits_.ratioFrom && got / std::max<uint64_t>(packed, 1) >= limits_.maxRatio)
        unsupported();
      sink(buf.get(), static_cast<size_t>(n));
    }
    left_ -= got;
    return true;
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  xlsxLimits limits_;
  zip_t* za_ = nullptr;
  std::unordered_map<std::string, zip_uint64_t> index_;
  uint64_t left_ = 0;
};

// ---------------------------------------------------------------- XML

// A streaming XML parser over expat: namespaces resolved, no DTD (a
// document type declaration is refused), only UTF-8.
class XmlWalk {
 public:
  virtual ~XmlWalk() = default;

  // Parses one part from the archive; false when the part is missing.
  // tokenWalk: a part without any element is an empty walk, not an error.
  bool run(Archive& ar, const std::string& name, bool tokenWalk) {
    XML_Parser p = XML_ParserCreateNS("UTF-8", '\x01');
    if (!p) throw std::bad_alloc();
    struct Free {
      XML_Parser p;
      ~Free() { XML_ParserFree(p); }
    } freer{p};
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(p, &XmlWalk::onStart, &XmlWalk::onEnd);
    XML_SetCharacterDataHandler(p, &XmlWalk::onText);
    XML_SetXmlDeclHandler(p, &XmlWalk::onDecl);
    XML_SetStartDoctypeDeclHandler(p, &XmlWalk::onDoctype);
    XML_SetEntityDeclHandler(p, &XmlWalk::onEntity);
    bool first = true;
    bool found = ar.read(name, [&](const char* data, size_t n) {
      if (done_) return;  // the rest is still unpacked, so its checksum is checked
      if (first && n >= 2) {
        // Expat would follow a UTF-16 byte order mark; only UTF-8 is read.
        unsigned char b0 = static_cast<unsigned char>(data[0]), b1 = static_cast<unsigned char>(data[1]);
        if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) fail();
      }
      first = false;
      if (XML_Parse(p, data, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK && !done_) fail();
    });
    if (!found) return false;
    if (!done_ && XML_Parse(p, nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
      if (!(tokenWalk && !sawElement_ && XML_GetErrorCode(p) == XML_ERROR_NO_ELEMENTS)) fail();
    }
    return true;
  }

 protected:
  virtual void start(const char* local, const char** attrs) = 0;
  virtual void end(const char* local) = 0;
  virtual void text(const char*, int) {}

  // Ends the walk early without an error (the part's remaining bytes are
  // still unpacked and checked).
  void finish() {
    done_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // The value of an attribute by local name, any namespace; nullptr if absent.
  static const char* attr(const char** attrs, const char* local) {
    for (const char** a = attrs; *a; a += 2)
      if (std::strcmp(localName(a[0]), local) == 0) return a[1];
    return nullptr;
  }
  static std::string_view attrOr(const char** attrs, const char* local) {
    const char* v = attr(attrs, local);
    return v ? std::string_view(v) : std::string_view();
  }

 private:
  [[noreturn]] void fail() {
    if (error_) std::rethrow_exception(error_);
    unsupported();
  }
  void abort(std::exception_ptr e) {
    if (!error_) error_ = e;
    XML_StopParser(parser_, XML_FALSE);
  }

  static void onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
    auto* w = static_cast<XmlWalk*>(ud);
    w->sawElement_ = true;
    try {
      w->start(localName(name), attrs);
    } catch (...) {
      w->abort(std::current_exception());
    }
  }
  static void onEnd(void* ud, const XML_Char* name) {
    auto* w = static_cast<XmlWalk*>(ud);
    try {
      w->end(localName(name));
    } catch (...) {
      w->abort(std::current_exception());
    }
  }
  static void onText(void* ud, const XML_Char* s, int len) {
    auto* w = static_cast<XmlWalk*>(ud);
    try {
      w->text(s, len);
    } catch (...) {
      w->abort(std::current_exception());
    }
  }
  static void onDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
    // Only UTF-8 is read; a part that declares another encoding is refused.
    if (!encoding) return;
    std::string_view e(encoding);
    bool utf8 = e.size() == 5;
    const char* want = "utf-8";
    for (size_t i = 0; utf8 && i < 5; ++i)
      utf8 = std::tolower(static_cast<unsigned char>(e[i])) == want[i];
    if (!utf8) static_cast<XmlWalk*>(ud)->abort(nullptr);
  }
  static void onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlWalk*>(ud)->abort(nullptr);
  }
  static void onEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlWalk*>(ud)->abort(nullptr);
  }

  XML_Parser parser_ = nullptr;
  std::exception_ptr error_;
  bool done_ = false;
  bool sawElement_ = false;
};

// ---------------------------------------------------------------- workbook

constexpr const char* kRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The relationship id of the first "sheet" under "sheets" of the root.
class WorkbookWalk : public XmlWalk {
 public:
  bool found = false;
  std::string rid;

 protected:
  void start(const char* local, const char** attrs) override {
    ++depth_;
    if (depth_ == 2) inSheets_ = std::strcmp(local, "sheets") == 0;
    if (depth_ == 3 && inSheets_ && std::strcmp(local, "sheet") == 0 && !found) {
      found = true;
      std::string want = std::string(kRelNS) + '\x01' + "id";
      for (const char** a = attrs; *a; a += 2)
        if (want == a[0]) rid = a[1];
    }
  }
  void end(const char*) override {
    if (--depth_ == 0) finish();
  }

 private:
  int depth_ = 0;
  bool inSheets_ = false;
};

// The target of the last "Relationship" whose Id is the one looked for.
class RelsWalk : public XmlWalk {
 public:
  explicit RelsWalk(std::string id) : id_(std::move(id)) {}
  std::string target;

 protected:
  void start(const char* local, const char** attrs) override {
    ++depth_;
    if (depth_ == 2 && std::strcmp(local, "Relationship") == 0 && attrOr(attrs, "Id") == id_)
      target = attrOr(attrs, "Target");
  }
  void end(const char*) override {
    if (--depth_ == 0) finish();
  }

 private:
  std::string id_;
  int depth_ = 0;
};

// ---------------------------------------------------------------- shared strings

class SharedStringsWalk : public XmlWalk {
 public:
  SharedStringsWalk(TextArena& arena, std::vector<std::string_view>& list)
      : arena_(arena), list_(list) {}

 protected:
  void start(const char* local, const char**) override {
    if (std::strcmp(local, "si") == 0) {
      cur_.clear();
      inSI_ = true;
    } else if (std::strcmp(local, "rPh") == 0) {
      inPh_ = true;
    } else if (std::strcmp(local, "t") == 0) {
      if (inSI_ && !inPh_) collecting_ = true;
    }
  }
  void end(const char* local) override {
    if (std::strcmp(local, "t") == 0) {
      collecting_ = false;
    } else if (std::strcmp(local, "rPh") == 0) {
      inPh_ = false;
    } else if (std::strcmp(local, "si") == 0) {
      if (cur_.find("_x") != std::string::npos)
        list_.push_back(arena_.put(decodeXEscapes(cur_)));
      else
        list_.push_back(arena_.put(cur_));
      inSI_ = false;
      collecting_ = false;
    }
  }
  void text(const char* s, int len) override {
    if (collecting_) cur_.append(s, len);
  }

 private:
  TextArena& arena_;
  std::vector<std::string_view>& list_;
  std::string cur_;
  bool inSI_ = false, inPh_ = false, collecting_ = false;
};

// ---------------------------------------------------------------- styles

const std::unordered_map<int64_t, std::string_view>& defaultFmt() {
  static const std::unordered_map<int64_t, std::string_view> t = {
      {0, "General"},
      {1, "0"},
      {2, "0.00"},
      {3, "#,##0"},
      {4, "#,##0.00"},
      {9, "0%"},
      {10, "0.00%"},
      {11, "0.00E+00"},
      {12, "# ?/?"},
      {13, "# ?\?/?\?"},
      {14, "mm-dd-yy"},
      {15, "d-mmm-yy"},
      {16, "d-mmm"},
      {17, "mmm-yy"},
      {18, "h:mm AM/PM"},
      {19, "h:mm:ss AM/PM"},
      {20, "h:mm"},
      {21, "h:mm:ss"},
      {22, "m/d/yy \"h\":mm"},
      {37, "#,##0 ;(#,##0)"},
      {38, "#,##0 ;[Red](#,##0)"},
      {39, "#,##0.00 ;(#,##0.00)"},
      {40, "#,##0.00 ;[Red](#,##0.00)"},
      {45, "mm:ss"},
      {46, "[h]:mm:ss"},
      {47, "mmss.0"},
      {48, "##0.0E+0"},
      {49, "@"},
  };
  return t;
}

struct Fmt {
  std::string_view code;
  bool date = false;  // isDateFmt(code)
};

class StylesWalk : public XmlWalk {
 public:
  std::unordered_map<int64_t, std::string> custom;
  std::vector<std::string> xfIds;  // numFmtId of each cellXfs/xf, as written

 protected:
  void start(const char* local, const char** attrs) override {
    ++depth_;
    if (depth_ == 2) {
      inNumFmts_ = std::strcmp(local, "numFmts") == 0;
      inCellXfs_ = std::strcmp(local, "cellXfs") == 0;
    } else if (depth_ == 3) {
      if (inNumFmts_ && std::strcmp(local, "numFmt") == 0) {
        int64_t id;
        if (!atoi64(attrOr(attrs, "numFmtId"), id)) unsupported();
        custom[id] = std::string(attrOr(attrs, "formatCode"));
      } else if (inCellXfs_ && std::strcmp(local, "xf") == 0) {
        xfIds.emplace_back(attrOr(attrs, "numFmtId"));
      }
    }
  }
  void end(const char*) override {
    if (--depth_ == 0) finish();
  }

 private:
  int depth_ = 0;
  bool inNumFmts_ = false, inCellXfs_ = false;
};

// ---------------------------------------------------------------- sheet

class SheetWalk : public XmlWalk {
 public:
  SheetWalk(xsheet& out, TextArena& arena, const std::vector<std::string_view>& strings,
            const std::vector<Fmt>& fmts)
      : out_(out), arena_(arena), strings_(strings), fmts_(fmts) {}

  void close() { flushRow(); }

 protected:
  void start(const char* local, const char** attrs) override {
    switch (local[0]) {
      case 's':
        if (std::strcmp(local, "sheetData") == 0) inData_ = true;
        break;
      case 'r':
        if (inData_ && std::strcmp(local, "row") == 0) startRow(attrs);
        break;
      case 'c':
        if (local[1] == 0 && inData_ && row_ > 0) {
          inCell_ = true;
          ref_ = attrOr(attrs, "r");
          t_ = attrOr(attrs, "t");
          s_ = attrOr(attrs, "s");
          v_.clear();
          f_.clear();
          isText_.clear();
          fShared_ = hasIs_ = false;
          collect_ = nullptr;
        }
        break;
      case 'v':
        if (local[1] == 0 && inCell_) {
          buf_.clear();
          collect_ = &buf_;
        }
        break;
      case 'f':
        if (local[1] == 0 && inCell_) {
          fShared_ = attr(attrs, "t") != nullptr;
          buf_.clear();
          collect_ = &buf_;
        }
        break;
      case 'i':
        if (inCell_ && std::strcmp(local, "is") == 0) hasIs_ = true;
        break;
      case 't':
        if (local[1] == 0 && inCell_ && hasIs_) collect_ = &isText_;
        break;
    }
  }

  void end(const char* local) override {
    switch (local[0]) {
      case 's':
        if (std::strcmp(local, "sheetData") == 0) inData_ = false;
        break;
      case 'v':
        if (local[1] == 0 && inCell_ && collect_ == &buf_) {
          v_ += buf_;
          collect_ = nullptr;
        }
        break;
      case 'f':
        if (local[1] == 0 && inCell_ && collect_ == &buf_) {
          f_ = buf_;
          collect_ = nullptr;
        }
        break;
      case 't':
        if (local[1] == 0 && collect_ == &isText_) collect_ = nullptr;
        break;
      case 'c':
        if (local[1] == 0 && inCell_) endCell();
        break;
    }
  }

  void text(const char* s, int len) override {
    if (collect_) collect_->append(s, len);
  }

 private:
  void startRow(const char** attrs) {
    int64_t n;
    if (!atoi64(attrOr(attrs, "r"), n) || n < 1) n = row_ + 1;
    flushRow();
    row_ = n;
    out_.rowCount = std::max(out_.rowCount, n);
    col_ = 0;
    auto it = out_.rows.find(n);
    if (it != out_.rows.end()) {
      target_ = &xrowAccess::cells(it->second);
      scratchMode_ = false;
    } else {
      scratch_.clear();
      target_ = &scratch_;
      scratchMode_ = true;
    }
  }

  // Moves the cells of the current row into the grid, exactly sized.
  void flushRow() {
    if (!target_) return;
    if (scratchMode_) {
      if (!scratch_.empty())
        xrowAccess::cells(out_.rows[row_]) = std::vector<xrow::entry>(scratch_.begin(), scratch_.end());
      scratch_.clear();
    } else if (target_->empty()) {
      out_.rows.erase(row_);
    }
    target_ = nullptr;
  }

  void endCell() {
    inCell_ = false;
    collect_ = nullptr;
    int64_t col = col_ + 1;
    if (ref_.size() >= 2) {
      size_t letters = 0;
      while (letters < ref_.size() && ref_[letters] >= 'A' && ref_[letters] <= 'Z') ++letters;
      bool ok = letters >= 1 && letters <= 3 && letters < ref_.size();
      for (size_t i = letters; ok && i < ref_.size(); ++i) ok = ref_[i] >= '0' && ref_[i] <= '9';
      if (ok) {
        col = 0;
        for (size_t i = 0; i < letters; ++i) col = col * 26 + (ref_[i] - 'A' + 1);
      }
    }
    col_ = col;
    bool formula = !f_.empty() || fShared_;
    xcell cell;
    if (buildCell(cell, formula))
      put(col, cell);
    else
      remove(col);
  }

  bool buildCell(xcell& c, bool formula) {
    const Fmt* fmt = nullptr;
    int64_t si;
    if (atoi64(s_, si) && si > 0 && si < static_cast<int64_t>(fmts_.size())) fmt = &fmts_[si];
    const std::string& val = hasIs_ ? isText_ : v_;
    if (val.empty() || t_ == "e") return false;
    c.formula = formula;
    if (fmt) c.fmt = fmt->code;
    if (t_ == "b") {
      c.kind = 'b';
      c.b = val != "0";
    } else if (t_ == "s") {
      int64_t n;
      if (!atoi64(val, n) || n < 0 || n >= static_cast<int64_t>(strings_.size())) return false;
      c.kind = 's';
      c.str = strings_[n];
    } else if (t_ == "str" || t_ == "inlineStr" || t_ == "d") {
      c.kind = 's';
      std::string s = val.find('&') != std::string::npos ? xmlDecodeJS(val) : val;
      if (t_ == "d" && s.size() > 10) s.resize(10);
      c.str = arena_.put(s);
    } else {
      double x;
      if (plainNumber(val, x)) {
        // Serials beyond any calendar a spreadsheet shows stay numbers.
        if (fmt && fmt->date && std::fabs(x) < 1e13) {
          c.kind = 's';
          c.str = arena_.put(excelSerialDate(x));
        } else {
          c.kind = 'n';
          c.num = x;
        }
      } else {
        c.kind = 's';
        c.str = arena_.put(val);
      }
    }
    return true;
  }

  void put(int64_t col, const xcell& c) {
    auto& v = *target_;
    if (v.empty() || v.back().first < col) {
      v.emplace_back(col, c);
      return;
    }
    auto it = std::lower_bound(v.begin(), v.end(), col,
                               [](const xrow::entry& e, int64_t k) { return e.first < k; });
    if (it != v.end() && it->first == col)
      it->second = c;
    else
      v.insert(it, xrow::entry(col, c));
  }

  void remove(int64_t col) {
    auto& v = *target_;
    auto it = std::lower_bound(v.begin(), v.end(), col,
                               [](const xrow::entry& e, int64_t k) { return e.first < k; });
    if (it != v.end() && it->first == col) v.erase(it);
  }

  xsheet& out_;
  TextArena& arena_;
  const std::vector<std::string_view>& strings_;
  const std::vector<Fmt>& fmts_;

  bool inData_ = false;
  int64_t row_ = 0, col_ = 0;
  std::vector<xrow::entry>* target_ = nullptr;
  std::vector<xrow::entry> scratch_;
  bool scratchMode_ = false;

  bool inCell_ = false;
  std::string ref_, t_, s_, v_, f_, isText_, buf_;
  bool fShared_ = false, hasIs_ = false;
  std::string* collect_ = nullptr;
};

bool allZeros(std::string_view s) {
  return !s.empty() && s.find_first_not_of('0') == std::string_view::npos;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void appendPadded(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) out.append(width - s.size(), '0');
  out += s;
}

}  // namespace

// ---------------------------------------------------------------- decoders

std::string decodeXEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && isHexUpper(s[i + 2]) &&
        isHexUpper(s[i + 3]) && isHexUpper(s[i + 4]) && isHexUpper(s[i + 5]) && s[i + 6] == '_') {
      unsigned v = 0;
      std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
      xlsxnum::appendUTF8(out, (v >= 0xD800 && v <= 0xDFFF) ? 0xFFFD : v);
      i += 7;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string xmlDecodeJS(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '&') {
      size_t j = i + 1;
      while (j < s.size() && s[j] >= 'a' && s[j] <= 'z') ++j;
      if (j < s.size() && s[j] == ';') {
        std::string_view name = s.substr(i + 1, j - i - 1);
        const char* rep = nullptr;
        if (name == "gt") rep = ">";
        else if (name == "lt") rep = "<";
        else if (name == "amp") rep = "&";
        else if (name == "apos") rep = "'";
        else if (name == "quot") rep = "\"";
        if (rep)
          out += rep;
        else
          out.append(s.substr(i, j + 1 - i));
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

bool plainNumber(std::string_view s, double& out) {
  // ^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (digit(i)) ++i, ++intDigits;
  if (i < n && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i != n) return false;
  const char* b = s.data();
  const char* e = s.data() + n;
  bool neg = false;
  if (*b == '+' || *b == '-') {
    neg = *b == '-';
    ++b;
  }
  double v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is refused; underflow reads as the nearest value, as strtod gives.
    std::string copy(b, e);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != e) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  out = neg ? -v : v;
  return true;
}

bool isDateFmt(std::string_view code) {
  if (code.empty()) return false;
  std::string a;
  for (size_t i = 0; i < code.size();) {  // drop every [..] run
    if (code[i] == '[') {
      size_t j = code.find(']', i + 1);
      if (j != std::string_view::npos) {
        i = j + 1;
        continue;
      }
      a.append(code.substr(i));
      break;
    }
    a += code[i++];
  }
  std::string b;
  for (size_t i = 0; i < a.size();) {  // then every "…" run
    if (a[i] == '"') {
      size_t j = a.find('"', i + 1);
      if (j != std::string::npos) {
        i = j + 1;
        continue;
      }
      b.append(a, i, std::string::npos);
      break;
    }
    b += a[i++];
  }
  return b.find_first_of("ymdhMsb") != std::string::npos;
}

std::string excelSerialDate(double x) {
  // Beyond 2^53 days (and for NaN) there is no calendar date to compute in
  // 64 bits: such a number is written as a number cell would be.
  if (!(std::fabs(x) < 9007199254740992.0)) {
    if (auto s = xlsxnum::jsNumToString(x)) return *s;
    return xlsxnum::plainDecimal(x);
  }
  double d = std::floor(x);
  int64_t s = static_cast<int64_t>(std::round((x - d) * 86400));
  int64_t days = static_cast<int64_t>(d) - 25569;  // 1899-12-30 is day -25569 of 1970-01-01
  bool withTime = s >= 60 && s < 86400;
  int64_t y;
  unsigned m, dd;
  civil(days, y, m, dd);
  std::string out;
  if (y < 0) {
    out += '-';
    appendPadded(out, -y, 4);
  } else {
    appendPadded(out, y, 4);
  }
  out += '-';
  appendPadded(out, m, 2);
  out += '-';
  appendPadded(out, dd, 2);
  if (withTime) {
    out += ' ';
    appendPadded(out, s / 3600, 2);
    out += ':';
    appendPadded(out, (s % 3600) / 60, 2);
  }
  return out;
}

// ---------------------------------------------------------------- cells

std::string xcell::text() const {
  std::string t;
  switch (kind) {
    case 'b':
      return b ? "true" : "false";
    case 'n':
      if (auto s = xlsxnum::jsNumToString(num))
        t = *s;
      else
        t = xlsxnum::plainDecimal(num);
      break;
    case 's':
      return std::string(xlsxnum::jsTrim(str));
    default:
      return {};
  }
  // Codes made only of zeros (postal codes, article numbers) keep their
  // leading zeros: the digits are padded to the code's length, after the
  // sign of a negative number.
  if (!formula && allZeros(fmt)) {
    bool neg = !t.empty() && t[0] == '-';
    size_t body = t.size() - (neg ? 1 : 0);
    if (body < fmt.size()) t.insert(neg ? 1 : 0, fmt.size() - body, '0');
  }
  return t;
}

const xcell* xrow::find(int64_t col) const {
  auto it = std::lower_bound(cells_.begin(), cells_.end(), col,
                             [](const entry& e, int64_t k) { return e.first < k; });
  return it != cells_.end() && it->first == col ? &it->second : nullptr;
}

namespace {
const xcell kNoCell{};
}

const xcell& xrow::at(int64_t col) const {
  const xcell* c = find(col);
  return c ? *c : kNoCell;
}

const xcell& xsheet::cell(int64_t row, int64_t col) const {
  auto it = rows.find(row);
  return it == rows.end() ? kNoCell : it->second.at(col);
}

// ---------------------------------------------------------------- entry

xsheet readXlsx(std::string_view file, const xlsxLimits& limits) {
  Archive ar(file, limits);

  WorkbookWalk wb;
  if (!wb.run(ar, "xl/workbook.xml", false) || !wb.found) unsupported();

  RelsWalk rels(wb.rid);
  if (!rels.run(ar, "xl/_rels/workbook.xml.rels", false)) unsupported();
  std::string_view target = rels.target;
  if (!target.empty() && target[0] == '/') target.remove_prefix(1);
  if (target.substr(0, 3) == "xl/") target.remove_prefix(3);
  std::string sheetPart = "xl/" + std::string(target);
  if (!ar.has(sheetPart)) unsupported();

  auto arena = std::make_shared<TextArena>();
  std::vector<std::string_view> strings;
  {
    SharedStringsWalk ss(*arena, strings);
    ss.run(ar, "xl/sharedStrings.xml", true);
  }

  std::vector<Fmt> fmts;
  {
    StylesWalk st;
    if (st.run(ar, "xl/styles.xml", false)) {
      const auto& builtin = defaultFmt();
      fmts.reserve(st.xfIds.size());
      for (const auto& id : st.xfIds) {
        Fmt f;
        int64_t n = 0;
        if (!id.empty() && !atoi64(id, n)) unsupported();
        if (n != 0) {
          auto c = st.custom.find(n);
          if (c != st.custom.end() && !c->second.empty()) {
            f.code = arena->put(c->second);
          } else {
            auto b = builtin.find(n);
            if (b != builtin.end()) f.code = b->second;
          }
        }
        f.date = isDateFmt(f.code);
        fmts.push_back(f);
      }
    }
  }

  xsheet out;
  SheetWalk sw(out, *arena, strings, fmts);
  sw.run(ar, sheetPart, true);
  sw.close();
  out.texts = std::move(arena);
  return out;
}

}  // namespace catalog
