#pragma once
// The one reader of spreadsheet and file uploads of the import routes
// (products, customers, supplier invoices, price lists): the whole body
// within fixed limits, exactly one file part named "file", the common
// faults of an upload answered in Russian, and any other shape handed to
// the old cash server with the body it had.
#include <cstddef>
#include <optional>
#include <string>

#include "net/http.h"

namespace catalog {

struct Products;

// The body is read up to this many bytes; reaching it is "too big".
inline constexpr size_t kUploadBodyLimit = 6291456;
// A file part may hold at most this many bytes.
inline constexpr size_t kUploadFileMax = 5242880;
// An ordinary field: at most this content and name.
inline constexpr size_t kUploadFieldMax = 1000;
inline constexpr size_t kUploadFieldNameMax = 100;

inline constexpr const char* kUploadTooBig = "Файл больше 5 МБ — разделите его на части и загрузите по очереди";
inline constexpr const char* kUploadNoFile = "Файл не получен";
inline constexpr const char* kUploadManyFiles = "Файл не принят: приложите один файл";
inline constexpr const char* kUploadEmpty = "Файл пустой";

struct UploadedFile {
  std::string content;  // the one file part's bytes
  std::string raw;      // the body as read (empty after "too big")
  // The request is not an upload of ours: hand it to the fallback with raw.
  bool unsupported = false;
  // A 400 message of the upload ("" when none).
  std::string error;
};

// Reads the upload; writes nothing.
UploadedFile importFile(net::Request& r);

// Reads the upload. nullopt: the answer is written (a 400 of the upload,
// or the fallback's answer) and the caller returns at once; otherwise the
// file, with nothing written.
std::optional<UploadedFile> importFileOr(Products& p, net::ResponseWriter& w, net::Request& r);

}  // namespace catalog
