#include "sqlitedb/searchindex.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "sqlitedb/internal.h"

namespace sqlitedb {

namespace {

// One document per product: its searched texts, one per line. A trigram that
// spans two lines only ever adds candidates.
constexpr const char* kDoc =
    "coalesce(p.name, '') || char(10) || coalesce(p.brand, '') || char(10) || coalesce(p.barcode, '') || char(10) || "
    "coalesce(p.gtin, '') || char(10) || coalesce(p.xtin, '') || char(10) || coalesce(p.ntin, '') || char(10) || "
    "coalesce(p.short_code, '') || char(10) || "
    "coalesce((SELECT group_concat(b.barcode, char(10)) FROM product_barcodes b WHERE b.product_id = p.id), '')";

// Writes the document of product `idExpr` again (none when it is gone).
std::string refresh(const std::string& idExpr) {
  return "DELETE FROM product_search WHERE rowid = (SELECT key FROM product_search_keys WHERE product_id = " + idExpr +
         ");\n  INSERT INTO product_search (rowid, doc) SELECT k.key, " + kDoc +
         " FROM product_search_keys k JOIN products p ON p.id = k.product_id WHERE k.product_id = " + idExpr + ";\n";
}

std::string statements() {
  std::string s =
      "CREATE TABLE IF NOT EXISTS product_search_keys (key INTEGER PRIMARY KEY, product_id TEXT NOT NULL UNIQUE);\n"
      "CREATE VIRTUAL TABLE IF NOT EXISTS product_search USING fts5(doc, tokenize = 'trigram case_sensitive 1', "
      "detail = 'none', columnsize = 0);\n";
  // A REPLACE deletes without the delete trigger, so the insert one writes
  // over whatever document the key had.
  s += "CREATE TRIGGER IF NOT EXISTS product_search_ai AFTER INSERT ON products BEGIN\n"
       "  INSERT OR IGNORE INTO product_search_keys (product_id) VALUES (new.id);\n  " +
       refresh("new.id") + "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS product_search_au AFTER UPDATE OF id, name, brand, barcode, gtin, xtin, ntin, "
       "short_code ON products BEGIN\n"
       "  DELETE FROM product_search WHERE old.id <> new.id AND rowid = (SELECT key FROM product_search_keys WHERE "
       "product_id = old.id);\n"
       "  DELETE FROM product_search_keys WHERE old.id <> new.id AND product_id = old.id;\n"
       "  INSERT OR IGNORE INTO product_search_keys (product_id) VALUES (new.id);\n  " +
       refresh("new.id") + "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS product_search_ad AFTER DELETE ON products BEGIN\n"
       "  DELETE FROM product_search WHERE rowid = (SELECT key FROM product_search_keys WHERE product_id = old.id);\n"
       "  DELETE FROM product_search_keys WHERE product_id = old.id;\n"
       "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS product_search_bi AFTER INSERT ON product_barcodes BEGIN\n  " +
       refresh("new.product_id") + "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS product_search_bu AFTER UPDATE OF barcode, product_id ON product_barcodes BEGIN\n  " +
       refresh("old.product_id") + "  " + refresh("new.product_id") + "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS product_search_bd AFTER DELETE ON product_barcodes BEGIN\n  " +
       refresh("old.product_id") + "END;\n";
  return s;
}

bool hasTable(const platform::Context& ctx, const DB& db, const char* name) {
  auto r = db.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", std::string(name));
  return r && (*r)[0].asInt() > 0;
}

// For each folded code point, every code point that folds to it.
const std::unordered_map<int32_t, std::vector<int32_t>>& unfolds() {
  static std::unordered_map<int32_t, std::vector<int32_t>> m;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const int32_t f = detail::foldCodePoint(c);
      if (f != c) m[f].push_back(c);
    }
    for (auto& [f, raw] : m)
      if (detail::foldCodePoint(f) == f) raw.insert(raw.begin(), f);
  });
  return m;
}

std::vector<int32_t> rawForms(int32_t f) {
  const auto& m = unfolds();
  auto it = m.find(f);
  if (it != m.end()) return it->second;
  if (detail::foldCodePoint(f) == f) return {f};
  return {};  // nothing folds to it: no text can hold it
}

