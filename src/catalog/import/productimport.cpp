// The spreadsheet product import. One handler: the upload, the header and
// the rows with their checks, then the matching with the branch's products
// (by the main barcode only), the built-in category tree and the shop's own
// categories; a preview answers the counts, an apply writes the rows in
// transactions of 100.
#include "catalog/import/productimport.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "json/jsspace.h"
#include "catalog/core/guard.h"
#include "catalog/core/legacyif.h"
#include "catalog/core/owns.h"
#include "catalog/core/productread.h"
#include "catalog/core/registrars.h"
#include "catalog/core/stockops.h"
#include "catalog/import/importfile.h"
#include "catalog/import/importutil.h"
#include "catalog/product/cardseams.h"
#include "catalog/product/columnsfit.h"
#include "catalog/product/internalcode.h"
#include "catalog/product/productattrs.h"
#include "catalog/product/productedit.h"
#include "catalog/product/productmove.h"
#include "catalog/product/producttree.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

// A system column: the key used inside the import and the Russian header title that names it in
// the sheet.
struct SysCol {
  const char* key;
  const char* label;
};
// The header row is matched against these titles first, and then against the keys themselves.
const SysCol kColumns[] = {
    {"name", "Наименование"},         {"barcode", "Штрихкод"},        {"legacyCode", "Старый код"},
    {"gtin", "GTIN"},                 {"category", "Категория"},      {"audience", "Для кого"},
    {"collection", "Подборка"},       {"brand", "Бренд"},             {"season", "Сезон"},
    {"size", "Размер"},               {"color", "Цвет"},              {"priceIn", "Цена закупки"},
    {"priceOut", "Цена продажи"},     {"priceWholesale", "Оптовая цена"}, {"discountPercent", "Скидка %"},
    {"qty", "Остаток"},               {"qtyMin", "Мин. остаток"},
};

struct NumCol {
  const char* key;
  const char* label;
  bool required;
};
// The numeric columns checked in checkRows. Only the sale price is required.
const NumCol kNums[] = {
    {"priceIn", "Цена закупки", false},   {"priceOut", "Цена продажи", true}, {"priceWholesale", "Оптовая цена", false},
    {"discountPercent", "Скидка %", false}, {"qty", "Остаток", false},        {"qtyMin", "Мин. остаток", false},
};

// Counts data rows only; the sheet may have one more row, the header.
constexpr int64_t kMaxRows = 20000;
// overInt32 uses this bound on both sides, so -2147483648 also counts as too big.
constexpr int64_t kInt32Max = 2147483647;
// Rows written per transaction in the apply.
constexpr size_t kChunk = 100;

const char* const kNotXlsx =
    "Файл не прочитался. Нужен Excel в формате .xlsx: откройте файл в Excel и сохраните как «Книга Excel (*.xlsx)».";
const char* const kEmpty = "Файл пуст или не содержит строк с товарами (первая строка — заголовки)";
const char* const kQtyTooBig = "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества";
// A format text that takes the row number.
constexpr const char kTooLong[] =
    "Строка {}: слишком длинное значение или число вне допустимого — сократите название, код или поля карточки и "
    "загрузите снова";

// Values that jsStr cannot turn into text throw ErrUnsupported. importExcel runs the parsing and
// the checks inside legacyIfUnsupported for this reason.
std::string textOf(const json::Value& v) {
  auto s = jsStr(v);
  if (!s) throw ErrUnsupported();
  return *s;
}

json::Value cellValue(const xcell& c) {
  switch (c.kind) {
    case 'b':
      return json::Value(c.b);
    case 'n':
      return json::Value(c.num);
    case 's':
      return json::Value(std::string(c.str));
    default:
      return json::Value(std::string());
  }
}

// The cells of these columns are taken as their cell text instead of a typed number.
bool isCodeKey(std::string_view key) { return key == "barcode" || key == "legacyCode" || key == "gtin"; }

// One sheet row as read: system values by column key, and attribute values by attribute code.
struct Parsed {
  int64_t row = 0;
  json::Map system;
  json::Map attrIn;
};

struct ImportRow {
  int64_t row = 0;
  std::string name, barcode, legacyCode, gtin, category, audience, collection;
  json::Value brand, season, size, color;
  double priceIn = 0, priceOut = 0, priceWholesale = 0, discountPercent = 0;
  int64_t qty = 0, qtyMin = 0;
  json::Map attrValues;
  // Filled by matching.
  std::optional<json::Value> cur;
  std::string catalogKey, aud, catID, legacyColl, primary, legacy;
  bool hasCatalogKey = false;
};

