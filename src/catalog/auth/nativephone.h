#pragma once
// The "phone-link" bridge operation: phone links and one-time sign-in codes
// for the till's own code.
#include <functional>
#include <optional>
#include <string>

#include "json/json.h"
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

// The operation's answer as JSON bytes: "base" {"local"}, "issue" {"code",
// "expiresInSeconds"}, "link" {"link": {"url", "code", "expiresInSeconds",
// "mode"}} or {"error": {"message", "status"}}. Requests without staff
// member or operation are legacy::BridgeError 400.
std::string NativePhoneLink(Products& p, const platform::Context& ctx, const std::string& body,
                            const PhoneLinkDeps& deps);

// A refused link: its message and status.
struct PhoneErr {
  std::string msg;
  int status = 400;
};
struct PhoneLinkResult {
  json::Value link;  // {"url", "code", "expiresInSeconds", "mode"} when no refusal
  std::optional<PhoneErr> err;
};

// One link for the screen: a local one (base + screen + "#c=" + code, with
// "&s=" and the cloud store id when the store is connected) when a base is
// given, else a cloud one (the cloud address + "/m/" + code) whose code hash
// is first registered with the cloud.
PhoneLinkResult issuePhoneLinkNative(Products& p, const platform::Context& ctx, authstate::Codes& codes,
                                     const std::function<bool(const std::string&)>& isLocal,
                                     const std::string& user, const std::string& branch, const std::string& screen,
                                     const std::optional<json::Value>& payload, const std::string& base);

// A base or screen value of the request as text: a text unchanged, absent
// or null "", any other value its JSON text.
std::string phoneStr(const json::Value* v);

}  // namespace catalog
