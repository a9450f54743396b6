// The mirror registry.
#include "catalog/cloudsync/mirrorreg.h"

namespace catalog {

// The table is built once, in a function-local static that C++ initialises once even under
// concurrent first calls, and every call returns that same object. The order of the add calls
// below is the pass order.
const std::vector<MirrorEntry>& mirrorRegistry() {
  static const std::vector<MirrorEntry> reg = [] {
    // Fills one entry and appends it. When timeField is left empty, a "hash" entry keeps "", an
    // "updatedAt" entry gets "updatedAt" and every other strategy gets "createdAt". The returned
    // reference is valid only until the next push_back may reallocate, so each caller finishes
    // with it before the next add.
    auto add = [](std::vector<MirrorEntry>& r, std::string kind, std::string model, std::string strategy,
                  std::string timeField = "") -> MirrorEntry& {
      MirrorEntry e;
      e.kind = std::move(kind);
      e.model = std::move(model);
      e.strategy = std::move(strategy);
      // For example, cash_book (appendOnly, no field) gets "createdAt", supply (updatedAt) gets
      // "updatedAt" and varad_link (hash) keeps "".
      if (timeField.empty() && e.strategy != "hash") timeField = e.strategy == "updatedAt" ? "updatedAt" : "createdAt";
      e.timeField = std::move(timeField);
      r.push_back(std::move(e));
      return r.back();
    };
    std::vector<MirrorEntry> r;
    add(r, "cash_book", "CashBook", "appendOnly");
    // An explicit field such as "openedAt" is kept as given and bypasses the default.
    add(r, "shift", "Shift", "appendOnly", "openedAt");
    add(r, "encashment", "Encashment", "appendOnly");
    add(r, "daily_report", "DailyReport", "appendOnly");
    add(r, "cash_register_report", "CashRegisterReport", "appendOnly");
    add(r, "cash_handover", "CashHandover", "appendOnly");
    add(r, "payroll", "Payroll", "appendOnly");
    add(r, "shift_crew", "ShiftCrew", "appendOnly", "joinedAt");
    add(r, "product_batch", "ProductBatch", "appendOnly", "receivedAt");
    {
      auto& e = add(r, "stock_arrival", "StockArrival", "appendOnly");
      e.childModel = "StockArrivalItem";
      e.childFK = "arrival_id";
    }
    add(r, "supplier_payment", "SupplierPayment", "appendOnly");
    {
      auto& e = add(r, "supply", "Supply", "updatedAt");
      e.childModel = "SupplyItem";
      e.childFK = "supply_id";
      e.skipDraft = true;
    }
    add(r, "inventory", "Inventory", "appendOnly");
    add(r, "price_history", "ProductPriceHistory", "appendOnly", "changedAt").noBranch = true;
    add(r, "branch", "Branch", "updatedAt").selfBranch = true;
    // The fiscal operator's password and key, the badge code and the
    // supplier's QR token sign in by themselves: they stay in the store.
    add(r, "cashbox", "Cashbox", "updatedAt").omit = {"password", "apiKey"};
    add(r, "user", "User", "updatedAt").omit = {"passwordHash", "qrCode"};
    add(r, "client", "Client", "updatedAt");
    add(r, "distributor", "Distributor", "updatedAt").omit = {"qrToken"};
    add(r, "product_attribute", "ProductAttribute", "updatedAt");
    add(r, "varad_link", "VaradProductLink", "hash");
    add(r, "product_type", "ProductType", "updatedAt");
    add(r, "category", "Category", "appendOnly").orNull = true;
    // Three patterns: any key that starts with "sync.", and the two exact keys
    // cloud.last_heartbeat_at and cloud.target_release.
    add(r, "setting", "Setting", "hash").skipKeys = {R"(^sync\.)", R"(^cloud\.last_heartbeat_at$)",
                                                      R"(^cloud\.target_release$)"};
    add(r, "user_permission", "UserPermission", "hash").noBranch = true;
    add(r, "role", "Role", "hash");
    add(r, "role_permission", "RolePermission", "hash").noBranch = true;
    add(r, "loyalty_tier", "LoyaltyTier", "hash");
    add(r, "expense_config", "ExpenseConfig", "hash");
    {
      auto& e = add(r, "supplier_return", "SupplierReturn", "appendOnly");
      e.childModel = "SupplierReturnItem";
      e.childFK = "return_id";
    }
    add(r, "timesheet", "Timesheet", "updatedAt");
    add(r, "owner_task", "OwnerTask", "updatedAt");
    add(r, "client_group", "ClientGroup", "updatedAt").omit = {"waGroupJid"};
    add(r, "post_shipment", "PostShipment", "updatedAt").omit = {"name", "phone", "address", "comment"};
    add(r, "channel_order", "ChannelOrder", "updatedAt").omit = {"payload", "reservations"};
    {
      // The Inventory model appears a second time under another kind. Here the cursor is
      // confirmedAt, and the fixed condition limits rows to confirmed inventories, each sent with
      // its InventoryItem rows.
      auto& e = add(r, "inventory_result", "Inventory", "appendOnly", "confirmedAt");
      e.childModel = "InventoryItem";
      e.childFK = "inventory_id";
      e.where = "confirmed_at IS NOT NULL";
    }
    // ProductBatch also appears twice. This hash kind takes only the batches that have an expiry
    // date and quantity left.
    add(r, "batch_stock", "ProductBatch", "hash").where = "expires_at IS NOT NULL AND qty_remaining > 0";
    return r;
  }();
  return reg;
}

// The key is compared exactly, except for the "terminals." family, where any key with that prefix
// counts.
bool secretSettingKey(std::string_view key) {
  return key == "webkassa.password" || key == "webkassa.api_key" || key == "nkt.api_token" ||
         key.starts_with("terminals.") || key == "cloud.store_key";
}

// Exact, case-sensitive comparison: only these two model names give true.
bool hashHasUpdatedAt(std::string_view model) { return model == "VaradProductLink" || model == "Role"; }

}  // namespace catalog
