#pragma once
// A query handle that is either the shared database handle or an open
// transaction, for the shared functions that run inside a caller's
// transaction when given one and on the database otherwise:
//
//   recalcIn(ctx, dbtx(p.db()), saleId);       // single statements
//   inTx(p, ctx, [&](sqlitedb::Tx& tx) { recalcIn(ctx, dbtx(tx), saleId); });
//
// It works with the row readers of rowmaps.h (rowsAsMaps, one) like either.
// It does not own what it points to.
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "sqlitedb/db.h"

namespace catalog {

class dbtx {
 public:
  dbtx(const sqlitedb::DB& db) : db_(&db) {}  // NOLINT: implicit on purpose
  dbtx(sqlitedb::Tx& tx) : tx_(&tx) {}        // NOLINT
  bool inTransaction() const { return tx_ != nullptr; }

  sqlitedb::ExecResult execv(const platform::Context& ctx, std::string_view sql,
                             std::span<const sqlitedb::Arg> args) const {
    return tx_ ? tx_->execv(ctx, sql, args) : db_->execv(ctx, sql, args);
  }
  sqlitedb::Result queryv(const platform::Context& ctx, std::string_view sql,
                          std::span<const sqlitedb::Arg> args) const {
    return tx_ ? tx_->queryv(ctx, sql, args) : db_->queryv(ctx, sql, args);
  }
  std::optional<sqlitedb::Row> queryRowv(const platform::Context& ctx, std::string_view sql,
                                         std::span<const sqlitedb::Arg> args) const {
    return tx_ ? tx_->queryRowv(ctx, sql, args) : db_->queryRowv(ctx, sql, args);
  }
  template <class... A>
  sqlitedb::ExecResult exec(const platform::Context& ctx, std::string_view sql, A&&... args) const {
    const sqlitedb::Arg a[] = {sqlitedb::Arg(), sqlitedb::Arg(std::forward<A>(args))...};
    return execv(ctx, sql, std::span<const sqlitedb::Arg>(a + 1, sizeof...(A)));
  }
  template <class... A>
  sqlitedb::Result query(const platform::Context& ctx, std::string_view sql, A&&... args) const {
    const sqlitedb::Arg a[] = {sqlitedb::Arg(), sqlitedb::Arg(std::forward<A>(args))...};
    return queryv(ctx, sql, std::span<const sqlitedb::Arg>(a + 1, sizeof...(A)));
  }
  template <class... A>
  std::optional<sqlitedb::Row> queryRow(const platform::Context& ctx, std::string_view sql, A&&... args) const {
    const sqlitedb::Arg a[] = {sqlitedb::Arg(), sqlitedb::Arg(std::forward<A>(args))...};
    return queryRowv(ctx, sql, std::span<const sqlitedb::Arg>(a + 1, sizeof...(A)));
  }

 private:
  const sqlitedb::DB* db_ = nullptr;
  sqlitedb::Tx* tx_ = nullptr;
};

}  // namespace catalog
