// Product, model and staff photos and the store logo over HTTP, with the
// stored pictures decoded.
#include <filesystem>

#include "catalog/core/owns.h"
#include "catalog/core/products.h"
#include "catalog/photos/photos.h"
#include "catalog_photos/world.h"
#include "imagepipe/fixtures.h"
#include "legacy/legacy.h"
#include "net/router.h"

namespace {

using namespace phtest;
namespace fs = std::filesystem;

// Builds a 64×48 JPEG; the first test checks that the stored display copy still has width 64.
std::string smallJpeg() { return pipefix::jpeg(64, 48); }

// A multipart part named "photo" with filename p.jpg. Other cases send parts under different names
// to test how the routes react when this part is missing.
Part photoPart(const std::string& data, const std::string& type = "image/jpeg") {
  return {"photo", "p.jpg", type, data};
}

// The photo rows of a product as (id, url, sort), in main-photo order.
struct PhotoRow {
  std::string id, url;
  int64_t sort;
};
// Rows are ordered by sort, then id, so ties are deterministic. The first row is the one the tests
// expect to mirror into products.photo_url and photo_path.
std::vector<PhotoRow> photos(const std::string& product) {
  std::vector<PhotoRow> out;
  for (const auto& r : world().db.query(bg(), "SELECT id, url, sort FROM product_photos WHERE product_id = ? ORDER BY sort, id",
                                        product))
    out.push_back({r[0].asText(), r[1].asText(), r[2].asInt()});
  return out;
}

// Resets only the database: the photo rows and both product columns. Files already on disk stay,
// so each test starts from a product with no photos but not an empty uploads folder.
void clearPhotos(const std::string& product) {
  world().db.exec(bg(), "DELETE FROM product_photos WHERE product_id = ?", product);
  world().db.exec(bg(), "UPDATE products SET photo_url = NULL, photo_path = NULL WHERE id = ?", product);
}

std::string fullOf(const std::string& url) { return url.substr(0, url.size() - 5) + "@full.webp"; }

TEST(ProductPhotos, UploadReplaceAddDeleteAndTheMainPhoto) {
  World& w = world();
  clearPhotos(kP1);
  // First upload: one photo at sort 0, the product's two columns follow.
  Answer a = w.upload(std::string("/api/products/") + kP1 + "/photo", {photoPart(smallJpeg())});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["message"].asString(), "Фото загружено");
  auto rows = photos(kP1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sort, 0);
  const std::string first = rows[0].url;
  EXPECT_EQ(scalar(w.db, "SELECT photo_url FROM products WHERE id = ?", kP1), first);
  EXPECT_EQ(scalar(w.db, "SELECT photo_path FROM products WHERE id = ?", kP1), first);
  EXPECT_EQ(a.json["data"]["photoUrl"].asString(), first);
  EXPECT_EQ(a.json["data"]["photos"].asArray().size(), 1u);
  EXPECT_TRUE(fs::exists(w.file(first)));
  EXPECT_TRUE(fs::exists(w.file(fullOf(first))));
  // The display file is read back as WebP, so the uploaded JPEG was re-encoded. Its width stays
  // 64, so this small input was not scaled up.
  pipefix::Webp disp = pipefix::readWebp(pipefix::readFile(w.file(first)));
  EXPECT_EQ(disp.w, 64);
  // The server edge publishes the file.
  Answer pub = w.get(first, "-");
  EXPECT_EQ(pub.status, 200);
  // "RIFF" is the first four bytes of a WebP container, so the published body is the stored
  // picture and not an error page.
  EXPECT_EQ(pub.body.substr(0, 4), "RIFF");

