#pragma once
// Taking over a store from a store copy file: the import prepares the copy
// as a separate file in the folder "import" of the data folder and restarts;
// the next start swaps it in before the database opens (the same swap
// applies a cloud restore left in "restore").
//
// Crash safety: the prepared file appears under its pending name only once
// it is complete (written, checked, synced, then renamed), so a till that
// dies mid-import never swaps in half a database. The swap writes the name
// it puts the previous database under into the pending folder before it
// moves anything, and every step is repeated safely: a swap cut short by a
// crash is finished by the next start with the same name, the database's
// "-wal" and "-shm" always beside their main file.
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "platform/context.h"

namespace gateway {

struct Config;

struct LiteCounts {
  long long products = 0, sales = 0, users = 0;
};

// Settings lines of an "env" member (see the body for the rules).
std::map<std::string, std::string> envFileBytes(std::string_view text);

// Writes key=value into a settings file with CR LF line ends (a former
// content is first kept under path + ".bak-" + stamp). Throws.
void setEnvKey(const std::string& path, const std::string& key, const std::string& value, const std::string& stamp);

// Seals the "enc:v1:" values among the rows again from this till's key to
// the copy's key. Throws std::runtime_error with the first failure.
void reseal(std::map<std::string, std::string>& cloudRows, const std::string& tillKey, const std::string& copyKey);

// Makes an imported database fit for this till (owner password, dropped
// link and sync state, this till's cloud rows). Throws std::runtime_error.
LiteCounts prepareLiteDB(const platform::Context& ctx, const std::string& path, const std::string& ownerHash,
                         const std::map<std::string, std::string>& cloudRows);

// The start-up swap of a pending folder; never throws, logs what it did.
void applyPendingDB(const std::string& folder, const std::string& tag, const std::string& logTag,
                    const std::string& words, const Config& cfg);
void applyLiteImport(const Config& cfg);
void applyRestore(const Config& cfg);

// Local time as YYYYMMDD-HHMMSS.
std::string liteStamp(std::time_t t);

}  // namespace gateway
