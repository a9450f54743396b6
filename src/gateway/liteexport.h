#pragma once
// The store copy file: one sealed file that carries the whole store
// database and the key of its secret settings, locked by a PIN or password.
//
//   "ZENKLITE" "1" salt(16) nonce(12) AES-256-GCM(ZIP archive) tag(16)
//
// The key is PBKDF2-HMAC-SHA-256 (200 000 rounds) of the PIN and the salt.
// The archive holds "zenk.db" (a VACUUM INTO copy) and "env" (one line
// "ENCRYPTION_KEY=<key>\n").
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway {

inline constexpr size_t kLiteHeader = 37;
inline constexpr int kLiteRounds = 200000;
inline constexpr size_t kLiteMemberMax = size_t(512) << 20;
// The shortest password an export takes, in characters.
inline constexpr size_t kLiteExportPinMin = 12;

// Seals a payload: throws std::runtime_error("пустая копия") for an empty
// one, or the random source's or cipher's own error.
std::string sealLiteBackup(std::string_view payload, std::string_view pin);
// Opens a store copy file: throws std::runtime_error with
// "Это не файл копии ZENK POS Lite" or "Неверный ПИН".
std::string openLiteBackup(std::string_view file, std::string_view pin);

// A ZIP archive in memory of the members (name, content), each deflated,
// with no time stamp worth reading. Throws std::runtime_error.
std::string zipLite(const std::vector<std::pair<std::string, std::string_view>>& members);

// An opened ZIP archive (over bytes that must outlive it).
class LiteArchive {
 public:
  // Throws std::runtime_error when the bytes are no ZIP archive.
  explicit LiteArchive(std::string_view bytes);
  ~LiteArchive();
  LiteArchive(const LiteArchive&) = delete;
  LiteArchive& operator=(const LiteArchive&) = delete;
  struct Impl;

 private:
  friend std::string zipFile(LiteArchive& a, const std::string& name, size_t max);
  std::unique_ptr<Impl> impl_;
};

// One member's content, at most max bytes of it (the rest is not read).
// Throws std::runtime_error("В файле нет <name>") for a missing member, or
// the archive's read error.
std::string zipFile(LiteArchive& a, const std::string& name, size_t max = kLiteMemberMax);

// "kassa-YYYY-MM-DD.zenklite" of a local time.
std::string liteDownloadName(std::time_t now);

// The number of characters (UTF-8 code points) of a text.
size_t utf8Chars(std::string_view s);

}  // namespace gateway