  // A replacement keeps the row's id and sort and removes the old files.
  a = w.upload(std::string("/api/products/") + kP1 + "/photo/", {photoPart(smallJpeg())});  // trailing slash
  ASSERT_EQ(a.status, 200) << a.body;
  auto again = photos(kP1);
  ASSERT_EQ(again.size(), 1u);
  // Replacing reuses the same row, keeping its id and sort, but writes new files under a new URL.
  EXPECT_EQ(again[0].id, rows[0].id);
  EXPECT_EQ(again[0].sort, 0);
  EXPECT_NE(again[0].url, first);
  EXPECT_FALSE(fs::exists(w.file(first)));
  EXPECT_FALSE(fs::exists(w.file(fullOf(first))));
  EXPECT_TRUE(fs::exists(w.file(again[0].url)));

  // Three adds to a product without photos: sorts 0, 1, 2; audit and journal.
  clearPhotos(kP2);
  for (int i = 0; i < 3; i++) {
    // Each add sends a text "comment" part before the photo, so the handler must find the photo
    // part even when it is not first.
    a = w.upload(std::string("/api/products/") + kP2 + "/photos", {{"comment", "", "", "с витрины"}, photoPart(smallJpeg())});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["message"].asString(), "Фото добавлено");
  }
  auto three = photos(kP2);
  ASSERT_EQ(three.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(three[i].sort, i);
  // The newest audit row for the third add holds {"photos":3}. Ordering by details DESC breaks a
  // created_at tie, because "3" sorts after "1" and "2" as text.
  EXPECT_EQ(scalar(w.db, "SELECT details FROM audit_logs WHERE action = 'product.photo_add' AND entity_id = ? "
                         "ORDER BY created_at DESC, details DESC LIMIT 1", kP2),
            R"({"photos":3})");
  // One journal row per add, all with the value "добавлено", so three adds give a count of "3".
  EXPECT_EQ(scalar(w.db, "SELECT COUNT(*) FROM product_changes WHERE product_id = ? AND field = 'photo' AND new_value = 'добавлено'",
                   kP2),
            "3");

  // Deleting the first: the second becomes the main photo, files gone.
  a = w.send("DELETE", std::string("/api/products/") + kP2 + "/photos/" + three[0].id, "", "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["message"].asString(), "Фото удалено");
  // After sort 0 is removed, the lowest remaining sort (three[1]) becomes the product's main
  // photo.
  EXPECT_EQ(scalar(w.db, "SELECT photo_url FROM products WHERE id = ?", kP2), three[1].url);
  EXPECT_FALSE(fs::exists(w.file(three[0].url)));
  EXPECT_FALSE(fs::exists(w.file(fullOf(three[0].url))));
  // A photo of another product, or none at all.
  a = w.send("DELETE", std::string("/api/products/") + kP2 + "/photos/" + again[0].id, "", "");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json["message"].asString(), "Фото не найдено");

  // Deleting the only photo of P1 empties both columns.
  a = w.send("DELETE", std::string("/api/products/") + kP1 + "/photos/" + again[0].id, "", "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json["data"]["photoUrl"].isNull());
  EXPECT_TRUE(a.json["data"]["photoPath"].isNull());
  // scalar renders an SQL NULL as the text "NULL".
  EXPECT_EQ(scalar(w.db, "SELECT photo_url FROM products WHERE id = ?", kP1), "NULL");

  // Another branch's product is not found.
  a = w.upload(std::string("/api/products/") + kP3 + "/photo", {photoPart(smallJpeg())});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json["message"].asString(), "Товар не найден");
}

