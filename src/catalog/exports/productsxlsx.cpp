// The product import template and the product list download: one sheet
// layout, the 17 system columns and a column per custom attribute.
#include <chrono>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/productread.h"
#include "catalog/core/settings.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog/exports/xlsxexports.h"
#include "catalog/product/productfilter.h"
#include "catalog/product/producttree.h"
#include "catalog/refdata/attributes.h"
#include "sqlitedb/searchindex.h"
#include <fmt/format.h>

namespace catalog {

namespace {

// Built once and shared by every call. The order of the entries fixes the first 17 columns of both
// the template and the export. Each entry gives key, an empty code, label, typ and required, and
// only name and priceOut are marked required.
const std::vector<xlCol>& systemColumns() {
  static const std::vector<xlCol> cols = {
      {"name", "", "Наименование", "", true},
      {"barcode", "", "Штрихкод", "", false},
      {"legacyCode", "", "Старый код", "", false},
      {"gtin", "", "GTIN", "", false},
      {"category", "", "Категория", "", false},
      {"audience", "", "Для кого", "", false},
      {"collection", "", "Подборка", "", false},
      {"brand", "", "Бренд", "", false},
      {"season", "", "Сезон", "", false},
      {"size", "", "Размер", "", false},
      {"color", "", "Цвет", "", false},
      {"priceIn", "", "Цена закупки", "number", false},
      {"priceOut", "", "Цена продажи", "number", true},
      {"priceWholesale", "", "Оптовая цена", "number", false},
      {"discountPercent", "", "Скидка %", "number", false},
      {"qty", "", "Остаток", "number", false},
      {"qtyMin", "", "Мин. остаток", "number", false},
  };
  return cols;
}

// These are the identifier columns. The template gives them the text number format "@", so Excel
// keeps typed codes as text instead of turning them into numbers.
bool codeKey(const std::string& k) { return k == "barcode" || k == "legacyCode" || k == "gtin"; }

// excelColumns skips an attribute whose code is listed here, so it never gets an "attr:" column.
// Six of these codes are also system column keys.
bool reservedAttr(const std::string& code) {
  for (const char* r : {"brand", "season", "size", "color", "category", "supplier", "catalog", "audience"})
    if (code == r) return true;
  return false;
}

// The attribute's "required" read as boolean true (a boolean column, or 1).
bool requiredOf(const json::Value& v) {
  if (v.isBool()) return v.asBool();
  return false;
}

std::string nowMillis() {
  using namespace std::chrono;
  // Milliseconds since the Unix epoch, as decimal text. It is used as the suffix of both download
  // file names.
  return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// "a,b,c" in double quotes, each double quote of an option an apostrophe.
std::string listFormula(const std::vector<std::string>& items) {
  // Example: the items S and M"L give the text "S,M'L" with the surrounding double quotes.
  std::string f = "\"";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) f += ',';
    for (char c : items[i]) f += c == '"' ? '\'' : c;
  }
  return f + "\"";
}

// items is taken by value, so the caller can move its vector in.
void validate(xlSheet& sh, int64_t col, std::vector<std::string> items, bool allowBlank) {
  auto dv = std::make_shared<const xlValidation>(xlValidation{"list", allowBlank, listFormula(items)});
  // One validation object is shared by rows 2 to 500 of the column. The header row gets no
  // validation, and neither does any row past 500.
  for (int64_t r = 2; r <= 500; ++r) sh.row(r).cell(col).dv = dv;
}

// Returns the member only when it is text; a missing key, null, a number or a boolean all give "".
std::string textOr(const json::Value& row, const char* k) {
  const json::Value* v = row.get(k);
  return v && v->isString() ? v->asString() : std::string();
}

}  // namespace

// ensureSystem runs before the attribute read. Rows come in sort_order, then created_at, then id
// order, so the column order stays the same between the template and the export.
ExcelColumns excelColumns(Products& p, net::Request& r, const User& u) {
  ensureSystem(p, r, u);
  ExcelColumns out;
  out.cols = systemColumns();
  json::Array rows = rowsAsMaps(r.ctx, p.db(),
                                "SELECT code, label, type, options, dictionary_key, required FROM product_attributes "
                                "WHERE branch_id = ? AND is_active = 1 ORDER BY sort_order ASC, created_at ASC, id ASC",
                                u.BranchID);
  for (auto& row : rows) {
    const json::Value code = member(row, "code"), label = member(row, "label");
    // One attribute whose code or label is not text aborts the whole column list. The routes
    // answer that through toLegacy.
    if (!code.isString() || !label.isString()) throw ErrUnsupported();
    // A reserved code is skipped before it is pushed, so it appears in neither cols nor attrs.
    // attrs[i] therefore matches cols[17 + i].
    if (reservedAttr(code.asString())) continue;
    const json::Value typ = member(row, "type");
    // Attribute columns use the key "attr:" + code. typ is the attribute's type, or empty when the
    // type is not text.
    out.cols.push_back({"attr:" + code.asString(), code.asString(), label.asString(),
                        typ.isString() ? typ.asString() : std::string(), requiredOf(member(row, "required"))});
    out.attrs.push_back(std::move(row));
  }
  return out;
}

