#pragma once
// The one door to the bank terminals: the six device operations
// ("terminal-info", "terminal-charge", "terminal-settle", "terminal-refunds",
// "terminal-pending", "terminal-register") run in process while the module
// "terminal-device" is on, else as bridge operations of the same name; the
// till's error answer of a failed one; the refund plan of a return; the
// Varad token store through "terminal-token" (whose handler, like the
// bridge forms of the device operations, is the fiscal service's).
#include <exception>
#include <memory>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace legacy {
class Client;
}

namespace catalog {

// The answer bytes of a device operation (JSON). Bridge errors propagate.
std::string deviceCall(Products& p, const platform::Context& ctx, const std::string& op, const json::Value& body);
std::string deviceLocal(Products& p, const platform::Context& ctx, const std::string& op, const json::Value& body);
// The till's answer of a failed device operation (e null: the answer could
// not be read).
void deviceFail(net::ResponseWriter& w, const std::exception* e);

// Runs a refund plan row after row; one outcome row per plan row. Every
// approved refund is written to terminal_refunds (a failed insert is tried
// once more, then audited "terminal.refund_not_recorded", reported, and the
// outcome carries "recorded": false).
json::Array execTerminalRefunds(Products& p, const platform::Context& ctx, const std::string& branch,
                                const std::string& saleId, const json::Value& plan);

}  // namespace catalog
