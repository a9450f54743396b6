#pragma once
// Small shared operations of the fiscal service: the template-literal text
// of a member, the error report, and the errors of its bridge handlers.
#include <optional>
#include <string>

#include "json/json.h"
#include "legacy/legacy.h"
#include "platform/context.h"

namespace catalog {

class Products;

// The text an ECMAScript template literal writes for from[field]: the
// member's String() ("null" for null); "undefined" when from is not an
// object or lacks the member.
std::string jsTemplate(const json::Value& from, const std::string& field);

// Files one report with the bridge operation "error-report" (in process
// when served natively) and waits for it; a failure is only logged
// "[ОШИБКИ] <code>: <error>" and never reaches the caller.
void errorReport(Products& p, const platform::Context& ctx, const json::Value& body);

// The bridge errors of the fiscal handlers: 400 with the message; a
// BridgeError as it is, any other failure 500 with its text.
legacy::BridgeError bad400(const std::string& message);
legacy::BridgeError fail500(const std::exception& e);

// A member that is a non-empty text.
std::optional<std::string> strArgOf(const json::Value& args, const std::string& name);

}  // namespace catalog
