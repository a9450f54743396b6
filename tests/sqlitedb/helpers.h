#pragma once
// Shared pieces of the data-layer tests: a temporary folder per test, the
// process log captured, the small fixture schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "sqlitedb/db.h"

namespace zktest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string smallSchema() { return readFile(std::string(ZK_SOURCE_DIR) + "/tests/sqlitedb/fixtures/small.sql"); }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zk-sqlitedb-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline platform::Context bg() { return platform::Context::background(); }

// One row into a table of a store: (column, value) pairs in order.
using Col = std::pair<const char*, sqlitedb::Arg>;
inline void insert(const sqlitedb::DB& db, const std::string& table, const std::vector<Col>& cols) {
  std::string names, marks;
  sqlitedb::Args args;
  for (const auto& [name, value] : cols) {
    if (!names.empty()) names += ", ", marks += ", ";
    names += name;
    marks += "?";
    args.push_back(value);
  }
  db.execv(bg(), "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")", args);
}
inline void insert(const sqlitedb::DB& db, const std::string& table, std::initializer_list<Col> cols) {
  insert(db, table, std::vector<Col>(cols));
}

// The first column of the first row as text, "NULL" for SQL NULL, "-" for
// no row.
template <class... A>
std::string scalar(const sqlitedb::DB& db, const std::string& sql, A&&... args) {
  auto row = db.queryRow(bg(), sql, std::forward<A>(args)...);
  if (!row) return "-";
  return (*row)[0].isNull() ? "NULL" : (*row)[0].asText();
}

// Lines of the process log written while it lives (standard error).
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStderr(); }
  std::string take() {
    if (!done_) {
      text_ = testing::internal::GetCapturedStderr();
      done_ = true;
    }
    return text_;
  }
  ~LogCapture() { take(); }

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace zktest
