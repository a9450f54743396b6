#pragma once
// The "printer:" addresses of this system: printers that the computer
// itself drives. On Linux these are the printer device files of USB and
// parallel printers, /dev/usb/lp<N> and /dev/lp<N>, written directly. A
// device job reports in the spooler's result lines ("OK:RAW",
// "FAIL:step:code") and goes through the same reader and messages.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "printer/printer.h"

namespace printer {

// The limit of one device job (the spooler job's limit).
inline constexpr std::chrono::milliseconds kDeviceTimeout{20000};

// Whether a "printer:" name is a printer device file name: exactly
// "/dev/usb/lp<N>" or "/dev/lp<N>" (N of at most three digits).
bool isDeviceName(std::string_view name);

// Writes buf to the device file of that name below devRoot (devRoot
// replaces "/dev"; tests give a folder of their own). Only character
// devices (and FIFOs, which stand in for them in tests) are written; the
// name is checked by isDeviceName first. Returns the job's result lines:
//   OK:RAW            all bytes taken
//   FAIL:OPEN:2       no such device, or it is not connected
//   FAIL:OPEN:5       access denied
//   FAIL:OPEN:1801    the path is not a printer device
//   FAIL:OPEN:<errno> any other failure to open
//   FAIL:WRITE:<errno> a write failed (110: nothing taken within the limit)
//   FAIL:SHORT:<n>    only n bytes were taken within the limit
std::string writeDevice(std::string_view buf, std::string_view name, const std::string& devRoot,
                        std::chrono::milliseconds limit);

// The device printers present below devRoot ("/dev" normally), in name
// order: /dev/usb/lp<N> first, then /dev/lp<N>. Never fails.
std::vector<Printer> discoverDevices(const std::string& devRoot);

}  // namespace printer
