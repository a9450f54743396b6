#pragma once
// A request body streamed from an open file (uploads of files of any size);
// the file is closed when the body is dropped.
#include <cstdio>
#include <stdexcept>

#include "net/http.h"

namespace net {

class FileBody : public BodyReader {
 public:
  explicit FileBody(std::FILE* f) : f_(f) {}
  ~FileBody() override {
    if (f_) std::fclose(f_);
  }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  size_t read(char* buf, size_t n) override {
    const size_t got = std::fread(buf, 1, n, f_);
    if (got == 0 && std::ferror(f_)) throw std::runtime_error("чтение файла не удалось");
    return got;
  }

 private:
  std::FILE* f_;
};

}  // namespace net
