#pragma once
// The "phone-link" bridge operation: phone links and one-time sign-in codes
// for the till's own code.
#include <functional>
#include <string>

#include "platform/context.h"

namespace authstate {
class Codes;
}

namespace catalog {

class Products;

struct PhoneLinkDeps {
  authstate::Codes* Codes = nullptr;                         // the process's one-time codes
  std::function<bool(const std::string& base)> IsLocalBase;  // a local HTTPS base address
};

// The operation's answer as JSON bytes; refusals are legacy::BridgeError.
std::string NativePhoneLink(Products& p, const platform::Context& ctx, const std::string& body,
                            const PhoneLinkDeps& deps);

}  // namespace catalog
