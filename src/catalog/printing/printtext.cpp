/*
 * Serves the text receipt routes: a sale's receipt, a test receipt and a code page probe. Each
 * handler reads branch settings through a caching PrintSettings and picks the printer. The printer
 * is a client-sent address, a printers.list entry, or the bridge's printer-config through
 * receiptConfig and resolveRcpt. The handler then builds and sends the job. Unreadable input,
 * bridge errors and settings read errors hand the request to the fallback or the older server,
 * while a missing printer answers 400.
 */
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
#include "catalog/printing/printlogo.h"
#include "catalog/printing/receipt.h"
#include "catalog/product/productlist.h"
#include "catalog/product/stockdoc.h"
#include "legacy/legacy.h"
#include "platform/log.h"
#include "net/router.h"
#include "printer/printer.h"
#include "printer/thermal.h"

namespace catalog {

namespace {

json::Array probeVariants() {
  auto v = [](int n, const char* key, const char* label, int cmd, const char* enc) {
    return json::Value(json::Map{{"cmd", cmd}, {"enc", enc}, {"key", key}, {"label", label}, {"n", n}});
  };
  // Returned with the probe answer, so the client can tie the readable printed line to a setting.
  return json::Array{v(1, "PC866_CYRILLIC2", "CP866", 17, "CP866"),
                     v(2, "WPC1251_CYRILLIC", "Windows-1251", 46, "WIN1251"),
                     v(3, "PC855_CYRILLIC", "CP855", 34, "CP855")};
}

bool printedOf(const json::Map& m, const char* key) {
  const json::Value* v = m.get(key);
  // Only a boolean true counts; a missing member or any other kind is false.
  return v && v->isBool() && v->asBool();
}

}  // namespace

ReceiptCfg receiptConfig(Products& p, const platform::Context& ctx) {
  const std::string answer = p.lg().BridgeGet(ctx, "printer-config");
  const std::runtime_error none("мост printer-config: нет конфига чекового принтера");
  std::optional<json::Value> doc =
      json::tryParse(answer, {json::Numbers::Double, json::Objects::Repeated, json::Utf8::Replace});
  // One error value covers every way the answer can be unusable, and the handlers answer it by
  // falling back.
  if (!doc || !doc->isObject()) throw none;
  const json::Value* rc = memberFolded(*doc, "receipt");
  // A null or non-object receipt member fails like a missing one.
  if (!rc || !rc->isObject()) throw none;
  ReceiptCfg c;
  if (const json::Value* v = memberFolded(*rc, "enabled"); v && !v->isNull()) {
    if (!v->isBool()) throw none;
    c.Enabled = v->asBool();
  }
  // Type and interface are kept whatever their kind, null included; resolveRcpt decides what they
  // mean.
  if (const json::Value* v = memberFolded(*rc, "type")) c.Type = *v;
  if (const json::Value* v = memberFolded(*rc, "interface")) c.Interface = *v;
  if (const json::Value* v = memberFolded(*rc, "charset"); v && !v->isNull()) {
    if (!v->isString()) throw none;
    c.Charset = v->asString();
  }
  return c;
}

DevicePrinter printerForDevice(const json::Value& list, const json::Value& deviceId, bool given) {
  DevicePrinter out;
  // With no device id, or a falsy one, there is no override and the result stays ok.
  if (!given || !truthy(deviceId)) return out;
  bool nullMet = false;
  const json::Value* e = deviceEntry(list, deviceId, nullMet);
  // The caller sends the request to the older server when this flag is set.
  if (nullMet) {
    out.ok = false;
    return out;
  }
  if (e) {
    const json::Value epson("epson");
    // The interface is known to be truthy here; the type comes from jsOr over the entry's type and
    // a fixed default.
    out.override = json::Value(
        json::Map{{"enabled", true}, {"interface", *e->get("interface")}, {"type", jsOr({e->get("type"), &epson})}});
  }
  return out;
}

RcptPrinter resolveRcpt(const ReceiptCfg& cfg, const json::Value* o) {
  const json::Value* iface = o && o->isAnyObject() ? o->get("interface") : nullptr;
  if (!iface || !truthy(*iface)) return RcptPrinter{cfg.Enabled, cfg.Type, cfg.Interface};
  const json::Value* en = o->get("enabled");
  // The printer is enabled unless the override says false; its type comes from jsOr over the
  // override's type and the configured one.
  return RcptPrinter{!(en && en->isBool() && !en->asBool()), jsOr({o->get("type"), &cfg.Type}), *iface};
}

void printReceiptText(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // A query that cannot be parsed the older server's way goes to the fallback.
  const std::optional<QueryValues> q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  auto qv = [&](const char* k) -> const std::string* {
    auto it = q->find(k);
    return it == q->end() ? nullptr : &it->second;
  };
  // Only the exact text "true" asks for a copy; "1" or "TRUE" print the original.
  const bool copy = qv("copy") && *qv("copy") == "true";
  const std::string saleId = r.pathValue("saleId");
  std::optional<LoadedReceipt> rc;
  std::optional<PrintSettings> ps;
  try {
    rc = loadReceipt(p, r.ctx, saleId, u.BranchID);
    // The sale is looked up only in the user's branch, so another branch's sale answers 404.
    if (!rc) return bad(w, 404, "Чек не найден");
    ps.emplace(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  PrintSettings& get = *ps;
  // The reader forwards to the same cache, so read errors during layout land in get as well.
  SettingsReader reader = [&get](std::string_view k) { return get(k); };
  const std::string* dev = qv("deviceId");
  const DevicePrinter dp = printerForDevice(get("printers.list"), dev ? json::Value(*dev) : json::Value(), dev != nullptr);
  // Any settings read failure so far hands the request over rather than printing with missing
  // values.
  if (!dp.ok || get.err()) return p.fallback(w, r);
  RcptPrinter pr;
  ReceiptCfg cfg;
  try {
    cfg = receiptConfig(p, r.ctx);
  } catch (const std::exception&) {
    return p.fallback(w, r);
  }
  pr = resolveRcpt(cfg, dp.override ? &*dp.override : nullptr);

  std::optional<json::Map> job;
  const json::Value source = get("receipt.source");
  try {
    // Unless the source setting is "own", a preformatted form from the bridge is tried first.
    if (!(source.isString() && source.asString() == "own")) {
      std::string form;
      try {
        form = p.lg().BridgePostLong(r.ctx, "print-form",
                                     json::Map{{"branchId", u.BranchID}, {"saleId", rc->row["id"]}});
      } catch (const std::exception&) {
        return p.fallback(w, r);
      }
      const std::optional<json::Value> f = json::tryParse(form, {json::Numbers::Double, json::Objects::Map});
      auto flag = [&](const char* k) {
        const json::Value* v = f && f->isAnyObject() ? f->get(k) : nullptr;
        return v && v->isBool() && v->asBool();
      };
      const json::Value* text = f && f->isAnyObject() ? f->get("text") : nullptr;
      // The form is used only when both flags are boolean true and the text is non-empty;
      // otherwise the own layout below is printed.
      if (flag("eligible") && flag("success") && text && text->isString() && !text->asString().empty()) {
        const bool logo = truthy(get("receipt.show_logo")) && truthy(get("store.name"));
        job = printPreformatted(p, text->asString(), logo, copy, cfg.Charset, reader, pr);
        job->set("source", "webkassa");
      }
    }
    if (!job) {
      // Building reads settings, so their errors are checked afterwards.
      job = printReceiptESC(p, rc->sale, reader, copy, pr, cfg.Charset);
      if (get.err()) return p.fallback(w, r);
      job->set("source", "own");
    }
  } catch (const ErrNoPrinter& e) {
    return bad(w, 400, e.what());
  } catch (const std::exception&) {
    return p.fallback(w, r);
  }
  // A receipt counts as printed when it was, or when the printer is
  // switched off (the till shows the preview); a failed send leaves the
  // sale unprinted so the till offers to print it again.
  if (printedOf(*job, "printed") || printedOf(*job, "mock")) {
    try {
      // The column follows copy, so printing a copy never marks the original as printed, nor the
      // reverse.
      p.db().exec(r.ctx,
                  std::string("UPDATE sales SET ") + (copy ? "is_copy_printed" : "is_receipt_printed") +
                      " = 1 WHERE id = ?",
                  str(rc->row["id"]));
    } catch (const std::exception& e) {
      // A failed mark is only logged; the job answer is still sent.
      platform::logf("[PRINT] отметка печати: {}", e.what());
    }
  }
  const bool printed = printedOf(*job, "printed");
  ok(w, 200, std::move(*job), printed ? "Чек напечатан" : "Превью чека (принтер выкл.)");
}

void printTestReceipt(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that cannot be read goes to the older server unchanged.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  std::optional<PrintSettings> ps;
  try {
    ps.emplace(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  PrintSettings& get = *ps;
  SettingsReader reader = [&get](std::string_view k) { return get(k); };
  const json::Value epson("epson");
  std::optional<json::Value> override;
  // The printer is chosen in this order: a body printer, then printerId from the list, then
  // deviceId; none of them leaves the configuration.
  if (const json::Value* pr = bodyPrinter(body)) {
    std::optional<std::string> iface;
    if (!checkBodyPrinter(p, w, r, b, *pr, iface)) return;
    // An empty checked address still makes an override with a null interface, which resolveRcpt
    // then ignores.
    override = json::Value(json::Map{{"enabled", true},
                                     {"interface", iface ? json::Value(*iface) : json::Value()},
                                     {"type", jsOr({pr->get("type"), &epson})}});
  } else if (const json::Value* pid = body.get("printerId"); pid && truthy(*pid)) {
    const json::Value list = get("printers.list");
    if (list.isArray())
      for (const auto& e : list.asArray()) {
        if (e.isNull()) return toLegacy(p, w, r, b.raw);
        if (!e.isAnyObject()) continue;
        const json::Value* id = e.get("id");
        const json::Value* iface = e.get("interface");
        // The id must be strictly equal in kind and value, and entries without a truthy interface
        // are skipped; the first match wins.
        if (!id || !jsStrictEq(*id, *pid) || !iface || !truthy(*iface)) continue;
        override = json::Value(
            json::Map{{"enabled", true}, {"interface", *iface}, {"type", jsOr({e.get("type"), &epson})}});
        break;
      }
  } else if (const json::Value* dev = body.get("deviceId"); dev && truthy(*dev)) {
    const DevicePrinter dp = printerForDevice(get("printers.list"), *dev, true);
    if (!dp.ok) return toLegacy(p, w, r, b.raw);
    override = dp.override;
  }
  ReceiptCfg cfg;
  try {
    cfg = receiptConfig(p, r.ctx);
  } catch (const std::exception&) {
    return toLegacy(p, w, r, b.raw);
  }
  if (get.err()) return toLegacy(p, w, r, b.raw);
  json::Map job;
  try {
    job = printReceiptESC(p, demoReceipt(), reader, false, resolveRcpt(cfg, override ? &*override : nullptr),
                          cfg.Charset);
  } catch (const ErrNoPrinter& e) {
    return bad(w, 400, e.what());
  } catch (const std::exception&) {
    return toLegacy(p, w, r, b.raw);
  }
  // Building may record settings errors, so they are checked once more.
  if (get.err()) return toLegacy(p, w, r, b.raw);
  std::string message = "Превью (принтер выкл.)";
  const json::Value* err = job.get("error");
  // A print wins; else a non-empty error text is shown; else the printer was off and this was a
  // preview.
  if (printedOf(job, "printed"))
    message = "Тест напечатан";
  else if (err && err->isString() && !err->asString().empty())
    message = "Не напечатано: " + err->asString();
  ok(w, 200, std::move(job), message);
}

void printCharsetProbe(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // A non-object body is treated as empty, so the printer comes from the settings.
  const json::Value body = b.obj.isAnyObject() ? b.obj : json::Value(json::Map{});
  json::Value iface;
  if (const json::Value* pr = bodyPrinter(body)) {
    std::optional<std::string> checked;
    if (!checkBodyPrinter(p, w, r, b, *pr, checked)) return;
    if (checked) iface = *checked;
  } else {
    try {
      iface = retSetting(p, r.ctx, u.BranchID, "receipt.printer_interface");
    } catch (const std::exception& e) {
      return fail(p, w, e);
    }
    // A falsy or "usb" interface counts as none and so gets the 400 below.
    if (!truthy(iface) || (iface.isString() && iface.asString() == "usb")) iface = nullptr;
  }
  if (!truthy(iface)) return bad(w, 400, "Сначала выберите чековый принтер в настройках");
  // The interface may be any JSON kind here; its template text is the address sent to.
  const std::optional<std::string> text = jsTpl(iface);
  if (!text) return toLegacy(p, w, r, b.raw);
  try {
    printer::SendBuffer(printer::CharsetProbe(), *text);
  } catch (const std::exception& e) {
    // A send failure answers 502 with the sender's message.
    return bad(w, 502, e.what());
  }
  ok(w, 200, json::Map{{"interface", iface}, {"printed", true}, {"variants", probeVariants()}},
     "Образец напечатан — выберите в настройках ту строку, что читается по-русски");
}

bool OwnsPrintText(const net::Request& r) {
  const char* demo = std::getenv("ZENK_DEMO");
  if (demo && std::string_view(demo) == "1") return false;
  if (r.method != "POST") return false;
  if (r.path == "/api/print/test" || r.path == "/api/print/charset-probe") return true;
  constexpr std::string_view receipt = "/api/print/receipt/";
  if (!r.path.starts_with(receipt)) return false;
  const std::string_view seg = std::string_view(r.path).substr(receipt.size());
  // Exactly one non-empty segment must follow the prefix: "/api/print/receipt/42" is claimed,
  // "/api/print/receipt/" and "/api/print/receipt/42/x" are not.
  return !seg.empty() && seg.find('/') == std::string_view::npos;
}

void routePrintText(Products& p) {
  p.mux->handle("POST /api/print/receipt/{saleId}", auth(p, "pos.sell", printReceiptText));
  p.mux->handle("POST /api/print/test", auth(p, "settings.view", printTestReceipt));
  p.mux->handle("POST /api/print/charset-probe", auth(p, "settings.view", printCharsetProbe));
}

}  // namespace catalog
