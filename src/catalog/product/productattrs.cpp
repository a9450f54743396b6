/*
 * Checks and cleans parts of a product body without writing anything: custom attribute values
 * against the branch's active definitions, the reserved attribute codes that stand for product
 * columns, the product type key and the national-catalogue category path. validateAttributes reads
 * the definitions and hands them to validateDefs, which converts each value by its definition's
 * type into values or adds a field error. reservedColumns gathers the column values, lets body
 * attributes win over the body's own keys, and nulls catalogue keys and audiences the category
 * tree does not know. A value without an ECMAScript text, or a tree that cannot be read, becomes
 * ErrUnsupported rather than a field error.
 */
#include "catalog/product/productattrs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <cmath>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/producttree.h"

namespace catalog {

namespace {

const RE2& isoDate() {
  // Checks only the shape (four, two and two digits); validYMD checks the calendar.
  static const RE2 re("^\\d{4}-\\d{2}-\\d{2}$");
  return re;
}

const RE2& withoutOktru() {
  // Case-insensitive, with optional whitespace between the words. A match anywhere in a leaf name
  // drops the category.
  static const RE2 re("(?i)без\\s*октру");
  return re;
}

// Turns a missing ECMAScript text into ErrUnsupported, so callers never go on with a value they
// cannot render as text.
std::string need(const std::optional<std::string>& s) {
  if (!s) throw ErrUnsupported();
  return *s;
}

bool validYMD(std::string_view t) {
  // The size check comes before the match, so the stoi calls that follow always see digits.
  // year_month_day::ok rejects 2023-02-30 and passes 2024-02-29.
  if (t.size() != 10 || !RE2::FullMatch(re2::StringPiece(t.data(), t.size()), isoDate())) return false;
  const int y = std::stoi(std::string(t.substr(0, 4))), m = std::stoi(std::string(t.substr(5, 2))),
            d = std::stoi(std::string(t.substr(8, 2)));
  return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)).ok();
}

// The caller guarantees at least ten characters with dots at 2 and 5. This checks the eight digit
// positions and reorders them: 31.12.2024 → 2024-12-31. A date that is not in the calendar, such
// as 31.02.2024, gives nothing.
std::optional<std::string> dmy(std::string_view t) {
  for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  std::string ymd = std::string(t.substr(6, 4)) + "-" + std::string(t.substr(3, 2)) + "-" + std::string(t.substr(0, 2));
  if (!validYMD(ymd)) return std::nullopt;
  return ymd;
}

json::Value fieldError(const std::string& code, const std::string& label, std::string message) {
  return json::Map{{"code", code}, {"label", label}, {"message", std::move(message)}};
}

// The definition's options as texts; nothing when they are not a list.
std::optional<std::vector<std::string>> optionsOf(const json::Value& v) {
  json::Value list;
  // A raw JSON column and a text are both parsed as JSON text; any other value is taken as already
  // decoded.
  if (v.isRaw()) {
    auto parsed = json::tryParse(v.text());
    if (!parsed) return std::nullopt;
    list = std::move(*parsed);
  } else if (v.isString()) {
    auto parsed = json::tryParse(v.asString());
    if (!parsed) return std::nullopt;
    list = std::move(*parsed);
  } else {
    list = v;
  }
  if (!list.isArray()) return std::nullopt;
  std::vector<std::string> out;
  // Every option needs an ECMAScript text, so an object or array option throws ErrUnsupported
  // through need.
  for (const auto& o : list.asArray()) out.push_back(need(jsStr(o)));
  return out;
}

