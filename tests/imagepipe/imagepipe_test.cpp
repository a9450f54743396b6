#include "imagepipe/imagepipe.h"
#include "imagepipe/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webp/mux.h>

#include <chrono>
#include <filesystem>

#include "imagepipe/fixtures.h"

namespace {

using namespace pipefix;
namespace fs = std::filesystem;

class Uploads {
 public:
  Uploads() {
    char tmpl[] = "/tmp/zk-pipe-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Uploads() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The stored file of a public path.
  std::string file(const std::string& url) const { return path_ + "/" + url.substr(std::string("/uploads/").size()); }

 private:
  std::string path_;
};

struct SizeCase {
  const char* name;
  std::string data;
  int dispW, dispH, fullW, fullH;
};

TEST(ImagePipe, RenditionSizesAreDecodedFromTheStoredFiles) {
  Uploads up;
  std::vector<SizeCase> cases = {
      {"4000x3000 jpeg", jpeg(4000, 3000), 900, 675, 1600, 1200},
      {"3000x4000 jpeg", jpeg(3000, 4000), 675, 900, 1200, 1600},
      {"900x900 png", png(solid(900, 900, 3, 9, 9, 9)), 900, 900, 900, 900},
      {"600x400 jpeg", jpeg(600, 400), 600, 400, 600, 400},
      {"1000x333 png", png(solid(1000, 333, 3, 200, 10, 10)), 900, 300, 1000, 333},
      {"10000x1 png", png(solid(10000, 1, 3, 1, 2, 3)), 900, 1, 1600, 1},
      {"gif", gif(2000, 1000, false), 900, 450, 1600, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imagepipe::Saved s = imagepipe::Save(c.data, up.path(), "products");
    ASSERT_EQ(s.URL.rfind("/uploads/products/", 0), 0u);
    ASSERT_EQ(s.FullURL, s.URL.substr(0, s.URL.size() - 5) + "@full.webp");
    std::string disp = readFile(up.file(s.URL)), full = readFile(up.file(s.FullURL));
    EXPECT_EQ(static_cast<int64_t>(disp.size()), s.Bytes);
    EXPECT_EQ(static_cast<int64_t>(full.size()), s.FullBytes);
    Webp d = readWebp(disp), f = readWebp(full);
    EXPECT_EQ(d.w, c.dispW);
    EXPECT_EQ(d.h, c.dispH);
    EXPECT_EQ(f.w, c.fullW);
    EXPECT_EQ(f.h, c.fullH);
    EXPECT_EQ(identify(up.file(s.URL)), std::to_string(c.dispW) + "x" + std::to_string(c.dispH));
    EXPECT_EQ(identify(up.file(s.FullURL)), std::to_string(c.fullW) + "x" + std::to_string(c.fullH));
    struct stat st {};
    ASSERT_EQ(::stat(up.file(s.URL).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);  // 0644, less what the umask takes
  }
}

// A 4000x3000 photo stored on its side (EXIF 6) with a red block in its
// stored top-left corner: upright, the block is at the top right.
TEST(ImagePipe, ExifSixTurnsThePhotoClockwise) {
  Uploads up;
  std::string data = withSegments(jpeg(4000, 3000, true), exifSegment(6));
  ASSERT_EQ(imagepipe::exifOrientation(data), 6);
  imagepipe::Saved s = imagepipe::Save(data, up.path(), "products");
  Webp d = readWebp(readFile(up.file(s.URL)));
  Webp f = readWebp(readFile(up.file(s.FullURL)));
  EXPECT_EQ(d.w, 675);
  EXPECT_EQ(d.h, 900);
  EXPECT_EQ(f.w, 1200);
  EXPECT_EQ(f.h, 1600);
  auto red = [](const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; };
  EXPECT_TRUE(red(d.at(d.w - 20, 20)));   // top right
  EXPECT_FALSE(red(d.at(20, 20)));        // top left
  EXPECT_FALSE(red(d.at(d.w - 20, d.h - 20)));
}

TEST(ImagePipe, OrientationTable) {
  std::string base = jpeg(8, 8);
  struct Case {
    const char* name;
    std::string data;
    int want;
  } cases[] = {
      {"none", base, 1},
      {"exif 3", withSegments(base, exifSegment(3)), 3},
      {"exif 8", withSegments(base, exifSegment(8)), 8},
      {"exif 0", withSegments(base, exifSegment(0)), 1},
      {"exif 9", withSegments(base, exifSegment(9)), 1},
      {"xmp then exif", withSegments(base, xmpSegment() + exifSegment(6)), 6},
      {"little-endian", withSegments(base, segment(0xE1, std::string("Exif\0\0", 6) + tiffWithOrientation(5, true))), 5},
      {"not II or MM", withSegments(base, segment(0xE1, std::string("Exif\0\0", 6) + "XX" + tiffWithOrientation(6).substr(2))), 1},
      {"directory beyond the data",
       withSegments(base, segment(0xE1, std::string("Exif\0\0", 6) + std::string("MM\0\x2a\x7f\0\0\0", 8) + "pad....")), 1},
      {"short app1 skipped", withSegments(base, segment(0xE1, std::string("Exif\0\0", 6) + "MM\0*\0\0\0\x08") + exifSegment(6)), 6},
      {"png with exif chunk", png(solid(4, 4, 3, 1, 1, 1)), 1},
      {"too short", "\xFF\xD8", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(imagepipe::exifOrientation(c.data), c.want);
  }
  EXPECT_THROW(imagepipe::tiffOrientation("MM\0*"), std::runtime_error);
  EXPECT_THROW(imagepipe::tiffOrientation("AB\0*\0\0\0\x08"), std::runtime_error);
  EXPECT_THROW(imagepipe::tiffOrientation(std::string("MM\0*\0\0\0\x20", 8)), std::runtime_error);
}

// EXIF in a PNG file is never looked at: the picture keeps its stored shape.
TEST(ImagePipe, PngExifIgnored) {
  Uploads up;
  std::string p = png(solid(1200, 600, 3, 50, 50, 50));
  std::string exif = pngChunk("eXIf", tiffWithOrientation(6));
  size_t iend = p.size() - 12;
  p = p.substr(0, iend) + exif + p.substr(iend);
  imagepipe::Saved s = imagepipe::Save(p, up.path(), "products");
  Webp d = readWebp(readFile(up.file(s.URL)));
  EXPECT_EQ(d.w, 900);
  EXPECT_EQ(d.h, 450);
}

TEST(ImagePipe, TransparencyKeptInBothCopies) {
  Uploads up;
  imagepipe::Image img = solid(2000, 1000, 4, 10, 20, 200, 255);
  for (int y = 0; y < img.h; y++)
    for (int x = 0; x < img.w / 2; x++) img.row(y)[x * 4 + 3] = 0;
  imagepipe::Saved s = imagepipe::Save(png(img), up.path(), "products");
  for (const std::string& url : {s.URL, s.FullURL}) {
    Webp w = readWebp(readFile(up.file(url)));
    EXPECT_TRUE(w.alpha);
    EXPECT_EQ(w.at(10, w.h / 2)[3], 0);
    EXPECT_EQ(w.at(w.w - 10, w.h / 2)[3], 255);
  }
  // A GIF's transparent colour too.
  imagepipe::Image g = imagepipe::decode(gif(40, 10, true));
  ASSERT_EQ(g.channels, 4);
  EXPECT_EQ(g.row(5)[0 * 4 + 3], 255);
  EXPECT_EQ(g.row(5)[39 * 4 + 3], 0);
}

TEST(ImagePipe, RefusedFormatsAndDamagedFiles) {
  Uploads up;
  std::string bmp = "BM" + std::string(60, '\0');
  std::string tiff = tiffWithOrientation(1);
  std::string heic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string(64, '\0');
  std::string cut = jpeg(300, 200);
  cut.resize(cut.size() / 2);
  std::string junkPng = png(solid(10, 10, 3, 1, 1, 1));
  junkPng[40] ^= 0x55;  // the image data's CRC no longer matches
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"bmp", bmp}, {"tiff", tiff}, {"heic", heic}, {"cut jpeg", cut}, {"broken png", junkPng}, {"text", "hello"}}) {
    SCOPED_TRACE(name);
    try {
      imagepipe::Save(data, up.path(), "products");
      ADD_FAILURE() << "saved";
    } catch (const imagepipe::Error& e) {
      EXPECT_EQ(e.Msg, imagepipe::kUnreadableMsg);
    }
  }
  try {
    imagepipe::Save("", up.path(), "products");
    ADD_FAILURE();
  } catch (const imagepipe::Error& e) {
    EXPECT_EQ(e.Msg, "Пустой файл изображения");
  }
  EXPECT_FALSE(fs::exists(up.path() + "/products")) << "nothing written for refused files";
}

// Headers that declare 30000 x 30000 pixels are refused from the header,
// before pixel memory is taken (a decode would need 2.7 GB).
TEST(ImagePipe, HugeDeclaredSizeRefusedFromTheHeader) {
  std::string p = png(solid(4, 4, 3, 1, 1, 1));
  std::string ihdr = p.substr(16, 13);
  auto put32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(ihdr, 0, 30000);
  put32(ihdr, 4, 30000);
  std::string bigPng = p.substr(0, 8) + pngChunk("IHDR", ihdr) + p.substr(33);

  std::string j = jpeg(16, 16);
  size_t sof = j.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  std::string bigJpeg = j;
  bigJpeg[sof + 5] = static_cast<char>(30000 >> 8);
  bigJpeg[sof + 6] = static_cast<char>(30000 & 0xFF);
  bigJpeg[sof + 7] = static_cast<char>(30000 >> 8);
  bigJpeg[sof + 8] = static_cast<char>(30000 & 0xFF);

  std::string g = gif(4, 4, false);
  for (int at : {6, 8}) {
    g[at] = static_cast<char>(30000 & 0xFF);
    g[at + 1] = static_cast<char>(30000 >> 8);
  }
  size_t desc = g.find(',');  // the image descriptor
  ASSERT_NE(desc, std::string::npos);
  for (size_t at : {desc + 5, desc + 7}) {
    g[at] = static_cast<char>(30000 & 0xFF);
    g[at + 1] = static_cast<char>(30000 >> 8);
  }

  for (const auto& [name, data] :
       std::vector<std::pair<std::string, std::string>>{{"png", bigPng}, {"jpeg", bigJpeg}, {"gif", g}}) {
    SCOPED_TRACE(name);
    int w = 0, h = 0;
    ASSERT_TRUE(imagepipe::headerSize(data, w, h));
    EXPECT_EQ(w, 30000);
    EXPECT_EQ(h, 30000);
    EXPECT_THROW(imagepipe::decode(data), imagepipe::Error);
  }
}

TEST(ImagePipe, SubfoldersNestedAndUnsafeOnesRefused) {
  Uploads up;
  std::string data = jpeg(20, 10);
  imagepipe::Saved s = imagepipe::Save(data, up.path(), "a/b");
  EXPECT_EQ(s.URL.rfind("/uploads/a/b/", 0), 0u);
  EXPECT_TRUE(fs::exists(up.path() + "/a/b/" + s.URL.substr(13)));
  struct stat st {};
  ASSERT_EQ(::stat((up.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
  for (const char* bad : {"../x", "a/../../x", "/abs", "a\\b", "..", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(imagepipe::Save(data, up.path(), bad), std::invalid_argument);
  }
}

// The first frame of an animated WebP is stored.
TEST(ImagePipe, AnimatedWebpGivesItsFirstFrame) {
  WebPAnimEncoderOptions opt;
  ASSERT_TRUE(WebPAnimEncoderOptionsInit(&opt));
  WebPAnimEncoder* enc = WebPAnimEncoderNew(64, 32, &opt);
  ASSERT_NE(enc, nullptr);
  WebPConfig cfg;
  WebPConfigInit(&cfg);
  cfg.lossless = 1;
  int ts = 0;
  for (uint8_t red : {250, 5}) {
    imagepipe::Image fr = solid(64, 32, 4, red, 0, 0, 255);
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = 64;
    pic.height = 32;
    pic.use_argb = 1;
    WebPPictureImportRGBA(&pic, fr.px.data(), 64 * 4);
    ASSERT_TRUE(WebPAnimEncoderAdd(enc, &pic, ts, &cfg));
    WebPPictureFree(&pic);
    ts += 100;
  }
  WebPAnimEncoderAdd(enc, nullptr, ts, nullptr);
  WebPData out;
  WebPDataInit(&out);
  ASSERT_TRUE(WebPAnimEncoderAssemble(enc, &out));
  std::string data(reinterpret_cast<const char*>(out.bytes), out.size);
  WebPDataClear(&out);
  WebPAnimEncoderDelete(enc);

  imagepipe::Image img = imagepipe::decode(data);
  EXPECT_EQ(img.w, 64);
  EXPECT_EQ(img.h, 32);
  EXPECT_GT(img.row(10)[4 * 10], 200);
}

TEST(ImagePipe, OrientAndFitPieces) {
  // A 3 x 2 picture with distinct grey values.
  imagepipe::Image g(3, 2, 1);
  for (int i = 0; i < 6; i++) g.px[i] = static_cast<uint8_t>(i);
  auto at = [](const imagepipe::Image& im, int x, int y) { return im.row(y)[x]; };
  struct Case {
    int o, w, h;
    std::vector<uint8_t> px;
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.o);
    imagepipe::Image r = imagepipe::orient(g, c.o);
    ASSERT_EQ(r.w, c.w);
    ASSERT_EQ(r.h, c.h);
    EXPECT_EQ(r.px, c.px);
  }
  (void)at;
  int w, h;
  imagepipe::fitSize(1000, 333, 900, w, h);
  EXPECT_EQ(w, 900);
  EXPECT_EQ(h, 300);
  imagepipe::fitSize(10000, 1, 900, w, h);
  EXPECT_EQ(h, 1);
  imagepipe::fitSize(900, 900, 900, w, h);
  EXPECT_EQ(w, 900);
  // fit gives the source itself when it fits.
  imagepipe::Image tmp;
  EXPECT_EQ(&imagepipe::fit(g, 10, tmp), &g);
  // A flat colour stays flat through the filter (weights sum to one).
  imagepipe::Image flat = solid(300, 200, 3, 77, 140, 201);
  imagepipe::Image small = imagepipe::resize(flat, 97, 61);
  for (size_t i = 0; i < small.px.size(); i += 3) {
    ASSERT_EQ(small.px[i], 77);
    ASSERT_EQ(small.px[i + 1], 140);
    ASSERT_EQ(small.px[i + 2], 201);
  }
}

// The JPEG encoder that receipt pictures use: grey and colour, read back.
TEST(ImagePipe, JpegEncoderRoundTrip) {
  Uploads up;
  imagepipe::Image grey = solid(720, 300, 1, 128, 0, 0);
  std::string j = imagepipe::encodeJPEG(grey, 85);
  imagepipe::Image back = imagepipe::decode(j);
  EXPECT_EQ(back.w, 720);
  EXPECT_EQ(back.h, 300);
  EXPECT_NEAR(back.row(150)[300 * 3], 128, 3);
  std::string path = up.path() + "/g.jpg";
  std::ofstream(path, std::ios::binary) << j;
  EXPECT_EQ(identify(path), "720x300");
  imagepipe::Image rgba = solid(10, 10, 4, 0, 0, 0, 0);  // fully transparent: white
  imagepipe::Image w = imagepipe::decode(imagepipe::encodeJPEG(rgba, 90));
  EXPECT_GT(w.px[0], 250);
}

}  // namespace

TEST(ImagePipe, GrayPicturesAndText) {
  // Colour, transparency and gray onto white as gray levels.
  imagepipe::Image rgba(4, 1, 4);
  const uint8_t px[] = {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 0, 128};
  std::copy(std::begin(px), std::end(px), rgba.px.begin());
  const imagepipe::Image g = imagepipe::grayOnWhite(rgba);
  ASSERT_EQ(g.channels, 1);
  EXPECT_EQ(std::vector<uint8_t>(g.px.begin(), g.px.end()), (std::vector<uint8_t>{0, 255, 255, 165}));
  EXPECT_EQ(imagepipe::grayOnWhite(g).px, g.px);

  // Text drawn into a gray canvas with the built-in fonts, encoded as gray JPEG.
  imagepipe::Image c = imagepipe::grayCanvas(200, 40);
  imagepipe::fillRect(c, -5, 35, 500, 99, 0);  // clipped to the picture
  imagepipe::Face face(imagepipe::docFonts().reg, 20);
  face.draw(c, 4, face.ascent(), "Итого ₸", 0);
  int ink = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < c.w; ++x) ink += c.row(y)[x] < 128;
  EXPECT_GT(ink, 50);
  EXPECT_EQ(c.row(39)[199], 0);
  EXPECT_EQ(c.row(34)[0], 255);
  EXPECT_GT(face.measure("Итого ₸"), face.measure("Итого"));
  EXPECT_TRUE(imagepipe::hasGlyph(*imagepipe::docFonts().reg, U'\u20B8'));
  const imagepipe::Image back = imagepipe::decode(imagepipe::encodeJPEG(c, 90));
  EXPECT_EQ(back.w, 200);
  EXPECT_EQ(back.h, 40);
  imagepipe::Image colour(2, 2, 3);
  EXPECT_THROW(face.draw(colour, 0, 0, "x", 0), std::invalid_argument);
}
