#pragma once
// The one-shot tools of the process entry.
#include <string>

#include "platform/context.h"

namespace gateway {

// Each returns the exit status; a failure ends the process with a fatal line.
int runInitSqlite(const std::string& path);
int runSqliteBackup(const std::string& src, const std::string& dst);
int runSqliteQuery(const std::string& path, const std::string& query);
// The one-shot fiscalisation: always a JSON answer.
std::string ofdTicketOneShot(const platform::Context& ctx, const std::string& in);

}  // namespace gateway