TEST(ProductPhotos, NewOrder) {
  World& w = world();
  clearPhotos(kP2);
  // Row '5' belongs to kP1, so naming it in kP2's order must be refused even though the id exists
  // in the table.
  w.db.exec(bg(), "INSERT INTO product_photos (id, product_id, url, sort) VALUES ('pa', ?, '/uploads/products/a.webp', 0), "
                  "('pb', ?, '/uploads/products/b.webp', 1), ('pc', ?, '/uploads/products/c.webp', 2), "
                  "('5', ?, '/uploads/products/five.webp', 3)",
            kP2, kP2, kP2, kP1);
  const std::string path = std::string("/api/products/") + kP2 + "/photos/order";
  // Ids must match the product's photos exactly. Duplicates, a missing id, a foreign id, a number
  // instead of a string, or a different letter case all get the mismatch message. An empty,
  // non-array or absent order gets the other message.
  struct Bad {
    const char* body;
    const char* message;
  } bads[] = {
      {R"({"order":["pa","pa","pb"]})", "Список фото не совпадает с фотографиями товара"},
      {R"({"order":["pa","pb"]})", "Список фото не совпадает с фотографиями товара"},
      {R"({"order":["pa","pb","5"]})", "Список фото не совпадает с фотографиями товара"},
      {R"({"order":["pa","pb",5]})", "Список фото не совпадает с фотографиями товара"},
      {R"({"order":["PA","pb","pc"]})", "Список фото не совпадает с фотографиями товара"},
      {R"({"order":[]})", "Нужен список фото (order)"},
      {R"({"order":"pa"})", "Нужен список фото (order)"},
      {R"({})", "Нужен список фото (order)"},
  };
  for (const auto& b : bads) {
    SCOPED_TRACE(b.body);
    Answer a = w.json("PUT", path, b.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json["message"].asString(), b.message);
  }
  // None of the refused bodies changed anything, so "pa" is still first.
  auto before = photos(kP2);
  EXPECT_EQ(before[0].id, "pa");
  Answer a = w.json("PUT", path, R"({"order":["pc","pa","pb"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["message"].asString(), "Порядок сохранён");
  auto after = photos(kP2);
  EXPECT_EQ(after[0].id, "pc");
  EXPECT_EQ(after[1].id, "pa");
  EXPECT_EQ(after[2].id, "pb");
  // The new first photo, pc, becomes the product's main photo URL.
  EXPECT_EQ(scalar(w.db, "SELECT photo_url FROM products WHERE id = ?", kP2), "/uploads/products/c.webp");
  EXPECT_EQ(a.json["data"]["photos"][0]["id"].asString(), "pc");
  // A body that is not JSON goes on to the back end unchanged.
  a = w.send("PUT", path, "order=1", "application/x-www-form-urlencoded");
  EXPECT_EQ(a.json["code"].asString(), "core_unsupported");
  // clearPhotos(kP2) does not reach row '5', which belongs to kP1, so it is removed separately.
  clearPhotos(kP2);
  w.db.exec(bg(), "DELETE FROM product_photos WHERE id = '5'");
}

TEST(ProductPhotos, UploadChecksAndLimits) {
  World& w = world();
  clearPhotos(kP1);
  const std::string path = std::string("/api/products/") + kP1 + "/photos";
  // Exactly 10 MiB (a real JPEG padded after its end) passes; a byte more not.
  std::string big = smallJpeg();
  // Zero padding brings the file to exactly kPhotoMax bytes.
  big.resize(catalog::kPhotoMax, '\0');
  Answer a = w.upload(path, {photoPart(big)});
  // Only the first 300 characters of the body are printed, to keep failure output short.
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
  // Now kPhotoMax + 1 bytes, one over the limit.
  big.push_back('\0');
  a = w.upload(path, {photoPart(big)});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["message"].asString(), "Фото больше 10 МБ — выберите фото поменьше или сожмите его");
  // A body over 12 MiB.
  a = w.upload(path, {{"note", "", "", std::string(catalog::kPhotoBodyMax, 'x')}, photoPart(smallJpeg())});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["message"].asString(), "Фото больше 10 МБ — выберите фото поменьше или сожмите его");

  // A case with message nullptr is expected to answer with code "core_unsupported" instead of a
  // message.
  struct Case {
    const char* name;
    std::vector<Part> parts;
    int status;
    const char* message;  // nullptr: handed on to the back end
  };
  // Sent as image/heic. It passes the type check but fails decoding, which is the behaviour this
  // case pins down.
  std::string heic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string(40, '\0');
  std::vector<Case> cases = {
      {"svg", {photoPart("<svg/>", "image/svg+xml")}, 400, "Допустимы только изображения (JPG, PNG, WEBP, GIF, HEIC)"},
      {"type with parameter", {photoPart(smallJpeg(), "image/jpeg; q=1")}, 400,
       "Допустимы только изображения (JPG, PNG, WEBP, GIF, HEIC)"},
      {"heic passes the type check", {photoPart(heic, "image/heic")}, 400,
       "Не удалось прочитать изображение — сохраните фото как JPG и попробуйте снова"},
      {"empty photo", {photoPart("")}, 400, "Пустой файл изображения"},
      {"no photo part", {{"comment", "", "", "x"}}, 400, "Файл не получен"},
      {"file under another name", {{"file", "p.jpg", "image/jpeg", smallJpeg()}}, 400, nullptr},
      {"two photos", {photoPart(smallJpeg()), photoPart(smallJpeg())}, 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a = w.upload(path, c.parts);
    EXPECT_EQ(a.status, c.status);
    if (c.message)
      EXPECT_EQ(a.json["message"].asString(), c.message);
    else
      EXPECT_EQ(a.json["code"].asString(), "core_unsupported") << a.body;
  }
  // Not multipart at all.
  a = w.json("POST", path, R"({"photo":"x"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["message"].asString(), "Файл не получен");
  // A broken multipart body is handed on.
  a = w.send("POST", path, "--zz\r\nbroken", "multipart/form-data; boundary=zz");
  EXPECT_EQ(a.json["code"].asString(), "core_unsupported");
  // Only the big photo above was stored.
  EXPECT_EQ(photos(kP1).size(), 1u);
  // The cashier holds no products.edit.
  a = w.send("POST", path, multipart({photoPart(smallJpeg())}), std::string("multipart/form-data; boundary=") + kBoundary,
             w.cashierToken);
  EXPECT_EQ(a.status, 403);
  clearPhotos(kP1);
}

TEST(ModelPhoto, ReachesActiveVariantsOfTheBranchAndReplacesTheOldFiles) {
  World& w = world();
  const std::string path = std::string("/api/product-models/") + kModel + "/photo";
  Answer a = w.upload(path, {photoPart(smallJpeg())});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["message"].asString(), "Фото загружено");
  const std::string url = a.json["data"]["photoUrl"].asString();
  // rfind(prefix, 0) == 0 checks that the URL starts with the prefix.
  EXPECT_EQ(url.rfind("/uploads/products/", 0), 0u);
  // The answer has the model's shape: a null categoryName, no photoPath key, and its axes list.
  EXPECT_TRUE(a.json["data"]["categoryName"].isNull());
  EXPECT_FALSE(a.json["data"].get("photoPath"));
  EXPECT_EQ(a.json["data"]["axes"][0].asString(), "size");
  EXPECT_EQ(scalar(w.db, "SELECT photo_path FROM product_models WHERE id = ?", kModel), url);
  // Only kV1 receives the model's photo in both columns; kV2 and kV3 stay NULL.
  EXPECT_EQ(scalar(w.db, "SELECT photo_url FROM products WHERE id = ?", kV1), url);
  EXPECT_EQ(scalar(w.db, "SELECT photo_path FROM products WHERE id = ?", kV1), url);
  EXPECT_EQ(scalar(w.db, "SELECT photo_url FROM products WHERE id = ?", kV2), "NULL");
  EXPECT_EQ(scalar(w.db, "SELECT photo_url FROM products WHERE id = ?", kV3), "NULL");
  EXPECT_EQ(scalar(w.db, "SELECT COUNT(*) FROM audit_logs WHERE action = 'product_model.photo' AND entity_id = ?", kModel),
            "1");
  // A second upload deletes both files of the previous model photo.
  a = w.upload(path, {photoPart(smallJpeg())});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(fs::exists(w.file(url)));
  EXPECT_FALSE(fs::exists(w.file(fullOf(url))));
  EXPECT_TRUE(fs::exists(w.file(a.json["data"]["photoUrl"].asString())));
  // An unknown model id gives a 404 with the model message.
  a = w.upload("/api/product-models/cnomodel000000000000000/photo", {photoPart(smallJpeg())});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json["message"].asString(), "Модель не найдена");
}

