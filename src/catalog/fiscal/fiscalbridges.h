#pragma once
// The fiscal service's named operations for the rest of the process:
// "ofd-shift", "ofd-call", "fiscalize", "fiscalize-return",
// "ofd-process-queue", "settings-applied", "money-operation",
// "terminal-token", "print-form", "ofd-provider" and the six terminal
// operations ("printer-config" is the printing feature's). Each runs on a
// context without the caller's cancellation or deadline.
#include <functional>
#include <memory>
#include <string>

#include "json/json.h"
#include "platform/context.h"

namespace legacy {
class Client;
}

namespace catalog {

class Products;

void RegisterNativeOFD(std::shared_ptr<Products> p, legacy::Client& lg);

// The in-process terminal operations ("terminal-info", "terminal-charge",
// ...): (service, context, operation, body) → the answer's JSON. Until the
// terminals are served here every call fails as an operation with no
// implementation does.
using DeviceLocal =
    std::function<std::string(Products&, const platform::Context&, const std::string& op, const json::Value& body)>;
void setDeviceLocal(DeviceLocal f);

// The mock flag of the national catalogue for the "state" answer.
using NktMockFn = std::function<bool(Products&, const platform::Context&)>;
void setNktMock(NktMockFn f);

}  // namespace catalog
