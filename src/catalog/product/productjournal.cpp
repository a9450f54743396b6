#include "catalog/product/productjournal.h"

#include "catalog/core/answers.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

void logEvent(Products& p, const platform::Context& ctx, const User& u, const std::string& productID,
              const std::string& field, const std::string& oldValue, const std::string& newValue) {
  try {
    p.db().exec(ctx.detached(),
                "INSERT INTO product_changes (id, branch_id, product_id, user_id, field, old_value, new_value, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                mysqldb::NewID(), u.BranchID, productID, nullable(u.ID), field, nullable(oldValue),
                nullable(newValue));
  } catch (const std::exception& e) {
    platform::logf("[ТОВАРЫ] журнал правок не записан: {}", e.what());
  }
}

}  // namespace catalog
