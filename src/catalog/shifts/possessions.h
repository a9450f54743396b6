#pragma once
// Till sessions of the open shift: list, create, change, remove, and the
// device list entry of the till's device.
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// One text field of a body: absent, null or falsy → ("", false, ok); a
// non-empty text → (text cut to maxLen code points when maxLen > 0, true,
// ok); any other value → not ok.
struct StrField {
  std::string text;
  bool present = false;
  bool ok = true;
};
StrField strField(const json::Value& body, std::string_view key, size_t maxLen = 0);

// The session as answered (decimals as texts, user and seller), none when
// there is no such row.
std::optional<json::Value> sessionOut(Products& p, const platform::Context& ctx, const std::string& id);

// Records the device in the branch's "devices.list" (newest first, at most
// 50, none older than 30 days) in one immediate transaction; failures are
// dropped.
void registerDevice(Products& p, const platform::Context& ctx, const std::string& branch,
                    const std::string& deviceId, const std::string& deviceName);

// The till list of the open shift ("GET /api/pos/sessions").
void posSessions(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
