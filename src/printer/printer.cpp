/*
 * Builds printer list entries, guessing from name and driver text whether a printer speaks ZPL and
 * whether its driver refuses raw data. Also routes a print buffer by its address prefix to the
 * network or spooler sender.
 */
#include "printer/printer.h"

#include <re2/re2.h>

#include "json/json.h"
#include "json/jsspace.h"
#include "printer/spooler.h"
#include "printer/transport.h"

namespace printer {
namespace {

const RE2& zplRe() {
  // Case-insensitive: "zebra" anywhere, "zpl" as a word, or a word beginning zd plus a digit, gk4
  // or gx4; e.g. "ZD421" gives zpl.
  static const RE2 re("(?i)zebra|\\bzpl\\b|\\bzd\\d|\\bgk4|\\bgx4");
  return re;
}

const RE2& classDriverRe() {
  static const RE2 re("(?i)ipp class|microsoft ipp|universal print|microsoft xps|onenote|pdf");
  return re;
}

// p must already be lowercase; only s is folded, and only its ASCII letters.
bool startsWithNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != p[i]) return false;
  }
  return true;
}

}  // namespace

std::string GuessLabelType(std::string_view name, std::string_view driver) {
  std::string both;
  both.reserve(name.size() + 1 + driver.size());
  // The space keeps a word boundary between the parts: name "Label" and driver "ZPL" give "Label
  // ZPL", which matches.
  both.append(name).append(" ").append(driver);
  return RE2::PartialMatch(both, zplRe()) ? "zpl" : "tspl";
}

bool rawUnsupported(std::string_view name, std::string_view driver) {
  std::string both;
  both.append(name).append(" ").append(driver);
  return RE2::PartialMatch(both, classDriverRe());
}

Printer makePrinter(std::string name, std::string driver, std::string port) {
  Printer p;
  // Everything that reads name and driver runs before they are moved into the fields.
  p.Interface = "printer:" + name;
  p.SuggestedLabelType = GuessLabelType(name, driver);
  p.RawUnsupported = rawUnsupported(name, driver);
  p.Name = std::move(name);
  p.Driver = std::move(driver);
  p.Port = std::move(port);
  return p;
}

json::Value toJson(const Printer& p) {
  return json::Object{{"name", p.Name},
                      {"interface", p.Interface},
                      {"driver", p.Driver},
                      {"port", p.Port},
                      {"suggestedLabelType", p.SuggestedLabelType},
                      {"rawUnsupported", p.RawUnsupported}};
}

void SendBuffer(std::string_view buf, std::string_view iface, std::chrono::milliseconds netTimeout) {
  const std::string_view t = json::jsTrim(iface);
  if (startsWithNoCase(t, "tcp://")) {
    sendToNetwork(buf, t, netTimeout);
    return;
  }
  if (startsWithNoCase(t, "printer:")) {
    // 8 is the length of "printer:". The rest is trimmed again, so "printer:  " is refused as no
    // printer chosen.
    const std::string_view name = json::jsTrim(t.substr(8));
    if (name.empty()) throw PrintError("Не выбран принтер");
    sendToWindowsPrinter(buf, name);
    return;
  }
  // Any other address, an empty one included, is refused with its text quoted.
  throw PrintError(
      "Принтер не настроен. Откройте Настройки → Принтеры и выберите принтер этого компьютера (USB) или укажите "
      "сетевой адрес tcp://IP:9100. Текущее значение: \"" +
      (t.empty() ? std::string("пусто") : std::string(t)) + "\".");
}

}  // namespace printer
