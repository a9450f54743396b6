#pragma once
// Photos: the ordered photos of a product (product_photos, the first one
// being the product's main photo kept in products.photo_url/photo_path), the
// photo of a product model, a staff member's photo and the store logo. Also
// the steps every photo upload shares: reading the photo out of a multipart
// body (photoFile), storing image bytes through "image-save" (saveImage) and
// removing a stored image with its full copy (deleteImageByURL).
#include <memory>
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace net {
class BodySpool;
}

namespace catalog {

// Limits of an upload: the whole body and the photo itself.
inline constexpr size_t kPhotoBodyMax = size_t(12) << 20;
inline constexpr size_t kPhotoMax = size_t(10) << 20;
// The largest picture of a data URL (staff photo, logo).
inline constexpr size_t kDataURLMax = 1572864;

// The content types an uploaded photo part may declare.
bool photoMime(std::string_view type);

// The photo of a multipart request. fallback: the request goes to the
// fallback with raw (a file part under another name, a second photo part,
// a broken body, a failed read). photo empty: no photo (not multipart, or
// no photo part). A body or photo over the limits, or a part type outside
// photoMime, throws HttpError 400.
struct PhotoUpload {
  bool fallback = false;
  std::optional<std::string> photo;
  std::shared_ptr<net::BodySpool> raw;
};
PhotoUpload photoFile(net::Request& r);

// Stores image bytes through the bridge operation "image-save" in the
// uploads subfolder. url: the display copy's public path; error: a message
// for the user (shown unchanged). A failed call or an answer that is not a
// JSON object throws.
struct SavedImage {
  std::string url;
  std::string error;
};
SavedImage saveImage(Products& p, const platform::Context& ctx, const std::string& bytes, const std::string& subdir);

// The uploads folder: server/uploads of the install folder.
std::string uploadsDir(const Products& p);

// Removes the files named by a stored public path ("/uploads/..."), and for
// a ".webp" path its "@full.webp" copy too; anything else, or a path that
// would lead out of the uploads folder, is left alone. Never fails.
void deleteImageByURL(const Products& p, const json::Value& stored);

// Sets the product's photo_url and photo_path to its first photo (or NULL)
// and gives the product in its card form (nullopt when it is gone).
std::optional<json::Value> syncMainPhoto(Products& p, const platform::Context& ctx, const std::string& productID);

// The id of the product with this id in this branch (active or not).
std::optional<std::string> ownProduct(Products& p, const platform::Context& ctx, const std::string& id,
                                      const std::string& branch);

// Stores a data URL picture ("data:image/(jpeg|jpg|png|webp);base64,...")
// unchanged in the uploads subfolder: its public path, "" when the value is
// not an accepted picture (not a text, a line break, another type, empty or
// over kDataURLMax after decoding, bytes that are not JPEG, PNG or WebP).
// File-system failures throw.
std::string saveDataURLImage(const Products& p, const json::Value& v, const std::string& subdir);

// Base64 decoded as leniently as the web client's server did: the URL-safe
// letters taken as the standard ones, the first "=" ends the input, other
// characters skipped, a lone last character dropped. Never fails.
std::string nodeBase64(std::string_view s);

// The route handlers.
void productUploadPhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productAddPhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productReorderPhotos(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productDeletePhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void modelUploadPhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void userSetPhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void settingsSetLogo(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
