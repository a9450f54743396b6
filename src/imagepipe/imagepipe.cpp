// The steps of a photo upload: orientation, turning, scaling and the two
// stored renditions. Decoding is in decode.cpp, the encoders in
// encode_webp.cpp.
#include "imagepipe/imagepipe.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "mysqldb/ids.h"
#include "platform/files.h"

namespace imagepipe {

Image::Image(int w_, int h_, int channels_)
    : w(w_), h(h_), channels(channels_), px(static_cast<size_t>(w_) * h_ * channels_, 0) {}

// ---- EXIF orientation

namespace {

uint16_t rd16(std::string_view b, size_t at, bool le) {
  auto u = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(b[at + i])); };
  return le ? static_cast<uint16_t>(u(0) | (u(1) << 8)) : static_cast<uint16_t>((u(0) << 8) | u(1));
}

uint32_t rd32(std::string_view b, size_t at, bool le) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return le ? (u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24)) : ((u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3));
}

}  // namespace

int tiffOrientation(std::string_view b) {
  if (b.size() < 8) throw std::runtime_error("короткий TIFF");
  bool le;
  if (b[0] == 'I' && b[1] == 'I') {
    le = true;
  } else if (b[0] == 'M' && b[1] == 'M') {
    le = false;
  } else {
    throw std::runtime_error("не TIFF");
  }
  uint64_t off = rd32(b, 4, le);
  if (off + 2 > b.size()) throw std::runtime_error("нет IFD");
  uint64_t n = rd16(b, off, le);
  for (uint64_t k = 0; k < n; k++) {
    uint64_t e = off + 2 + 12 * k;
    if (e + 12 > b.size()) return 1;
    if (rd16(b, e, le) == 0x0112) {
      int v = rd16(b, e + 8, le);
      return v >= 1 && v <= 8 ? v : 1;
    }
  }
  return 1;
}

int exifOrientation(std::string_view d) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return 1;
  size_t pos = 2;
  while (pos + 4 <= d.size()) {
    if (byte(pos) != 0xFF) return 1;
    unsigned marker = byte(pos + 1);
    size_t len = (static_cast<size_t>(byte(pos + 2)) << 8) | byte(pos + 3);
    if (marker == 0xDA || len < 2) return 1;
    size_t end = pos + 2 + len;
    if (end > d.size()) return 1;
    if (marker == 0xE1) {
      std::string_view payload = d.substr(pos + 4, len - 2);
      if (payload.size() > 14 && payload.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
        try {
          return tiffOrientation(payload.substr(6));
        } catch (const std::exception&) {
          return 1;
        }
      }
    }
    pos = end;
  }
  return 1;
}

// ---- turning

Image orient(const Image& src, int o) {
  if (o < 2 || o > 8) return src;
  const int w = src.w, h = src.h, c = src.channels;
  const bool swap = o >= 5;
  Image dst(swap ? h : w, swap ? w : h, c);
  for (int y = 0; y < h; y++) {
    const uint8_t* s = src.row(y);
    for (int x = 0; x < w; x++, s += c) {
      int dx = 0, dy = 0;
      switch (o) {
        case 2: dx = w - 1 - x; dy = y; break;
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;
        case 4: dx = x; dy = h - 1 - y; break;
        case 5: dx = y; dy = x; break;
        case 6: dx = h - 1 - y; dy = x; break;
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;
        case 8: dx = y; dy = w - 1 - x; break;
      }
      std::copy(s, s + c, dst.row(dy) + static_cast<size_t>(dx) * c);
    }
  }
  return dst;
}

// ---- scaling

void fitSize(int w, int h, int side, int& outW, int& outH) {
  if (w <= side && h <= side) {
    outW = w;
    outH = h;
    return;
  }
  double nw, nh;
  if (h > w) {
    nw = std::floor(static_cast<double>(w) * side / h + 0.5);
    nh = side;
  } else {
    nw = side;
    nh = std::floor(static_cast<double>(h) * side / w + 0.5);
  }
  outW = std::max(1, static_cast<int>(nw));
  outH = std::max(1, static_cast<int>(nh));
}

