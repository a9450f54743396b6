// Decoding of the four accepted formats, each recognised by its leading
// bytes. Every decoder reads the declared size from the header first and
// refuses a picture above kMaxPixels before it takes pixel memory.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// libjpeg needs FILE and size_t declared before its header.
#include <jpeglib.h>
#include <jerror.h>
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "imagepipe/imagepipe.h"

namespace imagepipe {

namespace {

enum class Kind { None, Jpeg, Png, Gif, Webp };

Kind kindOf(std::string_view d) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return Kind::Jpeg;
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Kind::Png;
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return Kind::Gif;
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return Kind::Webp;
  return Kind::None;
}

[[noreturn]] void unreadable() { throw Error(kUnreadableMsg); }

bool tooLarge(int64_t w, int64_t h) { return w <= 0 || h <= 0 || w * h > kMaxPixels; }

// ---- JPEG

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool truncated = false;
};

void jpegExit(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1);
}

void jpegMessage(j_common_ptr c, int level) {
  // A file cut short is damaged; other warnings (extra bytes between
  // markers and the like) are the usual slips of cameras and are passed.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErr*>(c->err)->truncated = true;
}

// Runs the decompression; longjmp lands here, so no object with a
// destructor lives in this frame (the image belongs to the caller).
bool jpegRun(jpeg_decompress_struct* ci, JpegErr* err, std::string_view d, Image* out, bool headerOnly) {
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  jpeg_create_decompress(ci);
  jpeg_mem_src(ci, reinterpret_cast<const unsigned char*>(d.data()), static_cast<unsigned long>(d.size()));
  if (jpeg_read_header(ci, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  if (headerOnly) {
    out->w = static_cast<int>(ci->image_width);
    out->h = static_cast<int>(ci->image_height);
    jpeg_destroy_decompress(ci);
    return true;
  }
  if (tooLarge(ci->image_width, ci->image_height)) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  const bool cmyk = ci->jpeg_color_space == JCS_CMYK || ci->jpeg_color_space == JCS_YCCK;
  ci->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(ci);
  const int w = static_cast<int>(ci->output_width), h = static_cast<int>(ci->output_height);
  out->w = w;
  out->h = h;
  out->channels = 3;
  out->px.assign(static_cast<size_t>(w) * h * 3, 0);
  if (cmyk) {
    // One CMYK row at a time into a row of libjpeg's own pool (freed with
    // the decompressor), converted into the RGB image.
    const bool inverted = ci->saw_Adobe_marker;
    unsigned char* row4 = static_cast<unsigned char*>(
        (*ci->mem->alloc_small)(reinterpret_cast<j_common_ptr>(ci), JPOOL_IMAGE, static_cast<size_t>(w) * 4));
    while (ci->output_scanline < ci->output_height) {
      int y = static_cast<int>(ci->output_scanline);
      JSAMPROW rp = row4;
      jpeg_read_scanlines(ci, &rp, 1);
      uint8_t* o = out->row(y);
      for (int x = 0; x < w; x++) {
        int c = row4[x * 4], m = row4[x * 4 + 1], yy = row4[x * 4 + 2], k = row4[x * 4 + 3];
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        o[x * 3] = static_cast<uint8_t>(c * k / 255);
        o[x * 3 + 1] = static_cast<uint8_t>(m * k / 255);
        o[x * 3 + 2] = static_cast<uint8_t>(yy * k / 255);
      }
    }
  } else {
    while (ci->output_scanline < ci->output_height) {
      JSAMPROW rp = out->row(static_cast<int>(ci->output_scanline));
      jpeg_read_scanlines(ci, &rp, 1);
    }
  }
  jpeg_finish_decompress(ci);
  jpeg_destroy_decompress(ci);
  return !err->truncated;
}

bool jpegDecode(std::string_view d, Image& out, bool headerOnly) {
  jpeg_decompress_struct ci;
  JpegErr err;
  ci.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  err.mgr.emit_message = jpegMessage;
  return jpegRun(&ci, &err, d, &out, headerOnly);
}

// ---- PNG (libpng's simplified reader keeps its own error handling)

bool pngDecode(std::string_view d, Image& out, bool headerOnly) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, d.data(), d.size())) return false;
  if (headerOnly) {
    out.w = static_cast<int>(img.width);
    out.h = static_cast<int>(img.height);
    png_image_free(&img);
    return true;
  }
  if (tooLarge(img.width, img.height)) {
    png_image_free(&img);
    return false;
  }
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  out = Image(static_cast<int>(img.width), static_cast<int>(img.height), alpha ? 4 : 3);
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  return true;
}

// ---- GIF: the first frame, as its own rectangle

struct GifSrc {
  std::string_view d;
  size_t pos = 0;
};

int gifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<GifSrc*>(g->UserData);
  size_t k = std::min(static_cast<size_t>(n), s->d.size() - s->pos);
  std::memcpy(buf, s->d.data() + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

struct GifCloser {
  GifFileType* g;
  ~GifCloser() {
    if (g) {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  }
};

bool gifDecode(std::string_view d, Image& out, bool headerOnly) {
  GifSrc src{d};
  int e = 0;
  GifFileType* g = DGifOpen(&src, gifRead, &e);
  if (!g) return false;
  GifCloser closer{g};
  if (headerOnly) {
    out.w = g->SWidth;
    out.h = g->SHeight;
    return true;
  }
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(g, &rt) == GIF_ERROR) return false;
    if (rt == TERMINATE_RECORD_TYPE) return false;  // no picture at all
    if (rt == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return false;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return false;
      }
      continue;
    }
    if (rt != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return false;
    const GifImageDesc& desc = g->Image;
    const int w = desc.Width, h = desc.Height;
    if (tooLarge(w, h)) return false;
    const ColorMapObject* cm = desc.ColorMap ? desc.ColorMap : g->SColorMap;
    if (!cm) return false;
    std::vector<GifPixelType> idx(static_cast<size_t>(w) * h);
    if (desc.Interlace) {
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++)
        for (int y = start[pass]; y < h; y += step[pass])
          if (DGifGetLine(g, idx.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) return false;
    } else {
      for (int y = 0; y < h; y++)
        if (DGifGetLine(g, idx.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) return false;
    }
    const bool alpha = transparent >= 0;
    out = Image(w, h, alpha ? 4 : 3);
    const int c = out.channels;
    for (size_t i = 0; i < idx.size(); i++) {
      int k = idx[i];
      uint8_t* q = out.px.data() + i * c;
      if (alpha && k == transparent) {
        q[0] = q[1] = q[2] = q[3] = 0;
        continue;
      }
      if (k >= cm->ColorCount) return false;  // an index outside the palette
      q[0] = cm->Colors[k].Red;
      q[1] = cm->Colors[k].Green;
      q[2] = cm->Colors[k].Blue;
      if (alpha) q[3] = 255;
    }
    return true;
  }
}

// ---- WebP (an animation gives its first frame)

bool webpDecode(std::string_view d, Image& out, bool headerOnly) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &f) != VP8_STATUS_OK) return false;
  if (headerOnly) {
    out.w = f.width;
    out.h = f.height;
    return true;
  }
  if (tooLarge(f.width, f.height)) return false;
  if (f.has_animation) {
    WebPData wd{reinterpret_cast<const uint8_t*>(d.data()), d.size()};
    WebPAnimDecoderOptions opt;
    if (!WebPAnimDecoderOptionsInit(&opt)) return false;
    opt.color_mode = MODE_RGBA;
    opt.use_threads = 0;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opt);
    if (!dec) return false;
    WebPAnimInfo info;
    uint8_t* buf = nullptr;
    int ts = 0;
    bool good = WebPAnimDecoderGetInfo(dec, &info) && !tooLarge(info.canvas_width, info.canvas_height) &&
                WebPAnimDecoderHasMoreFrames(dec) && WebPAnimDecoderGetNext(dec, &buf, &ts);
    if (good) {
      out = Image(static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height), 4);
      std::memcpy(out.px.data(), buf, out.px.size());
    }
    WebPAnimDecoderDelete(dec);
    return good;
  }
  const int c = f.has_alpha ? 4 : 3;
  out = Image(f.width, f.height, c);
  const auto* in = reinterpret_cast<const uint8_t*>(d.data());
  const int stride = f.width * c;
  uint8_t* r = c == 4 ? WebPDecodeRGBAInto(in, d.size(), out.px.data(), out.px.size(), stride)
                      : WebPDecodeRGBInto(in, d.size(), out.px.data(), out.px.size(), stride);
  return r != nullptr;
}

bool run(std::string_view d, Image& out, bool headerOnly) {
  switch (kindOf(d)) {
    case Kind::Jpeg: return jpegDecode(d, out, headerOnly);
    case Kind::Png: return pngDecode(d, out, headerOnly);
    case Kind::Gif: return gifDecode(d, out, headerOnly);
    case Kind::Webp: return webpDecode(d, out, headerOnly);
    case Kind::None: break;
  }
  return false;
}

}  // namespace

std::string_view formatOf(std::string_view data) {
  switch (kindOf(data)) {
    case Kind::Jpeg: return "jpeg";
    case Kind::Png: return "png";
    case Kind::Gif: return "gif";
    case Kind::Webp: return "webp";
    case Kind::None: break;
  }
  return "";
}

bool headerSize(std::string_view data, int& w, int& h) {
  Image hdr;
  if (!run(data, hdr, true)) return false;
  w = hdr.w;
  h = hdr.h;
  return true;
}

Image decode(std::string_view data) {
  Image out;
  if (!run(data, out, false) || out.empty()) unreadable();
  return out;
}

}  // namespace imagepipe
