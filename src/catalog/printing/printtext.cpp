#include "catalog/printing/printtext.h"

#include <cstdlib>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/printing/printraw.h"
#include "catalog/product/stockdoc.h"
#include "net/router.h"
#include "printer/printer.h"
#include "printer/thermal.h"

namespace catalog {

namespace {

json::Array probeVariants() {
  auto v = [](int n, const char* key, const char* label, int cmd, const char* enc) {
    return json::Value(json::Map{{"cmd", cmd}, {"enc", enc}, {"key", key}, {"label", label}, {"n", n}});
  };
  return json::Array{v(1, "PC866_CYRILLIC2", "CP866", 17, "CP866"),
                     v(2, "WPC1251_CYRILLIC", "Windows-1251", 46, "WIN1251"),
                     v(3, "PC855_CYRILLIC", "CP855", 34, "CP855")};
}

}  // namespace

void printCharsetProbe(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value body = b.obj.isAnyObject() ? b.obj : json::Value(json::Map{});
  json::Value iface;
  const json::Value* pr = body.get("printer");
  const json::Value* given = pr && pr->isAnyObject() ? pr->get("interface") : nullptr;
  if (given && truthy(*given)) {
    BodyInterface checked;
    try {
      checked = safeBodyInterface(*given);
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, b.raw);
    }
    if (!checked.error.empty()) return bad(w, 400, checked.error);
    if (checked.iface) iface = *checked.iface;
  } else {
    try {
      iface = retSetting(p, r.ctx, u.BranchID, "receipt.printer_interface");
    } catch (const std::exception& e) {
      return fail(p, w, e);
    }
    if (!truthy(iface) || (iface.isString() && iface.asString() == "usb")) iface = nullptr;
  }
  if (!truthy(iface)) return bad(w, 400, "Сначала выберите чековый принтер в настройках");
  const std::optional<std::string> text = jsTpl(iface);
  if (!text) return toLegacy(p, w, r, b.raw);
  try {
    printer::SendBuffer(printer::CharsetProbe(), *text);
  } catch (const std::exception& e) {
    return bad(w, 502, e.what());
  }
  ok(w, 200, json::Map{{"interface", iface}, {"printed", true}, {"variants", probeVariants()}},
     "Образец напечатан — выберите в настройках ту строку, что читается по-русски");
}

bool OwnsPrintText(const net::Request& r) {
  const char* demo = std::getenv("ZENK_DEMO");
  if (demo && std::string_view(demo) == "1") return false;
  // The receipt and test receipt routes stay with the older server until
  // the receipt layout is served here.
  return requestIn(r, {"POST /api/print/charset-probe"});
}

void routePrintText(Products& p) {
  p.mux->handle("POST /api/print/charset-probe", auth(p, "settings.view", printCharsetProbe));
}

}  // namespace catalog
