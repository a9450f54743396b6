#pragma once
// The process entry's dispatch and the serving loop.
#include <string>
#include <vector>

namespace gateway {

// Runs the tool that the arguments select, or the server; returns the exit
// status (fatal failures end the process inside).
int runEntry(const std::vector<std::string>& args);

// The serving steps: configuration, gateway, listener, signals, shutdown.
int serve();

}  // namespace gateway
