#pragma once
// The "printer:" side of printing: the result lines of a local printer job
// and the messages they turn into. On Windows the job is the spooler's; on
// this system it is a write to a printer device file (device.h).
#include <chrono>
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

// Sends buf to the "printer:" printer of that name (throws PrintError). On
// this system that is a printer device file (device.h) or else a CUPS queue
// (cups.h; refused with a message saying which addresses work here when
// CUPS is not installed).
void sendToWindowsPrinter(std::string_view buf, std::string_view printerName);

// The same with the device folder and the job's limit given (tests).
void sendToLocalPrinter(std::string_view buf, std::string_view printerName, const std::string& devRoot,
                        std::chrono::milliseconds limit);

}  // namespace printer
