#include "printer/printer.h"

#include <re2/re2.h>

#include "json/json.h"
#include "printer/spooler.h"
#include "printer/transport.h"

namespace printer {
namespace {

// One UTF-8 character ending at or starting at a position, and its length;
// 0 when the bytes there are not valid UTF-8.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 0;
    return 0;
  }
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      len = 0;
      return 0;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

bool isJSSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0xA0) return false;
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

const RE2& zplRe() {
  static const RE2 re("(?i)zebra|\\bzpl\\b|\\bzd\\d|\\bgk4|\\bgx4");
  return re;
}

const RE2& classDriverRe() {
  static const RE2 re("(?i)ipp class|microsoft ipp|universal print|microsoft xps|onenote|pdf");
  return re;
}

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

std::string_view jsTrim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 0;
    char32_t c = decodeAt(s, b, len);
    if (len == 0 || !isJSSpace(c)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the first byte of the last character.
    std::size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    std::size_t len = 0;
    char32_t c = decodeAt(s, st, len);
    if (len != e - st || !isJSSpace(c)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

std::string GuessLabelType(std::string_view name, std::string_view driver) {
  std::string both;
  both.reserve(name.size() + 1 + driver.size());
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
  const std::string_view t = jsTrim(iface);
  if (startsWithNoCase(t, "tcp://")) {
    sendToNetwork(buf, t, netTimeout);
    return;
  }
  if (startsWithNoCase(t, "printer:")) {
    const std::string_view name = jsTrim(t.substr(8));
    if (name.empty()) throw PrintError("Не выбран принтер");
    sendToWindowsPrinter(buf, name);
    return;
  }
  throw PrintError(
      "Принтер не настроен. Откройте Настройки → Принтеры и выберите принтер этого компьютера (USB) или укажите "
      "сетевой адрес tcp://IP:9100. Текущее значение: \"" +
      (t.empty() ? std::string("пусто") : std::string(t)) + "\".");
}

}  // namespace printer
