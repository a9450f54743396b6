// The store copy: file format, archive, and the export route.
#include "gateway/liteexport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "legacy/legacy.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "sqlitedb/tools.h"

namespace gateway {

namespace {

// The 8-byte magic, the 1-byte version, a 16-byte salt and the 12-byte nonce that openLiteBackup
// reads add up to kLiteHeader (37).
constexpr std::string_view kMagic = "ZENKLITE";
constexpr char kVersion = '1';
const char* const kNotCopy = "Это не файл копии ZENK POS Lite";

std::string zipErr(zip_error_t* e) {
  const char* s = zip_error_strerror(e);
  return s ? s : "zip: ошибка";
}

std::string localStamp(std::time_t t, const char* fmt) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

size_t utf8Chars(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). A six-letter Cyrillic word
  // takes 12 bytes but counts as 6.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string sealLiteBackup(std::string_view payload, std::string_view pin) {
  if (payload.empty()) throw std::runtime_error("пустая копия");
  // A fresh salt and nonce on every seal mean that two exports with the same PIN get different
  // keys and ciphertexts.
  std::string salt = platform::randomBytes(16);
  std::string nonce = platform::randomBytes(platform::kGcmIvSize);
  std::string key = platform::pbkdf2Sha256(pin, salt, kLiteRounds, platform::kGcmKeySize);
  platform::GcmSealed s = platform::gcmSeal(key, nonce, payload);
  std::string out;
  out.reserve(kLiteHeader + s.ciphertext.size() + s.tag.size());
  out.append(kMagic);
  out.push_back(kVersion);
  out += salt;
  out += nonce;
  out += s.ciphertext;
  out += s.tag;
  return out;
}

std::string openLiteBackup(std::string_view file, std::string_view pin) {
  // The file must be at least the header plus the tag. A shorter file, a wrong magic and a wrong
  // version all give the same "not a copy" message.
  if (file.size() <= kLiteHeader + platform::kGcmTagSize - 1 || file.substr(0, 8) != kMagic || file[8] != kVersion)
    throw std::runtime_error(kNotCopy);
  // The salt is bytes 9–24 and the nonce is bytes 25–36, right after the magic and version.
  std::string_view salt = file.substr(9, 16), nonce = file.substr(25, 12);
  std::string_view body = file.substr(kLiteHeader, file.size() - kLiteHeader - platform::kGcmTagSize);
  std::string_view tag = file.substr(file.size() - platform::kGcmTagSize);
  std::string key = platform::pbkdf2Sha256(pin, salt, kLiteRounds, platform::kGcmKeySize);
  // A wrong PIN and an altered file both fail authentication the same way, so both are reported as
  // a wrong PIN.
  auto plain = platform::gcmOpen(key, nonce, body, tag);
  if (!plain) throw std::runtime_error("Неверный ПИН");
  return std::move(*plain);
}

std::string zipLite(const std::vector<std::pair<std::string, std::string_view>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  // An empty, growable buffer source; libzip writes the finished archive into it.
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!buf) {
    std::string m = zipErr(&err);
    zip_error_fini(&err);
    throw std::runtime_error(m);
  }
  // Keeping the source means zip_close and zip_discard leave it alive, so every exit path below
  // must free buf exactly once.
  zip_source_keep(buf);  // read back after the archive is closed
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  if (!za) {
    std::string m = zipErr(&err);
    zip_error_fini(&err);
    zip_source_free(buf);
    throw std::runtime_error(m);
  }
  zip_error_fini(&err);
  // Discards the unfinished archive, frees the kept buffer and throws, so no code after a call to
  // it runs.
  auto failArchive = [&](std::string m) {
    zip_discard(za);
    zip_source_free(buf);
    throw std::runtime_error(m);
  };
  for (const auto& [name, data] : members) {
    // freep is 0, so the member bytes are not copied: the string_views must stay valid until
    // zip_close, when libzip reads them.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s) failArchive(zip_strerror(za));
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // zip_file_add did not take the source when it failed, so the source is freed here.
    if (idx < 0) {
      zip_source_free(s);
      failArchive(zip_strerror(za));
    }
    // Level 0 selects libzip's default deflate level. A zero mtime keeps the export time out of
    // the members.
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), 0, 0) != 0)
      failArchive(zip_strerror(za));
  }
  // A successful close frees za. On failure, za stays open and failArchive discards it.
  if (zip_close(za) != 0) failArchive(zip_strerror(za));
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  // The stat gives the finished archive's size, and the source must be opened before it can be
  // read back.
  if (zip_source_stat(buf, &st) != 0 || zip_source_open(buf) != 0) {
    zip_source_free(buf);
    throw std::runtime_error("zip: архив не прочитан из памяти");
  }
  out.resize(static_cast<size_t>(st.size));
  // The whole archive is read in one call; a short count counts as failure below.
  zip_int64_t n = out.empty() ? 0 : zip_source_read(buf, out.data(), out.size());
  zip_source_close(buf);
  zip_source_free(buf);
  if (n < 0 || static_cast<size_t>(n) != out.size()) throw std::runtime_error("zip: архив не прочитан из памяти");
  return out;
}

struct LiteArchive::Impl {
  zip_t* za = nullptr;
};

// The buffer source does not copy the bytes, hence the lifetime rule on the class. ZIP_CHECKCONS
// makes a malformed archive fail here rather than on a later read.
LiteArchive::LiteArchive(std::string_view bytes) : impl_(std::make_unique<Impl>()) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src) impl_->za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // The message is taken before zip_error_fini and is used only when opening failed.
  std::string m = zipErr(&err);
  zip_error_fini(&err);
  if (!impl_->za) {
    // Once opened, the archive owns the source; on failure it is freed here.
    if (src) zip_source_free(src);
    throw std::runtime_error(m);
  }
}

