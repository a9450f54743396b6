/*
 * Provides the snapshot file plumbing. Writing chains byte sinks: GzipSink deflates into the next
 * sink, GcmWriter passes transformed bytes on, and FileSink buffers into a newly created private
 * file. decryptSnapshot runs the reverse path, reading the encrypted file, undoing the cipher,
 * inflating and writing plain output, then comparing the tag. Around these sit the scratch
 * directory, a size sanity check, parsing of the database address, lookup of the dump and client
 * tools, and building child commands that carry the password in the environment.
 */
#include "catalog/cloudbackup/snapfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <re2/re2.h>

#include "catalog/core/ecma.h"
#include "platform/files.h"
#include "platform/streamcrypto.h"

namespace catalog {

namespace {

// One MiB: the file write buffer and the read chunk size.
constexpr size_t kFileBuffer = size_t(1) << 20;

std::string sysErr(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Percent-decoding of a URL's user or password ("+" stays); a malformed
// escape leaves the text as it was.
std::string unescapeOr(const std::string& s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow '%'. A trailing "%4" returns the text unchanged, while "p%40ss"
    // gives "p@ss".
    if (i + 2 >= s.size()) return s;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return s;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

bool fileExists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

// ---- the writing chain

FileSink::FileSink(const std::string& path) : path_(path) {
  // O_EXCL makes the open fail if the path exists, so an existing file is never overwritten. The
  // file is created with owner-only access.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error(sysErr("open", path, errno));
  ::fchmod(fd_, 0600);
  buf_.reserve(kFileBuffer);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::write(const char* p, size_t n) {
  if (fd_ < 0) throw std::runtime_error("write " + path_ + ": file already closed");
  // Buffered bytes are flushed first so that a large direct write below stays in order after them.
  if (buf_.size() + n > kFileBuffer) flush();
  // Pieces of at least the buffer size bypass it. The loop repeats on partial writes and EINTR.
  if (n >= kFileBuffer) {
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd_, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw std::runtime_error(sysErr("write", path_, errno));
      off += static_cast<size_t>(w);
    }
    return;
  }
  buf_.append(p, n);
}

void FileSink::flush() {
  for (size_t off = 0; off < buf_.size();) {
    ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw std::runtime_error(sysErr("write", path_, errno));
    off += static_cast<size_t>(w);
  }
  buf_.clear();
}

void FileSink::close() {
  if (fd_ < 0) return;
  flush();
  // fd_ is cleared before close, so a failing close is not retried by the destructor and later
  // writes throw "already closed".
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw std::runtime_error(sysErr("close", path_, errno));
}

void GcmWriter::write(const char* p, size_t n) {
  // Works on a copy of the same length, so the caller's buffer is never changed.
  std::string out(n, '\0');
  g_.xorInto(out.data(), p, n);
  w_.write(out.data(), n);
}

struct GzipSink::Z {
  z_stream s{};
};

GzipSink::GzipSink(ByteSink& out, int level) : z_(new Z), out_(out) {
  // windowBits 15+16 makes zlib write a gzip header and trailer. The Z is deleted here because a
  // throwing constructor never reaches the destructor.
  if (deflateInit2(&z_->s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete z_;
    throw std::runtime_error("gzip: компрессор не создан");
  }
}

GzipSink::~GzipSink() {
  deflateEnd(&z_->s);
  delete z_;
}

void GzipSink::pump(int flush) {
  // One 256 KiB output buffer per thread, shared by every GzipSink on it. Each chunk is handed to
  // out_ before the buffer is reused.
  static thread_local std::string buf(size_t(256) << 10, '\0');
  for (;;) {
    z_->s.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_->s.avail_out = static_cast<uInt>(buf.size());
    const int rc = deflate(&z_->s, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: сжатие не удалось");
    const size_t have = buf.size() - z_->s.avail_out;
    if (have > 0) out_.write(buf.data(), have);
    // With Z_FINISH, the loop repeats until the stream end is written. Otherwise it stops once
    // deflate leaves output space, which means all input was taken.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z_->s.avail_out != 0) return;
  }
}

void GzipSink::write(const char* p, size_t n) {
  if (closed_) throw std::runtime_error("gzip: write after close");
  while (n > 0) {
    // avail_in is a 32-bit count, so input is fed to deflate in pieces of at most 1 GiB.
    const size_t piece = n > (size_t(1) << 30) ? (size_t(1) << 30) : n;
    z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z_->s.avail_in = static_cast<uInt>(piece);
    pump(Z_NO_FLUSH);
    p += piece;
    n -= piece;
  }
}

void GzipSink::close() {
  // close runs only once. It writes the remaining compressed data and the gzip trailer into out_
  // but does not close out_.
  if (closed_) return;
  closed_ = true;
  z_->s.next_in = nullptr;
  z_->s.avail_in = 0;
  pump(Z_FINISH);
}

// ---- files

std::string backupScratchDir(const std::string& dataDir) {
  const std::string dir = (std::filesystem::path(dataDir) / "backup-tmp").string();
  if (std::error_code ec = platform::makePrivateDirs(dir)) throw std::runtime_error("mkdir " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return dir;
}

void removeFile(const std::string& path) {
  // An empty path is ignored, and unlink errors such as a missing file are not reported.
  if (!path.empty()) ::unlink(path.c_str());
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string tooSmall(int64_t size, int64_t products, int64_t sales) {
  if (products <= 0 && sales <= 0) return "";
  // Thresholds are in bytes. With 100 products and 200 sales the minimum is 30000 + 10000 + 30720
  // = 70720, so a 40960-byte dump yields a message saying 40 KB.
  const int64_t minimum = products * 300 + sales * 50 + 30720;
  if (size >= minimum) return "";
  // Rounds to the nearest whole kilobyte and formats it like a JS number.
  const double kb = std::floor(static_cast<double>(size) / 1024.0 + 0.5);
  return "Снимок подозрительно мал: " + jsNumToString(kb).value_or("0") + " КБ при " + std::to_string(products) +
         " товарах и " + std::to_string(sales) +
         " чеках. Похоже, дамп снят не с той базы или оборвался — такую копию сохранять нельзя.";
}

// ---- reading back

void decryptSnapshot(const std::string& encPath, const std::string& keyHex, const std::string& ivHex,
                     const std::string& tagHex, const std::string& outPath) {
  std::string key, iv, want;
  // Only the key length is checked, at 32 bytes; the IV and tag lengths are left to the cipher and
  // comparison.
  if (!platform::hexDecode(keyHex, key) || !platform::hexDecode(ivHex, iv) || !platform::hexDecode(tagHex, want) ||
      key.size() != 32)
    throw std::runtime_error("Invalid key length");
  platform::GcmStream g(key, iv, false);
  std::ifstream in(encPath, std::ios::binary);
  // The old output is removed first because FileSink refuses an existing path. The new file is
  // created only when the first inflated bytes arrive.
  removeFile(outPath);
  if (!in) throw std::runtime_error(sysErr("open", encPath, errno));
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("gzip: распаковщик не создан");
  // inflateEnd runs on every exit, thrown errors included.
  std::unique_ptr<z_stream, int (*)(z_stream*)> zGuard(&z, &inflateEnd);
  std::unique_ptr<FileSink> out;
  std::string piece(kFileBuffer, '\0'), plain(kFileBuffer, '\0'), inflated(size_t(256) << 10, '\0');
  bool ended = false, headerSeen = false;
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) {
      if (in.bad()) throw std::runtime_error(sysErr("read", encPath, errno));
      break;
    }
    g.xorInto(plain.data(), piece.data(), got);
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in > 0) {
      // Any bytes left after the gzip stream ended are rejected, so a second concatenated gzip
      // member is refused.
      if (ended) throw std::runtime_error("gzip: invalid header");
      z.next_out = reinterpret_cast<Bytef*>(inflated.data());
      z.avail_out = static_cast<uInt>(inflated.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        // A failure before any output or stream end is reported as a bad header; later failures
        // carry zlib's message.
        if (!headerSeen && z.total_out == 0) throw std::runtime_error("gzip: invalid header");
        throw std::runtime_error(std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
      }
      const size_t have = inflated.size() - z.avail_out;
      if (have > 0 || rc == Z_STREAM_END) headerSeen = true;
      if (have > 0) {
        if (!out) out = std::make_unique<FileSink>(outPath);
        out->write(inflated.data(), have);
      }
      if (rc == Z_STREAM_END) ended = true;
      // Z_BUF_ERROR means no progress is possible with this input, so the next chunk is read.
      if (rc == Z_BUF_ERROR) break;
    }
  }
  // A complete stream with no content still leaves an empty output file.
  if (!out && ended) out = std::make_unique<FileSink>(outPath);
  if (out) out->close();
  // The tag is compared only after all ciphertext has passed and the plain file is closed. On a
  // mismatch the file is already written, but its content is unauthenticated.
  const std::string tag = g.tag();
  if (!platform::sameBytes(tag, want)) throw std::runtime_error("Unsupported state or unable to authenticate data");
  // A truncated stream with a matching tag reports "unexpected EOF" if output had started, and a
  // bad header otherwise.
  if (!ended) throw std::runtime_error(headerSeen ? "unexpected EOF" : "gzip: invalid header");
}

// ---- MySQL tools

DbConn parseDbURL(const std::string& url) {
  static const re2::RE2 re(R"(mysql://([^:]+):([^@]*)@([^:/]+):?(\d+)?/([^?]+))");
  std::string user, pass, host, port, db;
  if (!re2::RE2::PartialMatch(url, re, &user, &pass, &host, &port, &db))
    throw std::runtime_error("DATABASE_URL не разобран");
  return DbConn{unescapeOr(user), unescapeOr(pass), host, port.empty() ? std::string("3306") : port, db};
}

std::string findMysqlDump(const std::string& installPath) {
  // Tried in order: the bundled runtime, two Windows installs, then two Unix paths. If none
  // exists, the bare name is left to the search path.
  const std::vector<std::string> places = {
      (std::filesystem::path(installPath) / "runtime" / "mysql" / "bin" / "mysqldump.exe").string(),
      "C:\\Program Files\\MySQL\\MySQL Server 8.0\\bin\\mysqldump.exe",
      "C:\\Program Files\\MySQL\\MySQL Server 8.4\\bin\\mysqldump.exe",
      "/usr/bin/mysqldump",
      "/usr/local/bin/mysqldump"};
  for (const auto& p : places)
    if (fileExists(p)) return p;
  return "mysqldump";
}

std::string findMysqlClient(const std::string& dumpLocation) {
  // Case-insensitive match at the end of the path, so "MYSQLDUMP.EXE" also qualifies.
  static const re2::RE2 re(R"((?i)mysqldump(\.exe)?$)");
  std::string out = dumpLocation;
  if (re2::RE2::PartialMatch(dumpLocation, re)) {
    const std::string low = jsLower(dumpLocation);
    const bool exe = low.size() >= 4 && low.compare(low.size() - 4, 4, ".exe") == 0;
    // Removes the 13 characters of "mysqldump.exe" or the 9 of "mysqldump". For example,
    // ".../bin/mysqldump.exe" becomes ".../bin/mysql.exe", used only when that file exists.
    const size_t cut = dumpLocation.size() - (exe ? 13 : 9);
    out = dumpLocation.substr(0, cut) + (exe ? "mysql.exe" : "mysql");
    if (out != dumpLocation && fileExists(out)) return out;
  }
  // The bare client name of this system, found on the search path.
  return "mysql";
}

// A child that never started gives -1, kept apart from any real exit code.
int exitCode(const platform::ChildExit& x) { return x.started ? x.code : -1; }

ToolCommand mysqlCmd = [](const std::string& program, const std::vector<std::string>& args,
                          const std::string& password) {
  platform::ChildCommand s;
  s.program = program;
  s.args = args;
  // The password goes in MYSQL_PWD, so it never appears among the arguments.
  s.env = {"MYSQL_PWD=" + password};
  return s;
};

// Looks up mysqlCmd at each call, so whatever mysqlCmd holds at that moment is used.
ToolCommand dumpCmd = [](const std::string& program, const std::vector<std::string>& args,
                         const std::string& password) { return mysqlCmd(program, args, password); };

}  // namespace catalog
