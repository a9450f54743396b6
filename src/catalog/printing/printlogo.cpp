/*
 * Turns a logo file into printer dots, finds a till's printer entry, and prints a receipt picture
 * the till sends. printReceiptRaster picks the target from the request's deviceId through
 * deviceEntry, or else from the branch setting. It then checks the raster sizes and base64 data,
 * splits the picture into bands of at most 128 rows, and sends all of them in one buffer. A
 * failure is audited, reported to the bridge in the background and answered with 502; a success
 * marks the sale's receipt as printed.
 */
#include "catalog/printing/printlogo.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/printing/printraw.h"
#include "catalog/product/stockdoc.h"
#include "legacy/legacy.h"
#include "platform/log.h"
#include "imagepipe/imagepipe.h"
#include "printer/picture.h"
#include "printer/printer.h"

namespace catalog {

// The width is capped at 60% of dots and the aspect ratio is kept, then the height is capped at
// 160 rows. For a 400×300 logo at 384 dots: w = min(400, 230) = 230 and h = 172, which is over
// 160. So h becomes 160 and w = 400·160/300 = 213, giving 27 row bytes.
Dots logoRaster(const std::string& path, int dots) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  const imagepipe::Image pic = imagepipe::decode(bytes);
  long long w = std::min<long long>(pic.w, dots * 6 / 10);
  long long h = static_cast<long long>(pic.h) * w / pic.w;
  if (h > 160) {
    h = 160;
    w = static_cast<long long>(pic.w) * 160 / pic.h;
  }
  w = std::max<long long>(w, 8);
  h = std::max<long long>(h, 1);
  Dots d;
  d.rowBytes = static_cast<int>((w + 7) / 8);
  d.h = static_cast<int>(h);
  d.bits = printer::packDots(imagepipe::grayOnWhite(imagepipe::resize(pic, static_cast<int>(w), d.h)));
  return d;
}

// Returns the first active entry whose deviceId strictly equals deviceId and whose interface is
// truthy. A null entry met before that stops the search and sets nullMet, so the caller can treat
// the list as unreadable. Non-object entries are skipped, and a non-array list finds nothing.
const json::Value* deviceEntry(const json::Value& list, const json::Value& deviceId, bool& nullMet) {
  nullMet = false;
  if (!list.isArray()) return nullptr;
  for (const auto& e : list.asArray()) {
    if (e.isNull()) {
      nullMet = true;
      return nullptr;
    }
    if (!e.isAnyObject()) continue;
    const json::Value* active = e.get("active");
    if (active && active->isBool() && !active->asBool()) continue;
    const json::Value* id = e.get("deviceId");
    if (!id || !jsStrictEq(*id, deviceId)) continue;
    const json::Value* iface = e.get("interface");
    if (iface && truthy(*iface)) return &e;
  }
  return nullptr;
}

namespace {

// A number holding a whole value from 0 to 2^30.
bool rasterCount(const json::Value* v, long long& out) {
  if (!v || !v->isNumber()) return false;
  const double d = v->asDouble();
  // NaN fails the range test and fractions fail the round trip, so 2.5, -1 and 2^30+1 are refused.
  if (!(d >= 0 && d <= 1073741824.0) || d != static_cast<double>(static_cast<long long>(d))) return false;
  out = static_cast<long long>(d);
  return true;
}

}  // namespace

