/*
 * Replays an ESC/POS byte stream the way a printer would and records the result in a Printed.
 * Decoder walks the bytes once with the index i_. Printable bytes collect in pending_ with the
 * alignment and emphasis in force when the line starts, and LF or a flushing command turns them
 * into a line decoded through the current code table. ESC, GS and FS commands update state, the
 * counters or the picture and code lists. Commands not understood are logged in hex and skipped by
 * a fixed length so decoding goes on.
 */
#include "fakes/escpos.h"

#include <iconv.h>

#include <map>

namespace fakes {

namespace {

// The text encodings of the code tables the receipts use.
const char* encodingOf(int table) {
  // A table not listed gives null, and decode then turns every byte above 0x7F into '?' and sets
  // undecodable.
  static const std::map<int, const char*> m = {{0, "CP437"},   {2, "CP850"},   {17, "CP866"}, {34, "CP855"},
                                               {46, "CP1251"}, {53, "RK1048"}, {16, "CP1252"}};
  auto it = m.find(table);
  return it == m.end() ? nullptr : it->second;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  // Upper-case pairs split by spaces: bytes 0x1B 0x7A give "1B 7A".
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class Decoder {
 public:
  explicit Decoder(std::string_view b) : b_(b) {}

  Printed run() {
    while (i_ < b_.size()) step();
    // The final flush keeps text that no LF ended.
    flushText();
    return std::move(out_);
  }

 private:
  // Past the end at returns 0, so a command cut off at the end reads zeros instead of running past
  // the buffer.
  unsigned char at(std::size_t k) const { return k < b_.size() ? static_cast<unsigned char>(b_[k]) : 0; }
  bool have(std::size_t n) const { return i_ + n <= b_.size(); }

  void flushText() {
    // LF always makes a line, blank ones included, while flushText, used before commands, only
    // ends a line that has text.
    if (pending_.empty()) return;
    pendingLine();
  }
  void pendingLine() {
    out_.lines.push_back(Printed::Line{decode(pending_), lineAlign_, lineBold_});
    pending_.clear();
    started_ = false;
  }

  std::string decode(const std::string& raw) {
    std::string out;
    // The table used is the one in force when the line ends, not when each byte arrived.
    const char* enc = encodingOf(table_);
    for (unsigned char c : raw) {
      if (c < 0x80) {
        out += static_cast<char>(c);
        continue;
      }
      if (!enc) {
        out_.undecodable = true;
        out += '?';
        continue;
      }
      // Each byte is converted alone, which suits the one-byte code pages listed in encodingOf.
      iconv_t cd = iconv_open("UTF-8", enc);
      char in[1] = {static_cast<char>(c)};
      char buf[8];
      char* ip = in;
      char* op = buf;
      std::size_t il = 1, ol = sizeof buf;
      if (cd == reinterpret_cast<iconv_t>(-1) || iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) {
        out_.undecodable = true;
        out += '?';
      } else {
        out.append(buf, static_cast<std::size_t>(op - buf));
      }
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    return out;
  }

  void unknown(std::size_t n) {
    out_.unknown.push_back(hex(b_.substr(i_, n)));
    i_ += n;
  }

  void step() {
    const unsigned char c = at(i_);
    if (c == 0x0A) {
      ++i_;
      // One LF right after a raster band with no text pending is swallowed, so the newline that
      // ends a picture adds no blank line.
      if (pending_.empty() && lastWasImage_) {
        lastWasImage_ = false;
        return;
      }
      pendingLine();
      return;
    }
    // ESC, GS or FS as the very last byte fails have(2) and is logged below as one unknown byte.
    if (c == 0x1B && have(2)) return esc();
    if (c == 0x1D && have(2)) return gs();
    if (c == 0x1C && have(2)) {
      if (at(i_ + 1) == 0x2E || at(i_ + 1) == 0x26) {
        // FS . is counted and FS & skipped; both are two bytes long.
        if (at(i_ + 1) == 0x2E) ++out_.leaveDoubleByte;
        i_ += 2;
        return;
      }
      return unknown(2);
    }
    if (c < 0x20) return unknown(1);
    // Alignment and emphasis are fixed at a line's first printable byte, but bold switched on
    // mid-line marks the whole line bold.
    if (!started_) {
      started_ = true;
      lineAlign_ = align_;
      lineBold_ = bold_;
    }
    if (bold_) lineBold_ = true;
    lastWasImage_ = false;
    pending_ += static_cast<char>(c);
    ++i_;
  }

  void esc() {
    const unsigned char f = at(i_ + 1);
    switch (f) {
      case '@':
        flushText();
        ++out_.inits;
        align_ = 0;
        bold_ = false;
        table_ = 0;
        i_ += 2;
        return;
      case 't':
        table_ = at(i_ + 2);
        out_.codeTables.push_back(table_);
        i_ += 3;
        return;
      case 'a':
        // The modulo maps both 0 to 2 and the digits '0' to '2' to the same values: 49, the digit
        // '1', gives 1.
        align_ = at(i_ + 2) % 48;
        if (!started_) lineAlign_ = align_;
        i_ += 3;
        return;
      case 'E':
        bold_ = at(i_ + 2) & 1;
        i_ += 3;
        return;
      case 'd':
        flushText();
        out_.feedLines += at(i_ + 2);
        i_ += 3;
        return;
      case 'p':
        // ESC p m t1 t2 is five bytes long.
        ++out_.drawerPulses;
        i_ += 5;
        return;
      case 'R':
      case '!':
      case '-':
        i_ += 3;
        return;
      default:
        return unknown(2);
    }
  }

  void gs() {
    const unsigned char f = at(i_ + 1);
    switch (f) {
      case 'V': {
        flushText();
        ++out_.cuts;
        const unsigned char m = at(i_ + 2);
        // Modes 65 and 66 carry a feed byte after m, so they take four bytes; the other modes take
        // three.
        i_ += (m == 65 || m == 66) ? 4 : 3;
        return;
      }
      case 'v': {
        if (!have(8)) return unknown(b_.size() - i_);
        // The header is GS v 0 m xL xH yL yH: xb bytes per row and yb rows, both little-endian.
        const int xb = at(i_ + 4) | (at(i_ + 5) << 8);
        const int yb = at(i_ + 6) | (at(i_ + 7) << 8);
        const std::size_t n = static_cast<std::size_t>(xb) * yb;
        flushText();
        // A band joins the previous picture only when nothing came between them and the width
        // matches: two 48-byte bands of 24 rows give rowBytes 48, h 48 and bands {24, 24}.
        if (!lastWasImage_ || out_.images.empty() || out_.images.back().rowBytes != xb)
          out_.images.push_back(Printed::Image{xb, 0, {}, {}});
        Printed::Image& img = out_.images.back();
        img.bits.append(b_.substr(i_ + 8, n));
        img.h += yb;
        img.bands.push_back(yb);
        i_ += 8 + n;
        lastWasImage_ = true;
        return;
      }
      case '(': {
        if (at(i_ + 2) != 'k' || !have(5)) return unknown(2);
        const std::size_t len = at(i_ + 3) | (at(i_ + 4) << 8);
        const std::string_view body = b_.substr(i_ + 5, len);
        // The three bytes before the stored data are skipped; that data is added to qr only when a
        // print body starting '1Q' follows.
        if (body.size() >= 2 && body[0] == '1' && body[1] == 'P') qrData_ = std::string(body.substr(3));
        if (body.size() >= 2 && body[0] == '1' && body[1] == 'Q') out_.qr.push_back(qrData_);
        i_ += 5 + len;
        return;
      }
      case 'k': {
        const unsigned char m = at(i_ + 2);
        if (m == 73) {
          const std::size_t n = at(i_ + 3);
          std::string data(b_.substr(i_ + 4, n));
          // A leading two-byte selector starting with '{' is dropped, leaving only the encoded
          // text.
          if (data.size() >= 2 && data[0] == '{') data.erase(0, 2);
          out_.code128.push_back(data);
          i_ += 4 + n;
          return;
        }
        return unknown(3);
      }
      case 'H':
      case 'f':
      case 'w':
      case 'h':
      case '!':
        i_ += 3;
        return;
      default:
        return unknown(2);
    }
  }

  std::string_view b_;
  std::size_t i_ = 0;
  Printed out_;
  std::string pending_, qrData_;
  int align_ = 0, lineAlign_ = 0, table_ = 0;
  bool bold_ = false, lineBold_ = false, started_ = false, lastWasImage_ = false;
};

}  // namespace

std::string Printed::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].text;
  }
  return out;
}

int Printed::find(std::string_view needle) const {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text.find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

Printed decodeEscPos(std::string_view bytes) { return Decoder(bytes).run(); }

}  // namespace fakes
