#pragma once
// Printers and the one way out for every byte sequence the server prints.
//
// An address is either "tcp://host[:port]" (a network printer taking raw data,
// port 9100 by default) or "printer:<name>" (a printer of the Windows spooler).
// Every failure is a PrintError whose text is shown to the user unchanged.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace json {
class Value;
}

namespace printer {

class PrintError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The limit of the network connect, of the whole write and of each read.
inline constexpr std::chrono::milliseconds kNetTimeout{8000};

// Sends buf unchanged to the printer that iface names. Returns when the
// printer (network) or the spooler took all bytes; throws PrintError
// otherwise. netTimeout replaces kNetTimeout (tests shorten it).
void SendBuffer(std::string_view buf, std::string_view iface,
                std::chrono::milliseconds netTimeout = kNetTimeout);

// One installed spooler printer, as the printer list answers it.
struct Printer {
  std::string Name;
  std::string Interface;  // "printer:" + Name
  std::string Driver;
  std::string Port;
  std::string SuggestedLabelType;  // "zpl" or "tspl"
  bool RawUnsupported = false;
};

// The printers of this computer that "printer:" addresses reach, possibly
// none; never fails. On this system: the printer device files present
// (/dev/usb/lp<N>, /dev/lp<N>).
std::vector<Printer> Discover();

// The JSON form: name, interface, driver, port, suggestedLabelType,
// rawUnsupported, in that order.
json::Value toJson(const Printer& p);

// Builds the list entry of a spooler printer from its name, driver and port.
Printer makePrinter(std::string name, std::string driver, std::string port);

// "zpl" when the name and driver name a ZPL printer, else "tspl".
std::string GuessLabelType(std::string_view name, std::string_view driver);

// Whether the name or driver is a class driver that refuses raw data.
bool rawUnsupported(std::string_view name, std::string_view driver);

}  // namespace printer
