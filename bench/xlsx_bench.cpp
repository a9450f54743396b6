// Spreadsheet benchmark: writes a 100 000-row, 20-column workbook with the
// writer, reads it back with the reader, and has LibreOffice Calc convert the
// same file to CSV; each step runs in its own process so that its peak
// memory is its own. Prints seconds and peak resident memory of each step.
//
//   xlsx_bench [rows]          the whole comparison (default 100000 rows)
//   xlsx_bench write FILE ROWS one step: generate and write
//   xlsx_bench read FILE       one step: read
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/core/xlsxread.h"
#include "catalog/core/xlsxwrite.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long selfPeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

const char* kWords[] = {"Молоко", "Хлеб", "Сыр", "Чай", "Кофе", "Сахар", "Мука", "Рис", "Масло", "Йогурт",
                        "Печенье", "Сок", "Вода", "Кефир", "Творог", "Крупа", "Шоколад", "Мёд"};
const char* kUnits[] = {"шт", "кг", "л", "уп"};

int writeStep(const std::string& file, long rows) {
  auto t0 = Clock::now();
  catalog::xlBook book;
  auto& s = book.addSheet("Товары");
  auto& head = s.addRow({"Штрихкод", "Наименование", "Артикул", "Категория", "Ед.", "Цена", "Закупка",
                         "Остаток", "Мин. остаток", "НДС", "Активен", "Дата", "Поставщик", "Описание",
                         "Вес", "Сумма", "Скидка", "Код", "Число", "Заметка"});
  head.setFont(catalog::xlFont{true, false, 0, ""});
  head.style.Fill = "FFEFF2F7";
  s.frozenY = 1;
  s.setNumFmt(1, "@");
  s.setNumFmt(18, "@");
  char buf[64];
  for (long r = 1; r <= rows; ++r) {
    const char* w = kWords[r % 18];
    std::snprintf(buf, sizeof buf, "487%010ld", r);
    std::string barcode = buf;
    std::string name = std::string(w) + " «Вкусный» №" + std::to_string(r % 7919);
    std::snprintf(buf, sizeof buf, "A-%05ld", r % 50000);
    std::string article = buf;
    double price = double(r % 9973) / 4 + 0.25;
    long qty = r % 500;
    std::snprintf(buf, sizeof buf, "2024-%02ld-%02ld", r % 12 + 1, r % 28 + 1);
    std::string date = buf;
    std::snprintf(buf, sizeof buf, "%05ld", r % 100000);
    std::string code = buf;
    s.addRow({barcode, name, article, std::string("Категория ") + std::to_string(r % 50), kUnits[r % 4],
              price, price * 0.7, qty, r % 10, 12, r % 3 != 0, date,
              std::string("ТОО Поставщик ") + std::to_string(r % 200),
              std::string("Описание товара ") + w + ", партия " + std::to_string(r % 1000) +
                  ", хранить при температуре до +25",
              0.25 * double(r % 8), price * double(qty), 0.05, code, r * 37, r % 10 == 0 ? "акция" : ""});
  }
  double built = since(t0);
  auto t1 = Clock::now();
  std::string bytes = book.bytes();
  double written = since(t1);
  std::ofstream(file, std::ios::binary) << bytes;
  std::printf("write %.3f %ld %zu %.3f\n", written, selfPeakKiB(), bytes.size(), built);
  return 0;
}

int readStep(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string bytes = ss.str();
  auto t0 = Clock::now();
  catalog::xsheet s = catalog::readXlsx(bytes);
  double secs = since(t0);
  size_t cells = 0, chars = 0;
  for (const auto& [r, row] : s.rows)
    for (const auto& [c, cell] : row) {
      ++cells;
      if (r % 1000 == 0) chars += cell.text().size();
    }
  std::printf("read %.3f %ld %zu %lld\n", secs, selfPeakKiB(), cells, (long long)s.rowCount);
  return chars == 0;
}