namespace {

// The Catmull-Rom kernel (cubic convolution, a = -0.5), support 2.
double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The taps of one destination coordinate: the first source index and the
// normalised weights.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count[i] weights for dst i, packed
  std::vector<size_t> at;      // offset of dst i's weights
  int maxCount = 0;
};

Taps taps(int srcLen, int dstLen) {
  Taps t;
  t.first.resize(dstLen);
  t.count.resize(dstLen);
  t.at.resize(dstLen);
  const double scale = static_cast<double>(srcLen) / dstLen;
  const double filterScale = scale > 1 ? scale : 1;
  const double half = 2 * filterScale;
  std::vector<double> tmp;
  for (int d = 0; d < dstLen; d++) {
    double center = (d + 0.5) * scale;
    int i = static_cast<int>(std::floor(center - half));
    int j = static_cast<int>(std::ceil(center + half));
    i = std::max(i, 0);
    j = std::min(j, srcLen);
    tmp.clear();
    double sum = 0;
    for (int s = i; s < j; s++) {
      double wgt = catmullRom((s + 0.5 - center) / filterScale);
      tmp.push_back(wgt);
      sum += wgt;
    }
    // Trim zero weights at both ends so that fewer rows are kept.
    size_t a = 0, b = tmp.size();
    while (a < b && tmp[a] == 0) a++;
    while (b > a && tmp[b - 1] == 0) b--;
    if (a == b || sum == 0) {  // cannot happen for a proper scale; keep the nearest pixel
      int s = std::clamp(static_cast<int>(center), 0, srcLen - 1);
      t.first[d] = s;
      t.count[d] = 1;
      t.at[d] = t.weights.size();
      t.weights.push_back(1.0f);
    } else {
      t.first[d] = i + static_cast<int>(a);
      t.count[d] = static_cast<int>(b - a);
      t.at[d] = t.weights.size();
      for (size_t k = a; k < b; k++) t.weights.push_back(static_cast<float>(tmp[k] / sum));
    }
    t.maxCount = std::max(t.maxCount, t.count[d]);
  }
  return t;
}

}  // namespace

Image resize(const Image& src, int w, int h) {
  if (src.empty() || w < 1 || h < 1) throw std::invalid_argument("imagepipe: empty size");
  const int c = src.channels;
  const bool alpha = c == 4;
  const Taps tx = taps(src.w, w);
  const Taps ty = taps(src.h, h);
  // Horizontally scaled source rows, premultiplied, in a ring: the rows one
  // destination row needs are a window that only moves down.
  const int ring = ty.maxCount + 1;
  std::vector<float> rows(static_cast<size_t>(ring) * w * c);
  std::vector<int> held(ring, -1);
  std::vector<float> line(static_cast<size_t>(src.w) * c);
  auto scaled = [&](int sy) -> const float* {
    int slot = sy % ring;
    float* out = rows.data() + static_cast<size_t>(slot) * w * c;
    if (held[slot] == sy) return out;
    const uint8_t* s = src.row(sy);
    for (int x = 0; x < src.w; x++) {
      const uint8_t* p = s + static_cast<size_t>(x) * c;
      float* q = line.data() + static_cast<size_t>(x) * c;
      if (alpha) {
        float a = p[3] / 255.0f;
        q[0] = p[0] * a;
        q[1] = p[1] * a;
        q[2] = p[2] * a;
        q[3] = p[3];
      } else {
        for (int k = 0; k < c; k++) q[k] = p[k];
      }
    }
    for (int dx = 0; dx < w; dx++) {
      const float* wt = tx.weights.data() + tx.at[dx];
      const float* in = line.data() + static_cast<size_t>(tx.first[dx]) * c;
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < tx.count[dx]; k++, in += c)
        for (int ch = 0; ch < c; ch++) acc[ch] += wt[k] * in[ch];
      for (int ch = 0; ch < c; ch++) out[static_cast<size_t>(dx) * c + ch] = acc[ch];
    }
    held[slot] = sy;
    return out;
  };
  auto to8 = [](float v) -> uint8_t {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<uint8_t>(v + 0.5f);
  };
  Image dst(w, h, c);
  std::vector<float> acc(static_cast<size_t>(w) * c);
  std::vector<const float*> in(ty.maxCount);
  for (int dy = 0; dy < h; dy++) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = ty.weights.data() + ty.at[dy];
    const int n = ty.count[dy];
    for (int k = 0; k < n; k++) in[k] = scaled(ty.first[dy] + k);
    for (int k = 0; k < n; k++) {
      const float* r = in[k];
      const float f = wt[k];
      for (size_t i = 0; i < acc.size(); i++) acc[i] += f * r[i];
    }
    uint8_t* o = dst.row(dy);
    for (int x = 0; x < w; x++) {
      const float* a = acc.data() + static_cast<size_t>(x) * c;
      uint8_t* q = o + static_cast<size_t>(x) * c;
      if (alpha) {
        float al = std::clamp(a[3], 0.0f, 255.0f);
        q[3] = to8(al);
        if (q[3] == 0) {
          q[0] = q[1] = q[2] = 0;
        } else {
          float k = 255.0f / al;
          for (int ch = 0; ch < 3; ch++) q[ch] = to8(std::min(a[ch], al) * k);
        }
      } else {
        for (int ch = 0; ch < c; ch++) q[ch] = to8(a[ch]);
      }
    }
  }
  return dst;
}

