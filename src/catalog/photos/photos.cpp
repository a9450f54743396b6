/*
 * Handles photo uploads and removals for products, product models, staff members and the store
 * logo. A product photo request is read whole into a spooled body. photoFile and readPhoto take
 * the single "photo" part out of it. saveImage stores the bytes through the legacy bridge, the
 * product_photos rows change, and syncMainPhoto copies the first photo onto the products row
 * before any old file is deleted below uploadsDir. Staff photos and the logo arrive as base64 data
 * URLs, which are decoded here and written straight into the uploads folder. A body that cannot be
 * parsed goes to the legacy handler via toLegacy, and OwnsPhotos tells which requests these routes
 * claim.
 */
#include "catalog/photos/photos.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "catalog/auth/perms.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "catalog/product/modelform.h"
#include "catalog/product/productjournal.h"
#include "catalog/product/productload.h"
#include "imagepipe/imagepipe.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/body.h"
#include "net/multipart.h"
#include "net/router.h"
#include "platform/files.h"

namespace catalog {

namespace {

constexpr const char* kTooBig = "Фото больше 10 МБ — выберите фото поменьше или сожмите его";
constexpr const char* kNotImage = "Допустимы только изображения (JPG, PNG, WEBP, GIF, HEIC)";
constexpr const char* kNoFile = "Файл не получен";
constexpr const char* kNoProduct = "Товар не найден";

// Only A to Z are changed, so UTF-8 bytes and other non-ASCII text pass through as they are.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips spaces and tabs only. mediaType uses this to turn "Multipart/Form-Data; boundary=x" into
// "multipart/form-data".
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a header value, lower-cased, without parameters.
std::string mediaType(std::string_view v) { return lowerAscii(trimmed(v.substr(0, v.find(';')))); }

// The seven photo routes, as method and path segments ("*" one non-empty
// segment).
struct PhotoRoute {
  // Compared with the request method by exact, case-sensitive string equality in OwnsPhotos.
  const char* method;
  std::vector<std::string_view> segs;
};
// Lists the same seven method and path shapes that routePhotos registers. Keep the two in step, or
// OwnsPhotos will claim a request no handler serves, or miss one that a handler does serve.
const std::vector<PhotoRoute>& photoRoutes() {
  static const std::vector<PhotoRoute> routes = {
      {"POST", {"api", "products", "*", "photo"}},
      {"POST", {"api", "products", "*", "photos"}},
      {"PUT", {"api", "products", "*", "photos", "order"}},
      {"DELETE", {"api", "products", "*", "photos", "*"}},
      {"POST", {"api", "product-models", "*", "photo"}},
      {"POST", {"api", "users", "*", "photo"}},
      {"PUT", {"api", "settings", "logo"}},
  };
  return routes;
}

// The photo of the request, or nullopt after answering (fallback, 400).
std::optional<std::string> readPhoto(Products& p, net::ResponseWriter& w, net::Request& r) {
  // There are three exits with no photo: an exception from photoFile is answered by fail, an
  // unparseable upload is sent to the legacy handler, and a well-formed request without a photo
  // part gets a 400.
  PhotoUpload up;
  try {
    up = photoFile(r);
  } catch (const std::exception& e) {
    fail(p, w, e);
    return std::nullopt;
  }
  if (up.fallback) {
    // The body has already been read from the request, so the spooled copy is what lets the legacy
    // handler see it again.
    toLegacy(p, w, r, up.raw);
    return std::nullopt;
  }
  if (!up.photo) {
    bad(w, 400, kNoFile);
    return std::nullopt;
  }
  return std::move(up.photo);
}

// The product's first photo (id, url), by sort and then id.
std::optional<std::pair<std::string, std::string>> firstPhoto(Products& p, const platform::Context& ctx,
                                                              const std::string& product) {
  // A photo with the lowest sort counts as first; ties between equal sorts are broken by id, so
  // the choice is stable.
  auto row = p.db().queryRow(ctx, "SELECT id, url FROM product_photos WHERE product_id = ? ORDER BY sort ASC, id ASC LIMIT 1",
                             product);
  if (!row) return std::nullopt;
  // A NULL url comes back as an empty string, which callers treat as "no file to delete".
  return std::make_pair((*row)[0].asText(), (*row)[1].isNull() ? std::string() : (*row)[1].asText());
}

// Removes one file below the uploads folder, never outside it.
void removeInside(const std::filesystem::path& root, const std::string& rel) {
  // The joined path is normalised before the check, so a rel such as "../x" resolves outside root
  // and is refused rather than followed.
  std::filesystem::path target = (root / rel).lexically_normal();
  std::string t = target.string(), base = root.string();
  // The target must start with root followed by '/' and have at least one more character. An empty
  // rel normalises to root plus '/' and is refused, as is a sibling folder such as "uploads2".
  if (t.size() <= base.size() + 1 || t.compare(0, base.size(), base) != 0 || t[base.size()] != '/') return;
  std::error_code ec;
  // The error_code overload is used, so a file that is missing or cannot be removed is silently
  // left in place.
  std::filesystem::remove(target, ec);
}

void answerProduct(net::ResponseWriter& w, const std::optional<json::Value>& product,
                   std::string_view message) {
  // A product that cannot be reloaded is sent as a null data value, while the success message is
  // still given.
  ok(w, 200, product ? *product : json::Value(), message);
}

}  // namespace

bool photoMime(std::string_view type) {
  // The header value is compared exactly as sent, without the parameter stripping that mediaType
  // applies.
  return oneOf(type, {"image/jpeg", "image/png", "image/webp", "image/gif", "image/heic", "image/heif", "image/bmp",
                      "image/tiff"});
}

PhotoUpload photoFile(net::Request& r) {
  PhotoUpload up;
  bool readFailed = false;
  up.raw = net::spoolBody(r.body.get(), kPhotoBodyMax, &readFailed);
  // A body larger than kPhotoBodyMax is refused outright with the "too big" message, before any
  // multipart parsing.
  if (up.raw->size() > kPhotoBodyMax) throw HttpError(400, kTooBig);
  // A read error sends the request to the legacy handler instead of answering it here.
  if (readFailed) {
    up.fallback = true;
    return up;
  }
  const std::string ct = r.headers.get("Content-Type");
  // A non-multipart body returns with neither a photo nor a fallback set, so readPhoto answers 400
  // "no file".
  if (mediaType(ct) != "multipart/form-data") return up;
  const std::string boundary = net::multipartBoundary(ct);
  if (boundary.empty()) {
    up.fallback = true;
    return up;
  }
  auto body = net::spoolReader(up.raw);
  try {
    net::MultipartReader mr(*body, boundary);
    net::MultipartReader::Part part;
    while (mr.next(part)) {
      // A part with no filename and no Content-Type is taken as an ordinary form field and
      // skipped.
      if (part.filename.empty() && !part.headers.has("Content-Type")) continue;  // a plain field
      const std::string cd = part.headers.get("Content-Disposition");
      // Any file part that is not form-data, is not named "photo", or is a second photo makes the
      // whole request fall back, and a photo already read is dropped.
      if (mediaType(cd) != "form-data" || part.name != "photo" || up.photo) {
        up.fallback = true;
        up.photo.reset();
        return up;
      }
      // A file part whose type is not an image is refused with 400, and no fallback is made.
      if (!photoMime(part.headers.get("Content-Type"))) throw HttpError(400, kNotImage);
      std::string data;
      char buf[64 * 1024];
      for (;;) {
        // The part is read in 64 KiB chunks, and the size is checked after each chunk, so reading
        // stops as soon as kPhotoMax is passed.
        size_t n = mr.read(buf, sizeof buf);
        if (n == 0) break;
        data.append(buf, n);
        if (data.size() > kPhotoMax) throw HttpError(400, kTooBig);
      }
      up.photo = std::move(data);
    }
  } catch (const net::MultipartError&) {
    // Malformed multipart falls back to the legacy handler rather than failing, and any partial
    // photo is discarded.
    up.fallback = true;
    up.photo.reset();
  }
  return up;
}

SavedImage saveImage(Products& p, const platform::Context& ctx, const std::string& bytes, const std::string& subdir) {
  // The bridge answers with JSON that may hold "url" and "error". Callers treat a non-empty error
  // as a 400 for the user.
  std::string raw = p.lg().BridgeRaw(ctx, "image-save?subdir=" + subdir, "application/octet-stream", bytes);
  auto v = json::tryParse(raw);
  // An answer that cannot be parsed is a server fault: it is thrown here and answered by the
  // caller's fail.
  if (!v || !v->isMap()) throw std::runtime_error("image-save: ответ не разобран");
  SavedImage s;
  if (const auto* u = v->get("url"); u && u->isString()) s.url = u->asString();
  if (const auto* e = v->get("error"); e && e->isString()) s.error = e->asString();
  return s;
}

std::string uploadsDir(const Products& p) {
  // This one absolute, normalised root is shared by the removal guard and by saveDataURLImage, so
  // stored paths and deletions always point to the same folder.
  std::filesystem::path root = std::filesystem::absolute(std::filesystem::path(p.installPath) / "server" / "uploads");
  return root.lexically_normal().string();
}

void deleteImageByURL(const Products& p, const json::Value& stored) {
  if (!stored.isString()) return;
  const std::string& v = stored.asString();
  static const std::string prefix = "/uploads/";
  // Only values under "/uploads/" are taken as local files; anything else, such as an external
  // URL, is left alone.
  if (v.rfind(prefix, 0) != 0) return;
  const std::filesystem::path root(uploadsDir(p));
  try {
    removeInside(root, v.substr(prefix.size()));
    if (v.size() >= 5 && lowerAscii(v.substr(v.size() - 5)) == ".webp")
      removeInside(root, v.substr(prefix.size(), v.size() - 5 - prefix.size()) + "@full.webp");
  } catch (const std::exception&) {
    // A removal that fails leaves the file.
  }
}

std::optional<json::Value> syncMainPhoto(Products& p, const platform::Context& ctx, const std::string& productID) {
  auto first = firstPhoto(p, ctx, productID);
  // With no photos left, a NULL Arg clears both photo_url and photo_path on the product.
  sqlitedb::Arg url = first ? sqlitedb::Arg(first->second) : sqlitedb::Arg();
  p.db().exec(ctx, "UPDATE products SET photo_url = ?, photo_path = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", url,
              url, productID);
  const sqlitedb::Arg args[] = {sqlitedb::Arg(productID)};
  // The product is reloaded through loadProducts so the answer has the same shape as the other
  // product routes.
  json::Array rows = loadProducts(p, ctx, true, "id = ?", args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<std::string> ownProduct(Products& p, const platform::Context& ctx, const std::string& id,
                                      const std::string& branch) {
  // The product must belong to the caller's branch; a product in another branch looks the same as
  // a missing one (404).
  auto row = p.db().queryRow(ctx, "SELECT id FROM products WHERE id = ? AND branch_id = ? LIMIT 1", id, branch);
  if (!row) return std::nullopt;
  return (*row)[0].asText();
}

// ---- product photos

void productUploadPhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // A single-photo upload replaces the current first photo in place rather than adding a new one.
  auto photo = readPhoto(p, w, r);
  if (!photo) return;
  try {
    // The branch check comes after the photo has been read, but before anything is stored.
    auto prod = ownProduct(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!prod) return bad(w, 404, kNoProduct);
    SavedImage s = saveImage(p, r.ctx, *photo, "products");
    if (!s.error.empty()) return bad(w, 400, s.error);
    auto first = firstPhoto(p, r.ctx, *prod);
    if (first) {
      // The row is kept, with its id and sort, and only its url changes, so the photo order stays
      // as it was.
      p.db().exec(r.ctx, "UPDATE product_photos SET url = ? WHERE id = ?", s.url, first->first);
    } else {
      p.db().exec(r.ctx,
                  "INSERT INTO product_photos (id, product_id, url, sort, created_at) VALUES (?, ?, ?, 0, "
                  "UTC_TIMESTAMP(3))",
                  mysqldb::NewID(), *prod, s.url);
    }
    auto product = syncMainPhoto(p, r.ctx, *prod);
    // The old file is removed only after the database points to the new url. An empty url, or the
    // same url, is never deleted.
    if (first && !first->second.empty() && first->second != s.url) deleteImageByURL(p, json::Value(first->second));
    answerProduct(w, product, "Фото загружено");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void productAddPhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto photo = readPhoto(p, w, r);
  if (!photo) return;
  try {
    auto prod = ownProduct(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!prod) return bad(w, 404, kNoProduct);
    // The count is taken before the insert, and the audit records the count after it (before + 1).
    auto cnt = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM product_photos WHERE product_id = ?", *prod);
    const int64_t before = cnt ? (*cnt)[0].asInt() : 0;
    SavedImage s = saveImage(p, r.ctx, *photo, "products");
    if (!s.error.empty()) return bad(w, 400, s.error);
    auto top = p.db().queryRow(r.ctx,
                               "SELECT sort FROM product_photos WHERE product_id = ? ORDER BY sort DESC, id ASC LIMIT 1",
                               *prod);
    // The new photo goes after the current highest sort, even when there are gaps. Sorts 0, 1 and
    // 4 give 5; no photos give 0.
    const int64_t sort = top ? (*top)[0].asInt() + 1 : 0;
    p.db().exec(r.ctx,
                "INSERT INTO product_photos (id, product_id, url, sort, created_at) VALUES (?, ?, ?, ?, "
                "UTC_TIMESTAMP(3))",
                mysqldb::NewID(), *prod, s.url, sort);
    auto product = syncMainPhoto(p, r.ctx, *prod);
    audit(p, r.ctx, "product.photo_add", "product", *prod, u, json::Value(json::Map{{"photos", before + 1}}));
    // A failed sync wake-up is swallowed so that it cannot undo an upload that has already been
    // stored.
    try {
      p.lg().Bridge(r.ctx, "wake-sync", json::Map{{"reason", "фото товара"}});
    } catch (const std::exception&) {
      // The cloud sync comes round on its own.
    }
    logEvent(p, r.ctx, u, r.pathValue("id"), "photo", "", "добавлено");
    answerProduct(w, product, "Фото добавлено");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void productDeletePhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto prod = ownProduct(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!prod) return bad(w, 404, kNoProduct);
    // The photo must belong to the product, so a photoId taken from another product answers 404.
    auto row = p.db().queryRow(r.ctx, "SELECT id, url FROM product_photos WHERE id = ? AND product_id = ? LIMIT 1",
                               r.pathValue("photoId"), *prod);
    if (!row) return bad(w, 404, "Фото не найдено");
    const std::string url = (*row)[1].isNull() ? std::string() : (*row)[1].asText();
    p.db().exec(r.ctx, "DELETE FROM product_photos WHERE id = ?", (*row)[0].asText());
    // The main photo is recalculated after the delete, so the next photo in order becomes the
    // product's main photo.
    auto product = syncMainPhoto(p, r.ctx, *prod);
    // The file is removed only after the row is gone and the product no longer points to it.
    deleteImageByURL(p, json::Value(url));
    logEvent(p, r.ctx, u, r.pathValue("id"), "photo", "", "удалено");
    answerProduct(w, product, "Фото удалено");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void productReorderPhotos(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // A body that cannot be read as JSON goes to the legacy handler before any checks.
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    auto prod = ownProduct(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!prod) return bad(w, 404, kNoProduct);
    const json::Value* order = b.obj.get("order");
    if (!order || !order->isArray() || order->asArray().empty()) return bad(w, 400, "Нужен список фото (order)");
    std::vector<std::string> ids;
    // jsAnyString lets numeric ids in the order list match the text ids stored in the database.
    for (const auto& e : order->asArray()) ids.push_back(jsAnyString(e));
    std::set<std::string> own;
    for (const auto& row : p.db().query(r.ctx, "SELECT id FROM product_photos WHERE product_id = ?", *prod))
      own.insert(row[0].asText());
    std::set<std::string> seen;
    // The list must be an exact permutation of the product's photos: the same count, every id
    // owned, and no repeats. With photos {a, b}, the list [a, a] has the right size but fails on
    // the repeat.
    bool same = ids.size() == own.size();
    for (const auto& id : ids)
      if (!own.count(id) || !seen.insert(id).second) same = false;
    if (!same) return bad(w, 400, "Список фото не совпадает с фотографиями товара");
    // All sorts are rewritten together inside one transaction, each photo's new sort being its
    // position (0, 1, ...).
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      for (size_t i = 0; i < ids.size(); i++)
        tx.exec(r.ctx, "UPDATE product_photos SET sort = ? WHERE id = ?", static_cast<int64_t>(i), ids[i]);
    });
    auto product = syncMainPhoto(p, r.ctx, *prod);
    logEvent(p, r.ctx, u, r.pathValue("id"), "photo", "", "порядок изменён");
    answerProduct(w, product, "Порядок сохранён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// ---- model photo, staff photo, logo

void modelUploadPhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto photo = readPhoto(p, w, r);
  if (!photo) return;
  try {
    // The model must be in the caller's branch. `one` gives camelCase keys, which is why
    // photo_path is read below as "photoPath".
    auto model = one(r.ctx, p.db(), "SELECT id, photo_path FROM product_models WHERE id = ? AND branch_id = ? LIMIT 1",
                     r.pathValue("id"), u.BranchID);
    if (!model) return bad(w, 404, "Модель не найдена");
    const std::string id = (*model)["id"].asString();
    const json::Value previous = (*model)["photoPath"];
    SavedImage s = saveImage(p, r.ctx, *photo, "products");
    if (!s.error.empty()) return bad(w, 400, s.error);
    p.db().exec(r.ctx,
                "UPDATE product_models SET photo_url = ?, photo_path = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                s.url, s.url, id);
    // Every active product of this model in the branch takes the model's new photo. Inactive
    // products keep their own.
    p.db().exec(r.ctx,
                "UPDATE products SET photo_url = ?, photo_path = ?, updated_at = UTC_TIMESTAMP(3) "
                "WHERE model_id = ? AND branch_id = ? AND is_active = 1",
                s.url, s.url, id, u.BranchID);
    // The previous file is deleted only when it is non-empty and differs from the new url.
    if (previous.isString() && !previous.asString().empty() && previous.asString() != s.url)
      deleteImageByURL(p, previous);
    audit(p, r.ctx, "product_model.photo", "product_model", id, u);
    auto fresh = one(r.ctx, p.db(), "SELECT * FROM product_models WHERE id = ? LIMIT 1", id);
    ok(w, 200, fresh ? serializeModel(*fresh, {}, {}) : json::Value(), "Фото загружено");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void userSetPhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    auto rec = userOf(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!rec) return bad(w, 404, "Сотрудник не найден");
    const std::string id = rec->row["id"].asString();
    sqlitedb::Arg photo;
    // A falsy dataUrl clears the photo: photo stays a NULL Arg, so photo_url is set to NULL.
    const bool set = truthy(b.obj["dataUrl"]);
    if (set) {
      std::string path = saveDataURLImage(p, b.obj["dataUrl"], "staff");
      // saveDataURLImage gives "" for every rejected input, so one message covers a bad type, bad
      // data and a file too large.
      if (path.empty()) return bad(w, 400, "Не удалось сохранить фото: нужен файл PNG/JPG/WEBP размером до 1.5 МБ");
      photo = sqlitedb::Arg(path);
    }
    p.db().exec(r.ctx, "UPDATE users SET photo_url = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", photo, id);
    auto fresh = userOf(p, r.ctx, id, u.BranchID);
    audit(p, r.ctx, "user.photo", "user", id, u);
    ok(w, 200, fresh ? publicUser(fresh->row, fresh->permRows) : json::Value(), set ? "Фото сохранено" : "Фото убрано");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void settingsSetLogo(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    // A truthy dataUrl sets a new logo; any other value clears the "store.logo" setting.
    if (truthy(b.obj["dataUrl"])) {
      std::string path = saveDataURLImage(p, b.obj["dataUrl"], "logo");
      if (path.empty()) return bad(w, 400, "Не удалось сохранить логотип: нужен файл PNG/JPG/WEBP размером до 1.5 МБ");
      saveSettingValue(p, r.ctx, u.BranchID, "store.logo", json::Value(path));
      audit(p, r.ctx, "settings.logo", "", "", u);
      return ok(w, 200, json::Map{{"logo", path}}, "Логотип сохранён");
    }
    // Removal stores a null value for the setting and marks the audit entry with removed: true.
    saveSettingValue(p, r.ctx, u.BranchID, "store.logo", json::Value());
    audit(p, r.ctx, "settings.logo", "", "", u, json::Value(json::Map{{"removed", true}}));
    ok(w, 200, json::Map{{"logo", json::Value()}}, "Логотип убран");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// ---- data URLs

std::string nodeBase64(std::string_view s) {
  // The decoder is lenient. It stops at the first '=', maps URL-safe '-' and '_' to '+' and '/',
  // and drops every other character, such as whitespace.
  std::string kept;
  kept.reserve(s.size());
  for (char c : s) {
    if (c == '=') break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/') {
      kept += c;
    } else if (c == '-') {
      kept += '+';
    } else if (c == '_') {
      kept += '/';
    }
  }
  // A single leftover character carries only 6 bits and can't make a byte, so it is dropped.
  if (kept.size() % 4 == 1) kept.pop_back();
  auto val = [](char c) -> uint32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
  };
  std::string out;
  out.reserve(kept.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits, and a byte is sent out whenever 8 are pending. "TWE" gives 18
  // bits, which yield "M" and "a" with 2 bits left over and discarded.
  for (char c : kept) {
    // The unsigned accumulator wraps around; this discards only high bits that were already sent
    // out.
    acc = (acc << 6) | val(c);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string saveDataURLImage(const Products& p, const json::Value& v, const std::string& subdir) {
  if (!v.isString()) return "";
  const std::string& s = v.asString();
  // A value containing CR, LF or either of two further byte sequences is refused as a whole.
  if (s.find_first_of("\n\r") != std::string::npos || s.find("\xE2\x80\xA8") != std::string::npos ||
      s.find("\xE2\x80\xA9") != std::string::npos)
    return "";
  static const std::string prefix = "data:image/";
  // The value must start with "data:image/" and then hold ";base64," after the type.
  if (s.rfind(prefix, 0) != 0) return "";
  size_t semi = s.find(";base64,", prefix.size());
  if (semi == std::string::npos) return "";
  const std::string type = s.substr(prefix.size(), semi - prefix.size());
  std::string ext;
  // The extension follows the declared type: jpeg and jpg both become "jpg". Any other type is
  // refused.
  if (type == "jpeg" || type == "jpg") {
    ext = "jpg";
  } else if (type == "png") {
    ext = "png";
  } else if (type == "webp") {
    ext = "webp";
  } else {
    return "";
  }
  std::string_view b64 = std::string_view(s).substr(semi + 8);
  if (b64.empty()) return "";
  std::string bytes = nodeBase64(b64);
  // The size limit is applied to the decoded bytes, not to the base64 text.
  if (bytes.empty() || bytes.size() > kDataURLMax) return "";
  // Only pictures are stored under a picture's name.
  std::string_view fmt = imagepipe::formatOf(bytes);
  // The decoded content must itself be JPEG, PNG or WebP. It need not match the declared type,
  // since the extension comes from the declaration.
  if (fmt != "jpeg" && fmt != "png" && fmt != "webp") return "";
  const std::string dir = uploadsDir(p) + "/" + subdir;
  // Unlike validation failures, filesystem errors throw, and the callers answer them through fail.
  if (auto ec = platform::makeDirs(dir, 0755)) throw std::system_error(ec, "mkdir " + dir);
  // A fresh id as the file name means a new upload never overwrites an existing file.
  const std::string name = mysqldb::NewID() + "." + ext;
  if (auto ec = platform::writeFile(dir + "/" + name, bytes, 0644))
    throw std::system_error(ec, "write " + dir + "/" + name);
  // The returned public path has the "/uploads/" prefix that deleteImageByURL recognises.
  return "/uploads/" + subdir + "/" + name;
}

// ---- predicate and routes

bool OwnsPhotos(const net::Request& r) {
  // Slashes are collapsed before matching, so "/api//products/1/photo" is matched like the
  // single-slash form.
  std::string_view path = oneSlash(r.path);
  if (path.empty() || path.front() != '/') return false;
  std::vector<std::string_view> segs = segments(path.substr(1));
  // "*" matches any non-empty segment, so "POST /api/products/42/photo" matches the first shape.
  for (const auto& route : photoRoutes()) {
    if (r.method != route.method || segs.size() != route.segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; i++)
      match = route.segs[i] == "*" ? !segs[i].empty() : segs[i] == route.segs[i];
    if (match) return true;
  }
  return false;
}

void routePhotos(Products& p) {
  // Each pattern is also registered with "/{$}" so the same handler serves the trailing-slash
  // form.
  auto both = [&](const std::string& pattern, net::Handler h) {
    p.mux->handle(pattern, h);
    p.mux->handle(pattern + "/{$}", h);
  };
  // Five routes need products.edit; staff photos need settings.users and the logo needs
  // settings.edit.
  both("POST /api/products/{id}/photo", auth(p, "products.edit", productUploadPhoto));
  both("POST /api/products/{id}/photos", auth(p, "products.edit", productAddPhoto));
  both("PUT /api/products/{id}/photos/order", auth(p, "products.edit", productReorderPhotos));
  both("DELETE /api/products/{id}/photos/{photoId}", auth(p, "products.edit", productDeletePhoto));
  both("POST /api/product-models/{id}/photo", auth(p, "products.edit", modelUploadPhoto));
  both("POST /api/users/{id}/photo", auth(p, "settings.users", userSetPhoto));
  both("PUT /api/settings/logo", auth(p, "settings.edit", settingsSetLogo));
}

}  // namespace catalog
