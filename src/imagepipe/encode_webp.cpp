// The encoders: lossy WebP for stored photos, baseline JPEG for pictures
// sent elsewhere (receipt pictures).
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <webp/encode.h>

#include "imagepipe/imagepipe.h"

namespace imagepipe {

std::string encode(const Image& img, int quality) {
  if (img.empty() || (img.channels != 1 && img.channels != 3 && img.channels != 4)) throw Error(kUnreadableMsg);
  WebPConfig cfg;
  if (!WebPConfigInit(&cfg)) throw Error(kUnreadableMsg);
  cfg.quality = static_cast<float>(quality);
  cfg.method = 4;
  cfg.lossless = 0;
  cfg.exact = 0;
  if (!WebPValidateConfig(&cfg)) throw Error(kUnreadableMsg);

  WebPPicture pic;
  if (!WebPPictureInit(&pic)) throw Error(kUnreadableMsg);
  pic.width = img.w;
  pic.height = img.h;
  int imported = 0;
  if (img.channels == 4) {
    imported = WebPPictureImportRGBA(&pic, img.px.data(), img.w * 4);
  } else if (img.channels == 3) {
    imported = WebPPictureImportRGB(&pic, img.px.data(), img.w * 3);
  } else {
    std::vector<uint8_t> rgb(static_cast<size_t>(img.w) * img.h * 3);
    for (size_t i = 0; i < img.px.size(); i++) rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = img.px[i];
    imported = WebPPictureImportRGB(&pic, rgb.data(), img.w * 3);
  }
  if (!imported) {
    WebPPictureFree(&pic);
    throw Error(kUnreadableMsg);
  }
  WebPMemoryWriter wr;
  WebPMemoryWriterInit(&wr);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &wr;
  int good = WebPEncode(&cfg, &pic);
  WebPPictureFree(&pic);
  std::string out;
  if (good) out.assign(reinterpret_cast<const char*>(wr.mem), wr.size);
  WebPMemoryWriterClear(&wr);
  if (!good) throw Error(kUnreadableMsg);
  return out;
}

namespace {

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }

// longjmp lands here; the rows to write belong to the caller.
bool jpegWrite(jpeg_compress_struct* ci, JpegErr* err, const Image* img, const uint8_t* rgb, int quality,
               unsigned char** buf, unsigned long* size) {
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(ci);
    return false;
  }
  jpeg_create_compress(ci);
  jpeg_mem_dest(ci, buf, size);
  ci->image_width = static_cast<JDIMENSION>(img->w);
  ci->image_height = static_cast<JDIMENSION>(img->h);
  const bool grey = img->channels == 1;
  ci->input_components = grey ? 1 : 3;
  ci->in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(ci);
  jpeg_set_quality(ci, quality, TRUE);
  jpeg_start_compress(ci, TRUE);
  const size_t stride = static_cast<size_t>(img->w) * ci->input_components;
  const uint8_t* base = rgb ? rgb : img->px.data();
  while (ci->next_scanline < ci->image_height) {
    JSAMPROW r = const_cast<JSAMPROW>(base + stride * ci->next_scanline);
    jpeg_write_scanlines(ci, &r, 1);
  }
  jpeg_finish_compress(ci);
  jpeg_destroy_compress(ci);
  return true;
}

}  // namespace

std::string encodeJPEG(const Image& img, int quality) {
  if (img.empty() || (img.channels != 1 && img.channels != 3 && img.channels != 4))
    throw std::runtime_error("JPEG: пустое изображение");
  std::vector<uint8_t> rgb;
  if (img.channels == 4) {  // over white
    rgb.resize(static_cast<size_t>(img.w) * img.h * 3);
    for (size_t i = 0, n = static_cast<size_t>(img.w) * img.h; i < n; i++) {
      const uint8_t* p = img.px.data() + i * 4;
      for (int k = 0; k < 3; k++) rgb[i * 3 + k] = static_cast<uint8_t>((p[k] * p[3] + 255 * (255 - p[3]) + 127) / 255);
    }
  }
  jpeg_compress_struct ci;
  JpegErr err;
  ci.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  bool good = jpegWrite(&ci, &err, &img, rgb.empty() ? nullptr : rgb.data(), std::clamp(quality, 1, 100), &buf, &size);
  std::string out;
  if (good && buf) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!good) throw std::runtime_error("JPEG: кодирование не удалось");
  return out;
}

}  // namespace imagepipe