// The message repeats the row number as "Строка N: …", and the column label travels separately.
json::Value rowError(int64_t row, const std::string& column, const std::string& text) {
  return json::Map{{"row", row}, {"column", column}, {"message", fmt::format("Строка {}: {}", row, text)}};
}

// A number truncated toward zero into 64 bits (held at the ends).
int64_t truncInt(double x) {
  // The bound 9223372036854775807.0 rounds to 2^63, so the >= catches every value out of range.
  // Examples: 2.9 gives 2, -2.9 gives -2, and 1e20 gives the int64 maximum.
  double t = std::trunc(x);
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

bool overInt32(int64_t v) { return v > kInt32Max || v < -kInt32Max; }

// Removes every JavaScript whitespace code point, including ones inside the number, so "1 234"
// becomes "1234". A byte that utf8Len does not read as a character is copied alone.
std::string withoutJSSpace(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = json::detail::utf8Len(s, i);
    if (len == 0) {
      out += s[i++];
      continue;
    }
    if (!json::isJSSpace(json::utf8At(s, i, len))) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// The prepared rows, the row errors and the count of rows read.
struct Checked {
  std::vector<ImportRow> rows;
  json::Array errors;
  size_t total = 0;
};

// Each parsed row gathers all of its errors first. A row with any error adds them all to errors
// and is left out of rows, while total still counts it.
Checked checkRows(Products& p, const std::vector<Parsed>& parsed, const json::Array& defs) {
  Checked out;
  out.total = parsed.size();
  for (const auto& pr : parsed) {
    json::Array errs;
    auto sys = [&](const char* k) -> const json::Value* { return pr.system.get(k); };
    const json::Value* nameV = sys("name");
    const std::string name = jsTrim(nameV ? textOf(*nameV) : std::string());
    if (name.empty()) errs.push_back(rowError(pr.row, "Наименование", "поле «Наименование» обязательно"));
    std::map<std::string, std::optional<double>> nums;
    for (const auto& nc : kNums) {
      const json::Value* v = sys(nc.key);
      std::string text = v ? textOf(*v) : std::string();
      // A missing or blank number counts as 0. For the required sale price this also adds the
      // "обязательно" error.
      if (!v || jsTrim(text).empty()) {
        nums[nc.key] = 0;
        if (nc.required)
          errs.push_back(rowError(pr.row, nc.label, fmt::format("поле «{}» обязательно", nc.label)));
        continue;
      }
      double x;
      // Numeric cells are used as they are. Texts lose their spaces and have only their first
      // comma turned into a point: "12,5" becomes 12.5.
      if (v->isDouble()) {
        x = v->asDouble();
      } else {
        std::string s = withoutJSSpace(text);
        if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
        x = jsNumberString(s);
      }
      if (std::isnan(x)) {
        errs.push_back(rowError(pr.row, nc.label, fmt::format("в поле «{}» должно быть число", nc.label)));
        nums[nc.key] = std::nullopt;
        continue;
      }
      // An infinite value does not give a row error. It throws ErrUnsupported and ends the whole
      // check.
      if (std::isinf(x)) throw ErrUnsupported();
      nums[nc.key] = x;
    }
    // A blank sale price is already 0 with its error. The already test keeps the "больше 0" error
    // from being added a second time.
    if (auto po = nums["priceOut"]; po && *po <= 0) {
      bool already = false;
      for (const auto& e : errs)
        if (e["column"].asString() == "Цена продажи") already = true;
      if (!already) errs.push_back(rowError(pr.row, "Цена продажи", "«Цена продажи» должна быть больше 0"));
    }
    // Attribute values are checked against the active definitions. Their errors are reported under
    // the attribute's label.
    AttrCheck ac = validateDefs(p, defs, json::Value(pr.attrIn), false);
    for (const auto& e : ac.errors) {
      errs.push_back(rowError(pr.row, jsString(e["label"]), jsString(e["message"])));
    }
    if (!errs.empty()) {
      for (auto& e : errs) out.errors.push_back(std::move(e));
      continue;
    }
    ImportRow ir;
    ir.row = pr.row;
    ir.name = name;
    // Text fields are trimmed. For the four nullable ones a blank value becomes null.
    auto txt = [&](const char* k) {
      const json::Value* v = sys(k);
      return v ? jsTrim(textOf(*v)) : std::string();
    };
    auto orNull = [&](const char* k) {
      std::string t = txt(k);
      return t.empty() ? json::Value() : json::Value(t);
    };
    ir.barcode = txt("barcode");
    ir.legacyCode = txt("legacyCode");
    ir.gtin = txt("gtin");
    ir.category = txt("category");
    ir.audience = txt("audience");
    ir.collection = txt("collection");
    ir.brand = orNull("brand");
    ir.season = orNull("season");
    ir.size = orNull("size");
    ir.color = orNull("color");
    ir.priceIn = nums["priceIn"].value_or(0);
    ir.priceOut = nums["priceOut"].value_or(0);
    ir.priceWholesale = nums["priceWholesale"].value_or(0);
    ir.discountPercent = nums["discountPercent"].value_or(0);
    // Stock is truncated toward zero, so 3.7 becomes 3. The 32-bit bound is checked later, while
    // planning.
    ir.qty = truncInt(nums["qty"].value_or(0));
    ir.qtyMin = truncInt(nums["qtyMin"].value_or(0));
    ir.attrValues = std::move(ac.values);
    out.rows.push_back(std::move(ir));
  }
  return out;
}

struct ColVal {
  std::string col;
  json::Value val;
};

using Present = std::set<std::string, std::less<>>;

// The columns a prepared row writes into products.
std::vector<ColVal> importData(const ImportRow& r, const Present& has) {
  std::vector<ColVal> plan;
  auto in = [&](const char* k) { return has.count(k) > 0; };
  plan.push_back({"name", r.name});
  plan.push_back({"price_out", decimalArg(r.priceOut)});
  // Without a purchase-price column the margin uses the matched product's stored price, or 0 for a
  // new product.
  double pin = in("priceIn") ? r.priceIn : (r.cur ? num(member(*r.cur, "priceIn")) : 0);
  plan.push_back({"margin_percent", decimalArg(calcMargin(pin, r.priceOut))});
  // The catalogue key is written only when the category column is present and resolved in the
  // tree.
  if (in("category") && r.hasCatalogKey) plan.push_back({"catalog_key", r.catalogKey});
  // An audience is written only when one was resolved. An unknown audience text leaves the stored
  // one as it is.
  if ((in("audience") || (in("category") && r.hasCatalogKey)) && !r.aud.empty()) plan.push_back({"audience", r.aud});
  // With a collection column, an unknown or blank name writes NULL and clears the product's
  // collection. A category text that fell back to a collection writes that collection even without
  // the column.
  if (in("collection") || !r.legacyColl.empty())
    plan.push_back({"category_id", r.catID.empty() ? json::Value() : json::Value(r.catID)});
  const std::pair<const char*, const json::Value*> texts[] = {
      {"brand", &r.brand}, {"season", &r.season}, {"size", &r.size}, {"color", &r.color}};
  for (const auto& [k, v] : texts)
    if (in(k)) plan.push_back({k, *v});
  if (in("priceIn")) plan.push_back({"price_in", decimalArg(r.priceIn)});
  // A wholesale price of 0 or less is stored as NULL.
  if (in("priceWholesale"))
    plan.push_back({"price_wholesale", r.priceWholesale > 0 ? json::Value(decimalArg(r.priceWholesale)) : json::Value()});
  if (in("discountPercent")) plan.push_back({"discount_percent", decimalArg(r.discountPercent)});
  // Throwing here happens while every row is planned, before anything is written, so fail answers
  // with the 400.
  if (in("qtyMin")) {
    if (overInt32(r.qtyMin)) throw HttpError(400, fmt::format("Строка {}: {}", r.row, kQtyTooBig));
    plan.push_back({"qty_min", r.qtyMin});
  }
  if (in("gtin")) plan.push_back({"gtin", r.gtin.empty() ? json::Value() : json::Value(r.gtin)});
  // Stored attributes are kept and the file's values override them key by key. A stored value that
  // is not an object is treated as empty.
  if (!r.attrValues.empty()) {
    json::Map attrs;
    if (r.cur) {
      if (auto stored = jsonObject(member(*r.cur, "attributes")))
        for (const auto& kv : stored->isMap() ? stored->asMap() : json::Map()) attrs.set(kv.K, kv.V);
    }
    for (const auto& kv : r.attrValues) attrs.set(kv.K, kv.V);
    plan.push_back({"attributes", json::marshal(json::Value(std::move(attrs)))});
  }
  return plan;
}

// One new product with its barcodes and stock move.
void insertImported(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branch, const ImportRow& r,
                    bool hasQty, const std::vector<ColVal>& plan, const std::string& userId) {
  const int64_t qty = hasQty ? r.qty : 0;
  std::string cols = "id, branch_id, barcode, qty, short_code";
  for (const auto& cv : plan) cols += ", " + cv.col;
  const std::string sql = "INSERT INTO products (" + cols + ", created_at, updated_at) VALUES (" +
                          marks(5 + plan.size()) + ", UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))";
  std::string id;
  // A duplicate short code is retried with a fresh id and code, at most four tries in all
  // (attempts 0 to 3). Any other error is thrown at once.
  for (int attempt = 0;; ++attempt) {
    id = mysqldb::NewID();
    sqlitedb::Args args{id, branch, r.primary, qty, shortCode()};
    for (const auto& cv : plan) args.push_back(argOf(cv.val));
    try {
      tx.execv(ctx, sql, args);
      break;
    } catch (const std::exception& e) {
      if (attempt < 3 && duplicateShortCode(e)) continue;
      throw;
    }
  }
  // Without a qty column the new product starts at 0 and gets no move.
  if (qty != 0) addMove(ctx, tx, branch, id, qty, "import", "", userId);
  tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode, type, is_primary) VALUES (?, ?, ?, ?, 1)",
          mysqldb::NewID(), id, r.primary, detectBarcodeType(r.primary));
  // The legacy code becomes a second, non-primary barcode of type 'legacy'.
  if (!r.legacy.empty())
    tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode, type, is_primary) VALUES (?, ?, ?, 'legacy', 0)",
            mysqldb::NewID(), id, r.legacy);
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

