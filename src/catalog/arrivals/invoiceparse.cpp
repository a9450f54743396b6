// Invoice import (module "invoice-parse").
#include "catalog/arrivals/invoiceparse.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/xlsxread.h"
#include "catalog/import/importfile.h"
#include "json/jsspace.h"
#include "net/client.h"
#include "net/router.h"

namespace catalog {

namespace {

// Thrown as a 400 whenever readXlsx throws any std::exception, so every low-level read failure
// reaches the client as this one message.
constexpr const char* kUnreadable =
    "Файл не прочитался. Нужен Excel в формате .xlsx: откройте файл в Excel и сохраните как «Книга Excel (*.xlsx)».";
// Caps the rows kept, not the sheet rows read. Rows with no usable cell do not count, and reading
// stops once 3000 are kept.
constexpr size_t kMaxRows = 3000;
// Cells right of column 100 ("CV" from columnLetters) are dropped before any text or number is
// taken from them.
constexpr int64_t kMaxCol = 100;

// ---- the grid

// The text with every run of white space made one space, trimmed.
std::string collapsed(std::string_view s) {
  // Only white space between non-space text becomes a space, so leading and trailing runs
  // disappear: "  a \t b " gives "a b". A byte that utf8Len rejects (len 0) is copied alone and
  // counted as non-space.
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    const size_t len = json::detail::utf8Len(s, i);
    if (len > 0 && json::isJSSpace(json::utf8At(s, i, len))) {
      space = true;
      i += len;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    const size_t n = len == 0 ? 1 : len;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Only these three kinds give text. Any other cell kind yields "", and parseInvoiceGrid then skips
// the cell.
std::string cellText(const xcell& c) {
  switch (c.kind) {
    case 'b': return c.b ? "true" : "false";
    case 'n': return jsNumStr(c.num);
    case 's': return collapsed(c.str);
    default: return {};
  }
}

// Bijective base 26, so there is no zero letter: 1 gives "A" and 26 gives "Z". For 28, (27 % 26)
// gives 'B', then col becomes 1 and gives 'A', so the result is "AB". Zero or negative gives "".
std::string columnLetters(int64_t col) {
  std::string s;
  for (; col > 0; col = (col - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
  return s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The run of characters other than a space from i.
size_t word(const std::string& s, size_t i) {
  size_t e = i;
  while (e < s.size() && s[e] != ' ') ++e;
  return e - i;
}

// "от" in any letter case at i.
bool otAt(const std::string& s, size_t i) {
  // Each Cyrillic letter is two bytes in UTF-8, hence the 4-byte compare and the four spelled-out
  // case forms.
  static const char* const forms[] = {"от", "оТ", "От", "ОТ"};
  for (const char* f : forms)
    if (s.compare(i, 4, f) == 0) return true;
  return false;
}

// The date at i: one or two digits, a word, four digits ("5 марта 2024"),
// or dd.mm.yyyy. Its length, 0 when none.
size_t dateAt(const std::string& s, size_t i) {
  // Two leading digits are tried before one, so "15 марта 2024" is not cut after "5". The middle
  // word is not checked against month names. For "5 марта 2024", d=2 fails at the space, and d=1
  // gives 1+1+10+1+4 = 17 bytes.
  for (size_t d = 2; d >= 1; --d) {
    size_t k = i;
    bool ok = true;
    for (size_t n = 0; n < d; ++n) ok = ok && k < s.size() && digit(s[k++]);
    if (!ok || k >= s.size() || s[k] != ' ') continue;
    const size_t w = word(s, k + 1);
    if (w == 0) continue;
    k += 1 + w;
    if (k >= s.size() || s[k] != ' ') continue;
    ++k;
    ok = k + 4 <= s.size();
    for (size_t n = 0; ok && n < 4; ++n) ok = digit(s[k + n]);
    if (ok) return k + 4 - i;
  }
  // Fallback form dd.mm.yyyy, with digits at fixed offsets and dots at 2 and 5.
  if (i + 10 <= s.size()) {
    bool ok = true;
    for (size_t n : {0, 1, 3, 4, 6, 7, 8, 9}) ok = ok && digit(s[i + n]);
    if (ok && s[i + 2] == '.' && s[i + 5] == '.') return 10;
  }
  return 0;
}

// The head line "№ <number> от <date>" in the joined cell texts (white
// space there is single spaces). True when found.
bool headLine(const std::string& s, std::string& number, std::string& date) {
  // Every "№" is tried in turn. Each is tried first with one space after it ("№ 45"), then
  // attached ("№45"). "Накладная № 45 от 01.02.2024" gives number "45" and date "01.02.2024".
  static const std::string sign = "№";
  for (size_t at = s.find(sign); at != std::string::npos; at = s.find(sign, at + 1)) {
    for (size_t skip : {1, 0}) {
      size_t i = at + sign.size();
      if (skip) {
        if (i >= s.size() || s[i] != ' ') continue;
        ++i;
      }
      const size_t w = word(s, i);
      if (w == 0) continue;
      size_t k = i + w;
      if (k >= s.size() || s[k] != ' ' || !otAt(s, k + 1)) continue;
      // Skips the space and the 4 bytes of "от".
      k += 5;
      if (k >= s.size() || s[k] != ' ') continue;
      const size_t d = dateAt(s, k + 1);
      if (d == 0) continue;
      number = s.substr(i, w);
      date = s.substr(k + 1, d);
      return true;
    }
  }
  return false;
}

bool supplierHead(const std::string& t) { return jsLower(t).rfind("поставщик", 0) == 0; }

// The text after its leading "поставщик", an optional ":" and white space.
std::string afterSupplierHead(const std::string& t) {
  // Steps over nine code points, the length of "поставщик", rather than bytes. "Поставщик: Альфа"
  // then gives "Альфа" after the colon and the trim.
  size_t i = 0;
  for (int n = 0; n < 9 && i < t.size(); ++n) {
    const size_t len = json::detail::utf8Len(t, i);
    i += len == 0 ? 1 : len;
  }
  if (i < t.size() && t[i] == ':') ++i;
  return std::string(json::jsTrim(std::string_view(t).substr(i)));
}

// texts[i] is always cellText of cells[i]. Numbers keep their numeric value in cells but still get
// jsNumStr text, so they take part in head-line and supplier matching.
struct KeptRow {
  std::vector<std::pair<int64_t, json::Value>> cells;
  std::vector<std::string> texts;
};

// ---- the photo

constexpr const char* kNoCloud =
    "Распознавание работает через облако, а связи с ним сейчас нет. Подключение проверяется в Настройках → Облако";
constexpr const char* kNoStoreKey = "Магазин не подключён к облаку по ключу — распознавание накладных недоступно";
constexpr const char* kNoLink = "Не удалось связаться с облаком — проверьте интернет и повторите";

// One process-wide slot whose mutex guards both the resolver override and the per-request timeout.
struct CloudSlot {
  std::mutex mu;
  InvoiceCloudFn fn;
  std::chrono::milliseconds limit = std::chrono::seconds(75);
};
CloudSlot& slot() {
  static CloudSlot s;
  return s;
}

// One shared client with a 20 MiB body cap (20 << 20 bytes) and no redirects. Its 75 s timeout is
// replaced per request by the slot's limit.
const net::HttpClient& ocrClient() {
  static const net::HttpClient c([] {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(75);
    o.maxBody = size_t(20) << 20;
    o.followRedirects = false;
    return o;
  }());
  return c;
}

// A data URL of a JPEG, PNG or WEBP picture: the length of its Base64 part
// in UTF-16 units, or none. "." of the pattern takes no line terminator.
std::optional<size_t> pictureData(const std::string& s) {
  // "jpeg" is tried before "jpg", and an empty Base64 part is refused. CR, LF and the UTF-8 bytes
  // of U+2028/U+2029 are refused because the pattern's "." cannot match them.
  static const std::string head = "data:image/";
  if (s.rfind(head, 0) != 0) return std::nullopt;
  size_t i = head.size();
  bool typed = false;
  for (const char* t : {"jpeg", "jpg", "png", "webp"}) {
    const std::string tail = std::string(t) + ";base64,";
    if (s.compare(i, tail.size(), tail) == 0) {
      i += tail.size();
      typed = true;
      break;
    }
  }
  if (!typed || i >= s.size()) return std::nullopt;
  const std::string_view rest = std::string_view(s).substr(i);
  if (rest.find_first_of("\r\n") != std::string_view::npos || rest.find("\xE2\x80\xA8") != std::string_view::npos ||
      rest.find("\xE2\x80\xA9") != std::string_view::npos)
    return std::nullopt;
  return jsLength(rest);
}

}  // namespace

json::Value parseInvoiceGrid(std::string_view file) {
  xsheet sheet;
  try {
    sheet = readXlsx(file);
  } catch (const std::exception&) {
    throw HttpError(400, kUnreadable);
  }
  json::Value invoiceNo, date, supplier;
  std::vector<KeptRow> kept;
  // Sheet row numbers are not kept. Row indices in the result, headerRow included, count only kept
  // rows.
  for (const auto& [rowNo, row] : sheet.rows) {
    if (kept.size() >= kMaxRows) break;
    KeptRow k;
    for (const auto& [col, cell] : row) {
      if (col > kMaxCol) continue;
      std::string text = cellText(cell);
      if (cell.kind == 'n') {
        k.cells.emplace_back(col, json::Value(cell.num));
      } else if (!text.empty()) {
        k.cells.emplace_back(col, json::Value(text));
      } else {
        continue;
      }
      k.texts.push_back(std::move(text));
    }
    if (!k.cells.empty()) kept.push_back(std::move(k));
  }
  for (const KeptRow& k : kept) {
    // The first kept row whose joined texts hold a head line fixes invoiceNo and date. Later rows
    // cannot change them.
    if (invoiceNo.isNull()) {
      std::string joined;
      for (const auto& t : k.texts) joined += (joined.empty() ? "" : " ") + t;
      std::string number, when;
      if (headLine(joined, number, when)) {
        invoiceNo = number;
        date = when;
      }
    }
    if (supplier.isNull()) {
      for (size_t i = 0; i < k.texts.size(); ++i) {
        if (!supplierHead(k.texts[i])) continue;
        std::string name;
        // The supplier is the next non-empty cell in the same row that is not itself a "поставщик"
        // head. Failing that, it is the text after the head in the same cell. If both are empty,
        // later rows are still searched.
        for (size_t j = i + 1; j < k.texts.size() && name.empty(); ++j)
          if (!k.texts[j].empty() && !supplierHead(k.texts[j])) name = k.texts[j];
        if (name.empty()) name = afterSupplierHead(k.texts[i]);
        if (!name.empty()) supplier = name;
        break;
      }
    }
  }
  // Raised as runtime_error so that parseInvoice turns it into a 400 with its own prefix.
  if (kept.empty()) throw std::runtime_error("Лист пустой");
  std::vector<int64_t> cols;
  for (const KeptRow& k : kept)
    for (const auto& c : k.cells) cols.push_back(c.first);
  std::sort(cols.begin(), cols.end());
  // Output column i is the i-th column used anywhere. letters[i] gives its sheet letter, and
  // unused sheet columns vanish.
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  json::Array letters, rows;
  for (int64_t c : cols) letters.push_back(columnLetters(c));
  std::vector<std::pair<int, int>> counts;  // (texts, numbers) of each row
  for (const KeptRow& k : kept) {
    json::Array line(cols.size());
    int texts = 0, numbers = 0;
    for (const auto& [col, v] : k.cells) {
      // lower_bound always finds col, since cols was built from these same cells. Cells left unset
      // stay null.
      line[static_cast<size_t>(std::lower_bound(cols.begin(), cols.end(), col) - cols.begin())] = v;
      (v.isNumber() ? numbers : texts) += 1;
    }
    counts.emplace_back(texts, numbers);
    rows.push_back(std::move(line));
  }
  // The header is the first row with at least 3 text cells followed within 3 rows by a row with at
  // least 2 numbers. Counts [(1,0),(4,0),(0,0),(3,2)] give header 1. Failing that, the first row
  // with 3 texts is used, else row 0.
  std::int64_t header = -1, firstTexts = -1;
  for (size_t i = 0; i < counts.size() && header < 0; ++i) {
    if (counts[i].first < 3) continue;
    if (firstTexts < 0) firstTexts = static_cast<std::int64_t>(i);
    for (size_t k = i + 1; k <= i + 3 && k < counts.size(); ++k)
      if (counts[k].second >= 2) {
        header = static_cast<std::int64_t>(i);
        break;
      }
  }
  if (header < 0) header = firstTexts < 0 ? 0 : firstTexts;
  return json::Map{{"columns", std::move(letters)}, {"date", date},       {"headerRow", header},
                   {"invoiceNo", invoiceNo},        {"rows", std::move(rows)}, {"supplierName", supplier}};
}

void setInvoiceCloud(InvoiceCloudFn f) {
  std::lock_guard l(slot().mu);
  slot().fn = std::move(f);
}

// The override is copied under the lock and called outside it, so a slow resolver does not block
// the setters. The environment fallback names header "x-api-key", which recognizeInvoicePhoto
// answers with kNoStoreKey.
std::optional<InvoiceCloud> resolveCloud(Products& p, const platform::Context& ctx, const std::string& branch) {
  InvoiceCloudFn fn;
  {
    std::lock_guard l(slot().mu);
    fn = slot().fn;
  }
  if (fn) return fn(ctx, branch);
  if (std::string url = p.env("CLOUD_API_URL"); !url.empty()) return InvoiceCloud{url, "x-api-key", p.env("CLOUD_API_KEY")};
  return std::nullopt;
}

void setInvoiceOcrLimit(std::chrono::milliseconds limit) {
  std::lock_guard l(slot().mu);
  slot().limit = limit;
}

json::Value recognizeInvoicePhoto(Products& p, const platform::Context& ctx, const std::string& branch,
                                  const json::Value& image) {
  // A falsy or missing image becomes "", which pictureData refuses with the 400.
  const std::string text = truthy(image) ? jsAnyString(image) : std::string();
  const auto units = pictureData(text);
  if (!units) throw HttpError(400, "Нужен снимок накладной в формате JPEG, PNG или WEBP");
  // Three quarters of the Base64 length approximates the decoded bytes. 2,000,000 units give
  // exactly 1,500,000 and pass, while 2,000,004 give 1,500,003 and get 413.
  if (*units * 3 / 4 > 1500000)
    throw HttpError(413, "Снимок слишком большой. Сфотографируйте накладную прямо в программе — она сожмёт кадр сама");
  std::chrono::milliseconds limit;
  {
    std::lock_guard l(slot().mu);
    limit = slot().limit;
  }
  std::optional<InvoiceCloud> target = resolveCloud(p, ctx, branch);
  if (!target) throw HttpError(503, kNoCloud);
  if (target->header != "x-store-key" || target->key.empty()) throw HttpError(503, kNoStoreKey);

  net::ClientRequest req("POST", whatwgURL(target->url + "/api/ocr/invoice"));
  req.headers.set("Accept", "application/json, text/plain, */*");
  req.headers.set("Content-Type", "application/json");
  req.headers.set(target->header, target->key);
  req.body = json::marshal(json::Map{{"image", text}});
  req.timeout = limit;
  net::ClientResponse resp;
  try {
    resp = ocrClient().send(req);
  } catch (const net::ClientError& e) {
    // Timeouts, whether flagged or only named in the message, become 504. Every other send failure
    // becomes 503.
    if (e.timeout() || jsLower(e.what()).find("timeout") != std::string::npos)
      throw HttpError(504, "Распознавание не уложилось в отведённое время — попробуйте снять накладную ещё раз");
    throw HttpError(503, kNoLink);
  }
  std::optional<json::Value> env;
  // A body cut at the client's cap is not parsed and counts as undecoded.
  if (!resp.truncated) env = json::tryParse(resp.body);
  const bool decoded = env && env->isAnyObject();
  // A 2xx answer is accepted only with an object "data" holding an array "items". The whole data
  // object is returned, because invoicePhotoRows also reads its other fields.
  if (resp.status >= 200 && resp.status <= 299) {
    const json::Value* data = decoded ? env->get("data") : nullptr;
    const json::Value* items = data && data->isAnyObject() ? data->get("items") : nullptr;
    if (!items || !items->isArray()) throw HttpError(502, "Облако вернуло непонятный ответ — попробуйте ещё раз");
    return *data;
  }
  const json::Value* message = decoded ? env->get("message") : nullptr;
  // A non-2xx answer with a truthy message passes its status through, except that upstream 5xx
  // becomes 502. For example, 429 stays 429 with the cloud's text.
  if (message && truthy(*message)) throw HttpError(resp.status >= 500 ? 502 : resp.status, jsAnyString(*message));
  throw HttpError(503, kNoLink);
}

// Expects data["items"] to be an array, which recognizeInvoicePhoto has already checked.
json::Value invoicePhotoRows(const json::Value& data) {
  const json::Array& items = data["items"].asArray();
  if (items.empty()) throw HttpError(422, "На снимке не нашлось ни одной строки товара");
  json::Array rows;
  std::int64_t n = 0;
  for (const auto& it : items) {
    // n counts from 1 over every item, unusable ones included. name, qty, price and sum are
    // present only when the item has them.
    json::Map row{{"n", ++n}, {"barcode", json::Value()}, {"article", ""}, {"mismatch", false}};
    // A null item is taken like any item that is not an object.
    if (it.isAnyObject()) {
      if (const json::Value* b = it.get("barcode"); b && truthy(*b)) row.set("barcode", *b);
      if (const json::Value* a = it.get("article"); a && truthy(*a)) row.set("article", *a);
      const json::Value* m = it.get("mismatch");
      row.set("mismatch", m && truthy(*m));
      for (const char* k : {"name", "qty", "price", "sum"})
        if (const json::Value* v = it.get(k)) row.set(k, *v);
    }
    rows.push_back(std::move(row));
  }
  // Falsy values (0, "", null, false) fall back to def. The cloud's "supplier" is renamed
  // "supplierName" below.
  auto orEmpty = [&](const char* k, json::Value def) {
    const json::Value* v = data.get(k);
    return v && truthy(*v) ? *v : def;
  };
  json::Map out{{"rows", std::move(rows)},
                {"invoiceNo", orEmpty("invoiceNo", "")},
                {"date", orEmpty("date", "")},
                {"supplierName", orEmpty("supplier", "")},
                {"dropped", orEmpty("dropped", std::int64_t{0})},
                {"unreadableRows", orEmpty("unreadableRows", std::int64_t{0})}};
  // Copied as they are whenever present, falsy values included.
  for (const char* k : {"usedToday", "dailyLimit"})
    if (const json::Value* v = data.get(k)) out.set(k, *v);
  return out;
}

void parseInvoice(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto file = importFileOr(p, w, r);
  if (!file) return;
  try {
    json::Value grid;
    // HttpError is caught first, so it keeps its own status even if it also derives from
    // std::runtime_error. Other runtime errors, such as "Лист пустой", become a 400 with the
    // prefix.
    try {
      grid = parseInvoiceGrid(file->content);
    } catch (const HttpError&) {
      throw;
    } catch (const std::runtime_error& e) {
      throw HttpError(400, std::string("Не удалось прочитать накладную: ") + e.what());
    }
    // At least two rows are needed: a header and one goods line.
    if (grid["rows"].size() < 2) throw HttpError(400, "В файле не нашлось таблицы товаров");
    ok(w, 200, std::move(grid));
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

void parseInvoicePhoto(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that fails to read, or is not an object, goes to toLegacy with the raw bytes instead of
  // this handler.
  if (!b.ok || !b.obj.isAnyObject()) return toLegacy(p, w, r, b.raw);
  try {
    const json::Value* image = b.obj.get("image");
    json::Value data = recognizeInvoicePhoto(p, r.ctx, u.BranchID, image ? *image : json::Value());
    ok(w, 200, invoicePhotoRows(data));
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

bool OwnsInvoiceParse(const net::Request& r) {
  // Only POST. Paths are compared after oneSlash, and only these two match.
  return r.method == "POST" &&
         oneOf(oneSlash(r.path), {"/api/stock/arrivals/parse-photo", "/api/stock/arrivals/parse-invoice"});
}

void routeInvoiceParse(Products& p) {
  // Each path is registered both bare and with the "/{$}" suffix. Both routes use the same auth
  // check and extra permission list.
  for (std::string end : {"", "/{$}"}) {
    p.mux->handle("POST /api/stock/arrivals/parse-invoice" + end,
                  auth(p, "stock.arrival", parseInvoice, {"stock.quick_arrival"}));
    p.mux->handle("POST /api/stock/arrivals/parse-photo" + end,
                  auth(p, "stock.arrival", parseInvoicePhoto, {"stock.quick_arrival"}));
  }
}

}  // namespace catalog
