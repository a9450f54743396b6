#pragma once
// The process log: standard error, each line prefixed with the local date and
// time "YYYY/MM/DD HH:MM:SS ". Lines are written whole (one write per line).
#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

namespace platform {

void logLine(std::string_view text);
// Writes the line and ends the process with status 1 at once, without clean-up.
[[noreturn]] void fatalLine(std::string_view text);

template <typename... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logLine(fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
[[noreturn]] void fatalf(fmt::format_string<A...> f, A&&... a) {
  fatalLine(fmt::format(f, std::forward<A>(a)...));
}

// Runs fn as the root of a thread's work (or of one round of a loop): an
// exception it lets out is written to the log once, as "<what>: <text>",
// and goes no further. False when fn failed.
void logFailure(std::string_view what, std::string_view why) noexcept;
template <typename F>
bool guarded(std::string_view what, F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    logFailure(what, e.what());
  } catch (...) {
    logFailure(what, "unknown exception");
  }
  return false;
}

// Go's %q of a text: double quotes with Go escapes.
std::string quote(std::string_view s);

// A text that came from a client (a path, a header, a label), made safe for
// one log line: control characters, backslashes and invalid UTF-8 bytes
// escaped (\n, \x1b, \\), and a text longer than `max` bytes cut at a
// character boundary with its length after it: "…(12345 байт)".
std::string clientText(std::string_view s, size_t max = 256);

}  // namespace platform