json::Array firstOf(const json::Array& a, size_t n) {
  json::Array out;
  for (size_t i = 0; i < a.size() && i < n; ++i) out.push_back(a[i]);
  return out;
}

}  // namespace

// Removes every '*' and then trims, so "Наименование *" becomes "Наименование".
std::string headerNorm(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '*') out += c;
  return jsTrim(out);
}

// Each header cell is matched in this order: system title, system key, attribute label, attribute
// code, all lower-cased. A later definition with the same label or code replaces an earlier one.
// Cells that do not match keep their trimmed text as an unknown label.
ImportHeader importHeader(const xrow* header, const json::Array& defs) {
  std::map<std::string, std::string> byTitle, byKey;
  for (const auto& c : kColumns) {
    byTitle[headerNorm(jsLower(c.label))] = c.key;
    byKey[jsLower(c.key)] = c.key;
  }
  std::map<std::string, const json::Value*> byLabel, byCode;
  // A definition whose label has no text form throws, even when there is no header row.
  for (const auto& d : defs) {
    auto label = jsStr(member(d, "label"));
    if (!label) throw ErrUnsupported();
    byLabel[jsLower(headerNorm(*label))] = &d;
    byCode[jsLower(jsString(member(d, "code")))] = &d;
  }
  ImportHeader h;
  // Without a header row no column maps, so every data row is skipped and the import answers
  // kEmpty.
  if (!header) return h;
  for (const auto& [col, cell] : *header) {
    h.maxCol = std::max(h.maxCol, col);
    const std::string text = textOf(cellValue(cell));
    const std::string norm = jsLower(headerNorm(text));
    HeaderCol hc;
    if (!norm.empty()) {
      if (auto it = byTitle.find(norm); it != byTitle.end()) {
        hc.kind = 's';
        hc.key = it->second;
      } else if (auto k = byKey.find(norm); k != byKey.end()) {
        hc.kind = 's';
        hc.key = k->second;
      } else if (auto l = byLabel.find(norm); l != byLabel.end()) {
        hc.kind = 'a';
        hc.def = *l->second;
      } else if (auto c = byCode.find(norm); c != byCode.end()) {
        hc.kind = 'a';
        hc.def = *c->second;
      } else {
        hc.label = jsTrim(text);
      }
    }
    h.cols[col] = std::move(hc);
  }
  return h;
}

