#pragma once
// The server's start configuration: environment variables, with a few files
// of the data folder and the legacy server's settings file as second sources.
// Nothing is cached: every call reads the environment and the files afresh.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace platform {
class Clock;
}

namespace gateway {

struct Config {
  std::string Listen;       // listen address, host and port (empty host: all interfaces)
  std::string Legacy;       // legacy server's base address, or "off"
  std::string InstallPath;  // install folder (server/ and client/dist/ below it)
  std::string DataDir;      // data folder
  // Modules pinned by configuration; absent: the settings decide; present and
  // empty: every switchable module off.
  std::optional<std::set<std::string>> Modules;
  bool Realtime = false;  // realtime server in-process even with a legacy server
  // The national catalogue's portal API and public search addresses; empty:
  // the built-in ones (catalog/nkt/nktclient.h). Tests point them at fakes.
  std::string NktPortal, NktSearch;
  // The clock of the fiscal minute worker; the system clock when null.
  std::shared_ptr<platform::Clock> FiscalClock;
};

Config ConfigFromEnv();

// The environment variable trimmed at both ends, or `def` when that is empty.
std::string envOr(const std::string& key, const std::string& def);
// Settings lines ("key=value") of a file; empty when it cannot be read.
std::map<std::string, std::string> envFile(const std::string& path);
// True when "core-mode.txt" in the data folder says "off".
bool flagOff(const std::string& dataDir);
std::set<std::string> parseModules(const std::string& list);
// The store database address: DATABASE_URL, else "core-db.txt".
std::string databaseURL(const Config& cfg);

// The default data folder when CORE_DATA_DIR is unset: "ZENK-POS" under
// ProgramData when that variable is set (as on Windows), else under the
// platform's data location.
std::string defaultDataDir();
// The folder two levels above the running executable, "" when unknown.
std::string installPathFromExe();
// Joins path elements with "/".
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace gateway