// The first pass collects the select attributes and the distinct "dict." keys. The settings and
// defaults are then read once for all attributes, not once per attribute.
std::map<std::string, json::Array> attrOptionsOf(Products& p, const platform::Context& ctx, const std::string& branch,
                                                 const json::Array& attrs) {
  std::vector<const json::Value*> selects;
  std::vector<std::string> keys;
  for (const auto& a : attrs) {
    if (textOr(a, "type") != "select") continue;
    selects.push_back(&a);
    const json::Value dk = member(a, "dictionaryKey");
    if (!truthy(dk)) continue;
    if (!dk.isString()) throw ErrUnsupported();
    const std::string key = "dict." + dk.asString();
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  std::map<std::string, json::Array> out;
  // With no select attribute, the function returns without reading settings or defaults.
  if (selects.empty()) return out;
  const json::Map stored = keys.empty() ? json::Map() : settingJSONMap(p, ctx, branch, keys);
  // defaults is read only when at least one dictionary key was found.
  const auto defs = keys.empty() ? std::map<std::string, std::string>() : defaults(p, ctx);
  for (const json::Value* a : selects) {
    const std::string code = textOr(*a, "code");
    const json::Value dk = member(*a, "dictionaryKey");
    if (truthy(dk)) {
      const std::string key = "dict." + dk.asString();
      json::Value v;
      // A stored branch setting wins. Otherwise the default text is parsed as JSON, and a parse
      // failure leaves v null.
      if (const json::Value* st = stored.get(key)) {
        v = *st;
      } else if (auto d = defs.find(key); d != defs.end()) {
        try {
          v = json::parse(d->second);
        } catch (const std::exception&) {
        }
      }
      // A dictionary attribute always gets an entry, which is empty when its value is not an
      // array.
      out[code] = v.isArray() ? v.asArray() : json::Array();
    } else {
      const json::Value opts = jsonField(member(*a, "options"));
      // An attribute without a dictionary gets an entry only when its parsed options form an
      // array.
      if (opts.isArray()) out[code] = opts.asArray();
    }
  }
  return out;
}

void productsTemplate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ExcelColumns ec;
  std::map<std::string, json::Array> options;
  std::shared_ptr<const CatTree> t;
  // All reads happen before the book is built. So ErrUnsupported (answered by toLegacy) or any
  // other failure (answered by fail) is answered before anything is written.
  try {
    ec = excelColumns(p, r, u);
    options = attrOptionsOf(p, r.ctx, u.BranchID, ec.attrs);
    t = tree(p);
  } catch (const ErrUnsupported&) {
    return toLegacy(p, w, r, std::string());
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  xlBook book;
  xlSheet& sh = book.addSheet("Товары");
  styleHeader(sh, ec.cols);
  for (size_t i = 0; i < ec.cols.size(); ++i)
    if (codeKey(ec.cols[i].key)) sh.setNumFmt(int64_t(i) + 1, "@");
  for (size_t i = 0; i < ec.cols.size(); ++i) {
    const xlCol& c = ec.cols[i];
    const int64_t col = int64_t(i) + 1;
    if (c.key == "audience") {
      // The audience list comes from the category tree and always allows a blank cell.
      validate(sh, col, t->audiences, true);
    } else if (!c.code.empty() && c.typ == "select") {
      auto it = options.find(c.code);
      // The column gets no dropdown when it has no options, when its option list is empty, or when
      // the list has more than 200 entries.
      if (it == options.end() || it->second.empty() || it->second.size() > 200) continue;
      std::vector<std::string> items;
      for (const auto& o : it->second) items.push_back(jsAnyString(o));
      // A blank cell is allowed unless the attribute is required.
      validate(sh, col, std::move(items), !c.required);
    }
  }
  // The example row has one cell per column so that it lines up with the header. Only six system
  // keys get a sample value, and every other cell is "".
  std::vector<xlValue> example;
  for (const auto& c : ec.cols) {
    if (c.key == "name") example.emplace_back("Пример: Футболка детская");
    else if (c.key == "category") example.emplace_back("Одежда › Верхняя одежда › Пуховики и зимние куртки");
    else if (c.key == "audience") example.emplace_back("Девочки");
    else if (c.key == "priceIn") example.emplace_back(2000);
    else if (c.key == "priceOut") example.emplace_back(3990);
    else if (c.key == "qty") example.emplace_back(10);
    else example.emplace_back("");
  }
  sh.addRow(std::move(example)).setFont(xlFont{false, true, 0, "FF9AA3AF"});
  try {
    // sendXlsx throws before it writes any header, so fail can still answer.
    sendXlsx(w, book, "import_template_" + nowMillis() + ".xlsx");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

namespace {

// A filtered count above this limit is refused with 400 before any row is read. For example, 20000
// rows are exported and 20001 are refused.
constexpr int64_t kExportLimit = 20000;

// row is the camelCased product row. attrs is its parsed attributes field. t turns catalogKey into
// a category path.
xlValue exportCell(const xlCol& c, const json::Value& row, const json::Value& attrs, const CatTree& t) {
  const std::string& k = c.key;
  if (!c.code.empty()) {
    // An attribute cell reads from attrs by code. A missing code or a JSON null gives "". Text,
    // booleans and numbers are written as they are.
    const json::Value* v = attrs.isAnyObject() ? attrs.get(c.code) : nullptr;
    if (!v) return xlValue("");
    if (v->isString()) return xlValue(v->asString());
    if (v->isBool()) return xlValue(v->asBool());
    if (v->isNumber()) return xlValue(v->asDouble());
    if (v->isNull()) return xlValue("");  // a JSON null is no value
    // An array or object value aborts the export, and productsExport answers that through
    // toLegacy.
    throw ErrUnsupported();
  }
  if (k == "qty" || k == "qtyMin" || k == "priceIn" || k == "priceOut" || k == "discountPercent") {
    const double n = num(member(row, k.c_str()));
    // A non-finite value, such as the result of num on an unreadable value, is written as 0.
    return xlValue(std::isfinite(n) ? n : 0.0);
  }
  if (k == "priceWholesale") {
    const double n = num(member(row, "priceWholesale"));
    // A wholesale price of 0 gives an empty cell instead of 0. For example, 0 gives "" and 1500
    // gives 1500.
    return n != 0 && std::isfinite(n) ? xlValue(n) : xlValue("");
  }
  if (k == "category") {
    // An unknown or missing catalogKey gives an empty category cell.
    auto it = t.paths.find(textOr(row, "catalogKey"));
    return xlValue(it == t.paths.end() ? std::string() : it->second);
  }
  // cName is the joined c_name column after camel renames it.
  if (k == "collection") return xlValue(textOr(row, "cName"));
  // The legacy code column is always exported empty.
  if (k == "legacyCode") return xlValue("");
  // The remaining system keys are read as text from the row member of the same name.
  return xlValue(textOr(row, k.c_str()));
}

}  // namespace

void productsExport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // A query string that listQuery cannot parse is answered by toLegacy.
  auto q = listQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  try {
    ExcelColumns ec = excelColumns(p, r, u);
    const double threshold = lowStockThreshold(p, r.ctx, u.BranchID);
    // The search index is used only when a search text is present and the index exists.
    const bool indexed = !qv(*q, "search").empty() && sqlitedb::hasProductSearch(r.ctx, p.db());
    const Filter f = buildFilter(*q, u.BranchID, threshold, indexed);
    auto cnt = p.db().queryRowv(r.ctx, "SELECT COUNT(*) FROM products WHERE " + f.where.text, f.where.args);
    // When the count query returns no row, the count is taken as 0.
    const int64_t count = cnt ? (*cnt)[0].asInt() : 0;
    if (count > kExportLimit)
      return bad(w, 400,
                 fmt::format("В выгрузку попало {} товаров — это больше {} строк. Сузьте фильтр (категория, вид "
                             "товара, «в наличии») и выгрузите частями.",
                             ruInt(count), ruInt(kExportLimit)));
    auto t = tree(p);
    xlBook book;
    xlSheet& sh = book.addSheet("Товары");
    styleHeader(sh, ec.cols);
    // Streamed: one row map at a time, so the rows are never all in memory
    // beside the workbook.
    std::vector<std::string> keys;
    // The filter is applied through an id subquery, so where-text written for the products table
    // works unchanged beside the p/c join. Ordering by name and then id keeps ties stable.
    p.db().queryEach(r.ctx,
                     "SELECT p.*, c.name c_name FROM products p LEFT JOIN categories c ON c.id = p.category_id "
                     "WHERE p.id IN (SELECT id FROM products WHERE " +
                         f.where.text + ") ORDER BY p.name ASC, p.id ASC",
                     f.where.args, [&](const sqlitedb::Row& dbRow) {
                       const auto& cols = dbRow.columns();
                       // The camelCased column names are computed from the first row and reused
                       // for every later row of the same query.
                       if (keys.empty())
                         for (const auto& c : cols) keys.push_back(camel(c.name));
                       json::Map m;
                       m.reserve(cols.size());
                       const auto& vals = dbRow.values();
                       // The loop is bounded by both sizes, so a short values list never indexes
                       // past its end.
                       for (size_t i = 0; i < cols.size() && i < vals.size(); ++i)
                         m.set(keys[i], convert(cols[i].declType, vals[i]));
                       const json::Value row(std::move(m));
                       const json::Value attrs = jsonField(member(row, "attributes"));
                       std::vector<xlValue> cells;
                       cells.reserve(ec.cols.size());
                       for (const auto& c : ec.cols) cells.push_back(exportCell(c, row, attrs, *t));
                       sh.addRow(std::move(cells));
                       // Returning true keeps queryEach going to the next row.
                       return true;
                     });
    // The whole book is built before sendXlsx runs, so a failure in any row still reaches fail or
    // toLegacy with nothing sent.
    sendXlsx(w, book, "products_" + nowMillis() + ".xlsx");
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, std::string());
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
