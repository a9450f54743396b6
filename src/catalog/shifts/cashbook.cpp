/*
 * Writes cash_book rows and reads cash figures and rows in batches for the shift and sale code.
 * cashBook inserts one row through the caller's handle, while shiftCash and openShiftCash both sum
 * "in" less "out" and leave out owner_cash rows. openShift and openShiftAt pick the branch's open
 * shift with the lowest id. byID and childRows share idChunks, which drops empty and repeated ids
 * and hands out placeholder lists of at most 1000 ids.
 */
#include "catalog/shifts/cashbook.h"

#include <cmath>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/products.h"
#include "mysqldb/ids.h"

namespace catalog {

void cashBook(Products&, const platform::Context& ctx, const dbtx& q, std::string_view branchId,
              std::string_view shiftId, double amount, std::string_view userId, std::string_view type,
              std::string_view direction, std::string_view reference, std::string_view comment) {
  // Written through q, so the row joins the caller's transaction when q wraps one; reference lands
  // in reference_id and empty shift, comment and reference become NULL.
  q.exec(ctx,
         "INSERT INTO cash_book (id, branch_id, shift_id, user_id, type, direction, amount, comment, reference_id, "
         "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
         mysqldb::NewID(), branchId, nullable(shiftId), userId, type, direction, amount, nullable(comment),
         nullable(reference));
}

// The transparent std::less<> lets callers look up a string_view without building a std::string.
const std::set<std::string, std::less<>>& cashBookTypes() {
  static const std::set<std::string, std::less<>> types = {
      "sale",  "return",     "arrival",    "expense",   "encashment", "salary",
      "debt_payment", "layaway_payment", "other", "shift_open", "owner_cash", "layaway_refund"};
  return types;
}

std::string openShift(Products& p, const platform::Context& ctx, std::string_view branchId) {
  auto r = p.db().queryRow(ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                           branchId);
  return r ? (*r)[0].asText() : std::string();
}

std::optional<OpenShiftAt> openShiftAt(Products& p, const platform::Context& ctx, std::string_view branchId) {
  auto r = p.db().queryRow(
      ctx, "SELECT id, opened_at FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1", branchId);
  if (!r) return std::nullopt;
  // openedAt stays "" unless the stored time passes the check below.
  OpenShiftAt out{(*r)[0].asText(), ""};
  if (!(*r)[1].isNull()) {
    const std::string t = (*r)[1].asText();
    // Only the 23-character "YYYY-MM-DD HH:MM:SS.mmm" form is accepted, and only when its ISO
    // rewrite with "T" and "Z" reads as a time; the stored text itself is kept.
    if (t.size() == 23 && t[10] == ' ' && jsTime(json::Value(t.substr(0, 10) + "T" + t.substr(11) + "Z")))
      out.openedAt = t;
  }
  return out;
}

namespace {

double finiteOr0(const std::optional<sqlitedb::Row>& r, size_t i) {
  // A missing row, a NULL sum or a non-finite value all count as 0.
  if (!r || (*r)[i].isNull()) return 0;
  const double v = (*r)[i].asDouble();
  return std::isfinite(v) ? v : 0;
}

}  // namespace

double shiftCash(const platform::Context& ctx, const dbtx& q, std::string_view shiftId) {
  // Each CASE sum is NULL when no row has that direction; with 5000 in and 1200 out the result is
  // 3800, and with no rows it is 0.
  auto r = q.queryRow(ctx,
                      "SELECT SUM(CASE WHEN direction = 'in' THEN amount END), SUM(CASE WHEN direction = 'out' THEN "
                      "amount END) FROM cash_book WHERE shift_id = ? AND type <> 'owner_cash'",
                      shiftId);
  return finiteOr0(r, 0) - finiteOr0(r, 1);
}

double openShiftCash(const platform::Context& ctx, const dbtx& q, std::string_view branchId,
                     std::string_view shiftId, std::string_view openedAt) {
  // Shift-less rows of the branch count only when created_at is at or after openedAt, so rows
  // written before the shift opened stay out.
  auto r = q.queryRow(ctx,
                      "SELECT SUM(CASE WHEN direction = 'in' THEN amount END), SUM(CASE WHEN direction = 'out' THEN "
                      "amount END) FROM cash_book WHERE branch_id = ? AND type <> 'owner_cash' AND (shift_id = ? OR "
                      "(shift_id IS NULL AND created_at >= ?))",
                      branchId, shiftId, openedAt);
  return finiteOr0(r, 0) - finiteOr0(r, 1);
}

std::string_view drawerCashTypesSQL() {
  // A fixed SQL fragment meant to sit inside an IN (...) list; it names six of the cash-book
  // types.
  return "'expense', 'other', 'salary', 'layaway_refund', 'layaway_payment', 'debt_payment'";
}

namespace {

// The distinct non-empty ids in batches of at most 1000, each handed over
// as its placeholder list and its arguments.
template <class F>
void idChunks(const std::vector<std::string>& ids, F&& fn) {
  std::vector<std::string> uniq;
  std::set<std::string> seen;
  // The first occurrence of each id keeps its place; the set only filters repeats.
  for (const auto& id : ids)
    if (!id.empty() && seen.insert(id).second) uniq.push_back(id);
  // 2500 distinct ids give batches of 1000, 1000 and 500; with no ids fn is never called.
  constexpr size_t kChunk = 1000;
  for (size_t at = 0; at < uniq.size(); at += kChunk) {
    const size_t n = std::min(kChunk, uniq.size() - at);
    std::vector<sqlitedb::Arg> args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) args.emplace_back(uniq[at + i]);
    fn(marks(n), args);
  }
}

}  // namespace

std::map<std::string, json::Value> byID(const platform::Context& ctx, const dbtx& q, std::string_view table,
                                        std::string_view columns, const std::vector<std::string>& ids) {
  std::map<std::string, json::Value> out;
  idChunks(ids, [&](const std::string& qs, const std::vector<sqlitedb::Arg>& args) {
    std::string sql = "SELECT ";
    sql.append(columns).append(" FROM ").append(table).append(" WHERE id IN (").append(qs).append(")");
    for (auto& row : rowsAsMapsv(ctx, q, sql, args)) {
      std::string id = textOf(row, "id");
      // A repeated id in the results overwrites the earlier row.
      out[id] = std::move(row);
    }
  });
  return out;
}

std::map<std::string, json::Array> childRows(const platform::Context& ctx, const dbtx& q, std::string_view table,
                                             std::string_view parentColumn, const std::vector<std::string>& ids) {
  std::map<std::string, json::Array> out;
  // The parent column is read from each row map under its camel-cased name.
  const std::string key = camel(parentColumn);
  idChunks(ids, [&](const std::string& qs, const std::vector<sqlitedb::Arg>& args) {
    std::string sql = "SELECT * FROM ";
    // Rows come in id order within each batch and are appended per parent, so each parent's list
    // stays in id order.
    sql.append(table).append(" WHERE ").append(parentColumn).append(" IN (").append(qs).append(") ORDER BY id");
    for (auto& row : rowsAsMapsv(ctx, q, sql, args)) {
      std::string parent = textOf(row, key.c_str());
      out[parent].push_back(std::move(row));
    }
  });
  return out;
}

}  // namespace catalog
