#pragma once
// The one writer of the cloud queue: an unsent, unnumbered row of
// sync_outbox (queue "cloud") for a sale or a return.
//
//   inTx(p, ctx, [&](sqlitedb::Tx& tx) {
//     ... store the document ...
//     outboxCloud(ctx, dbtx(tx), branch, "sale", saleId, "create", json::Map{{"receiptNo", no}});
//   });
//
// Written inside the document's own transaction, the row commits with the
// document, so a process killed after the commit never loses it. The insert
// runs under a savepoint of its own: when it fails, only the row is rolled
// back (and logged), and the caller's document still commits; the daily
// reconciliation with the cloud makes up the missing row.
#include <string>
#include <string_view>

#include "json/json.h"

namespace platform {
class Context;
}

namespace catalog {

class dbtx;

// table: "sale" or "return"; operation: "create" or "update"; payload: the
// small object the writer keeps ({"receiptNo"} or {"returnId", "saleId"}).
// Never throws; gives the failure's text, empty when the row was written.
std::string outboxCloud(const platform::Context& ctx, const dbtx& q, std::string_view branch,
                        std::string_view table, std::string_view recordId, std::string_view operation,
                        const json::Value& payload);

}  // namespace catalog
