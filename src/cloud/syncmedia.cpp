// The photo upload: the files of the upload folder go to the cloud by the
// SHA-256 of their contents. The manifest (path, hash, size) goes in chunks
// of 500 when it changed; the cloud names the hashes it lacks and exactly
// those files are uploaded. Hashes are cached by size and modification
// time; a quota refusal pauses the upload for an hour.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/idempotent.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "net/filebody.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Uploads every regular file under the install's server/uploads folder to the cloud, keyed by the
// SHA-256 of its contents. pushMedia lists the folder with walk and hashes each file with
// sha256File, unless the cached stamp of size and millisecond modification time still matches. It
// then hashes the sorted "path:sha" list into one manifest hash. When that differs from the stored
// one, the entries go to the manifest endpoint in chunks, and each hash the cloud names as missing
// is PUT once from the first file that holds it. The hash cache, the manifest hash and any quota
// pause all live in the one setting sync.media_hash_cache.
constexpr int64_t kMediaMax = 26214400;  // 25 MiB
constexpr std::size_t kManifestChunk = 500;
constexpr auto kManifestCall = std::chrono::seconds(60);
constexpr auto kBlobCall = std::chrono::seconds(600);
constexpr auto kQuotaPause = std::chrono::hours(1);
const char* const kQuotaText = "квота фото в облаке исчерпана";

// The regular files below dir, depth first, names in byte order within a
// folder; links are not followed, unreadable entries passed over.
void walk(const std::filesystem::path& dir, const std::string& rel, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::pair<std::string, std::filesystem::file_type>> names;
  // Any error opening or advancing the folder ends its listing quietly, keeping the names gathered
  // so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status reports a link as a link, so links are neither entered nor listed; an entry
    // whose status fails is dropped.
    auto st = it->symlink_status(sec);
    if (sec) continue;
    names.emplace_back(it->path().filename().string(), st.type());
  }
  // Sorting the (name, type) pairs orders names by bytes, so the file order is the same on every
  // pass.
  std::sort(names.begin(), names.end());
  for (const auto& [name, type] : names) {
    // Relative paths use "/" at every depth, e.g. "albums/a.jpg"; these strings are the cache keys
    // and the manifest paths.
    const std::string r = rel.empty() ? name : rel + "/" + name;
    if (type == std::filesystem::file_type::directory)
      walk(dir / name, r, out);
    else if (type == std::filesystem::file_type::regular)
      out.push_back(r);
  }
}

// One file that passed the size limit: its relative path, lowercase hex hash and byte size.
struct Entry {
  std::string path, sha;
  int64_t size = 0;
};

// Result of a quota pause: skipped is files minus uploaded, and online stays true because the
// cloud was reached.
json::Value pause(int64_t files, int64_t uploaded, int64_t bytes, const std::string& msg) {
  return json::Map{{"files", files}, {"uploaded", uploaded}, {"skipped", files - uploaded}, {"bytes", bytes},
                   {"online", true}, {"error", msg}};
}

}  // namespace

// Streams the file through an OpenSSL SHA-256 context in 64 KiB reads and returns 64 lowercase hex
// characters; it throws if the file can't be opened or read, or if a digest step fails.
std::string sha256File(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) throw std::runtime_error("не открыть " + path);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256: нет контекста");
  std::vector<char> buf(1 << 16);
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(md.get(), buf.data(), n) != 1) throw std::runtime_error("sha256: сбой");
    // A short read means end of file or an error; ferror tells the two apart, so a read failure is
    // not hashed as if the file were shorter.
    if (n < buf.size()) {
      if (std::ferror(f.get())) throw std::runtime_error("не прочитать " + path);
      break;
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) throw std::runtime_error("sha256: сбой");
  static const char* const hex = "0123456789abcdef";
  std::string s;
  // Each byte becomes two hex digits, high nibble first: 0xA7 gives "a7".
  for (unsigned i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 0xF];
  }
  return s;
}

