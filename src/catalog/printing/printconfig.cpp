/*
 * Builds the receipt and label printer configuration and picks the receipt printer for a request.
 * printerCfg starts from configuration variables or built-in defaults, then lets overlay replace
 * fields with the first branch's settings. printerConfig reads those settings, and
 * registerPrinterConfig answers "printer-config" with its result. printDrawer takes its printer
 * from receiptInterface, sends the drawer pulse there and audits the outcome.
 */
#include "catalog/printing/printconfig.h"

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/settings.h"
#include "catalog/printing/printraw.h"
#include "catalog/product/stockdoc.h"
#include "legacy/legacy.h"
#include "printer/printer.h"

namespace catalog {

namespace {

// ECMAScript parseInt of a value's text; null when it gives NaN.
json::Value parseIntOf(const json::Value& v) {
  // A value with no template text, or text that parseInt cannot read such as "abc", gives null
  // instead of a number.
  const std::optional<std::string> t = jsTpl(v);
  if (!t) return nullptr;
  const std::optional<double> n = jsParseInt10(*t);
  if (!n) return nullptr;
  return *n;
}

// obj changes only when at least one of the four keys has a row; each value that is present is
// then applied on its own. For the receipt, the fourth key is always "receipt.charset".
void overlay(json::Map& obj, const json::Map& settings, const char* prefix, bool label) {
  const std::string pre = prefix;
  const char* fourth = label ? "printer_width" : "charset";
  const std::string keys[4] = {pre + "printer_enabled", pre + "printer_type", pre + "printer_interface",
                               (label ? pre : std::string("receipt.")) + fourth};
  bool any = false;
  for (const auto& k : keys) any = any || settings.contains(k);
  if (!any) return;
  // enabled is set only for a non-null, non-empty value, and it becomes true only for boolean true
  // or the text "true". For example, "1" or 1 sets it to false.
  if (const json::Value* v = settings.get(keys[0]); v && !v->isNull() && !(v->isString() && v->asString().empty()))
    obj.set("enabled", (v->isBool() && v->asBool()) || (v->isString() && v->asString() == "true"));
  if (const json::Value* v = settings.get(keys[1]); v && truthy(*v)) obj.set("type", *v);
  if (const json::Value* v = settings.get(keys[2]); v && truthy(*v)) obj.set("interface", *v);
  if (const json::Value* v = settings.get(keys[3]); v && truthy(*v)) {
    if (label) {
      const json::Value n = parseIntOf(*v);
      // A width that parses to 0, or cannot be parsed, keeps the earlier width; "80mm" gives 80.
      if (n.isNumber() && n.asDouble() != 0) obj.set("width", n);
    } else {
      obj.set("charset", *v);
    }
  }
}

}  // namespace

// A variable that is unset or empty takes the default. The two enabled flags are the exception:
// they are true only for the exact text "true". BARCODE_PRINTER_WIDTH "abc" leaves width null
// unless a setting supplies one.
json::Map printerCfg(const std::function<std::string(const std::string&)>& env, const json::Map& settings) {
  auto orDefault = [&](const char* key, const char* def) {
    std::string v = env(key);
    return v.empty() ? std::string(def) : v;
  };
  json::Map receipt{{"charset", orDefault("RECEIPT_PRINTER_CHARSET", "PC866_CYRILLIC2")},
                    {"enabled", env("RECEIPT_PRINTER_ENABLED") == "true"},
                    {"interface", orDefault("RECEIPT_PRINTER_INTERFACE", "usb")},
                    {"type", orDefault("RECEIPT_PRINTER_TYPE", "epson")}};
  json::Map label{{"enabled", env("BARCODE_PRINTER_ENABLED") == "true"},
                  {"interface", orDefault("BARCODE_PRINTER_INTERFACE", "usb")},
                  {"type", orDefault("BARCODE_PRINTER_TYPE", "tspl")},
                  {"width", parseIntOf(json::Value(orDefault("BARCODE_PRINTER_WIDTH", "58")))}};
  overlay(receipt, settings, "receipt.", false);
  overlay(label, settings, "barcode.", true);
  return json::Map{{"barcode", std::move(label)}, {"receipt", std::move(receipt)}};
}

json::Map printerConfig(Products& p, const platform::Context& ctx) {
  json::Map settings;
  try {
    // With no branch, settings stay empty and the answer holds only variable and default values.
    const std::string branch = firstBranch(p, ctx);
    if (!branch.empty())
      settings = settingJSONMap(p, ctx, branch,
                                {"receipt.printer_enabled", "receipt.printer_type", "receipt.printer_interface",
                                 "receipt.charset", "barcode.printer_enabled", "barcode.printer_type",
                                 "barcode.printer_interface", "barcode.printer_width"});
  } catch (const legacy::BridgeError&) {
    // A BridgeError that is already thrown passes through unchanged.
    throw;
  } catch (const std::exception& e) {
    throw legacy::BridgeError(500, e.what());
  }
  return printerCfg([&p](const std::string& k) { return p.env(k); }, settings);
}

void registerPrinterConfig(std::shared_ptr<Products> p, legacy::Client& lg) {
  lg.HandleBridge("printer-config", [p](const platform::Context& ctx, const std::string&, const std::string&) {
    // The caller's cancellation does not reach the reads.
    return json::marshal(printerConfig(*p, ctx.detached()));
  });
}

std::string receiptInterface(Products& p, const platform::Context& ctx, const std::string& branch,
                             const json::Value& body) {
  const json::Value* device = body.get("deviceId");
  if (device && truthy(*device)) {
    const json::Value list = retSetting(p, ctx, branch, "printers.list");
    for (const auto& e : list.asArray()) {
      if (!e.isAnyObject()) continue;
      const json::Value* active = e.get("active");
      // Only a boolean false skips an entry; a missing active, or the text "false", counts as
      // active.
      if (active && active->isBool() && !active->asBool()) continue;
      const json::Value* id = e.get("deviceId");
      if (!id || !jsStrictEq(*id, *device)) continue;
      const json::Value* iface = e.get("interface");
      if (!iface || !truthy(*iface)) continue;
      // An interface that jsTpl cannot render is skipped, and the search goes on to later entries.
      if (auto t = jsTpl(*iface)) return *t;
    }
  }
  const json::Value enabled = retSetting(p, ctx, branch, "receipt.printer_enabled");
  const json::Value iface = retSetting(p, ctx, branch, "receipt.printer_interface");
  if (truthy(enabled) && truthy(iface) && !(iface.isString() && iface.asString() == "usb"))
    return jsTpl(iface).value_or(std::string());
  return std::string();
}

// An unreadable or non-object body is treated as {}, so the configured printer is still used. A
// body printer.interface overrides that choice only for users who can view settings, and only
// after safeBodyInterface accepts it; its error text comes back as a 400.
void printDrawer(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  const json::Value body = b.ok && b.obj.isAnyObject() ? b.obj : json::Value(json::Map{});
  std::string iface;
  try {
    iface = receiptInterface(p, r.ctx, u.BranchID, body);
    const json::Value* pr = body.get("printer");
    const json::Value* given = pr && pr->isAnyObject() ? pr->get("interface") : nullptr;
    if (given && truthy(*given) && u.Can({"settings.view"})) {
      const BodyInterface checked = safeBodyInterface(*given);
      if (!checked.error.empty()) return bad(w, 400, checked.error);
      if (checked.iface) iface = *checked.iface;
    }
  } catch (const ErrUnsupported&) {
    return toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (iface.empty()) return bad(w, 400, "Чековый принтер не выбран в настройках — денежный ящик открывается через него");

  const json::Value* reasonV = body.get("reason");
  std::string reason = "manual";
  // reason stays "manual" unless the body says exactly "sale" or "test"; it is recorded in both
  // audit outcomes.
  if (reasonV && reasonV->isString() && (reasonV->asString() == "sale" || reasonV->asString() == "test"))
    reason = reasonV->asString();
  try {
    // A send failure is audited with its error and answered with 502. saleId is recorded only on
    // success, and only when it is a non-empty string.
    printer::SendBuffer(drawerKick, iface);
  } catch (const std::exception& e) {
    audit(p, r.ctx, "cash.drawer_failed", "", "", u,
          json::Value(json::Map{{"error", e.what()}, {"interface", iface}, {"reason", reason}}));
    return bad(w, 502, std::string("Ящик не открылся: ") + e.what());
  }
  json::Map details{{"interface", iface}, {"reason", reason}};
  if (const json::Value* sale = body.get("saleId"); sale && sale->isString() && !sale->asString().empty())
    details.set("saleId", *sale);
  audit(p, r.ctx, "cash.drawer_open", "", "", u, json::Value(std::move(details)));
  ok(w, 200, json::Map{{"interface", iface}, {"opened", true}}, "Ящик открыт");
}

}  // namespace catalog