Image grayOnWhite(const Image& src) {
  if (src.channels == 1) return src;
  if (src.channels != 3 && src.channels != 4) throw std::invalid_argument("imagepipe: unknown channel count");
  Image out(src.w, src.h, 1);
  const size_t n = static_cast<size_t>(src.w) * src.h;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = src.px.data() + i * src.channels;
    uint32_t ch[3] = {p[0], p[1], p[2]};
    if (src.channels == 4)
      for (uint32_t& v : ch) v = (v * p[3] + 255u * (255u - p[3]) + 127u) / 255u;
    out.px[i] = static_cast<uint8_t>((19595u * ch[0] + 38470u * ch[1] + 7471u * ch[2] + (1u << 15)) >> 16);
  }
  return out;
}

const Image& fit(const Image& src, int side, Image& tmp) {
  int w, h;
  fitSize(src.w, src.h, side, w, h);
  if (w == src.w && h == src.h) return src;
  tmp = resize(src, w, h);
  return tmp;
}

// ---- storing

namespace {

bool safeSubdir(const std::string& s) {
  if (s.empty() || s.front() == '/' || s.find('\\') != std::string::npos || s.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Saved Save(std::string_view data, const std::string& uploads, const std::string& subdir) {
  if (!safeSubdir(subdir)) throw std::invalid_argument("папка для изображений не подходит: " + subdir);
  if (data.empty()) throw Error(kEmptyMsg);
  Image decoded = decode(data);
  const int o = exifOrientation(data);
  // The upright image is made once and serves both renditions.
  const Image upright = o >= 2 && o <= 8 ? orient(decoded, o) : std::move(decoded);
  std::string display, full;
  {
    Image tmp;
    display = encode(fit(upright, kDisplaySide, tmp), kDisplayQuality);
  }
  {
    Image tmp;
    full = encode(fit(upright, kFullSide, tmp), kFullQuality);
  }
  std::string dir = uploads;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/" + subdir;
  if (auto ec = platform::makeDirs(dir, 0755)) throw std::system_error(ec, "mkdir " + dir);
  const std::string id = mysqldb::NewID();
  const std::string name = id + ".webp", fullName = id + "@full.webp";
  for (const auto& [file, bytes] : {std::pair{name, &display}, std::pair{fullName, &full}})
    if (auto ec = platform::writeFile(dir + "/" + file, *bytes, 0644))
      throw std::system_error(ec, "write " + dir + "/" + file);
  Saved s;
  s.URL = "/uploads/" + subdir + "/" + name;
  s.FullURL = "/uploads/" + subdir + "/" + fullName;
  s.Bytes = static_cast<int64_t>(display.size());
  s.FullBytes = static_cast<int64_t>(full.size());
  return s;
}

}  // namespace imagepipe
