#pragma once
// The image pipeline: one uploaded photo (JPEG, PNG, GIF or WebP bytes) is
// decoded, turned upright by its EXIF orientation, scaled down and written
// as two WebP files (a 900 px display copy and a 1600 px full copy) into the
// uploads folder. The pieces are public on their own as well: decoding,
// turning, scaling (Catmull-Rom) and encoding to WebP or JPEG, so that other
// features (receipt pictures, labels) draw and encode with the same code.
//
// The codec libraries stay inside this package's .cpp files; this header
// knows only its own pixel buffer.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace imagepipe {

// An 8-bit image, rows top to bottom without padding. channels: 1 (grey),
// 3 (RGB) or 4 (RGBA, straight alpha).
struct Image {
  int w = 0;
  int h = 0;
  int channels = 0;
  std::vector<uint8_t> px;  // w * h * channels bytes

  Image() = default;
  Image(int w, int h, int channels);  // all bytes 0
  bool empty() const { return w <= 0 || h <= 0; }
  uint8_t* row(int y) { return px.data() + static_cast<size_t>(y) * w * channels; }
  const uint8_t* row(int y) const { return px.data() + static_cast<size_t>(y) * w * channels; }
};

// A failure meant for the user: its text is shown unchanged.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg), Msg(msg) {}
  std::string Msg;
};

inline constexpr const char* kEmptyMsg = "Пустой файл изображения";
inline constexpr const char* kUnreadableMsg =
    "Не удалось прочитать изображение — сохраните фото как JPG и попробуйте снова";

// The largest picture decoded: a file whose header declares more pixels is
// refused as unreadable before any pixel memory is taken.
inline constexpr int64_t kMaxPixels = 50'000'000;

// The result of Save: public paths ("/uploads/<subdir>/<id>.webp" and
// "/uploads/<subdir>/<id>@full.webp") and the files' sizes.
struct Saved {
  std::string URL;
  std::string FullURL;
  int64_t Bytes = 0;
  int64_t FullBytes = 0;
};

// The two renditions of a stored photo.
inline constexpr int kDisplaySide = 900;
inline constexpr int kDisplayQuality = 76;
inline constexpr int kFullSide = 1600;
inline constexpr int kFullQuality = 85;

// Decodes, turns, scales and writes both copies below uploads/subdir
// (folders 0755, files 0644). Empty data and undecodable data throw Error;
// a subfolder that is absolute or holds ".." or "\" throws
// std::invalid_argument before anything is read or written; file-system
// failures throw std::system_error (a display copy written before a failed
// full copy stays).
Saved Save(std::string_view data, const std::string& uploads, const std::string& subdir);

// The picture in data, recognised by its leading bytes: JPEG, PNG, GIF (its
// first frame) or WebP (an animation: its first frame). Anything else, a
// damaged file or one above kMaxPixels throws Error (kUnreadableMsg). The
// result has 3 channels, or 4 when the file has transparency.
Image decode(std::string_view data);

// The format the leading bytes name: "jpeg", "png", "gif", "webp", or ""
// for anything else.
std::string_view formatOf(std::string_view data);

// The width and height a file's header declares, without decoding its
// pixels; false for data that is none of the four formats or whose header
// does not read.
bool headerSize(std::string_view data, int& w, int& h);

// The EXIF orientation (1..8) of JPEG data; 1 when there is none or it does
// not read. Other formats always give 1.
int exifOrientation(std::string_view data);
// The Orientation tag of a TIFF structure's first directory (1 when absent
// or out of range); throws std::runtime_error for a structure that is not
// one.
int tiffOrientation(std::string_view tiff);

// The image turned upright for an EXIF orientation; 1 or a value outside
// 2..8 gives a plain copy.
Image orient(const Image& src, int orientation);

// The size that keeps the aspect and fits both sides within side (each side
// at least 1); the source's own size when it fits already.
void fitSize(int w, int h, int side, int& outW, int& outH);

// The source scaled to exactly w × h with the Catmull-Rom kernel (widened
// when shrinking so that every source pixel counts), alpha kept
// (premultiplied while filtering). Same channel count as the source.
Image resize(const Image& src, int w, int h);

// The image scaled down so that neither side exceeds side: src itself
// (never copied, never enlarged) when it fits, else tmp filled by resize
// and returned.
const Image& fit(const Image& src, int side, Image& tmp);

// The picture laid over opaque white as 8-bit gray levels (one channel):
// the luma (19595 R + 38470 G + 7471 B + 32768) >> 16 of each pixel. A gray
// picture comes back as a copy.
Image grayOnWhite(const Image& src);

// Lossy WebP (quality 0..100, method 4, transparent pixels' colour not
// kept): the whole RIFF file. Throws Error (kUnreadableMsg) when libwebp
// refuses.
std::string encode(const Image& img, int quality);

// Baseline JPEG (quality 1..100): grey for 1 channel, else colour (an alpha
// channel is composed over white). Throws std::runtime_error on failure.
std::string encodeJPEG(const Image& img, int quality);

}  // namespace imagepipe
