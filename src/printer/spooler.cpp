/*
 * Turns what a local print job reports into either a normal return or a PrintError carrying a
 * Russian message for the user. sendToLocalPrinter writes the receipt to a printer device file or
 * hands it to a CUPS queue, collects the outcome in a SpoolerRun and always ends in
 * finishSpoolerJob. finishSpoolerJob reads the job's "PURGED:", "OK:" and "FAIL:" lines and asks
 * explain for the wording of a failure. Discover lists the CUPS queues first and the device files
 * after them.
 */
#include "printer/spooler.h"

#include "printer/cups.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/log.h"
#include "platform/process.h"
#include "json/jsspace.h"
#include "printer/device.h"
#include "printer/printer.h"

namespace printer {
namespace {

// Only the kNanCode sentinel is shown as "NaN"; every other code, negative ones included, is
// printed in decimal.
std::string codeText(std::int64_t code) {
  return code == kNanCode ? std::string("NaN") : std::to_string(code);
}

// The lines of a text, split at "\n" or "\r\n".
std::vector<std::string_view> lines(std::string_view s) {
  // Example: "a\r\nb\n" gives "a", "b" and a final empty line, and an empty text gives one empty
  // line. A '\r' is removed only when a '\n' follows it, so a '\r' at the very end stays.
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

// A decimal integer with an optional sign, the whole text; false otherwise.
bool parseInt(std::string_view s, std::int64_t& v) {
  if (s.empty()) return false;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), u);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // The magnitude must fit in int64_t, so "-9223372036854775808" is refused. "+7" gives 7, and a
  // bare sign was already refused above.
  if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
  v = neg ? -static_cast<std::int64_t>(u) : static_cast<std::int64_t>(u);
  return true;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Chooses the wording first by step and then by code. A step not named here gets the generic text,
// e.g. step "X" with code NaN ends in "(X:NaN)".
std::string explain(std::string_view step, std::int64_t code, std::string_view name) {
  const std::string p = fmt::format("«{}»", name);
  const std::string c = codeText(code);
  if (step == "OPEN") {
    if (code == 2 || code == 1801 || code == 1905)
      return fmt::format(
          "Windows не находит принтер {} (код {}). Проверьте, что принтер включён и виден в «Устройства и "
          "принтеры», затем нажмите «Обновить» и выберите его заново.",
          p, c);
    if (code == 5)
      return fmt::format(
          "Нет доступа к принтеру {} (код 5). Программа работает как служба Windows: откройте свойства "
          "принтера → «Безопасность» → дайте разрешение «Печать» группе «Все» (или учётной записи SYSTEM).",
          p);
    return fmt::format("Не удалось открыть принтер {} (код {}).", p, c);
  }
  if (step == "DOC" || step == "PAGE") {
    if (code == 5)
      return fmt::format("Нет прав на печать на принтере {} (код 5) — см. «Безопасность» в свойствах принтера.", p);
    if (code == 50 || code == 1804)
      return fmt::format(
          "Драйвер принтера {} не принимает прямую печать (RAW, код {}). Такое бывает, когда Windows "
          "поставила свой универсальный драйвер. Установите драйвер производителя (XPrinter / TSC / Zebra / "
          "Epson) или выберите драйвер «Generic / Text Only» и повторите.",
          p, c);
    return fmt::format("Принтер {} не принял задание на печать (код {}).", p, c);
  }
  if (step == "WRITE")
    return fmt::format("Ошибка передачи данных на принтер {} (код {}). Проверьте кабель/питание принтера.", p, c);
  if (step == "SHORT") return fmt::format("Принтер {} принял не все данные — повторите печать.", p);
  return fmt::format("Ошибка печати на {} ({}:{}).", p, step, c);
}

void finishSpoolerJob(const SpoolerRun& run, std::string_view name) {
  const std::vector<std::string_view> ls = lines(json::jsTrim(run.out));
  // Only the first PURGED line counts. It is logged when its number parses and is above 0, and the
  // loop stops there either way.
  for (std::string_view l : ls) {
    if (!startsWith(l, "PURGED:")) continue;
    std::int64_t n = 0;
    if (!parseInt(l.substr(7), n)) n = 0;
    if (n > 0)
      platform::logf("[ПЕЧАТЬ] с принтера «{}» сняты зависшие задания: {} (иначе напечатались бы вместе с новым)",
                     name, n);
    break;
  }
  // Any OK line means success even when FAIL lines are present too, so this check has to come
  // before the FAIL scan.
  for (std::string_view l : ls)
    if (startsWith(l, "OK:")) return;
  for (std::string_view l : ls) {
    if (!startsWith(l, "FAIL:")) continue;
    std::string_view rest = l.substr(5);
    // Only the first FAIL line is used. "FAIL:OPEN:5" gives step OPEN and code 5, "FAIL:OPEN"
    // keeps NaN, "FAIL:OPEN:" gives 0 and "FAIL:DOC:x1" gives NaN.
    std::size_t colon = rest.find(':');
    std::int64_t code = kNanCode;
    std::string_view step = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      std::string_view ct = json::jsTrim(rest.substr(colon + 1));
      if (ct.empty())
        code = 0;
      else if (!parseInt(ct, code))
        code = kNanCode;
    }
    throw PrintError(explain(step, code, name));
  }
  // With no result line, the text falls back to standard error, then to the failed command, then
  // to a fixed phrase. Only the last line of the trimmed text is shown, so "warn\nboom\n" reports
  // "boom".
  std::string err = run.err;
  if (err.empty() && run.failed) err = "Command failed: " + run.command;
  if (err.empty()) err = "принтер не ответил";
  std::string_view t = json::jsTrim(err);
  std::size_t nl = t.rfind('\n');
  if (nl != std::string_view::npos) t.remove_prefix(nl + 1);
  throw PrintError("Печать не выполнена: " + std::string(t));
}

void sendToWindowsPrinter(std::string_view buf, std::string_view name) {
  sendToLocalPrinter(buf, name, "/dev", kDeviceTimeout);
}

void sendToLocalPrinter(std::string_view buf, std::string_view name, const std::string& devRoot,
                        std::chrono::milliseconds limit) {
  // This system has no Windows spooler: the printers it drives itself are
  // its printer device files, and any other name is a CUPS queue (lp,
  // the name one argument of its own). Both report in the job's lines.
  SpoolerRun run;
  if (isDeviceName(name)) {
    run.out = writeDevice(buf, name, devRoot, limit);
  } else {
    // All four QueueRun fields are copied so finishSpoolerJob can fall back on stderr and the
    // command when no result line came.
    const QueueRun q = sendToQueue(buf, name, platform::systemRunner(), queueTools(), kQueueTimeout);
    run.out = q.lines;
    run.err = q.err;
    run.failed = q.failed;
    run.command = q.command;
  }
  finishSpoolerJob(run, name);
}

std::vector<Printer> Discover() {
  std::vector<Printer> out = discoverQueues(platform::systemRunner(), findOnPath("lpstat"));
  for (auto& d : discoverDevices("/dev")) out.push_back(std::move(d));
  return out;
}

}  // namespace printer
