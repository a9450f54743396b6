#include "gateway/appicon.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gateway/config.h"
#include "platform/log.h"

namespace gateway {

namespace {

bool readAll(const std::string& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  out = ss.str();
  return true;
}

std::string quoteSingle(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

// Joins with the Windows separator when the folder uses it.
std::string joinNative(const std::string& dir, const std::string& name) {
  if (dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos) {
    if (!dir.empty() && dir.back() == '\\') return dir + name;
    return dir + "\\" + name;
  }
  return joinPath(dir, name);
}

}  // namespace

std::optional<std::string> publicDesktop() {
  const char* pub = std::getenv("PUBLIC");
  if (pub && *pub) return joinNative(pub, "Desktop");
  const char* drive = std::getenv("SystemDrive");
  if (drive && *drive) return std::string(drive) + "\\Users\\Public\\Desktop";
  return std::nullopt;
}

std::string shortcutScript(const std::string& lnk, const std::string& ico) {
  return "$l=(New-Object -ComObject WScript.Shell).CreateShortcut(" + quoteSingle(lnk) +
         "); $l.IconLocation=" + quoteSingle(ico + ",0") + "; $l.Save()";
}

void syncAppIcon(const std::string& installPath, const std::optional<std::string>& desktop,
                 platform::Runner* runner) {
  std::string src = joinPath(joinPath(joinPath(installPath, "client"), "dist"), "app.ico");
  std::string dst = joinPath(installPath, "app.ico");
  std::string bytes, have;
  if (!readAll(src, bytes)) return;
  if (readAll(dst, have) && have == bytes) return;
  {
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      platform::logf("[ЗНАЧОК] не записан: open {}: не удалось записать файл", dst);
      return;
    }
    ::chmod(dst.c_str(), 0644);
  }
  if (desktop) {
    std::string lnk = joinNative(*desktop, "ZENK POS.lnk");
    std::error_code ec;
    bool exists = std::filesystem::exists(lnk, ec);
    if (exists && (runner || platform::onWindows())) {
      platform::Runner& r = runner ? *runner : platform::systemRunner();
      auto res = r.run("powershell", {"-NoProfile", "-Command", shortcutScript(lnk, dst)},
                       std::chrono::seconds(30));
      if (!res.ok()) platform::logf("[ЗНАЧОК] ярлык не пересохранён: {} {}", res.error, res.output);
    }
  }
  platform::logLine("[ЗНАЧОК] значок программы обновлён");
}

}  // namespace gateway