LiteArchive::~LiteArchive() {
  // The archive is read-only, so it is discarded without writing.
  if (impl_ && impl_->za) zip_discard(impl_->za);
}

std::string zipFile(LiteArchive& a, const std::string& name, size_t max) {
  zip_file_t* f = zip_fopen(a.impl_->za, name.c_str(), 0);
  if (!f) throw std::runtime_error("В файле нет " + name);
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(a.impl_->za, name.c_str(), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
    out.reserve(static_cast<size_t>(std::min<zip_uint64_t>(st.size, max)));
  char tmp[64 * 1024];
  // Reads in 64 KiB chunks and never asks past max: with max at 100 KiB it reads 64 KiB, then 36
  // KiB, and stops.
  while (out.size() < max) {
    zip_int64_t n = zip_fread(f, tmp, std::min(sizeof tmp, max - out.size()));
    if (n < 0) {
      std::string m = zip_file_strerror(f);
      zip_fclose(f);
      throw std::runtime_error(m);
    }
    if (n == 0) break;
    out.append(tmp, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// Uses the local calendar date of the export time.
std::string liteDownloadName(std::time_t now) { return "kassa-" + localStamp(now, "%Y-%m-%d") + ".zenklite"; }

namespace {

// Reads the whole file into memory, sizing the string by seeking to the end.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::string s;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  in.seekg(0);
  if (size > 0) s.resize(static_cast<size_t>(size));
  if (!in.read(s.data(), static_cast<std::streamsize>(s.size()))) throw std::runtime_error("read " + path + ": ошибка чтения");
  return s;
}

}  // namespace

// Answers either with the sealed copy as a download or with a JSON {message, success: false}
// refusal.
void Gateway::liteExport(net::ResponseWriter& w, net::Request& r) {
  auto refuse = [&](int status, const std::string& msg) {
    writeJSON(w, status, json::Map{{"message", msg}, {"success", false}});
  };
  if (r.method != "GET") return refuse(405, "Только GET");
  try {
    legacy::User u = legacy_->Me(r.ctx, r);
    if (u.Role != "owner") return refuse(403, "Копию кассы выгружает только владелец");
  } catch (const std::exception&) {
    return refuse(403, "Копию кассы выгружает только владелец");
  }
  // A copy carries every password hash and the key of the secret settings:
  // a short PIN would fall to an offline search in minutes.
  std::string pin = r.query("pin");
  // The length is measured in characters, not bytes: 12 Cyrillic letters (24 bytes) pass, 11 ASCII
  // characters do not.
  if (utf8Chars(pin) < kLiteExportPinMin) return refuse(400, "Задайте пароль копии — не короче 12 знаков");
  // An empty path means the database is not SQLite.
  std::string src = sqlitedb::Path(databaseURL(cfg_));
  if (!db_ || src.empty()) return refuse(409, "Копия в этом формате — только у кассы на SQLite");

  // A folder of its own per export, made exclusively: two exports at once
  // never share a file, and nobody else can read the copy.
  std::string exportDir = joinPath(cfg_.DataDir, "export");
  std::time_t now = std::time(nullptr);
  std::string tmpDir;
  if (std::error_code ec = platform::makePrivateDirs(exportDir)) return refuse(500, "Копия базы не снялась: " + ec.message());
  {
    std::string tpl = joinPath(exportDir, "zenk-" + localStamp(now, "%Y%m%d-%H%M%S") + "-XXXXXX");
    // mkdtemp replaces the XXXXXX in tpl's own buffer and creates the folder with mode 0700, so
    // tpl then holds the created name.
    if (!::mkdtemp(tpl.data())) return refuse(500, std::string("Копия базы не снялась: ") + std::strerror(errno));
    tmpDir = tpl;
  }
  // Removes the working folder on every return, refusals included; remove_all with an error_code
  // never throws.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpDir};
  std::string tmp = joinPath(tmpDir, "zenk.db");
  try {
    // Writes a snapshot of the live database into the private folder.
    sqlitedb::Backup(src, tmp);
  } catch (const std::exception& e) {
    return refuse(500, std::string("Копия базы не снялась: ") + e.what());
  }
  std::string sealed;
  try {
    std::string db = readWhole(tmp);
    std::error_code ec;
    // The plain copy is deleted as soon as it is in memory; if that fails, Cleanup tries again.
    std::filesystem::remove(tmp, ec);
    // If the key comes back empty, the line is still written, as "ENCRYPTION_KEY=\n".
    std::string env = "ENCRYPTION_KEY=" + nodeEnv("ENCRYPTION_KEY") + "\n";
    std::string zip = zipLite({{"zenk.db", db}, {"env", env}});
    // Frees the database bytes before sealing; once zipLite returns, the archive no longer needs
    // them.
    std::string().swap(db);
    sealed = sealLiteBackup(zip, pin);
  } catch (const std::exception& e) {
    return refuse(500, e.what());
  }
  // Gone before the answer goes out, not after.
  std::error_code ec;
  std::filesystem::remove_all(tmpDir, ec);
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Disposition", "attachment; filename=\"" + liteDownloadName(now) + "\"");
  // The length is set from the sealed size, and the whole body is written in one call.
  w.header().set("Content-Length", std::to_string(sealed.size()));
  w.writeHeader(200);
  w.write(sealed);
}

}  // namespace gateway