json::Value pushMedia(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  // With no cloud target nothing is scanned, and online is false.
  auto t = a.resolveCloud(ctx, branch);
  if (!t) return json::Map{{"files", 0}, {"uploaded", 0}, {"online", false}};
  const std::filesystem::path root = std::filesystem::path(a.cfg().InstallPath) / "server" / "uploads";
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return json::Map{{"files", 0}, {"uploaded", 0}, {"online", true}};
  std::vector<std::string> files;
  walk(root, "", files);
  if (files.empty()) return json::Map{{"files", 0}, {"uploaded", 0}, {"online", true}};

  // The cache may come back as a map or as an ordered object; both are copied into one map so the
  // later get and set calls work either way.
  json::Value cv = a.settingAny(ctx, branch, "sync.media_hash_cache");
  json::Map cache = cv.isMap() ? cv.asMap() : json::Map{};
  if (cv.isObject())
    for (const auto& kv : cv.asObject()) cache.set(kv.K, kv.V);
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(a.now().time_since_epoch()).count();
  const int64_t found = static_cast<int64_t>(files.size());
  // A pause time still in the future returns at once without hashing anything, reporting the saved
  // refusal message or the default text.
  if (const json::Value* until = cache.get("__quotaBlockedUntil")) {
    const double u = catalog::jsNumOf(*until);
    if (u != 0 && u > static_cast<double>(nowMs)) {
      const json::Value* qe = cache.get("__quotaError");
      return pause(found, 0, 0, qe && catalog::truthy(*qe) ? catalog::jsAnyString(*qe) : kQuotaText);
    }
  }

  std::vector<Entry> entries;
  std::map<std::string, std::string> firstPath;  // hash → the first file of it
  bool stamped = false;
  for (const auto& rel : files) {
    const std::string full = (root / rel).string();
    struct stat st{};
    // A file can vanish or change type between walk and stat; such entries are left out.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t size = st.st_size;
    // Files over kMediaMax bytes are logged and never enter the manifest, so the cloud is never
    // asked to take them.
    if (size > kMediaMax) {
      platform::logf("[MEDIA] пропущен крупный файл {}", rel);
      continue;
    }
    // Milliseconds since the epoch; a 2048-byte file with mtime 5000 gets the stamp "2048:5000".
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    const std::string stamp = std::to_string(size) + ":" + std::to_string(mtime);
    std::string sha;
    // A cached hash is reused only when the entry has a string stamp equal to the current one and
    // a non-empty hash string; otherwise the file is hashed again and its cache entry replaced.
    const json::Value* c = cache.get(rel);
    if (c && c->isAnyObject() && (*c)["stamp"].isString() && (*c)["stamp"].asString() == stamp &&
        (*c)["sha256"].isString() && !(*c)["sha256"].asString().empty()) {
      sha = (*c)["sha256"].asString();
    } else {
      sha = sha256File(full);
      cache.set(rel, json::Map{{"stamp", stamp}, {"sha256", sha}});
      stamped = true;
    }
    // emplace keeps the first path for each hash, so identical contents under several names have
    // one upload source.
    firstPath.emplace(sha, rel);
    entries.push_back({rel, sha, size});
  }
  const int64_t n = static_cast<int64_t>(entries.size());
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  // Each key ties a path to its content, so adding, removing, renaming or editing any file changes
  // the manifest hash.
  for (const auto& e : entries) keys.push_back(e.path + ":" + e.sha);
  std::sort(keys.begin(), keys.end());
  std::string joined;
  // Sorted keys are joined with "|", e.g. "a.jpg:<hash>|b.jpg:<hash>", before being hashed.
  for (std::size_t i = 0; i < keys.size(); ++i) joined += (i ? "|" : "") + keys[i];
  const std::string manifest = catalog::sha256Hex(joined);
  const json::Value* had = cache.get("__manifest");
  const bool hadManifest = had && had->isString() && !had->asString().empty();
  // An unchanged manifest means no network call at all, and every file counts as skipped.
  if (hadManifest && had->asString() == manifest) {
    // New stamps of files whose contents did not change are kept, so they
    // are not hashed again on every pass.
    if (stamped) {
      try {
        a.setSyncSetting(ctx, branch, "sync.media_hash_cache", json::Value(cache));
      } catch (const std::exception&) {
      }
    }
    return json::Map{{"files", n}, {"uploaded", 0}, {"skipped", n}, {"bytes", 0}, {"online", true}};
  }

  net::Headers h;
  h.set(t->hdr, t->key);
  int64_t uploaded = 0, bytes = 0;
  std::set<std::string> sent;
  // Ceiling division: 1201 entries give 3 chunks of 500, 500 and 201.
  const std::size_t chunks = (entries.size() + kManifestChunk - 1) / kManifestChunk;
  for (std::size_t c = 0; c < chunks; ++c) {
    json::Array list;
    for (std::size_t i = c * kManifestChunk; i < std::min(entries.size(), (c + 1) * kManifestChunk); ++i)
      list.push_back(json::Object{{"path", entries[i].path}, {"sha256", entries[i].sha}, {"size", entries[i].size}});
    // complete is true only on the last chunk, and only when a manifest hash was stored earlier,
    // so a first pass never marks a chunk complete.
    const json::Value body = json::Object{{"files", std::move(list)},
                                          {"seq", static_cast<int64_t>(c)},
                                          {"complete", hadManifest && c + 1 == chunks}};
    json::Value ans;
    try {
      // Errors other than HTTP 413 propagate to the caller with the cache unsaved, so hashes
      // computed in this pass are not kept.
      ans = catalog::ax(ctx, "POST", t->url + "/api/sync/media/manifest", h, &body, {}, kManifestCall);
    } catch (const catalog::AxErr& e) {
      if (e.status != 413) throw;
      const json::Value m = e.data.isAnyObject() ? e.data["message"] : json::Value();
      const std::string msg = catalog::truthy(m) ? catalog::jsAnyString(m) : kQuotaText;
      // The pause ends kQuotaPause after nowMs and is stored as a double of milliseconds; the
      // check near the top compares against it on later passes.
      cache.set("__quotaBlockedUntil",
                static_cast<double>(nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(kQuotaPause).count()));
      cache.set("__quotaError", msg);
      try {
        a.setSyncSetting(ctx, branch, "sync.media_hash_cache", json::Value(cache));
      } catch (const std::exception&) {
      }
      platform::logf("[MEDIA] {} — следующая попытка через час", msg);
      // Uploads made in earlier chunks are reported, and __manifest is left as it was, so the pass
      // after the pause sends the manifest again.
      return pause(n, uploaded, bytes, msg);
    }
    const json::Value data = ans.isAnyObject() ? ans["data"] : json::Value();
    const json::Value missing = data.isAnyObject() ? data["missing"] : json::Value();
    // A reply without a missing array means nothing from this chunk has to be uploaded.
    if (!missing.isArray()) continue;
    for (const json::Value& m : missing.asArray()) {
      // Each content goes once a pass, however often it is named.
      if (!m.isString() || !sent.insert(m.asString()).second) continue;
      // Hashes the cloud names that belong to no file here are ignored.
      auto it = firstPath.find(m.asString());
      if (it == firstPath.end()) continue;
      const std::string full = (root / it->second).string();
      std::FILE* f = std::fopen(full.c_str(), "rb");
      if (!f) continue;
      auto reader = std::make_shared<net::FileBody>(f);
      struct stat st{};
      // The size comes from fstat on the open file, or 0 if that fails; it is both the content
      // length sent and the amount added to bytes.
      const int64_t size = ::fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
      catalog::AxBody b;
      b.reader = reader;
      // A failed PUT throws out of pushMedia before __manifest is saved, so the next pass sends
      // the whole manifest again.
      catalog::axRaw(ctx, "PUT", t->url + "/api/sync/media/blob/" + m.asString(), h, b, "application/octet-stream",
                     size, kBlobCall);
      ++uploaded;
      bytes += size;
    }
  }
  // The manifest hash and new stamps are saved only after every chunk and upload succeeded; a save
  // failure here propagates, unlike the pause and unchanged-manifest paths, which ignore it.
  cache.set("__manifest", manifest);
  a.setSyncSetting(ctx, branch, "sync.media_hash_cache", json::Value(cache));
  if (uploaded > 0)
    platform::logf("[MEDIA] загружено {} новых файлов ({:.1f} МБ), всего в магазине {}", uploaded,
                   static_cast<double>(bytes) / 1048576.0, n);
  // skipped counts every file not uploaded in this pass, including those the cloud already had.
  return json::Map{{"files", n}, {"uploaded", uploaded}, {"skipped", n - uploaded}, {"bytes", bytes}, {"online", true}};
}

}  // namespace cloud
