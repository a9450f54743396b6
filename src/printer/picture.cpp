#include "printer/picture.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace printer {

namespace {

Picture decodePng(std::string_view bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    throw PictureError(std::string("png: ") + img.message);
  img.format = PNG_FORMAT_RGBA;
  Picture p;
  p.w = static_cast<int>(img.width);
  p.h = static_cast<int>(img.height);
  p.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) {
    const std::string msg = img.message;
    png_image_free(&img);
    throw PictureError("png: " + msg);
  }
  return p;
}

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

Picture decodeJpeg(std::string_view bytes) {
  jpeg_decompress_struct d;
  JpegErr err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegQuiet;
  Picture p;
  std::vector<std::uint8_t> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    throw PictureError(std::string("jpeg: ") + err.text);
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  p.w = static_cast<int>(d.output_width);
  p.h = static_cast<int>(d.output_height);
  p.rgba.assign(static_cast<std::size_t>(p.w) * p.h * 4, 255);
  row.resize(static_cast<std::size_t>(p.w) * 3);
  while (d.output_scanline < d.output_height) {
    const int y = static_cast<int>(d.output_scanline);
    JSAMPROW rp = row.data();
    jpeg_read_scanlines(&d, &rp, 1);
    std::uint8_t* out = p.rgba.data() + static_cast<std::size_t>(y) * p.w * 4;
    for (int x = 0; x < p.w; ++x) {
      out[x * 4] = row[x * 3];
      out[x * 4 + 1] = row[x * 3 + 1];
      out[x * 4 + 2] = row[x * 3 + 2];
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return p;
}

Picture decodeWebp(std::string_view bytes) {
  int w = 0, h = 0;
  std::uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h);
  if (!px) throw PictureError("webp: invalid format");
  Picture p;
  p.w = w;
  p.h = h;
  p.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
  WebPFree(px);
  return p;
}

double catmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// The source taps and weights of each destination position along one axis.
struct Taps {
  int from = 0;
  std::vector<double> w;
};

std::vector<Taps> axisTaps(int srcLen, int dstLen) {
  const double scale = static_cast<double>(srcLen) / dstLen;
  const double half = scale > 1 ? 2 * scale : 2;
  const double argScale = scale > 1 ? 1 / scale : 1;
  std::vector<Taps> out(static_cast<std::size_t>(dstLen));
  for (int d = 0; d < dstLen; ++d) {
    const double center = (d + 0.5) * scale;
    const int i = std::max(0, static_cast<int>(std::floor(center - half)));
    const int j = std::min(srcLen, static_cast<int>(std::ceil(center + half)));
    Taps& t = out[static_cast<std::size_t>(d)];
    t.from = i;
    double total = 0;
    for (int k = i; k < j; ++k) {
      const double wt = catmullRom((k - center + 0.5) * argScale);
      t.w.push_back(wt);
      total += wt;
    }
    if (total != 0)
      for (double& wt : t.w) wt /= total;
  }
  return out;
}

}  // namespace

Picture decodePicture(std::string_view b) {
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return decodePng(b);
  if (b.size() >= 3 && std::memcmp(b.data(), "\xff\xd8\xff", 3) == 0) return decodeJpeg(b);
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return decodeWebp(b);
  throw PictureError("image: unknown format");
}

std::vector<std::uint8_t> grayOnWhite(const Picture& src, int w, int h) {
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(w) * h, 255);
  if (w <= 0 || h <= 0 || src.w <= 0 || src.h <= 0) return gray;
  // Premultiplied 16-bit channels.
  std::vector<double> pre(static_cast<std::size_t>(src.w) * src.h * 4);
  for (std::size_t i = 0; i < pre.size() / 4; ++i) {
    const double a = src.rgba[i * 4 + 3] * 257.0;
    for (int c = 0; c < 3; ++c) pre[i * 4 + c] = src.rgba[i * 4 + c] * 257.0 * a / 65535.0;
    pre[i * 4 + 3] = a;
  }
  const std::vector<Taps> xs = axisTaps(src.w, w), ys = axisTaps(src.h, h);
  // Horizontal pass into src.h × w, then vertical.
  std::vector<double> mid(static_cast<std::size_t>(src.h) * w * 4, 0);
  for (int y = 0; y < src.h; ++y)
    for (int x = 0; x < w; ++x) {
      const Taps& t = xs[static_cast<std::size_t>(x)];
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.w.size(); ++k) {
        const double* s = &pre[(static_cast<std::size_t>(y) * src.w + t.from + k) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * t.w[k];
      }
      double* m = &mid[(static_cast<std::size_t>(y) * w + x) * 4];
      for (int c = 0; c < 4; ++c) m[c] = acc[c];
    }
  for (int y = 0; y < h; ++y) {
    const Taps& t = ys[static_cast<std::size_t>(y)];
    for (int x = 0; x < w; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.w.size(); ++k) {
        const double* m = &mid[((t.from + k) * static_cast<std::size_t>(w) + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += m[c] * t.w[k];
      }
      for (double& v : acc) v = std::clamp(v, 0.0, 65535.0);
      const double a = acc[3];
      std::uint32_t ch[3];
      for (int c = 0; c < 3; ++c) {
        const double v = std::min(acc[c], a) + 65535.0 * (65535.0 - a) / 65535.0;
        ch[c] = static_cast<std::uint32_t>(std::clamp(v, 0.0, 65535.0));
      }
      gray[static_cast<std::size_t>(y) * w + x] =
          static_cast<std::uint8_t>((19595u * ch[0] + 38470u * ch[1] + 7471u * ch[2] + (1u << 15)) >> 24);
    }
  }
  return gray;
}

std::string packDots(const std::vector<std::uint8_t>& gray, int w, int h) {
  const int rowBytes = (w + 7) / 8;
  std::string out(static_cast<std::size_t>(rowBytes) * h, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (gray[static_cast<std::size_t>(y) * w + x] < 128)
        out[static_cast<std::size_t>(y) * rowBytes + x / 8] =
            static_cast<char>(out[static_cast<std::size_t>(y) * rowBytes + x / 8] | (0x80 >> (x % 8)));
  return out;
}

}  // namespace printer
