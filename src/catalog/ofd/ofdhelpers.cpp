/*
 * Shared pieces of the fiscal bridge handlers: a member's template-literal text, a best-effort
 * error report, the 400 and 500 bridge errors, and reading a non-empty text argument.
 */
#include "catalog/ofd/ofdhelpers.h"

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "platform/log.h"

namespace catalog {

std::string jsTemplate(const json::Value& from, const std::string& field) {
  const json::Value* v = from.isAnyObject() ? from.get(field) : nullptr;
  if (!v) return "undefined";
  return v->isNull() ? "null" : jsAnyString(*v);
}

void errorReport(Products& p, const platform::Context& ctx, const json::Value& body) {
  // Only std::exception failures are caught; the log shows "<nil>" when the body has no code or a
  // null one.
  try {
    p.lg().BridgePost(ctx, "error-report", body);
  } catch (const std::exception& e) {
    const json::Value* code = body.get("code");
    platform::logf("[ОШИБКИ] {}: {}", code && !code->isNull() ? jsAnyString(*code) : "<nil>", e.what());
  }
}

legacy::BridgeError bad400(const std::string& message) { return legacy::BridgeError(400, message); }

legacy::BridgeError fail500(const std::exception& e) {
  // A BridgeError keeps its own status; every other exception becomes 500 with its text.
  if (const auto* b = dynamic_cast<const legacy::BridgeError*>(&e)) return *b;
  return legacy::BridgeError(500, e.what());
}

std::optional<std::string> strArgOf(const json::Value& args, const std::string& name) {
  const json::Value* v = args.isAnyObject() ? args.get(name) : nullptr;
  // A number or any other non-text member gives nullopt, just as a missing one does.
  if (!v || !v->isString() || v->asString().empty()) return std::nullopt;
  return v->asString();
}

}  // namespace catalog
