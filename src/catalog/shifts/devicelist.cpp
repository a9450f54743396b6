/*
 * Edits a branch's "devices.list" setting inside one transaction. The stored value is parsed into
 * a list, the edit callback changes it, and it is written back only when the callback returns
 * true.
 */
#include "catalog/shifts/devicelist.h"

#include "catalog/core/answers.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/settings.h"

namespace catalog {

void editDeviceList(Products& p, const platform::Context& ctx, const std::string& branch,
                    const std::function<bool(json::Array& list)>& edit) {
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    json::Array list;
    if (auto row = tx.queryRow(ctx, "SELECT value FROM settings WHERE branch_id = ? AND `key` = 'devices.list' LIMIT 1",
                               branch);
        row && !(*row)[0].isNull()) {
      const sqlitedb::Value& v = (*row)[0];
      // Text and blob values are read as raw strings, other types through asText; unparsable or
      // non-array values leave the list empty.
      auto parsed = json::tryParse(v.isText() || v.isBlob() ? v.str() : v.asText());
      if (parsed && parsed->isArray()) list = std::move(*parsed->ifArray());
    }
    if (edit(list)) upsertSettingJSON(ctx, dbtx(tx), branch, "devices.list", json::marshal(json::Value(std::move(list))));
  });
}

}  // namespace catalog
