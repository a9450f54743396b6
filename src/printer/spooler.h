#pragma once
// The Windows spooler side of printing: the result lines of the raw-printing
// job and the messages they turn into. The job itself needs the Windows
// spooler; other systems refuse "printer:" addresses with a clear message.
#include <cstdint>
#include <string>
#include <string_view>

namespace printer {

// Stands for a missing or unreadable code in a job's result; shown "NaN".
inline constexpr std::int64_t kNanCode = -2147483648LL;

// What one run of the raw-printing job left behind.
struct SpoolerRun {
  std::string out;      // standard output
  std::string err;      // standard error
  bool failed = false;  // it did not start, ended with a non-zero status or was stopped
  std::string command;  // the program and its arguments joined by blanks
};

// Reads a job's result lines ("PURGED:n", "OK:type", "FAIL:step:code"):
// returns when the job printed, throws PrintError with the user's message
// otherwise. A purge count above 0 is logged.
void finishSpoolerJob(const SpoolerRun& run, std::string_view printerName);

// The user's message for a failed spooler step and its code.
std::string explain(std::string_view step, std::int64_t code, std::string_view printerName);

// Sends buf to the spooler printer of that name (throws PrintError).
void sendToWindowsPrinter(std::string_view buf, std::string_view printerName);

}  // namespace printer
