#include "sqlitedb/schema.h"
#include "sqlitedb/searchindex.h"
#include "sqlitedb/changecount.h"
#include "sqlitedb/saletotals.h"

#include <re2/re2.h>

#include <set>

#include "platform/log.h"

extern "C" {
extern const char zk_sqlitedb_schema_text[];
extern const unsigned long zk_sqlitedb_schema_size;
}

namespace sqlitedb {

std::string_view Schema() { return std::string_view(zk_sqlitedb_schema_text, zk_sqlitedb_schema_size); }

namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

void eraseAll(std::string& s, std::string_view what) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

}  // namespace

ParsedSchema parseSchema(std::string_view text) {
  ParsedSchema out;
  static const RE2 tableRe(R"re((?s)(CREATE TABLE "(\w+)" \((.*?)\n\);))re");
  static const RE2 indexRe(R"re((CREATE (?:UNIQUE )?INDEX "(\w+)" ON "\w+"\([^;]*\);))re");
  re2::StringPiece in(text.data(), text.size());
  std::string stmt, name, body;
  while (RE2::FindAndConsume(&in, tableRe, &stmt, &name, &body)) {
    out.tables.push_back(name);
    out.tableStatements[name] = stmt;
    auto& cols = out.columns[name];
    size_t pos = 0;
    while (pos <= body.size()) {
      size_t nl = body.find('\n', pos);
      if (nl == std::string::npos) nl = body.size();
      std::string line = trim(std::string_view(body).substr(pos, nl - pos));
      if (!line.empty() && line.back() == ',') line = trim(std::string_view(line).substr(0, line.size() - 1));
      if (!line.empty() && line[0] == '"') {
        size_t q = line.find('"', 1);
        if (q != std::string::npos) cols.push_back({line.substr(1, q - 1), line});
      }
      pos = nl + 1;
    }
  }
  in = re2::StringPiece(text.data(), text.size());
  while (RE2::FindAndConsume(&in, indexRe, &stmt, &name)) out.indexes.emplace_back(name, stmt);
  return out;
}

std::string addColumnDef(std::string_view def) {
  static const RE2 defaultNow(R"((?i)\s*DEFAULT CURRENT_TIMESTAMP)");
  std::string s(def);
  RE2::GlobalReplace(&s, defaultNow, "");
  eraseAll(s, " PRIMARY KEY");
  eraseAll(s, " AUTOINCREMENT");
  eraseAll(s, " UNIQUE");
  if (s.find(" NOT NULL") != std::string::npos && s.find(" DEFAULT ") == std::string::npos) eraseAll(s, " NOT NULL");
  return s;
}

namespace {

struct Repair {
  const char* name;
  const char* sql;
};

// Fiscal shift numbers: a closing report id that is a plain whole number
// (digits only, no leading zero) is the shift number. Running them again
// changes nothing.
const Repair kRepairs[] = {
    {"номера смен ОФД в отчётах",
     "UPDATE daily_reports SET data = json_set(data, '$.webkassaShiftNumber', "
     "CAST(CAST(json_extract(data, '$.shiftClosed.zReportId') AS TEXT) AS INTEGER)) "
     "WHERE json_valid(data) "
     "AND CAST(json_extract(data, '$.shiftClosed.zReportId') AS TEXT) GLOB '[1-9]*' "
     "AND NOT CAST(json_extract(data, '$.shiftClosed.zReportId') AS TEXT) GLOB '*[^0-9]*' "
     "AND IFNULL(json_extract(data, '$.webkassaShiftNumber'), -1) IS NOT "
     "CAST(CAST(json_extract(data, '$.shiftClosed.zReportId') AS TEXT) AS INTEGER)"},
    {"номера смен ОФД в сменах",
     "UPDATE shifts SET webkassa_shift_number = CAST(webkassa_z_report_id AS INTEGER) "
     "WHERE status = 'closed' "
     "AND webkassa_z_report_id GLOB '[1-9]*' AND NOT webkassa_z_report_id GLOB '*[^0-9]*' "
     "AND IFNULL(webkassa_shift_number, -1) IS NOT CAST(webkassa_z_report_id AS INTEGER)"},
};

}  // namespace

