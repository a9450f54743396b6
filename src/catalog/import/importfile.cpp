/*
 * Reads an upload for the import routes and sorts it into one of three outcomes. The body is read
 * whole up to a fixed limit, then checked as multipart form data, and its single file part is
 * taken out. Anything that is not that shape is marked unsupported and keeps the raw body. An
 * upload of the right shape but with a fault carries a Russian 400 message instead. importFileOr
 * turns these outcomes into the fallback answer, a 400, or the file.
 */
#include "catalog/import/importfile.h"

#include <cstring>
#include <exception>

#include "catalog/core/answers.h"
#include "net/multipart.h"

namespace catalog {

namespace {

// Reads a text in place, for the part reader.
class ViewBody : public net::BodyReader {
 public:
  // Serves the already-read body to MultipartReader, so parts are parsed from memory rather than
  // from the request stream.
  explicit ViewBody(const std::string& s) : s_(s) {}
  size_t read(char* buf, size_t n) override {
    // off_ never passes s_.size(), so at the end k is 0 and read reports end of body.
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  // Only a reference is held: the string must outlive the reader and must not change while parts
  // are read.
  const std::string& s_;
  size_t off_ = 0;
};

// The file bytes are cleared so a refused upload never hands on content; raw stays.
UploadedFile refuse(UploadedFile u, const char* message) {
  u.error = message;
  u.content.clear();
  return u;
}

// raw is kept on purpose: the fallback is given the body exactly as read.
UploadedFile unsupported(UploadedFile u) {
  u.unsupported = true;
  u.content.clear();
  return u;
}

}  // namespace

UploadedFile importFile(net::Request& r) {
  UploadedFile u;
  bool readFailed = false;
  if (r.body) {
    char buf[64 * 1024];
    try {
      // Each read asks for at most what is left below the limit, so raw never grows past
      // kUploadBodyLimit.
      while (u.raw.size() < kUploadBodyLimit) {
        size_t n = r.body->read(buf, std::min(sizeof buf, kUploadBodyLimit - u.raw.size()));
        if (n == 0) break;
        u.raw.append(buf, n);
      }
    } catch (const std::exception&) {
      // A failing read is not answered here; it goes to the fallback with the bytes read so far.
      readFailed = true;
    }
  }
  if (readFailed) return unsupported(std::move(u));
  // A body of exactly 6291456 bytes also lands here, because the loop cannot tell it from a longer
  // one. raw is dropped, so no partial body travels on.
  if (u.raw.size() >= kUploadBodyLimit) {
    u.raw.clear();
    return refuse(std::move(u), kUploadTooBig);
  }
  // A missing media type, another type, a missing or empty boundary, or any Content-Encoding all
  // go to the fallback.
  auto ct = net::parseMediaType(r.headers.get("Content-Type"));
  const std::string* boundary = ct ? ct->param("boundary") : nullptr;
  if (!ct || ct->type != "multipart/form-data" || !boundary || boundary->empty() ||
      !r.headers.get("Content-Encoding").empty())
    return unsupported(std::move(u));

  int files = 0;
  try {
    ViewBody body(u.raw);
    net::MultipartReader mr(body, *boundary);
    net::MultipartReader::Part part;
    // Every part must be form-data without a transfer encoding, or the whole request goes to the
    // fallback.
    while (mr.next(part)) {
      if (!part.disposition || part.disposition->type != "form-data" ||
          part.headers.has("Content-Transfer-Encoding"))
        return unsupported(std::move(u));
      // The part is read without a cap of its own; its size is already bounded by raw.
      std::string content = mr.readAll(SIZE_MAX);
      // A filename parameter makes a file part even when it is empty, but an empty name or a field
      // other than "file" sends the request to the fallback. The last file part wins, which does
      // not matter because more than one is refused below.
      if (part.disposition->param("filename")) {
        if (part.filename.empty() || part.name != "file") return unsupported(std::move(u));
        ++files;
        u.content = std::move(content);
      } else if (content.size() > kUploadFieldMax || part.name.size() > kUploadFieldNameMax) {
        return unsupported(std::move(u));
      }
    }
  } catch (const net::MultipartError&) {
    return unsupported(std::move(u));
  }
  // These checks run in a fixed order: no file, then several, then empty, then over the 5 MB file
  // limit.
  if (files == 0) return refuse(std::move(u), kUploadNoFile);
  if (files > 1) return refuse(std::move(u), kUploadManyFiles);
  if (u.content.empty()) return refuse(std::move(u), kUploadEmpty);
  if (u.content.size() > kUploadFileMax) return refuse(std::move(u), kUploadTooBig);
  return u;
}

// On unsupported, toLegacy is given the raw body, so the caller must not read r.body again.
std::optional<UploadedFile> importFileOr(Products& p, net::ResponseWriter& w, net::Request& r) {
  UploadedFile u = importFile(r);
  if (u.unsupported) {
    toLegacy(p, w, r, u.raw);
    return std::nullopt;
  }
  if (!u.error.empty()) {
    bad(w, 400, u.error);
    return std::nullopt;
  }
  return u;
}

}  // namespace catalog
