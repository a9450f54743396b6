/*
 * Inserts one products row from a caller-supplied column list. The id is generated and the short
 * code is drawn again on short-code collisions; the barcode rows follow, and the stored row is
 * read back. classifyType picks a type key for a product name from the branch's active types by
 * keyword. When no keyword matches, it falls back to a shoe-size range test (sizeRange with
 * skipSpace), then the "other" type, then the first type. Both functions run on the caller's
 * transaction or query handle.
 */
#include "catalog/arrivals/arrivalproduct.h"

#include <cctype>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// Column names are spliced into the SQL text, so only lower-case ASCII letters, digits and
// underscores pass. An empty name is rejected.
bool columnName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Skips white space (ASCII and U+00A0) from i.
size_t skipSpace(std::string_view s, size_t i) {
  for (;;) {
    // Besides ASCII blanks and tab through carriage return, the two-byte UTF-8 form of U+00A0 is
    // skipped.
    if (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    else if (s.substr(i, 2) == "\xc2\xa0") i += 2;
    else return i;
  }
}

// A shoe size range: a whole number from 16 to 42, optional white space,
// "-", "/" or "\", optional white space and another such number, each number
// at a word boundary on its outer side ("36-41", "р.36/41").
bool sizeRange(std::string_view s) {
  auto number = [&](size_t i, size_t& end) {
    end = i;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    // Exactly two digits are required, so "100" or "5" never count as sizes.
    if (end - i != 2) return false;
    const int n = (s[i] - '0') * 10 + (s[i + 1] - '0');
    return n >= 16 && n <= 42;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit must not follow a letter, digit or underscore, so "x36-41" does not match.
    // Non-ASCII bytes are not word characters here, so "р.36/41" still matches.
    if (!std::isdigit(static_cast<unsigned char>(s[i])) || (i > 0 && wordChar(s[i - 1]))) continue;
    size_t j;
    if (!number(i, j)) continue;
    j = skipSpace(s, j);
    if (j >= s.size() || (s[j] != '-' && s[j] != '/' && s[j] != '\\')) continue;
    j = skipSpace(s, j + 1);
    size_t k;
    // The second number must end the text or be followed by a non-word character, so "36-41a"
    // fails while "36 - 41" matches.
    if (j < s.size() && number(j, k) && (k >= s.size() || !wordChar(s[k]))) return true;
  }
  return false;
}

}  // namespace

json::Value insertArrivalProduct(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
                                 const std::vector<std::pair<std::string, sqlitedb::Arg>>& cols,
                                 const std::vector<ArrivalBarcode>& barcodes) {
  // The id stays the same across retries; only the short code is drawn again on each attempt.
  const std::string id = mysqldb::NewID();
  std::string names = "id, branch_id, short_code, created_at, updated_at", qs = "?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)";
  for (const auto& [name, value] : cols) {
    if (!columnName(name)) throw std::invalid_argument("колонка товара: " + name);
    names += ", " + name;
    qs += ", ?";
  }
  const std::string sql = "INSERT INTO products (" + names + ") VALUES (" + qs + ")";
  // There are four attempts in all (0 to 3). Any error that is not a duplicate on short_code is
  // rethrown at once.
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
  // Each barcode row gets a fresh id. Type and primary are written only when a type is given.
  for (const auto& b : barcodes) {
    if (b.type.empty())
      tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode) VALUES (?, ?, ?)", mysqldb::NewID(), id,
              b.barcode);
    else
      tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode, type, is_primary) VALUES (?, ?, ?, ?, ?)",
              mysqldb::NewID(), id, b.barcode, b.type, b.primary);
  }
  // SELECT * returns the full stored row, including the timestamps and column defaults the insert
  // did not set.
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
    // A type with NULL keywords can still serve as a fallback but never matches by keyword.
    if (t[1].isNull()) continue;
    auto kws = json::tryParse(t[1].asText());
    // Keywords that are not JSON, or not an array or null, make the whole classification
    // unsupported rather than skipping that type.
    if (!kws || (!kws->isArray() && !kws->isNull())) throw ErrUnsupported();
    if (!kws->isArray()) continue;
    for (const auto& k : kws->asArray()) {
      if (!k.isString()) throw ErrUnsupported();
      // Matching is a substring test on upper-cased text, so a keyword "boot" matches "BOOTS". The
      // first type in sort order with a hit returns at once.
      if (upper.find(jsUpper(k.asString())) != std::string::npos) return key;
    }
  }
  // The size test runs only when a "footwear" type was seen, and it runs on the upper-cased name.
  if (footwear && sizeRange(upper)) return std::string("footwear");
  if (other) return std::string("other");
  // With no "other" type, the first type by sort order and name is used.
  return types[0][0].asText();
}

}  // namespace catalog