// The literal runs of a LIKE pattern as folded code points: the pattern is
// folded, then "%" and "_" end a run and the escape takes the next
// character as it is. A byte that is not UTF-8 ends a run too.
std::vector<std::vector<int32_t>> runs(const std::string& pattern) {
  std::vector<std::vector<int32_t>> out(1);
  const auto* b = reinterpret_cast<const uint8_t*>(pattern.data());
  const int32_t n = static_cast<int32_t>(pattern.size());
  auto cut = [&] {
    if (!out.back().empty()) out.emplace_back();
  };
  for (int32_t i = 0; i < n;) {
    int32_t c;
    U8_NEXT(b, i, n, c);
    if (c < 0 || c == 0) {
      cut();
      continue;
    }
    c = detail::foldCodePoint(c);
    if (c == '\\' && i < n) {
      U8_NEXT(b, i, n, c);
      if (c < 0 || c == 0) {
        cut();
        continue;
      }
      out.back().push_back(detail::foldCodePoint(c));
    } else if (c == '%' || c == '_') {
      cut();
    } else {
      out.back().push_back(c);
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

void appendUtf8(std::string& s, int32_t c) {
  uint8_t buf[4];
  int32_t k = 0;
  U8_APPEND_UNSAFE(buf, k, c);
  s.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(k));
}

// ("abc" OR "Abc" OR ...) for one folded trigram: every raw spelling that
// folds to it. Empty when there are too many to list (no narrowing by it).
std::string trigramTerm(const int32_t* g) {
  std::vector<int32_t> forms[3];
  size_t total = 1;
  for (int i = 0; i < 3; ++i) {
    forms[i] = rawForms(g[i]);
    total *= forms[i].size();
  }
  if (total == 0 || total > 128) return {};
  std::string out = "(";
  for (size_t k = 0; k < total; ++k) {
    const size_t pick[3] = {k / (forms[1].size() * forms[2].size()), (k / forms[2].size()) % forms[1].size(),
                            k % forms[2].size()};
    std::string phrase;
    for (int i = 0; i < 3; ++i) appendUtf8(phrase, forms[i][pick[i]]);
    if (k) out += " OR ";
    out += '"';
    for (char ch : phrase) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += ')';
  return out;
}

// At most this many trigrams of one run are looked up, spread over it.
constexpr size_t kMaxTrigramsPerRun = 8;

}  // namespace

std::vector<std::string> ensureProductSearch(const platform::Context& ctx, const DB& db) {
  if (!hasTable(ctx, db, "products") || !hasTable(ctx, db, "product_barcodes")) return {};
  if (hasTable(ctx, db, "product_search") && hasTable(ctx, db, "product_search_keys")) {
    // Triggers dropped by hand come back; the documents are theirs to keep.
    auto t = db.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'product_search_%'");
    if (t && (*t)[0].asInt() == 6) return {};
  }
  try {
    Tx tx = db.begin(ctx);
    tx.exec(ctx, "DROP TABLE IF EXISTS product_search");
    tx.exec(ctx, "DROP TABLE IF EXISTS product_search_keys");
    for (const char* t : {"ai", "au", "ad", "bi", "bu", "bd"})
      tx.exec(ctx, std::string("DROP TRIGGER IF EXISTS product_search_") + t);
    tx.exec(ctx, statements());
    tx.exec(ctx, "INSERT INTO product_search_keys (product_id) SELECT id FROM products");
    tx.exec(ctx, std::string("INSERT INTO product_search (rowid, doc) SELECT k.key, ") + kDoc +
                     " FROM product_search_keys k JOIN products p ON p.id = k.product_id");
    tx.commit();
  } catch (const DbError& e) {
    return {std::string("поисковый индекс товаров НЕ создан: ") + e.what()};
  }
  return {"поисковый индекс товаров"};
}

bool hasProductSearch(const platform::Context& ctx, const DB& db) {
  auto r = db.queryRow(ctx,
                       "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('product_search', "
                       "'product_search_keys')) OR (type = 'trigger' AND name LIKE 'product_search_%')");
  return r && (*r)[0].asInt() == 8;
}

std::string productSearchMatch(const std::vector<std::vector<std::string>>& alternatives) {
  if (alternatives.empty()) return {};
  std::string out;
  for (const auto& patterns : alternatives) {
    std::set<std::string> terms;
    std::vector<std::string> ordered;
    for (const auto& pattern : patterns) {
      for (const auto& run : runs(pattern)) {
        if (run.size() < 3) continue;
        const size_t count = run.size() - 2;
        const size_t take = std::min(count, kMaxTrigramsPerRun);
        for (size_t j = 0; j < take; ++j) {
          const size_t at = take == 1 ? 0 : j * (count - 1) / (take - 1);
          std::string t = trigramTerm(run.data() + at);
          if (!t.empty() && terms.insert(t).second) ordered.push_back(std::move(t));
        }
      }
    }
    if (ordered.empty()) return {};  // this alternative can match anything
    if (!out.empty()) out += " OR ";
    out += "(";
    for (size_t i = 0; i < ordered.size(); ++i) {
      if (i) out += " AND ";
      out += ordered[i];
    }
    out += ")";
  }
  return out;
}

std::string productSearchCond(const std::string& idColumn, const std::vector<std::vector<std::string>>& alternatives,
                              std::vector<std::string>& args) {
  std::string match = productSearchMatch(alternatives);
  if (match.empty()) return {};
  args.push_back(std::move(match));
  return idColumn +
         " IN (SELECT k.product_id FROM product_search_keys k WHERE k.key IN (SELECT rowid FROM product_search WHERE "
         "product_search MATCH ?))";
}

}  // namespace sqlitedb