// Standard base64 with the "+/" alphabet and "=" padding. Full 3-byte groups give four letters
// each, and a 1- or 2-byte tail gives 2 or 3 letters plus padding. For example, "hello" encodes
// "hel" as "aGVs" and "lo" as "bG8=".
std::string b64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts stop bytes of 0x80 and above from sign-extending into the higher bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    // k runs from 3 to 0 to take the four 6-bit fields from high to low.
    for (int k = 3; k >= 0; k--) out += t[(v >> (6 * k)) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

// Turns a string into a quoted JSON literal, so it can be spliced into a body. It is also compared
// against the JSON text stored in settings.
std::string jsonText(const std::string& s) { return json::marshal(json::Value(s)); }

TEST(DataURLs, StaffPhotoAndLogo) {
  World& w = world();
  const std::string pngBytes = pipefix::png(pipefix::solid(5, 5, 3, 1, 2, 3));
  const std::string user = std::string("/api/users/") + kStaff + "/photo";
  // Every refusal on the staff route shares this one message.
  const char* staffBad = "Не удалось сохранить фото: нужен файл PNG/JPG/WEBP размером до 1.5 МБ";

  // Stored as sent, under the type's extension.
  Answer a = w.json("POST", user, R"({"dataUrl":)" + jsonText("data:image/jpg;base64," + b64(smallJpeg())) + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["message"].asString(), "Фото сохранено");
  std::string url = a.json["data"]["photoUrl"].asString();
  EXPECT_EQ(url.rfind("/uploads/staff/", 0), 0u);
  EXPECT_EQ(url.substr(url.size() - 4), ".jpg");
  EXPECT_EQ(pipefix::readFile(w.file(url)), smallJpeg());
  EXPECT_EQ(scalar(w.db, "SELECT photo_url FROM users WHERE id = ?", kStaff), url);
  EXPECT_TRUE(a.json["data"]["permissions"].isArray());
  EXPECT_FALSE(a.json["data"].get("passwordHash"));

  // URL-safe letters, blanks and line-free noise decode to the same bytes.
  std::string std64 = b64(pngBytes);
  std::string safe = std64, spaced;
  // Maps '+' to '-' and '/' to '_', giving the URL-safe base64 alphabet.
  for (auto& c : safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Puts a space after indexes 0, 7, 14, and so on, scattering blanks through the text.
  for (size_t i = 0; i < std64.size(); i++) spaced += std::string(1, std64[i]) + (i % 7 == 0 ? " " : "");
  for (const std::string& text : {std64, safe, spaced}) {
    a = w.json("POST", user, R"({"dataUrl":)" + jsonText("data:image/png;base64," + text) + "}");
    ASSERT_EQ(a.status, 200) << a.body;
    std::string u = a.json["data"]["photoUrl"].asString();
    EXPECT_EQ(u.substr(u.size() - 4), ".png");
    EXPECT_EQ(pipefix::readFile(w.file(u)), pngBytes);
  }

  // 1.5 MiB exactly is stored, one byte more is not.
  std::string edge = pngBytes;
  // The limit applies to the decoded bytes; the base64 text sent is about a third longer.
  edge.resize(catalog::kDataURLMax, '\0');
  a = w.json("POST", user, R"({"dataUrl":)" + jsonText("data:image/png;base64," + b64(edge)) + "}");
  EXPECT_EQ(a.status, 200);
  edge.push_back('\0');
  a = w.json("POST", user, R"({"dataUrl":)" + jsonText("data:image/png;base64," + b64(edge)) + "}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["message"].asString(), staffBad);

  // The media type is matched case-sensitively, GIF is not accepted, and line breaks (LF, CR,
  // U+2028) are refused even though spaces are skipped. Empty data, non-pictures and non-string
  // values are also refused.
  std::vector<std::pair<std::string, std::string>> refused = {
      {"capitals", R"({"dataUrl":)" + jsonText("data:IMAGE/PNG;base64," + std64) + "}"},
      {"gif", R"({"dataUrl":)" + jsonText("data:image/gif;base64," + b64(pipefix::gif(4, 4, false))) + "}"},
      {"line feed", R"({"dataUrl":)" + jsonText("data:image/png;base64," + std64.substr(0, 8) + "\n" + std64.substr(8)) + "}"},
      {"carriage return", R"({"dataUrl":)" + jsonText("data:image/png;base64," + std64.substr(0, 8) + "\r" + std64.substr(8)) + "}"},
      {"line separator", R"({"dataUrl":)" + jsonText("data:image/png;base64," + std64.substr(0, 8) + "\u2028" + std64.substr(8)) + "}"},
      {"nothing after the comma", R"({"dataUrl":"data:image/png;base64,"})"},
      {"empty after decoding", R"({"dataUrl":"data:image/png;base64,===="})"},
      {"not a picture", R"({"dataUrl":)" + jsonText("data:image/png;base64," + b64("<script>alert(1)</script>")) + "}"},
      {"a number", R"({"dataUrl":5})"},
      {"an object", R"({"dataUrl":{"a":1}})"},
  };
  for (const auto& [name, body] : refused) {
    SCOPED_TRACE(name);
    a = w.json("POST", user, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json["message"].asString(), staffBad);
  }
  // Falsy values, an empty string and a missing key all remove the photo instead of failing.
  for (const char* body : {R"({"dataUrl":0})", R"({"dataUrl":false})", R"({"dataUrl":null})", R"({"dataUrl":""})", "{}"}) {
    SCOPED_TRACE(body);
    // The column is set to 'x' first so each removal can be seen as a change to NULL.
    w.db.exec(bg(), "UPDATE users SET photo_url = 'x' WHERE id = ?", kStaff);
    a = w.json("POST", user, body);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["message"].asString(), "Фото убрано");
    EXPECT_EQ(scalar(w.db, "SELECT photo_url FROM users WHERE id = ?", kStaff), "NULL");
  }
  a = w.json("POST", "/api/users/cnouser00000000000000000/photo", "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json["message"].asString(), "Сотрудник не найден");

  // The logo.
  const std::string webp = imagepipe::encode(pipefix::solid(8, 8, 3, 9, 90, 200), 80);
  a = w.json("PUT", "/api/settings/logo", R"({"dataUrl":)" + jsonText("data:image/webp;base64," + b64(webp)) + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["message"].asString(), "Логотип сохранён");
  std::string logo = a.json["data"]["logo"].asString();
  EXPECT_EQ(logo.rfind("/uploads/logo/", 0), 0u);
  // The setting is stored as JSON text, so it is compared with the quoted form of the URL.
  EXPECT_EQ(scalar(w.db, "SELECT value FROM settings WHERE branch_id = ? AND `key` = 'store.logo'", w.branch),
            jsonText(logo));
  a = w.json("PUT", "/api/settings/logo", R"({"dataUrl":5})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["message"].asString(), "Не удалось сохранить логотип: нужен файл PNG/JPG/WEBP размером до 1.5 МБ");
  // The trailing-slash route works too, and a falsy dataUrl removes the logo.
  a = w.json("PUT", "/api/settings/logo/", R"({"dataUrl":0})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["message"].asString(), "Логотип убран");
  EXPECT_TRUE(a.json["data"]["logo"].isNull());
  // After removal the setting holds the JSON literal null, not an SQL NULL.
  EXPECT_EQ(scalar(w.db, "SELECT value FROM settings WHERE branch_id = ? AND `key` = 'store.logo'", w.branch), "null");
  EXPECT_EQ(scalar(w.db, "SELECT details FROM audit_logs WHERE action = 'settings.logo' ORDER BY created_at DESC, id DESC LIMIT 1"),
            R"({"removed":true})");
  EXPECT_EQ(pipefix::readFile(w.file(logo)), webp) << "the previous logo's file stays";
}

// nodeBase64 decodes leniently. It skips blanks and accepts both alphabets, and it stops at '=' or
// an unknown character, ignoring the rest. For "aGVsbG8hx", nine letters, the first eight give
// "hello!" and the lone ninth letter carries only 6 bits, too few for a byte.
TEST(DataURLs, NodeBase64) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVs bG8", "hello"},
      {"aGVsbG8=trailing", "hello"},
      {"-_8", std::string("\xfb\xff", 2)},
      {"+/8", std::string("\xfb\xff", 2)},
      {"aGVsbG8h!", "hello!"},
      {"aGVsbG8hx", "hello!"},  // 4k+1 letters: the last is dropped
      {"", ""},
      {"=", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::nodeBase64(c.in), c.out) << c.in;
}

// Whether the photo module claims a request, by method and path. A single trailing slash is
// allowed. Empty segments, a double slash, a missing or extra photo segment, and other methods are
// not claimed.
TEST(PhotoRoutes, PredicateTable) {
  struct Case {
    const char* method;
    const char* path;
    bool owned;
  } cases[] = {
      {"POST", "/api/products/p1/photo", true},
      {"POST", "/api/products/p1/photo/", true},
      {"POST", "/api/products/p1/photos", true},
      {"PUT", "/api/products/p1/photos/order", true},
      {"DELETE", "/api/products/p1/photos/x", true},
      {"DELETE", "/api/products/p1/photos/x/", true},
      {"POST", "/api/product-models/m/photo", true},
      {"POST", "/api/users/u/photo", true},
      {"PUT", "/api/settings/logo", true},
      {"PUT", "/api/settings/logo/", true},
      {"GET", "/api/products/p1/photo", false},
      {"POST", "/api/products//photo", false},
      {"POST", "/api/products/p1/photo//", false},
      {"DELETE", "/api/products/p1/photos/", false},
      {"DELETE", "/api/products/p1/photos/x/y", false},
      {"POST", "/api/settings/logo", false},
      {"HEAD", "/api/settings/logo", false},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(catalog::OwnsPhotos(r), c.owned) << c.method << " " << c.path;
  }
}

// Stored paths that lead elsewhere are never removed.
TEST(PhotoFiles, DeleteStaysInsideTheUploadsFolder) {
  World& w = world();
  legacy::Client lg("off", w.dir + "/lg");
  // Builds the products module directly with a no-op fallback handler and the install folder as
  // its root.
  auto p = catalog::NewProducts(w.db, &lg, [](net::ResponseWriter&, net::Request&) {}, w.install);
  fs::create_directories(w.install + "/server/uploads/products");
  auto touch = [](const std::string& f) { std::ofstream(f) << "x"; };
  // Both files sit just outside uploads, where a path with ".." would reach them.
  const std::string secret = w.install + "/server/secret.webp", outside = w.install + "/server/secret@full.webp";
  touch(secret);
  touch(outside);
  // The display file has an upper-case .WEBP extension, yet deleting it also removes its
  // lower-case @full.webp partner.
  const std::string inside = w.install + "/server/uploads/products/k.WEBP",
                    insideFull = w.install + "/server/uploads/products/k@full.webp";
  touch(inside);
  touch(insideFull);
  // These cover climbing out with "..", paths not under /uploads, a path without a leading slash,
  // and an empty segment. None of them may remove a file.
  for (const char* v : {"/uploads/../secret.webp", "/uploads/products/../../secret.webp", "/other/secret.webp",
                        "uploads/secret.webp", "/uploads//tmp/x.webp"})
    catalog::deleteImageByURL(*p, json::Value(v));
  // A number and a null value are ignored without touching any file.
  catalog::deleteImageByURL(*p, json::Value(5));
  catalog::deleteImageByURL(*p, json::Value());
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_TRUE(fs::exists(outside));
  catalog::deleteImageByURL(*p, json::Value("/uploads/products/k.WEBP"));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(insideFull));
}

}  // namespace
