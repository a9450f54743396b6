#pragma once
// LibreOffice Calc as the outside reader of the workbooks we write: finds
// soffice, converts books headless to CSV (values as shown, texts quoted) or
// to flat ODS (one XML file: filters, frozen rows, validations, merges,
// column widths, fonts), and reads CSV back. Tests that need it start with
// NEED_SOFFICE: without LibreOffice they fail under CI and are skipped,
// loudly, elsewhere (scripts/setup installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace localc {

namespace fs = std::filesystem;

inline std::string findSoffice() {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / "soffice";
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#define NEED_SOFFICE(var)                                                                 \
  std::string var = localc::findSoffice();                                                \
  if (var.empty()) {                                                                      \
    if (std::getenv("CI")) FAIL() << "LibreOffice (soffice) is missing: scripts/setup installs it"; \
    GTEST_SKIP() << "LibreOffice (soffice) is missing: run scripts/setup to test against it"; \
  }

// One LibreOffice run converting the files (paths inside dir) into dir/out
// with the given filter; the log goes to dir/convert.log.
inline int run(const std::string& soffice, const fs::path& dir, const std::vector<std::string>& files,
               const std::string& filter) {
  std::string list;
  for (const auto& f : files) list += " '" + f + "'";
  std::string cmd = "cd '" + dir.string() + "' && timeout 300 '" + soffice + "' -env:UserInstallation=file://" +
                    (dir / "profile").string() + " --headless --convert-to '" + filter + "' --outdir out" + list +
                    " > convert.log 2>&1";
  return std::system(cmd.c_str());
}

// To CSV; sheet: 1 for the first sheet only (out/<stem>-<sheet>.csv), -1 for
// every sheet (one file per sheet, named after it).
inline int convert(const std::string& soffice, const fs::path& dir, const std::vector<std::string>& files, int sheet) {
  return run(soffice, dir, files,
             "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true,true,false,false," + std::to_string(sheet));
}

// To flat ODS: out/<stem>.fods.
inline int toFods(const std::string& soffice, const fs::path& dir, const std::vector<std::string>& files) {
  return run(soffice, dir, files, "fods");
}

// Trailing empty fields and rows are how LibreOffice pads the used area.
inline std::string normalised(std::string csv) {
  std::stringstream in(csv);
  std::string line, out;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct Field {
  bool quoted = false;
  std::string v;
};

inline std::vector<std::vector<Field>> parseCSV(const std::string& s) {
  std::vector<std::vector<Field>> rows(1);
  Field f;
  bool inQuotes = false, any = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inQuotes) {
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        f.v += '"';
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        f.v += c;
      }
    } else if (c == '"') {
      inQuotes = f.quoted = any = true;
    } else if (c == ',') {
      rows.back().push_back(f);
      f = Field();
    } else if (c == '\n') {
      rows.back().push_back(f);
      f = Field();
      rows.emplace_back();
    } else {
      f.v += c;
      any = true;
    }
  }
  if (!f.v.empty() || f.quoted) rows.back().push_back(f);
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// A workbook's bytes opened by LibreOffice in a folder of its own: every
// sheet's CSV text (by sheet name, normalised) and the flat ODS text.
struct Opened {
  std::map<std::string, std::string> csv;
  std::string fods;
  std::string log;
};

inline Opened open(const std::string& soffice, const std::string& bytes, const std::string& stem = "book") {
  Opened o;
  fs::path dir = fs::temp_directory_path() / ("zk-localc-" + std::to_string(getpid()) + "-" + stem);
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  const std::string file = (dir / (stem + ".xlsx")).string();
  std::ofstream(file, std::ios::binary) << bytes;
  if (convert(soffice, dir, {file}, -1) != 0 || toFods(soffice, dir, {file}) != 0) {
    o.log = slurp(dir / "convert.log");
    fs::remove_all(dir);
    return o;
  }
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".csv" && name.rfind(stem + "-", 0) == 0)
      o.csv[name.substr(stem.size() + 1, name.size() - stem.size() - 5)] = normalised(slurp(e.path()));
    else if (e.path().extension() == ".fods")
      o.fods = slurp(e.path());
  }
  // LOCALC_KEEP=1 keeps the folder for a look at what LibreOffice made.
  if (!std::getenv("LOCALC_KEEP")) fs::remove_all(dir);
  return o;
}

}  // namespace localc
