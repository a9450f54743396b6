#include "gateway/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace gateway {

namespace {

std::string trimSpace(const std::string& s) {
  // Go's strings.TrimSpace for ASCII white space plus the common Unicode
  // spaces that matter in settings files (NBSP is not white space there).
  auto isSpace = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string stripBOM(const std::string& s) {
  if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF &&
      static_cast<unsigned char>(s[1]) == 0xBB && static_cast<unsigned char>(s[2]) == 0xBF)
    return s.substr(3);
  return s;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string envOr(const std::string& key, const std::string& def) {
  const char* v = std::getenv(key.c_str());
  std::string t = v ? trimSpace(v) : std::string();
  return t.empty() ? def : t;
}

std::map<std::string, std::string> envFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::string text;
  if (!readFile(path, text)) return out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    line = trimSpace(stripBOM(line));
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimSpace(line.substr(0, eq));
    std::string val = trimSpace(line.substr(eq + 1));
    size_t b = 0, e = val.size();
    while (b < e && (val[b] == '"' || val[b] == '\'')) ++b;
    while (e > b && (val[e - 1] == '"' || val[e - 1] == '\'')) --e;
    out[key] = val.substr(b, e - b);
  }
  return out;
}

bool flagOff(const std::string& dataDir) {
  std::string text;
  if (!readFile(joinPath(dataDir, "core-mode.txt"), text)) return false;
  return trimSpace(stripBOM(text)) == "off";
}

std::set<std::string> parseModules(const std::string& list) {
  std::set<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t c = list.find(',', pos);
    std::string piece = trimSpace(list.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (!piece.empty()) out.insert(piece);
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return out;
}

std::string defaultDataDir() {
  const char* pd = std::getenv("ProgramData");
  if (pd && !trimSpace(pd).empty()) return joinPath(trimSpace(pd), "ZENK-POS");
  // Off Windows: the XDG data folder of the user that runs the server.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return joinPath(xdg, "ZENK-POS");
  const char* home = std::getenv("HOME");
  if (home && *home) return joinPath(joinPath(home, ".local/share"), "ZENK-POS");
  return "/var/lib/ZENK-POS";
}

std::string installPathFromExe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.parent_path().parent_path().string();
}

Config ConfigFromEnv() {
  Config c;
  c.Listen = envOr("CORE_LISTEN", ":3001");
  c.Legacy = envOr("CORE_LEGACY", "off");
  const char* ip = std::getenv("CORE_INSTALL_PATH");
  c.InstallPath = ip ? ip : "";
  c.DataDir = envOr("CORE_DATA_DIR", defaultDataDir());
  const char* rt = std::getenv("CORE_REALTIME");
  c.Realtime = rt && std::string(rt) == "native";
  if (c.InstallPath.empty()) c.InstallPath = installPathFromExe();
  if (flagOff(c.DataDir)) c.Legacy = "off";
  const char* mods = std::getenv("CORE_MODULES");
  if (mods && !trimSpace(mods).empty()) {
    c.Modules = parseModules(mods);
  } else {
    auto file = envFile(joinPath(c.DataDir, "app.env"));
    auto it = file.find("CORE_MODULES");
    if (it != file.end()) c.Modules = parseModules(it->second);
  }
  return c;
}

std::string databaseURL(const Config& cfg) {
  const char* u = std::getenv("DATABASE_URL");
  if (u && *u) return u;
  std::string text;
  if (!readFile(joinPath(cfg.DataDir, "core-db.txt"), text)) return "";
  return trimSpace(stripBOM(text));
}

}  // namespace gateway
