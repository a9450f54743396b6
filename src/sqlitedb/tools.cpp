#include "sqlitedb/tools.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "json/json.h"
#include "platform/files.h"

namespace sqlitedb {
namespace {

std::string trimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The status of a file, failing as "stat <path>: <reason>".
void statOrThrow(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    throw std::runtime_error("stat " + path + ": " + reason);
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// RFC 3339 in UTC with the fraction's trailing zeros dropped.
std::string rfc3339(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (ns > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

json::Value toJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return json::Value();
    case Value::Kind::Int:
      return json::Value(v.i());
    case Value::Kind::Double:
      return json::Value(v.d());
    case Value::Kind::Text:
    case Value::Kind::Blob:
      return json::Value(v.str());
    case Value::Kind::Time:
      return json::Value(rfc3339(v.t()));
  }
  return json::Value();
}

}  // namespace

std::string Path(std::string_view address) {
  std::string a = trimBlanks(address);
  for (std::string_view p : {"sqlite://", "sqlite:", "file:"})
    if (a.compare(0, p.size(), p) == 0) return a.substr(p.size());
  return "";
}

void Backup(const std::string& src, const std::string& dst) {
  statOrThrow(src);
  if (exists(dst)) throw std::runtime_error("файл " + dst + " уже есть");
  std::filesystem::path dir = std::filesystem::path(dst).parent_path();
  if (!dir.empty()) {
    if (std::error_code ec = platform::makePrivateDirs(dir.string()))
      throw std::runtime_error("mkdir " + dir.string() + ": " + ec.message());
  }
  // From here on a failure removes what the copy left behind: the target did
  // not exist, so everything under its name is ours.
  auto removeCopy = [&] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::error_code ec;
      std::filesystem::remove(dst + suffix, ec);
    }
  };
  auto ctx = platform::Context::background();
  try {
    // The copy holds the staff's password hashes: made 0600 before the
    // engine writes into it (an empty file is a valid target).
    if (std::error_code ec = platform::createPrivateFile(dst))
      throw std::runtime_error("open " + dst + ": " + ec.message());
    {
      DB from = OpenRO(src);
      try {
        from.exec(ctx, "VACUUM INTO ?", dst);
      } catch (...) {
        from.close();
        throw;
      }
      from.close();
    }
    DB copy = OpenRO(dst);
    long long count = 0;
    std::string readErr = "<nil>";
    try {
      auto r = copy.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
      if (r) count = (*r)[0].asInt();
    } catch (const std::exception& e) {
      readErr = e.what();
    }
    copy.close();
    if (count < 40)
      throw std::runtime_error("копия неполная: таблиц " + std::to_string(count) + " (" + readErr + ")");
  } catch (...) {
    removeCopy();
    throw;
  }
}

void Query(const std::string& path, std::string_view sql, std::ostream& out) {
  std::string head = trimBlanks(sql);
  for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (head.rfind("SELECT", 0) != 0 && head.rfind("PRAGMA", 0) != 0)
    throw std::runtime_error("только SELECT или PRAGMA");
  statOrThrow(path);
  DB db = OpenRO(path);
  auto ctx = platform::Context::background();
  int n = 0;
  try {
    db.queryEach(ctx, sql, {}, [&](const Row& row) {
      json::Map m;
      const auto& cols = row.columns();
      for (size_t i = 0; i < row.size(); ++i) m.set(cols[i].name, toJson(row[i]));
      out << json::marshalLine(json::Value(std::move(m)));
      return ++n < 200;
    });
  } catch (...) {
    db.close();
    throw;
  }
  db.close();
}

double SizeMB(const platform::Context& ctx, const DB& db) {
  auto r = db.queryRow(ctx, "SELECT page_count, page_size FROM pragma_page_count(), pragma_page_size()");
  if (!r) return 0;
  double size = (*r)[0].asDouble() * (*r)[1].asDouble() / 1048576.0;
  return std::round(size * 10) / 10;
}

}  // namespace sqlitedb
