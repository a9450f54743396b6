#pragma once
// Picture fixtures made with the codec libraries (JPEG through our encoder
// over libjpeg, PNG with libpng, GIF with giflib, WebP with libwebp), EXIF
// segments written by hand, and a reader of stored WebP files.
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imagepipe/imagepipe.h"

namespace pipefix {

using imagepipe::Image;

// An image of one colour, with a marked top-left block (red) of a tenth of
// each side when mark is set.
inline Image solid(int w, int h, int channels, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255, bool mark = false) {
  Image img(w, h, channels);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.row(y) + static_cast<size_t>(x) * channels;
      bool m = mark && x < w / 10 && y < h / 10;
      if (channels == 1) {
        p[0] = m ? 0 : r;
        continue;
      }
      p[0] = m ? 255 : r;
      p[1] = m ? 0 : g;
      p[2] = m ? 0 : b;
      if (channels == 4) p[3] = a;
    }
  return img;
}

inline std::string jpeg(int w, int h, bool mark = false) {
  return imagepipe::encodeJPEG(solid(w, h, 3, 40, 160, 40, 255, mark), 80);
}

inline std::string png(const Image& img) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.w;
  pi.height = img.h;
  pi.format = img.channels == 4 ? PNG_FORMAT_RGBA : img.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.px.data(), 0, nullptr)) throw std::runtime_error("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.px.data(), 0, nullptr)) throw std::runtime_error("png");
  out.resize(size);
  return out;
}

// A PNG chunk with its length and CRC.
inline std::string pngChunk(const std::string& type, const std::string& data) {
  std::string c;
  uint32_t n = static_cast<uint32_t>(data.size());
  c += static_cast<char>(n >> 24);
  c += static_cast<char>(n >> 16);
  c += static_cast<char>(n >> 8);
  c += static_cast<char>(n);
  std::string body = type + data;
  c += body;
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  c += static_cast<char>(crc >> 24);
  c += static_cast<char>(crc >> 16);
  c += static_cast<char>(crc >> 8);
  c += static_cast<char>(crc);
  return c;
}

// A TIFF structure (big-endian) with one directory entry: Orientation.
inline std::string tiffWithOrientation(int o, bool little = false) {
  std::string t;
  auto put16 = [&](int v) {
    if (little) {
      t += static_cast<char>(v & 0xFF);
      t += static_cast<char>((v >> 8) & 0xFF);
    } else {
      t += static_cast<char>((v >> 8) & 0xFF);
      t += static_cast<char>(v & 0xFF);
    }
  };
  auto put32 = [&](uint32_t v) {
    if (little) {
      for (int i = 0; i < 4; i++) t += static_cast<char>((v >> (8 * i)) & 0xFF);
    } else {
      for (int i = 3; i >= 0; i--) t += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  t += little ? "II" : "MM";
  put16(42);
  put32(8);
  put16(1);       // one entry
  put16(0x0112);  // Orientation
  put16(3);       // SHORT
  put32(1);
  put16(o);
  put16(0);
  put32(0);  // no next directory
  return t;
}

// A JPEG marker segment.
inline std::string segment(unsigned marker, const std::string& payload) {
  std::string s;
  s += static_cast<char>(0xFF);
  s += static_cast<char>(marker);
  size_t len = payload.size() + 2;
  s += static_cast<char>(len >> 8);
  s += static_cast<char>(len & 0xFF);
  return s + payload;
}

inline std::string exifSegment(int o) { return segment(0xE1, std::string("Exif\0\0", 6) + tiffWithOrientation(o)); }
inline std::string xmpSegment() {
  return segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta orientation='8'/>");
}

// The JPEG with the segments inserted right after its SOI marker.
inline std::string withSegments(const std::string& jpegData, const std::string& segs) {
  return jpegData.substr(0, 2) + segs + jpegData.substr(2);
}

inline std::string gif(int w, int h, bool transparent) {
  struct Sink {
    std::string out;
  } sink;
  auto wr = [](GifFileType* g, const GifByteType* b, int n) -> int {
    static_cast<Sink*>(g->UserData)->out.append(reinterpret_cast<const char*>(b), n);
    return n;
  };
  int err = 0;
  GifFileType* g = EGifOpen(&sink, wr, &err);
  GifColorType colors[2] = {{200, 30, 30}, {0, 0, 255}};
  ColorMapObject* cm = GifMakeMapObject(2, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 1, 0, cm);
  if (transparent) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = 1;
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  }
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> line(w);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) line[x] = x < w / 2 ? 0 : 1;
    EGifPutLine(g, line.data(), w);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(cm);
  return sink.out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A WebP file decoded by libwebp: size and RGBA pixels.
struct Webp {
  int w = 0, h = 0;
  bool alpha = false;
  std::vector<uint8_t> rgba;
  const uint8_t* at(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * w + x) * 4; }
};

inline Webp readWebp(const std::string& bytes) {
  Webp out;
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) != VP8_STATUS_OK)
    throw std::runtime_error("not webp");
  out.alpha = f.has_alpha;
  uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out.w, &out.h);
  if (!px) throw std::runtime_error("webp decode");
  out.rgba.assign(px, px + static_cast<size_t>(out.w) * out.h * 4);
  WebPFree(px);
  return out;
}

// ImageMagick's view of a file: "<width>x<height>" ("" when it cannot read it).
inline std::string identify(const std::string& path) {
  std::string cmd = "identify -format '%wx%h' '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  return std::string(buf, n);
}

}  // namespace pipefix
