#pragma once
// The embedded schema of the store database and the work that brings a file
// to it: a new file gets the whole text, an older one only what it lacks.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "sqlitedb/db.h"

namespace sqlitedb {

// The schema text compiled into the program (src/sqlitedb/schema.sql).
std::string_view Schema();

struct SchemaColumn {
  std::string name;
  std::string def;  // the whole trimmed line without its trailing comma
};

struct ParsedSchema {
  std::vector<std::string> tables;                               // in schema order
  std::map<std::string, std::string> tableStatements;            // CREATE TABLE … ");"
  std::map<std::string, std::vector<SchemaColumn>> columns;      // in order
  std::vector<std::pair<std::string, std::string>> indexes;      // name, statement; in order
};

ParsedSchema parseSchema(std::string_view text = Schema());

// A column line turned into a definition that ALTER TABLE … ADD COLUMN takes.
std::string addColumnDef(std::string_view def);

// A failure of Upgrade that stops the open, with the steps done before it.
class UpgradeError : public DbError {
 public:
  UpgradeError(const std::string& msg, std::vector<std::string> steps)
      : DbError(msg), steps_(std::move(steps)) {}
  const std::vector<std::string>& steps() const { return steps_; }

 private:
  std::vector<std::string> steps_;
};

// Brings the file to the schema (Open runs it): an empty file gets the whole
// text; otherwise Upgrade, with each step logged as "[SQLITE] схема догнана: %s".
void Init(const platform::Context& ctx, const DB& db);
void initWith(const platform::Context& ctx, const DB& db, std::string_view schema);

// Adds missing tables, columns and indexes, retires the replaced client phone
// index and runs the two repairs of fiscal shift numbers. Returns the step
// texts; a missing table or column that cannot be added throws UpgradeError.
std::vector<std::string> Upgrade(const platform::Context& ctx, const DB& db, std::string_view schema = Schema());

}  // namespace sqlitedb