// Drops every whitespace code point the ECMAScript rules know. The text is decoded as UTF-8 one
// code point at a time, so multi-byte spaces are dropped whole and other bytes are copied
// unchanged.
std::string noSpaces(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t c = ecmautf8::decode(s, i, len);
    if (!isJSSpace(c)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

bool reservedAttr(std::string_view code) {
  for (std::string_view c : {"brand", "season", "size", "color", "category", "supplier", "catalog", "audience"})
    if (c == code) return true;
  return false;
}

bool productTypeKnown(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& key) {
  auto rows = p.db().query(ctx, "SELECT `key`, is_active FROM product_types WHERE branch_id = ?", branch);
  if (rows.empty()) return true;
  if (!key.isString()) return false;
  // Inactive types still count toward the branch having types, but they never match.
  for (const auto& row : rows)
    if (!row[0].isNull() && row[1].asBool() && row[0].asText() == key.asString()) return true;
  return false;
}

AttrCheck validateAttributes(Products& p, const platform::Context& ctx, const std::string& branch,
                             const json::Value& input, bool partial) {
  // Sorted by sort order, then creation time, then id, which fixes the order of the field errors.
  auto defs = rowsAsMaps(ctx, p.db(),
                         "SELECT code, label, type, options, dictionary_key, required FROM product_attributes "
                         "WHERE branch_id = ? AND is_active = 1 ORDER BY sort_order ASC, created_at ASC, id ASC",
                         branch);
  // A non-object input becomes a null value, so every definition sees no value.
  return validateDefs(p, defs, input.isAnyObject() ? input : json::Value(), partial);
}

AttrCheck validateDefs(Products& p, const json::Array& defs, const json::Value& src, bool partial) {
  AttrCheck out;
  for (const auto& def : defs) {
    const std::string code = textOf(def, "code"), label = textOf(def, "label"), type = textOf(def, "type");
    const json::Value* v = src.isAnyObject() ? src.get(code) : nullptr;
    // Only a full check records the required error; with partial, missing values are skipped
    // without one.
    auto missing = [&] {
      if (member(def, "required").asBool() && !partial)
        out.errors.push_back(fieldError(code, label, fmt::format("Поле «{}» обязательно для заполнения", label)));
    };
    // Absent values, null values and whitespace-only texts all count as missing and leave no entry
    // in values.
    if (!v || v->isNull()) {
      missing();
      continue;
    }
    // The untrimmed text is kept for numbers; every other type works on the trimmed t.
    const std::string s = need(jsStr(*v));
    const std::string t = jsTrim(s);
    if (t.empty()) {
      missing();
      continue;
    }
    if (type == "number") {
      // All spaces are removed and only the first comma becomes a point before the ECMAScript
      // number reading: "1 234,5" → "1234.5" → 1234.5, while "1,2,3" → "1.2,3" reads as NaN and
      // becomes a field error.
      std::string n = noSpaces(s);
      if (auto comma = n.find(','); comma != std::string::npos) n[comma] = '.';
      const double x = jsNumberString(n);
      if (std::isnan(x)) {
        out.errors.push_back(fieldError(code, label, fmt::format("В поле «{}» должно быть число", label)));
        continue;
      }
      // A reading that is infinite, such as "1e400", is not a field error: it throws
      // ErrUnsupported.
      if (std::isinf(x)) throw ErrUnsupported();
      out.values.set(code, x);
    } else if (type == "boolean") {
      // A JSON bool is kept as is. A text becomes true only when its trimmed lowercase form is one
      // of the listed yes words; anything else is false, never an error.
      if (v->isBool()) {
        out.values.set(code, v->asBool());
        continue;
      }
      const std::string l = jsLower(t);
      bool yes = false;
      for (std::string_view w : {"+", "1", "y", "yes", "true", "да", "истина"})
        if (l == w) yes = true;
      out.values.set(code, yes);
    } else if (type == "date") {
      std::string d = t;
      // A DD.MM.YYYY prefix becomes ISO (it replaces the whole text, so a time after it is
      // dropped). An ISO prefix of a longer text keeps only its first ten characters:
      // "2024-05-01T10:00" → "2024-05-01".
      if (d.size() >= 10 && d[2] == '.' && d[5] == '.')
        if (auto ymd = dmy(std::string_view(d).substr(0, 10))) d = *ymd;
      if (d.size() > 10 && RE2::FullMatch(d.substr(0, 10), isoDate())) d = d.substr(0, 10);
      if (!validYMD(d)) {
        out.errors.push_back(fieldError(code, label, fmt::format("«{}»: дата должна быть в виде ДД.ММ.ГГГГ", label)));
        continue;
      }
      out.values.set(code, d);
    } else if (type == "select") {
      auto opts = optionsOf(member(def, "options"));
      // Options restrict the value only when they parse to a non-empty list and no dictionary key
      // is set; otherwise any trimmed text passes. The error lists the allowed options joined with
      // commas.
      if (opts && !opts->empty() && textOf(def, "dictionaryKey").empty()) {
        bool found = false;
        for (const auto& o : *opts) found = found || o == t;
        if (!found) {
          std::string all;
          for (const auto& o : *opts) all += (all.empty() ? "" : ", ") + o;
          out.errors.push_back(fieldError(
              code, label, fmt::format("Недопустимое значение «{}» для «{}». Разрешено: {}", t, label, all)));
          continue;
        }
      }
      out.values.set(code, t);
    } else if (type == "catalog") {
      std::shared_ptr<const CatTree> tr;
      // The category tree is read for each catalogue value; a failure to read it becomes
      // ErrUnsupported, while an unknown path is a field error.
      try {
        tr = tree(p);
      } catch (const std::exception&) {
        throw ErrUnsupported();
      }
      if (!tr->paths.count(t)) {
        out.errors.push_back(fieldError(code, label, fmt::format("Выберите «{}» из списка", label)));
        continue;
      }
      out.values.set(code, t);
    } else {
      // Any other type stores the trimmed text.
      out.values.set(code, t);
    }
  }
  return out;
}

json::Map reservedColumns(Products& p, const json::Value& b, bool create) {
  const json::Value* attrs = b.get("attributes");
  // An attributes member that is not an object is treated as absent.
  if (attrs && !attrs->isAnyObject()) attrs = nullptr;
  json::Map out;
  // Attribute code → body key. A falsy attribute sets null; otherwise its trimmed text is used,
  // with empty becoming null. A body key is copied untrimmed when truthy, otherwise null. With
  // create, a key that neither source sets becomes null; without create it stays out of the map.
  static constexpr std::pair<const char*, const char*> trimmed[] = {
      {"brand", "brand"}, {"season", "season"},        {"size", "size"},
      {"color", "color"}, {"catalog", "catalogKey"}, {"audience", "audience"}};
  for (const auto& [code, key] : trimmed) {
    if (const json::Value* a = attrs ? attrs->get(code) : nullptr) {
      if (!truthy(*a)) {
        out.set(key, nullptr);
        continue;
      }
      std::string t = jsTrim(need(jsStr(*a)));
      out.set(key, t.empty() ? json::Value() : json::Value(t));
    } else if (const json::Value* own = b.get(key)) {
      out.set(key, truthy(*own) ? *own : json::Value());
    } else if (create) {
      out.set(key, nullptr);
    }
  }
  // The tree is read only when a non-empty catalogue key or audience has to be checked.
  auto treeOrUnsupported = [&] {
    try {
      return tree(p);
    } catch (const std::exception&) {
      throw ErrUnsupported();
    }
  };
  // An unknown catalogue key or audience is quietly set to null rather than refused.
  if (const json::Value* k = out.get("catalogKey"); k && k->isString() && !k->asString().empty())
    if (!treeOrUnsupported()->paths.count(k->asString())) out.set("catalogKey", nullptr);
  if (const json::Value* a = out.get("audience"); a && a->isString() && !a->asString().empty()) {
    auto tr = treeOrUnsupported();
    bool known = false;
    for (const auto& x : tr->audiences) known = known || x == a->asString();
    if (!known) out.set("audience", nullptr);
  }
  // Category and supplier ids are taken untrimmed. A truthy attribute value that is not a text
  // throws ErrUnsupported.
  for (const auto& [code, key] : {std::pair{"category", "categoryId"}, std::pair{"supplier", "supplierId"}}) {
    if (const json::Value* a = attrs ? attrs->get(code) : nullptr) {
      if (!truthy(*a)) {
        out.set(key, nullptr);
        continue;
      }
      if (!a->isString()) throw ErrUnsupported();
      out.set(key, *a);
    } else if (const json::Value* own = b.get(key)) {
      out.set(key, truthy(*own) ? *own : json::Value());
    } else if (create) {
      out.set(key, nullptr);
    }
  }
  return out;
}

std::optional<json::Map> nktCategoryFields(const json::Value& v) {
  const auto* list = v.ifArray();
  if (!list || list->empty() || !list->back().isAnyObject()) return std::nullopt;
  const json::Value& leaf = list->back();
  // The leaf name comes from jsOr over nameRu and name. A truthy name of another kind throws
  // ErrUnsupported; otherwise a non-text name counts as empty.
  json::Value name = jsOr({leaf.get("nameRu"), leaf.get("name")});
  if (truthy(name) && !name.isString()) throw ErrUnsupported();
  const std::string nm = name.isString() ? name.asString() : std::string();
  const json::Value* code = leaf.get("code");
  if (!code || !truthy(*code)) return std::nullopt;
  if (RE2::PartialMatch(nm, withoutOktru())) return std::nullopt;
  const std::string c = need(jsStr(*code));
  // The code is the leaf code's ECMAScript text, so a numeric 123 becomes "123"; the whole path
  // list is kept as given.
  return json::Map{{"nktCategoryCode", c}, {"nktCategoryName", jsSlice(nm, 250)}, {"nktCategoryPath", v}};
}

std::optional<json::Value> jsonObject(const json::Value& v) {
  if (!v.isRaw()) return std::nullopt;
  auto parsed = json::tryParse(v.text());
  if (!parsed || !parsed->isAnyObject()) return std::nullopt;
  return parsed;
}

}  // namespace catalog
