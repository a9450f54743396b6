#include "catalog/arrivals/arrivalproduct.h"

#include <cctype>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

bool columnName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

// Two digits, a dash (or an en dash) between optional blanks, two digits:
// a shoe size range such as "36-41".
bool sizeRange(std::string_view s) {
  auto digit = [&](size_t i) { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); };
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (!digit(i) || !digit(i + 1) || (i > 0 && digit(i - 1))) continue;
    size_t j = i + 2;
    while (j < s.size() && s[j] == ' ') ++j;
    if (j < s.size() && s[j] == '-') ++j;
    else if (s.substr(j, 3) == "\xe2\x80\x93") j += 3;
    else continue;
    while (j < s.size() && s[j] == ' ') ++j;
    if (digit(j) && digit(j + 1) && !digit(j + 2)) return true;
  }
  return false;
}

}  // namespace

json::Value insertArrivalProduct(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
                                 const std::vector<std::pair<std::string, sqlitedb::Arg>>& cols,
                                 const std::vector<ArrivalBarcode>& barcodes) {
  const std::string id = mysqldb::NewID();
  std::string names = "id, branch_id, short_code, created_at, updated_at", qs = "?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)";
  for (const auto& [name, value] : cols) {
    if (!columnName(name)) throw std::invalid_argument("колонка товара: " + name);
    names += ", " + name;
    qs += ", ?";
  }
  const std::string sql = "INSERT INTO products (" + names + ") VALUES (" + qs + ")";
  for (int attempt = 0;; ++attempt) {
    sqlitedb::Args args{sqlitedb::Arg(id), sqlitedb::Arg(branchId), sqlitedb::Arg(shortCode())};
    for (const auto& c : cols) args.push_back(c.second);
    try {
      tx.execv(ctx, sql, args);
      break;
    } catch (const std::exception& e) {
      const std::string what = e.what();
      if (attempt >= 3 || what.find("Duplicate") == std::string::npos || what.find("short_code") == std::string::npos)
        throw;
    }
  }
  for (const auto& b : barcodes) {
    if (b.type.empty())
      tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode) VALUES (?, ?, ?)", mysqldb::NewID(), id,
              b.barcode);
    else
      tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode, type, is_primary) VALUES (?, ?, ?, ?, ?)",
              mysqldb::NewID(), id, b.barcode, b.type, b.primary);
  }
  auto row = one(ctx, tx, "SELECT * FROM products WHERE id = ?", id);
  if (!row) throw std::runtime_error("новый товар " + id + " не прочитан");
  return *row;
}

std::optional<std::string> classifyType(Products&, const platform::Context& ctx, const dbtx& q,
                                        std::string_view branchId, std::string_view name) {
  auto types = q.query(ctx,
                       "SELECT `key`, keywords FROM product_types WHERE branch_id = ? AND is_active = 1 "
                       "ORDER BY sort_order, name",
                       branchId);
  if (types.empty()) return std::nullopt;
  const std::string upper = jsUpper(name);
  bool footwear = false, other = false;
  for (const auto& t : types) {
    const std::string key = t[0].asText();
    if (key == "footwear") footwear = true;
    if (key == "other") other = true;
    if (t[1].isNull()) continue;
    auto kws = json::tryParse(t[1].asText());
    if (!kws || (!kws->isArray() && !kws->isNull())) throw ErrUnsupported();
    if (!kws->isArray()) continue;
    for (const auto& k : kws->asArray())
      if (k.isString() && !k.asString().empty() && upper.find(k.asString()) != std::string::npos) return key;
  }
  if (footwear && sizeRange(name)) return std::string("footwear");
  if (other) return std::string("other");
  return types[0][0].asText();
}

}  // namespace catalog
