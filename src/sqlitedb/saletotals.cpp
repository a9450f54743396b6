#include "sqlitedb/saletotals.h"

#include <string_view>

#include "sqlitedb/rewrite.h"

namespace sqlitedb {

namespace {

// The day of row `r` (NEW or OLD): the first ten characters of its time, or
// an empty blob when it has none (a blob sorts after every text, and the
// bounded reads take texts only).
std::string dayOf(const char* r) {
  return std::string("COALESCE(substr(COALESCE(") + r + ".completed_at, " + r + ".created_at), 1, 10), X'')";
}

std::string addRow(const char* r) {
  return std::string("INSERT INTO sale_day_totals (branch_id, day, n, net) VALUES (") + r + ".branch_id, " + dayOf(r) +
         ", 1, " + r + ".total_net) ON CONFLICT (branch_id, day) DO UPDATE SET n = n + 1, net = net + excluded.net;\n";
}

// Only an existing day is lowered: a table emptied before its sales (a wipe
// deleting table by table) stays empty.
std::string removeRow(const char* r) {
  const std::string where = std::string(" WHERE branch_id = ") + r + ".branch_id AND day = " + dayOf(r);
  return std::string("UPDATE sale_day_totals SET n = n - 1, net = net - ") + r + ".total_net" + where + ";\n" +
         "DELETE FROM sale_day_totals" + where + " AND n <= 0;\n";
}

std::string statements() {
  return "CREATE TABLE IF NOT EXISTS sale_day_totals (branch_id TEXT NOT NULL COLLATE MYSQL_CI, day TEXT NOT NULL, "
         "n INTEGER NOT NULL, net NUMERIC NOT NULL, PRIMARY KEY (branch_id, day)) WITHOUT ROWID;\n"
         "CREATE TRIGGER IF NOT EXISTS sale_day_totals_ai AFTER INSERT ON sales BEGIN\n" +
         addRow("new") +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS sale_day_totals_ad AFTER DELETE ON sales BEGIN\n" +
         removeRow("old") +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS sale_day_totals_au AFTER UPDATE OF branch_id, total_net, completed_at, "
         "created_at ON sales WHEN old.branch_id IS NOT new.branch_id OR old.total_net IS NOT new.total_net OR "
         "old.completed_at IS NOT new.completed_at OR old.created_at IS NOT new.created_at BEGIN\n" +
         removeRow("old") + addRow("new") + "END;\n";
}

const char* const kNames[] = {"sale_day_totals_ai", "sale_day_totals_ad", "sale_day_totals_au"};

bool hasTable(const platform::Context& ctx, const DB& db, const char* name) {
  auto r = db.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", std::string(name));
  return r && (*r)[0].asInt() > 0;
}

// The smallest text after every text that begins with `day` (byte order):
// a time is on that day or before it exactly when it is less than this.
std::string after(std::string day) {
  day.back() = static_cast<char>(day.back() + 1);
  return day;
}

// The list's time condition, the bound texts as given, plus an optional
// upper limit (< lt) and lower limit (>= ge) on the same time.
std::string timeCond(const std::string* lo, const std::string* hi, const std::string* lt, const std::string* ge,
                     Args& args) {
  std::string out;
  for (const char* col : {"s.completed_at", "s.created_at"}) {
    const bool created = std::string_view(col) == "s.created_at";
    std::string part = created ? "s.completed_at IS NULL" : "";
    auto add = [&](const char* op, const std::string* v) {
      if (!v) return;
      part += std::string(part.empty() ? "" : " AND ") + col + op + "?";
      args.emplace_back(*v);
    };
    add(" >= ", lo), add(" <= ", hi), add(" < ", lt), add(" >= ", ge);
    out += out.empty() ? "((" + part + ")" : " OR (" + part + "))";
  }
  return out;
}

void addCount(const platform::Context& ctx, const DB& db, const std::string& sql, const Args& args, SaleSum& s) {
  auto row = db.queryRowv(ctx, sql, args);
  if (!row) return;
  s.count += (*row)[0].asInt();
  if (!(*row)[1].isNull()) s.net += (*row)[1].asDouble();
}

}  // namespace

std::vector<std::string> ensureSaleTotals(const platform::Context& ctx, const DB& db) {
  if (!hasTable(ctx, db, "sales")) return {};
  if (hasSaleTotals(ctx, db)) {
    auto same = db.queryRow(ctx, "SELECT (SELECT COUNT(*) FROM sales) = (SELECT COALESCE(SUM(n), 0) FROM sale_day_totals)");
    if (same && (*same)[0].asInt() == 1) return {};
  }
  try {
    Tx tx = db.begin(ctx);
    for (const char* t : kNames) tx.exec(ctx, std::string("DROP TRIGGER IF EXISTS ") + t);
    tx.exec(ctx, "DROP TABLE IF EXISTS sale_day_totals");
    tx.exec(ctx, statements());
    tx.exec(ctx, "INSERT INTO sale_day_totals (branch_id, day, n, net) SELECT s.branch_id, " + dayOf("s") +
                     ", COUNT(*), SUM(s.total_net) FROM sales s GROUP BY 1, 2");
    tx.commit();
  } catch (const DbError& e) {
    return {std::string("итоги продаж по дням НЕ созданы: ") + e.what()};
  }
  return {"итоги продаж по дням"};
}

bool hasSaleTotals(const platform::Context& ctx, const DB& db) {
  auto r = db.queryRow(ctx,
                       "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = 'sale_day_totals') OR "
                       "(type = 'trigger' AND name IN ('sale_day_totals_ai', 'sale_day_totals_ad', "
                       "'sale_day_totals_au'))");
  return r && (*r)[0].asInt() == 4;
}

std::optional<SaleSum> saleTotals(const platform::Context& ctx, const DB& db, const std::string& branch,
                                  const std::optional<Time>& from, const std::optional<Time>& to) {
  if (!hasSaleTotals(ctx, db)) return std::nullopt;
  std::optional<std::string> a, b, aDay, aNext, bDay;
  if (from) a = NormalizeArg(Arg(*from)).textValue(), aDay = a->substr(0, 10), aNext = after(*aDay);
  if (to) b = NormalizeArg(Arg(*to)).textValue(), bDay = b->substr(0, 10);
  const char* const kEdge = "SELECT COUNT(*), SUM(s.total_net) FROM sales s WHERE s.branch_id = ? AND ";
  SaleSum s;
  if (a && b && *aDay >= *bDay) {
    // One day (or none): counted exactly.
    Args args{branch};
    const std::string cond = timeCond(&*a, &*b, nullptr, nullptr, args);
    addCount(ctx, db, kEdge + cond, args, s);
    return s;
  }
  // The days wholly inside the bounds: a time whose day is after the lower
  // bound's day is after the bound, one whose day is before the upper
  // bound's day is before it.
  std::string sql = "SELECT COALESCE(SUM(n), 0), SUM(net) FROM sale_day_totals WHERE branch_id = ?";
  Args args{branch};
  if (a || b) sql += " AND typeof(day) = 'text'";
  if (a) sql += " AND day > ?", args.emplace_back(*aDay);
  if (b) sql += " AND day < ?", args.emplace_back(*bDay);
  addCount(ctx, db, sql, args, s);
  const std::string* lo = a ? &*a : nullptr;
  const std::string* hi = b ? &*b : nullptr;
  if (a) {  // the lower bound's day
    Args e{branch};
    const std::string cond = timeCond(lo, hi, &*aNext, nullptr, e);
    addCount(ctx, db, kEdge + cond, e, s);
  }
  if (b) {  // the upper bound's day
    Args e{branch};
    const std::string cond = timeCond(lo, hi, nullptr, &*bDay, e);
    addCount(ctx, db, kEdge + cond, e, s);
  }
  return s;
}

}  // namespace sqlitedb