struct Run {
  double secs = 0;
  long peakKiB = 0;
  std::string out;
  int status = -1;
};

// Runs a command in a child process; its peak memory covers its own children.
Run run(const std::vector<std::string>& argv, bool capture) {
  int fd[2];
  if (pipe(fd) != 0) std::exit(2);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    if (!capture) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    close(fd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fd[1]);
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  close(fd[0]);
  rusage ru{};
  wait4(pid, &r.status, 0, &ru);
  r.secs = since(t0);
  r.peakKiB = ru.ru_maxrss;
  return r;
}

// The unpacked size of an entry, from the archive's central directory.
uint64_t entrySize(const std::string& file, const std::string& name) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string b = ss.str();
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  size_t eocd = b.rfind(std::string("PK\x05\x06", 4));
  size_t at = u32(eocd + 16);
  for (uint32_t i = 0, n = u16(eocd + 10); i < n; ++i) {
    uint32_t nl = u16(at + 28), xl = u16(at + 30), cl = u16(at + 32);
    if (b.compare(at + 46, nl, name) == 0) return u32(at + 24);
    at += 46 + nl + xl + cl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "write") == 0) return writeStep(argv[2], std::atol(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "read") == 0) return readStep(argv[2]);
  long rows = argc >= 2 ? std::atol(argv[1]) : 100000;

  fs::path dir = fs::temp_directory_path() / ("zk-xlsx-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string file = (dir / "products.xlsx").string();
  std::string self = fs::read_symlink("/proc/self/exe").string();

  Run w = run({self, "write", file, std::to_string(rows)}, true);
  double wSecs = 0, built = 0;
  long wPeak = 0;
  size_t size = 0;
  std::sscanf(w.out.c_str(), "write %lf %ld %zu %lf", &wSecs, &wPeak, &size, &built);
  Run r = run({self, "read", file}, true);
  double rSecs = 0;
  long rPeak = 0;
  size_t cells = 0;
  long long rowCount = 0;
  std::sscanf(r.out.c_str(), "read %lf %ld %zu %lld", &rSecs, &rPeak, &cells, &rowCount);
  uint64_t sheet = entrySize(file, "xl/worksheets/sheet1.xml");
  uint64_t sst = entrySize(file, "xl/sharedStrings.xml");

  // LibreOffice: a warm profile first, so that only the conversion is timed.
  std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  { std::ofstream(dir / "warm.csv") << "a,b\n1,2\n"; }
  run({"soffice", profile, "--headless", "--convert-to", "xlsx", "--outdir", (dir / "warm").string(),
       (dir / "warm.csv").string()},
      false);
  Run lo = run({"soffice", profile, "--headless", "--convert-to", "csv", "--outdir", (dir / "csv").string(), file},
               false);

  std::printf("workbook: %ld rows x 20 columns, %.1f MiB file, sheet part %.1f MiB, shared strings %.1f MiB\n",
              rows, size / 1048576.0, sheet / 1048576.0, sst / 1048576.0);
  std::printf("%-34s %9s %12s\n", "step", "seconds", "peak MiB");
  std::printf("%-34s %9.2f %12.1f\n", "write (xlBook::bytes)", wSecs, wPeak / 1024.0);
  std::printf("%-34s %9.2f %12.1f   (%zu cells, %lld rows)\n", "read (readXlsx)", rSecs, rPeak / 1024.0, cells,
              rowCount);
  std::printf("%-34s %9.2f %12.1f   (status %d)\n", "LibreOffice headless → CSV", lo.secs, lo.peakKiB / 1024.0,
              lo.status);
  std::printf("read is %.1fx faster than the conversion; read peak is %.2fx the sheet part\n",
              rSecs > 0 ? lo.secs / rSecs : 0, double(rPeak) * 1024 / double(sheet));
  fs::remove_all(dir);
  return (w.status == 0 && r.status == 0) ? 0 : 1;
}
