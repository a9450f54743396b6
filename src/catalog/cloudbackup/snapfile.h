#pragma once
// The encrypted database snapshot as a file: the writing chain (gzip →
// AES-256-GCM → a 1 MiB buffered file), its reading back (decryptSnapshot),
// the plausibility check of its size, and the MySQL tools a MySQL store's
// dump and drill use. Nothing here knows the cloud.
//
// A snapshot file is the GCM ciphertext of one gzip member and nothing else;
// the IV and the tag travel beside it as hexadecimal texts.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child.h"

namespace platform {
class GcmStream;
}

namespace catalog {

// A byte sink of the chain; a failure throws.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const char* p, size_t n) = 0;
};

// A new private file (created exclusively, mode 0600) written through a
// 1 MiB buffer. The destructor closes it without flushing.
class FileSink : public ByteSink {
 public:
  explicit FileSink(const std::string& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(const char* p, size_t n) override;
  void flush();
  void close();  // flush, then close; throws on a failure of either

 private:
  int fd_ = -1;
  std::string path_;
  std::string buf_;
};

// Encrypts what is written into a new buffer of the same length and passes
// it on.
class GcmWriter : public ByteSink {
 public:
  GcmWriter(platform::GcmStream& g, ByteSink& w) : g_(g), w_(w) {}
  void write(const char* p, size_t n) override;

 private:
  platform::GcmStream& g_;
  ByteSink& w_;
};

// One gzip member (no name, comment or extra field, time 0) at the level.
class GzipSink : public ByteSink {
 public:
  GzipSink(ByteSink& out, int level);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;
  void write(const char* p, size_t n) override;
  void close();  // writes the rest and the trailer

 private:
  void pump(int flush);
  struct Z;
  Z* z_;
  ByteSink& out_;
  bool closed_ = false;
};

// The private folder of the backup's scratch files under the data folder
// (mode 0700, made when missing). Throws when it cannot be made.
std::string backupScratchDir(const std::string& dataDir);
// Removes a file; a missing file is no error.
void removeFile(const std::string& path);
// Size of a file in bytes; -1 when it cannot be read.
int64_t fileSize(const std::string& path);

// "" when the size is plausible for that many products and sales, else the
// refusal message.
std::string tooSmall(int64_t size, int64_t products, int64_t sales);

// Reads the encrypted file back into outPath: hex key, IV and tag; the tag
// is verified at the end (equal length, every byte compared). Throws with
// "Invalid key length", "Invalid initialization vector", the gzip reader's
// text or "Unsupported state or unable to authenticate data". The output is
// left in place on failure (the caller removes it).
void decryptSnapshot(const std::string& encPath, const std::string& keyHex, const std::string& ivHex,
                     const std::string& tagHex, const std::string& outPath);

// ---- MySQL tools
struct DbConn {
  std::string user, password, host, port, database;
};
// "mysql://user:password@host[:port]/database[?...]" anywhere in the text;
// throws "DATABASE_URL не разобран".
DbConn parseDbURL(const std::string& url);
// The first existing of the install folder's runtime copy, the usual
// Windows and Linux places; else the bare name.
std::string findMysqlDump(const std::string& installPath);
// The client beside the dump program (dumpLocation as findMysqlDump gave
// it); else the bare name ("mysql" here).
std::string findMysqlClient(const std::string& dumpLocation);
// The exit status of a finished tool; -1 when it has none.
int exitCode(const platform::ChildExit& x);

// The command of a MySQL tool: the program with the arguments and the
// password in MYSQL_PWD of its environment (never on its command line).
// Replaceable (tests put a stand-in program in place).
using ToolCommand =
    std::function<platform::ChildCommand(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& password)>;
extern ToolCommand mysqlCmd;
// The dump's command; by default mysqlCmd with the same values.
extern ToolCommand dumpCmd;

}  // namespace catalog
