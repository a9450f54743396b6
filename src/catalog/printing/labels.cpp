/*
 * Builds label print jobs and sends them to the label printer. printBarcodes and printBarcodesTest
 * make TextLabel values from product rows or a fixed test label. parts turns each into ASCII
 * strings, buildTextLabels wraps them in ZPL or SIZE/GAP/TEXT/BARCODE/PRINT command text, and
 * printTextLabels either returns that text as a preview when the printer is off or sends it as
 * Latin-1 with CRLF endings. printLabels instead takes bitmaps rendered by the client and embeds
 * them as ZPL ^GFA hex graphics or as raw BITMAP data. When the body, the configuration or a value
 * cannot become command text, the handlers pass the request with its raw body to toLegacy.
 */
#include "catalog/printing/labels.h"

#include <fmt/format.h>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/settings.h"
#include "catalog/printing/printraw.h"
#include "json/utf8decode.h"
#include "platform/log.h"
#include "printer/printer.h"

namespace catalog {

namespace {

// The Latin form of a lower-case Russian or Kazakh letter; nullptr for any
// other character.
const char* translit(char32_t c) {
  // Indexed by code point minus U+0430 for а..я, 32 entries; ъ and ь map to empty strings, so they
  // vanish from the output.
  static const char* const ru[] = {"a", "b", "v", "g", "d", "e", "zh", "z", "i", "y", "k", "l", "m", "n", "o", "p",
                                   "r", "s", "t", "u", "f", "h", "c", "ch", "sh", "sch", "", "y", "", "e", "yu", "ya"};
  if (c >= 0x430 && c <= 0x44F) return ru[c - 0x430];
  switch (c) {
    case 0x451: return "e";
    case 0x49B: return "q";
    case 0x493: return "g";
    case 0x4A3: return "n";
    case 0x4AF: return "u";
    case 0x4B1: return "u";
    case 0x4BB: return "h";
    case 0x4D9: return "a";
    case 0x456: return "i";
    case 0x4E9: return "o";
    default: return nullptr;
  }
}

// The lower case of the capitals the transliteration knows.
char32_t lowerLetter(char32_t c) {
  // А..Я become а..я by adding 0x20, Ё and І are mapped one by one, and each listed Kazakh capital
  // sits one below its lower case, so U+049A becomes U+049B, which translit maps to "q".
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c == 0x401) return 0x451;
  if (c == 0x406) return 0x456;
  switch (c) {
    case 0x49A: case 0x492: case 0x4A2: case 0x4AE: case 0x4B0: case 0x4BA: case 0x4D8: case 0x4E8: return c + 1;
    default: return c;
  }
}

std::string upperAscii(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// The barcode of a text label: printed as given, except what would end the
// command or its line.
std::string safeBarcode(std::string_view s, bool zpl) {
  // Control bytes become '?'; outside ZPL a double quote becomes a single quote, because those
  // commands quote the value.
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F)
      out += '?';
    else if (!zpl && c == '"')
      out += '\'';
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string dropZplMarks(std::string s) {
  // '^' and '~' start ZPL commands, so they are removed from every field spliced into a ZPL label.
  std::erase_if(s, [](char c) { return c == '^' || c == '~'; });
  return s;
}

// A text spliced into a raster label command that the command cannot hold.
bool unwritable(std::string_view s) {
  // Callers send the request to toLegacy when this holds, instead of altering the value.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '^' || c == '~') return true;
  return false;
}

// A bare LF becomes CRLF, an existing CRLF is kept without a doubled CR, and the result always
// ends in CRLF: "A\nB" becomes "A\r\nB\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
    } else {
      out += text[i];
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// Each byte becomes two upper-case hex digits, high nibble first: 0x3C gives "3C".
std::string hexUpper(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string toAscii(std::string_view s) {
  std::string out;
  // Bytes that are not UTF-8 come as U+FFFD and print as '?'.
  for (const char32_t c : json::decodeUtf8(s)) {
    const char32_t l = lowerLetter(c);
    if (const char* lat = translit(l)) {
      // The case of the source letter is kept, so "Ж" gives "ZH" and "ж" gives "zh".
      out += l == c ? std::string(lat) : upperAscii(lat);
    } else if (c == '"') {
      out += '\'';
    } else if (c > 0xFFFF) {
      out += "??";
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }
  return out;
}

// Each present field goes through jsTpl, and any value it rejects makes the whole label, and with
// it the whole job, fail with nullopt; a zero price is left out, and missing copies count as 1.
std::optional<LabelParts> parts(const TextLabel& l) {
  LabelParts p;
  if (truthy(l.name)) {
    auto t = jsTpl(l.name);
    if (!t) return std::nullopt;
    p.name = toAscii(*t);
    if (p.name.size() > 24) p.name.resize(24);  // ASCII now: one byte a character
  }
  if (truthy(l.size)) {
    auto t = jsTpl(l.size);
    if (!t) return std::nullopt;
    p.size = "Razmer: " + toAscii(*t);
  }
  if (truthy(l.barcode)) {
    auto t = jsTpl(l.barcode);
    if (!t) return std::nullopt;
    p.barcode = *t;
  }
  if (l.price != 0) {
    auto t = jsNumToString(l.price);
    if (!t) return std::nullopt;
    p.price = *t + " tg";
  }
  auto c = jsTpl(truthy(l.copies) ? l.copies : json::Value(1.0));
  if (!c) return std::nullopt;
  p.copies = *c;
  return p;
}

std::optional<std::string> buildTextLabels(const std::vector<TextLabel>& labels, const json::Value* media,
                                           std::string_view type, double width) {
  const bool zpl = type == "zpl";
  std::string out;
  for (std::size_t n = 0; n < labels.size(); ++n) {
    std::optional<LabelParts> p = parts(labels[n]);
    if (!p) return std::nullopt;
    // Labels are joined with LF; printTextLabels turns these into CRLF before sending.
    if (n) out += '\n';
    if (zpl) {
      const std::string name = dropZplMarks(p->name), size = dropZplMarks(p->size),
                        code = dropZplMarks(safeBarcode(p->barcode, true)), price = dropZplMarks(p->price);
      // Fixed ZPL layout: name, size, a Code 128 barcode, the price, then ^PQ with the number of
      // copies.
      out += "^XA\n^FO20,20^A0N,28,28^FD" + name + "^FS\n^FO20,55^A0N,24,24^FD" + size +
             "^FS\n^FO20,90^BCN,60,Y,N,N^FD" + code + "^FS\n^FO20,180^A0N,30,30^FD" + price + "^FS\n^PQ" +
             dropZplMarks(safeBarcode(p->copies, true)) + "\n^XZ";
      continue;
    }
    // Defaults are the configured width, 40 mm height and 2 mm gap; media overrides width and
    // height only with truthy values, but gap with any non-null value, so a 0 mm gap is kept.
    json::Value wm = width, hm = 40.0, gm = 2.0;
    if (media && media->isAnyObject()) {
      if (const json::Value* v = media->get("widthMm"); v && truthy(*v)) wm = *v;
      if (const json::Value* v = media->get("heightMm"); v && truthy(*v)) hm = *v;
      if (const json::Value* v = media->get("gapMm"); v && !v->isNull()) gm = *v;
    }
    auto W = jsTpl(wm), H = jsTpl(hm), G = jsTpl(gm);
    if (!W || !H || !G) return std::nullopt;
    // Name and size reach the quoted fields through toAscii, which has already turned quotes and
    // control characters into other characters.
    out += "SIZE " + safeBarcode(*W, false) + " mm, " + safeBarcode(*H, false) + " mm\nGAP " +
           safeBarcode(*G, false) + " mm, 0 mm\nDIRECTION 1\nCLS\nTEXT 10,10,\"2\",0,1,1,\"" + p->name +
           "\"\nTEXT 10,40,\"2\",0,1,1,\"" + p->size + "\"\nBARCODE 10,70,\"128\",60,1,0,2,2,\"" +
           safeBarcode(p->barcode, false) + "\"\nTEXT 10,140,\"3\",0,1,1,\"" + p->price + "\"\nPRINT " +
           safeBarcode(p->copies, false);
  }
  return out;
}

// Returns nullopt only when the text or the printer target cannot be built; a failed send still
// gives a map, with printed false, the error and the preview.
std::optional<json::Map> printTextLabels(const std::vector<TextLabel>& labels, const json::Value* media, bool enabled,
                                         const std::string& type, const json::Value& iface, double width) {
  const std::optional<std::string> text = buildTextLabels(labels, media, type, width);
  if (!text) return std::nullopt;
  const std::string upper = jsUpper(type);
  if (!enabled) {
    platform::logf("[BARCODE preview] {} этикеток ({})", labels.size(), upper);
    return json::Map{{"format", type}, {"mock", true}, {"preview", *text}, {"printed", false}};
  }
  const std::optional<std::string> target = jsTpl(iface);
  if (!target) return std::nullopt;
  try {
    // The text is converted to CRLF endings, then to Latin-1, before it is sent.
    printer::SendBuffer(latin1(crlf(*text)), *target);
  } catch (const std::exception& e) {
    platform::logf("[BARCODE] ошибка печати ({}): {}", *target, e.what());
    return json::Map{{"error", e.what()}, {"interface", iface}, {"preview", *text}, {"printed", false}};
  }
  platform::logf("[BARCODE] отправлено {} этикеток на {} ({})", labels.size(), *target, upper);
  return json::Map{{"format", type}, {"interface", iface}, {"printed", true}};
}

void printLabels(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  const json::Value* rasters = body.get("rasters");
  // An empty or missing rasters list is answered with a 400 error and is not passed to toLegacy.
  if (!rasters || !rasters->isArray() || rasters->asArray().empty()) return bad(w, 400, "Нет этикеток для печати");
  if (!truthy(body["widthMm"]) || !truthy(body["heightMm"])) return bad(w, 400, "Не указан размер этикетки");
  LabelCfg pr;
  try {
    pr = resolveLabelCfg(barcodeConfig(p, r.ctx), nullptr);
  } catch (const std::exception&) {
    return toLegacy(p, w, r, b.raw);
  }
  const json::Value* gap = body.get("gapMm");
  auto W = tplOf(body, "widthMm"), H = tplOf(body, "heightMm");
  // The gap is "2" when gapMm is missing or null.
  auto G = gap && !gap->isNull() ? jsTpl(*gap) : std::optional<std::string>("2");
  if (!W || !H || !G || unwritable(*W) || unwritable(*H) || unwritable(*G)) return toLegacy(p, w, r, b.raw);

  std::string job;
  for (const auto& e : rasters->asArray()) {
    if (!e.isAnyObject()) return toLegacy(p, w, r, b.raw);
    const json::Value* data = e.get("dataB64");
    // dataB64 must pass strictB64; a missing, non-text or undecodable value sends the request to
    // toLegacy.
    const std::optional<std::string> pic = strictB64(data && data->isString() ? data->asString() : "");
    auto R = tplOf(e, "rowBytes"), P = tplOf(e, "heightPx");
    const json::Value* copies = e.get("copies");
    auto C = jsTpl(copies && truthy(*copies) ? *copies : json::Value(1.0));
    if (!data || !data->isString() || !pic || !R || !P || !C || unwritable(*R) || unwritable(*P) || unwritable(*C))
      return toLegacy(p, w, r, b.raw);
    if (pr.typ == "zpl") {
      const json::Value *rb = e.get("rowBytes"), *hp = e.get("heightPx");
      if (!rb || !hp || !rb->isNumber() || !hp->isNumber()) return toLegacy(p, w, r, b.raw);
      // The ZPL total byte count is rowBytes × heightPx, for example 50 × 240 = 12000, and it is
      // given twice in ^GFA before the bytes per row and the hex data.
      auto T = jsNumToString(rb->asDouble() * hp->asDouble());
      if (!T) return toLegacy(p, w, r, b.raw);
      job += latin1(fmt::format("^XA\r\n^FO0,0^GFA,{},{},{},{}^FS\r\n^PQ{}\r\n^XZ\r\n", *T, *T, *R, hexUpper(*pic), *C));
    } else {
      job += latin1("SIZE " + *W + " mm, " + *H + " mm\r\nGAP " + *G +
                    " mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0,0\r\nCLS\r\nBITMAP 0,0," + *R + "," + *P + ",0,");
      // Each bitmap byte is written raw and bitwise inverted, so 0xF0 becomes 0x0F.
      for (unsigned char c : *pic) job += static_cast<char>(~c);
      job += latin1("\r\nPRINT " + *C + ",1\r\n");
    }
  }
  const double labels = static_cast<double>(rasters->asArray().size());
  const std::string upper = jsUpper(pr.typ);
  // With the printer off, nothing is sent; the answer reports the job size and the label count as
  // a preview.
  if (!pr.enabled) {
    platform::logf("[BARCODE preview] растр {} этикеток ({}, {}×{}мм)", rasters->asArray().size(), upper, *W, *H);
    return ok(w, 200,
              json::Map{{"bytes", static_cast<double>(job.size())},
                        {"format", pr.typ},
                        {"labels", labels},
                        {"mock", true},
                        {"printed", false}},
              "Превью (принтер выкл.)");
  }
  const std::optional<std::string> target = jsTpl(pr.iface);
  if (!target) return toLegacy(p, w, r, b.raw);
  try {
    printer::SendBuffer(job, *target);
  } catch (const std::exception& e) {
    platform::logf("[BARCODE] ошибка растровой печати ({}): {}", *target, e.what());
    // A failed send still answers 200, with printed false and the error text.
    return ok(w, 200,
              json::Map{{"error", e.what()}, {"format", pr.typ}, {"interface", pr.iface}, {"printed", false}},
              std::string("Ошибка печати: ") + e.what());
  }
  platform::logf("[BARCODE] растр {} этикеток → {} ({})", rasters->asArray().size(), *target, upper);
  ok(w, 200, json::Map{{"format", pr.typ}, {"interface", pr.iface}, {"labels", labels}, {"printed", true}},
     "Этикетки напечатаны");
}

// Looks up each product in the user's branch; items that find no product are skipped, and a
// database error ends in fail.
void printBarcodes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value* items = b.obj.get("items");
  if (!items || !items->isArray() || items->asArray().empty()) return bad(w, 400, "Укажите товары");
  std::vector<TextLabel> labels;
  for (const auto& it : items->asArray()) {
    const json::Value* id = it.isAnyObject() ? it.get("productId") : nullptr;
    if (!id || !id->isString()) return toLegacy(p, w, r, b.raw);
    std::optional<json::Value> row;
    try {
      row = one(r.ctx, p.db(), "SELECT name, size, barcode, price_out FROM products WHERE id = ? AND branch_id = ? LIMIT 1",
                id->asString(), u.BranchID);
    } catch (const std::exception& e) {
      return fail(p, w, e);
    }
    if (!row) continue;
    const json::Value* copies = it.get("copies");
    labels.push_back(TextLabel{(*row)["name"], (*row)["size"], (*row)["barcode"], num((*row)["priceOut"]),
                               copies ? *copies : json::Value()});
  }
  // Nothing found: an empty job would be answered as printed.
  if (labels.empty()) return bad(w, 400, "Укажите товары");
  BarcodeCfg cfg;
  LabelCfg pr;
  try {
    cfg = barcodeConfig(p, r.ctx);
    pr = resolveLabelCfg(cfg, nullptr);
  } catch (const std::exception&) {
    return toLegacy(p, w, r, b.raw);
  }
  std::optional<json::Map> data = printTextLabels(labels, nullptr, pr.enabled, pr.typ, pr.iface, cfg.Width);
  if (!data) return toLegacy(p, w, r, b.raw);
  // The message follows the printed flag of the map that printTextLabels returns.
  const bool printed = (*data)["printed"].isBool() && (*data)["printed"].asBool();
  ok(w, 200, std::move(*data), printed ? "Этикетки напечатаны" : "Превью этикеток (принтер выкл.)");
}

void printBarcodesTest(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  SettingJS templates, active;
  try {
    templates = settingJS(p, r.ctx, u.BranchID, "label.templates");
    active = settingJS(p, r.ctx, u.BranchID, "label.active_id");
  } catch (const std::exception&) {
    return toLegacy(p, w, r, b.raw);
  }
  json::Array list;
  if (truthy(templates.value)) {
    if (!templates.value.isArray()) return toLegacy(p, w, r, b.raw);
    list = templates.value.asArray();
  }
  // list.find(t => t.id === activeId) || list[0]
  const json::Value* chosen = nullptr;
  for (const auto& t : list) {
    if (t.isNull()) return toLegacy(p, w, r, b.raw);
    const json::Value* id = t.isAnyObject() ? t.get("id") : nullptr;
    // This mirrors JavaScript ===: a template with no id matches only when the active setting was
    // not found, and a null id matches only a found null value.
    const bool same = !id ? !active.found
                          : (id->isNull() ? active.found && active.value.isNull()
                                          : active.found && jsStrictEq(*id, active.value));
    if (same) {
      chosen = &t;
      break;
    }
  }
  // The first template is used when none matches, or when the match is falsy.
  if ((!chosen || !truthy(*chosen)) && !list.empty()) chosen = &list.front();
  std::optional<json::Value> media;
  // Only widthMm, heightMm and gapMm are copied into the media that printTextLabels reads.
  if (chosen && truthy(*chosen)) {
    json::Map m;
    if (chosen->isAnyObject())
      for (const char* k : {"widthMm", "heightMm", "gapMm"})
        if (const json::Value* v = chosen->get(k)) m.set(k, *v);
    media = json::Value(std::move(m));
  }

  std::optional<json::Value> override;
  // A printer in the body overrides the configuration: it is always enabled, and its type defaults
  // to "tspl".
  if (const json::Value* pr = bodyPrinter(b.obj)) {
    const json::Value* type = pr->get("type");
    if (type && truthy(*type) && !type->isString()) return toLegacy(p, w, r, b.raw);
    std::optional<std::string> iface;
    // When the check fails, checkBodyPrinter has already written the answer, so the handler only
    // returns.
    if (!checkBodyPrinter(p, w, r, b, *pr, iface)) return;
    override = json::Value(json::Map{{"enabled", true},
                                     {"interface", iface ? json::Value(*iface) : json::Value()},
                                     {"type", type && truthy(*type) ? *type : json::Value("tspl")}});
  }
  BarcodeCfg cfg;
  LabelCfg lc;
  try {
    cfg = barcodeConfig(p, r.ctx);
    lc = resolveLabelCfg(cfg, override ? &*override : nullptr);
  } catch (const std::exception&) {
    return toLegacy(p, w, r, b.raw);
  }
  // The test label is fixed: "TEST PRINT OK", size M, a set barcode, price 1990 and one copy.
  const std::vector<TextLabel> test = {
      TextLabel{json::Value("TEST PRINT OK"), json::Value("M"), json::Value("4600000000017"), 1990, json::Value(1.0)}};
  std::optional<json::Map> data =
      printTextLabels(test, media ? &*media : nullptr, lc.enabled, lc.typ, lc.iface, cfg.Width);
  if (!data) return toLegacy(p, w, r, b.raw);
  const bool printed = (*data)["printed"].isBool() && (*data)["printed"].asBool();
  ok(w, 200, std::move(*data), printed ? "Тестовая этикетка напечатана" : "Превью этикетки (принтер выкл.)");
}

}  // namespace catalog
