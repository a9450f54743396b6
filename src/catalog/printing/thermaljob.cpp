#include "catalog/printing/thermaljob.h"

#include <re2/re2.h>

#include <filesystem>

#include "catalog/printing/printlogo.h"
#include "catalog/printing/printraw.h"
#include "platform/log.h"
#include "printer/printer.h"
#include "printer/thermal.h"

namespace catalog {

namespace {

const RE2& thermalIfaceRe() {
  static const RE2 re("(?i)^printer:|^tcp://");
  return re;
}

std::string textOfValue(const json::Value& v) {
  if (auto t = jsTpl(v)) return *t;
  return jsAnyString(v);
}

bool wide(const SettingsReader& get) {
  const JsNum n = jsNum(get("receipt.width"));
  return n.handled && n.value == 80;
}

std::vector<printer::Cell> row2(std::string left, std::string right) {
  return {printer::Cell{std::move(left), "LEFT", 0.6}, printer::Cell{std::move(right), "RIGHT", 0.4}};
}

std::string charsetOf(const std::string& c) { return c == "none" ? std::string() : c; }

}  // namespace

std::string thermalTarget(const RcptPrinter& pr) {
  if (pr.typ.isString() && pr.typ.asString() == "star") throw ErrToLegacy();
  const std::optional<std::string> text = jsTpl(pr.iface);
  if (!text) throw ErrToLegacy();
  const std::string low = jsLower(jsTrim(*text));
  if (truthy(pr.iface) && !low.empty() && low != "usb") {
    if (RE2::PartialMatch(*text, thermalIfaceRe())) return *text;
    throw ErrToLegacy();
  }
  throw ErrNoPrinter();
}

void sendThermal(const printer::Thermal& t, const std::string& target) {
  std::string job(printer::CancelChinese);
  job += t.Bytes();
  printer::SendBuffer(job, target);
}

std::string logoFile(Products& p, const SettingsReader& get) {
  const json::Value logo = get("store.logo");
  if (!truthy(logo)) return "";
  std::string rel = textOfValue(logo);
  rel.erase(0, rel.find_first_not_of('/'));
  namespace fs = std::filesystem;
  const fs::path base = (fs::path(p.installPath) / "server").lexically_normal();
  const fs::path full = (base / rel).lexically_normal();
  // A name that climbs out of the folder is no logo.
  const fs::path inside = full.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") return "";
  std::error_code ec;
  if (!fs::exists(full, ec)) return "";
  return full.string();
}

void printLogo(Products& p, printer::Thermal& t, const SettingsReader& get) {
  const std::string path = logoFile(p, get);
  if (!path.empty()) {
    try {
      const Dots d = logoRaster(path, wide(get) ? 576 : 384);
      t.AlignCenter();
      t.Raster(d.rowBytes, d.h, d.bits);
      return;
    } catch (const std::exception& e) {
      platform::logf("[PRINT] логотип не прочитан ({}): {} — печатаю название", path, e.what());
    }
  }
  const json::Value name = get("store.name");
  if (truthy(name)) {
    t.AlignCenter();
    t.Println(textOfValue(name));
  }
}

json::Map printReceiptESC(Products& p, const RcptSale& s, const SettingsReader& get, bool copy,
                          const RcptPrinter& pr, const std::string& charset) {
  const std::optional<std::string> preview = buildReceiptText(s, get, copy);
  if (!preview) throw ErrToLegacy();
  if (!pr.enabled) {
    platform::logf("[PRINT preview] чек {}", s.receiptNo);
    return json::Map{{"mock", true}, {"preview", *preview}, {"printed", false}};
  }
  const std::string target = thermalTarget(pr);
  auto failed = [&](const std::exception& e) {
    platform::logf("[PRINT] ошибка ({}): {}", target, e.what());
    return json::Map{{"error", e.what()}, {"interface", pr.iface}, {"preview", *preview}, {"printed", false}};
  };
  std::optional<printer::Thermal> made;
  try {
    made = printer::NewThermal(wide(get) ? 48 : 32, charsetOf(charset));
  } catch (const std::exception& e) {
    return failed(e);
  }
  printer::Thermal& t = *made;
  if (copy) {
    t.AlignCenter();
    t.Bold(true);
    t.Println("*** КОПИЯ ***");
    t.Bold(false);
  }
  t.AlignCenter();
  if (truthy(get("receipt.show_logo"))) printLogo(p, t, get);
  if (const json::Value h = get("receipt.header_text"); truthy(h)) t.Println(textOfValue(h));
  t.DrawLine();
  t.AlignLeft();
  t.Println("Чек: " + s.receiptNo);
  if (truthy(s.checkNo)) t.Println("ОФД: " + textOfValue(s.checkNo));
  t.DrawLine();
  for (const auto& g : groupKitLines(s.items)) {
    if (!g.kit) {
      t.Println(itemName(g.it.name));
      t.TableCustom(row2("  " + rcptNum(g.it.qty) + " x " + money(g.it.price), money(g.it.total)));
      continue;
    }
    t.Println("Набор: " + g.name);
    t.TableCustom(row2("  " + rcptNum(g.qty) + " x " + money(g.price), money(g.total)));
    for (const auto& m : g.members) t.Println("    - " + itemName(m.name) + " x" + rcptNum(unitQty(m)));
  }
  t.DrawLine();
  t.Bold(true);
  t.TableCustom(row2("ИТОГО", money(s.totalNet)));
  t.Bold(false);
  for (const auto& py : s.payments) t.TableCustom(row2(payName(py.typ), money(py.amount)));
  t.DrawLine();
  if (truthy(get("receipt.show_cashier")) && s.hasUser) t.Println("Кассир: " + textOfValue(s.userName));
  if (truthy(get("receipt.show_qr")) && truthy(s.checkNo)) {
    t.AlignCenter();
    t.PrintQR(textOfValue(s.checkNo));
  }
  if (const json::Value f = get("receipt.footer_text"); truthy(f)) {
    t.AlignCenter();
    t.Println(textOfValue(f));
  }
  const json::Value bars = get("receipt.show_barcode_items");
  if (!(bars.isBool() && !bars.asBool()) && !s.receiptNo.empty()) {
    t.AlignCenter();
    t.NewLine();
    t.Code128(s.receiptNo, 60);
  }
  t.Cut();
  if (t.Unsupported) throw ErrToLegacy();
  try {
    sendThermal(t, target);
  } catch (const std::exception& e) {
    return failed(e);
  }
  platform::logf("[PRINT] чек {} напечатан", s.receiptNo);
  return json::Map{{"printed", true}};
}

json::Map printPreformatted(Products& p, const std::string& text, bool logo, bool copy, const std::string& charset,
                            const SettingsReader& get, const RcptPrinter& pr) {
  if (!pr.enabled)
    return json::Map{{"mock", true}, {"preview", copy ? "*** КОПИЯ ***\n" + text : text}, {"printed", false}};
  const std::string target = thermalTarget(pr);
  std::optional<printer::Thermal> made;
  try {
    made = printer::NewThermal(0, charsetOf(charset));
  } catch (const std::exception& e) {
    return json::Map{{"error", e.what()}, {"preview", text}, {"printed", false}};
  }
  printer::Thermal& t = *made;
  if (logo) printLogo(p, t, get);
  if (copy) {
    t.AlignCenter();
    t.Bold(true);
    t.Println("*** КОПИЯ ***");
    t.Bold(false);
  }
  t.AlignLeft();
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = text.find('\n', from);
    t.Println(std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  t.Cut();
  if (t.Unsupported) throw ErrToLegacy();
  try {
    sendThermal(t, target);
  } catch (const std::exception& e) {
    platform::logf("[PRINT] preformatted ошибка: {}", e.what());
    return json::Map{{"error", e.what()}, {"preview", text}, {"printed", false}};
  }
  return json::Map{{"printed", true}};
}

}  // namespace catalog
