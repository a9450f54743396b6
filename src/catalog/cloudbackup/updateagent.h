#pragma once
// The pieces of the update agent control that need no agent: running a
// command with its console output decoded, the update window's times, the
// run id of an update and the tail of the agent's log.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// What the command runner reports: both outputs, and the failure's text
// ("" when the command ran and ended with status 0).
struct ExecOut {
  std::string out, err, failure;
};
// The replaceable runner (tests put a fake agent's runner here); the
// default starts the program bound to ctx (killed when it ends).
using ExecRunner = std::function<ExecOut(const platform::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args)>;
extern ExecRunner execRun;

// ok: the command ran and ended with status 0; out and err decoded from
// the console's code page; err is the failure's text when the command
// failed without error output.
struct RunResult {
  bool ok = false;
  std::string out, err;
};
RunResult run(const platform::Context& ctx, std::chrono::milliseconds timeout, const std::string& program,
              const std::vector<std::string>& args);

// IBM code page 866 to UTF-8.
std::string decodeCP866(std::string_view bytes);

// "H:MM" / "HH:MM" (hours 0–23, minutes 00–59) of a truthy text value,
// white space trimmed; minutes since midnight.
std::optional<int> toMinutes(const json::Value& v);

// The time in milliseconds in base 36, "-", six random base-36 characters.
std::string newRunID(std::chrono::system_clock::time_point now);

// The last n non-empty lines (line feed, with an optional carriage return
// before it) in file order.
std::vector<std::string> tailLines(std::string_view text, size_t n);

}  // namespace catalog