std::vector<std::string> Upgrade(const platform::Context& ctx, const DB& db, std::string_view schema) {
  std::map<std::string, std::set<std::string>> have;
  for (const Row& r :
       db.query(ctx, "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table'"))
    have[r[0].asText()].insert(r[1].asText());
  std::set<std::string> indexes;
  for (const Row& r : db.query(ctx, "SELECT name FROM sqlite_master WHERE type = 'index'"))
    if (r[0].isText()) indexes.insert(r[0].str());

  ParsedSchema s = parseSchema(schema);
  std::vector<std::string> steps;
  for (const std::string& t : s.tables) {
    auto it = have.find(t);
    if (it == have.end()) {
      try {
        db.exec(ctx, s.tableStatements[t]);
      } catch (const DbError& e) {
        throw UpgradeError("таблица " + t + ": " + e.what(), steps);
      }
      steps.push_back("таблица " + t);
      continue;
    }
    for (const SchemaColumn& c : s.columns[t]) {
      if (it->second.count(c.name)) continue;
      try {
        db.exec(ctx, "ALTER TABLE \"" + t + "\" ADD COLUMN " + addColumnDef(c.def));
      } catch (const DbError& e) {
        throw UpgradeError("колонка " + t + "." + c.name + ": " + e.what(), steps);
      }
      steps.push_back("колонка " + t + "." + c.name);
    }
  }
  for (const auto& [name, stmt] : s.indexes) {
    if (indexes.count(name)) continue;
    try {
      db.exec(ctx, stmt);
      steps.push_back("индекс " + name);
      indexes.insert(name);
    } catch (const DbError& e) {
      steps.push_back("индекс " + name + " НЕ создан: " + e.what());
    }
  }
  // The client phone index that the partner-aware one replaced.
  const std::string oldIdx = "clients_branch_id_phone_key", newIdx = "clients_branch_id_phone_is_partner_key";
  if (indexes.count(oldIdx) && indexes.count(newIdx)) {
    try {
      db.exec(ctx, "DROP INDEX \"" + oldIdx + "\"");
      steps.push_back("снят индекс " + oldIdx);
    } catch (const DbError& e) {
      steps.push_back("индекс " + oldIdx + " НЕ снят: " + e.what());
    }
  }
  for (const Repair& r : kRepairs) {
    try {
      auto res = db.exec(ctx, r.sql);
      if (res.rowsAffected > 0) steps.push_back(std::string(r.name) + ": исправлено " + std::to_string(res.rowsAffected));
    } catch (const DbError& e) {
      steps.push_back(std::string(r.name) + " НЕ исправлены: " + e.what());
    }
  }
  return steps;
}

void initWith(const platform::Context& ctx, const DB& db, std::string_view schema) {
  auto n = db.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!n || n->values().empty() || (*n)[0].asInt() == 0) {
    db.exec(ctx, schema);
    for (const auto& s : ensureProductSearch(ctx, db))
      if (s.find("НЕ") != std::string::npos) platform::logf("[SQLITE] {}", s);
    for (const auto& s : ensureSaleTotals(ctx, db))
      if (s.find("НЕ") != std::string::npos) platform::logf("[SQLITE] {}", s);
    for (const auto& s : ensureChangeCounters(ctx, db))
      if (s.find("НЕ") != std::string::npos) platform::logf("[SQLITE] {}", s);
    return;
  }
  std::vector<std::string> steps;
  try {
    steps = Upgrade(ctx, db, schema);
  } catch (const UpgradeError& e) {
    for (const auto& s : e.steps()) platform::logf("[SQLITE] схема догнана: {}", s);
    throw;
  }
  for (const auto& s : ensureProductSearch(ctx, db)) steps.push_back(s);
  for (const auto& s : ensureSaleTotals(ctx, db)) steps.push_back(s);
  for (const auto& s : ensureChangeCounters(ctx, db)) steps.push_back(s);
  for (const auto& s : steps) platform::logf("[SQLITE] схема догнана: {}", s);
}

void Init(const platform::Context& ctx, const DB& db) { initWith(ctx, db, Schema()); }

}  // namespace sqlitedb