void printReceiptRaster(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  const json::Value* raster = body.get("raster");
  // These checks run before any printer lookup, so a missing or zero size gets a 400 even when the
  // printer is off.
  if (!raster || !raster->isAnyObject() || !truthy((*raster)["dataB64"]) || !truthy((*raster)["rowBytes"]) ||
      !truthy((*raster)["heightPx"]))
    return bad(w, 400, "Нет снимка чека для печати");

  json::Value enabled, iface;
  bool matched = false;
  try {
    enabled = retSetting(p, r.ctx, u.BranchID, "receipt.printer_enabled");
    const json::Value configured = retSetting(p, r.ctx, u.BranchID, "receipt.printer_interface");
    if (const json::Value* dev = body.get("deviceId"); dev && truthy(*dev)) {
      const json::Value list = retSetting(p, r.ctx, u.BranchID, "printers.list");
      bool nullMet = false;
      if (const json::Value* e = deviceEntry(list, *dev, nullMet)) {
        iface = *e->get("interface");
        matched = true;
      }
      // deviceEntry sets nullMet only when it finds no match, so only a null entry met before any
      // match sends the request to toLegacy.
      if (nullMet) return toLegacy(p, w, r, b.raw);
    }
    if (!matched && truthy(configured) && !(configured.isString() && configured.asString() == "usb"))
      iface = configured;
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // A matched device prints even when the branch receipt printer is disabled; with neither, the
  // answer is a 200 marked mock.
  if (!truthy(enabled) && !matched)
    return ok(w, 200, json::Map{{"mock", true}, {"printed", false}}, "Чековый принтер выключен в настройках");
  if (!truthy(iface)) return bad(w, 400, "Чековый принтер не выбран в настройках");

  long long rowBytes = 0, heightPx = 0;
  const json::Value* data = raster->get("dataB64");
  // Sizes that are not whole numbers, dataB64 that is not a string, base64 that strictB64 refuses,
  // or an interface with no text all go to toLegacy instead of a 400.
  if (!rasterCount(raster->get("rowBytes"), rowBytes) || !rasterCount(raster->get("heightPx"), heightPx) ||
      !data->isString())
    return toLegacy(p, w, r, b.raw);
  const std::optional<std::string> picture = strictB64(data->asString());
  const std::optional<std::string> target = jsTpl(iface);
  if (!picture || !target) return toLegacy(p, w, r, b.raw);

  const json::Value* saleV = body.get("saleId");
  std::string job;
  std::string err;
  const unsigned long long need = static_cast<unsigned long long>(rowBytes) * static_cast<unsigned long long>(heightPx);
  // The decoded data must hold at least rowBytes × heightPx bytes, and extra bytes are ignored.
  // For example, rowBytes 72 and heightPx 300 need 21600 bytes.
  if (picture->empty() || picture->size() < need) {
    err = "Снимок чека повреждён (не хватает данных)";
  } else {
    job = "\x1b\x40";
    // Each band gets an 8-byte header carrying rowBytes and k as little-endian 16-bit pairs,
    // followed by k·rowBytes bytes; 300 rows give bands of 128, 128 and 44.
    for (long long y = 0; y < heightPx; y += 128) {
      const long long k = std::min<long long>(128, heightPx - y);
      const char head[8] = {'\x1d', '\x76', '\x30', '\x00', static_cast<char>(rowBytes & 0xFF),
                            static_cast<char>((rowBytes >> 8) & 0xFF), static_cast<char>(k & 0xFF),
                            static_cast<char>((k >> 8) & 0xFF)};
      job.append(head, 8);
      job.append(picture->data() + y * rowBytes, static_cast<std::size_t>(k * rowBytes));
    }
    job += "\x1b\x64\x03\x1d\x56";
    // The zero byte is appended on its own because a string literal would end at it.
    job += '\0';
    try {
      printer::SendBuffer(job, *target);
    } catch (const std::exception& e) {
      err = e.what();
    }
  }
  if (!err.empty()) {
    const json::Value sale = saleV && truthy(*saleV) ? *saleV : json::Value();
    audit(p, r.ctx, "print.receipt_failed", "", "", u,
          json::Value(json::Map{{"error", err}, {"interface", iface}, {"saleId", sale}}));
    json::Value report = json::Map{{"branchId", u.BranchID},
                                   {"code", "print.failed"},
                                   {"context", json::Map{{"interface", iface}}},
                                   {"message", "Чек не напечатан: " + err},
                                   {"route", "/print/receipt"},
                                   {"status", 502}};
    // The report is copied into the task and gets its own 10-second limit, so the 502 does not
    // wait for the bridge; a failed report is only logged.
    runInBackground(*p.Handler, [&lg = p.lg(), report](const platform::Context& done) {
      try {
        lg.BridgePost(done.withTimeout(std::chrono::seconds(10)), "error-report", report);
      } catch (const std::exception& e) {
        platform::logf("[ПЕЧАТЬ] сбор ошибок мостом: {}", e.what());
      }
    });
    return bad(w, 502, err);
  }
  const json::Value* widthPx = raster->get("widthPx");
  platform::logf("[PRINT] чек напечатан картинкой ({}×{}) → {}", widthPx ? jsAnyString(*widthPx) : "<nil>",
                 heightPx, *target);
  // A failed update is only logged, and the answer still reports the receipt as printed.
  if (saleV && saleV->isString() && !saleV->asString().empty()) {
    try {
      p.db().exec(r.ctx, "UPDATE sales SET is_receipt_printed = 1 WHERE id = ?", saleV->asString());
    } catch (const std::exception& e) {
      platform::logf("[PRINT] отметка печати чека: {}", e.what());
    }
  }
  ok(w, 200, json::Map{{"bytes", static_cast<double>(job.size())}, {"interface", iface}, {"printed", true}},
     "Чек напечатан");
}

}  // namespace catalog