// Handles POST /api/products/import. It runs in stages: upload, sheet, header and rows, checks,
// matching against existing data, and then either a preview of the counts or a chunked write of
// every valid row.
void importExcel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto up = importFileOr(p, w, r);
  if (!up) return;
  const std::string& raw = up->raw;
  // A query that listQuery cannot read sends the request to the fallback with the raw body.
  auto q = listQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, raw);
  // Only the exact value "true" makes a preview.
  const bool preview = q->count("preview") && q->at("preview") == "true";
  ensureSystem(p, r, u);
  const std::string& branch = u.BranchID;
  json::Array defs;
  // Only active attributes of the branch count, in their sort order. Reserved codes are not
  // columns of the sheet.
  try {
    for (auto& d : rowsAsMaps(r.ctx, p.db(),
                              "SELECT code, label, type, options, dictionary_key, required FROM product_attributes "
                              "WHERE branch_id = ? AND is_active = 1 ORDER BY sort_order ASC, created_at ASC, id ASC",
                              branch))
      if (!reservedAttr(textOf(d, "code"))) defs.push_back(std::move(d));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  xsheet sheet;
  try {
    // A file that is not a readable .xlsx gets the Russian 400, not the fallback.
    sheet = readXlsx(up->content);
  } catch (const ErrUnsupported&) {
    return bad(w, 400, kNotXlsx);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // rowCount includes the header row: 20001 rows pass, 20002 are refused and reported as 20001
  // data rows.
  if (sheet.rowCount > kMaxRows + 1)
    return bad(w, 400,
               fmt::format("В файле слишком много строк ({}). За раз принимаем не больше {} — разделите файл на части.",
                           sheet.rowCount - 1, kMaxRows));

  ImportHeader header;
  std::vector<Parsed> parsed;
  Checked checked;
  if (legacyIfUnsupported(p, w, r, raw, [&] {
        auto hr = sheet.rows.find(1);
        header = importHeader(hr == sheet.rows.end() ? nullptr : &hr->second, defs);
        for (const auto& [num, row] : sheet.rows) {
          if (num < 2) continue;
          Parsed pr;
          pr.row = num;
          bool counts = false;
          for (const auto& [col, hc] : header.cols) {
            // Unknown columns, and columns beyond the header's last column, are ignored.
            if (hc.kind == 0 || col > header.maxCol) continue;
            const xcell& cell = row.at(col);
            json::Value v = hc.kind == 's' && isCodeKey(hc.key) ? json::Value(cell.text()) : cellValue(cell);
            // A row counts once any mapped cell is not the empty text. Rows whose only filled
            // cells are in ignored columns are skipped.
            if (!(v.isString() && v.asString().empty())) counts = true;
            if (hc.kind == 's')
              pr.system.set(hc.key, std::move(v));
            else
              pr.attrIn.set(jsString(member(hc.def, "code")), std::move(v));
          }
          if (!counts) continue;
          const json::Value* n = pr.system.get("name");
          // Rows whose trimmed, lower-cased name begins with "пример:" are skipped.
          if (jsLower(jsTrim(n ? textOf(*n) : std::string())).rfind("пример:", 0) == 0) continue;
          parsed.push_back(std::move(pr));
        }
      }))
    return;
  if (parsed.empty()) return bad(w, 400, kEmpty);
  if (legacyIfUnsupported(p, w, r, raw, [&] { checked = checkRows(p, parsed, defs); })) return;
  std::vector<ImportRow>& rows = checked.rows;

  // Reference data.
  Present has;
  json::Array columns;
  json::Array unknown;
  // has holds the system keys that the header contains. columns lists each key once, in column
  // order.
  for (const auto& [col, hc] : header.cols) {
    if (hc.kind == 's' && has.insert(hc.key).second) columns.push_back(hc.key);
    if (hc.kind == 0 && !hc.label.empty()) unknown.push_back(hc.label);
  }
  std::shared_ptr<const CatTree> tr;
  try {
    tr = tree(p);
  } catch (const std::exception&) {
    return toLegacy(p, w, r, raw);
  }
  // The categories are read in id order, so when two share a lower-cased name the later id wins.
  std::map<std::string, std::string> collections;  // lower-cased name → id
  std::map<std::string, json::Value> byBarcode;
  std::map<std::string, std::string> owners;  // code → product id ("_new": made by this file)
  try {
    for (const auto& c : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT id, name FROM categories WHERE branch_id = ? OR branch_id IS NULL ORDER BY id",
                                    branch))
      collections[jsLower(textOf(c, "name"))] = textOf(c, "id");
    auto prods = rowsAsMaps(r.ctx, p.db(),
                            "SELECT id, barcode, gtin, qty, price_in, attributes FROM products WHERE branch_id = ? "
                            "ORDER BY id",
                            branch);
    // Existing products are matched only by their main barcode. owners records every code in use:
    // main barcodes first, then GTINs (which overwrite), then extra barcodes only where the code
    // is still free.
    for (const auto& pr : prods) {
      std::string bc = textOf(pr, "barcode");
      if (!bc.empty()) {
        byBarcode[bc] = pr;
        owners[bc] = textOf(pr, "id");
      }
    }
    for (const auto& pr : prods)
      if (std::string g = textOf(pr, "gtin"); !g.empty()) owners[g] = textOf(pr, "id");
    auto extra = p.db().query(r.ctx,
                              "SELECT pb.barcode, pb.product_id FROM product_barcodes pb JOIN products j ON j.id = "
                              "pb.product_id WHERE j.branch_id = ? ORDER BY pb.id",
                              branch);
    for (const auto& row : extra) {
      std::string bc = row[0].asText();
      if (!bc.empty() && !owners.count(bc)) owners[bc] = row[1].asText();
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  double store = 0;
  if (legacyIfUnsupported(p, w, r, raw, [&] { store = storeNumber(p, r.ctx, branch); })) return;
  // used starts with every known code. Codes generated or claimed for this file are added to it,
  // so internal barcodes never repeat.
  std::set<std::string> used;
  for (const auto& [code, _] : owners) used.insert(code);

  // Matching.
  int toCreate = 0, toUpdate = 0, qtyChanges = 0, priceChanges = 0, catNotFound = 0, catAmbiguous = 0,
      audUnknown = 0, collNotFound = 0, nktCheckable = 0;
  json::Array collisions;
  for (auto& ir : rows) {
    // Only the main barcode matches; a row whose legacy code or GTIN is known still creates a new
    // product.
    if (!ir.barcode.empty())
      if (auto it = byBarcode.find(ir.barcode); it != byBarcode.end()) ir.cur = it->second;
    std::optional<TreeHit> hit;
    bool ambiguous = false;
    std::optional<std::string> namedColl;
    if (!ir.category.empty()) {
      if (auto it = collections.find(jsLower(ir.category)); it != collections.end()) namedColl = it->second;
      hit = tr->resolve(ir.category, &ambiguous);
      if (hit) {
        ir.catalogKey = hit->key;
        ir.hasCatalogKey = true;
      }
    }
    // A given audience must be known, or it is counted and left empty. With no audience given, the
    // resolved category's audience is used.
    if (!ir.audience.empty()) {
      if (auto a = tr->audienceOf(ir.audience))
        ir.aud = *a;
      else
        ++audUnknown;
    } else if (hit && hit->audience) {
      ir.aud = *hit->audience;
    }
    // A category the tree does not resolve is used as the collection when it names one and the row
    // has no collection of its own. Otherwise it is counted as ambiguous or not found.
    if (!ir.category.empty() && !hit) {
      if (!namedColl || !ir.collection.empty()) {
        if (ambiguous)
          ++catAmbiguous;
        else
          ++catNotFound;
      } else {
        ir.legacyColl = *namedColl;
      }
    }
    if (!ir.collection.empty()) {
      if (auto it = collections.find(jsLower(ir.collection)); it != collections.end())
        ir.catID = it->second;
      else
        ++collNotFound;
    } else {
      ir.catID = ir.legacyColl;
    }
    // With no barcode, a legacy code that is a factory EAN-13 becomes the primary barcode. Any
    // other row without a barcode gets a generated internal one.
    const bool legacyOwn = ir.barcode.empty() && isFactoryEan13(ir.legacyCode);
    if (!ir.barcode.empty()) {
      ir.primary = ir.barcode;
    } else if (legacyOwn) {
      ir.primary = ir.legacyCode;
    } else {
      do {
        ir.primary = internalBarcode(store);
      } while (used.count(ir.primary));
      used.insert(ir.primary);
    }
    if (legacyOwn) {
      used.insert(ir.legacyCode);
      owners[ir.legacyCode] = "_new";
    }
    // A free legacy code is claimed for this row. If it is held by the same matched product,
    // nothing is added. Otherwise the row is recorded as a collision and is still imported,
    // without the code. Two new rows with the same legacy code give a collision on the second,
    // because the first claimed it as "_new".
    if (!ir.legacyCode.empty() && ir.legacyCode != ir.primary) {
      auto it = owners.find(ir.legacyCode);
      const std::string self = ir.cur ? textOf(*ir.cur, "id") : std::string("_new");
      if (it == owners.end()) {
        ir.legacy = ir.legacyCode;
        owners[ir.legacyCode] = self;
        used.insert(ir.legacyCode);
      } else if (!(ir.cur && it->second == self)) {
        collisions.push_back(json::Map{{"row", ir.row}, {"code", ir.legacyCode}});
      }
    }
    // Changes are counted only when their column is present.
    if (ir.cur) {
      if (has.count("qty") && asInt(member(*ir.cur, "qty")) != ir.qty) ++qtyChanges;
      if (has.count("priceIn") && num(member(*ir.cur, "priceIn")) != ir.priceIn) ++priceChanges;
      ++toUpdate;
    } else {
      ++toCreate;
      // New rows whose GTIN or primary barcode is a factory EAN-13 are counted as nktCheckable.
      if (isFactoryEan13(ir.gtin) || isFactoryEan13(ir.primary)) ++nktCheckable;
    }
  }

  json::Array notices;
  if (qtyChanges > 0) notices.push_back(fmt::format("Будет изменён остаток у {} товаров", qtyChanges));
  if (priceChanges > 0) notices.push_back(fmt::format("Изменится закупочная цена у {} товаров", priceChanges));
  if (toUpdate > 0 && !has.count("qty")) notices.push_back("Колонки «Остаток» в файле нет — остатки не изменятся");
  if (toUpdate > 0 && !has.count("priceIn"))
    notices.push_back("Колонки «Цена закупки» в файле нет — закупочные цены не изменятся");
  if (catNotFound > 0)
    notices.push_back(fmt::format("Категория не найдена в справочнике у {} строк — у них категория не изменится "
                                  "(пишите путь «Раздел › Группа › Вид» или название вида)",
                                  catNotFound));
  if (catAmbiguous > 0)
    notices.push_back(fmt::format(
        "У {} строк название категории встречается в разных разделах — напишите полный путь «Раздел › Группа › Вид»",
        catAmbiguous));
  if (audUnknown > 0)
    notices.push_back(fmt::format("«Для кого» не распознано у {} строк — оставлено как было (варианты: {})", audUnknown,
                                  joined(tr->audiences, ", ")));
  if (collNotFound > 0)
    notices.push_back(
        fmt::format("Подборка не найдена у {} строк — заведите её в «Подборках» или оставьте пустой", collNotFound));

  // Errors are capped at 200 in the answer and collisions at 100. The totals report the full
  // counts.
  json::Map data{
      {"total", static_cast<int64_t>(checked.total)},
      {"valid", static_cast<int64_t>(rows.size())},
      {"invalid", static_cast<int64_t>(checked.total - rows.size())},
      {"toCreate", toCreate},
      {"toUpdate", toUpdate},
      {"unknownColumns", unknown},
      {"errors", firstOf(checked.errors, 200)},
      {"errorsTotal", static_cast<int64_t>(checked.errors.size())},
      {"legacyCollisions", firstOf(collisions, 100)},
      {"legacyCollisionsTotal", static_cast<int64_t>(collisions.size())},
      {"nktCheckable", nktCheckable},
      {"columns", columns},
      {"qtyWillChange", qtyChanges},
      {"priceInWillChange", priceChanges},
      {"notices", notices},
  };
  // A preview writes no rows, but changed is still called.
  if (preview) {
    changed(p, branch);
    return ok(w, 200, std::move(data), "Предпросмотр импорта");
  }
  // Any row error stops the apply with 422, even when other rows are valid.
  if (!checked.errors.empty())
    return writeJSON(w, 422,
                     json::Map{{"success", false},
                               {"message", fmt::format("Импорт остановлен: ошибок {}. Исправьте файл и загрузите снова.",
                                                       checked.errors.size())},
                               {"errors", firstOf(checked.errors, 200)}});

  // Every row is planned and checked before anything is written.
  std::vector<std::vector<ColVal>> plans;
  plans.reserve(rows.size());
  try {
    // Every row is planned and fitted to the columns before the first write. A 32-bit overflow, or
    // a value too long for products or product_barcodes, aborts without writing anything.
    for (const auto& ir : rows) {
      auto plan = importData(ir, has);
      if (overInt32(ir.qty)) throw HttpError(400, fmt::format("Строка {}: {}", ir.row, kQtyTooBig));
      std::vector<std::string> cols{"barcode", "qty"};
      std::vector<json::Value> vals{ir.primary, ir.qty};
      for (const auto& cv : plan) {
        cols.push_back(cv.col);
        vals.push_back(cv.val);
      }
      bool fits = columnsFit(p, r.ctx, "products", cols, vals);
      if (fits && !ir.legacy.empty()) fits = columnsFit(p, r.ctx, "product_barcodes", {"barcode"}, {ir.legacy});
      // The primary barcode needs a product_barcodes check only for new rows, because updates
      // write no primary barcode row.
      if (fits && !ir.cur) fits = columnsFit(p, r.ctx, "product_barcodes", {"barcode"}, {ir.primary});
      if (!fits) throw HttpError(400, fmt::format(kTooLong, ir.row));
      plans.push_back(std::move(plan));
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }

  const bool hasQty = has.count("qty") > 0;
  int64_t created = 0, updated = 0, legacyAdded = 0;
  // Each chunk of 100 rows is its own transaction. at follows the row being written, so a failure
  // can name it. A chunk's counts are added only after it succeeds.
  for (size_t start = 0; start < rows.size(); start += kChunk) {
    const size_t end = std::min(rows.size(), start + kChunk);
    int64_t c = 0, up2 = 0, la = 0;
    size_t at = start;
    try {
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        for (at = start; at < end; ++at) {
          const ImportRow& ir = rows[at];
          const auto& plan = plans[at];
          if (ir.cur) {
            const std::string id = textOf(*ir.cur, "id");
            std::string sql = "UPDATE products SET ";
            sqlitedb::Args args;
            for (size_t i = 0; i < plan.size(); ++i) {
              if (i) sql += ", ";
              sql += plan[i].col + " = ?";
              args.push_back(argOf(plan[i].val));
            }
            sql += ", updated_at = UTC_TIMESTAMP(3) WHERE id = ?";
            args.push_back(id);
            tx.execv(r.ctx, sql, args);
            // With a qty column the stock of a matched product is set to the file's value through
            // setStock.
            if (hasQty) setStock(r.ctx, tx, id, ir.qty, "import", "", u.ID);
            if (!ir.legacy.empty())
              tx.exec(r.ctx, "INSERT INTO product_barcodes (id, product_id, barcode, type) VALUES (?, ?, ?, 'legacy')",
                      mysqldb::NewID(), id, ir.legacy);
            ++up2;
          } else {
            insertImported(r.ctx, tx, branch, ir, hasQty, plan, u.ID);
            ++c;
          }
          if (!ir.legacy.empty()) ++la;
        }
      });
    } catch (const std::exception& e) {
      // The chunks before stay written: the answer and the audit row say
      // what was, and which row stopped the import.
      const int64_t failedRow = rows[std::min(at, end - 1)].row;
      json::Map done{{"created", created}, {"updated", updated}, {"legacyAdded", legacyAdded}, {"failedRow", failedRow}};
      audit(p, r.ctx, "products.import", "", "", u, json::Value(done));
      if (created + updated > 0) changed(p, branch);
      // fail writes into a recorder so its status and message can be reused. The answer is rebuilt
      // with the counts so far; a body that cannot be parsed gets a fixed message, and a status of
      // 0 becomes 500.
      net::ResponseRecorder rec;
      fail(p, rec, e);
      auto answer = json::tryParse(rec.body);
      json::Map out{{"success", false},
                    {"message", answer ? (*answer)["message"] : json::Value("База кассы не ответила")},
                    {"data", std::move(done)}};
      return writeJSON(w, rec.status() ? rec.status() : 500, out);
    }
    created += c;
    updated += up2;
    legacyAdded += la;
  }

  audit(p, r.ctx, "products.import", "", "", u,
        json::Value(json::Map{{"created", created}, {"updated", updated}, {"legacyAdded", legacyAdded}}));
  Products* svc = &p;
  // The national catalogue lookup runs after the answer, with a 5-second timeout, and its failure
  // is only logged. The branch is captured by value; p is reached through a pointer.
  runInBackground(*p.Handler, [svc, branch](const platform::Context& done) {
    try {
      svc->lg().Bridge(done.withTimeout(std::chrono::seconds(5)), "nkt-lookup", json::Map{{"branchId", branch}});
    } catch (const std::exception& e) {
      platform::logf("[ИМПОРТ] проверка в Нацкаталоге не запущена: {}", e.what());
    }
  });
  changed(p, branch);
  // The apply answers the preview summary plus the written counts.
  data.set("created", created);
  data.set("updated", updated);
  data.set("legacyAdded", legacyAdded);
  ok(w, 200, std::move(data), "Импорт завершён");
}

// True only for a POST on exactly this path.
bool OwnsImport(const net::Request& r) { return r.method == "POST" && r.path == "/api/products/import"; }

// The import needs the products.create permission, for updates as well as new products.
void routeImport(Products& p) {
  p.mux->handle("POST /api/products/import", auth(p, "products.create", importExcel));
}

}  // namespace catalog
