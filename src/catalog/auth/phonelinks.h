#pragma once
// Phone links: the seven routes that give a staff phone one screen of the
// phone web app by QR (the staff link for any screen of the table, the home
// and postal link, the receiving, marketplace and fiscal operator links,
// the order assembler's link and the inventory count code), and the sweep
// of phone sessions that have been silent too long (SweepPhones in
// core/nativejobs.h). The code and link text come from the bridge operation
// "phone-link" (nativephone.h).
#include <string_view>
#include <vector>

#include "catalog/core/products.h"

namespace catalog {

// The screens the staff link may issue and the permission keys of which
// the issuing user needs one (none: any signed-in user); null for a screen
// that is not in the table.
const std::vector<std::string>* phoneLinkKeys(std::string_view screen);

// The 12 member names of the ECMAScript object prototype ("constructor",
// "__proto__", ...): a handler that meets one as a screen or a body key
// hands the request to the legacy server unchanged.
bool jsProtoKey(std::string_view s);

}  // namespace catalog
